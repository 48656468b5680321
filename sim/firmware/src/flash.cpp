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
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir + ": " + ec.message();
        return false;
    }
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        const fs::path path = fs::path(dir) / kSlotFiles[i];
        const FlashSlot& slot = slots[i];
        if (slot.Empty()) {
            fs::remove(path, ec);
            continue;
        }
        const fs::path temp = path.string() + ".new";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            char head[8];
            std::snprintf(head, sizeof head, "%04X", slot.code);
            out << head << slot.name << '\n';
            out.write(reinterpret_cast<const char*>(slot.bytes.data()),
                      static_cast<std::streamsize>(slot.bytes.size()));
            out.flush();
            if (!out) {
                error = "cannot write " + temp.string();
                return false;
            }
        }
        fs::rename(temp, path, ec);
        if (ec) {
            error = "cannot replace " + path.string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

bool Flash::Load(const std::string& dir, std::string& error) {
    namespace fs = std::filesystem;
    Flash loaded;
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        const fs::path path = fs::path(dir) / kSlotFiles[i];
        std::ifstream in(path, std::ios::binary);
        if (!in)
            continue; // never flashed
        std::string head;
        if (!std::getline(in, head) || !ParseHex4(head, loaded.slots[i].code) ||
            loaded.slots[i].code == kEmptyCode) {
            error = "damaged slot file " + path.string();
            return false;
        }
        loaded.slots[i].name = head.substr(4);
        loaded.slots[i].bytes.assign(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
    }
    *this = std::move(loaded);
    return true;
}

} // namespace simfw
