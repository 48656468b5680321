/* A layer library as a J2534 library built on llusbrv may be: it loads llusbrv.dll beside
 * itself, opens one connection through LayerOpen, and closes it in its own DllMain, at its
 * unload (then it also unloads llusbrv.dll) and at the end of the process. Both happen with
 * the loader lock held, where llusbrv's threads can neither start nor end. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef int32_t (*InitFunction)(uint32_t* id, const char* key, const char* serial, void* reserved);
typedef int32_t (*DeinitFunction)(uint32_t id);

static HMODULE library;
static DeinitFunction deinit;
static uint32_t connection;

/* 0 when the connection is open. */
__declspec(dllexport) int LayerOpen(const char* key, const char* serial) {
    char path[MAX_PATH];
    HMODULE self = NULL;
    InitFunction init;
    char* slash;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCSTR)(void*)&LayerOpen, &self);
    if (GetModuleFileNameA(self, path, sizeof path) >= sizeof path - 16)
        return 1;
    slash = strrchr(path, '\\');
    if (!slash)
        return 1;
    strcpy(slash + 1, "llusbrv.dll");
    library = LoadLibraryA(path);
    if (!library)
        return 2;
    init = (InitFunction)(void*)GetProcAddress(library, "Init");
    deinit = (DeinitFunction)(void*)GetProcAddress(library, "Deinit");
    if (!init || !deinit)
        return 3;
    return init(&connection, key, serial, NULL) == 0 ? 0 : 4;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    if (reason == DLL_PROCESS_DETACH && connection) {
        const DWORD start = GetTickCount();
        const int32_t closed = deinit(connection);
        printf("layer: Deinit %s in %lu ms (%s)\n", closed == 1 ? "closed" : "FAILED",
               (unsigned long)(GetTickCount() - start), reserved ? "process end" : "unload");
        connection = 0;
        /* At an unload the layer lets go of the library too; at the process's end the
         * system does. */
        if (!reserved)
            FreeLibrary(library);
        fflush(stdout);
    }
    return TRUE;
}
