// A device bus that hands every call to another one. Test wrappers derive from it, put their
// own port around each opened one (WrapPort) and override only the calls they watch.
#pragma once

#include "os/device_bus.h"

#include <memory>
#include <utility>

// Every override calls the same member of m_inner with the same arguments and returns its result.
// A derived port overrides the calls it watches and can call the base version to keep the real
// behaviour. The wrapped port is owned here and must not be null.
class ForwardingPort : public os::DevicePort {
public:
    explicit ForwardingPort(std::unique_ptr<os::DevicePort> inner) : m_inner(std::move(inner)) {}
    os::NativeHandle NotifyHandle() const override { return m_inner->NotifyHandle(); }
    bool IsOverlapped() const override { return m_inner->IsOverlapped(); }
    std::uint32_t Write(const void* data, std::uint32_t length, std::uint32_t* n) override {
        return m_inner->Write(data, length, n);
    }
    std::uint32_t Read(void* buffer, std::uint32_t size, std::uint32_t* n) override {
        return m_inner->Read(buffer, size, n);
    }
    std::uint32_t WriteOverlapped(const void* data, std::uint32_t length, os::Event& done,
                                  std::uint32_t ms, std::uint32_t* n) override {
        return m_inner->WriteOverlapped(data, length, done, ms, n);
    }
    std::uint32_t ReadOverlapped(void* buffer, std::uint32_t size, os::Event& done,
                                 std::uint32_t ms, std::uint32_t* n) override {
        return m_inner->ReadOverlapped(buffer, size, done, ms, n);
    }
    std::uint32_t IoControl(std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                            std::uint32_t outLength, std::uint32_t* returned) override {
        return m_inner->IoControl(code, in, inLength, out, outLength, returned);
    }
    std::uint32_t IoControlOverlapped(std::uint32_t code, void* in, std::uint32_t inLength,
                                      void* out, std::uint32_t outLength, std::uint32_t* returned,
                                      os::Event& done, std::uint32_t ms) override {
        return m_inner->IoControlOverlapped(code, in, inLength, out, outLength, returned, done, ms);
    }
    void Cancel() override { m_inner->Cancel(); }
    std::uint32_t Close() override { return m_inner->Close(); }
    bool IsOpen() const override { return m_inner->IsOpen(); }

protected:
    // The member is protected so that derived ports can reach the wrapped port directly.
    std::unique_ptr<os::DevicePort> m_inner;
};

// Holds the inner bus through a shared_ptr, so the inner bus lives as long as any wrapper around
// it. Every call except Open goes straight through.
class ForwardingBus : public os::DeviceBus {
public:
    explicit ForwardingBus(std::shared_ptr<os::DeviceBus> inner) : m_inner(std::move(inner)) {}

    std::vector<os::DeviceInterface> ListInterfaces(const os::Guid& interfaceClass) override {
        return m_inner->ListInterfaces(interfaceClass);
    }
    // Only a successful open is wrapped. On failure, the null result and the error the inner bus
    // wrote to *error pass back unchanged, and WrapPort is not called.
    std::unique_ptr<os::DevicePort> Open(std::string_view path, std::uint32_t flags,
                                         std::uint32_t* error) override {
        std::unique_ptr<os::DevicePort> port = m_inner->Open(path, flags, error);
        if (!port)
            return nullptr;
        return WrapPort(std::move(port));
    }
    std::unique_ptr<os::NamedEvent> OpenNamedEvent(std::string_view name) override {
        return m_inner->OpenNamedEvent(name);
    }
    // Subscriptions are made on the inner bus itself, so change notifications come from it
    // directly and never pass through this wrapper.
    std::unique_ptr<os::DeviceChangeSubscription>
    SubscribeInterfaceClass(const os::Guid& interfaceClass,
                            os::DeviceChangeCallback callback) override {
        return m_inner->SubscribeInterfaceClass(interfaceClass, std::move(callback));
    }
    std::unique_ptr<os::DeviceChangeSubscription>
    SubscribeHandle(os::NativeHandle portHandle, os::DeviceChangeCallback callback) override {
        return m_inner->SubscribeHandle(portHandle, std::move(callback));
    }

protected:
    // Receives ownership of a non-null opened port and returns the port the caller sees. Every
    // concrete bus must supply this.
    virtual std::unique_ptr<os::DevicePort> WrapPort(std::unique_ptr<os::DevicePort> port) = 0;

    std::shared_ptr<os::DeviceBus> m_inner;
};
