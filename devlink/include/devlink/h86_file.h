// H86 images (Intel HEX text) for RAM downloads: record decoding, the address range, the
// whole-file check run before anything is sent, and the grouping of records into RAM blocks.
//
// Reading follows the device's loader: fields sit at fixed character positions, the extended
// address comes from type 02 and 04 records, and every other record places its bytes at the
// extended address plus its own address. A damaged line is not an error for the reader (it
// only gives wrong values); ValidateH86File finds such lines, so a download checks the whole
// file first and never sends part of a damaged image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Value of the two hexadecimal digits at `text` (upper or lower case); a character that is
// no hexadecimal digit counts as 0.
unsigned HexByte(const char* text);
// Value of the four hexadecimal digits at `text`, the first two the high byte.
unsigned HexWord(const char* text);

constexpr std::size_t H86_LINE_SIZE = 768;    // line buffer, terminator included
constexpr std::size_t H86_BLOCK_SEND_AT = 40; // a block holding this much is sent
constexpr std::size_t H86_BLOCK_MAX = 247;    // most data bytes of one RAM block

enum : std::uint8_t {
    H86_DATA = 0x00,
    H86_END_OF_FILE = 0x01,
    H86_EXT_SEGMENT = 0x02,
    H86_START_SEGMENT = 0x03,
    H86_EXT_LINEAR = 0x04,
    H86_START_LINEAR = 0x05,
};

// One decoded line: its fields as written, no address arithmetic yet.
struct H86Line {
    std::uint8_t byCount = 0;
    std::uint16_t wAddress = 0;
    std::uint8_t byType = 0;
    std::uint8_t abData[255] = {};
};

// Decodes the `length` characters at `line` by position without checking them. Digits that
// the line does not have read as 0.
void DecodeH86Line(const char* line, std::size_t length, H86Line& out);

// Checks one line (its trailing line end and blanks ignored). Returns null when the line is
// a sound record, else a short reason.
const char* CheckH86Line(const char* line, std::size_t length);

// A record that places bytes: data and end-of-file records (and records of unknown type)
// at their full address. Start-address records carry no memory bytes and never appear.
struct H86Record {
    std::uint8_t byType = 0;
    std::uint32_t dwAddress = 0;
    std::uint8_t byCount = 0;
    std::uint8_t abData[255] = {};
};

// Reads an H86 image line by line, from a file opened for text reading or from memory.
// The extended address is 0 at every Open.
class CH86Reader {
public:
    CH86Reader() = default;
    ~CH86Reader();
    CH86Reader(const CH86Reader&) = delete;
    CH86Reader& operator=(const CH86Reader&) = delete;

    bool Open(const char* path);
    // `text` must outlive the reading.
    void OpenMemory(const char* text, std::size_t size);
    void Close();
    bool IsOpen() const { return m_pFile != nullptr || m_pText != nullptr; }

    // Next record that places bytes; false at the end of the image. Blank lines are skipped.
    bool Next(H86Record& record);

    // Number of the line that the last Next read (1 for the first line).
    unsigned long LineNumber() const { return m_nLine; }

private:
    // Next raw line into m_szLine, at most H86_LINE_SIZE - 1 characters (a longer line
    // continues in the next call, as with a fixed line buffer).
    bool ReadLine(std::size_t& length);

    std::FILE* m_pFile = nullptr;
    const char* m_pText = nullptr;
    std::size_t m_nTextSize = 0;
    std::size_t m_nTextPos = 0;
    std::uint32_t m_dwExtended = 0;
    unsigned long m_nLine = 0;
    char m_szLine[H86_LINE_SIZE] = {};
};

// Lowest record address and highest record address plus count; empty is
// 0xFFFFFFFF..0.
struct CAddressRange {
    std::uint32_t dwLowest = 0xFFFFFFFFu;
    std::uint32_t dwHighest = 0;

    void Clear() {
        dwLowest = 0xFFFFFFFFu;
        dwHighest = 0;
    }
    bool IsEmpty() const { return dwLowest > dwHighest; }
    void Widen(std::uint32_t from, std::uint32_t to) {
        if (from < dwLowest)
            dwLowest = from;
        if (to > dwHighest)
            dwHighest = to;
    }
};

// One RAM block: `byCount` bytes from `dwAddress` on.
struct H86Block {
    std::uint32_t dwAddress = 0;
    std::uint8_t byCount = 0;
    std::uint8_t abData[H86_BLOCK_MAX] = {};
};

// Groups records into RAM blocks. A record that does not continue the block, or arrives when
// the block holds H86_BLOCK_SEND_AT bytes or more, or would make it longer than
// H86_BLOCK_MAX, sends the block first; a record longer than H86_BLOCK_MAX is cut. Each
// record widens the range. `send(const H86Block&)` returns false to stop: Add and Finish
// then return false too.
class CH86BlockBuilder {
public:
    explicit CH86BlockBuilder(CAddressRange& range) : m_oRange(range) {}

    template <class Send> bool Add(const H86Record& record, Send&& send) {
        m_oRange.Widen(record.dwAddress, record.dwAddress + record.byCount);
        if (m_oBlock.byCount == 0)
            m_oBlock.dwAddress = record.dwAddress;
        if (record.dwAddress != m_oBlock.dwAddress + m_oBlock.byCount ||
            m_oBlock.byCount >= H86_BLOCK_SEND_AT ||
            m_oBlock.byCount + record.byCount > H86_BLOCK_MAX) {
            if (m_oBlock.byCount != 0 && !send(static_cast<const H86Block&>(m_oBlock)))
                return false;
            m_oBlock.dwAddress = record.dwAddress;
            m_oBlock.byCount = 0;
        }
        for (std::size_t done = 0; done < record.byCount;) {
            if (m_oBlock.byCount == H86_BLOCK_MAX) {
                if (!send(static_cast<const H86Block&>(m_oBlock)))
                    return false;
                m_oBlock.dwAddress += H86_BLOCK_MAX;
                m_oBlock.byCount = 0;
            }
            std::size_t room = H86_BLOCK_MAX - m_oBlock.byCount;
            std::size_t take = record.byCount - done < room ? record.byCount - done : room;
            for (std::size_t i = 0; i < take; ++i)
                m_oBlock.abData[m_oBlock.byCount + i] = record.abData[done + i];
            m_oBlock.byCount = static_cast<std::uint8_t>(m_oBlock.byCount + take);
            done += take;
        }
        return true;
    }

    // Sends what is left at the end of the image, so an image without an end-of-file record
    // loses nothing.
    template <class Send> bool Finish(Send&& send) {
        if (m_oBlock.byCount == 0)
            return true;
        bool sent = send(static_cast<const H86Block&>(m_oBlock));
        m_oBlock.byCount = 0;
        return sent;
    }

private:
    CAddressRange& m_oRange;
    H86Block m_oBlock;
};

// Checks every line of the image at `path` before anything is sent. On a damaged line the
// error text is "<file> line <n>: <reason>" with the file's name (the path from its last
// separator on); an image that cannot be opened gives "Error opening <path> !". The text is
// cut to `size` characters including the terminator.
bool ValidateH86File(const char* path, char* errorText, std::size_t size);
// The whole image file as text (text mode, as the image is read everywhere); false when it
// cannot be opened.
bool ReadH86Text(const char* path, std::string& text);
// The same for an image in memory; `name` stands for the file in the error text.
bool ValidateH86Text(const char* text, std::size_t length, const char* name, char* errorText,
                     std::size_t size);
