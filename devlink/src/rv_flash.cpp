/*
 * Bootloader reset, firmware restart and start, and binary installation for a device opened as the
 * PassThru deliverable. CRVFlash adds a reset into the bootloader, a restart that reads the start
 * answer, and parsing of an info record from a flash buffer. CRVFlash_VelaRV starts firmware with
 * its own request and installs a binary: it loads the installer, parses a header from the file's
 * first 250 bytes, sends the version record, then sends the file's image in flash blocks, each
 * needing a 6-byte acknowledgement. Failures end as error texts, either stored through
 * SetErrorText or written into caller buffers.
 */
#include "devlink/rv_flash.h"

#include "devlink/bytes.h"
#include "devlink/rv_frames.h"
#include "os/time.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint32_t kAckLength = 6;
constexpr std::size_t kHeaderBytes = 250;

void PutText(char* out, std::size_t size, const char* text) {
    // Does nothing with a null buffer or zero size.
    if (out != nullptr && size > 0)
        std::snprintf(out, size, "%s", text);
}

} // namespace

CRVFlash::CRVFlash() : CRVDevice(Deliverable::PassThru) {}

CRVFlash::~CRVFlash() = default;

CRVFlash_VelaRV::~CRVFlash_VelaRV() = default;

bool CRVFlash::GetInfoBlockFromFlashBuf(const std::uint8_t* buffer, std::size_t size,
                                        FirmwareInfo& record) {
    record = FirmwareInfo{};
    // Fewer than 2 bytes or a leading FF FF count as an erased block with code 0xFFFF. Otherwise
    // the little-endian code and the name from byte 2 are taken. The result is always true.
    if (size < 2 || (buffer[0] == 0xFF && buffer[1] == 0xFF)) {
        record.wCode = 0xFFFF;
        return true;
    }
    record.wCode = ReadLe16(buffer);
    std::size_t n = 0;
    while (n < sizeof record.szName - 1 && 2 + n < size && buffer[2 + n] != 0) {
        record.szName[n] = static_cast<char>(buffer[2 + n]);
        ++n;
    }
    return true;
}

bool CRVFlash::ResetToBootloader() {
    // The results of both calls are ignored.
    Reset();
    SendControl(0x2C);
    return true;
}

bool CRVFlash::RestartFirmware() {
    SendControl(0x2A);
    Reset();
    char text[kPassThruErrorChars + 1];
    // Only an empty start text counts as success. A non-empty text is stored as the error text,
    // and no answer or another kind of answer fails without text.
    if (ReadStartAnswer(text, sizeof text) != StartAnswer::Text)
        return false;
    if (text[0] == '\0')
        return true;
    SetErrorText(text);
    return false;
}

bool CRVFlash_VelaRV::StartFirmware() {
    // Only the answer to this request may wake the wait below.
    ResetDataEvent();
    SetEventSignalling(false);
    WaitDataEvent(0);
    const std::uint8_t request[4] = {0x04, 0x00, 0x06, 0xF6};
    WriteBlock(request, sizeof request);
    SetEventSignalling(true);

    char text[kPassThruErrorChars + 1];
    // Unlike RestartFirmware, no answer or a non-text answer counts as started; only non-empty
    // text fails.
    if (ReadStartAnswer(text, sizeof text) != StartAnswer::Text || text[0] == '\0')
        return true;
    SetErrorText(text);
    return false;
}

bool CRVFlash_VelaRV::StartFirmwareFromFlash() {
    // StartFirmware's result is dropped, so this always returns true.
    SendControl(0x2C);
    StartFirmware();
    return true;
}

std::uint8_t CRVFlash_VelaRV::InstallFirmware(const char* path, char* errorText,
                                              std::size_t errorSize, std::uint8_t kind) {
    // Returns 0 once installed, 1 when the installer doesn't load, 2 for a missing file or one
    // without a header, and 3 for an unanswered block. errorText is emptied first.
    SendControl(0x2C);
    PutText(errorText, errorSize, "");
    if (!LoadInstaller(kind)) {
        PutText(errorText, errorSize, "Installer not found.");
        return 1;
    }
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        if (errorText != nullptr && errorSize > 0)
            std::snprintf(errorText, errorSize, "Binary %s not found.", path);
        return 2;
    }

    std::uint8_t bytes[kHeaderBytes];
    std::size_t count = std::fread(bytes, 1, sizeof bytes, file);
    // An empty file, or one without a header line, has no version record for the installer:
    // refuse it before the slot is erased rather than report it installed.
    ImageHeader header;
    if (!ParseImageHeader(bytes, count, CVelaRvFirmware::NAME_CHARS, header)) {
        std::fclose(file);
        if (errorText != nullptr && errorSize > 0)
            std::snprintf(errorText, errorSize, "Binary %s has no version line.", path);
        return 2;
    }
    // Skips the header, so only the image after it is sent.
    std::fseek(file, static_cast<long>(header.nImageOffset), SEEK_SET);

    std::uint8_t payload[rvframe::kFlashPayloadMax];
    payload[0] = static_cast<std::uint8_t>(header.wCode & 0xFF);
    payload[1] = static_cast<std::uint8_t>(header.wCode >> 8);
    const std::size_t nameLength = std::strlen(header.szName);
    std::memcpy(payload + 2, header.szName, nameLength + 1);
    // The first block carries the little-endian code and the name with its zero. A 5-character
    // name gives 8 bytes.
    count = nameLength + 3;

    for (;;) {
        std::uint8_t frame[rvframe::kFlashPayloadMax + 3];
        const std::size_t length = rvframe::BuildFlashBlock(frame, payload, count, false);
        WriteBlock(frame, static_cast<std::uint32_t>(length));

        std::uint8_t ack[kAckLength];
        std::uint32_t received = 0;
        // Up to ten reads, 1 ms apart, gather the 6-byte acknowledgement.
        for (int read = 0; read < 10 && received < kAckLength; ++read) {
            received += ReadBlock(ack + received, kAckLength - received);
            if (received < kAckLength)
                os::Sleep(1);
        }
        if (received != kAckLength) {
            PutText(errorText, errorSize, "VelaRV did not respond to a data package");
            std::fclose(file);
            return 3;
        }
        count = std::fread(payload, 1, sizeof payload, file);
        // A read of 0 bytes means the whole file was sent and every block acknowledged.
        if (count == 0) {
            std::fclose(file);
            return 0;
        }
    }
}
