// A virtual device on the in-process bus for the driver's transmit and receive paths: it
// records every device write, can echo the records it gets, and can hold a write pending
// (a device that does not complete it) until the port's wait expires.
#pragma once

#include "driver.h"
#include "driver_settings.h"
#include "forwarding_bus.h"
#include "registry_fixture.h"

#include "devlink/rv_device.h"
#include "os/device_bus.h"
#include "os/time.h"
#include "sim/firmware.h"
#include "sim/hub.h"
#include "sim/virtual_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kSerial = "000512";

// The records of one device write.
inline std::vector<Bytes> SplitRecords(const Bytes& frame) {
    std::vector<Bytes> records;
    for (std::size_t at = 0; at < frame.size() && frame[at] != 0;) {
        const std::size_t length = std::min<std::size_t>(frame[at], frame.size() - at);
        records.emplace_back(frame.begin() + at, frame.begin() + at + length);
        at += length;
    }
    return records;
}

// The runtime firmware as far as these paths see it.
class PathsDevice : public sim::Firmware {
public:
    void OnHostFrame(sim::DeviceLink& link, std::span<const std::uint8_t> frame) override {
        Bytes bytes(frame.begin(), frame.end());
        {
            std::lock_guard lock(m_mutex);
            m_writes.push_back(bytes);
        }
        m_cv.notify_all();
        if (!echo.load())
            return;
        // Everything but the channel's own set-up records comes back, in one piece.
        Bytes back;
        for (const Bytes& record : SplitRecords(bytes)) {
            if (record.size() >= 3 && record[1] != 0xFF)
                back.insert(back.end(), record.begin(), record.end());
        }
        if (!back.empty())
            link.SendToHost(back);
    }

    std::vector<Bytes> Writes() const {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }
    void ClearWrites() {
        std::lock_guard lock(m_mutex);
        m_writes.clear();
    }
    // Waits (generously) until at least `count` writes have come.
    bool WaitWrites(std::size_t count, std::uint32_t ms = 10000) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return m_writes.size() >= count; });
    }
    // Every record written so far, in order.
    std::vector<Bytes> Records() const {
        std::vector<Bytes> all;
        for (const Bytes& write : Writes())
            for (Bytes& record : SplitRecords(write))
                all.push_back(std::move(record));
        return all;
    }

    std::atomic<bool> echo{false};

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Bytes> m_writes;
};

// A bus in front of the virtual bus whose ports can hold overlapped writes: while `hold` is
// set a write stays pending until its wait expires and is then cancelled (nothing moved),
// as the port's contract says. It notes the waits that the writers asked for.
class HoldBus : public ForwardingBus {
public:
    explicit HoldBus(std::shared_ptr<os::DeviceBus> inner) : ForwardingBus(std::move(inner)) {}

    std::atomic<bool> hold{false};
    std::atomic<int> cancelledWrites{0};
    std::atomic<int> writesInFlight{0};
    std::atomic<int> overlappingWrites{0};
    std::atomic<std::uint32_t> lastWriteWaitMs{0};
    std::atomic<std::uint64_t> bytesRead{0};

private:
    std::unique_ptr<os::DevicePort> WrapPort(std::unique_ptr<os::DevicePort> port) override {
        return std::make_unique<Port>(*this, std::move(port));
    }

    class Port : public ForwardingPort {
    public:
        Port(HoldBus& bus, std::unique_ptr<os::DevicePort> inner)
            : ForwardingPort(std::move(inner)), m_bus(bus) {}
        std::uint32_t WriteOverlapped(const void* data, std::uint32_t length, os::Event& done,
                                      std::uint32_t ms, std::uint32_t* n) override {
            if (m_bus.writesInFlight.fetch_add(1) != 0)
                ++m_bus.overlappingWrites;
            m_bus.lastWriteWaitMs.store(ms);
            std::uint32_t result;
            if (m_bus.hold.load()) {
                // Pending until the wait expires; then cancelled, having moved nothing.
                done.Reset();
                os::Event never(os::Event::Mode::ManualReset);
                never.Wait(ms);
                *n = 0;
                ++m_bus.cancelledWrites;
                done.Set();
                result = os::kErrorOperationAborted;
            } else {
                result = m_inner->WriteOverlapped(data, length, done, ms, n);
            }
            --m_bus.writesInFlight;
            return result;
        }
        std::uint32_t ReadOverlapped(void* buffer, std::uint32_t size, os::Event& done,
                                     std::uint32_t ms, std::uint32_t* n) override {
            const std::uint32_t result = m_inner->ReadOverlapped(buffer, size, done, ms, n);
            m_bus.bytesRead += *n;
            return result;
        }

    private:
        HoldBus& m_bus;
    };
};

// The driver's registry key with the given transmit values (text lines of a REGEDIT4 file).
inline std::string TransmitSettings(const std::string& values) {
    return DriverSettings(RegString("Dll", "C:\\Tarnic\\TnVelaRV.dll") + values);
}

inline bool WaitUntil(const std::function<bool()>& done, std::uint32_t ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline Bytes Record(std::uint8_t length, std::uint8_t group, std::uint8_t identifier,
                    std::uint8_t fill = 0) {
    Bytes record(length, fill);
    record[0] = length;
    record[1] = group;
    record[2] = identifier;
    return record;
}

// One virtual device opened the way the driver opens it, for the channels under test.
class PathsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_hub = std::make_shared<sim::Hub>();
        m_bus = sim::VirtualBus::Create(m_hub);
        m_hold = std::make_shared<HoldBus>(m_bus);
        m_device = std::make_shared<PathsDevice>();
        ASSERT_TRUE(m_bus->Plug(std::string("pid=0x09,serial=") + kSerial, m_device));
        os::SetSystemDeviceBus(m_hold);
    }
    void TearDown() override { os::SetSystemDeviceBus(nullptr); }

    // Opens the device as the open procedure does.
    void OpenDevice(CRVDevice& device) {
        ASSERT_TRUE(device.Open(0xA0, 0));
        ASSERT_TRUE(device.CreateEvents());
        ASSERT_TRUE(device.HasDataEvent());
    }
    // The transmit channel's set-up steps over `device`.
    bool SetUpTx(CTxChannel& tx, CRVDevice& device) {
        return tx.SetDriverHandle(device.Port()) && tx.InitThreadTx() &&
               tx.RegisterEventTxState() && tx.SetupInterFrameTime() && tx.SetupFlowControl();
    }
    void SendToHost(const Bytes& bytes) { m_bus->GetHub().SendToHost(kSerial, bytes); }
    void SetTxState(std::uint32_t state) { m_bus->GetHub().SetTxState(kSerial, state); }

    std::shared_ptr<sim::Hub> m_hub;
    std::shared_ptr<sim::VirtualBus> m_bus;
    std::shared_ptr<HoldBus> m_hold;
    std::shared_ptr<PathsDevice> m_device;
};
