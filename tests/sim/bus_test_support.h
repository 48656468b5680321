// Helpers shared by the device bus tests: a recorder of device-change callbacks, the path
// parsing that the host software relies on, and a host's own event.
#pragma once

#include "os/device_bus.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bustest {

struct Notice {
    std::uint32_t code = 0;
    bool hasRecord = false;
    std::uint32_t size = 0;
    std::uint32_t type = 0;
    os::Guid guid{};
    std::string name; // type 5: text at offset 28
    os::NativeHandle handle = 0;
};

class Recorder {
public:
    os::DeviceChangeCallback Callback() {
        return [this](std::uint32_t code, const void* record) { Add(code, record); };
    }

    void Add(std::uint32_t code, const void* record) {
        Notice n;
        n.code = code;
        if (record) {
            n.hasRecord = true;
            os::DevBroadcastHdr hdr;
            std::memcpy(&hdr, record, sizeof hdr);
            n.size = hdr.dbch_size;
            n.type = hdr.dbch_devicetype;
            if (n.type == os::kDbtDevTypDeviceInterface) {
                const auto* bytes = static_cast<const char*>(record);
                std::memcpy(&n.guid, bytes + 12, sizeof n.guid);
                n.name = bytes + 28;
            } else if (n.type == os::kDbtDevTypHandle) {
                os::DevBroadcastHandle h;
                std::memcpy(&h, record, sizeof h);
                n.handle = h.dbch_handle;
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notices.push_back(n);
        m_cv.notify_all();
    }

    // Waits (generously) until at least `count` notices came; returns what there is.
    std::vector<Notice> WaitFor(std::size_t count, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::milliseconds(ms),
                      [&] { return m_notices.size() >= count; });
        return m_notices;
    }
    std::vector<Notice> Snapshot() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notices;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Notice> m_notices;
};

// The positions the enumeration code reads: product id after 21 characters, the serial run
// after 26 (device path); product id after 17, serial after 22 (instance id).
inline unsigned ProductIdAt(const std::string& text, std::size_t offset) {
    return static_cast<unsigned>(std::stoul(text.substr(offset, 4), nullptr, 16));
}
inline std::string DigitRunAt(const std::string& text, std::size_t offset) {
    std::string run;
    for (std::size_t i = offset; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        run += text[i];
    return run;
}

// Polls `condition` every 10 ms for up to `ms`.
template <typename F> bool Eventually(F condition, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Reads from `port` until `count` bytes have come or nothing more arrives in time.
inline std::vector<std::uint8_t> ReadAll(os::DevicePort& port, std::size_t count) {
    std::vector<std::uint8_t> got;
    Eventually([&] {
        std::uint8_t buffer[256];
        std::uint32_t n = 0;
        if (port.Read(buffer, sizeof buffer, &n) == os::kErrorSuccess)
            got.insert(got.end(), buffer, buffer + n);
        return got.size() >= count;
    });
    return got;
}

// An event made and closed the way a host does it, with raw system calls (per OS:
// bus_test_support_<os>.cpp).
class HostEvent {
public:
    HostEvent();
    ~HostEvent();
    HostEvent(const HostEvent&) = delete;
    HostEvent& operator=(const HostEvent&) = delete;

    bool IsValid() const { return m_handle != os::kNoHandle; }
    os::NativeHandle Handle() const { return m_handle; }
    // Closes the event and lets a new object of this process take over its number (a pipe's
    // write end on Linux, a new event on Windows). False when the system gave the new object
    // another number.
    bool CloseAndRecycle();
    // True when something signalled or wrote to the object that took over the number.
    bool RecycledWasWritten();

private:
    os::NativeHandle m_handle = os::kNoHandle;
    os::NativeHandle m_successor = os::kNoHandle; // what watches the recycled number
};

} // namespace bustest
