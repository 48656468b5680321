// The device's flash: three slots (bootloader, installer, application), each holding the
// code and name the installer was given in the version record and the image bytes behind it.
// A slot can be kept in a state directory, so a flashed device survives a daemon restart.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace simfw {

inline constexpr std::uint16_t kEmptyCode = 0xFFFF;

struct FlashSlot {
    std::uint16_t code = kEmptyCode;
    std::string name;
    std::vector<std::uint8_t> bytes;

    bool Empty() const { return code == kEmptyCode; }
    bool operator==(const FlashSlot&) const = default;
};

enum SlotIndex : std::size_t { kSlotBootloader = 0, kSlotInstaller = 1, kSlotApplication = 2 };
inline constexpr std::size_t kSlotCount = 3;

struct Flash {
    std::array<FlashSlot, kSlotCount> slots;

    // One file per slot in `dir` ("bootloader.slot", "installer.slot", "application.slot"):
    // a header line with the code as four hexadecimal digits and the name, a line feed, then
    // the bytes. An empty slot has no file. Each file is replaced as a whole (written aside,
    // then renamed). False with `error` set when the directory or a file cannot be written.
    bool Save(const std::string& dir, std::string& error) const;
    // Missing files give empty slots; a damaged file is an error. False leaves *this as it was.
    bool Load(const std::string& dir, std::string& error);

    bool operator==(const Flash&) const = default;
};

} // namespace simfw
