#include "host_event.h"

#include "os/event.h"

namespace {

void SetNative(os::NativeHandle handle, void*) {
    os::EventRef(handle).Set();
}

} // namespace

CHostEvent::CHostEvent() : m_setter(SetNative) {}

void CHostEvent::Store(os::NativeHandle handle) {
    std::lock_guard lock(m_lock);
    m_handle = handle;
}

bool CHostEvent::Signal() {
    std::lock_guard lock(m_lock);
    if (m_handle == os::kNoHandle)
        return false;
    m_setter(m_handle, m_context);
    return true;
}
