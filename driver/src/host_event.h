// The host's event (TNSETEVENT): signalled from the receive thread and the host's threads.
// Once Store returns, a signal of the handle it replaced has ended and no later one starts:
// the host may close or reuse that handle at once. The driver signals a duplicate of its own
// (closed by Store and at unload, never the host's handle), so a host that closes its event
// without storing another one never gets a signal written into whatever reuses the number.
#pragma once

#include "os/event.h"
#include "os/handle.h"

#include <mutex>

class CHostEvent {
public:
    // How a handle is signalled; tests put their own in. Without one, a duplicate is.
    using Setter = void (*)(os::NativeHandle handle, void* context);

    CHostEvent();
    CHostEvent(Setter setter, void* context) : m_setter(setter), m_context(context) {}
    CHostEvent(const CHostEvent&) = delete;
    CHostEvent& operator=(const CHostEvent&) = delete;

    // Replaces the handle (kNoHandle stops the signalling); waits for a signal under way.
    void Store(os::NativeHandle handle);
    // Signals the handle; false when none is set.
    bool Signal();

private:
    Setter m_setter;
    void* m_context = nullptr;
    // Held across each signal, so Store cannot return in the middle of one.
    std::mutex m_lock;
    os::NativeHandle m_handle = os::kNoHandle;
    // The native setter's own reference to the event.
    os::EventDuplicate m_duplicate;
};
