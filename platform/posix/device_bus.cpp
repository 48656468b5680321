// The device bus on posix: there is no kernel driver, devices come from the simulator.
#include "os/device_bus.h"
#include "../common/device_bus_internal.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace os {

std::string DefaultSimulatorAddress() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        return std::string("unix:") + runtime + "/velarv-sim.sock";
    // A folder of this user's own (0700): another user cannot take the name first.
    return "unix:/tmp/velarv-sim-" + std::to_string(::getuid()) + "/velarv-sim.sock";
}

std::string SimulatorKeyFile(std::uint16_t port) {
    const std::string name = "velarv-sim-" + std::to_string(port) + ".key";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        return std::string(runtime) + "/" + name;
    return "/tmp/velarv-sim-" + std::to_string(::getuid()) + "/" + name;
}

namespace detail {

std::shared_ptr<DeviceBus> CreateDefaultDeviceBus() {
    return ConnectSimulatorBus(DefaultSimulatorAddress());
}

bool DefaultDeviceBusIsKernel() {
    return false;
}

} // namespace detail
} // namespace os
