/*
 * Parses a firmware control text of comma-separated KEY=VALUE items and applies each item to a
 * DeviceModel through its fault-injection and report calls. ApplyControl splits the text and hands
 * the items to ApplyItem in order. It stops at the first item that does not parse and names it in
 * the error; items before it stay applied. Numbers must be plain unsigned decimals that fill the
 * whole field, flags are 1/on/0/off, and versions are MM.mm. Flash items rebuild a slot with
 * BuildImage and pass the whole flash back through SetFlash, so the model saves it like any other
 * flash change.
 */
#include "simfw/control.h"

#include <charconv>
#include <vector>

namespace simfw {
namespace {

// Keeps empty parts and always returns at least one: "a,,b" gives a, an empty part and b, and an
// empty text gives one empty part, so callers may read parts[0] without a check.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Accepts only a 32-bit decimal that uses up the whole text: "12" passes, while "12x", "-1", ""
// and "4294967296" fail.
bool Number(std::string_view text, std::uint32_t& value) {
    const auto end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

bool Flag(std::string_view text, bool& value) {
    if (text == "1" || text == "on")
        value = true;
    else if (text == "0" || text == "off")
        value = false;
    else
        return false;
    return true;
}

bool AckKind(std::string_view text, AckFault& fault) {
    static const std::pair<std::string_view, AckFault> kinds[] = {{"none", AckFault::None},
                                                                  {"missing", AckFault::Missing},
                                                                  {"short", AckFault::Short},
                                                                  {"split", AckFault::Split},
                                                                  {"late", AckFault::Late}};
    for (const auto& [name, kind] : kinds)
        if (text == name) {
            fault = kind;
            return true;
        }
    return false;
}

// "MM.mm" with decimal major and minor.
bool Version(std::string_view text, std::uint16_t& version) {
    // Major goes to the high byte, so "2.10" gives 0x020A. A missing dot, a part that is not a
    // Number, or a part above 255 fails.
    const auto dot = text.find('.');
    std::uint32_t major = 0, minor = 0;
    if (dot == std::string_view::npos || !Number(text.substr(0, dot), major) ||
        !Number(text.substr(dot + 1), minor) || major > 255 || minor > 255)
        return false;
    version = static_cast<std::uint16_t>(major << 8 | minor);
    return true;
}

// flash-bootloader=MM.mm, flash-installer=MM.mm|empty, flash-application=MM.mm|empty: the
// slot then holds a sound image of that version (named like it), or nothing.
bool SetFlashSlot(DeviceModel& model, std::string_view key, std::string_view value) {
    struct SlotKey {
        std::string_view key;
        std::size_t slot;
        std::uint16_t code;
        const char* tag;
    };
    // The bootloader slot has no "empty" case, so flash-bootloader=empty falls through to Version
    // and fails.
    static const SlotKey slots[] = {{"flash-bootloader", kSlotBootloader, 0x01FE, "BOOT"},
                                    {"flash-installer", kSlotInstaller, 0x01FD, "INST"},
                                    {"flash-application", kSlotApplication, 0x0107, "APP"}};
    for (const SlotKey& s : slots) {
        if (key != s.key)
            continue;
        // Works on a copy of the whole flash. The slot's name is the value text as written, so
        // "1.5" stays "1.5". Its image is 4096 bytes with the version as filler seed. SetFlash may
        // end an installer flash of that same slot.
        Flash flash = model.FlashContents();
        std::uint16_t version = 0;
        if (value == "empty" && s.slot != kSlotBootloader) {
            flash.slots[s.slot] = FlashSlot{};
        } else if (Version(value, version)) {
            flash.slots[s.slot] = FlashSlot{s.code, std::string(value),
                                            BuildImage(s.code, version, s.tag, 4096, version)};
        } else {
            return false;
        }
        model.SetFlash(flash);
        return true;
    }
    // No key matched, so a key such as flash-foo fails the item.
    return false;
}

// Splits at the first '=' only, so a value may itself hold '='. A ',' always ends the item,
// because ApplyControl splits before this runs.
bool ApplyItem(DeviceModel& model, std::string_view item, std::uint64_t nowMs) {
    const auto eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    const bool hasValue = eq != std::string_view::npos;
    std::uint32_t n = 0;
    bool on = false;
    // counters is the only item without a value; every other bare key fails.
    if (key == "counters" && !hasValue) {
        model.EmitDebugCounters(nowMs);
        return true;
    }
    if (!hasValue)
        return false;
    if (key == "drop" && Number(value, n)) {
        model.DropNextFrames(n);
    } else if (key == "ack") {
        // ack=KIND[:COUNT[:MS]]: "late:2:500" gives two acknowledgements each 500 ms late. The
        // count defaults to 1 and the delay to 0, and a fourth field fails.
        const auto parts = Split(value, ':');
        AckFault fault;
        std::uint32_t count = 1, ms = 0;
        if (parts.size() > 3 || !AckKind(parts[0], fault) ||
            (parts.size() > 1 && !Number(parts[1], count)) ||
            (parts.size() > 2 && !Number(parts[2], ms)))
            return false;
        model.InjectAckFault(fault, count, ms);
    } else if (key == "ack-after" && Number(value, n)) {
        model.DelayAckFault(n);
    } else if (key.rfind("flash-", 0) == 0) {
        return SetFlashSlot(model, key, value);
    } else if (key == "hwsw-length") {
        // hwsw-length=N[:COUNT] takes N up to 4096 for COUNT answers (default 1); the model treats
        // an N of 0 as off.
        const auto parts = Split(value, ':');
        std::uint32_t count = 1;
        if (parts.size() > 2 || !Number(parts[0], n) || n > 4096 ||
            (parts.size() > 1 && !Number(parts[1], count)))
            return false;
        model.ForceHwSwInfoLength(n, count);
    } else if (key == "hang-after" && Number(value, n)) {
        model.HangAfterFlashBlocks(n);
    } else if (key == "unplug-after" && Number(value, n)) {
        model.UnplugAfterFrames(n);
    } else if (key == "old-bootloader" && Flag(value, on)) {
        model.SetOldBootloader(on);
    } else if (key == "infoblock-fail" && Number(value, n)) {
        model.FailInfoBlocks(n);
    } else if (key == "infoblock-late" && Number(value, n)) {
        model.DelayInfoBlockAnswer(n);
    } else if (key == "restart-text") {
        model.SetRestartText(std::string(value));
    } else if (key == "buffer-full" && Number(value, n)) {
        model.ForceBufferFull(n);
    } else if (key == "start-text") {
        model.SetStartText(std::string(value));
    } else if (key == "echo" && Flag(value, on)) {
        model.SetEcho(on);
    } else if (key == "can-delay" && Number(value, n)) {
        model.SetCanFrameDelay(n, nowMs);
    } else if (key == "text" && !value.empty()) {
        model.EmitText(std::string(value), nowMs);
    } else if (key == "tx-state" && Number(value, n)) {
        model.SetTransmitState(n, nowMs);
    } else {
        return false;
    }
    return true;
}

} // namespace

// An empty text holds no items and succeeds. A trailing or doubled comma yields an empty item,
// which fails.
bool ApplyControl(DeviceModel& model, std::string_view text, std::uint64_t nowMs,
                  std::string& error) {
    if (text.empty())
        return true;
    for (std::string_view item : Split(text, ',')) {
        if (!ApplyItem(model, item, nowMs)) {
            error = "bad firmware control item '" + std::string(item) + "'";
            return false;
        }
    }
    return true;
}

} // namespace simfw
