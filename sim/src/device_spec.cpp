/*
 * Parses and formats the comma-separated text form of a DeviceSpec. ParseDeviceSpec reads the
 * pairs left to right into a fresh DeviceSpec, checking each value with small helpers (numbers
 * with an optional 0x, serials, firmware slots, 0/1 flags). It then checks the keys against each
 * other and fills model and name from a table of known product ids. Only then does it copy the
 * result into the caller's spec, so a failure leaves that spec as it was. FormatDeviceSpec always
 * writes pid, vid, serial, model, gen and name, and writes serial-query and the firmware keys only
 * when they are set or differ from their defaults.
 */
#include "sim/device_spec.h"

#include <charconv>
#include <cstdio>

namespace sim {
namespace {

// Hexadecimal needs "0x" or "0X" and at least one digit after it: "0x1D" gives 29, while a bare
// "0x" stays base 10 and fails because from_chars stops after the "0". Signs, trailing text and
// values above `max` are rejected, and so is anything beyond unsigned long, which from_chars
// reports as out of range.
bool ParseNumber(std::string_view text, unsigned long max, unsigned long& value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size() && value <= max;
}

// Only ASCII digits and letters are allowed, 1 to 32 of them, so a serial can never contain the
// ',' or '=' that separate pairs.
bool ValidSerial(std::string_view serial) {
    if (serial.empty() || serial.size() > 32)
        return false;
    for (char c : serial)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    return true;
}

// "empty", "CODE:NAME" (CODE four hexadecimal digits) or "NAME" with the slot's usual code.
bool ParseSlot(std::string_view value, std::uint16_t defaultCode, FirmwareSpec::Slot& slot) {
    // Starts from a blank slot so that no field of an earlier value carries over into this one.
    slot = {};
    if (value == "empty") {
        slot.empty = true;
        return true;
    }
    // Without a colon, the name keeps the slot's usual code: "boot=02.09" gives code 0x01FE with
    // name "02.09".
    slot.code = defaultCode;
    std::size_t colon = value.find(':');
    if (colon != std::string_view::npos) {
        unsigned long code = 0;
        std::string_view digits = value.substr(0, colon);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, 16);
        // The code must be exactly four hex digits and must not be FFFF, the code of an empty
        // slot. "02FE:02.09" passes, while "1FE:x" and "FFFF:x" fail. Only the first colon splits,
        // so the name may contain further colons.
        if (digits.size() != 4 || ec != std::errc() || end != digits.data() + 4 || code == 0xFFFF)
            return false;
        slot.code = static_cast<std::uint16_t>(code);
        value.remove_prefix(colon + 1);
    }
    // The name is the text left after the code, 1 to 13 characters.
    if (value.empty() || value.size() > 13)
        return false;
    slot.name = std::string(value);
    return true;
}

std::string FormatSlot(const FirmwareSpec::Slot& slot) {
    if (slot.empty)
        return "empty";
    char code[8];
    // "%04X:" writes five characters plus the terminator into the eight-byte buffer. It yields
    // "01FE:02.10", which ParseSlot reads back as the same code and name.
    std::snprintf(code, sizeof code, "%04X:", slot.code);
    return code + slot.name;
}

// Only the exact texts "0" and "1" are accepted; "true" or "01" fail without changing `flag`.
bool ParseFlag(std::string_view value, bool& flag) {
    if (value != "0" && value != "1")
        return false;
    flag = value == "1";
    return true;
}

struct Known {
    std::uint16_t productId;
    std::uint8_t model;
    const char* name;
};
constexpr Known kKnown[] = {{0x09, 0x1D, "Vela RV"},
                            {0x0A, 0x1E, "KDR BOX TN"},
                            {0x0C, 0x1F, "Vela RV IP"},
                            {0x0E, 0x00, "Brisa Vela"},
                            {0x0F, 0x22, "KDR Box 2"}};

} // namespace

bool ParseDeviceSpec(std::string_view text, DeviceSpec& spec, std::string& error) {
    // All parsing goes into this local copy; `spec` is assigned only at the end, after every check
    // has passed.
    DeviceSpec result;
    // These record which keys were given explicitly, so the product table below does not overwrite
    // them. A repeated key simply takes its last value.
    bool haveSerial = false, haveModel = false, haveName = false;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view pair = text.substr(0, comma);
        // A trailing comma ends the loop cleanly. An empty pair, from a leading comma or ",,", has
        // no '=' and is reported as malformed.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            error = "expected key=value, got \"" + std::string(pair) + "\"";
            return false;
        }
        // The split is at the first '=' only, so the value itself may contain '='.
        std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
        unsigned long n = 0;
        if (key == "pid" || key == "vid") {
            if (!ParseNumber(value, 0xFFFF, n)) {
                error = std::string(key) + ": not a 16-bit number";
                return false;
            }
            (key == "pid" ? result.productId : result.vendorId) = static_cast<std::uint16_t>(n);
        } else if (key == "serial") {
            if (!ValidSerial(value)) {
                error = "serial: 1 to 32 letters or digits";
                return false;
            }
            result.serial = std::string(value);
            haveSerial = true;
        } else if (key == "model") {
            if (!ParseNumber(value, 0xFF, n)) {
                error = "model: not an 8-bit number";
                return false;
            }
            result.model = static_cast<std::uint8_t>(n);
            haveModel = true;
        } else if (key == "gen") {
            if (value != "1" && value != "2") {
                error = "gen: 1 or 2";
                return false;
            }
            result.generation = value == "1" ? 1 : 2;
        } else if (key == "register") {
            if (!ParseFlag(value, result.gen1Registration)) {
                error = "register: 0 or 1";
                return false;
            }
        } else if (key == "serial-query") {
            if (!ParseFlag(value, result.serialQuery)) {
                error = "serial-query: 0 or 1";
                return false;
            }
        } else if (key == "boot" || key == "inst" || key == "app") {
            FirmwareSpec::Slot slot;
            // These are the usual codes given to "NAME" values without a code part; "empty"
            // ignores them.
            const std::uint16_t code = key == "boot" ? 0x01FE : key == "inst" ? 0x01FD : 0x0105;
            if (!ParseSlot(value, code, slot)) {
                error = std::string(key) + ": empty, NAME or CODE:NAME (CODE 4 hex digits, "
                                           "NAME 1-13 characters)";
                return false;
            }
            (key == "boot"   ? result.firmware.bootloader
             : key == "inst" ? result.firmware.installer
                             : result.firmware.application) = slot;
        } else if (key == "run") {
            if (value != "boot" && value != "app") {
                error = "run: boot or app";
                return false;
            }
            result.firmware.runApplication = value == "app";
        } else if (key == "infoblock-fail" || key == "buffer" || key == "drain") {
            if (!ParseNumber(value, 0xFFFFFFFF, n)) {
                error = std::string(key) + ": not a 32-bit number";
                return false;
            }
            (key == "infoblock-fail" ? result.firmware.infoBlockFailures
             : key == "buffer"       ? result.firmware.bufferBytes
                               : result.firmware.drainBytesPerMs) = static_cast<std::uint32_t>(n);
        } else if (key == "restart-text") {
            if (value.empty() || value.size() > 200) {
                error = "restart-text: 1 to 200 characters";
                return false;
            }
            result.firmware.restartText = std::string(value);
        } else if (key == "replay") {
            if (value.empty() || value.size() > 1024) {
                error = "replay: a trace file of 1 to 1024 characters";
                return false;
            }
            result.firmware.replayFile = std::string(value);
        } else if (key == "replay-speed") {
            if (value == "max") {
                result.firmware.replaySpeed = 0;
            } else if (!ParseNumber(value, 1000000, n) || n == 0) {
                error = "replay-speed: max or a number from 1 to 1000000";
                return false;
            } else {
                result.firmware.replaySpeed = static_cast<std::uint32_t>(n);
            }
        } else if (key == "replay-strict") {
            if (!ParseFlag(value, result.firmware.replayStrict)) {
                error = "replay-strict: 0 or 1";
                return false;
            }
        } else if (key == "name" || key == "maker") {
            if (value.size() > 64) {
                error = std::string(key) + ": at most 64 characters";
                return false;
            }
            (key == "name" ? result.name : result.maker) = std::string(value);
            // Only "name" counts here, because the table below supplies a name but never a maker.
            haveName = haveName || key == "name";
        } else {
            error = "unknown key \"" + std::string(key) + "\"";
            return false;
        }
    }
    // The default serial in DeviceSpec is never used by a parsed spec; the text must name one.
    if (!haveSerial) {
        error = "serial= is required";
        return false;
    }
    // replaySpeed 1 and replayStrict false are the defaults, so any other value without a replay
    // file means the text set one of them.
    if (result.firmware.replayFile.empty() &&
        (result.firmware.replaySpeed != 1 || result.firmware.replayStrict)) {
        error = "replay-speed and replay-strict need replay=FILE";
        return false;
    }
    // Each table entry whose product id matches fills in whatever was not given:
    // "pid=0x0A,serial=1" gets model 0x1E and name "KDR BOX TN", while an explicit model= or name=
    // is kept. Unknown product ids keep the DeviceSpec defaults.
    for (const Known& k : kKnown) {
        if (k.productId != result.productId)
            continue;
        if (!haveModel)
            result.model = k.model;
        if (!haveName)
            result.name = k.name;
    }
    spec = result;
    return true;
}

std::string FormatDeviceSpec(const DeviceSpec& spec) {
    char text[128];
    std::snprintf(text, sizeof text, "pid=0x%02X,vid=0x%04X,serial=%s,model=0x%02X,gen=%d",
                  spec.productId, spec.vendorId, spec.serial.c_str(), spec.model, spec.generation);
    std::string result = text;
    // The register key is written only for generation 1, the only generation whose driver uses it.
    if (spec.generation == 1)
        result += spec.gen1Registration ? ",register=1" : ",register=0";
    if (!spec.serialQuery)
        result += ",serial-query=0";
    // The name is always written, even when empty, while maker is not written at all.
    result += ",name=" + spec.name;
    const FirmwareSpec& f = spec.firmware;
    if (f.bootloader)
        result += ",boot=" + FormatSlot(*f.bootloader);
    if (f.installer)
        result += ",inst=" + FormatSlot(*f.installer);
    if (f.application)
        result += ",app=" + FormatSlot(*f.application);
    if (f.runApplication)
        result += ",run=app";
    if (f.infoBlockFailures)
        result += ",infoblock-fail=" + std::to_string(f.infoBlockFailures);
    if (!f.restartText.empty())
        result += ",restart-text=" + f.restartText;
    if (f.bufferBytes)
        result += ",buffer=" + std::to_string(f.bufferBytes);
    if (f.drainBytesPerMs)
        result += ",drain=" + std::to_string(f.drainBytesPerMs);
    if (!f.replayFile.empty())
        result += ",replay=" + f.replayFile;
    // Speed 0 is written as "max", the form ParseDeviceSpec turns back into 0.
    if (f.replaySpeed != 1)
        result += ",replay-speed=" + (f.replaySpeed ? std::to_string(f.replaySpeed) : "max");
    if (f.replayStrict)
        result += ",replay-strict=1";
    return result;
}

} // namespace sim
