#include "thread_exit.h"

namespace os::detail {

void CollectThread(std::thread& thread) {
    thread.join();
}

bool ProcessEnding() {
    return false;
}

} // namespace os::detail
