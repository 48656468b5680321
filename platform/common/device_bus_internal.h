// Private to the platform layer's device bus.
#pragma once

#include "os/device_bus.h"

#include <memory>

namespace os::detail {

// The bus used when VELARV_DEVICE_BUS is unset (per OS).
std::shared_ptr<DeviceBus> CreateDefaultDeviceBus();
// Whether that bus is the kernel driver (Windows) rather than a simulator client.
bool DefaultDeviceBusIsKernel();

} // namespace os::detail
