// What the daemon test needs of its operating system: the simulator's server with one virtual
// Vela RV (by default serial 000512 in its bootloader), this process's id and the bus
// address setting.
// One source per system (device_server_posix.cpp, device_server_win32.cpp), chosen by CMake.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

class DeviceServer {
public:
    DeviceServer();
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Starts the server with the device of `spec` (files it needs go into `dir`, its log
    // into dir/sim.log where it is a process); `address` gets its bus address.
    bool Start(const std::filesystem::path& dir, std::string& address,
               const std::string& spec = "pid=0x09,serial=000512");
    void Stop();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

int ProcessId();
// VELARV_DEVICE_BUS for the library under test; empty clears it.
void SetBusAddress(const std::string& address);
