#include "os/lifetime.h"

#include <pthread.h>

#include <atomic>

namespace os {
namespace {

std::atomic<unsigned> g_forkGeneration{0};

void CountFork() {
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

// Each module that links the platform layer counts for itself; it is never unloaded, so its
// handler stays valid.
const int g_forkCounter = ::pthread_atfork(nullptr, nullptr, CountFork);

} // namespace

// The libraries are linked with -z nodelete: their static destructors run only at exit.
bool TearDownModuleState() {
    return false;
}

unsigned ForkGeneration() {
    (void)g_forkCounter;
    return g_forkGeneration.load(std::memory_order_relaxed);
}

} // namespace os
