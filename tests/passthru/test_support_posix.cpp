/*
 * Answers the tests' questions about this process on posix by counting the entries of
 * /proc/self/fd and /proc/self/task, and reports that modules carry no resources here.
 */
#include "test_support.h"

#include <cstdlib>
#include <filesystem>

namespace {

int Entries(const char* folder) {
    int n = 0;
    // With an error code, an unreadable folder or a failed step ends the count early instead of
    // throwing.
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++n;
    return n;
}

} // namespace

void SetTestEnv(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

int OpenHandleCount() {
    return Entries("/proc/self/fd");
}

int ThreadCount() {
    return Entries("/proc/self/task");
}

bool ModulesHaveResources() {
    return false;
}
