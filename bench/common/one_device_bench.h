// One virtual device with the given firmware on a fresh in-process bus, installed as the
// system's device bus with the sleep hook on (no pauses), for the whole run of a benchmark.
#pragma once

#include "os/device_bus.h"
#include "os/time.h"
#include "sim/virtual_bus.h"

#include <cstdlib>
#include <memory>

template <typename Firmware> struct OneDeviceBench {
    OneDeviceBench() {
        bus = sim::VirtualBus::Create();
        if (!bus->Plug("pid=0x09,serial=000512", std::make_shared<Firmware>()))
            std::abort();
        os::SetSystemDeviceBus(bus);
        os::SetSleepHook([](std::uint32_t) {});
    }
    ~OneDeviceBench() {
        os::SetSleepHook({});
        os::SetSystemDeviceBus(nullptr);
    }
    std::shared_ptr<sim::VirtualBus> bus;
};
