#include "thread_exit.h"
#include "win32.h"

#include <winternl.h>

#include <pthread.h>

#include <atomic>

namespace os::detail {

namespace {

// True while this thread holds the loader lock: inside a library's load or unload.
bool HoldsLoaderLock() {
    // PEB.LoaderLock, at the same place in every Windows version (and in Wine).
    constexpr std::size_t kLoaderLockOffset = sizeof(void*) == 8 ? 0x110 : 0xA0;
    const auto* peb = reinterpret_cast<const BYTE*>(NtCurrentTeb()->ProcessEnvironmentBlock);
    const auto* lock = *reinterpret_cast<CRITICAL_SECTION* const*>(peb + kLoaderLockOffset);
    return lock != nullptr &&
           reinterpret_cast<ULONG_PTR>(lock->OwningThread) == ::GetCurrentThreadId();
}

} // namespace

// `reached` is set by the thread as it starts to wait for `go`, in one system call. A thread
// that nobody collects (its owner leaked it) leaves after a while by itself; `state` settles
// who has it, so a collector never ends a thread that has left.
struct ExitGate {
    enum : int { kAtGate, kLeft, kCollected };
    HANDLE reached = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> state{kAtGate};
    ~ExitGate() {
        if (reached)
            ::CloseHandle(reached);
        if (go)
            ::CloseHandle(go);
    }
};

namespace {
constexpr DWORD kUncollectedMs = 5000;
} // namespace

std::shared_ptr<ExitGate> MakeExitGate() {
    auto gate = std::make_shared<ExitGate>();
    if (!gate->reached || !gate->go)
        return nullptr;
    return gate;
}

void PassExitGate(ExitGate* gate) {
    if (!gate ||
        ::SignalObjectAndWait(gate->reached, gate->go, kUncollectedMs, FALSE) == WAIT_OBJECT_0)
        return;
    int atGate = ExitGate::kAtGate;
    if (gate->state.compare_exchange_strong(atGate, ExitGate::kLeft))
        return;
    ::WaitForSingleObject(gate->go, INFINITE); // a collector came just now
}

void OpenExitGate(ExitGate* gate) {
    if (gate)
        ::SetEvent(gate->go);
}

void CollectThread(std::thread& thread, ExitGate* gate) {
    const HANDLE handle = static_cast<HANDLE>(pthread_gethandle(thread.native_handle()));
    if (!gate || !handle) {
        thread.join();
        return;
    }
    // At the gate the thread has no lock and no more of the library's code to run but the
    // return from the gate; or it has ended already.
    const HANDLE either[] = {gate->reached, handle};
    ::WaitForMultipleObjects(2, either, FALSE, INFINITE);
    int atGate = ExitGate::kAtGate;
    const bool held = gate->state.compare_exchange_strong(atGate, ExitGate::kCollected);
    const bool unload = HoldsLoaderLock() && ::WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
    if (held && unload) {
        // Let go, the thread would come back into the library's code and then wait for this
        // unload's loader lock at its exit. It is ended at the gate instead (the few bytes of
        // its bookkeeping are lost with the library).
        ::TerminateThread(handle, 0);
        ::WaitForSingleObject(handle, INFINITE);
    } else if (held) {
        ::SetEvent(gate->go);
    } else if (unload) {
        // Left the gate on its own long ago and now waits for this unload to end.
        thread.detach();
        return;
    }
    thread.join();
}

bool ProcessEnding() {
    // At process exit the system has ended every other thread before it unloads libraries.
    using ShutdownInProgress = BOOLEAN(WINAPI*)();
    static const auto inProgress = reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return inProgress && inProgress();
}

} // namespace os::detail
