// The library's three exports. The driver's state is created when the library is loaded and
// released when the library is unloaded while the process goes on; at process exit it is left
// to the system (os/lifetime.h). No exception leaves an export.
#include "driver.h"

#include "tnvelarv/tnobject.h"

#include "os/lifetime.h"

#include <cstdint>

namespace {

os::ModuleObject<CDriver> g_driver;

std::uint8_t* Bytes(TNOBJECT* record) {
    return reinterpret_cast<std::uint8_t*>(record);
}
const std::uint8_t* Bytes(const TNOBJECT* record) {
    return reinterpret_cast<const std::uint8_t*>(record);
}

} // namespace

extern "C" std::uint16_t TNRDOBJECT(TNOBJECT* buffer) {
    try {
        return g_driver->ReadObject(Bytes(buffer));
    } catch (...) {
        return TNERR_NO_OBJECT;
    }
}

extern "C" std::uint16_t TNSETEVENT(void* event) {
    try {
        return g_driver->SetEvent(reinterpret_cast<os::NativeHandle>(event));
    } catch (...) {
        return TNERR_OK;
    }
}

extern "C" std::uint16_t TNWROBJECT(const TNOBJECT* record) {
    try {
        return g_driver->WriteObject(Bytes(record));
    } catch (...) {
        return TNERR_CHANNEL_OPEN;
    }
}
