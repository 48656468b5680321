// The image descriptor: 32 bytes at the start of every firmware image that the image tools
// make, telling which firmware and which version the image holds, with checks over itself
// and over the image behind it. Standalone (standard library only), so the virtual device
// can read it without the device link. Layout and rules: DESCRIPTOR.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imagekit {

constexpr std::size_t kDescriptorSize = 32;
constexpr std::uint8_t kMagic[4] = {'V', 'R', 'I', 'M'};
constexpr std::uint8_t kFormat = 1;
constexpr std::size_t kNameSize = 8;

struct Descriptor {
    std::uint16_t code = 0;    // firmware code
    std::uint16_t version = 0; // high byte major, low byte minor
    std::uint16_t flags = 0;
    std::uint32_t length = 0;  // image bytes from the descriptor's first byte on
    std::uint32_t bodyCrc = 0; // CRC-32 of the image bytes behind the descriptor
    char name[kNameSize + 1] = {};
};

enum class Check {
    Ok,
    TooShort,       // fewer bytes than a descriptor
    BadMagic,       // no descriptor at all
    BadFormat,      // unknown format or descriptor size, or a length below the descriptor's
    BadHeaderCheck, // the descriptor itself is damaged
    Truncated,      // fewer image bytes than the descriptor announces
    BadBodyCheck,   // the image behind the descriptor is damaged
};

const char* CheckText(Check check);

// CRC-32 (reflected, polynomial 0xEDB88320, initial and final value 0xFFFFFFFF); pass the
// previous result to continue over more bytes.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t previous = 0);

// Writes the 32 descriptor bytes (the descriptor's own check included) to `out`.
void WriteDescriptor(const Descriptor& descriptor, std::uint8_t* out);

// Reads and checks the descriptor at the start of the `size` image bytes at `image`, and the
// image behind it. `out` is filled whenever the descriptor itself is sound (result Ok,
// Truncated or BadBodyCheck).
Check ReadDescriptor(const std::uint8_t* image, std::size_t size, Descriptor& out);

// An image of `size` bytes (at least kDescriptorSize): the descriptor, then filler bytes
// drawn from `seed`. The descriptor's length is `size`.
std::vector<std::uint8_t> MakeImage(std::uint16_t code, std::uint16_t version,
                                    const std::string& name, std::size_t size, std::uint32_t seed);

// "MM.mm" (decimal major and minor, each 0 to 255) to a version word; false when malformed.
bool ParseVersion(const std::string& text, std::uint16_t& version);
// The version word as "%02u.%02u".
std::string VersionText(std::uint16_t version);

enum class Addressing { Linear, Segment };

// Intel HEX text of `size` bytes placed from `base` on: records of `recordSize` data bytes
// (never crossing a 64 KiB boundary), extended linear (04) or extended segment (02) address
// records wherever the upper address changes, an end-of-file record last. Lines end in "\n".
// Segment addressing reaches 1 MiB; false when the bytes do not fit the addressing.
bool WriteIntelHex(const std::uint8_t* data, std::size_t size, std::uint32_t base,
                   unsigned recordSize, Addressing addressing, std::string& out);

// Binary image file contents: the header line (code as four upper-case hexadecimal digits,
// the name, a line feed), then the image.
std::vector<std::uint8_t> MakeBinaryFile(std::uint16_t code, const std::string& name,
                                         const std::vector<std::uint8_t>& image);

} // namespace imagekit
