// The firmware model inside a virtual device of the hub: frames from the hub's Write go to the
// model, its answers back through the link. What the model sends later (late and split
// acknowledgements, automatic starts, periodic records) and its unplug requests are carried
// out by a timer thread of this object through the hub's own calls (SendToHost, SetTxState,
// Unplug), from power-up to power-down; that thread holds only a weak reference to the hub,
// so the hub may go first.
#pragma once

#include "sim/firmware.h"
#include "sim/hub.h"
#include "simfw/device_model.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace simfw {

// Settings whose identity is the device's (product id, serial, model code, model name, maker)
// and whose flash and behaviour follow the device's firmware set-up (sim::FirmwareSpec).
// With replay=FILE the trace is read here: std::invalid_argument says why it cannot be used.
Settings SettingsFor(const sim::DeviceSpec& spec, Settings settings = {});

class VirtualFirmware final : public sim::Firmware {
public:
    VirtualFirmware(std::weak_ptr<sim::Hub> hub, std::string serial, Settings settings = {});
    ~VirtualFirmware() override;
    VirtualFirmware(const VirtualFirmware&) = delete;
    VirtualFirmware& operator=(const VirtualFirmware&) = delete;

    // For fault injection and the device's own reports (its calls take the model's lock only).
    DeviceModel& Model();
    // Milliseconds of the clock the model runs on.
    static std::uint64_t NowMs();
    // Wakes the timer thread after a call on Model() that made something due.
    void Wake();
    // Where the replayed session's divergences are told, one line each, as they happen
    // (with the hub's lock held). Set before the device is plugged in.
    void SetLog(std::function<void(const std::string&)> log);

    void OnHostFrame(sim::DeviceLink& link, std::span<const std::uint8_t> frame) override;
    std::uint32_t OnHostWrite(sim::DeviceLink& link, std::span<const std::uint8_t> frame,
                              std::uint32_t& accepted) override;
    bool OnPowerUp(sim::DeviceLink& link, std::string& error) override;
    void OnPowerDown() override;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Applies a control text (simfw/control.h) to the model of the hub's device `serial` and
// wakes its timer. Returns a Windows error number: 2 no such device, 50 a device without a
// firmware model, 87 a bad text (items before the bad one stay applied). `message` says what
// happened, for the daemon's client. The text kStateQuery changes nothing: `message` tells
// the state directory's condition, "SERIAL: state directory ok" or
// "SERIAL: state directory error: TEXT" (DeviceModel::StateError).
inline constexpr const char* kStateQuery = "state?";
// The text kReplayQuery changes nothing either: `message` is "SERIAL: no replay", or
// "SERIAL: replay: M of N host records matched, D device records sent, K divergences,
// session S" (M and D of the current or last session, K since the plug; then ", ended" after
// a strict divergence or ", channel stopped"), and a line per kept divergence
// (DivergenceText).
inline constexpr const char* kReplayQuery = "replay?";
std::uint32_t ApplyDeviceControl(sim::Hub& hub, const std::string& serial, const std::string& text,
                                 std::string& message);

} // namespace simfw
