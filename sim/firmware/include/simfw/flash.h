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
    // a header line "velarv-slot 2 CODE LENGTH CRC NAMELENGTH" (code and CRC-32 in
    // hexadecimal), the name and a line feed, then LENGTH bytes; the CRC covers everything
    // after the header line. An empty slot has no file. Beside them "flash.manifest" says
    // which slots hold a file, so a slot file that went missing is told from a slot that was
    // never flashed. Each file is replaced as a whole (written aside as NAME.new, flushed,
    // renamed, the folder flushed), so a crash or power loss leaves the old file or the new
    // one. False with `error` set when the directory or a file cannot be written; the slot's
    // old file is then left as it was.
    bool Save(const std::string& dir, std::string& error) const;
    bool SaveSlot(const std::string& dir, std::size_t index, std::string& error) const;
    // Whether `dir` holds a saved flash at all (its manifest or a slot file). A folder
    // without one is a device never saved: it gets its initial flash.
    static bool Saved(const std::string& dir);
    // A missing file gives an empty slot when the manifest says so. A slot that cannot be
    // loaded is left empty and its reason put in `slotErrors` (when given): a file that
    // cannot be read (left where it is), a damaged one (its header, length or checksum is
    // wrong: kept aside as NAME.damaged, or NAME.damaged.2 and on, never over an earlier
    // one), a file the manifest lists that is gone (lost). False when a slot failed, with
    // `error` naming each.
    bool Load(const std::string& dir, std::string& error,
              std::array<std::string, kSlotCount>* slotErrors = nullptr);

    bool operator==(const Flash&) const = default;
};

} // namespace simfw
