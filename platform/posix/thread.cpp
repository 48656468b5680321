#include "thread_exit.h"

namespace os::detail {

struct ExitGate {};

std::shared_ptr<ExitGate> MakeExitGate() {
    return nullptr;
}

void PassExitGate(ExitGate*) {}

void OpenExitGate(ExitGate*) {}

void CollectThread(std::thread& thread, ExitGate*) {
    thread.join();
}

bool ProcessEnding() {
    return false;
}

} // namespace os::detail
