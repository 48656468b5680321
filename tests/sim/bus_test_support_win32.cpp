// A host's event on Windows: an event object; a new event usually gets the freed handle value.
#include "bus_test_support.h"

#include <windows.h>

#include <vector>

namespace bustest {
namespace {

HANDLE H(os::NativeHandle h) {
    return reinterpret_cast<HANDLE>(h);
}

} // namespace

HostEvent::HostEvent() {
    if (HANDLE h = ::CreateEventA(nullptr, TRUE, FALSE, nullptr))
        m_handle = reinterpret_cast<os::NativeHandle>(h);
}

HostEvent::~HostEvent() {
    if (m_handle != os::kNoHandle)
        ::CloseHandle(H(m_handle));
}

bool HostEvent::CloseAndRecycle() {
    const os::NativeHandle closed = m_handle;
    ::CloseHandle(H(closed));
    m_handle = os::kNoHandle;
    // Another thread may take the value first; a few tries, the misses closed again.
    std::vector<HANDLE> misses;
    for (int i = 0; i < 16 && m_successor == os::kNoHandle; ++i) {
        HANDLE h = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!h)
            break;
        if (reinterpret_cast<os::NativeHandle>(h) == closed)
            m_successor = closed;
        else
            misses.push_back(h);
    }
    for (HANDLE h : misses)
        ::CloseHandle(h);
    m_handle = m_successor;
    return m_successor != os::kNoHandle;
}

bool HostEvent::RecycledWasWritten() {
    return m_successor != os::kNoHandle &&
           ::WaitForSingleObject(H(m_successor), 0) == WAIT_OBJECT_0;
}

} // namespace bustest
