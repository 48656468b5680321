/* A host of the TnVelaRV driver in C: opens the first Vela RV, asks the vehicle for a
 * diagnostic session over K-line, sends a CAN tester present, and closes the channel.
 * Records are read when the driver signals its event (an eventfd).
 *
 *   tnvelarv_host
 *
 * Exit status 0 when every expected record came back, 1 otherwise. */
#define _GNU_SOURCE
#include <tnvelarv/tnobject.h>

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

static int g_event = -1;

static double NowSeconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void Print(const char* what, const TNOBJECT* record) {
    const uint8_t* bytes = (const uint8_t*)record;
    unsigned i;
    printf("tnvelarv: %s", what);
    for (i = 0; i < record->length && i < 24; ++i)
        printf(" %02x", bytes[i]);
    printf(record->length > 24 ? " ...\n" : "\n");
}

/* Writes `length` bytes as one record. */
static int Write(const void* bytes, size_t length) {
    TNOBJECT record;
    uint16_t result;
    memset(&record, 0, sizeof record);
    memcpy(&record, bytes, length);
    result = TNWROBJECT(&record);
    Print(result == TNERR_OK ? "wr" : "wr refused", &record);
    return result == TNERR_OK;
}

/* The next record of this group and identifier, waiting on the event for up to 20 s; other
 * records (the device's own reports) are shown and passed over. */
static int ReadUntil(uint8_t group, uint8_t identifier, TNOBJECT* record) {
    const double deadline = NowSeconds() + 20.0;
    while (NowSeconds() < deadline) {
        struct pollfd p;
        uint64_t count;
        if (TNRDOBJECT(record) == TNERR_OK) {
            Print("rd", record);
            if (record->group == group && record->identifier == identifier)
                return 1;
            continue;
        }
        /* Nothing waiting: sleep until the driver signals, then reset the event. */
        p.fd = g_event;
        p.events = POLLIN;
        p.revents = 0;
        if (poll(&p, 1, 100) > 0 && read(g_event, &count, sizeof count) < 0)
            usleep(10000);
    }
    printf("tnvelarv: no record %02x %02x within 20 s\n", group, identifier);
    return 0;
}

static int Session(void) {
    static const uint8_t kline_request[] = {0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89};
    static const uint8_t can_request[] = {0x11, 0xF1, 0x20, 0x00, 0xE0, 0x07, 0x00, 0x00, 0x08,
                                          0x02, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const uint8_t close_record[TNCLOSE_LENGTH] = {TNCLOSE_LENGTH, TNGROUP_DRIVER, TNID_CLOSE};
    TNOPEN open;
    TNOBJECT in;
    TNOBJECT last;
    const uint8_t* r = (const uint8_t*)&in;
    const TNOPEN_RESULT* result = (const TNOPEN_RESULT*)(const void*)&last;
    double deadline;
    uint16_t after = TNERR_OK;

    /* Open the device at index 0 with the default firmware: the driver loads it from its
     * home folder (the folder of "Dll" in its settings) into the device when needed. */
    memset(&open, 0, sizeof open);
    open.length = TNOPEN_LENGTH;
    open.group = TNGROUP_DRIVER;
    open.identifier = TNID_OPEN;
    open.device_index = 0;
    if (!Write(&open, sizeof open))
        return 0;
    /* The open's result is waiting when TNWROBJECT returns. A firmware that was just started
     * may have posted an open result of its own before it: the last one is the open's. */
    memset(&last, 0, sizeof last);
    while (TNRDOBJECT(&in) == TNERR_OK) {
        Print("rd", &in);
        if (in.group == TNGROUP_DRIVER && in.identifier == TNID_OPEN_RESULT)
            last = in;
    }
    if (last.length != TNOPEN_RESULT_LENGTH || result->text[0] != '\0') {
        printf("tnvelarv: the open failed: \"%.80s\"\n", result->text);
        return 0;
    }

    /* K-line: start a diagnostic session (10 89); the vehicle answers 50 89. Bytes 8 and 9 of
     * the answer: receive error flag and count; the bytes follow three apart. */
    if (!Write(kline_request, sizeof kline_request) || !ReadUntil(0xF0, 0x2B, &in))
        return 0;
    if (in.length < 16 || r[8] != 0 || r[9] != 2 || r[12] != 0x50 || r[15] != 0x89) {
        printf("tnvelarv: not the K-line answer 50 89\n");
        return 0;
    }

    /* CAN: tester present to 0x7E0, answered from 0x7E8 with 02 7E 00. Bytes 4 to 7: the CAN
     * id; 8: the count; then the data. */
    if (!Write(can_request, sizeof can_request) || !ReadUntil(0xF1, 0x21, &in))
        return 0;
    if (in.length != 0x11 || r[4] != 0xE8 || r[5] != 0x07 || r[8] != 8 || r[9] != 0x02 ||
        r[10] != 0x7E) {
        printf("tnvelarv: not the CAN answer from 0x7E8\n");
        return 0;
    }

    /* Close: when TNWROBJECT returns, the channel is stopped and device records are refused. */
    if (!Write(close_record, sizeof close_record))
        return 0;
    for (deadline = NowSeconds() + 10.0; NowSeconds() < deadline;) {
        TNOBJECT probe;
        while (TNRDOBJECT(&in) == TNERR_OK)
            Print("rd", &in);
        memset(&probe, 0, sizeof probe);
        memcpy(&probe, kline_request, sizeof kline_request);
        if ((after = TNWROBJECT(&probe)) == TNERR_CHANNEL_OPEN)
            break;
        usleep(100000);
    }
    printf("tnvelarv: a record after the close: %u\n", after);
    return after == TNERR_CHANNEL_OPEN;
}

int main(void) {
    int ok;
    g_event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (g_event < 0 || TNSETEVENT((void*)(intptr_t)g_event) != TNERR_OK) {
        printf("tnvelarv: no event\n");
        return 1;
    }
    ok = Session();
    TNSETEVENT(NULL);
    close(g_event);
    printf("tnvelarv session: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
