// Builds against the installed Vela RV libraries the way another project would and runs one
// driver session and one PassThru session against a virtual Vela RV (velarv-sim).
//
//   velarv_consumer [PASSTHRU_KEY]
//
// Exit status 0 when every expected record came back, 1 otherwise.
#include "consumer.h"

#include <tnvelarv/tnobject.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

extern "C" double NowSeconds(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

int g_event = -1;

TNOBJECT Record(std::initializer_list<std::uint8_t> bytes) {
    TNOBJECT record{};
    std::memcpy(&record, bytes.begin(), bytes.size());
    return record;
}

void Print(const char* what, const TNOBJECT& record) {
    std::printf("driver: %s", what);
    for (unsigned i = 0; i < record.length && i < 24; ++i)
        std::printf(" %02x", reinterpret_cast<const std::uint8_t*>(&record)[i]);
    std::printf(record.length > 24 ? " ...\n" : "\n");
}

bool Write(const TNOBJECT& record) {
    const std::uint16_t result = TNWROBJECT(&record);
    Print(result == TNERR_OK ? "wr" : "wr refused", record);
    return result == TNERR_OK;
}

// The next record of this group and identifier, waiting on the event for up to 20 s; other
// records (the device's own reports) are shown and passed over.
bool ReadUntil(std::uint8_t group, std::uint8_t identifier, TNOBJECT& record) {
    const double deadline = NowSeconds() + 20.0;
    while (NowSeconds() < deadline) {
        if (TNRDOBJECT(&record) == TNERR_OK) {
            Print("rd", record);
            if (record.group == group && record.identifier == identifier)
                return true;
            continue;
        }
        pollfd p{g_event, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            std::uint64_t count = 0;
            if (read(g_event, &count, sizeof count) < 0)
                usleep(10000);
        }
    }
    std::printf("driver: no record %02x %02x within 20 s\n", group, identifier);
    return false;
}

bool DriverSession() {
    g_event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (g_event < 0 || TNSETEVENT(reinterpret_cast<void*>(static_cast<std::intptr_t>(g_event))) !=
                           TNERR_OK) {
        std::printf("driver: no event\n");
        return false;
    }
    TNOBJECT in{};
    // Open on device index 0 with the default firmware file: the driver loads it from its
    // home folder (the folder of "Dll") into the device.
    TNOBJECT open{};
    open.length = 0x1E;
    open.identifier = TNID_OPEN;
    if (!Write(open) || !ReadUntil(TNGROUP_DRIVER, TNID_OPEN_RESULT, in))
        return false;
    if (in.length != TNOPEN_RESULT_LENGTH || in.data[0] != 0) {
        std::printf("driver: the open failed: \"%.80s\"\n", reinterpret_cast<char*>(in.data));
        return false;
    }
    // K-line: start a diagnostic session (10 89); the vehicle answers 50 89.
    if (!Write(Record({0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89})) || !ReadUntil(0xF0, 0x2B, in))
        return false;
    // Bytes 8 and 9: receive error flag and count; the bytes follow three apart.
    const std::uint8_t* r = reinterpret_cast<const std::uint8_t*>(&in);
    if (in.length < 16 || r[8] != 0 || r[9] != 2 || r[12] != 0x50 || r[15] != 0x89) {
        std::printf("driver: not the K-line answer 50 89\n");
        return false;
    }
    // CAN: tester present to 0x7E0, answered from 0x7E8 with 02 7E 00.
    if (!Write(Record({0x11, 0xF1, 0x20, 0x00, 0xE0, 0x07, 0x00, 0x00, 0x08, 0x02, 0x3E, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00})) ||
        !ReadUntil(0xF1, 0x21, in))
        return false;
    // Bytes 4 to 7: the CAN id; 8: the count; then the data.
    if (in.length != 0x11 || r[4] != 0xE8 || r[5] != 0x07 || r[8] != 8 || r[9] != 0x02 ||
        r[10] != 0x7E) {
        std::printf("driver: not the CAN answer from 0x7E8\n");
        return false;
    }
    // Close; the driver closes on its own thread, after that the channel refuses records.
    TNOBJECT close{};
    close.length = 3;
    close.identifier = TNID_CLOSE;
    if (!Write(close))
        return false;
    const TNOBJECT probe = Record({0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89});
    std::uint16_t after = TNERR_OK;
    for (const double deadline = NowSeconds() + 10.0; NowSeconds() < deadline;) {
        usleep(100000);
        while (TNRDOBJECT(&in) == TNERR_OK)
            Print("rd", in);
        if ((after = TNWROBJECT(&probe)) == TNERR_CHANNEL_OPEN)
            break;
    }
    std::printf("driver: a record after the close: %u\n", after);
    TNSETEVENT(nullptr);
    ::close(g_event);
    return after == TNERR_CHANNEL_OPEN;
}

} // namespace

int main(int argc, char** argv) {
    const char* key = argc > 1 ? argv[1] : "Software\\Norda Velmar GmbH\\Vela RV\\PassThru";
    const bool driver = DriverSession();
    std::printf("driver session: %s\n", driver ? "ok" : "FAILED");
    const bool passthru = PassThruSession(key) != 0;
    std::printf("passthru session: %s\n", passthru ? "ok" : "FAILED");
    return driver && passthru ? 0 : 1;
}
