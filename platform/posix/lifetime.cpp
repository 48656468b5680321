#include "os/lifetime.h"

namespace os {

// The libraries are linked with -z nodelete: their static destructors run only at exit.
bool TearDownModuleState() {
    return false;
}

} // namespace os
