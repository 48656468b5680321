// No dialog resources here: the Linux window is built from the table itself.
#include "template_check.h"

namespace velarv_test {

bool CanCompareWithResource() {
    return false;
}
std::vector<std::string> CompareWithResource(const os::DialogTemplate&) {
    return {};
}

} // namespace velarv_test
