/*
 * Reads and checks text records of the form ":" then count, address, type, data and checksum as
 * hex pairs. CheckH86Line fully checks one line and returns a reason text, or null when it is
 * valid. ValidateH86Text and ValidateH86File run that check over every non-blank line and report
 * the first failure with the file name and line number. CH86Reader reads lines from a file or from
 * memory and decodes them with DecodeH86Line, which checks nothing and reads missing digits as
 * zeros. The reader folds extended-address records into a base address, skips start records and
 * returns every other record.
 */
#include "devlink/h86_file.h"

#include <cstring>
#include <string>

namespace {

// Hexadecimal digit values; -1 marks a character that is none.
struct NibbleTable {
    signed char value[256];
    // Every byte starts as -1 and only the 22 digit characters get values; the unsigned char index
    // makes bytes above 127 non-digits too.
    constexpr NibbleTable() : value() {
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 10; ++i)
            value['0' + i] = static_cast<signed char>(i);
        for (int i = 0; i < 6; ++i) {
            value['A' + i] = static_cast<signed char>(10 + i);
            value['a' + i] = static_cast<signed char>(10 + i);
        }
    }
};
constexpr NibbleTable kNibbles;

// A non-digit reads as 0, so HexByte never fails; code that must reject such characters tests
// IsHexDigit first.
inline unsigned Nibble(char c) {
    signed char v = kNibbles.value[static_cast<unsigned char>(c)];
    return v < 0 ? 0u : static_cast<unsigned>(v);
}

inline bool IsHexDigit(char c) {
    return kNibbles.value[static_cast<unsigned char>(c)] >= 0;
}

inline bool IsLineEndOrBlank(char c) {
    return c == '\n' || c == '\r' || c == ' ' || c == '\t';
}

// Drops trailing newline, carriage return, space and tab; a line of only these trims to 0, which
// callers skip as blank.
std::size_t TrimmedLength(const char* line, std::size_t length) {
    while (length > 0 && IsLineEndOrBlank(line[length - 1]))
        --length;
    return length;
}

// Longest possible record: start character, 8 header digits, 255 data bytes, checksum.
constexpr std::size_t kLongestRecord = 1 + 8 + 2 * 255 + 2;

// Returns the text after the last slash or backslash, used to keep messages short.
const char* FileNamePart(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    return name;
}

} // namespace

// High digit first: "1F" gives 0x1F.
unsigned HexByte(const char* text) {
    return Nibble(text[0]) << 4 | Nibble(text[1]);
}

// "12AB" gives 0x12AB.
unsigned HexWord(const char* text) {
    return HexByte(text) << 8 | HexByte(text + 2);
}

// Fields are read at fixed offsets: count at 1, address at 3, type at 7 and data from 9. The start
// character and the checksum are not looked at.
void DecodeH86Line(const char* line, std::size_t length, H86Line& out) {
    // Fields that the line lacks read as zero digits; a padded copy keeps the reads inside.
    char padded[kLongestRecord];
    const char* p = line;
    auto pad = [&] {
        std::memset(padded, '0', sizeof padded);
        std::memcpy(padded, line, length < sizeof padded ? length : sizeof padded);
        p = padded;
    };
    // Below 9 characters even the header fields would run past the line, so the padding comes
    // first. Example: ":02" pads to ":0200000…", giving count 2, address 0, type 0 and two zero
    // data bytes.
    if (length < 9)
        pad();
    out.byCount = static_cast<std::uint8_t>(HexByte(p + 1));
    out.wAddress = static_cast<std::uint16_t>(HexWord(p + 3));
    out.byType = static_cast<std::uint8_t>(HexByte(p + 7));
    // p == line means no padding yet; 9 + 2 * count characters cover the data, and the checksum is
    // never read.
    if (p == line && length < 9u + 2u * out.byCount)
        pad();
    for (unsigned i = 0; i < out.byCount; ++i)
        out.abData[i] = static_cast<std::uint8_t>(HexByte(p + 9 + 2 * i));
}

// Checks in order: the start character, that all characters are hex digits, a minimum of 11
// characters (header plus checksum), a length of exactly 11 + 2 * count, the checksum, and then
// the data count each record type needs. Example: ":00000001FF" has count 0 and length 11, and
// 00+00+00+01+FF = 0x100 passes.
const char* CheckH86Line(const char* line, std::size_t length) {
    length = TrimmedLength(line, length);
    if (length == 0 || line[0] != ':')
        return "no start character";
    for (std::size_t i = 1; i < length; ++i) {
        if (!IsHexDigit(line[i]))
            return "not a hex digit";
    }
    if (length < 11)
        return "line too short";
    unsigned count = HexByte(line + 1);
    std::size_t needed = 11 + 2 * static_cast<std::size_t>(count);
    if (length < needed)
        return "byte count runs past the line";
    if (length > needed)
        return "characters after the checksum";
    unsigned sum = 0;
    // Every pair after the colon is summed, the checksum included; a valid record sums to a
    // multiple of 256.
    for (std::size_t i = 1; i < length; i += 2)
        sum += HexByte(line + i);
    if ((sum & 0xFF) != 0)
        return "wrong record checksum";
    switch (HexByte(line + 7)) {
    case H86_DATA:
        return nullptr;
    case H86_END_OF_FILE:
        return count == 0 ? nullptr : "end-of-file record with data";
    case H86_EXT_SEGMENT:
    case H86_EXT_LINEAR:
        return count == 2 ? nullptr : "address record without two data bytes";
    case H86_START_SEGMENT:
    case H86_START_LINEAR:
        return count == 4 ? nullptr : "start record without four data bytes";
    default:
        return "unknown record type";
    }
}

CH86Reader::~CH86Reader() {
    Close();
}

// Closing first lets a reader be reused; the extended base and line count restart at zero for each
// source.
bool CH86Reader::Open(const char* path) {
    Close();
    m_pFile = std::fopen(path, "r");
    return m_pFile != nullptr;
}

// The text is not copied: it must stay valid until Close or the next open.
void CH86Reader::OpenMemory(const char* text, std::size_t size) {
    Close();
    m_pText = text;
    m_nTextSize = size;
}

void CH86Reader::Close() {
    if (m_pFile != nullptr)
        std::fclose(m_pFile);
    m_pFile = nullptr;
    m_pText = nullptr;
    m_nTextSize = 0;
    m_nTextPos = 0;
    m_dwExtended = 0;
    m_nLine = 0;
}

// From a file, fgets stops at a newline or a full buffer, so a longer line comes back in pieces.
// The memory path copies the same way, at most H86_LINE_SIZE - 1 characters with the newline, and
// always terminates m_szLine.
bool CH86Reader::ReadLine(std::size_t& length) {
    if (m_pFile != nullptr) {
        if (std::fgets(m_szLine, sizeof m_szLine, m_pFile) == nullptr)
            return false;
        length = std::strlen(m_szLine);
        return true;
    }
    if (m_pText == nullptr || m_nTextPos >= m_nTextSize)
        return false;
    std::size_t n = 0;
    while (n < H86_LINE_SIZE - 1 && m_nTextPos < m_nTextSize) {
        char c = m_pText[m_nTextPos++];
        m_szLine[n++] = c;
        if (c == '\n')
            break;
    }
    m_szLine[n] = '\0';
    length = n;
    return true;
}

bool CH86Reader::Next(H86Record& record) {
    std::size_t length = 0;
    H86Line line;
    while (ReadLine(length)) {
        // Blank lines are still counted, so m_nLine matches the source's line numbers.
        ++m_nLine;
        length = TrimmedLength(m_szLine, length);
        if (length == 0)
            continue;
        DecodeH86Line(m_szLine, length, line);
        switch (line.byType) {
        case H86_EXT_SEGMENT:
            // A segment value is shifted left by 4 bits, so 0x1000 gives base 0x10000; a linear
            // value below is shifted by 16 bits, so 0x0001 gives 0x10000. The base holds until the
            // next such record.
            m_dwExtended = static_cast<std::uint32_t>(line.abData[0] << 8 | line.abData[1]) << 4;
            continue;
        case H86_EXT_LINEAR:
            m_dwExtended = static_cast<std::uint32_t>(line.abData[0] << 8 | line.abData[1]) << 16;
            continue;
        case H86_START_SEGMENT:
        case H86_START_LINEAR:
            // An entry point, not memory contents: writing it to RAM would overwrite the
            // image's bytes at the record's address.
            continue;
        default:
            break;
        }
        record.byType = line.byType;
        // Base 0x10000 with record address 0x0100 gives 0x10100.
        record.dwAddress = m_dwExtended + line.wAddress;
        record.byCount = line.byCount;
        std::memcpy(record.abData, line.abData, line.byCount);
        return true;
    }
    return false;
}

// Lines are split on line feeds only, and the last line needs none. errorText is emptied first, so
// it is empty after a run that passes. Blank lines count toward the reported line number.
bool ValidateH86Text(const char* text, std::size_t length, const char* name, char* errorText,
                     std::size_t size) {
    if (errorText != nullptr && size > 0)
        errorText[0] = '\0';
    unsigned long lineNumber = 0;
    std::size_t pos = 0;
    while (pos < length) {
        const char* line = text + pos;
        const void* end = std::memchr(line, '\n', length - pos);
        std::size_t lineLength =
            end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - line)
                           : length - pos;
        // Steps past the line feed; on a last line without one, pos ends one past length, which
        // the loop test still stops.
        pos += lineLength + 1;
        ++lineNumber;
        if (TrimmedLength(line, lineLength) == 0)
            continue;
        const char* reason = CheckH86Line(line, lineLength);
        if (reason != nullptr) {
            if (errorText != nullptr && size > 0)
                std::snprintf(errorText, size, "%s line %lu: %s", name, lineNumber, reason);
            return false;
        }
    }
    return true;
}

// Returns false only when the file cannot be opened; otherwise text holds everything fread
// returned.
bool ReadH86Text(const char* path, std::string& text) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return false;
    text.clear();
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    std::fclose(file);
    return true;
}

// An open failure names the full path, while line errors name only the file part.
bool ValidateH86File(const char* path, char* errorText, std::size_t size) {
    std::string text;
    if (!ReadH86Text(path, text)) {
        if (errorText != nullptr && size > 0)
            std::snprintf(errorText, size, "Error opening %s !", path);
        return false;
    }
    return ValidateH86Text(text.data(), text.size(), FileNamePart(path), errorText, size);
}
