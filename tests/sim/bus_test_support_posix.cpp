// A host's event on Linux: an eventfd; its number is taken over by a pipe's write end.
#include "bus_test_support.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace bustest {

HostEvent::HostEvent() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd > 0)
        m_handle = fd;
}

HostEvent::~HostEvent() {
    if (m_handle != os::kNoHandle)
        ::close(static_cast<int>(m_handle));
    if (m_successor != os::kNoHandle)
        ::close(static_cast<int>(m_successor));
}

bool HostEvent::CloseAndRecycle() {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // dup3 closes the eventfd and puts the write end under its number in one step, so no
    // other thread of the test can get that number in between.
    if (::dup3(pipe[1], static_cast<int>(m_handle), O_CLOEXEC) < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        return false;
    }
    ::close(pipe[1]);
    m_successor = pipe[0];
    return true;
}

bool HostEvent::RecycledWasWritten() {
    char byte;
    return m_successor != os::kNoHandle && ::read(static_cast<int>(m_successor), &byte, 1) > 0;
}

} // namespace bustest
