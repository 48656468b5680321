/*
 * Answers the tests' questions about this process on Windows, using the system's handle count and
 * a snapshot of the threads of every process, filtered to this one; -1 marks a query that failed.
 */
#include "test_support.h"

#include <cstdlib>

#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

void SetTestEnv(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
}

int OpenHandleCount() {
    DWORD count = 0;
    if (!::GetProcessHandleCount(::GetCurrentProcess(), &count))
        return -1;
    return static_cast<int>(count);
}

int ThreadCount() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 entry;
    // Thread32First fails unless dwSize holds the structure's size.
    entry.dwSize = sizeof entry;
    int n = 0;
    const DWORD self = ::GetCurrentProcessId();
    for (BOOL ok = ::Thread32First(snapshot, &entry); ok; ok = ::Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self)
            ++n;
    ::CloseHandle(snapshot);
    return n;
}

bool ModulesHaveResources() {
    return true;
}
