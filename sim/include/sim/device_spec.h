// Identity of a virtual device and its text form ("pid=0x09,serial=000512,model=0x1D").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// A vendor identifier of our own; the host software never compares it.
inline constexpr std::uint16_t kDefaultVendorId = 0xF0E5;

struct DeviceSpec {
    std::uint16_t vendorId = kDefaultVendorId;
    std::uint16_t productId = 0x0009;
    std::string serial = "000512";
    std::uint8_t model = 0x1D; // device identifier reported by the firmware
    int generation = 2;        // kernel driver generation: 1 or 2
    // Generation 1 only: whether the driver takes the data-event registration (old drivers
    // refuse it with ERROR_INVALID_FUNCTION and offer their named event).
    bool gen1Registration = false;
    std::string name = "Vela RV";
    std::string maker = "Norda Velmar GmbH";
};

// Parses comma-separated key=value pairs: pid, vid, serial (required), model, gen, register,
// name, maker. Numbers take 0x for hexadecimal. False with `error` set when malformed.
bool ParseDeviceSpec(std::string_view text, DeviceSpec& spec, std::string& error);
std::string FormatDeviceSpec(const DeviceSpec& spec);

} // namespace sim
