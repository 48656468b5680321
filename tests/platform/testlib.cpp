// A tiny shared library for the loading, module-version and thread-lifetime tests.
#include "os/event.h"
#include "os/module.h"
#include "os/thread.h"

#include <string>

namespace {
std::string g_version;
std::string g_date;
std::string g_path;
// Given up on when the library is unloaded, as a library gives up on a thread that does not
// end in time.
os::Thread g_held;
} // namespace

extern "C" {

int VelaRVTestAnswer() {
    return 42;
}

const char* VelaRVTestFileVersion() {
    g_version = os::ModuleFileVersion().value_or("<none>");
    return g_version.c_str();
}

const char* VelaRVTestBuildDate() {
    g_date = os::ModuleBuildDate();
    return g_date.c_str();
}

const char* VelaRVTestModulePath() {
    g_path = os::ModulePath().value_or("<none>");
    return g_path.c_str();
}

// Starts a thread of the library that waits for `release`, then runs on in the library and
// sets `done` (event handles of the caller). 1 when it started.
int VelaRVTestHoldThread(std::intptr_t release, std::intptr_t done) {
    return g_held.Start([release, done] {
        os::EventRef(static_cast<os::NativeHandle>(release)).Wait(os::kInfinite);
        volatile int work = VelaRVTestAnswer();
        if (work == 42)
            os::EventRef(static_cast<os::NativeHandle>(done)).Set();
    })
               ? 1
               : 0;
}
}
