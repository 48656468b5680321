/*
 * Defines a firmware image as a fixed descriptor followed by a body, and the CRC-32 that checks
 * both the image and the slot files. The descriptor holds a four-byte magic, a format byte and a
 * descriptor-size byte, then little-endian code, version, total length and body CRC, an eight-byte
 * name padded with zeros, and at offset 28 a CRC over the bytes before it. BuildImage writes that
 * layout around a pseudo-random body. ReadImage checks it in full, DeclaredLength checks only the
 * descriptor, and KindOfCode classifies a code by its low byte.
 */
#include "simfw/image.h"

#include <array>
#include <cstring>

namespace simfw {
namespace {

// Builds the byte-wise lookup table for the reflected CRC-32 polynomial on first use; a
// function-local static is initialised only once, even when several threads call this.
const std::array<std::uint32_t, 256>& CrcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// Little-endian access: Le16 of the bytes 0x34, 0x12 gives 0x1234, and Put16 of 0x1234 writes them
// back in that order.
std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint8_t kMagic[4] = {'V', 'R', 'I', 'M'};
constexpr std::uint8_t kFormat = 1;
// The name fills bytes 20 to 27, padded with zeros, and the check CRC at 28 covers bytes 0 to 27.
constexpr std::size_t kNameOffset = 20;
constexpr std::size_t kNameSize = 8;
constexpr std::size_t kCheckOffset = 28;

} // namespace

// Standard CRC-32, with an all-ones start and a final inversion: the ASCII digits "123456789" give
// 0xCBF43926, and an empty span gives 0.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
    const auto& table = CrcTable();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes)
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::optional<ImageInfo> ReadImage(std::span<const std::uint8_t> image) {
    if (image.size() < kDescriptorSize)
        return std::nullopt;
    const std::uint8_t* d = image.data();
    if (std::memcmp(d, kMagic, sizeof kMagic) != 0 || d[4] != kFormat || d[5] != kDescriptorSize)
        return std::nullopt;
    // The descriptor CRC is checked before any field is used, so a corrupt length never sizes the
    // body.
    if (Le32(d + kCheckOffset) != Crc32(image.first(kCheckOffset)))
        return std::nullopt;
    ImageInfo info;
    info.code = Le16(d + 6);
    info.version = Le16(d + 8);
    info.length = Le32(d + 12);
    // Bytes after the declared length are allowed and ignored; a caller that needs an exact fit
    // compares length with the span size.
    if (info.length < kDescriptorSize || info.length > image.size())
        return std::nullopt;
    const auto body = image.subspan(kDescriptorSize, info.length - kDescriptorSize);
    if (Crc32(body) != Le32(d + 16))
        return std::nullopt;
    // The name stops at the first zero byte or after eight bytes, so an eight-character name has
    // no terminator.
    for (std::size_t i = 0; i < kNameSize && d[kNameOffset + i] != 0; ++i)
        info.name.push_back(static_cast<char>(d[kNameOffset + i]));
    return info;
}

// Checks only the descriptor, neither the body nor the span size, so the declared total length is
// known from the descriptor bytes alone.
std::optional<std::uint32_t> DeclaredLength(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kDescriptorSize)
        return std::nullopt;
    const std::uint8_t* d = bytes.data();
    if (std::memcmp(d, kMagic, sizeof kMagic) != 0 || d[4] != kFormat || d[5] != kDescriptorSize ||
        Le32(d + kCheckOffset) != Crc32(bytes.first(kCheckOffset)))
        return std::nullopt;
    const std::uint32_t length = Le32(d + 12);
    if (length < kDescriptorSize)
        return std::nullopt;
    return length;
}

std::vector<std::uint8_t> BuildImage(std::uint16_t code, std::uint16_t version,
                                     const std::string& name, std::size_t size,
                                     std::uint32_t seed) {
    // A size below the descriptor size is raised to it, which gives an image with an empty body.
    if (size < kDescriptorSize)
        size = kDescriptorSize;
    std::vector<std::uint8_t> image(size, 0);
    // A xorshift body: seed 0 is replaced by 1 because a zero state would stay zero, and the same
    // seed always gives the same bytes.
    std::uint32_t x = seed ? seed : 1;
    for (std::size_t i = kDescriptorSize; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<std::uint8_t>(x);
    }
    std::uint8_t* d = image.data();
    std::memcpy(d, kMagic, sizeof kMagic);
    d[4] = kFormat;
    d[5] = static_cast<std::uint8_t>(kDescriptorSize);
    Put16(d + 6, code);
    Put16(d + 8, version);
    Put32(d + 12, static_cast<std::uint32_t>(size));
    // The body CRC goes in before the name, and the descriptor CRC goes in last because it covers
    // every field written before it, the name included.
    Put32(d + 16, Crc32(std::span<const std::uint8_t>(image).subspan(kDescriptorSize)));
    for (std::size_t i = 0; i < kNameSize && i < name.size(); ++i)
        d[kNameOffset + i] = static_cast<std::uint8_t>(name[i]);
    Put32(d + kCheckOffset, Crc32(std::span<const std::uint8_t>(image).first(kCheckOffset)));
    return image;
}

Kind KindOfCode(std::uint16_t code) {
    // Only the low byte decides: 0x01FE and 0x02FE are both Bootloader, and any low byte other
    // than the two listed gives Application.
    switch (code & 0xFF) {
    case 0xFE:
        return Kind::Bootloader;
    case 0xFD:
        return Kind::Installer;
    default:
        return Kind::Application;
    }
}

} // namespace simfw
