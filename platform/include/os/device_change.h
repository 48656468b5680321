// Building device-change records and delivering them to subscribers.
//
// The backends of the device bus that do not get WM_DEVICECHANGE from the system (the
// simulator client, the in-process virtual bus) post changes here; a thread of the
// dispatcher calls the matching subscribers one at a time, in posting order. The thread runs
// only while there are subscribers: the removal of the last one (outside a callback) ends it
// before it returns.
#pragma once

#include "os/device_bus.h"
#include "os/thread.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace os {

// A DevBroadcastDeviceInterfaceA record for `path` (dbcc_size = 28 + length + 1).
std::vector<std::uint8_t> MakeInterfaceRecord(const Guid& interfaceClass, std::string_view path);
// A DevBroadcastHandle record for the port `handle`, from the registration `notification`.
std::vector<std::uint8_t> MakeHandleRecord(NativeHandle handle, NativeHandle notification);
// The path form of notification records: "\\?\USB#VID_VVVV&PID_PPPP#<serial>#{guid}".
std::string NotificationPath(std::uint16_t vendorId, std::uint16_t productId,
                             std::string_view serial, const Guid& interfaceClass);

class DeviceChangeDispatcher : public std::enable_shared_from_this<DeviceChangeDispatcher> {
public:
    // What a change is about; a subscriber matches by the same kind and key.
    enum class Kind { DevNodes, Interface, Handle };
    struct Change {
        std::uint32_t eventCode = 0;
        Kind kind = Kind::DevNodes;
        Guid interfaceClass{};   // Kind::Interface
        std::string path;        // Kind::Interface, notification form
        NativeHandle handle = 0; // Kind::Handle
    };

    static std::shared_ptr<DeviceChangeDispatcher> Create();
    ~DeviceChangeDispatcher();

    // Queues a change for delivery; never blocks on a callback.
    void Post(Change change);

    std::unique_ptr<DeviceChangeSubscription> SubscribeInterfaceClass(const Guid& interfaceClass,
                                                                      DeviceChangeCallback cb);
    std::unique_ptr<DeviceChangeSubscription> SubscribeHandle(NativeHandle handle,
                                                              DeviceChangeCallback cb);
    // Number of live subscriptions (the simulator client stays connected while there are).
    std::size_t SubscriberCount() const;

    // Waits until every change posted so far has been delivered (tests); false on time-out.
    bool Flush(std::uint32_t ms);

private:
    struct Subscriber {
        std::uint64_t id;
        Kind kind;
        Guid interfaceClass;
        NativeHandle handle;
        DeviceChangeCallback callback;
    };
    class Registration;

    DeviceChangeDispatcher() = default;
    std::unique_ptr<DeviceChangeSubscription> Add(Subscriber subscriber);
    void Remove(std::uint64_t id);
    void Run();
    void StartLocked();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Change> m_queue;
    std::vector<Subscriber> m_subscribers;
    std::uint64_t m_nextId = 1;
    std::uint64_t m_running = 0; // id of the subscriber whose callback runs now
    bool m_busy = false;         // a change is being delivered
    static constexpr std::uint32_t kLastRemoveWaitMs = 2000;
    bool m_started = false; // a thread is inside Run()
    Thread m_thread;
};

} // namespace os
