// The device bus contract on Windows: the in-process bus, the simulator client over loopback
// TCP, and what the kernel driver backend shows without the interface's driver installed.
#include "bus_backends.h"
#include "bus_contract.h"

namespace bustest {

// The process's own bus when it is the kernel driver (VELARV_DEVICE_BUS unset), else none.
class KernelBackend {
public:
    void Start(std::shared_ptr<sim::Hub>) {
        os::SetSystemDeviceBus(nullptr);
        if (os::SystemDeviceBusIsKernel())
            m_bus = os::SystemDeviceBus();
    }
    std::shared_ptr<os::DeviceBus> Bus() { return m_bus; }
    void Stop() { m_bus.reset(); }

private:
    std::shared_ptr<os::DeviceBus> m_bus;
};

using DeviceBackends = ::testing::Types<VirtualBackend, TcpClientBackend>;
using AllBackends = ::testing::Types<VirtualBackend, TcpClientBackend, KernelBackend>;
INSTANTIATE_TYPED_TEST_SUITE_P(Bus, BusContract, DeviceBackends, BackendName);
INSTANTIATE_TYPED_TEST_SUITE_P(Bus, BusWithoutDevices, AllBackends, BackendName);

} // namespace bustest
