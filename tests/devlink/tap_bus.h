// A device bus in front of the virtual bus that counts the reads on its ports and lets a
// test act between them (deliver more device bytes, fail a read with a chosen error).
#pragma once

#include "os/device_bus.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class TapBus : public os::DeviceBus {
public:
    explicit TapBus(std::shared_ptr<os::DeviceBus> inner) : m_inner(std::move(inner)) {}

    // Runs after every read with its number (1 for the first) and the bytes it returned.
    std::function<void(int number, std::uint32_t bytes)> afterRead;
    // The next read fails with this error (0: none).
    std::atomic<std::uint32_t> failNextRead{0};
    std::atomic<int> reads{0};

    std::vector<os::DeviceInterface> ListInterfaces(const os::Guid& interfaceClass) override {
        return m_inner->ListInterfaces(interfaceClass);
    }
    std::unique_ptr<os::DevicePort> Open(std::string_view path, std::uint32_t flags,
                                         std::uint32_t* error) override {
        std::unique_ptr<os::DevicePort> port = m_inner->Open(path, flags, error);
        if (!port)
            return nullptr;
        return std::make_unique<Port>(*this, std::move(port));
    }
    std::unique_ptr<os::NamedEvent> OpenNamedEvent(std::string_view name) override {
        return m_inner->OpenNamedEvent(name);
    }
    std::unique_ptr<os::DeviceChangeSubscription>
    SubscribeInterfaceClass(const os::Guid& interfaceClass,
                            os::DeviceChangeCallback callback) override {
        return m_inner->SubscribeInterfaceClass(interfaceClass, std::move(callback));
    }
    std::unique_ptr<os::DeviceChangeSubscription>
    SubscribeHandle(os::NativeHandle portHandle, os::DeviceChangeCallback callback) override {
        return m_inner->SubscribeHandle(portHandle, std::move(callback));
    }

private:
    class Port : public os::DevicePort {
    public:
        Port(TapBus& bus, std::unique_ptr<os::DevicePort> inner)
            : m_bus(bus), m_inner(std::move(inner)) {}
        os::NativeHandle NotifyHandle() const override { return m_inner->NotifyHandle(); }
        bool IsOverlapped() const override { return m_inner->IsOverlapped(); }
        std::uint32_t Write(const void* data, std::uint32_t length, std::uint32_t* n) override {
            return m_inner->Write(data, length, n);
        }
        std::uint32_t Read(void* buffer, std::uint32_t size, std::uint32_t* n) override {
            return Tap(m_inner->Read(buffer, size, n), n);
        }
        std::uint32_t WriteOverlapped(const void* data, std::uint32_t length, os::Event& done,
                                      std::uint32_t ms, std::uint32_t* n) override {
            return m_inner->WriteOverlapped(data, length, done, ms, n);
        }
        std::uint32_t ReadOverlapped(void* buffer, std::uint32_t size, os::Event& done,
                                     std::uint32_t ms, std::uint32_t* n) override {
            return Tap(m_inner->ReadOverlapped(buffer, size, done, ms, n), n);
        }
        std::uint32_t IoControl(std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                                std::uint32_t outLength, std::uint32_t* returned) override {
            return m_inner->IoControl(code, in, inLength, out, outLength, returned);
        }
        std::uint32_t IoControlOverlapped(std::uint32_t code, void* in, std::uint32_t inLength,
                                          void* out, std::uint32_t outLength,
                                          std::uint32_t* returned, os::Event& done,
                                          std::uint32_t ms) override {
            return m_inner->IoControlOverlapped(code, in, inLength, out, outLength, returned, done,
                                                ms);
        }
        void Cancel() override { m_inner->Cancel(); }
        std::uint32_t Close() override { return m_inner->Close(); }
        bool IsOpen() const override { return m_inner->IsOpen(); }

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
        std::unique_ptr<os::DevicePort> m_inner;
    };

    std::shared_ptr<os::DeviceBus> m_inner;
};
