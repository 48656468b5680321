/*
 * Reads firmware binaries whose first line is a header of four hex digits giving a code, then a
 * name, ended by a line feed, with the image bytes after that line. ParseImageHeader decodes such
 * a header from a buffer. Two paths use it: CVelaRvFirmware, which keeps a file open across calls,
 * and GetInfoBlockFromBuf, which works on bytes already read by GetBufFromBinFile.
 * CVelaRvFirmware::ReadVersion must succeed before ReadImage or ReadWholeImage return data, and it
 * leaves the file at the first image byte with the image size recorded. Close resets both the file
 * and the read flag, so the next ReadVersion opens the file again.
 */
#include "devlink/firmware_image.h"

#include "devlink/trace.h"

#include <cerrno>
#include <cstring>

namespace {

// Value of one hexadecimal digit of either case, or -1 for any other byte.
int HexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

// Two codes select the bootloader and installer kinds; every other code, 0 included, is an
// application.
int ImageKindFromCode(std::uint32_t code) {
    if (code == 0x01FE)
        return FW_KIND_BOOTLOADER;
    if (code == 0x01FD)
        return FW_KIND_INSTALLER;
    return FW_KIND_APPLICATION;
}

// Only the first line counts: it must end in a line feed within size bytes and start with four hex
// digits, else the result is false and out is untouched. The rest of the line, less a trailing
// carriage return, is the name, cut to maxName and to what out.szName can hold. Example:
// "01FEboot\r\n" gives code 0x01FE, name "boot" and image offset 10.
bool ParseImageHeader(const std::uint8_t* bytes, std::size_t size, std::size_t maxName,
                      ImageHeader& out) {
    if (bytes == nullptr)
        return false;
    const void* lf = std::memchr(bytes, '\n', size);
    if (lf == nullptr)
        return false;
    std::size_t lineLength = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - bytes);
    if (lineLength < 4)
        return false;
    unsigned code = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        int v = HexValue(bytes[i]);
        if (v < 0)
            return false;
        code = code << 4 | static_cast<unsigned>(v);
    }
    std::size_t nameLength = lineLength - 4;
    if (nameLength > 0 && bytes[4 + nameLength - 1] == '\r')
        --nameLength;
    // maxName is capped so that szName always keeps room for its terminating zero.
    if (maxName > sizeof out.szName - 1)
        maxName = sizeof out.szName - 1;
    if (nameLength > maxName)
        nameLength = maxName;
    out.wCode = static_cast<std::uint16_t>(code);
    // Zeroing the whole buffer terminates the copied name and leaves no bytes from an earlier
    // header.
    std::memset(out.szName, 0, sizeof out.szName);
    std::memcpy(out.szName, bytes + 4, nameLength);
    // The image starts just past the line feed, so the offset also covers the carriage return a
    // name drops.
    out.nImageOffset = lineLength + 1;
    return true;
}

// A null path leaves m_szPath unset here; snprintf cuts a longer path to the buffer and always
// terminates it.
CVelaRvFirmware::CVelaRvFirmware(const char* path, char tag) : m_cTag(tag) {
    if (path != nullptr)
        std::snprintf(m_szPath, sizeof m_szPath, "%s", path);
}

CVelaRvFirmware::~CVelaRvFirmware() {
    Close();
}

// Returns 1 when a header was read, now or by an earlier call, 0 when the open file has no usable
// header, and -1 when the file cannot be opened. A failure after the open leaves the file open
// with m_bVersionRead false, so later calls return 0 without reading again until Close.
int CVelaRvFirmware::ReadVersion() {
    if (m_pFile == nullptr) {
        m_pFile = std::fopen(m_szPath, "rb");
        if (m_pFile == nullptr) {
            TracePrintf("Binary %s not found.", m_szPath);
            return -1;
        }
    } else if (m_bVersionRead) {
        return 1;
    } else {
        // The file was opened by a call that found no header: it still has none, and
        // flashing it as a versionless image would write nothing useful.
        TracePrintf("No version info in binary %s.", m_szPath);
        return 0;
    }

    // Only the first HEADER_BYTES bytes are searched, so a first line longer than that reads as no
    // header.
    std::uint8_t head[HEADER_BYTES];
    std::size_t n = std::fread(head, 1, sizeof head, m_pFile);
    ImageHeader header;
    if (n == 0 || !ParseImageHeader(head, n, NAME_CHARS, header)) {
        TracePrintf("No version info in binary %s.", m_szPath);
        return 0;
    }
    // The size now is the size the flash must send; a file that shrinks later fails it.
    long size = -1;
    if (std::fseek(m_pFile, 0, SEEK_END) == 0)
        size = std::ftell(m_pFile);
    // An unknown size (ftell gives -1) or a file shorter than its header line counts as no
    // version; otherwise the seek leaves the file at the first image byte for ReadImage.
    if (size < static_cast<long>(header.nImageOffset) ||
        std::fseek(m_pFile, static_cast<long>(header.nImageOffset), SEEK_SET) != 0) {
        TracePrintf("No version info in binary %s.", m_szPath);
        return 0;
    }
    m_nImageSize = static_cast<std::size_t>(size) - header.nImageOffset;
    m_nImageOffset = header.nImageOffset;
    m_dwCode = header.wCode;
    // The name is cut to m_szName's own size less one, whatever header.szName holds.
    std::memcpy(m_szName, header.szName, sizeof m_szName - 1);
    m_szName[sizeof m_szName - 1] = '\0';
    m_bVersionRead = true;
    return 1;
}

// Writes the code low byte first, then the name and a zero, and returns the byte count: a
// 4-character name gives 2 + 4 + 1 = 7, which the caller's buffer must hold.
std::size_t CVelaRvFirmware::GetVersionRecord(std::uint8_t* out) const {
    std::size_t nameLength = std::strlen(m_szName);
    out[0] = static_cast<std::uint8_t>(m_dwCode & 0xFF);
    out[1] = static_cast<std::uint8_t>(m_dwCode >> 8 & 0xFF);
    std::memcpy(out + 2, m_szName, nameLength);
    out[2 + nameLength] = 0;
    return nameLength + 3;
}

void CVelaRvFirmware::Close() {
    if (m_pFile != nullptr)
        std::fclose(m_pFile);
    m_pFile = nullptr;
    m_bVersionRead = false;
}

// Reads on from wherever ReadVersion or the previous read left the file; 0 before a version was
// read.
std::size_t CVelaRvFirmware::ReadImage(std::uint8_t* buffer, std::size_t size) {
    if (m_pFile == nullptr || !m_bVersionRead)
        return 0;
    return std::fread(buffer, 1, size, m_pFile);
}

// Seeks back to the image start, so it works after partial ReadImage calls. It is true only when
// all m_nImageSize bytes counted by ReadVersion arrive without a stream error, and out is cut to
// what was read either way.
bool CVelaRvFirmware::ReadWholeImage(std::vector<std::uint8_t>& out) {
    out.clear();
    if (m_pFile == nullptr || !m_bVersionRead)
        return false;
    if (std::fseek(m_pFile, static_cast<long>(m_nImageOffset), SEEK_SET) != 0)
        return false;
    out.resize(m_nImageSize);
    const std::size_t got = m_nImageSize == 0 ? 0 : std::fread(out.data(), 1, out.size(), m_pFile);
    const bool failed = std::ferror(m_pFile) != 0;
    out.resize(got);
    return got == m_nImageSize && !failed;
}

// A file shorter than size returns false with errorText untouched; only a failed open writes the
// system's error text.
bool GetBufFromBinFile(const char* path, std::uint8_t* buffer, std::size_t size, char* errorText,
                       std::size_t errorSize) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        if (errorSize != 0 && errorText != nullptr)
            std::snprintf(errorText, errorSize, "%s", std::strerror(errno));
        return false;
    }
    std::size_t n = std::fread(buffer, 1, size, file);
    std::fclose(file);
    return n == size;
}

// The name is limited to what record.szName holds with its terminator.
bool GetInfoBlockFromBuf(const std::uint8_t* buffer, std::size_t size, FirmwareInfo& record) {
    ImageHeader header;
    if (!ParseImageHeader(buffer, size, sizeof record.szName - 1, header))
        return false;
    record.wCode = header.wCode;
    std::memcpy(record.szName, header.szName, sizeof record.szName);
    return true;
}
