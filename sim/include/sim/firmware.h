// What runs inside a virtual device: it gets the host's frames and answers through the link.
//
// A firmware model (bootloader, installer, runtime firmwares) implements Firmware; until it
// exists, tests script the device with a Responder. Firmware methods run with the hub's lock
// held: they must not call the hub, only the link they are given.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace sim {

// The device's side of the USB link, towards the host.
class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    // Queues bytes for the host to read (signals the data event when it is on).
    virtual void SendToHost(std::span<const std::uint8_t> bytes) = 0;
    // 0: the host may send; anything else: it must hold back (signals the tx-state event).
    virtual void SetTxState(std::uint32_t state) = 0;
    virtual std::uint32_t TxState() const = 0;
};

class Firmware {
public:
    virtual ~Firmware() = default;
    // One frame as the host wrote it.
    virtual void OnHostFrame(DeviceLink& link, std::span<const std::uint8_t> frame) = 0;
    // One write as the kernel driver completes it: its status (0, or the driver status
    // 0xA0000102 when the device's buffer is full) and in `accepted` the bytes taken. By
    // default every frame is taken whole.
    virtual std::uint32_t OnHostWrite(DeviceLink& link, std::span<const std::uint8_t> frame,
                                      std::uint32_t& accepted) {
        OnHostFrame(link, frame);
        accepted = static_cast<std::uint32_t>(frame.size());
        return 0;
    }
    // The device was plugged in (again): power-on state. False with `error` when it cannot
    // run (the plug is refused).
    virtual bool OnPowerUp(DeviceLink&, std::string& /*error*/) { return true; }
    // The device was pulled out: what runs on its own stops (it may be plugged in again).
    virtual void OnPowerDown() {}
};

// A scripted device: rules answer frames that start with a given prefix; the first match
// wins and answers each time. A handler, when set, sees frames that no rule matched.
// Every frame is recorded. Thread-safe towards tests that change it while a host talks.
class Responder : public Firmware {
public:
    using Handler = std::function<void(DeviceLink& link, std::span<const std::uint8_t> frame)>;

    void AddRule(std::vector<std::uint8_t> prefix, std::vector<std::uint8_t> answer);
    void SetHandler(Handler handler);
    std::vector<std::vector<std::uint8_t>> Frames() const;
    void ClearFrames();

    void OnHostFrame(DeviceLink& link, std::span<const std::uint8_t> frame) override;

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> m_rules;
    Handler m_handler;
    std::vector<std::vector<std::uint8_t>> m_frames;
};

} // namespace sim
