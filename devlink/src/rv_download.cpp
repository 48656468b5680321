// Firmware download: H86 images into the device's RAM through the bootloader (driver and
// update tool), binary images into flash through the installer (update tool).
//
// An H86 image is read into memory and checked line by line before a pass sends anything,
// so a damaged file never reaches the device in part; the blocks are then cut from exactly
// the text that was checked.
#include "devlink/firmware_image.h"
#include "devlink/rv_device.h"
#include "devlink/rv_frames.h"
#include "devlink/trace.h"
#include "os/time.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The same fixed GetHwSwInfo request as the device commands use. Before a driver download its
// answer is read and dropped.
constexpr std::uint8_t kGetHwSwInfoRequest[4] = {0x04, 0x00, 0x00, 0xFC};
// A block counts as answered by exactly 6 bytes. The driver reads up to 20, so any other answer
// length fails the block.
constexpr std::uint32_t kAckLength = 6;
constexpr std::uint32_t kDriverAckRead = 20;
constexpr std::size_t kStartTextChars = 80;
constexpr const char* kNoAnswer = "no answer from the Norda hardware";

// Outcome of one download pass. A missing or damaged file stays so: only an unanswered
// block is worth a second pass.
enum PassResult { kPassDone, kPassNoAnswer, kPassBadFile };

// The path from its last separator on (separator included); the whole path without one.
const char* FromLastSeparator(const char* path) {
    // For example, "C:\fw\app.h86" gives "\app.h86" here and "app.h86" from FileName.
    const char* part = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/')
            part = p;
    }
    return part;
}

// The file's name, for the texts that point at a line of it.
const char* FileName(const char* path) {
    const char* part = FromLastSeparator(path);
    return *part == '\\' || *part == '/' ? part + 1 : part;
}

} // namespace

void CRVDevice::SetStartReportHandler(std::function<void(const char* text)> handler) {
    m_startReport = std::move(handler);
}

// ---- Driver -----------------------------------------------------------------------------

int CRVDevice::DriverDownloadPass(const char* path, char* errorText, std::size_t size) {
    std::string image;
    // The whole image is read and validated before the reset, so a bad file returns with no device
    // traffic at all.
    if (!ReadH86Text(path, image)) {
        std::snprintf(errorText, size, "Error opening %s !", FromLastSeparator(path));
        return kPassBadFile;
    }
    if (!ValidateH86Text(image.data(), image.size(), FileName(path), errorText, size))
        return kPassBadFile;

    Reset();
    WriteBlock(kGetHwSwInfoRequest, sizeof kGetHwSwInfoRequest);
    if (HasDataEvent())
        WaitDataEvent(kAnswerWaitMs);
    std::uint8_t ignored[22];
    ReadBlock(ignored, sizeof ignored);

    // Each block goes out with a two-byte length and an unwrapped address. Removal during the wait
    // also fails the block.
    auto send = [&](const H86Block& block) {
        std::uint8_t frame[rvframe::kMaxFrame];
        const std::size_t length = rvframe::BuildRamBlock(frame, block, false, false);
        WriteBlock(frame, static_cast<std::uint32_t>(length));
        if (HasDataEvent())
            WaitDataEvent(kAnswerWaitMs);
        std::uint8_t ack[kDriverAckRead];
        if (ReadBlock(ack, sizeof ack) == kAckLength && !IsRemoved())
            return true;
        std::snprintf(errorText, size, "%s", kNoAnswer);
        return false;
    };
    CH86Reader reader;
    reader.OpenMemory(image.data(), image.size());
    CH86BlockBuilder builder(m_oRange);
    H86Record record;
    while (reader.Next(record)) {
        if (!builder.Add(record, send))
            return kPassNoAnswer;
    }
    // Finish can send blocks too, through the same lambda, after the last record.
    return builder.Finish(send) ? kPassDone : kPassNoAnswer;
}

bool CRVDevice::DriverDownloadH86(const char* path, char* errorText, std::size_t size) {
    char spare[81];
    // A null or empty error buffer is replaced by a local one, so passes can always write their
    // text.
    if (errorText == nullptr || size == 0) {
        errorText = spare;
        size = sizeof spare;
    }
    // A bad file ends at once. An unanswered pass gets one retry after 200 ms, and two unanswered
    // passes return false.
    for (int pass = 0; pass < 2; ++pass) {
        errorText[0] = '\0';
        const int result = DriverDownloadPass(path, errorText, size);
        if (result == kPassDone)
            break;
        if (result == kPassBadFile || pass == 1)
            return false;
        os::Sleep(200);
    }

    SendControl(0x1A);
    StartApplicationInRam();
    if (WaitDataEvent(kStartAnswerWaitMs)) {
        std::uint8_t answer[kClearBlockSize] = {};
        const std::uint32_t count = ReadBlock(answer, sizeof answer);
        // The start text runs from byte 3 and is cut to 80 characters. It goes to the handler from
        // SetStartReportHandler, and true is returned with or without it.
        if (count > 0 && answer[3] != 0) {
            char text[kStartTextChars + 1];
            std::size_t n = 0;
            while (n < kStartTextChars && 3 + n < count && answer[3 + n] != 0) {
                text[n] = static_cast<char>(answer[3 + n]);
                ++n;
            }
            text[n] = '\0';
            if (m_startReport)
                m_startReport(text);
        }
    }
    return true;
}

// ---- Update tool ------------------------------------------------------------------------

int CRVDevice::UpdateToolDownloadPass(const char* path) {
    std::string image;
    if (!ReadH86Text(path, image)) {
        SetErrorTextF("Error opening %s !", path);
        return kPassBadFile;
    }
    if (!ValidateH86Text(image.data(), image.size(), FileName(path), m_szErrorText,
                         sizeof m_szErrorText))
        return kPassBadFile;

    // A failed reset is only traced; the download goes on.
    if (!Reset())
        TracePrintf("Reset failed");
    TraceSuspend();
    // Tracing stays suspended during the blocks and is resumed only to log a failure. Frames use
    // the current length width and addresses wrapped below 0x200000.
    auto send = [&](const H86Block& block) {
        std::uint8_t frame[rvframe::kMaxFrame];
        rvframe::BuildRamBlock(frame, block, m_bOneByteLength, true);
        std::uint8_t ack[kAckLength];
        if (SendAndReceive(frame, ack, kAckLength, 0))
            return true;
        TraceResume();
        TracePrintf("---- download - no answer from the Norda hardware (0x%08x)",
                    static_cast<unsigned>(m_oRange.dwHighest));
        TraceSuspend();
        SetErrorText(kNoAnswer);
        return false;
    };
    CH86Reader reader;
    reader.OpenMemory(image.data(), image.size());
    CH86BlockBuilder builder(m_oRange);
    H86Record record;
    bool sent = true;
    // Feeding records stops at the first unanswered block, and Finish runs only if every block was
    // answered.
    while (sent && reader.Next(record))
        sent = builder.Add(record, send);
    if (sent)
        sent = builder.Finish(send);
    TraceResume();
    return sent ? kPassDone : kPassNoAnswer;
}

bool CRVDevice::UpdateToolDownloadH86(const char* path) {
    // The range is cleared once, before the first pass, not between passes.
    m_oRange.Clear();
    bool loaded = false;
    for (int pass = 0; pass < 2 && !loaded; ++pass) {
        if (pass == 0) {
            TracePrintf("--- download '%s'", path);
        } else {
            TracePrintf("---- retry download %d", 1);
            os::Sleep(200);
        }
        const int result = UpdateToolDownloadPass(path);
        if (result == kPassBadFile)
            return false;
        loaded = result == kPassDone;
    }
    TracePrintf("----- downloaded address range: 0x%08x..0x%08x",
                static_cast<unsigned>(m_oRange.dwLowest),
                static_cast<unsigned>(m_oRange.dwHighest));
    if (!loaded)
        return false;
    return StartApplicationInRam();
}

int CRVDevice::AwaitFlashAck() {
    // Gathers the 6 bytes over up to ten reads, 1 ms apart. Returns 0 for a full ack, 1 when the
    // device is no longer usable and 2 after ten tries.
    std::uint8_t ack[kAckLength];
    std::uint32_t received = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        received += WaitAndRead(ack + received, kAckLength - received);
        if (received == kAckLength)
            return 0;
        if (!IsUsable())
            return 1;
        os::Sleep(1);
    }
    return 2;
}

void CRVDevice::SetFlashBlockHandler(std::function<void(std::uint32_t blocks)> handler) {
    m_flashBlock = std::move(handler);
}

int CRVDevice::FlashImage(CVelaRvFirmware& image) {
    // The installer is loaded before the file is checked. Both failures return 0, while read and
    // ack failures return 2 with m_szErrorText set, and success returns 1.
    if (!LoadInstaller(static_cast<std::uint8_t>(image.GetKind()))) {
        TracePrintf("Load installer failed");
        return 0;
    }
    if (!image.IsOpen()) {
        TracePrintf("Invalid file handle");
        return 0;
    }
    // The whole image before the first block: a short or failed read must not pass for the
    // end of the image and leave a part of it in flash as if it were flashed.
    std::vector<std::uint8_t> bytes;
    if (!image.ReadWholeImage(bytes)) {
        SetErrorTextF("image file could not be read (%lu of %lu bytes)",
                      static_cast<unsigned long>(bytes.size()),
                      static_cast<unsigned long>(image.GetImageSize()));
        TracePrintf("!!! %s: %s", image.GetPath(), m_szErrorText);
        return 2;
    }
    TraceSuspend();
    int result = 1;
    std::uint8_t payload[rvframe::kFlashPayloadMax];
    // The version record goes first. If it is empty, nothing is sent and 1 is returned.
    std::size_t count = image.GetVersionRecord(payload);
    std::size_t sent = 0;
    std::uint32_t blocks = 0;
    while (count > 0) {
        std::uint8_t frame[rvframe::kFlashPayloadMax + 3];
        rvframe::BuildFlashBlock(frame, payload, count, m_bOneByteLength);
        WriteBlock(frame);
        const int ack = AwaitFlashAck();
        if (ack == 1) {
            SetErrorText("device removed during flash process");
            result = 2;
            break;
        }
        if (ack == 2) {
            SetErrorText("device did not respond to a data package");
            result = 2;
            break;
        }
        // The handler gets the running count of acknowledged blocks, with the version record as
        // block 1.
        if (m_flashBlock)
            m_flashBlock(++blocks);
        // Once every byte has been sent, count is 0 and the loop ends after the last acknowledged
        // block.
        count = std::min(sizeof payload, bytes.size() - sent);
        if (count > 0)
            std::memcpy(payload, bytes.data() + sent, count);
        sent += count;
    }
    TraceResume();
    return result;
}
