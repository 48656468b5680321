/* A PassThru layer's use of llusbrv in C: Init with a settings key, one raw block out,
 * waiting on the connection's event for the device's answer, Deinit.
 *
 *   llusbrv_host [KEY]
 *
 * KEY defaults to the ready key of /etc/velarv/velarv.reg. Exit status 0 when the block came
 * back, 1 otherwise. */
#define _GNU_SOURCE
#include <llusbrv/llusbrv.h>

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double NowSeconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    static const unsigned char block[] = {0x01, 0x02, 0x03, 0x04, 0xA5, 0x5A};
    const char* key = argc > 1 ? argv[1] : "Software\\Norda Velmar GmbH\\Vela RV\\PassThru";
    unsigned char info[LLUSBRV_HWSWINFO_SIZE];
    unsigned char got[64];
    uint32_t id = 0;
    uint32_t have = 0;
    uint32_t written;
    unsigned code;
    int32_t init;
    int32_t ended;
    int fd;
    int ok;
    double deadline;
    uint32_t i;

    init = Init(&id, key, NULL, 0);
    printf("llusbrv: Init(%s) = %d\n", key, (int)init);
    if (init != LLUSBRV_OK) {
        Deinit(id); /* a failed connection stays until Deinit */
        return 1;
    }

    /* The device now runs the PassThru runtime firmware of the configured file. */
    memset(info, 0, sizeof info);
    GetHwSwInfo(id, info);
    code = info[LLUSBRV_HWSWINFO_FIRMWARE_CODE] | (unsigned)info[LLUSBRV_HWSWINFO_FIRMWARE_CODE + 1]
                                                      << 8;
    printf("llusbrv: firmware code %04X\n", code);
    ok = code == 0x0105;

    written = Write(id, block, sizeof block);
    printf("llusbrv: Write(%u bytes) = %u\n", (unsigned)sizeof block, (unsigned)written);
    ok = ok && written == sizeof block;

    /* The virtual device echoes the block: poll the connection's event (an eventfd owned by
     * the connection: never read or close it here), then Read, for 10 s at most. */
    fd = (int)(intptr_t)GetEvent(id);
    deadline = NowSeconds() + 10.0;
    while (ok && have < sizeof block && NowSeconds() < deadline) {
        struct pollfd p;
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        if (poll(&p, 1, 100) > 0)
            usleep(10000); /* the event may stay signalled: do not spin */
        have += Read(id, got + have, (uint32_t)(sizeof got - have));
    }
    printf("llusbrv: read back %u bytes:", (unsigned)have);
    for (i = 0; i < have; ++i)
        printf(" %02x", got[i]);
    printf("\n");
    ok = ok && have == sizeof block && memcmp(got, block, sizeof block) == 0;

    ended = Deinit(id);
    printf("llusbrv: Deinit = %d\n", (int)ended);
    ok = ok && ended == 1;
    printf("llusbrv session: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
