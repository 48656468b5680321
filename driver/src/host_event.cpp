#include "host_event.h"

#include "os/event.h"

#include <utility>

CHostEvent::CHostEvent() : m_setter(nullptr) {}

void CHostEvent::Store(os::NativeHandle handle) {
    // Duplicated before the lock: a signal under way is not held up by the system call.
    os::EventDuplicate duplicate;
    if (!m_setter && handle != os::kNoHandle)
        duplicate = os::EventDuplicate(handle);
    {
        std::lock_guard lock(m_lock);
        m_handle = handle;
        std::swap(m_duplicate, duplicate);
    }
    // The replaced duplicate is closed here, outside the lock.
}

bool CHostEvent::Signal() {
    std::lock_guard lock(m_lock);
    if (m_handle == os::kNoHandle)
        return false;
    if (!m_setter)
        m_duplicate.Set();
    else
        m_setter(m_handle, m_context);
    return true;
}
