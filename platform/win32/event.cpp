// Events as Win32 event objects.
#include "os/event.h"

#include "win32.h"

namespace os {
namespace {

HANDLE H(NativeHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

// Creates an unnamed auto- or manual-reset event. If creation fails, the handle stays kNoHandle,
// and every method then does nothing or reports failure.
Event::Event(Mode mode, bool initiallySignalled) : m_mode(mode), m_handle(kNoHandle) {
    HANDLE h = ::CreateEventA(nullptr, mode == Mode::ManualReset ? TRUE : FALSE,
                              initiallySignalled ? TRUE : FALSE, nullptr);
    if (h != nullptr)
        m_handle = reinterpret_cast<NativeHandle>(h);
}

Event::~Event() {
    if (IsValid())
        ::CloseHandle(H(m_handle));
}

bool Event::IsValid() const {
    return m_handle != kNoHandle;
}

void Event::Set() {
    if (!IsValid())
        return;
    // The counter is bumped with release ordering before the event is signalled, so it is already
    // updated when any waiter wakes.
    m_published.fetch_add(1, std::memory_order_release);
    ::SetEvent(H(m_handle));
}

void Event::Reset() {
    if (IsValid())
        ::ResetEvent(H(m_handle));
}

// Returns true only when signalled; a timeout or failure gives false. A successful wait on an
// auto-reset event also clears it.
bool Event::Wait(std::uint32_t ms) {
    if (!IsValid())
        return false;
    static_assert(kInfinite == INFINITE);
    if (::WaitForSingleObject(H(m_handle), ms) != WAIT_OBJECT_0)
        return false;
    Published();
    return true;
}

bool EventRef::Set() const {
    if (!IsSet())
        return false;
    return ::SetEvent(H(m_handle)) != FALSE;
}

// Maps the wait result to 0 for signalled, kWaitTimeout, or kWaitFailed for anything else.
int EventRef::Wait(std::uint32_t ms) const {
    if (!IsSet())
        return kWaitFailed;
    switch (::WaitForSingleObject(H(m_handle), ms)) {
    case WAIT_OBJECT_0:
        return 0;
    case WAIT_TIMEOUT:
        return kWaitTimeout;
    default:
        return kWaitFailed;
    }
}

// An empty list, more than kMaxWaitEvents, or a null or invalid event fails before waiting.
// Otherwise it returns the index of the signalled event, the lowest when several are set. For
// example, with three events where the second is set, the result is WAIT_OBJECT_0+1, returned as
// 1.
int WaitAny(std::span<Event* const> events, std::uint32_t ms) {
    static_assert(kMaxWaitEvents == MAXIMUM_WAIT_OBJECTS);
    if (events.empty() || events.size() > kMaxWaitEvents)
        return kWaitFailed;
    HANDLE handles[kMaxWaitEvents];
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i] == nullptr || !events[i]->IsValid())
            return kWaitFailed;
        handles[i] = H(events[i]->Handle());
    }
    DWORD result = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), handles, FALSE, ms);
    if (result == WAIT_TIMEOUT)
        return kWaitTimeout;
    if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + events.size()) {
        events[result - WAIT_OBJECT_0]->Published();
        return static_cast<int>(result - WAIT_OBJECT_0);
    }
    return kWaitFailed;
}

} // namespace os
