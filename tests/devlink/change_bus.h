// A device bus that only delivers device changes, on the test's command, so notifier tests
// can say exactly which registration hears what.
#pragma once

#include "os/device_bus.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// Stands in for a device bus while a test runs. It lists no interfaces, opens no port and gives no
// named event. Callbacks run only when the test calls RemoveInterface or RemoveHandle, and each
// subscriber's token removes its entry when it is destroyed.
class ChangeBus : public os::DeviceBus {
public:
    // byHandle chooses which key Deliver compares: handle for SubscribeHandle entries, guid for
    // SubscribeInterfaceClass entries. The other key keeps its empty value.
    struct Entry {
        bool byHandle;
        os::Guid guid;
        os::NativeHandle handle;
        os::DeviceChangeCallback callback;
    };

    std::vector<os::DeviceInterface> ListInterfaces(const os::Guid&) override { return {}; }
    // Every open fails and writes kErrorFileNotFound through error, so error must not be null.
    std::unique_ptr<os::DevicePort> Open(std::string_view, std::uint32_t,
                                         std::uint32_t* error) override {
        *error = os::kErrorFileNotFound;
        return nullptr;
    }
    std::unique_ptr<os::NamedEvent> OpenNamedEvent(std::string_view) override { return nullptr; }

    std::unique_ptr<os::DeviceChangeSubscription>
    SubscribeInterfaceClass(const os::Guid& interfaceClass,
                            os::DeviceChangeCallback callback) override {
        return Add(Entry{false, interfaceClass, os::kNoHandle, std::move(callback)});
    }
    std::unique_ptr<os::DeviceChangeSubscription>
    SubscribeHandle(os::NativeHandle portHandle, os::DeviceChangeCallback callback) override {
        return Add(Entry{true, {}, portHandle, std::move(callback)});
    }

    // The lock is taken because subscriptions can be added or destroyed on other threads while the
    // test polls.
    std::size_t Subscriptions() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_entries.size();
    }
    // Polls for up to 5 s until `count` registrations exist.
    bool WaitForSubscriptions(std::size_t count) {
        // 500 polls of 10 ms give the 5 s limit. Only an exact match ends the wait early, so a
        // count that rises past `count` keeps polling until the call returns false.
        for (int i = 0; i < 500; ++i) {
            if (Subscriptions() == count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A removal of an interface of `interfaceClass` with this path.
    void RemoveInterface(const os::Guid& interfaceClass, const char* path) {
        // The record holds the header at offset 0, the class GUID at 12 and the path from 28. The
        // vector starts zero-filled, which supplies the path's terminator. For example, the path
        // "abc" gives 28 + 3 + 1 = 32 bytes, and that size goes into the header.
        std::vector<std::uint8_t> record(28 + std::strlen(path) + 1, 0);
        os::DevBroadcastHdr header{static_cast<std::uint32_t>(record.size()),
                                   os::kDbtDevTypDeviceInterface, 0};
        std::memcpy(record.data(), &header, sizeof header);
        std::memcpy(record.data() + 12, &interfaceClass, sizeof interfaceClass);
        std::memcpy(record.data() + 28, path, std::strlen(path));
        // Only interface-class subscriptions whose guid equals interfaceClass hear this.
        Deliver(false, interfaceClass, os::kNoHandle, os::kDbtDeviceRemoveComplete, record.data());
    }
    // A completed removal of the device behind `handle`, as a handle record.
    void RemoveHandle(os::NativeHandle handle) {
        // The record is value-initialised, so every field not set below is zero.
        os::DevBroadcastHandle record{};
        record.dbch_size = sizeof record;
        record.dbch_devicetype = os::kDbtDevTypHandle;
        record.dbch_handle = handle;
        // Only handle subscriptions made for this exact handle hear this.
        Deliver(true, {}, handle, os::kDbtDeviceRemoveComplete, &record);
    }

private:
    // The token keeps a reference to the bus, so it must be destroyed before the bus. It must also
    // not be destroyed inside a callback, because Deliver already holds m_lock, and std::mutex
    // cannot be locked twice by one thread.
    class Subscription : public os::DeviceChangeSubscription {
    public:
        Subscription(ChangeBus& bus, int id) : m_bus(bus), m_id(id) {}
        ~Subscription() override {
            std::lock_guard<std::mutex> guard(m_bus.m_lock);
            m_bus.m_entries.erase(m_id);
        }

    private:
        ChangeBus& m_bus;
        int m_id;
    };

    // Ids come from ++m_next, so they start at 1 and are never reused. Erasing one token's entry
    // therefore never removes another's.
    std::unique_ptr<os::DeviceChangeSubscription> Add(Entry entry) {
        std::lock_guard<std::mutex> guard(m_lock);
        int id = ++m_next;
        m_entries.emplace(id, std::move(entry));
        return std::make_unique<Subscription>(*this, id);
    }

    // Callbacks run with m_lock held and in id order. A callback must not subscribe or drop a
    // subscription on this bus.
    void Deliver(bool byHandle, const os::Guid& guid, os::NativeHandle handle,
                 std::uint32_t eventCode, const void* record) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& [id, entry] : m_entries) {
            // Entries of the other kind are skipped, so a handle entry is never matched on its
            // empty guid, and an interface entry is never matched on kNoHandle.
            if (entry.byHandle != byHandle)
                continue;
            if (byHandle ? entry.handle == handle : entry.guid == guid)
                entry.callback(eventCode, record);
        }
    }

    std::mutex m_lock;
    std::map<int, Entry> m_entries;
    int m_next = 0;
};
