// The native dialog on Windows: a real dialog from the program's dialog resource.
#include "win32.h"

#include "dialog_impl.h"

namespace os {

std::unique_ptr<DialogImpl> MakeNativeDialog(Dialog&) {
    return nullptr;
}

std::string LoadModuleString(int) {
    return {};
}
bool GetModuleBitmapSize(int, int&, int&) {
    return false;
}

} // namespace os
