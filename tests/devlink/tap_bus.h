// A device bus in front of the virtual bus that counts the reads on its ports and lets a
// test act between them (deliver more device bytes, fail a read with a chosen error).
#pragma once

#include "forwarding_bus.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class TapBus : public ForwardingBus {
public:
    explicit TapBus(std::shared_ptr<os::DeviceBus> inner) : ForwardingBus(std::move(inner)) {}

    // Runs after every read with its number (1 for the first) and the bytes it returned.
    std::function<void(int number, std::uint32_t bytes)> afterRead;
    // The next read fails with this error (0: none).
    std::atomic<std::uint32_t> failNextRead{0};
    std::atomic<int> reads{0};

private:
    std::unique_ptr<os::DevicePort> WrapPort(std::unique_ptr<os::DevicePort> port) override {
        return std::make_unique<Port>(*this, std::move(port));
    }

    class Port : public ForwardingPort {
    public:
        Port(TapBus& bus, std::unique_ptr<os::DevicePort> inner)
            : ForwardingPort(std::move(inner)), m_bus(bus) {}
        std::uint32_t Read(void* buffer, std::uint32_t size, std::uint32_t* n) override {
            return Tap(m_inner->Read(buffer, size, n), n);
        }
        std::uint32_t ReadOverlapped(void* buffer, std::uint32_t size, os::Event& done,
                                     std::uint32_t ms, std::uint32_t* n) override {
            return Tap(m_inner->ReadOverlapped(buffer, size, done, ms, n), n);
        }

    private:
        std::uint32_t Tap(std::uint32_t result, std::uint32_t* n) {
            if (std::uint32_t error = m_bus.failNextRead.exchange(0); error != 0) {
                *n = 0;
                result = error;
            }
            int number = ++m_bus.reads;
            if (m_bus.afterRead)
                m_bus.afterRead(number, *n);
            return result;
        }

        TapBus& m_bus;
    };
};
