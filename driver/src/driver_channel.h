// The device side of the driver: opening the device that an open record names, setting up
// the transmit channel, releasing it all again, and the device's frames for the host.
//
// No device access exists yet: an open finds no device and reports that to the host.
#pragma once

#include <cstdint>

class CDriver;

class CDriverChannel {
public:
    explicit CDriverChannel(CDriver& driver) : m_driver(driver) {}
    CDriverChannel(const CDriverChannel&) = delete;
    CDriverChannel& operator=(const CDriverChannel&) = delete;

    // Opens the device named by the open record and makes sure it runs the runtime
    // firmware. Posts the open-result record (except when the driver's own settings are
    // missing) and releases everything again on failure. True when the device is usable.
    bool DriverOpen(const std::uint8_t* record);

    // Sets up the transmit channel after a successful DriverOpen. On failure it writes one
    // trace line when `traceFailure` is set; the caller then fails the open.
    bool SetUpChannel(bool traceFailure);

    // Releases what DriverOpen acquired (receive thread, device, tray icon); nothing when
    // nothing is held.
    void TransferExit();

    // Copies the oldest device frame into `buffer`; false when none is waiting.
    bool RxBuffRead(std::uint8_t* buffer);

private:
    CDriver& m_driver;
};
