/* The PassThru half of the consumer, in C as a PassThru library is: Init with the settings
 * key, one raw block out and back, Deinit. */
#include "consumer.h"

#include <llusbrv/llusbrv.h>

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int PassThruSession(const char* key) {
    uint32_t id = 0;
    const int32_t init = Init(&id, key, NULL, 0);
    printf("passthru: Init(%s) = %d\n", key, (int)init);
    if (init != LLUSBRV_OK) {
        Deinit(id);
        return 0;
    }

    /* The device must now run the PassThru firmware from the installed file. */
    unsigned char info[LLUSBRV_HWSWINFO_SIZE];
    memset(info, 0, sizeof info);
    GetHwSwInfo(id, info);
    const unsigned code = info[LLUSBRV_HWSWINFO_FIRMWARE_CODE] |
                          (unsigned)info[LLUSBRV_HWSWINFO_FIRMWARE_CODE + 1] << 8;
    printf("passthru: firmware code %04X\n", code);
    int ok = code == 0x0105;

    static const unsigned char block[] = {0x01, 0x02, 0x03, 0x04, 0xA5, 0x5A};
    const uint32_t written = Write(id, block, sizeof block);
    printf("passthru: Write(%u bytes) = %u\n", (unsigned)sizeof block, (unsigned)written);
    ok = ok && written == sizeof block;

    /* The virtual device echoes the block; wait on the connection's event, 10 s at most. */
    unsigned char got[64];
    uint32_t have = 0;
    const int fd = (int)(intptr_t)GetEvent(id);
    const double deadline = NowSeconds() + 10.0;
    while (ok && have < sizeof block && NowSeconds() < deadline) {
        have += Read(id, got + have, (uint32_t)(sizeof got - have));
        if (have < sizeof block) {
            struct pollfd p = {fd, POLLIN, 0};
            if (fd <= 0 || poll(&p, 1, 100) > 0)
                usleep(10000); /* an event left signalled must not spin the loop */
        }
    }
    printf("passthru: read back %u bytes:", (unsigned)have);
    for (uint32_t i = 0; i < have; ++i)
        printf(" %02x", got[i]);
    printf("\n");
    ok = ok && have == sizeof block && memcmp(got, block, sizeof block) == 0;

    const int32_t ended = Deinit(id);
    printf("passthru: Deinit = %d\n", (int)ended);
    return ok && ended == 1;
}
