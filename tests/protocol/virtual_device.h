// One virtual Vela RV on the in-process bus, with a tap that keeps every frame the host
// writes, and a sleep hook that records the pauses instead of waiting them out (the 1 ms
// pauses of the read loops still pass real time, so a device answering late can catch up).
#pragma once

#include "forwarding_bus.h"

#include "devlink/rv_device.h"
#include "os/device_bus.h"
#include "os/time.h"
#include "sim/virtual_bus.h"
#include "simfw/virtual_firmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// Sits between the host and the virtual bus: every port it opens is wrapped so that each write is
// stored whole before being passed on, and each read is counted. Ports may run on other threads
// than the test, so the frame list is guarded by a mutex and the read count is atomic.
class WireTap : public ForwardingBus {
public:
    explicit WireTap(std::shared_ptr<os::DeviceBus> inner) : ForwardingBus(std::move(inner)) {}

    // Returns a copy taken under the lock, so the caller can inspect it while writes go on.
    std::vector<Bytes> Frames() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_frames;
    }
    // Counts stored frames equal to `frame` byte for byte, length included.
    std::size_t CountFrames(const Bytes& frame) const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return static_cast<std::size_t>(std::count(m_frames.begin(), m_frames.end(), frame));
    }
    // Reads the host asked of the device.
    std::size_t Reads() const { return m_reads; }
    // Each call stores one entry, so a frame written in two calls shows up as two entries.
    void Record(const void* data, std::uint32_t length) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_frames.emplace_back(bytes, bytes + length);
    }

private:
    // Called for each port the inner bus opens; the wrapper holds a reference to this tap, so the
    // tap must outlive its ports.
    std::unique_ptr<os::DevicePort> WrapPort(std::unique_ptr<os::DevicePort> port) override {
        return std::make_unique<Port>(*this, std::move(port));
    }

    class Port : public ForwardingPort {
    public:
        Port(WireTap& tap, std::unique_ptr<os::DevicePort> inner)
            : ForwardingPort(std::move(inner)), m_tap(tap) {}
        // The frame is stored before the inner write, so it is kept even when that write fails or
        // is cut short.
        std::uint32_t Write(const void* data, std::uint32_t length, std::uint32_t* n) override {
            m_tap.Record(data, length);
            return m_inner->Write(data, length, n);
        }
        std::uint32_t WriteOverlapped(const void* data, std::uint32_t length, os::Event& done,
                                      std::uint32_t ms, std::uint32_t* n) override {
            m_tap.Record(data, length);
            return m_inner->WriteOverlapped(data, length, done, ms, n);
        }
        // Only the count is kept; the bytes read are not stored.
        std::uint32_t Read(void* buffer, std::uint32_t size, std::uint32_t* n) override {
            ++m_tap.m_reads;
            return m_inner->Read(buffer, size, n);
        }
        std::uint32_t ReadOverlapped(void* buffer, std::uint32_t size, os::Event& done,
                                     std::uint32_t ms, std::uint32_t* n) override {
            ++m_tap.m_reads;
            return m_inner->ReadOverlapped(buffer, size, done, ms, n);
        }

    private:
        WireTap& m_tap;
    };

    mutable std::mutex m_mutex;
    std::vector<Bytes> m_frames;
    std::atomic<std::size_t> m_reads{0};
};

// The serial the fixture plugs in and OpenPassThru opens by.
inline constexpr const char* kSerial = "000512";

// A DownloadBlock in the flash form with its two-byte length.
inline bool IsFlashBlock(const Bytes& frame) {
    // Byte 2 must be 0x03, and the first two bytes, low byte first, must give the frame's own
    // size: 0B 00 03 followed by 8 bytes is 11 bytes long and matches. The shift binds before the
    // `|`.
    return frame.size() >= 3 && frame[2] == 0x03 && (frame[0] | frame[1] << 8) == int(frame.size());
}

// Counts the frames of a list that pass IsFlashBlock.
inline std::size_t FlashBlocks(const std::vector<Bytes>& frames) {
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), IsFlashBlock));
}

class VirtualDevice : public ::testing::Test {
protected:
    // Every test starts with a device of default settings. The hook records each pause under a
    // lock and returns at once for pauses above 2 ms; pauses of 2 ms or less still wait 5 ms of
    // real time.
    void SetUp() override {
        Plug(simfw::Settings{});
        os::SetSleepHook([this](std::uint32_t ms) {
            {
                std::lock_guard<std::mutex> guard(m_sleepMutex);
                m_sleeps.push_back(ms);
            }
            if (ms <= 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }
    // Both are global, so they are reset here; otherwise the next test would start with this
    // test's hook and bus.
    void TearDown() override {
        os::SetSleepHook({});
        os::SetSystemDeviceBus(nullptr);
    }

    // A fresh device (and bus) with these settings; device objects of the old one must be
    // closed first.
    void Plug(simfw::Settings settings) {
        // The system bus stays unset while the new hub, bus, tap and firmware are built, and is
        // set to the tap only once the device is plugged. If the plug fails, the ASSERT returns
        // before that, and the system bus stays unset.
        os::SetSystemDeviceBus(nullptr);
        m_hub = std::make_shared<sim::Hub>();
        m_bus = sim::VirtualBus::Create(m_hub);
        m_tap = std::make_shared<WireTap>(m_bus);
        m_firmware = std::make_shared<simfw::VirtualFirmware>(m_hub, kSerial, std::move(settings));
        ASSERT_TRUE(m_bus->Plug(std::string("pid=0x09,serial=") + kSerial, m_firmware));
        os::SetSystemDeviceBus(m_tap);
    }

    // The model of the firmware that was plugged last.
    simfw::DeviceModel& Model() { return m_firmware->Model(); }

    // A file path under VELARV_FIRMWARE_DIR.
    static std::string Image(const char* name) {
        return std::string(VELARV_FIRMWARE_DIR) + "/" + name;
    }

    // Returns a copy taken under the lock, since the hook can run on other threads.
    std::vector<std::uint32_t> Sleeps() {
        std::lock_guard<std::mutex> guard(m_sleepMutex);
        return m_sleeps;
    }
    // Whether some pause of exactly `ms` was asked for.
    bool Slept(std::uint32_t ms) {
        std::vector<std::uint32_t> sleeps = Sleeps();
        return std::find(sleeps.begin(), sleeps.end(), ms) != sleeps.end();
    }

    // A failing ASSERT here leaves only this helper; the calling test goes on unless it checks
    // HasFatalFailure.
    static void OpenDriver(CRVDevice& device) {
        ASSERT_TRUE(device.Open(CUsbDevice::kTypeMaskDriver, 0));
        ASSERT_TRUE(device.CreateEvents());
    }
    static void OpenUpdateTool(CRVDevice& device) {
        ASSERT_TRUE(device.Open(CUsbDevice::kTypeMaskUpdateTool, 0));
        ASSERT_TRUE(device.CreateEvents());
    }
    // Opens by product id 0x09 and the serial, without CreateEvents.
    static void OpenPassThru(CRVDevice& device) { ASSERT_TRUE(device.Open(0x09, kSerial)); }

    std::shared_ptr<sim::Hub> m_hub;
    std::shared_ptr<sim::VirtualBus> m_bus;
    std::shared_ptr<WireTap> m_tap;
    std::shared_ptr<simfw::VirtualFirmware> m_firmware;

private:
    std::mutex m_sleepMutex;
    std::vector<std::uint32_t> m_sleeps;
};

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa". An empty part is found at every position, text.size() + 1 times.
inline std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}
