// The simulator's server inside this process, on loopback TCP.
#include "device_server.h"

#include "sim/device_spec.h"
#include "sim/hub.h"
#include "sim/server.h"
#include "simfw/virtual_firmware.h"

#include <cstdlib>
#include <process.h>
#include <stdexcept>

namespace fs = std::filesystem;

struct DeviceServer::State {
    std::shared_ptr<sim::Hub> hub;
    std::unique_ptr<sim::Server> server;
};

DeviceServer::DeviceServer() : m_state(std::make_unique<State>()) {}

DeviceServer::~DeviceServer() {
    Stop();
}

// The directory goes unused since the server runs in this process; each step, from parsing the
// spec to starting the server, returns false on failure, and a later Start replaces the hub and
// server.
bool DeviceServer::Start(const fs::path&, std::string& address, const std::string& text) {
    sim::DeviceSpec spec;
    std::string error;
    if (!sim::ParseDeviceSpec(text, spec, error))
        return false;
    m_state->hub = std::make_shared<sim::Hub>();
    std::shared_ptr<simfw::VirtualFirmware> firmware;
    try {
        firmware = std::make_shared<simfw::VirtualFirmware>(m_state->hub, spec.serial,
                                                            simfw::SettingsFor(spec));
    } catch (const std::invalid_argument&) {
        return false; // a replay file that cannot be used
    }
    if (!m_state->hub->Plug(spec, firmware, &error))
        return false;
    m_state->server = std::make_unique<sim::Server>(m_state->hub);
    // Port 0 lets the system pick a free port, so the address is read back from the server once it
    // has started.
    if (!m_state->server->Listen("tcp:127.0.0.1:0", &error))
        return false;
    m_state->server->Start();
    address = m_state->server->Address();
    return true;
}

void DeviceServer::Stop() {
    if (m_state->server)
        m_state->server->Stop();
    // With the server reset, a second Stop, such as the destructor's, does nothing; the hub stays
    // until the next Start.
    m_state->server.reset();
}

int ProcessId() {
    return _getpid();
}

void SetBusAddress(const std::string& address) {
    _putenv_s("VELARV_DEVICE_BUS", address.c_str());
}
