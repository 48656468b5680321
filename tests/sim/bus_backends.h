// The device bus backends that reach virtual devices, as types for the typed contract suite.
#pragma once

#include "os/device_bus.h"
#include "os/device_bus_socket.h"
#include "sim/hub.h"
#include "sim/server.h"
#include "sim/virtual_bus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace bustest {

// The in-process bus of sim/.
class VirtualBackend {
public:
    void Start(std::shared_ptr<sim::Hub> hub) { m_bus = sim::VirtualBus::Create(std::move(hub)); }
    std::shared_ptr<os::DeviceBus> Bus() { return m_bus; }
    void Stop() { m_bus.reset(); }

private:
    std::shared_ptr<sim::VirtualBus> m_bus;
};

// The simulator client, talking to a velarv-sim server of this process.
template <bool UnixSocket> class ClientBackend {
public:
    void Start(std::shared_ptr<sim::Hub> hub) {
        m_server = std::make_unique<sim::Server>(std::move(hub));
        std::string error;
        ASSERT_TRUE(m_server->Listen(Address(), &error)) << error;
        m_server->Start();
        m_bus = os::ConnectSimulatorBus(m_server->Address());
    }
    std::shared_ptr<os::DeviceBus> Bus() { return m_bus; }
    void Stop() {
        m_bus.reset();
        if (m_server)
            m_server->Stop();
    }

private:
    static std::string Address() {
        if (!UnixSocket)
            return "tcp:127.0.0.1:0";
        std::random_device rd;
        return "unix:" + (std::filesystem::temp_directory_path() /
                          ("velarv-bus-" + std::to_string(rd()) + ".sock"))
                             .string();
    }

    std::unique_ptr<sim::Server> m_server;
    std::shared_ptr<os::DeviceBus> m_bus;
};

using UnixClientBackend = ClientBackend<true>;
using TcpClientBackend = ClientBackend<false>;

// Test names: the backend instead of its index.
struct BackendName {
    template <typename T> static std::string GetName(int) {
        if (std::is_same_v<T, VirtualBackend>)
            return "InProcess";
        if (std::is_same_v<T, UnixClientBackend>)
            return "ClientUnix";
        if (std::is_same_v<T, TcpClientBackend>)
            return "ClientTcp";
        return "Kernel";
    }
};

} // namespace bustest
