// What the virtual device reads from an image before it runs it: the 32-byte descriptor that
// the image tools put at the start of every image (layout in ../README.md). The device runs
// no machine code; the descriptor tells which firmware the bytes would be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace simfw {

inline constexpr std::size_t kDescriptorSize = 32;

struct ImageInfo {
    std::uint16_t code = 0;
    std::uint16_t version = 0;
    std::string name; // up to 8 characters
    std::uint32_t length = 0;
};

// CRC-32, reflected, polynomial 0xEDB88320, start and final xor 0xFFFFFFFF.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

// The descriptor at the start of `image` when it and the bytes it covers are sound; nothing
// when the magic, format, size, own check, length or body check is wrong.
std::optional<ImageInfo> ReadImage(std::span<const std::uint8_t> image);

// The image length that a sound descriptor at the start of `bytes` gives (the body behind it
// may still be missing); nothing when there is no sound descriptor.
std::optional<std::uint32_t> DeclaredLength(std::span<const std::uint8_t> bytes);

// A sound image of `size` bytes (at least kDescriptorSize): descriptor, then filler from `seed`.
std::vector<std::uint8_t> BuildImage(std::uint16_t code, std::uint16_t version,
                                     const std::string& name, std::size_t size,
                                     std::uint32_t seed = 1);

// Firmware kind of a code as the device sees a running firmware: by its low byte.
enum class Kind { Bootloader = 0, Installer = 1, Application = 2 };
Kind KindOfCode(std::uint16_t code);

} // namespace simfw
