#include "driver_channel.h"

#include "driver.h"

bool CDriverChannel::DriverOpen(const std::uint8_t* record) {
    m_driver.SetDeviceIndex(record[3]);
    m_driver.DriverClose();
    m_driver.PostOpenResult("open failed, no VMRV device attached !?");
    return false;
}

// No transmit channel can be set up before the transmit path exists.
bool CDriverChannel::SetUpChannel(bool /*traceFailure*/) {
    return false;
}

void CDriverChannel::TransferExit() {}

bool CDriverChannel::RxBuffRead(std::uint8_t* /*buffer*/) {
    return false;
}
