/*
 * Builds and checks the 32-byte image descriptor and turns images into Intel HEX text.
 * WriteDescriptor lays the fields out little-endian with Put16/Put32 and seals bytes 0 to 27 with
 * Crc32. ReadDescriptor reverses this with Get16/Get32, testing size, magic, format and the header
 * check before it trusts any field, then the body check. MakeImage fills the body first, so its
 * CRC can go into the descriptor written over the first 32 bytes. WriteIntelHex emits lines
 * through AppendRecord, which adds each line's checksum.
 */
#include "descriptor.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace imagekit {

namespace {

// Builds the byte-wise lookup table for the reflected CRC-32: entry i is i shifted right eight
// times, XORed with the polynomial whenever the bit shifted out is 1.
std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

// Little-endian, low byte first: Put16(p, 0x1234) stores 34 12; Put32 and the Get functions follow
// the same order.
void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Each byte is widened to 32 bits before shifting, so p[3] << 24 cannot overflow a signed int.
std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Appends one Intel HEX record line with only the low 16 address bits. The checksum is the two's
// complement of the low byte of the sum of count, both address bytes, type and data, so all bytes
// of the line add to 0 mod 256: count 2, type 04, data 00 01 sums to 7, giving :020000040001F9.
void AppendRecord(std::string& out, unsigned count, unsigned address, unsigned type,
                  const std::uint8_t* data) {
    char line[16];
    std::snprintf(line, sizeof line, ":%02X%04X%02X", count, address & 0xFFFF, type);
    out += line;
    unsigned sum = count + (address >> 8 & 0xFF) + (address & 0xFF) + type;
    for (unsigned i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "%02X", data[i]);
        out += line;
        sum += data[i];
    }
    std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    out += line;
}

} // namespace

// Returns a fixed text per result; "?" only for a value outside the listed enumerators.
const char* CheckText(Check check) {
    switch (check) {
    case Check::Ok:
        return "ok";
    case Check::TooShort:
        return "image shorter than its descriptor";
    case Check::BadMagic:
        return "no image descriptor";
    case Check::BadFormat:
        return "unknown descriptor format";
    case Check::BadHeaderCheck:
        return "descriptor check wrong";
    case Check::Truncated:
        return "image shorter than its descriptor says";
    case Check::BadBodyCheck:
        return "image check wrong";
    }
    return "?";
}

// The table is built once, on first use. Both the start and the end XOR with 0xFFFFFFFF, so
// passing a previous result back in resumes where it stopped: Crc32(b, n, Crc32(a, m)) equals the
// CRC of a followed by b.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t previous) {
    static const std::array<std::uint32_t, 256> table = MakeCrcTable();
    std::uint32_t c = previous ^ 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Zeroes all 32 bytes first, so unused name bytes and the reserved space are 0 and the header
// check is repeatable. An eight-character name fills bytes 20 to 27 with no terminator. The check
// over bytes 0 to 27 must come last.
void WriteDescriptor(const Descriptor& d, std::uint8_t* out) {
    std::memset(out, 0, kDescriptorSize);
    std::memcpy(out, kMagic, 4);
    out[4] = kFormat;
    out[5] = static_cast<std::uint8_t>(kDescriptorSize);
    Put16(out + 6, d.code);
    Put16(out + 8, d.version);
    Put16(out + 10, d.flags);
    Put32(out + 12, d.length);
    Put32(out + 16, d.bodyCrc);
    for (std::size_t i = 0; i < kNameSize && d.name[i] != '\0'; ++i)
        out[20 + i] = static_cast<std::uint8_t>(d.name[i]);
    Put32(out + 28, Crc32(out, 28));
}

// Checks run in the order of the Check results. out is assigned only after the header check passes
// and the length is at least 32, so after TooShort, BadMagic, BadFormat or BadHeaderCheck it keeps
// its previous contents.
Check ReadDescriptor(const std::uint8_t* image, std::size_t size, Descriptor& out) {
    if (image == nullptr || size < kDescriptorSize)
        return Check::TooShort;
    if (std::memcmp(image, kMagic, 4) != 0)
        return Check::BadMagic;
    if (image[4] != kFormat || image[5] != kDescriptorSize)
        return Check::BadFormat;
    if (Get32(image + 28) != Crc32(image, 28))
        return Check::BadHeaderCheck;
    Descriptor d;
    d.code = Get16(image + 6);
    d.version = Get16(image + 8);
    d.flags = Get16(image + 10);
    d.length = Get32(image + 12);
    d.bodyCrc = Get32(image + 16);
    std::memcpy(d.name, image + 20, kNameSize);
    // The stored name may fill all eight bytes without a terminator; index 8 ends it.
    d.name[kNameSize] = '\0';
    // Rejecting lengths below 32 also keeps d.length - kDescriptorSize below from wrapping.
    if (d.length < kDescriptorSize)
        return Check::BadFormat;
    out = d;
    if (size < d.length)
        return Check::Truncated;
    // Only d.length bytes are covered; any bytes of size beyond that length are ignored.
    if (Crc32(image + kDescriptorSize, d.length - kDescriptorSize) != d.bodyCrc)
        return Check::BadBodyCheck;
    return Check::Ok;
}

// Sizes below 32 are raised to 32, giving an empty body. flags stays 0, and snprintf into the
// nine-byte field cuts the name to eight characters.
std::vector<std::uint8_t> MakeImage(std::uint16_t code, std::uint16_t version,
                                    const std::string& name, std::size_t size, std::uint32_t seed) {
    if (size < kDescriptorSize)
        size = kDescriptorSize;
    std::vector<std::uint8_t> image(size);
    // A xorshift state of zero stays zero, so a zero seed is replaced by a fixed nonzero value;
    // each byte is the top byte of the state.
    std::uint32_t state = seed != 0 ? seed : 0x9E3779B9u;
    for (std::size_t i = kDescriptorSize; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image[i] = static_cast<std::uint8_t>(state >> 24);
    }
    Descriptor d;
    d.code = code;
    d.version = version;
    d.length = static_cast<std::uint32_t>(size);
    // The body must be complete before its CRC is taken, because the descriptor written next holds
    // that CRC.
    d.bodyCrc = Crc32(image.data() + kDescriptorSize, size - kDescriptorSize);
    std::snprintf(d.name, sizeof d.name, "%s", name.c_str());
    WriteDescriptor(d, image.data());
    return image;
}

// Exactly two conversions means nothing trails the minor number: "1.2" gives 0x0102, and "1.2x" is
// refused by the %c match. %3u reads at most three digits, so "1000.1" fails at the dot.
bool ParseVersion(const std::string& text, std::uint16_t& version) {
    unsigned major = 0, minor = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%3u.%3u%c", &major, &minor, &tail) != 2)
        return false;
    if (major > 255 || minor > 255)
        return false;
    version = static_cast<std::uint16_t>(major << 8 | minor);
    return true;
}

// Both parts are zero-padded to two digits: 0x0102 gives "01.02".
std::string VersionText(std::uint16_t version) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u.%02u", static_cast<unsigned>(version >> 8),
                  static_cast<unsigned>(version & 0xFF));
    return text;
}

bool WriteIntelHex(const std::uint8_t* data, std::size_t size, std::uint32_t base,
                   unsigned recordSize, Addressing addressing, std::string& out) {
    // Refuses record sizes the one-byte count field cannot hold, and ranges ending past 1 MiB for
    // segment or 4 GiB for linear addressing.
    if (recordSize == 0 || recordSize > 255)
        return false;
    std::uint64_t end = static_cast<std::uint64_t>(base) + size;
    if (end > (addressing == Addressing::Segment ? 0x100000u : 0x100000000ull))
        return false;
    out.clear();
    // An estimate only: about two characters per byte plus per-record overhead.
    out.reserve(size * 2 + size / recordSize * 16 + 64);
    std::uint32_t upper = 0; // upper address bits in force (bits 16 and up)
    std::size_t done = 0;
    while (done < size) {
        std::uint32_t address = static_cast<std::uint32_t>(base + done);
        std::uint32_t high = address >> 16;
        // upper starts at 0, so addresses below 64 KiB need no extended record. With linear
        // addressing, base 0x1FFF8 and 16 bytes, high 1 emits a 04 record with 0001, eight bytes
        // reach 0x1FFFF, then high 2 emits another 04 record before the last eight.
        if (high != upper) {
            std::uint8_t value[2];
            // A segment of high * 0x1000 starts at high * 0x10000.
            std::uint16_t word =
                static_cast<std::uint16_t>(addressing == Addressing::Linear ? high : high << 12);
            value[0] = static_cast<std::uint8_t>(word >> 8);
            value[1] = static_cast<std::uint8_t>(word);
            // The address value is stored big-endian, unlike the descriptor fields.
            AppendRecord(out, 2, 0, addressing == Addressing::Linear ? 0x04u : 0x02u, value);
            upper = high;
        }
        // Each data record is cut at the next 64 KiB boundary, because a record carries only 16
        // address bits.
        std::size_t toBoundary = 0x10000u - (address & 0xFFFF);
        std::size_t count = size - done;
        if (count > recordSize)
            count = recordSize;
        if (count > toBoundary)
            count = toBoundary;
        AppendRecord(out, static_cast<unsigned>(count), address & 0xFFFF, 0x00, data + done);
        done += count;
    }
    // The end-of-file record: sum 1 gives :00000001FF.
    AppendRecord(out, 0, 0, 0x01, nullptr);
    return true;
}

// %.12s keeps at most 12 name characters, and n counts the header characters written, so the image
// follows directly after the line feed.
std::vector<std::uint8_t> MakeBinaryFile(std::uint16_t code, const std::string& name,
                                         const std::vector<std::uint8_t>& image) {
    char head[32];
    int n = std::snprintf(head, sizeof head, "%04X%.12s\n", code, name.c_str());
    std::vector<std::uint8_t> file(head, head + n);
    file.insert(file.end(), image.begin(), image.end());
    return file;
}

} // namespace imagekit
