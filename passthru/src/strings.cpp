// The layer's texts. Windows takes them from this library's string table (llusbrv.rc);
// elsewhere a module has no resources and the same texts are compiled in here.
#include "comm.h"

#include "os/module.h"
#include "os/notify_area.h"

namespace {

struct StringEntry {
    std::uint16_t id;
    const char* text;
};

constexpr StringEntry kStrings[] = {
    {IDS_DEVICE_REMOVED,
     "The Passthru-Device was removed respectively powerd off during communication! You have to "
     "restart the application and reconnect respectively power on the device in front of any "
     "further communication"},
    {IDS_ERROR_TITLE_VELA, "Error: Vela  RV"},
    {IDS_ERROR_TITLE_RURODE, "Error: RURODE"},
    {IDS_SERIAL_NUMBER, "Serial Number %s"},
};

} // namespace

std::string LoadResString(std::uint16_t id) {
    if (std::optional<std::string> text = os::LoadModuleString(os::CurrentModule(), id))
        return *text;
    for (const StringEntry& entry : kStrings)
        if (entry.id == id)
            return entry.text;
    return std::string();
}
