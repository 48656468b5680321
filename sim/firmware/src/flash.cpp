/*
 * Saves and loads each flash slot of a Flash as one file in a directory, plus a manifest that
 * records which slots hold an image. A slot file is a head line carrying the slot code, byte
 * count, CRC-32 and name length, followed by the name, a newline and the raw bytes. Loading also
 * accepts a shorter head of four hex digits and the name, but only when the bytes form an exactly
 * sized image. SaveSlot writes or removes the slot file before it updates the manifest, which lets
 * Load tell a lost file from an empty slot. Load reads every slot on its own, moves damaged files
 * aside and reports problems per slot.
 */
#include "simfw/flash.h"

#include "os/file.h"
#include "simfw/image.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace simfw {
namespace {

namespace fs = std::filesystem;

// Slot file names in slot-index order; the same index picks the slot in Flash::slots, the manifest
// line and the per-slot error entry.
const char* const kSlotFiles[kSlotCount] = {"bootloader.slot", "installer.slot",
                                            "application.slot"};
const char kManifest[] = "flash.manifest";
// The manifest's first line, newline included; ReadManifest compares the line it reads, with a
// newline added, against it.
const char kManifestHead[] = "velarv-flash 1\n";
// Slot file heads start with this text; its trailing space separates it from the hex code, and a
// head without it is parsed as the short form.
const char kSlotMagic[] = "velarv-slot 2 ";

// Reads exactly the first four characters as hex digits of either case and ignores anything after
// them: "01fe name" gives 0x01FE. Fewer than four characters, or any non-hex character among them,
// gives false and leaves value untouched.
bool ParseHex4(const std::string& text, std::uint16_t& value) {
    if (text.size() < 4)
        return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = text[static_cast<std::size_t>(i)];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            return false;
        // Shifts in one nibble per digit, most significant first.
        v = v << 4 | d;
    }
    value = static_cast<std::uint16_t>(v);
    return true;
}

// Views the string's bytes from offset from to the end without copying; from must not exceed the
// size.
std::span<const std::uint8_t> Span(const std::string& text, std::size_t from = 0) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()) + from, text.size() - from};
}

// The CRC in the head covers the whole body: the name, a newline and the image bytes. For code
// 0x01FE, name "2.00" and 4096 bytes, the head is the magic, then "01FE 4096 ", eight upper-case
// hex CRC digits, " 4" and a newline.
std::string SlotFileText(const FlashSlot& slot) {
    std::string body = slot.name + '\n';
    body.append(slot.bytes.begin(), slot.bytes.end());
    char head[96];
    std::snprintf(head, sizeof head, "%s%04X %zu %08X %zu\n", kSlotMagic, slot.code,
                  slot.bytes.size(), static_cast<unsigned>(Crc32(Span(body))), slot.name.size());
    return head + body;
}

// The slot a file holds; nothing when it is damaged.
std::optional<FlashSlot> ParseSlotFile(const std::string& text) {
    FlashSlot slot;
    // Both forms need a newline to end the head; a file without one is rejected.
    const auto eol = text.find('\n');
    if (eol == std::string::npos)
        return std::nullopt;
    const std::string head = text.substr(0, eol);
    if (head.rfind(kSlotMagic, 0) != 0) {
        // The first form had no length or checksum: taken only when its bytes are an image
        // whose own descriptor covers them exactly.
        if (!ParseHex4(head, slot.code) || slot.code == kEmptyCode)
            return std::nullopt;
        // The name is whatever follows the four hex digits on the head line, separators included.
        slot.name = head.substr(4);
        slot.bytes.assign(text.begin() + static_cast<std::ptrdiff_t>(eol + 1), text.end());
        const auto info = ReadImage(slot.bytes);
        if (!info || info->length != slot.bytes.size())
            return std::nullopt;
        return slot;
    }
    unsigned code = 0, crc = 0;
    std::size_t length = 0, nameLength = 0;
    char tail = 0;
    // Scanning starts right after the magic. A fifth conversion into tail means text follows the
    // name length, so only a head with exactly four fields and nothing after them passes.
    if (std::sscanf(head.c_str() + sizeof kSlotMagic - 1, "%4x %zu %8x %zu%c", &code, &length,
                    &crc, &nameLength, &tail) != 4 ||
        code == kEmptyCode)
        return std::nullopt;
    const std::size_t bodyAt = eol + 1;
    // The body must be exactly name, newline and bytes. With nameLength 4 and length 4096 that is
    // 4101 bytes after the head, body byte 4 must be the newline, and the CRC over all of it must
    // match the head.
    if (text.size() - bodyAt != nameLength + 1 + length || text[bodyAt + nameLength] != '\n' ||
        Crc32(Span(text, bodyAt)) != crc)
        return std::nullopt;
    slot.code = static_cast<std::uint16_t>(code);
    slot.name = text.substr(bodyAt, nameLength);
    slot.bytes.assign(text.begin() + static_cast<std::ptrdiff_t>(bodyAt + nameLength + 1),
                      text.end());
    return slot;
}

// Which slots hold a file, as the manifest says; nothing when there is no manifest (or it
// cannot be read, which `damaged` tells).
std::optional<std::array<bool, kSlotCount>> ReadManifest(const fs::path& dir, bool& damaged) {
    // Reset first, so that on every nullopt return damaged tells an absent manifest from an
    // unreadable one.
    damaged = false;
    std::error_code ec;
    const fs::path path = dir / kManifest;
    // Only a confirmed absence means there is no manifest; if the existence check itself fails,
    // the open below decides, and a failed open counts as damaged.
    if (!fs::exists(path, ec) && !ec)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string head;
    std::array<bool, kSlotCount> present{};
    // The first line must equal the head exactly, so a manifest of another format, or an empty
    // one, is damaged.
    if (!in || !std::getline(in, head) || head + '\n' != kManifestHead) {
        damaged = true;
        return std::nullopt;
    }
    std::string line;
    std::size_t seen = 0;
    // Each line naming a slot file followed by " image" or " empty" adds one to the count; any
    // other line is ignored.
    while (std::getline(in, line)) {
        for (std::size_t i = 0; i < kSlotCount; ++i) {
            const std::string name = kSlotFiles[i];
            if (line == name + " image")
                present[i] = true, ++seen;
            else if (line == name + " empty")
                ++seen;
        }
    }
    // Anything other than one counted line per slot is treated as damaged, not as some slot being
    // empty.
    if (seen != kSlotCount) {
        damaged = true;
        return std::nullopt;
    }
    return present;
}

// Rewrites the whole manifest from present through the durable replace, one line per slot in index
// order.
bool WriteManifest(const fs::path& dir, const std::array<bool, kSlotCount>& present,
                   std::string& error) {
    std::string text = kManifestHead;
    for (std::size_t i = 0; i < kSlotCount; ++i)
        text += std::string(kSlotFiles[i]) + (present[i] ? " image\n" : " empty\n");
    return os::ReplaceFileDurably((dir / kManifest).string(), text, error);
}

// A damaged file goes out of the way of the next save, beside earlier ones.
std::string SetAside(const fs::path& path) {
    std::error_code ec;
    // Tries name.damaged, then name.damaged.2, .3 and so on up to .999, and takes the first that
    // does not exist. The returned text is appended to the caller's problem message and says where
    // the file went or why it stayed.
    fs::path aside = path.string() + ".damaged";
    for (int n = 2; fs::exists(aside, ec) && n < 1000; ++n)
        aside = path.string() + ".damaged." + std::to_string(n);
    fs::rename(path, aside, ec);
    return ec ? " (not moved aside: " + ec.message() + ")"
              : ", kept as " + aside.filename().string();
}

} // namespace

// Saves slots in index order and stops at the first failure, leaving that slot's error; slots
// before it are already written.
bool Flash::Save(const std::string& dir, std::string& error) const {
    for (std::size_t i = 0; i < kSlotCount; ++i)
        if (!SaveSlot(dir, i, error))
            return false;
    return true;
}

// Creates the directory first, so the first save into a new directory works.
bool Flash::SaveSlot(const std::string& dir, std::size_t index, std::string& error) const {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir + ": " + ec.message();
        return false;
    }
    const fs::path path = fs::path(dir) / kSlotFiles[index];
    const FlashSlot& slot = slots[index];
    // An empty slot has its file removed rather than written, so on disk an empty slot is marked
    // by the absence of its file.
    const bool written = slot.Empty()
                             ? os::RemoveFileDurably(path.string(), error)
                             : os::ReplaceFileDurably(path.string(), SlotFileText(slot), error);
    if (!written)
        return false;
    // The manifest follows the files: a crash between the two leaves a new file that loads,
    // or a removed one that is reported lost, never a lost one taken as empty.
    bool damaged = false;
    auto present = ReadManifest(dir, damaged);
    // With no readable manifest, present is rebuilt from the slot files now on disk, including
    // this slot's file after the step above; a failed existence check counts as absent.
    if (!present) {
        present.emplace();
        for (std::size_t i = 0; i < kSlotCount; ++i)
            (*present)[i] = fs::exists(fs::path(dir) / kSlotFiles[i], ec);
    }
    else if ((*present)[index] == !slot.Empty())
        return true;
    (*present)[index] = !slot.Empty();
    // Reached when the manifest was missing or damaged, or when it disagrees about this slot; a
    // manifest that already agrees is left untouched.
    return WriteManifest(dir, *present, error);
}

// True when the manifest or any slot file exists; an error from an existence check counts as not
// existing.
bool Flash::Saved(const std::string& dir) {
    std::error_code ec;
    if (fs::exists(fs::path(dir) / kManifest, ec))
        return true;
    for (const char* name : kSlotFiles)
        if (fs::exists(fs::path(dir) / name, ec))
            return true;
    return false;
}

// Loads every slot into a fresh Flash, then replaces this one with it even when some slots had
// problems; those slots keep what a default Flash holds. Returns true only when no slot has a
// problem. error joins the problems with "; ", and slotErrors, when given, receives them by slot
// index.
bool Flash::Load(const std::string& dir, std::string& error,
                 std::array<std::string, kSlotCount>* slotErrors) {
    Flash loaded;
    std::array<std::string, kSlotCount> problems;
    bool manifestDamaged = false;
    const auto present = ReadManifest(dir, manifestDamaged);
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        const fs::path path = fs::path(dir) / kSlotFiles[i];
        std::error_code ec;
        // A file confirmed absent is an empty slot unless the manifest lists it or cannot be read;
        // with no manifest at all, absence is not reported.
        if (!fs::exists(path, ec) && !ec) {
            if (present && (*present)[i])
                problems[i] = "slot file " + path.string() + " is lost (the manifest lists it)";
            else if (manifestDamaged)
                problems[i] = "slot file " + path.string() +
                              " is missing and the manifest cannot be read: lost or empty";
            continue; // never flashed, or erased
        }
        std::ifstream in(path, std::ios::binary);
        std::string text;
        if (in)
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A read failure leaves the file in place for another try; only a parse failure below
        // moves it aside.
        if (!in || in.bad()) {
            problems[i] = "cannot read " + path.string() + " (left as it is)";
            continue;
        }
        in.close();
        auto slot = ParseSlotFile(text);
        if (!slot) {
            problems[i] = "damaged slot file " + path.string() + SetAside(path);
            continue;
        }
        loaded.slots[i] = std::move(*slot);
    }
    error.clear();
    for (const std::string& problem : problems)
        if (!problem.empty())
            error += (error.empty() ? "" : "; ") + problem;
    *this = std::move(loaded);
    if (slotErrors)
        *slotErrors = std::move(problems);
    return error.empty();
}

} // namespace simfw
