// Frames as the host builds them, and a device with a clock of its own.
#pragma once

#include "simfw/device_model.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace simfw::test {

using Bytes = std::vector<std::uint8_t>;

// Each value keeps only its low byte, so 0x1FF becomes 0xFF.
inline Bytes B(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Length field (two bytes little-endian, or one), then `body`, then the check byte if asked.
inline Bytes Frame(const Bytes& body, bool oneByte, bool check) {
    // The length counts the length field itself and the check byte. A RAM block of 48 data bytes
    // has a 53-byte body, so 53 + 2 + 1 = 56. In one-byte form the length is cut to its low byte.
    const std::size_t length = body.size() + (oneByte ? 1 : 2) + (check ? 1 : 0);
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(length));
    if (!oneByte)
        out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.insert(out.end(), body.begin(), body.end());
    if (check) {
        // The check byte is the sum, modulo 256, of every byte before it, length included.
        std::uint8_t sum = 0;
        for (auto b : out)
            sum = static_cast<std::uint8_t>(sum + b);
        out.push_back(sum);
    }
    return out;
}

inline Bytes RamBlock(std::uint32_t address, std::span<const std::uint8_t> data,
                      bool oneByte = false) {
    // A RAM block body is 03, the data size, the address in three bytes with the most significant
    // first, and the data. It always carries a check byte.
    Bytes body{0x03, static_cast<std::uint8_t>(data.size()),
               static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
               static_cast<std::uint8_t>(address)};
    body.insert(body.end(), data.begin(), data.end());
    return Frame(body, oneByte, true);
}

// Flash blocks have no address and no check byte; their order alone places them.
inline Bytes FlashBlock(std::span<const std::uint8_t> payload, bool oneByte = false) {
    Bytes body{0x03};
    body.insert(body.end(), payload.begin(), payload.end());
    return Frame(body, oneByte, false);
}

inline Bytes VersionRecord(std::uint16_t code, const std::string& name) {
    // Code little-endian, then the name, then a terminating zero.
    Bytes out{static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8)};
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    return out;
}

inline std::uint16_t Le16(const Bytes& b, std::size_t at) {
    // Uses at(), so reading past the end throws instead of reading garbage.
    return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

// Stops at the width, at the end of b, or at the first zero byte, whichever comes first.
inline std::string TextAt(const Bytes& b, std::size_t at, std::size_t width) {
    std::string s;
    for (std::size_t i = at; i < at + width && i < b.size() && b[i] != 0; ++i)
        s.push_back(static_cast<char>(b[i]));
    return s;
}

// The model with a clock; Send and Advance collect what reaches the host.
struct Device {
    // The model is powered up at construction, at the clock's starting value of 1000 ms.
    explicit Device(Settings settings = {}) : model(std::move(settings)) { model.PowerUp(now); }

    // Data outputs, each as it was sent.
    std::vector<Bytes> Chunks(const std::vector<Output>& outputs) {
        std::vector<Bytes> chunks;
        for (const auto& o : outputs) {
            // Unplug and transmit-state outputs are recorded on the device rather than returned,
            // so tests can check txStates after any Send or Advance.
            if (o.kind == Output::Kind::Data)
                chunks.push_back(o.bytes);
            else if (o.kind == Output::Kind::Unplug)
                unplugged = true;
            else
                txStates.push_back(o.txState);
        }
        return chunks;
    }
    static Bytes Join(const std::vector<Bytes>& chunks) {
        Bytes all;
        for (const auto& c : chunks)
            all.insert(all.end(), c.begin(), c.end());
        return all;
    }
    std::vector<Bytes> SendChunks(const Bytes& frame) {
        return Chunks(model.OnHostFrame(frame, now));
    }
    Bytes Send(const Bytes& frame) { return Join(SendChunks(frame)); }
    // Moves the clock first, then polls. Advance(0) only collects what is already due.
    Bytes Advance(std::uint64_t ms) {
        now += ms;
        return Join(Chunks(model.Poll(now)));
    }

    // RAM download of `image` at `base` in blocks of `blockSize`; true when every block was
    // acknowledged with 6 bytes.
    bool DownloadRam(const Bytes& image, std::uint32_t base, std::size_t blockSize = 48,
                     bool oneByte = false) {
        // The last block holds whatever is left, e.g. 32 bytes of a 2048-byte image with 48-byte
        // blocks.
        for (std::size_t at = 0; at < image.size(); at += blockSize) {
            const std::size_t n = std::min(blockSize, image.size() - at);
            const auto answer = Send(RamBlock(base + static_cast<std::uint32_t>(at),
                                              std::span(image).subspan(at, n), oneByte));
            if (answer.size() != 6)
                return false;
        }
        return true;
    }

    // Version record, then the image in blocks of 250, each acknowledged.
    bool FlashBlocks(std::uint16_t code, const std::string& name, const Bytes& image,
                     bool oneByte = false) {
        // The version record must be acknowledged before any image block is sent.
        if (Send(FlashBlock(VersionRecord(code, name), oneByte)).size() != 6)
            return false;
        // A 1000-byte image goes out as four blocks of 250.
        for (std::size_t at = 0; at < image.size(); at += 250) {
            const std::size_t n = std::min<std::size_t>(250, image.size() - at);
            if (Send(FlashBlock(std::span(image).subspan(at, n), oneByte)).size() != 6)
                return false;
        }
        return true;
    }

    DeviceModel model;
    // Time in milliseconds. It changes only through Advance, so timed behaviour in tests is exact.
    std::uint64_t now = 1000;
    bool unplugged = false;
    std::vector<std::uint32_t> txStates;
};

inline const Bytes kHwSwInfo = B({0x04, 0x00, 0x00, 0xFC});
inline const Bytes kReset = B({0x04, 0x00, 0xF0, 0x0C});
inline const Bytes kStartInRam = B({0x04, 0x00, 0x04, 0x08});
inline const Bytes kTextOk = B({0x04, 0x02, 0xFF, 0x00});
inline Bytes Control(int value) {
    return B({0x04, 0x00, 0xF4, value});
}
inline Bytes LoadInstaller(int kind) {
    return B({0x04, 0x00, 0x05, kind});
}
inline Bytes InfoBlock(int index) {
    return B({0x04, 0x00, 0x07, index});
}

} // namespace simfw::test
