#include "simfw/flash.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace simfw {
namespace {

const char* const kSlotFiles[kSlotCount] = {"bootloader.slot", "installer.slot",
                                            "application.slot"};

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
        v = v << 4 | d;
    }
    value = static_cast<std::uint16_t>(v);
    return true;
}

} // namespace

bool Flash::Save(const std::string& dir, std::string& error) const {
    for (std::size_t i = 0; i < kSlotCount; ++i)
        if (!SaveSlot(dir, i, error))
            return false;
    return true;
}

bool Flash::SaveSlot(const std::string& dir, std::size_t index, std::string& error) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir + ": " + ec.message();
        return false;
    }
    const fs::path path = fs::path(dir) / kSlotFiles[index];
    const FlashSlot& slot = slots[index];
    if (slot.Empty()) {
        fs::remove(path, ec);
        if (ec) {
            error = "cannot remove " + path.string() + ": " + ec.message();
            return false;
        }
        return true;
    }
    const fs::path temp = path.string() + ".new";
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    char head[8];
    std::snprintf(head, sizeof head, "%04X", slot.code);
    out << head << slot.name << '\n';
    out.write(reinterpret_cast<const char*>(slot.bytes.data()),
              static_cast<std::streamsize>(slot.bytes.size()));
    out.close(); // a full disk may only show when the last bytes go out
    if (!out) {
        error = "cannot write " + temp.string() + " (disk full?)";
        fs::remove(temp, ec); // a partial file must not hold the space
        return false;
    }
    fs::rename(temp, path, ec);
    if (ec) {
        error = "cannot replace " + path.string() + ": " + ec.message();
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

bool Flash::Load(const std::string& dir, std::string& error) {
    namespace fs = std::filesystem;
    Flash loaded;
    error.clear();
    auto problem = [&error](const std::string& text) {
        error += (error.empty() ? "" : "; ") + text;
    };
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        const fs::path path = fs::path(dir) / kSlotFiles[i];
        std::error_code ec;
        if (!fs::exists(path, ec) && !ec)
            continue; // never flashed
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            problem("cannot read " + path.string());
            continue;
        }
        FlashSlot& slot = loaded.slots[i];
        std::string head;
        const bool sound = std::getline(in, head) && !in.eof() && ParseHex4(head, slot.code) &&
                           slot.code != kEmptyCode;
        if (!sound) {
            // Kept aside for a look, out of the way of the next save; the slot is empty.
            in.close();
            slot = {};
            const fs::path aside = path.string() + ".damaged";
            fs::rename(path, aside, ec);
            problem("damaged slot file " + path.string() +
                    (ec ? " (not moved aside: " + ec.message() + ")"
                        : ", kept as " + aside.filename().string()));
            continue;
        }
        slot.name = head.substr(4);
        slot.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    *this = std::move(loaded);
    return error.empty();
}

} // namespace simfw
