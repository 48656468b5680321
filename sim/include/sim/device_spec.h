// Identity of a virtual device and its text form ("pid=0x09,serial=000512,model=0x1D").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// A vendor identifier of our own; the host software never compares it.
inline constexpr std::uint16_t kDefaultVendorId = 0xF0E5;

// What the device's firmware holds and does beyond its identity; read by the firmware model
// (simfw::SettingsFor). Defaults: the factory flash (bootloader 02.10, installer 01.06, empty
// application slot), the bootloader runs at power-up, every request answered.
struct FirmwareSpec {
    struct Slot {
        bool empty = false; // code FFFF, no image
        std::uint16_t code = 0;
        std::string name; // version text, e.g. "02.09"; at most 13 characters
    };
    std::optional<Slot> bootloader, installer, application; // unset: factory content
    bool runApplication = false;         // the application slot's firmware runs at power-up
    std::uint32_t infoBlockFailures = 0; // the first N information-block requests unanswered
    std::string restartText;             // a restart from flash fails with this text
    std::uint32_t bufferBytes = 0;       // PassThru runtime receive buffer; 0: unlimited
    std::uint32_t drainBytesPerMs = 0;   // how fast that buffer empties; 0: the model's default
    // A driver trace whose vehicle the driver's runtime firmware replays (simfw/replay.h).
    std::string replayFile;
    std::uint32_t replaySpeed = 1; // recorded delays divided by it; 0 ("max"): none
    bool replayStrict = false;     // a divergence ends the replay
};

struct DeviceSpec {
    std::uint16_t vendorId = kDefaultVendorId;
    std::uint16_t productId = 0x0009;
    std::string serial = "000512";
    std::uint8_t model = 0x1D; // device identifier reported by the firmware
    int generation = 2;        // kernel driver generation: 1 or 2
    // Generation 1 only: whether the driver takes the data-event registration (old drivers
    // refuse it with ERROR_INVALID_FUNCTION and offer their named event).
    bool gen1Registration = false;
    // Whether the driver answers the serial-number request of its generation.
    bool serialQuery = true;
    std::string name = "Vela RV";
    std::string maker = "Norda Velmar GmbH";
    FirmwareSpec firmware;
};

// Parses comma-separated key=value pairs: pid, vid, serial (required), model, gen, register,
// serial-query, name, maker; for the firmware boot, inst, app, run, infoblock-fail,
// restart-text, buffer, drain, replay, replay-speed, replay-strict (see velarv-sim --help).
// The replay file itself is read when the device is made, not here. Numbers take 0x for
// hexadecimal. False with `error` set when malformed.
bool ParseDeviceSpec(std::string_view text, DeviceSpec& spec, std::string& error);
std::string FormatDeviceSpec(const DeviceSpec& spec);

} // namespace sim
