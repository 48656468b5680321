// The device bus contract on Linux: the in-process bus and the simulator client over a Unix
// socket and over loopback TCP.
#include "bus_backends.h"
#include "bus_contract.h"

namespace bustest {

using Backends = ::testing::Types<VirtualBackend, UnixClientBackend, TcpClientBackend>;
INSTANTIATE_TYPED_TEST_SUITE_P(Bus, BusContract, Backends, BackendName);
INSTANTIATE_TYPED_TEST_SUITE_P(Bus, BusWithoutDevices, Backends, BackendName);

} // namespace bustest
