/* A host program in plain C, built like the 32-bit programs that load the shipping DLLs: it
 * loads TnVelaRV.dll or llusbrv.dll with LoadLibrary, takes every export by ordinal and by
 * name, runs one session against the simulator (VELARV_DEVICE_BUS, set by the caller) and
 * checks the stack pointer around each call.
 *
 *   velarv_dll_host driver              open, K-line and CAN records, close (the driver's
 *                                       registry key is set up by the caller)
 *   velarv_dll_host passthru KEY SERIAL Init, record, blocks through the loopback, Deinit
 *   velarv_dll_host cycles N driver     N times load, open and FreeLibrary, the unload at
 *   velarv_dll_host cycles N passthru KEY SERIAL  another moment each time (see Cycles)
 *
 * Exit status: 0 when every check held, 1 when one failed (each failure is printed), 2 on a
 * usage error. */
#include "call_cdecl.h"

#include <windows.h>

#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile LONG failures;
/* The load cycle under way and its moment of unloading, for the failure lines (0: none). */
static volatile LONG cycle;
static const char* volatile moment = "";

#define CHECK(condition, ...)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            printf("FAILED %s:%d: %s: ", __FILE__, __LINE__, #condition);                      \
            printf(__VA_ARGS__);                                                               \
            if (cycle)                                                                         \
                printf(" (cycle %ld, unloaded %s)", (long)cycle, moment);                      \
            printf("\n");                                                                      \
            fflush(stdout);                                                                    \
            InterlockedIncrement(&failures);                                                   \
        }                                                                                      \
    } while (0)

struct Export {
    const char* name;
    WORD ordinal;
    void* function;
};

/* The library beside this program, or null. */
static HMODULE LoadBeside(const char* file) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    char* slash;
    if (n == 0 || n >= sizeof path)
        return NULL;
    slash = strrchr(path, '\\');
    if (!slash || (size_t)(slash + 1 - path) + strlen(file) >= sizeof path)
        return NULL;
    strcpy(slash + 1, file);
    return LoadLibraryA(path);
}

/* Takes each export by ordinal, and checks that its name leads to the same function. */
static int Resolve(HMODULE module, struct Export* exports, int count) {
    int i, ok = 1;
    for (i = 0; i < count; ++i) {
        FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(exports[i].ordinal));
        FARPROC byName = GetProcAddress(module, exports[i].name);
        CHECK(byOrdinal != NULL, "ordinal %u (%s) missing", exports[i].ordinal, exports[i].name);
        CHECK(byName == byOrdinal, "%s is not ordinal %u", exports[i].name, exports[i].ordinal);
        exports[i].function = (void*)byOrdinal;
        ok = ok && byOrdinal != NULL && byName == byOrdinal;
    }
    return ok;
}

/* Calls an export with up to four arguments; a call that moves the stack pointer fails. */
static uintptr_t Call(const struct Export* e, int count, uintptr_t a0, uintptr_t a1,
                      uintptr_t a2, uintptr_t a3) {
    const uintptr_t args[VELARV_CALL_MAX_ARGS] = {a0, a1, a2, a3};
    intptr_t drift = 0;
    uintptr_t result = velarv_call_cdecl(e->function, count, args, &drift);
    CHECK(drift == 0, "%s moved the stack pointer by %ld bytes (not cdecl)", e->name,
          (long)drift);
    return result;
}

/* ---- TnVelaRV ------------------------------------------------------------------------ */

enum { TN_READ, TN_SET_EVENT, TN_WRITE };

struct TnRecord {
    unsigned char bytes[256];
};

static unsigned TnWrite(const struct Export* tn, const unsigned char* bytes, unsigned length) {
    struct TnRecord record;
    memset(&record, 0, sizeof record);
    memcpy(record.bytes, bytes, length);
    return (unsigned)(Call(&tn[TN_WRITE], 1, (uintptr_t)&record, 0, 0, 0) & 0xFFFF);
}

/* The next record with this group and identifier, others skipped; 0 after 10 s. */
static unsigned TnAwait(const struct Export* tn, HANDLE event, unsigned char group,
                        unsigned char id, struct TnRecord* out) {
    DWORD start = GetTickCount();
    while (GetTickCount() - start < 10000) {
        memset(out, 0, sizeof *out);
        if ((Call(&tn[TN_READ], 1, (uintptr_t)out, 0, 0, 0) & 0xFFFF) != 0) {
            WaitForSingleObject(event, 100);
            continue;
        }
        if (out->bytes[1] == group && out->bytes[2] == id)
            return out->bytes[0];
    }
    return 0;
}

static void DriverSession(void) {
    struct Export tn[] = {{"TNRDOBJECT", 1, NULL}, {"TNSETEVENT", 2, NULL}, {"TNWROBJECT", 3, NULL}};
    static const unsigned char kline[] = {0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89};
    static const unsigned char can[] = {0x11, 0xF1, 0x20, 0x00, 0xE0, 0x07, 0x00, 0x00, 0x08,
                                        0x02, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    static const unsigned char close[] = {0x03, 0x00, 0x04};
    unsigned char open[30] = {30, 0x00, 0x02};
    struct TnRecord got;
    HANDLE event;
    HMODULE module = LoadBeside("TnVelaRV.dll");

    CHECK(module != NULL, "LoadLibrary(TnVelaRV.dll): error %lu", GetLastError());
    if (!module || !Resolve(module, tn, 3))
        return;
    event = CreateEventA(NULL, FALSE, FALSE, NULL);
    CHECK((Call(&tn[TN_SET_EVENT], 1, (uintptr_t)event, 0, 0, 0) & 0xFFFF) == 0, "TNSETEVENT");

    CHECK(TnWrite(tn, open, sizeof open) == 0, "open record");
    CHECK(TnAwait(tn, event, 0x00, 0x03, &got) == 84, "open result of 84 bytes");
    CHECK(got.bytes[3] == 0, "open result text: %.80s", (const char*)&got.bytes[3]);

    /* K-line: StartDiagnosticSession 10 89, answered with 50 89. */
    CHECK(TnWrite(tn, kline, sizeof kline) == 0, "K-line record");
    CHECK(TnAwait(tn, event, 0xF0, 0x2B, &got) >= 16, "K-line answer");
    CHECK(got.bytes[9] == 2 && got.bytes[12] == 0x50 && got.bytes[15] == 0x89,
          "K-line answer bytes %02x %02x %02x", got.bytes[9], got.bytes[12], got.bytes[15]);

    /* CAN: one frame to 0x7E0, answered from 0x7E8. */
    CHECK(TnWrite(tn, can, sizeof can) == 0, "CAN record");
    CHECK(TnAwait(tn, event, 0xF1, 0x21, &got) == 17, "CAN answer");
    CHECK(got.bytes[4] == 0xE8 && got.bytes[5] == 0x07 && got.bytes[10] == 0x7E,
          "CAN answer bytes %02x %02x %02x", got.bytes[4], got.bytes[5], got.bytes[10]);

    CHECK(TnWrite(tn, close, sizeof close) == 0, "close record");
    CHECK(TnWrite(tn, kline, sizeof kline) == 4, "a record after the close is refused with 4");

    CHECK((Call(&tn[TN_SET_EVENT], 1, 0, 0, 0, 0) & 0xFFFF) == 0, "TNSETEVENT(null)");
    CHECK(FreeLibrary(module), "FreeLibrary");
    CloseHandle(event);
}

/* ---- llusbrv ------------------------------------------------------------------------- */

enum {
    PT_INIT, PT_DEINIT, PT_WRITE, PT_READ, PT_GET_EVENT, PT_OCCUPIED, PT_RX_STATUS,
    PT_BLOCKSIZE, PT_FILE_VERSION, PT_HWSWINFO, PT_BALLOON, PT_COUNT
};

static unsigned Le(const unsigned char* p, int bytes) {
    unsigned v = 0;
    while (bytes-- > 0)
        v = v << 8 | p[bytes];
    return v;
}

/* Writes a block and reads it back through the firmware's loopback, waiting on the event. */
static void Echo(const struct Export* pt, uint32_t id, const unsigned char* block, unsigned n) {
    unsigned char got[1024];
    unsigned have = 0;
    DWORD start;
    HANDLE event = (HANDLE)Call(&pt[PT_GET_EVENT], 1, id, 0, 0, 0);
    CHECK(event != NULL, "GetEvent");
    while (event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
    }
    CHECK((uint32_t)Call(&pt[PT_WRITE], 3, id, (uintptr_t)block, n, 0) == n, "Write of %u", n);
    CHECK(!event || WaitForSingleObject(event, 5000) == WAIT_OBJECT_0, "the event tells of the answer");
    start = GetTickCount();
    while (have < n && GetTickCount() - start < 5000) {
        uint32_t r = (uint32_t)Call(&pt[PT_READ], 3, id, (uintptr_t)(got + have),
                                    sizeof got - have, 0);
        have += r;
        if (r == 0 && event)
            WaitForSingleObject(event, 50);
    }
    CHECK(have == n && memcmp(got, block, n) == 0, "%u of %u bytes came back unchanged", have, n);
}

static void PassThruSession(const char* key, const char* serial) {
    struct Export pt[PT_COUNT] = {
        {"Init", 1, NULL},        {"Deinit", 2, NULL},
        {"Write", 3, NULL},       {"Read", 4, NULL},
        {"GetEvent", 5, NULL},    {"GetOccupiedTxBuffer", 6, NULL},
        {"GetRxStatus", 7, NULL}, {"SetSerialBlocksize", 8, NULL},
        {"GetFirmwareFileVersion", 9, NULL}, {"GetHwSwInfo", 10, NULL},
        {"ShowBalloon", 12, NULL}};
    unsigned char record[62 + 8];
    unsigned char block[600];
    char version[32];
    uint32_t id = 0;
    unsigned i;
    HMODULE module = LoadBeside("llusbrv.dll");

    CHECK(module != NULL, "LoadLibrary(llusbrv.dll): error %lu", GetLastError());
    if (!module || !Resolve(module, pt, PT_COUNT))
        return;
    CHECK(GetProcAddress(module, MAKEINTRESOURCEA(11)) == NULL, "no ordinal 11");

    CHECK((int32_t)Call(&pt[PT_INIT], 4, (uintptr_t)&id, (uintptr_t)key, (uintptr_t)serial, 0) == 0,
          "Init(%s, %s)", key, serial);
    CHECK(id != 0, "Init gave an identifier");

    /* Filled beforehand: the text must come with its terminating zero. */
    memset(version, 'Z', sizeof version);
    CHECK((int32_t)Call(&pt[PT_FILE_VERSION], 3, id, (uintptr_t)key, (uintptr_t)version, 0) == 1,
          "GetFirmwareFileVersion");
    CHECK(memcmp(version, "01.05", 6) == 0 && version[6] == 'Z', "firmware file version %.31s",
          version);

    /* Exactly 62 bytes: the guard behind the record stays as it was. */
    memset(record, 0xEE, sizeof record);
    Call(&pt[PT_HWSWINFO], 2, id, (uintptr_t)record, 0, 0);
    for (i = 62; i < sizeof record; ++i)
        CHECK(record[i] == 0xEE, "GetHwSwInfo wrote byte %u", i);
    CHECK(Le(record + 58, 2) == 0x0105, "firmware code %04x", Le(record + 58, 2));
    CHECK(Le(record + 60, 2) == 0x0105, "firmware version %04x", Le(record + 60, 2));
    CHECK(Le(record + 4, 4) == 512, "serial %u", Le(record + 4, 4));
    CHECK(Le(record + 2, 2) == 0x1D, "device identifier %u", Le(record + 2, 2));
    CHECK(strcmp((const char*)record + 22, "Vela RV") == 0, "model %.16s", (const char*)record + 22);

    CHECK((int32_t)Call(&pt[PT_OCCUPIED], 0, 0, 0, 0, 0) == 4224, "GetOccupiedTxBuffer");
    CHECK((int32_t)Call(&pt[PT_RX_STATUS], 0, 0, 0, 0, 0) == 0, "GetRxStatus");
    Call(&pt[PT_BLOCKSIZE], 0, 0, 0, 0, 0);

    for (i = 0; i < sizeof block; ++i)
        block[i] = (unsigned char)(i * 7 + 1);
    Echo(pt, id, block, 8);
    Echo(pt, id, block, sizeof block);

    CHECK((int32_t)Call(&pt[PT_DEINIT], 1, id, 0, 0, 0) == 1, "Deinit");
    CHECK((int32_t)Call(&pt[PT_DEINIT], 1, id, 0, 0, 0) == 0, "a second Deinit");
    CHECK((uint32_t)Call(&pt[PT_WRITE], 3, id, (uintptr_t)block, 2, 0) == 0, "Write after Deinit");
    CHECK(FreeLibrary(module), "FreeLibrary");
}

/* ---- Load cycles ---------------------------------------------------------------------- */

/* When a cycle unloads the library: right after the opening export returned (the session is
 * left open), after a first exchange (likewise), after a clean close, while a second thread
 * of the host that loaded the library itself runs a session, or with the loader lock held
 * from before the open to after FreeLibrary (the library's threads cannot start until then). */
enum { AT_EXPORT, AT_EXCHANGE, AT_CLOSE, AT_SECOND_THREAD, AT_LOADER_LOCK };
static const char* const kMoments[] = {"after the export", "after an exchange", "after a close",
                                       "beside a second thread", "under the loader lock"};

/* -1: the moments in turn; else every cycle unloads at this moment. */
static int fixedMoment = -1;

static int MomentOf(long n) {
    if (fixedMoment >= 0)
        return fixedMoment;
    return n % 100 == 50 ? AT_LOADER_LOCK : (int)(n % 4);
}

static int ThreadCount(void) {
    THREADENTRY32 entry;
    int n = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    entry.dwSize = sizeof entry;
    if (Thread32First(snapshot, &entry)) {
        do {
            if (entry.th32OwnerProcessID == GetCurrentProcessId())
                ++n;
        } while (Thread32Next(snapshot, &entry));
    }
    CloseHandle(snapshot);
    return n;
}

typedef LONG(WINAPI* LockLoaderLock)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
typedef LONG(WINAPI* UnlockLoaderLock)(ULONG flags, ULONG_PTR cookie);

static ULONG_PTR HoldLoaderLock(void) {
    ULONG_PTR cookie = 0;
    ULONG disposition = 0;
    LockLoaderLock lock =
        (LockLoaderLock)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrLockLoaderLock");
    CHECK(lock != NULL && lock(0, &disposition, &cookie) == 0, "LdrLockLoaderLock");
    return cookie;
}

static void ReleaseLoaderLock(ULONG_PTR cookie) {
    UnlockLoaderLock unlock = (UnlockLoaderLock)(void*)GetProcAddress(
        GetModuleHandleA("ntdll.dll"), "LdrUnlockLoaderLock");
    CHECK(unlock != NULL && unlock(0, cookie) == 0, "LdrUnlockLoaderLock");
}

/* A thread that ends within 60 s; a longer one counts as a hang. */
static void AwaitThread(HANDLE thread, const char* what) {
    CHECK(WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0, "%s hangs", what);
    CloseHandle(thread);
}

static const unsigned char kOpen[30] = {30, 0x00, 0x02};
static const unsigned char kClose[] = {0x03, 0x00, 0x04};

/* Opens and checks the open result; 1 when the channel is open. */
/* After an open that found no device: opens again for up to 10 s and says which it was. A
 * device that comes back was still being released by the simulator when the open came (the
 * last session had closed it); one that never does is held by a session that outlived its
 * cycle. */
static void ExplainMissingDevice(const struct Export* tn, HANDLE event) {
    const DWORD start = GetTickCount();
    struct TnRecord got;
    while (GetTickCount() - start < 10000) {
        Sleep(200);
        memset(&got, 0, sizeof got);
        if (TnWrite(tn, kOpen, sizeof kOpen) != 0 || TnAwait(tn, event, 0x00, 0x03, &got) != 84)
            continue;
        if (got.bytes[3] == 0) {
            printf("NOTE: the device could be opened %lu ms later: the simulator had not yet "
                   "released it from the last session's close (a slow release, not a session "
                   "that outlived its cycle)\n",
                   (unsigned long)(GetTickCount() - start));
            TnWrite(tn, kClose, sizeof kClose);
            return;
        }
    }
    printf("NOTE: the device stayed held for 10 s: a session outlived its cycle\n");
}

static int DriverOpen(const struct Export* tn, HANDLE event) {
    struct TnRecord got;
    CHECK(TnWrite(tn, kOpen, sizeof kOpen) == 0, "open record");
    CHECK(TnAwait(tn, event, 0x00, 0x03, &got) == 84, "open result of 84 bytes");
    CHECK(got.bytes[3] == 0, "open result text: %.80s", (const char*)&got.bytes[3]);
    if (got.bytes[0] == 84 && strstr((const char*)&got.bytes[3], "no VMRV device") != NULL)
        ExplainMissingDevice(tn, event);
    return got.bytes[0] == 84 && got.bytes[3] == 0;
}

static DWORD WINAPI DriverSecondHost(void* event) {
    struct Export tn[] = {{"TNRDOBJECT", 1, NULL}, {"TNSETEVENT", 2, NULL}, {"TNWROBJECT", 3, NULL}};
    HMODULE module = LoadBeside("TnVelaRV.dll");
    CHECK(module != NULL, "second thread: LoadLibrary: error %lu", GetLastError());
    if (!module || !Resolve(module, tn, 3))
        return 0;
    Call(&tn[TN_SET_EVENT], 1, (uintptr_t)event, 0, 0, 0);
    DriverOpen(tn, (HANDLE)event);
    CHECK(TnWrite(tn, kClose, sizeof kClose) == 0, "second thread: close record");
    Call(&tn[TN_SET_EVENT], 1, 0, 0, 0, 0);
    CHECK(FreeLibrary(module), "second thread: FreeLibrary");
    return 0;
}

/* Whether the library is loaded now; `expected` -1 when it may be either. */
static void CheckLoaded(const char* file, int expected, const char* when) {
    const int loaded = GetModuleHandleA(file) != NULL;
    if (expected >= 0)
        CHECK(loaded == expected, "%s is %s %s", file, loaded ? "still loaded" : "not loaded",
              when);
}

/* Reads what the last cycle's session left waiting (the library stayed loaded with it): an
 * open result there must say the open succeeded unless `anyResult`. */
static void DriverDrain(const struct Export* tn, int anyResult) {
    struct TnRecord got;
    memset(&got, 0, sizeof got);
    while ((Call(&tn[TN_READ], 1, (uintptr_t)&got, 0, 0, 0) & 0xFFFF) == 0) {
        if (got.bytes[1] == 0x00 && got.bytes[2] == 0x03 && !anyResult)
            CHECK(got.bytes[3] == 0, "last cycle's open result: %.80s", (const char*)&got.bytes[3]);
        memset(&got, 0, sizeof got);
    }
}

/* Every 25th cycle says how far the host got, so that a host ended as hung shows whether it
 * stood still or was only slow. */
static void Progress(const char* what, long n, long count, DWORD start) {
    if (n % 25 == 0) {
        printf("%s: cycle %ld of %ld began after %lu s\n", what, n, count,
               (unsigned long)((GetTickCount() - start) / 1000));
        fflush(stdout);
    }
}

static void DriverCycles(long count) {
    struct Export tn[] = {{"TNRDOBJECT", 1, NULL}, {"TNSETEVENT", 2, NULL}, {"TNWROBJECT", 3, NULL}};
    HANDLE event = CreateEventA(NULL, FALSE, FALSE, NULL);
    const int threads = ThreadCount();
    /* An open session keeps the library loaded (its threads hold it) until it is closed. */
    int keptOpen = 0;
    long n;
    const DWORD start = GetTickCount();
    for (n = 1; n <= count && failures == 0; ++n) {
        const int at = MomentOf(n);
        HMODULE module;
        cycle = n;
        moment = kMoments[at];
        Progress("driver", n, count, start);
        CheckLoaded("TnVelaRV.dll", keptOpen, "at the start of the cycle");
        module = LoadBeside("TnVelaRV.dll");
        CHECK(module != NULL, "LoadLibrary: error %lu", GetLastError());
        if (!module || !Resolve(module, tn, 3))
            break;
        Call(&tn[TN_SET_EVENT], 1, (uintptr_t)event, 0, 0, 0);
        DriverDrain(tn, n > 1 && MomentOf(n - 1) == AT_LOADER_LOCK);
        switch (at) {
        case AT_EXPORT:
            /* The open over a session left open closes that one first. */
            CHECK(TnWrite(tn, kOpen, sizeof kOpen) == 0, "open record");
            CHECK(FreeLibrary(module), "FreeLibrary");
            keptOpen = 1;
            break;
        case AT_EXCHANGE: {
            static const unsigned char kline[] = {0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89};
            struct TnRecord got;
            DriverOpen(tn, event);
            CHECK(TnWrite(tn, kline, sizeof kline) == 0, "K-line record");
            CHECK(TnAwait(tn, event, 0xF0, 0x2B, &got) >= 16, "K-line answer");
            CHECK(FreeLibrary(module), "FreeLibrary");
            keptOpen = 1;
            break;
        }
        case AT_CLOSE:
            DriverOpen(tn, event);
            CHECK(TnWrite(tn, kClose, sizeof kClose) == 0, "close record");
            Call(&tn[TN_SET_EVENT], 1, 0, 0, 0, 0);
            CHECK(FreeLibrary(module), "FreeLibrary");
            CheckLoaded("TnVelaRV.dll", 0, "after a close and FreeLibrary");
            keptOpen = 0;
            break;
        case AT_SECOND_THREAD: {
            HANDLE second = CreateThread(NULL, 0, DriverSecondHost, event, 0, NULL);
            CHECK(second != NULL, "CreateThread");
            CHECK(FreeLibrary(module), "FreeLibrary");
            if (second)
                AwaitThread(second, "the second host thread");
            CheckLoaded("TnVelaRV.dll", 0, "after both threads let it go");
            keptOpen = 0;
            break;
        }
        case AT_LOADER_LOCK: {
            const ULONG_PTR cookie = HoldLoaderLock();
            TnWrite(tn, kOpen, sizeof kOpen); /* may fail: nothing of the library can start */
            CHECK(FreeLibrary(module), "FreeLibrary");
            ReleaseLoaderLock(cookie);
            keptOpen = -1;
            break;
        }
        }
    }
    cycle = 0;
    /* The end: the last session closed, the library and every thread of it gone. */
    if (failures == 0) {
        HMODULE module = LoadBeside("TnVelaRV.dll");
        if (module && Resolve(module, tn, 3)) {
            CHECK(TnWrite(tn, kClose, sizeof kClose) == 0, "close record");
            Call(&tn[TN_SET_EVENT], 1, 0, 0, 0, 0);
            CHECK(FreeLibrary(module), "FreeLibrary");
        }
        CheckLoaded("TnVelaRV.dll", 0, "at the end");
        CHECK(ThreadCount() == threads, "%d threads at the end, %d before", ThreadCount(), threads);
    }
    printf("driver cycles: %ld of %ld\n", n - 1, count);
    CloseHandle(event);
}

struct PassThruHost {
    struct Export pt[PT_COUNT];
    const char* key;
    const char* serial;
};

static void PassThruExports(struct Export* pt) {
    const struct Export all[PT_COUNT] = {
        {"Init", 1, NULL},        {"Deinit", 2, NULL},
        {"Write", 3, NULL},       {"Read", 4, NULL},
        {"GetEvent", 5, NULL},    {"GetOccupiedTxBuffer", 6, NULL},
        {"GetRxStatus", 7, NULL}, {"SetSerialBlocksize", 8, NULL},
        {"GetFirmwareFileVersion", 9, NULL}, {"GetHwSwInfo", 10, NULL},
        {"ShowBalloon", 12, NULL}};
    memcpy(pt, all, sizeof all);
}

static uint32_t PassThruInit(const struct PassThruHost* host) {
    uint32_t id = 0;
    const int32_t result = (int32_t)Call(&host->pt[PT_INIT], 4, (uintptr_t)&id,
                                         (uintptr_t)host->key, (uintptr_t)host->serial, 0);
    CHECK(result == 0, "Init(%s, %s) gave %ld", host->key, host->serial, (long)result);
    if (result != 0) {
        /* As ExplainMissingDevice: a device that comes back was still being released. */
        const DWORD start = GetTickCount();
        uint32_t again = 0;
        while (GetTickCount() - start < 10000) {
            Sleep(200);
            Call(&host->pt[PT_DEINIT], 1, id, 0, 0, 0);
            if ((int32_t)Call(&host->pt[PT_INIT], 4, (uintptr_t)&again, (uintptr_t)host->key,
                              (uintptr_t)host->serial, 0) == 0) {
                printf("NOTE: Init succeeded %lu ms later: the simulator had not yet released "
                       "the device from the last session (a slow release, not a session that "
                       "outlived its cycle)\n",
                       (unsigned long)(GetTickCount() - start));
                Call(&host->pt[PT_DEINIT], 1, again, 0, 0, 0);
                return id;
            }
            id = again;
        }
        printf("NOTE: Init kept failing for 10 s: a session outlived its cycle\n");
    }
    return id;
}

static DWORD WINAPI PassThruSecondHost(void* given) {
    struct PassThruHost host = *(const struct PassThruHost*)given;
    uint32_t id;
    HMODULE module = LoadBeside("llusbrv.dll");
    CHECK(module != NULL, "second thread: LoadLibrary: error %lu", GetLastError());
    if (!module || !Resolve(module, host.pt, PT_COUNT))
        return 0;
    id = PassThruInit(&host);
    CHECK((int32_t)Call(&host.pt[PT_DEINIT], 1, id, 0, 0, 0) == 1, "second thread: Deinit");
    CHECK(FreeLibrary(module), "second thread: FreeLibrary");
    return 0;
}

static void PassThruCycles(long count, const char* key, const char* serial) {
    struct PassThruHost host;
    const int threads = ThreadCount();
    /* The connection a cycle left open: it keeps the library loaded, and the next load can
     * still end it. */
    uint32_t leftOpen = 0;
    int keptLoaded = 0;
    long n;
    PassThruExports(host.pt);
    host.key = key;
    host.serial = serial;
    const DWORD start = GetTickCount();
    for (n = 1; n <= count && failures == 0; ++n) {
        const int at = MomentOf(n);
        HMODULE module;
        uint32_t id;
        cycle = n;
        Progress("passthru", n, count, start);
        moment = kMoments[at];
        CheckLoaded("llusbrv.dll", keptLoaded, "at the start of the cycle");
        module = LoadBeside("llusbrv.dll");
        CHECK(module != NULL, "LoadLibrary: error %lu", GetLastError());
        if (!module || !Resolve(module, host.pt, PT_COUNT))
            break;
        if (leftOpen)
            CHECK((int32_t)Call(&host.pt[PT_DEINIT], 1, leftOpen, 0, 0, 0) == 1,
                  "Deinit of the connection left open");
        leftOpen = 0;
        keptLoaded = 0;
        switch (at) {
        case AT_EXPORT:
            leftOpen = PassThruInit(&host);
            CHECK(FreeLibrary(module), "FreeLibrary");
            keptLoaded = 1;
            break;
        case AT_EXCHANGE: {
            static const unsigned char block[] = {1, 2, 3, 4, 5, 6, 7, 8};
            leftOpen = PassThruInit(&host);
            Echo(host.pt, leftOpen, block, sizeof block);
            CHECK(FreeLibrary(module), "FreeLibrary");
            keptLoaded = 1;
            break;
        }
        case AT_CLOSE:
            id = PassThruInit(&host);
            CHECK((int32_t)Call(&host.pt[PT_DEINIT], 1, id, 0, 0, 0) == 1, "Deinit");
            CHECK(FreeLibrary(module), "FreeLibrary");
            CheckLoaded("llusbrv.dll", 0, "after Deinit and FreeLibrary");
            break;
        case AT_SECOND_THREAD: {
            HANDLE second = CreateThread(NULL, 0, PassThruSecondHost, &host, 0, NULL);
            CHECK(second != NULL, "CreateThread");
            CHECK(FreeLibrary(module), "FreeLibrary");
            if (second)
                AwaitThread(second, "the second host thread");
            CheckLoaded("llusbrv.dll", 0, "after both threads let it go");
            break;
        }
        case AT_LOADER_LOCK: {
            const ULONG_PTR cookie = HoldLoaderLock();
            /* Fails (nothing of the library can start), but the connection is listed. */
            Call(&host.pt[PT_INIT], 4, (uintptr_t)&leftOpen, (uintptr_t)key, (uintptr_t)serial, 0);
            CHECK(FreeLibrary(module), "FreeLibrary");
            ReleaseLoaderLock(cookie);
            keptLoaded = -1;
            break;
        }
        }
    }
    cycle = 0;
    if (failures == 0) {
        HMODULE module = LoadBeside("llusbrv.dll");
        if (module && Resolve(module, host.pt, PT_COUNT)) {
            if (leftOpen)
                CHECK((int32_t)Call(&host.pt[PT_DEINIT], 1, leftOpen, 0, 0, 0) == 1, "Deinit");
            CHECK(FreeLibrary(module), "FreeLibrary");
        }
        CheckLoaded("llusbrv.dll", 0, "at the end");
        CHECK(ThreadCount() == threads, "%d threads at the end, %d before", ThreadCount(), threads);
    }
    printf("passthru cycles: %ld of %ld\n", n - 1, count);
}

/* ---- What a load leaves behind ------------------------------------------------------- */

/* What the process holds that a load of a library could leave behind. */
struct Footprint {
    int freeTlsSlots;
    DWORD handles;
    SIZE_T heapBytes;      /* busy blocks of every heap of the process */
    SIZE_T committedBytes; /* private committed memory outside the heaps' blocks, too */
};

static int FreeTlsSlots(void) {
    DWORD taken[1200];
    int n = 0, i;
    while (n < (int)(sizeof taken / sizeof taken[0]) && (taken[n] = TlsAlloc()) != TLS_OUT_OF_INDEXES)
        ++n;
    for (i = 0; i < n; ++i)
        TlsFree(taken[i]);
    return n;
}

static SIZE_T BusyHeapBytes(void) {
    HANDLE heaps[256];
    DWORD count = GetProcessHeaps(256, heaps), i;
    SIZE_T busy = 0;
    for (i = 0; i < count && i < 256; ++i) {
        PROCESS_HEAP_ENTRY entry;
        if (!HeapLock(heaps[i]))
            continue;
        entry.lpData = NULL;
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                busy += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    return busy;
}

static SIZE_T CommittedPrivateBytes(void) {
    MEMORY_BASIC_INFORMATION info;
    const char* at = NULL;
    SIZE_T total = 0;
    while (VirtualQuery(at, &info, sizeof info) == sizeof info) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE)
            total += info.RegionSize;
        if ((const char*)info.BaseAddress + info.RegionSize <= at)
            break;
        at = (const char*)info.BaseAddress + info.RegionSize;
    }
    return total;
}

/* The process's open handles: the system's count, or where it gives none (Wine) every handle
 * value that names an object. */
static DWORD OpenHandles(void) {
    DWORD count = 0, value;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0)
        return count;
    for (value = 4; value < 0x40000; value += 4) {
        DWORD flags;
        if (GetHandleInformation((HANDLE)(uintptr_t)value, &flags))
            ++count;
    }
    return count;
}

static struct Footprint TakeFootprint(void) {
    struct Footprint f;
    f.freeTlsSlots = FreeTlsSlots();
    f.handles = OpenHandles();
    f.heapBytes = BusyHeapBytes();
    f.committedBytes = CommittedPrivateBytes();
    return f;
}

/* One load of the driver: an information request, refused (4) while no channel is open; with
 * `session`, an open, its information reply and a close before it, so that the load starts
 * and ends every thread of a session. */
static void DriverLoadOnce(HANDLE event, int session) {
    static const unsigned char info[] = {0x03, 0x00, 0x06};
    struct Export tn[] = {{"TNRDOBJECT", 1, NULL}, {"TNSETEVENT", 2, NULL}, {"TNWROBJECT", 3, NULL}};
    struct TnRecord got;
    HMODULE module = LoadBeside("TnVelaRV.dll");
    CHECK(module != NULL, "LoadLibrary(TnVelaRV.dll): error %lu", GetLastError());
    if (!module || !Resolve(module, tn, 3))
        return;
    Call(&tn[TN_SET_EVENT], 1, (uintptr_t)event, 0, 0, 0);
    CHECK(TnWrite(tn, info, sizeof info) == 4, "information request without a channel");
    if (session && DriverOpen(tn, event)) {
        CHECK(TnWrite(tn, info, sizeof info) == 0, "information request");
        CHECK(TnAwait(tn, event, 0x00, 0x07, &got) == 68, "information reply of 68 bytes");
        CHECK(TnWrite(tn, kClose, sizeof kClose) == 0, "close record");
    }
    Call(&tn[TN_SET_EVENT], 1, 0, 0, 0, 0);
    CHECK(FreeLibrary(module), "FreeLibrary");
    CheckLoaded("TnVelaRV.dll", 0, "after FreeLibrary");
}

/* One load of the PassThru layer: the firmware file's version of no connection (0); with
 * `session`, Init, the version and Deinit of a connection. */
static void PassThruLoadOnce(const struct PassThruHost* given, int session) {
    struct PassThruHost host = *given;
    char version[32];
    uint32_t id;
    HMODULE module = LoadBeside("llusbrv.dll");
    CHECK(module != NULL, "LoadLibrary(llusbrv.dll): error %lu", GetLastError());
    if (!module || !Resolve(module, host.pt, PT_COUNT))
        return;
    CHECK((int32_t)Call(&host.pt[PT_FILE_VERSION], 3, 0, (uintptr_t)host.key, (uintptr_t)version,
                        0) == 0,
          "GetFirmwareFileVersion of no connection");
    if (session) {
        id = PassThruInit(&host);
        CHECK((int32_t)Call(&host.pt[PT_FILE_VERSION], 3, id, (uintptr_t)host.key,
                            (uintptr_t)version, 0) == 1,
              "GetFirmwareFileVersion");
        CHECK((int32_t)Call(&host.pt[PT_DEINIT], 1, id, 0, 0, 0) == 1, "Deinit");
    }
    CHECK(FreeLibrary(module), "FreeLibrary");
    CheckLoaded("llusbrv.dll", 0, "after FreeLibrary");
}

/* Loads, uses and unloads a library `count` times (a session in every tenth) and compares what the process holds after
 * a warm-up (the system's and the C runtime's own first-use allocations) with what it holds at
 * the end: no TLS slot and no handle may be lost, and memory may grow by no more than the
 * allocators' own noise (a leak of even one small block per load is far above it). */
static void LoadLeaks(long count, const char* which, const struct PassThruHost* host) {
    const long warmUp = count / 10 > 20 ? count / 10 : 20;
    /* Bytes per load that the allocators' bookkeeping may account for. */
    const SIZE_T noisePerLoad = 64;
    HANDLE event = CreateEventA(NULL, FALSE, FALSE, NULL);
    struct Footprint before = {0, 0, 0, 0}, after;
    long n, measured;
    const DWORD start = GetTickCount();
    for (n = 1; n <= count && failures == 0; ++n) {
        cycle = n;
        moment = "after a clean end";
        Progress(which, n, count, start);
        if (n == warmUp + 1)
            before = TakeFootprint();
        /* A whole session every tenth load: each load costs little, a session much more. */
        if (which[0] == 'd')
            DriverLoadOnce(event, n % 10 == 1);
        else
            PassThruLoadOnce(host, n % 10 == 1);
    }
    cycle = 0;
    after = TakeFootprint();
    measured = n - 1 - warmUp;
    printf("%s loads: %ld of %ld; after %ld loads: free TLS slots %d -> %d, handles %lu -> %lu, "
           "heap bytes %lu -> %lu, committed private bytes %lu -> %lu\n",
           which, n - 1, count, measured, before.freeTlsSlots, after.freeTlsSlots,
           (unsigned long)before.handles, (unsigned long)after.handles,
           (unsigned long)before.heapBytes, (unsigned long)after.heapBytes,
           (unsigned long)before.committedBytes, (unsigned long)after.committedBytes);
    if (failures == 0 && measured > 0) {
        CHECK(after.freeTlsSlots == before.freeTlsSlots, "%d TLS slots lost in %ld loads",
              before.freeTlsSlots - after.freeTlsSlots, measured);
        CHECK(after.handles <= before.handles, "%ld handles more after %ld loads",
              (long)after.handles - (long)before.handles, measured);
        CHECK(after.heapBytes <= before.heapBytes + noisePerLoad * (SIZE_T)measured,
              "the heaps grew by %ld bytes in %ld loads", (long)(after.heapBytes - before.heapBytes),
              measured);
        CHECK(after.committedBytes <= before.committedBytes + noisePerLoad * (SIZE_T)measured +
                                           1024 * 1024,
              "committed memory grew by %ld bytes in %ld loads",
              (long)(after.committedBytes - before.committedBytes), measured);
    }
    CloseHandle(event);
}

/* The stack check itself: a callee that removes 8 bytes is seen. */
static void CheckTheCheck(void) {
    const uintptr_t args[VELARV_CALL_MAX_ARGS] = {1, 2, 0, 0};
    intptr_t drift = 0;
    CHECK(velarv_call_cdecl(velarv_wrong_callee(), 2, args, &drift) == 1 && drift == 8,
          "the stack check saw a drift of %ld bytes where the callee removed 8", (long)drift);
}

/* ---- A layer library that closes in its DllMain -------------------------------------- */

typedef int (*LayerOpenFunction)(const char* key, const char* serial);

/* Loads the layer (velarv_layer.dll), which opens a connection through llusbrv; then either
 * unloads it (its DllMain closes the connection and unloads llusbrv under the loader lock) or
 * ends the process with it loaded (its DllMain closes the connection at the process's end). */
static void LayerHost(const char* how, const char* key, const char* serial) {
    HMODULE layer = LoadBeside("velarv_layer.dll");
    LayerOpenFunction open;
    CHECK(layer != NULL, "LoadLibrary(velarv_layer.dll): error %lu", GetLastError());
    if (!layer)
        return;
    open = (LayerOpenFunction)(void*)GetProcAddress(layer, "LayerOpen");
    CHECK(open != NULL && open(key, serial) == 0, "LayerOpen(%s, %s)", key, serial);
    if (strcmp(how, "unload") == 0) {
        const DWORD start = GetTickCount();
        CHECK(FreeLibrary(layer), "FreeLibrary of the layer");
        DWORD gone;
        printf("layer: unloaded in %lu ms\n", (unsigned long)(GetTickCount() - start));
        /* llusbrv's threads leave once the layer's unload has let go of the loader lock. */
        gone = GetTickCount();
        while (GetModuleHandleA("llusbrv.dll") != NULL && GetTickCount() - gone < 2000)
            Sleep(10);
        CheckLoaded("llusbrv.dll", 0, "2 s after the layer's unload");
    } else {
        printf("layer: the host ends at tick %lu\n", (unsigned long)GetTickCount());
    }
    fflush(stdout);
}

/* Goes on in a window station of its own without a desktop, as a service in a non-interactive
 * session may run: a thread that starts from now on has no desktop, so it cannot create a
 * window (the driver's tray window). */
static void LeaveTheDesktop(void) {
    HWINSTA station = CreateWindowStationA("VelaRVNoDesktop", 0, WINSTA_ALL_ACCESS, NULL);
    CHECK(station != NULL, "CreateWindowStation: error %lu", GetLastError());
    CHECK(station && SetProcessWindowStation(station), "SetProcessWindowStation: error %lu",
          GetLastError());
}

/* A moment of unloading by its name in the usage: "export", "exchange", "close". */
static int MomentNamed(const char* name) {
    static const char* const names[] = {"export", "exchange", "close"};
    int i;
    for (i = 0; i < 3; ++i)
        if (strcmp(name, names[i]) == 0)
            return i;
    return -2;
}

int main(int argc, char** argv) {
    const int noDesktop = argc > 1 && strcmp(argv[argc - 1], "--no-desktop") == 0;
    int driver;
    if (noDesktop)
        --argc;
    driver = argc == 2 && strcmp(argv[1], "driver") == 0;
    int passthru = argc == 4 && strcmp(argv[1], "passthru") == 0;
    int cycles = argc >= 4 && strcmp(argv[1], "cycles") == 0;
    int leaks = argc >= 4 && strcmp(argv[1], "leaks") == 0;
    int layer = argc == 5 && strcmp(argv[1], "layer") == 0 &&
                (strcmp(argv[2], "end") == 0 || strcmp(argv[2], "unload") == 0);
    const char* which = cycles || leaks ? argv[3] : argv[1];
    if (layer)
        cycles = leaks = 0;
    long count = cycles || leaks ? strtol(argv[2], NULL, 10) : 0;
    struct PassThruHost host;
    /* cycles N driver [MOMENT] | cycles N passthru KEY SERIAL [MOMENT] */
    const int driverArgs = strcmp(which, "driver") == 0 ? 4 : strcmp(which, "passthru") == 0 ? 6 : 0;
    if ((cycles || leaks) && !(driverArgs && (argc == driverArgs || (cycles && argc == driverArgs + 1))))
        cycles = leaks = 0;
    if (cycles && argc == driverArgs + 1 && (fixedMoment = MomentNamed(argv[argc - 1])) < 0)
        cycles = 0;
    if (!driver && !passthru && !cycles && !leaks && !layer) {
        fprintf(stderr, "usage: velarv_dll_host driver | passthru KEY SERIAL |\n"
                        "                       cycles N driver [MOMENT] |\n"
                        "                       cycles N passthru KEY SERIAL [MOMENT] |\n"
                        "                       leaks N driver | leaks N passthru KEY SERIAL\n"
                        "MOMENT: export, exchange or close (every cycle unloads then);\n"
                        "--no-desktop last: in a window station without a desktop\n");
        return 2;
    }
    if (noDesktop)
        LeaveTheDesktop();
    PassThruExports(host.pt);
    host.key = driverArgs == 6 ? argv[4] : NULL;
    host.serial = driverArgs == 6 ? argv[5] : NULL;
    CheckTheCheck();
    if (failures == 0) {
        if (layer)
            LayerHost(argv[2], argv[3], argv[4]);
        else if (leaks)
            LoadLeaks(count, which, &host);
        else if (cycles && which[0] == 'd')
            DriverCycles(count);
        else if (cycles)
            PassThruCycles(count, argv[4], argv[5]);
        else if (driver)
            DriverSession();
        else
            PassThruSession(argv[2], argv[3]);
    }
    printf("%s%s: %s (%ld failed checks, %u-bit host)\n", which,
           leaks ? " loads" : cycles ? " cycles" : " session", failures ? "FAILED" : "passed",
           (long)failures, (unsigned)(sizeof(void*) * 8));
    return failures ? 1 : 0;
}
