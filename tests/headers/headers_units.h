/* What the C11 and the C++17 units of the header test offer the test program. */
#ifndef VELARV_HEADERS_UNITS_H
#define VELARV_HEADERS_UNITS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One session through the exports, seen through the C structs of tnobject.h. */
struct CSession {
    uint16_t open_write;      /* TNWROBJECT of the open record */
    int open_results;         /* open-result records read after it */
    char open_text[81];       /* TNOPEN_RESULT.text of the last one */
    uint8_t open_result[256]; /* its bytes */
    uint16_t info_write;      /* TNWROBJECT of the information request */
    int info_replies;
    uint8_t info_kind; /* TNINFO_REPLY fields */
    uint8_t info_device_index;
    char info_device_ids[9];
    char info_family[9];
    char info_product_names[41];
    uint8_t info_reply[256];
    uint16_t unknown_write; /* a driver-group record with identifier 0x05 */
    char error_text[253];   /* the general error record's text, terminated here */
    uint16_t close_write;
};

/* Opens device `index` with the short and special firmware names, asks for the information,
 * writes an unknown driver-group record, closes. */
void CSessionRun(uint8_t index, const char* short_name, const char* special_name,
                 struct CSession* out);

/* The sizes, offsets and constants that each unit reads as its compiler sees them (expanded
 * where both headers are included). */
#define HEADERS_LAYOUT                                                                             \
    sizeof(TNOBJECT), sizeof(TNOPEN), offsetof(TNOPEN, device_index),                              \
        offsetof(TNOPEN, short_name), offsetof(TNOPEN, special_name), sizeof(TNOPEN_RESULT),       \
        offsetof(TNOPEN_RESULT, text), sizeof(TNINFO_REPLY), offsetof(TNINFO_REPLY, device_index), \
        offsetof(TNINFO_REPLY, device_ids), offsetof(TNINFO_REPLY, family),                        \
        offsetof(TNINFO_REPLY, product_names), TNERR_OK, TNERR_NO_OBJECT, TNERR_TX_FULL,           \
        TNERR_CHANNEL_OPEN, -LLUSBRV_ERR_FIRMWARE, LLUSBRV_HWSWINFO_FIRMWARE_CODE,                 \
        sizeof(PFN_LLUSBRV_GETHWSWINFO)

/* The C11 unit's view of HEADERS_LAYOUT, to hold against the C++17 unit's. */
size_t CLayout(size_t* values, size_t count);
size_t CxxLayout(size_t* values, size_t count);

/* The C++17 unit writes a close record and reads once through the PFN_ pointer types;
 * returns the write's result (0xFFFF when TNSETEVENT did not return 0), *read the read's. */
uint16_t CxxCloseThroughPointers(uint16_t* read);

#ifdef __cplusplus
}
#endif

#endif
