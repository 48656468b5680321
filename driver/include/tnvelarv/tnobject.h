/* TnVelaRV: object records and the three exports, as a host program sees them.
 *
 * Valid C11 and C++17. Everything that crosses the library's boundary is an object record:
 * the host writes records with TNWROBJECT, reads records with TNRDOBJECT, and gives the
 * library one event (TNSETEVENT) that it signals whenever records are waiting. Records of
 * the driver group (0x00) are handled by the library itself; every other record goes to the
 * device unchanged, and the device's records come back unchanged.
 *
 * Windows: TnVelaRV.dll. Linux: libTnVelaRV.so (see TnVelaRV(3)).
 */
#ifndef TNVELARV_TNOBJECT_H
#define TNVELARV_TNOBJECT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TNVELARV_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define TNVELARV_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* One object record: `length` bytes in all, this byte included (at most 255); numbers in
 * `data` are little-endian, texts carry no terminator unless a layout below says so. The
 * struct is the 256-byte buffer that a read needs: the library copies exactly `length`
 * bytes into it and writes nothing behind them. Every record type below consists of single
 * bytes only, so none of them has padding on any compiler. */
typedef struct TNOBJECT {
    uint8_t length;
    uint8_t group;
    uint8_t identifier;
    uint8_t data[253];
} TNOBJECT;

#define TNOBJECT_MAX_LENGTH 255
#define TNOBJECT_BUFFER_SIZE 256
/* Offsets common to every record. */
#define TNOBJECT_LENGTH 0
#define TNOBJECT_GROUP 1
#define TNOBJECT_IDENTIFIER 2
#define TNOBJECT_DATA 3

/* Results of the exports (16-bit unsigned). */
#define TNERR_OK 0        /* TNRDOBJECT: a record was copied; TNWROBJECT: taken or answered */
#define TNERR_NO_OBJECT 1 /* TNRDOBJECT: nothing waiting (also for a null buffer) */
#define TNERR_TX_FULL 2   /* TNWROBJECT: the transmit ring is full; write the record again */
/* TNWROBJECT: channel not open, device removed, or the set-up after an open failed;
 * TNRDOBJECT: nothing waiting and the device is gone. */
#define TNERR_CHANNEL_OPEN 4

/* Groups and identifiers that the library itself handles or creates. */
#define TNGROUP_DRIVER 0x00
#define TNGROUP_GENERAL 0x02
#define TNID_OPEN 0x02          /* host -> library */
#define TNID_OPEN_RESULT 0x03   /* library -> host */
#define TNID_CLOSE 0x04         /* host -> library */
#define TNID_INFO_REQUEST 0x06  /* host -> library */
#define TNID_INFO_REPLY 0x07    /* library -> host */
#define TNID_GENERAL_ERROR 0xFF /* in TNGROUP_GENERAL: library or device -> host */

/* Open record (00 02), host -> library. Its length byte is not tested; TNOPEN_LENGTH is
 * the size of the struct. The outcome comes back as an open result record; TNWROBJECT
 * returns 0, or 4 when the channel set-up after a successful device open failed.
 *   3  device_index   which of the attached devices to open (ascending serial numbers)
 *   4  short_name     firmware short name, NUL-terminated ("" is the default firmware,
 *                     "NO_FW" loads none, "SPECIAL" takes special_name); read only when the
 *                     settings name none; longer than 4 characters is refused
 *  13  special_name   firmware file name, NUL-terminated, at most 13 characters
 *  27  reserved       zero */
typedef struct TNOPEN {
    uint8_t length;
    uint8_t group;
    uint8_t identifier;
    uint8_t device_index;
    char short_name[9];
    char special_name[14];
    uint8_t reserved[3];
} TNOPEN;
#define TNOPEN_LENGTH 30
#define TNOPEN_DEVICE_INDEX 3
#define TNOPEN_SHORT_NAME 4
#define TNOPEN_SPECIAL_NAME 13

/* Open result record (00 03), library -> host, 84 bytes.
 *   3  text           NUL-terminated, at most 80 characters, zeros behind the terminator:
 *                     empty when the device was opened, else the reason, e.g.
 *                     "open failed, no VMRV device attached !?". A firmware that the library
 *                     has just started may post a record of this form with its own text
 *                     before the library posts the open's own result. */
typedef struct TNOPEN_RESULT {
    uint8_t length;
    uint8_t group;
    uint8_t identifier;
    char text[81];
} TNOPEN_RESULT;
#define TNOPEN_RESULT_LENGTH 84
#define TNOPEN_RESULT_TEXT 3
#define TNOPEN_RESULT_TEXT_SIZE 81

/* Close record (00 04), host -> library: the three header bytes; its length is not tested.
 * Ends the channel's threads before TNWROBJECT returns; returns 0. */
#define TNCLOSE_LENGTH 3

/* Information request (00 06), host -> library: the three header bytes. Returns 4 while the
 * channel is not open; else the library posts an information reply. */
#define TNINFO_REQUEST_LENGTH 3

/* Information reply (00 07), library -> host, 68 bytes; bytes not listed are 0.
 *   3  kind           always 2
 *   4  reserved       4 bytes, 0
 *   8  device_index   the device index of the last open record
 *   9  device_ids     "29;31": the device ids of the two device kinds opened, zero-padded
 *  18  family         "VMRV", zero-padded (the prefix of the firmware file names)
 *  27  product_names  "Vela RV;Vela RV IP", zero-padded */
typedef struct TNINFO_REPLY {
    uint8_t length;
    uint8_t group;
    uint8_t identifier;
    uint8_t kind;
    uint8_t reserved[4];
    uint8_t device_index;
    char device_ids[8];
    uint8_t zero17;
    char family[8];
    uint8_t zero26;
    char product_names[40];
    uint8_t zero67;
} TNINFO_REPLY;
#define TNINFO_REPLY_LENGTH 68
#define TNINFO_REPLY_KIND 3
#define TNINFO_REPLY_DEVICE_INDEX 8
#define TNINFO_REPLY_DEVICE_IDS 9
#define TNINFO_REPLY_FAMILY 18
#define TNINFO_REPLY_PRODUCT_NAMES 27

/* General error record (02 FF), library or device -> host: length 3 + the text's length,
 * the text at offset 3 without a terminator. The library's own texts are
 * "Driver group: unknown object identifier 0x%02x" (a driver-group record with another
 * identifier than 02, 04, 06) and "device removed" (after which device records are refused
 * with 4 until the next open or close record). */
#define TNGENERAL_ERROR_TEXT 3
#define TNGENERAL_ERROR_MAX_TEXT 252

TNVELARV_STATIC_ASSERT(sizeof(TNOBJECT) == TNOBJECT_BUFFER_SIZE, "TNOBJECT is the read buffer");
TNVELARV_STATIC_ASSERT(offsetof(TNOBJECT, data) == TNOBJECT_DATA, "TNOBJECT.data");
TNVELARV_STATIC_ASSERT(sizeof(TNOPEN) == TNOPEN_LENGTH, "TNOPEN size");
TNVELARV_STATIC_ASSERT(offsetof(TNOPEN, device_index) == TNOPEN_DEVICE_INDEX, "TNOPEN index");
TNVELARV_STATIC_ASSERT(offsetof(TNOPEN, short_name) == TNOPEN_SHORT_NAME, "TNOPEN short name");
TNVELARV_STATIC_ASSERT(offsetof(TNOPEN, special_name) == TNOPEN_SPECIAL_NAME,
                       "TNOPEN special name");
TNVELARV_STATIC_ASSERT(sizeof(TNOPEN_RESULT) == TNOPEN_RESULT_LENGTH, "TNOPEN_RESULT size");
TNVELARV_STATIC_ASSERT(offsetof(TNOPEN_RESULT, text) == TNOPEN_RESULT_TEXT, "TNOPEN_RESULT text");
TNVELARV_STATIC_ASSERT(sizeof(TNINFO_REPLY) == TNINFO_REPLY_LENGTH, "TNINFO_REPLY size");
TNVELARV_STATIC_ASSERT(offsetof(TNINFO_REPLY, kind) == TNINFO_REPLY_KIND, "TNINFO_REPLY kind");
TNVELARV_STATIC_ASSERT(offsetof(TNINFO_REPLY, device_index) == TNINFO_REPLY_DEVICE_INDEX,
                       "TNINFO_REPLY device index");
TNVELARV_STATIC_ASSERT(offsetof(TNINFO_REPLY, device_ids) == TNINFO_REPLY_DEVICE_IDS,
                       "TNINFO_REPLY device ids");
TNVELARV_STATIC_ASSERT(offsetof(TNINFO_REPLY, family) == TNINFO_REPLY_FAMILY,
                       "TNINFO_REPLY family");
TNVELARV_STATIC_ASSERT(offsetof(TNINFO_REPLY, product_names) == TNINFO_REPLY_PRODUCT_NAMES,
                       "TNINFO_REPLY product names");

/* The exports (cdecl, undecorated; ordinals 1, 2, 3).
 * TNRDOBJECT copies the next waiting record into `buffer` (256 bytes), in this order: the
 * answer to a repeated flow-control setting, the library's own records, the device's
 * records. TNSETEVENT takes the host's event: an event HANDLE on Windows, an eventfd
 * descriptor elsewhere, passed as a pointer-sized value; null stops the signalling; it
 * returns 0. TNWROBJECT writes one record.
 *
 * Unloading: the close record ends every thread of the channel before TNWROBJECT returns, so
 * the library unloads at once after it. A library unloaded with the channel open stays loaded
 * with it (its threads hold it) until the process ends or the host loads it again: the next
 * open record closes that channel first, a close record closes it. At process exit nothing is
 * closed or waited for: a host ends as fast with the channel open, or with another thread
 * inside an export, as after a close. */
uint16_t TNRDOBJECT(TNOBJECT* buffer);
uint16_t TNSETEVENT(void* event);
uint16_t TNWROBJECT(const TNOBJECT* record);

/* How a host that loads the library by name calls them. */
typedef uint16_t (*PFN_TNRDOBJECT)(TNOBJECT* buffer);
typedef uint16_t (*PFN_TNSETEVENT)(void* event);
typedef uint16_t (*PFN_TNWROBJECT)(const TNOBJECT* record);

#ifdef __cplusplus
}
#endif

#endif /* TNVELARV_TNOBJECT_H */
