/* The two sessions of the consumer; each returns 1 when every expected record came. */
#ifndef VELARV_CONSUMER_H
#define VELARV_CONSUMER_H

#ifdef __cplusplus
extern "C" {
#endif

int PassThruSession(const char* key);

/* A monotonic clock in seconds, for the bounded waits. */
double NowSeconds(void);

#ifdef __cplusplus
}
#endif

#endif
