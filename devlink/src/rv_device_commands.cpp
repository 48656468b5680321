// Device commands: requests, their answers and the small procedures built on them.
#include "devlink/bytes.h"
#include "devlink/rv_device.h"
#include "devlink/rv_frames.h"
#include "devlink/trace.h"
#include "os/time.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Command bytes, each placed right after the length field of a request.
constexpr std::uint8_t kCmdGetHwSwInfo = 0x00;
constexpr std::uint8_t kCmdStartInRam = 0x04;
constexpr std::uint8_t kCmdLoadInstaller = 0x05;
constexpr std::uint8_t kCmdGetInfoBlock = 0x07;
constexpr std::uint8_t kCmdReset = 0xF0;
constexpr std::uint8_t kCmdControl = 0xF4;

// The fixed requests of the driver and the PassThru layer; each sums to 0 modulo 256.
constexpr std::uint8_t kGetHwSwInfoRequest[4] = {0x04, 0x00, kCmdGetHwSwInfo, 0xFC};
constexpr std::uint8_t kResetRequest[4] = {0x04, 0x00, kCmdReset, 0x0C};
constexpr std::uint8_t kStartInRamRequest[4] = {0x04, 0x00, kCmdStartInRam, 0x08};

// Answer lengths that the HwSwInfo readers tell apart: 22 bytes is the short form, 64 the long
// form and 24 the form of the first bootloaders. The PassThru and info-block answers are read into
// 128- and 64-byte buffers.
constexpr std::size_t kShortAnswer = 22;
constexpr std::size_t kOldBootloaderAnswer = 24;
constexpr std::size_t kLongAnswer = 64;
constexpr std::size_t kPassThruAnswerBuffer = 128;
constexpr std::size_t kInfoBlockBuffer = 64;
// A bootloader with code 0x01FE and a version below 0x0209 is refused by DriverHwSwInfo with 4,
// unless its answer is 24 bytes long.
constexpr std::uint16_t kBootloaderCode = 0x01FE;
constexpr std::uint16_t kLowestBootloader = 0x0209;

// Copies a text field of `width` bytes, stopping at its NUL; `out` holds width + 1.
void CopyField(char* out, const std::uint8_t* field, std::size_t width) {
    // The copy stops at `width` or at the first zero, whichever comes first. For example, width 7
    // over "AB\0…" gives "AB", and seven non-zero bytes give all seven plus the terminator.
    std::size_t n = 0;
    while (n < width && field[n] != 0) {
        out[n] = static_cast<char>(field[n]);
        ++n;
    }
    out[n] = '\0';
}

int KindOfRunningCode(std::uint16_t code) {
    // Only the low byte counts: 0xFE gives 0, 0xFD gives 1 and anything else gives 2. So 0x01FE
    // gives 0 and 0x0306 gives 2. The same number is the slot index an info block belongs to, and
    // it picks the Bootloader, Installer or Application label in the slot trace.
    switch (code & 0xFF) {
    case 0xFE:
        return 0;
    case 0xFD:
        return 1;
    default:
        return 2;
    }
}

} // namespace

void CRVDevice::ResetDataEvent() {
    // Does nothing when DataEvent yields no event.
    if (std::shared_ptr<os::Event> event = DataEvent())
        event->Reset();
}

// ---- Common -----------------------------------------------------------------------------

bool CRVDevice::Reset() {
    // The update tool sends a framed reset and returns false at once if that write fails, waiting
    // 200 ms only after success. Other deliverables write the fixed request, always wait 50 ms and
    // then return the write's result.
    if (m_eDeliverable == Deliverable::UpdateTool) {
        TracePrintf("+++++ %sReset", "");
        if (!SendCommand(kCmdReset))
            return false;
        os::Sleep(200);
        return true;
    }
    bool written = WriteBlock(kResetRequest, sizeof kResetRequest);
    os::Sleep(50);
    return written;
}

bool CRVDevice::SendControl(std::uint8_t value) {
    // Same fixed four-byte form as the constant requests, with the control value in the last byte,
    // for every deliverable.
    const std::uint8_t frame[4] = {0x04, 0x00, kCmdControl, value};
    return WriteBlock(frame, sizeof frame);
}

bool CRVDevice::StartApplicationInRam() {
    if (m_eDeliverable != Deliverable::UpdateTool)
        return WriteBlock(kStartInRamRequest, sizeof kStartInRamRequest);
    TracePrintf("+++++ Start application in RAM");
    return SendCommand(kCmdStartInRam);
}

bool CRVDevice::GetErrorText(char* buffer, std::size_t size) {
    // Reading the text consumes it. The first byte is cleared after the copy, so a second call
    // returns false until new text is stored. A null buffer or zero size still clears the text and
    // returns true.
    if (m_szErrorText[0] == '\0')
        return false;
    if (buffer != nullptr && size > 0)
        std::snprintf(buffer, size, "%s", m_szErrorText);
    m_szErrorText[0] = '\0';
    return true;
}

void CRVDevice::SetErrorText(const char* text) {
    // PassThru keeps error texts to kPassThruErrorChars characters, while other deliverables may
    // fill the whole buffer. A null text stores an empty string.
    const std::size_t room =
        m_eDeliverable == Deliverable::PassThru ? kPassThruErrorChars + 1 : sizeof m_szErrorText;
    std::snprintf(m_szErrorText, room, "%s", text != nullptr ? text : "");
}

void CRVDevice::SetErrorTextF(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Unlike SetErrorText, the formatted text may use the whole buffer whatever the deliverable.
    // vsnprintf truncates it and terminates it.
    std::vsnprintf(m_szErrorText, sizeof m_szErrorText, format, args);
    va_end(args);
}

CRVDevice::StartAnswer CRVDevice::ReadStartAnswer(char* text, std::size_t size) {
    // With room for it, `text` is an empty string on every return that isn't Text.
    if (size > 0)
        text[0] = '\0';
    if (!WaitDataEvent(kStartAnswerWaitMs))
        return StartAnswer::None;
    std::uint8_t answer[kClearBlockSize] = {};
    const std::uint32_t count = ReadBlock(answer, sizeof answer);
    if (count == 0)
        return StartAnswer::None;
    // An answer counts as start text only with at least 4 bytes and with 0x02 and 0xFF in bytes 1
    // and 2.
    if (count < 4 || answer[1] != 0x02 || answer[2] != 0xFF)
        return StartAnswer::Other;
    std::size_t n = 0;
    // Copies from byte 3 up to the first zero, the end of the answer, or size - 1 characters. For
    // example, count 8 with "OK\0" from byte 3 gives "OK". Text may therefore be empty.
    while (3 + n < count && answer[3 + n] != 0 && n + 1 < size) {
        text[n] = static_cast<char>(answer[3 + n]);
        ++n;
    }
    if (size > 0)
        text[n] = '\0';
    return StartAnswer::Text;
}

std::uint8_t CRVDevice::InstallFirmware(const char*, char*, std::size_t, std::uint8_t) {
    // This one does nothing and reports 0; CRVFlash_VelaRV defines its own InstallFirmware.
    return 0;
}

bool CRVDevice::StartFirmware() {
    return true;
}

// ---- Driver -----------------------------------------------------------------------------

int CRVDevice::DriverHwSwInfo(std::uint16_t& code, std::uint16_t& version) {
    // Results: 2 when the device is removed, 3 without an answer of at least 22 bytes, 4 for a
    // bootloader too old, 0 for firmware whose code's low byte is 0x06, and 1 otherwise. `code`
    // and `version` are set on every result from 4 downward.
    TraceFlush();
    if (IsRemoved())
        return 2;

    std::uint8_t answer[kClearBlockSize];
    std::uint32_t count = 0;
    bool accepted = false;
    // Up to two requests, each followed by up to two reads. The second read waits again for a late
    // answer before the request is repeated. Removal is checked between reads.
    for (unsigned request = 0; request < 2 && !accepted; ++request) {
        for (unsigned read = 0; read < 2; ++read) {
            if (read == 0) {
                TraceHex("+++++ GetHwSwInfo #", request, "");
                WriteBlock(kGetHwSwInfoRequest, sizeof kGetHwSwInfoRequest);
            }
            if (HasDataEvent())
                WaitDataEvent(kAnswerWaitMs);
            std::memset(answer, 0, sizeof answer);
            TraceHex("----- GetHwSwInfo - read answer #", read, "");
            count = ReadBlock(answer, sizeof answer);
            TraceHex("----- GetHwSwInfo - answer len: ", count, "");
            if (count >= kShortAnswer) {
                accepted = true;
                break;
            }
            TraceFlush();
            if (IsRemoved())
                return 2;
        }
    }
    if (!accepted) {
        TraceHex("----- no or incorrect answer from RV ... Len: ", count, "");
        return 3;
    }

    // Bytes 18 and 20 are read whatever the answer's length. For the 64-byte form, the code used
    // for the trace and the result below is read again from byte 60.
    code = ReadLe16(answer + 18);
    version = ReadLe16(answer + 20);
    // The 24-byte answer of the first bootloaders has no fields to go by.
    const bool tooOld =
        count != kOldBootloaderAnswer && code == kBootloaderCode && version < kLowestBootloader;
    // Every path past an accepted answer clears the interface first, the too-old one included.
    ClearInterface();
    if (tooOld)
        return 4;

    char line[160];
    std::uint16_t formCode = 0;
    // Short form: id at 4, 7-character serial at 6, 5-character name at 13, code at 18, version at
    // 20. Long form: id at 4, 32-bit serial at 6, name at 10, code at 60, version at 62.
    if (count == kShortAnswer) {
        char serial[8], name[6];
        CopyField(serial, answer + 6, 7);
        CopyField(name, answer + 13, 5);
        formCode = ReadLe16(answer + 18);
        std::snprintf(line, sizeof line,
                      "device id:%02d serial:'%s' name:'%s' code:0x%04X ver:0x%04X",
                      ReadLe16(answer + 4), serial, name, formCode, ReadLe16(answer + 20));
    } else if (count == kLongAnswer) {
        char name[6];
        CopyField(name, answer + 10, 5);
        formCode = ReadLe16(answer + 60);
        std::snprintf(line, sizeof line,
                      "##### device id:%02d serial:%06d name:'%s' code:0x%04X ver:0x%04X",
                      ReadLe16(answer + 4), static_cast<int>(ReadLe32(answer + 6)), name, formCode,
                      ReadLe16(answer + 62));
    } else if (count == kOldBootloaderAnswer) {
        TraceLine("----- Firmware: Bootloader in Flash = V1.01");
        return 1;
    } else {
        TraceHex("----- Firmware: unknown, GetHwSwInfo len:", count, "");
        return 1;
    }
    TraceLine(line);
    // The low byte of the code decides, so 0x0106 gives 0 and 0x01FE gives 1.
    switch (formCode & 0xFF) {
    case 0xFE:
        TraceLine("----- Firmware: Bootloader");
        return 1;
    case 0x06:
        TraceLine("----- Firmware: Tarnic");
        return 0;
    default:
        TraceLine("----- Firmware: Unknown");
        return 1;
    }
}

// ---- PassThru layer ---------------------------------------------------------------------

bool CRVDevice::PassThruHwSwInfo(std::uint8_t& kind, std::uint8_t* answer) {
    // `answer` must hold 128 bytes: the request is copied into it and written from there, and the
    // reads then fill it up to that size.
    std::memcpy(answer, kGetHwSwInfoRequest, sizeof kGetHwSwInfoRequest);
    WriteBlock(answer, sizeof kGetHwSwInfoRequest);
    os::Sleep(20);

    std::uint32_t received = 0;
    // Three reads, 1 ms apart, gather the answer. Byte 18 is the low byte of the short form's code
    // and maps like KindOfRunningCode. On false, `kind` is left untouched.
    for (int read = 0; read < 3; ++read) {
        received += ReadBlock(answer + received,
                              static_cast<std::uint32_t>(kPassThruAnswerBuffer - received));
        if (received >= kShortAnswer) {
            kind = answer[18] == 0xFD ? 1 : answer[18] == 0xFE ? 0 : 2;
            return true;
        }
        os::Sleep(1);
    }
    return false;
}

bool CRVDevice::PassThruInfoBlock(std::uint8_t index, std::uint8_t* buffer) {
    const std::uint8_t request[4] = {0x04, 0x00, kCmdGetInfoBlock, index};
    WriteBlock(request, sizeof request);

    std::uint8_t answer[kInfoBlockBuffer] = {};
    std::uint32_t received = 0;
    // Ten reads, 1 ms apart. As soon as more than 3 bytes have come, everything after the first
    // three (up to 61 bytes) goes to `buffer`. A null buffer only checks that an answer came.
    for (int read = 0; read < 10; ++read) {
        received +=
            ReadBlock(answer + received, static_cast<std::uint32_t>(sizeof answer - received));
        if (received > 3) {
            if (buffer != nullptr)
                std::memcpy(buffer, answer + 3, received - 3);
            return true;
        }
        os::Sleep(1);
    }
    return false;
}

bool CRVDevice::LoadInstaller(std::uint8_t kind) {
    if (m_eDeliverable == Deliverable::UpdateTool) {
        std::uint8_t frame[4];
        rvframe::BuildRequest(frame, m_bOneByteLength, kCmdLoadInstaller, &kind, 1, false);
        if (!WriteBlock(frame))
            return false;
        os::Sleep(100);
        // State 2: this answer came from our hardware and reports the installer.
        return ReadDeviceInfo(false) == 2;
    }
    // Other deliverables: the fixed-form request with the kind in the last byte. Success needs the
    // HwSwInfo answer that follows to report running code of kind 1 (low byte 0xFD).
    const std::uint8_t request[4] = {0x04, 0x00, kCmdLoadInstaller, kind};
    WriteBlock(request, sizeof request);
    os::Sleep(100);
    std::uint8_t answer[kPassThruAnswerBuffer] = {};
    std::uint8_t running = 0;
    return PassThruHwSwInfo(running, answer) && running == 1;
}

// ---- Update tool ------------------------------------------------------------------------

bool CRVDevice::SendCommand(std::uint8_t code) {
    std::uint8_t frame[4];
    // Length, command and a check byte in the current length width. For example, code 0xF0 gives
    // 04 00 F0 F4 with two length bytes, or 03 F0 F3 with one.
    rvframe::BuildRequest(frame, m_bOneByteLength, code, nullptr, 0, true);
    return WriteBlock(frame);
}

std::uint32_t CRVDevice::UpdateToolHwSwInfo(std::uint8_t* buffer) {
    TracePrintf("+++++ GetHwSwInfo");
    // Three requests, each read at most twice through WaitAndRead, and a read of 0 bytes ends that
    // request early. An answer of 22 bytes or more returns its length minus the first four bytes
    // (18 for the short form, 60 for the long), copying those bytes into `buffer`, which must hold
    // 124. Sending failure or an unusable device gives 0.
    for (int request = 0; request < 3; ++request) {
        if (!SendCommand(kCmdGetHwSwInfo))
            return 0;
        std::uint8_t answer[kPassThruAnswerBuffer] = {};
        std::uint32_t received = 0;
        for (int read = 0; read < 2; ++read) {
            const std::uint32_t n = WaitAndRead(
                answer + received, static_cast<std::uint32_t>(sizeof answer - received));
            received += n;
            if (received >= kShortAnswer) {
                if (buffer != nullptr)
                    std::memcpy(buffer, answer + 4, received - 4);
                return received - 4;
            }
            if (!IsUsable())
                return 0;
            if (n == 0)
                break;
        }
        // After the second unanswered request the length width is flipped and the device reset, so
        // the third request goes out in the other framing. The flip stays in m_bOneByteLength for
        // every later frame.
        if (request == 1) {
            m_bOneByteLength = !m_bOneByteLength;
            TracePrintf("retry with bytelen %d", m_bOneByteLength ? 1 : 2);
            Reset();
            os::Sleep(10);
        }
    }
    return 0;
}

int CRVDevice::ReadDeviceInfo(bool infoBlocks) {
    std::uint8_t buffer[kPassThruAnswerBuffer] = {};
    const std::uint32_t n = UpdateToolHwSwInfo(buffer);
    // State 0 unless the short form comes from device id 29 to 35 other than 32. Then it is 1 +
    // kind: for example, code 0x02FD gives 2. Other forms leave the device fields at their earlier
    // values, which the trace below still prints.
    int state = 0;
    if (n == kShortAnswer - 4) {
        // The short form without its first four bytes.
        m_wDeviceId = ReadLe16(buffer + 0);
        CopyField(m_szSerialText, buffer + 2, 7);
        CopyField(m_szDeviceName, buffer + 9, 5);
        m_wFirmwareCode = ReadLe16(buffer + 14);
        m_wFirmwareVersion = ReadLe16(buffer + 16);
        if (m_wDeviceId >= 29 && m_wDeviceId <= 35 && m_wDeviceId != 32)
            state = KindOfRunningCode(m_wFirmwareCode) + 1;
    } else if (n == kLongAnswer - 4) {
        TracePrintf("hwsl-FirmwareCode: 0x%X", ReadLe16(buffer + 56));
    } else {
        TracePrintf("----- Firmware: unknown, GetHwSwInfo len: 0x%X", n);
    }

    // Only a bootloader of version 0x0200 or later has its three info blocks read. Their results
    // are not checked, so state 4 only tells that they were asked for.
    if (infoBlocks && state == 1 && m_wFirmwareVersion >= 0x0200) {
        UpdateToolInfoBlock(0);
        os::Sleep(10);
        UpdateToolInfoBlock(1);
        os::Sleep(10);
        UpdateToolInfoBlock(2);
        state = 4;
    }

    if (TraceIsOn()) {
        TracePrintf("Running firmware ==> %s (%02d) %s: %04X - %04X", m_szDeviceName, m_wDeviceId,
                    m_szSerialText, m_wFirmwareCode, m_wFirmwareVersion);
        if (state == 4) {
            TracePrintf("Installed firmware");
            for (const InfoSlot& slot : m_aSlots) {
                // Slots with code 0 are left out; each other slot is labelled by the low byte of
                // its code.
                if (slot.wCode == 0)
                    continue;
                switch (KindOfRunningCode(slot.wCode)) {
                case 0:
                    TracePrintf("Bootloader  (%04X) '%s'", slot.wCode, slot.szName);
                    break;
                case 1:
                    TracePrintf("Installer   (%04X) '%s'", slot.wCode, slot.szName);
                    break;
                default:
                    TracePrintf("Application (%04X) '%s'", slot.wCode, slot.szName);
                    break;
                }
            }
        }
    }
    return state;
}

void CRVDevice::KeepInfoBlock(std::uint8_t index, const std::uint8_t* block) {
    // The index is not checked here; UpdateToolInfoBlock checks it against kSlotCount before
    // calling.
    InfoSlot& slot = m_aSlots[index];
    const std::uint16_t code = ReadLe16(block);
    // Code 0xFFFF marks an erased block, which resets the slot. Otherwise the name is copied from
    // byte 2 up to its zero or the field's size.
    if (code == 0xFFFF) {
        slot = InfoSlot{};
        return;
    }
    slot.wCode = code;
    CopyField(slot.szName, block + 2, sizeof slot.szName - 1);
}

namespace {

// The answer to GetInfoBlock(index) among the answers in `answer` (`size` bytes, zero
// behind what came). A request asked again after its answer was late gets two answers,
// and the second one would pass for the answer to the next block: an answer counts only
// when its block is of the slot's kind (or empty). Null when none is.
const std::uint8_t* FindInfoBlockAnswer(std::uint8_t index, const std::uint8_t* answer,
                                        std::size_t size) {
    std::size_t at = 0;
    // Each answer starts with a little-endian length covering the whole answer, with the command
    // at byte 2 and the block code at 3. For example, with a 9-byte answer for code 0x01FE (kind
    // 0) first, a search for index 1 skips it and goes on at 9. A length under 5, including the
    // zero fill, or one running past `size` ends the search.
    while (at + 5 <= size) {
        const std::size_t length = ReadLe16(answer + at);
        if (length < 5 || at + length > size)
            break;
        const std::uint16_t code = ReadLe16(answer + at + 3);
        if (answer[at + 2] == kCmdGetInfoBlock &&
            (code == 0 || code == 0xFFFF || KindOfRunningCode(code) == index))
            return answer + at;
        at += length;
    }
    return nullptr;
}

} // namespace

bool CRVDevice::UpdateToolInfoBlock(std::uint8_t index) {
    TracePrintf("GetInfoBlock %d", index);
    if (index >= kSlotCount)
        return false;
    std::uint8_t frame[5];
    rvframe::BuildRequest(frame, m_bOneByteLength, kCmdGetInfoBlock, &index, 1, true);
    std::uint8_t answer[kPassThruAnswerBuffer];
    // A request that gets no answer is sent once more before giving up.
    bool ok = SendAndReceive(frame, answer, 5, sizeof answer);
    if (!ok)
        ok = SendAndReceive(frame, answer, 5, sizeof answer);
    if (!ok)
        return false;
    const std::uint8_t* found = FindInfoBlockAnswer(index, answer, sizeof answer);
    // When the first answer isn't a GetInfoBlock answer at all, `found` stays null and the buffer
    // is kept from byte 3 below.
    if (found == nullptr && answer[2] == kCmdGetInfoBlock) {
        // Only another block's late answer came: the own one follows.
        TracePrintf("!!! GetInfoBlock %d: late answer of another block dropped", index);
        std::memset(answer, 0, sizeof answer);
        WaitAndRead(answer, sizeof answer);
        found = FindInfoBlockAnswer(index, answer, sizeof answer);
        if (found == nullptr)
            return false;
    }
    // An answer in a form not known here is taken as it comes.
    KeepInfoBlock(index, (found != nullptr ? found : answer) + 3);
    return true;
}

std::uint16_t CRVDevice::GetSlotCode(int index) const {
    // Out-of-range indexes give code 0 and an empty name.
    return index >= 0 && index < kSlotCount ? m_aSlots[index].wCode : 0;
}

const char* CRVDevice::GetSlotName(int index) const {
    return index >= 0 && index < kSlotCount ? m_aSlots[index].szName : "";
}

bool CRVDevice::IsSlotValid(int index) const {
    const std::uint16_t code = GetSlotCode(index);
    // An empty slot (0) and an erased slot (0xFFFF) are both invalid.
    return code != 0 && code != 0xFFFF;
}

// ---- Frames -----------------------------------------------------------------------------

namespace rvframe {

std::uint8_t CheckSum(const std::uint8_t* bytes, std::size_t length) {
    // Plain sum, reduced modulo 256 by the cast. For example, 04 00 F0 gives 0xF4.
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i)
        sum += bytes[i];
    return static_cast<std::uint8_t>(sum);
}

namespace {

// Writes the length field for a frame of `body` bytes behind it; returns the field's width.
std::size_t PutLength(std::uint8_t* out, bool oneByteLength, std::size_t body) {
    // Either width counts the field itself. A body of 3 gives one byte 04, or two bytes 05 00.
    if (oneByteLength) {
        out[0] = static_cast<std::uint8_t>(body + 1);
        return 1;
    }
    const std::size_t total = body + 2;
    out[0] = static_cast<std::uint8_t>(total & 0xFF);
    out[1] = static_cast<std::uint8_t>(total >> 8);
    return 2;
}

} // namespace

std::size_t BuildRequest(std::uint8_t* out, bool oneByteLength, std::uint8_t command,
                         const std::uint8_t* params, std::size_t count, bool checkByte) {
    // Returns the bytes written: length width + 1 + count + the optional check byte. The check
    // byte sums everything before it, length field included.
    std::size_t at = PutLength(out, oneByteLength, 1 + count + (checkByte ? 1 : 0));
    out[at++] = command;
    for (std::size_t i = 0; i < count; ++i)
        out[at++] = params[i];
    if (checkByte) {
        out[at] = CheckSum(out, at);
        ++at;
    }
    return at;
}

std::size_t BuildRamBlock(std::uint8_t* out, const H86Block& block, bool oneByteLength,
                          bool wrapAddress) {
    // Wrapping keeps the address below 0x200000, so 0x200010 becomes 0x000010.
    const std::uint32_t address = wrapAddress ? block.dwAddress % 0x200000u : block.dwAddress;
    std::size_t at = PutLength(out, oneByteLength, 1 + 1 + 3 + block.byCount + 1);
    // Layout: length, 0x03, byte count, 24-bit big-endian address, data, then a check byte over
    // all of it.
    out[at++] = 0x03;
    out[at++] = block.byCount;
    out[at++] = static_cast<std::uint8_t>(address >> 16);
    out[at++] = static_cast<std::uint8_t>(address >> 8);
    out[at++] = static_cast<std::uint8_t>(address);
    std::memcpy(out + at, block.abData, block.byCount);
    at += block.byCount;
    out[at] = CheckSum(out, at);
    return at + 1;
}

std::size_t BuildFlashBlock(std::uint8_t* out, const std::uint8_t* payload, std::size_t count,
                            bool oneByteLength) {
    // The payload is clamped to kFlashPayloadMax and gets no check byte, so `out` needs
    // kFlashPayloadMax + 3 bytes.
    if (count > kFlashPayloadMax)
        count = kFlashPayloadMax;
    std::size_t at = PutLength(out, oneByteLength, 1 + count);
    out[at++] = 0x03;
    std::memcpy(out + at, payload, count);
    return at + count;
}

} // namespace rvframe
