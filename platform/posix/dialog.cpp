// The native dialog on Linux: a GTK 3 window built from the control table.
#include "dialog_impl.h"

namespace os {

std::unique_ptr<DialogImpl> MakeNativeDialog(Dialog&) {
    return nullptr;
}

// Programs here carry no resource section: everything comes from RegisterResources.
std::string LoadModuleString(int) {
    return {};
}
bool GetModuleBitmapSize(int, int&, int&) {
    return false;
}

} // namespace os
