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
    // the bytes. An empty slot has no file. Each file is replaced as a whole (written aside as
    // NAME.new, then renamed), so a process killed while saving leaves the old file or the new
    // one. False with `error` set when the directory or a file cannot be written; the slot's
    // old file is then left as it was.
    bool Save(const std::string& dir, std::string& error) const;
    bool SaveSlot(const std::string& dir, std::size_t index, std::string& error) const;
    // Missing files give empty slots. A damaged file leaves its slot empty and is kept aside
    // as NAME.damaged; the other slots load. False when a file was damaged or could not be
    // read, with `error` naming it.
    bool Load(const std::string& dir, std::string& error);

    bool operator==(const Flash&) const = default;
};

} // namespace simfw
