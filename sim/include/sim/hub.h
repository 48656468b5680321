// The virtual devices and what their kernel driver does: one implementation, shared by the
// in-process bus (tests) and the velarv-sim daemon; only the way frames travel differs.
//
// A frontend opens ports for its callers and gets told, through a PortSink, when a port's
// registered data or transmit-state event must be signalled and when its device went away;
// through a ChangeSink about device changes. Sinks are called in the order things happen,
// with the hub's lock held, except the data signals of bytes that a transfer or SendToHost
// delivered: those follow the release of the lock (in their order, after the bytes are
// stored). Sinks must only queue or signal, never call back into the hub. After Close() of a
// port returns, its sink is not called again.
#pragma once

#include "os/device_bus.h"
#include "sim/device_spec.h"
#include "sim/firmware.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class PortSink {
public:
    virtual ~PortSink() = default;
    virtual void DataWaiting() = 0;    // signal the registered data event
    virtual void TxStateChanged() = 0; // signal the registered transmit-state event
    virtual void Removed() = 0;        // the device behind the port is gone
};

class NamedEventSink {
public:
    virtual ~NamedEventSink() = default;
    virtual void Signal() = 0;
};

struct DeviceChange {
    std::uint32_t eventCode = 0; // kDbtDeviceArrival, ...RemoveComplete, ...
    bool devNodes = false;       // kDbtDevNodesChanged (no record)
    os::Guid interfaceClass{};   // for interface records
    std::string path;            // notification form
};

class ChangeSink {
public:
    virtual ~ChangeSink() = default;
    virtual void DeviceChanged(const DeviceChange& change) = 0;
};

struct DeviceStatus {
    DeviceSpec spec;
    bool present = false;
    bool open = false;
};

class Hub {
public:
    Hub();
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Plugs a device in (or back in: a known serial keeps its firmware unless one is given).
    // A Responder is made when no firmware is given for a new device. False with `error`
    // when a device with that serial is present or its firmware cannot start.
    bool Plug(const DeviceSpec& spec, std::shared_ptr<Firmware> firmware, std::string* error);
    // Pulls it out: its open port fails from now on with ERROR_ACCESS_DENIED, the
    // removal notifications go out and its firmware powers down. False when no such device
    // is present.
    bool Unplug(std::string_view serial);
    // Forgets a device that is not plugged in (its firmware is released; a later Plug makes
    // it anew), once no port or named event of it is open any more.
    void Forget(std::string_view serial);
    std::vector<DeviceStatus> Devices() const;
    std::shared_ptr<Firmware> FirmwareOf(std::string_view serial) const;
    // Bytes from the device to the host, outside a host frame (a firmware's own timing).
    bool SendToHost(std::string_view serial, std::span<const std::uint8_t> bytes);
    // The transmit state, outside a host frame (signals the tx-state event on a change).
    bool SetTxState(std::string_view serial, std::uint32_t state);
    // A hung pipe: while stalled, reads and writes on the device's port stay pending until
    // the stall ends, their wait expires or they are cancelled (kErrorOperationAborted), the
    // port is closed (kErrorOperationAborted) or the device is unplugged (kErrorAccessDenied).
    // Control codes still answer. Plugging a device in clears it.
    bool Stall(std::string_view serial, bool stalled);
    // How many transfers wait on the device's stall now.
    std::size_t HeldTransfers(std::string_view serial) const;

    void AddChangeSink(ChangeSink* sink);
    void RemoveChangeSink(ChangeSink* sink);

    // The driver's side.
    std::vector<os::DeviceInterface> ListInterfaces(const os::Guid& interfaceClass) const;
    std::uint32_t Open(std::string_view path, std::uint32_t flags, PortSink* sink,
                       std::uint64_t* port);
    std::uint32_t Close(std::uint64_t port);
    // A transfer waits only while its device is stalled: up to `waitMs`, or until
    // `*abandoned` is true and CancelTransfers (or anything else that ends waits) is called
    // (kErrorOperationAborted: nothing moved). A transfer abandoned before it had to wait
    // moves as usual: the caller learns the true result.
    std::uint32_t Write(std::uint64_t port, std::span<const std::uint8_t> frame,
                        std::uint32_t* written, std::uint32_t waitMs = os::kInfinite,
                        const std::atomic<bool>* abandoned = nullptr);
    std::uint32_t Read(std::uint64_t port, std::uint8_t* buffer, std::uint32_t size,
                       std::uint32_t* read, std::uint32_t waitMs = os::kInfinite,
                       const std::atomic<bool>* abandoned = nullptr);
    // Ends the transfers pending on `port` now with kErrorOperationAborted.
    void CancelTransfers(std::uint64_t port);
    // `in` is null when the caller passed no buffer (`inLength` still counts). The gen-1
    // serial code writes into `in`. For the registration codes, any non-zero handle value
    // (4 or 8 bytes) registers; the frontend keeps the event itself.
    std::uint32_t IoControl(std::uint64_t port, std::uint32_t code, std::uint8_t* in,
                            std::uint32_t inLength, std::uint8_t* out, std::uint32_t outLength,
                            std::uint32_t* returned);
    // The gen-1 named event: `name` is the device path without "\\?\".
    std::uint32_t OpenNamedEvent(std::string_view name, NamedEventSink* sink, std::uint64_t* id);
    void CloseNamedEvent(std::uint64_t id);

    // Paths of a device (SetupAPI form) and instance id.
    static std::string DevicePath(const DeviceSpec& spec);
    static std::string InstanceId(const DeviceSpec& spec);
    static const os::Guid& InterfaceClass(const DeviceSpec& spec);

private:
    struct Device;
    struct Port;
    class Link;

    Device* FindPresent(std::string_view serial) const;
    std::uint32_t LivePort(std::uint64_t port, Port*& found);
    std::uint32_t WaitUnstalled(std::unique_lock<std::mutex>& lock, std::uint64_t port,
                                std::uint32_t waitMs, const std::atomic<bool>* abandoned,
                                Port*& found);
    // Bytes for the host; the data sinks to signal are collected, for SignalAfterUnlock.
    void Deliver(Device& device, std::span<const std::uint8_t> bytes);
    void SignalData(Device& device);
    // Data signals collected under the lock, made after it is released (a receiver that
    // wakes then does not find the lock still held). Counted while under way, so Close of a
    // port waits for a signal to its sink that was collected before.
    struct DataSignals {
        std::vector<PortSink*> ports;
        std::vector<NamedEventSink*> named;
        bool Empty() const { return ports.empty() && named.empty(); }
        void SignalAndClear();
    };
    // What one transfer signals after its unlock, on the transfer's own stack: no allocation
    // while it fits (the collection keeps its storage in the hub). Not a thread_local: the
    // mingw-w64 runtime frees a thread's thread_local storage before it runs their
    // destructors, so one with a destructor frees whatever that memory holds by then.
    struct SignalsToSend {
        static constexpr std::size_t kRoom = 8;
        std::array<PortSink*, kRoom> ports{};
        std::array<NamedEventSink*, kRoom> named{};
        std::size_t portCount = 0;
        std::size_t namedCount = 0;
        DataSignals more; // beyond kRoom
    };
    void CollectDataSignals(Device& device);
    // Under the lock: takes what was collected into `out` (counted as under way if any).
    void TakeDataSignals(SignalsToSend& out);
    // Without the lock: signals what `out` holds.
    void SignalAfterUnlock(SignalsToSend& out);
    // Under the lock, for deliveries outside a transfer (power-up, power-down): signals what
    // was collected at once. Nothing collected stays behind an unlock.
    void SignalCollectedNow();
    // Without the lock: returns once no collected signal is under way.
    void WaitForSignals() const;
    void SetTxState(Device& device, std::uint32_t state);
    void ReleaseForgotten();

    mutable std::mutex m_mutex;
    std::condition_variable m_transfers;            // a stall ended, a cancel, a close, an unplug
    std::vector<std::unique_ptr<Device>> m_devices; // plug order
    std::map<std::uint64_t, Port> m_ports;
    struct NamedEntry {
        Device* device;
        std::uint64_t instance;
        NamedEventSink* sink;
    };
    std::map<std::uint64_t, NamedEntry> m_namedEvents;
    std::vector<ChangeSink*> m_changeSinks;
    std::uint64_t m_nextId = 1;
    DataSignals m_dataSignals;
    std::atomic<std::uint32_t> m_signalsUnderWay{0};
};

} // namespace sim
