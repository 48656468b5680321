// Binary firmware images: a header line (four hexadecimal digits of firmware code, then the
// firmware's name, then a line feed) followed by the raw image that the installer writes into
// flash. The update tool's image class and the PassThru layer's file operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

enum : int {
    FW_KIND_BOOTLOADER = 0,
    FW_KIND_INSTALLER = 1,
    FW_KIND_APPLICATION = 2,
};

// Kind of an image from its whole firmware code: 0x01FE bootloader, 0x01FD installer, any
// other application.
int ImageKindFromCode(std::uint32_t code);

// Firmware code and name of one firmware, as an information block holds them.
struct FirmwareInfo {
    std::uint16_t wCode = 0;
    char szName[14] = {};
};

// Header line at the start of an image.
struct ImageHeader {
    std::uint16_t wCode = 0;
    char szName[14] = {};
    std::size_t nImageOffset = 0; // first image byte, just behind the line feed
};

// Reads the header line from the first `size` bytes at `bytes`, keeping at most `maxName`
// (up to 13) characters of the name; a carriage return before the line feed is not part of
// it. False when the bytes hold no line feed or the line does not begin with four
// hexadecimal digits: such a file carries no version information.
bool ParseImageHeader(const std::uint8_t* bytes, std::size_t size, std::size_t maxName,
                      ImageHeader& out);

// The update tool's binary image. The file is open for binary reading from the first
// successful ReadVersion until Close or destruction.
class CVelaRvFirmware {
public:
    static constexpr std::size_t HEADER_BYTES = 32; // bytes looked at for the header line
    static constexpr std::size_t NAME_CHARS = 12;

    CVelaRvFirmware(const char* path, char tag);
    virtual ~CVelaRvFirmware();
    CVelaRvFirmware(const CVelaRvFirmware&) = delete;
    CVelaRvFirmware& operator=(const CVelaRvFirmware&) = delete;

    // 1: the header was read and the file stands at the first image byte; 0: no version
    // information (the file stays open, and later calls give 0 again); -1: file not found.
    int ReadVersion();
    int GetKind() const { return ImageKindFromCode(m_dwCode); }
    // Code (little-endian), name and its NUL: the installer's first block. Returns the name's
    // length plus 3; `out` needs room for NAME_CHARS + 3 bytes.
    std::size_t GetVersionRecord(std::uint8_t* out) const;
    void Close();

    // Next at most `size` image bytes; 0 at the end or when the file is not open.
    std::size_t ReadImage(std::uint8_t* buffer, std::size_t size);
    // Image bytes behind the header line as the file held them at ReadVersion.
    std::size_t GetImageSize() const { return m_nImageSize; }
    // The whole image (from the first image byte) into `out`; false when the file gave fewer
    // than GetImageSize bytes or a read error (`out` then holds what was read). A flash sends
    // from memory, so a file cut while it runs cannot cut the flash.
    bool ReadWholeImage(std::vector<std::uint8_t>& out);
    bool IsOpen() const { return m_pFile != nullptr; }

    char GetTag() const { return m_cTag; }
    const char* GetPath() const { return m_szPath; }
    const char* GetName() const { return m_szName; }
    std::uint32_t GetCode() const { return m_dwCode; }

private:
    std::FILE* m_pFile = nullptr;
    char m_cTag = 0;
    char m_szPath[512] = {};
    char m_szName[NAME_CHARS + 1] = {};
    std::uint32_t m_dwCode = 0;
    std::size_t m_nImageSize = 0;
    std::size_t m_nImageOffset = 0;
    bool m_bVersionRead = false;
};

// PassThru layer: reads exactly `size` bytes from the start of the file; true only when all of
// them were read. When the file cannot be opened and `errorSize` is not 0, the system's
// message for the failure goes to `errorText` (cut to `errorSize` characters with the NUL).
bool GetBufFromBinFile(const char* path, std::uint8_t* buffer, std::size_t size, char* errorText,
                       std::size_t errorSize);

// PassThru layer: the header line at the start of `buffer` as an information block (code and
// at most 13 characters of name). False when the buffer holds no header line.
bool GetInfoBlockFromBuf(const std::uint8_t* buffer, std::size_t size, FirmwareInfo& record);
