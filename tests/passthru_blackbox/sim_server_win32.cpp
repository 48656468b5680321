#include "sim_server.h"

#include "sim/device_spec.h"
#include "sim/hub.h"
#include "sim/server.h"
#include "simfw/virtual_firmware.h"

#include <cstdlib>
#include <memory>
#include <process.h>

namespace passthrutest {

struct SimServer::State {
    std::shared_ptr<sim::Hub> hub;
    std::unique_ptr<sim::Server> server;
};

SimServer::SimServer() : m_state(new State) {}

SimServer::~SimServer() {
    Stop();
    delete m_state;
}

bool SimServer::Start(const std::filesystem::path&, const std::vector<std::string>& specs,
                      std::string& address) {
    m_state->hub = std::make_shared<sim::Hub>();
    std::weak_ptr<sim::Hub> weak = m_state->hub;
    for (const auto& text : specs) {
        sim::DeviceSpec spec;
        std::string error;
        if (!sim::ParseDeviceSpec(text, spec, error))
            return false;
        auto firmware =
            std::make_shared<simfw::VirtualFirmware>(weak, spec.serial, simfw::SettingsFor(spec));
        if (!m_state->hub->Plug(spec, firmware, &error))
            return false;
    }
    m_state->server = std::make_unique<sim::Server>(m_state->hub);
    std::string error;
    if (!m_state->server->Listen("tcp:127.0.0.1:0", &error))
        return false;
    m_state->server->Start();
    address = m_state->server->Address();
    return true;
}

bool SimServer::Unplug(const std::string& serial) {
    return m_state->hub && m_state->hub->Unplug(serial);
}

void SimServer::Stop() {
    if (m_state->server)
        m_state->server->Stop();
    m_state->server.reset();
    m_state->hub.reset();
}

void SetEnvironment(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
}

int ProcessId() {
    return _getpid();
}

void BalloonWatch::Start() {}

std::optional<std::string> BalloonWatch::Stop() {
    return std::nullopt;
}

} // namespace passthrutest
