/* llusbrv: the USB layer under a J2534 PassThru library.
 *
 * One connection per Vela RV: Init brings the device up to its PassThru runtime firmware
 * (installing it from the configured firmware file when the versions differ) and opens a
 * port on it; Write and Read move raw blocks; Deinit ends the connection.
 *
 * All exports are cdecl, undecorated, with 32-bit integers. Every export may be called from
 * any thread; none of them lets an exception out. Identifiers of unknown or ended
 * connections are harmless everywhere (0, null or a zeroed record).
 *
 * Windows: llusbrv.dll (module LLUSBRV), exports by name and ordinal. Linux: libllusbrv.so;
 * settings come from the .reg file named by VELARV_REGISTRY, else /etc/velarv/velarv.reg.
 *
 * Unloading: Deinit ends every thread of its connection before it returns, so after the last
 * Deinit the library unloads at once. A library unloaded with connections open stays loaded
 * with them (their threads hold it) until the process ends, or until the host loads it again
 * and calls Deinit with their identifiers. At process exit nothing is closed or waited for: a
 * host ends as fast with connections open, or with another thread inside an export, as
 * without.
 */
#ifndef LLUSBRV_H
#define LLUSBRV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of Init. */
#define LLUSBRV_OK 0
#define LLUSBRV_ERR_REGISTRY_KEY (-1)   /* the key or its subkey "Parameter" cannot be opened */
#define LLUSBRV_ERR_REGISTRY_VALUE (-2) /* "Firmware" or "BC" missing under "Parameter" */
#define LLUSBRV_ERR_DEVICE (-4)         /* unknown device id, device or port cannot be opened */
#define LLUSBRV_ERR_FIRMWARE (-17)      /* firmware file, bootloader, install, start or code */
#define LLUSBRV_ERR_NO_CONNECTION (-18) /* no connection record (or a null id pointer) */

/* Size of the hardware/software record of GetHwSwInfo and the offsets of its fields
 * (little-endian). */
#define LLUSBRV_HWSWINFO_SIZE 62
#define LLUSBRV_HWSWINFO_DEVICE_ID 2         /* 16-bit USB product id */
#define LLUSBRV_HWSWINFO_SERIAL 4            /* 32-bit serial number */
#define LLUSBRV_HWSWINFO_NAME 8              /* 5 bytes, NUL-padded */
#define LLUSBRV_HWSWINFO_VERSION_TEXT 13     /* 9 bytes, NUL-terminated */
#define LLUSBRV_HWSWINFO_MODEL 22            /* 16 bytes, NUL-terminated */
#define LLUSBRV_HWSWINFO_MAKER 38            /* 16 bytes, NUL-terminated */
#define LLUSBRV_HWSWINFO_PRODUCTION_DATE 54  /* 32-bit */
#define LLUSBRV_HWSWINFO_FIRMWARE_CODE 58    /* 16-bit, 0x0105 PassThru runtime firmware */
#define LLUSBRV_HWSWINFO_FIRMWARE_VERSION 60 /* 16-bit, high byte major, low byte minor */

/* A buffer that holds any firmware file version text, terminator included. */
#define LLUSBRV_FIRMWARE_VERSION_SIZE 32

/* Ordinal 1. Creates a connection, writes its identifier to *id (before the bring-up, so the
 * identifier is valid also when Init fails), reads the settings under HKEY_LOCAL_MACHINE\key
 * and its subkey "Parameter", and brings the device up. `serial`: decimal serial number of
 * the wanted device ("123" is 000123); null or empty takes "DeviceId" from the key, or any
 * device when that is absent. `flags` is not used.
 * Returns 0 when the connection is up, else a negative LLUSBRV_ERR_* code; a failed
 * connection stays in the list until Deinit. A null `id` returns -18 and creates nothing; a
 * null or empty `key` returns -1. */
int32_t Init(uint32_t* id, const char* key, const char* serial, uint32_t flags);

/* Ordinal 2. Ends the connection: returns 1 if it existed, 0 if `id` is unknown (also for an
 * identifier already ended). */
int32_t Deinit(uint32_t id);

/* Ordinal 3. Writes `count` bytes to the device in one transfer. Returns the bytes written,
 * 0 on failure: unknown id, bring-up failed, device removed, null `data` or `count` 0.
 * When the device's buffer is full the connection's event is signalled and the count that
 * the transfer reported is returned. */
uint32_t Write(uint32_t id, const void* data, uint32_t count);

/* Ordinal 4. Reads what the device has sent, up to `size` bytes. Returns the bytes read;
 * 0 when nothing came, and 0 on failure: unknown id, bring-up failed, device removed, null
 * `buffer` or `size` 0. A Read blocked in another thread returns 0 when the connection is
 * ended or its device is removed. */
uint32_t Read(uint32_t id, void* buffer, uint32_t size);

/* Ordinal 5. The connection's event, signalled when the device has data or its buffer was
 * full: an event HANDLE on Windows, an eventfd descriptor (to poll for reading) on Linux,
 * as a pointer-sized value. Null for an unknown id. Owned by the connection: do not close
 * it; it is valid until Deinit. */
void* GetEvent(uint32_t id);

/* Ordinal 6. Always 4224. */
int32_t GetOccupiedTxBuffer(void);

/* Ordinal 7. Always 0. */
int32_t GetRxStatus(void);

/* Ordinal 8. Does nothing. */
void SetSerialBlocksize(void);

/* Ordinal 9. Reads the settings under `key` again (a device id, firmware path or "DeviceId"
 * edited meanwhile applies to the next bring-up) and copies the version text of the firmware
 * file that the bring-up read, terminator included, to `out` (at least
 * LLUSBRV_FIRMWARE_VERSION_SIZE bytes; empty before a bring-up has read the file).
 * Returns 1 after copying; 0 for an unknown id, a null `out`, or when the settings cannot be
 * read again (`out` is then left untouched). */
int32_t GetFirmwareFileVersion(uint32_t id, const char* key, char* out);

/* Ordinal 10. Copies the connection's 62-byte hardware/software record to `record`; zeros
 * before a bring-up stored it and for an unknown id. A null `record` does nothing. */
void GetHwSwInfo(uint32_t id, void* record);

/* Ordinal 12. Shows `text` under `title` (null is empty) as a balloon of the connection's
 * tray icon, if it has one, then waits 10 s. Returns 1 after the wait, 0 for an unknown id. */
int32_t ShowBalloon(uint32_t id, const char* text, const char* title, uint32_t flags);

/* How a PassThru library that loads the layer by name calls them. */
typedef int32_t (*PFN_LLUSBRV_INIT)(uint32_t* id, const char* key, const char* serial,
                                    uint32_t flags);
typedef int32_t (*PFN_LLUSBRV_DEINIT)(uint32_t id);
typedef uint32_t (*PFN_LLUSBRV_WRITE)(uint32_t id, const void* data, uint32_t count);
typedef uint32_t (*PFN_LLUSBRV_READ)(uint32_t id, void* buffer, uint32_t size);
typedef void* (*PFN_LLUSBRV_GETEVENT)(uint32_t id);
typedef int32_t (*PFN_LLUSBRV_GETOCCUPIEDTXBUFFER)(void);
typedef int32_t (*PFN_LLUSBRV_GETRXSTATUS)(void);
typedef void (*PFN_LLUSBRV_SETSERIALBLOCKSIZE)(void);
typedef int32_t (*PFN_LLUSBRV_GETFIRMWAREFILEVERSION)(uint32_t id, const char* key, char* out);
typedef void (*PFN_LLUSBRV_GETHWSWINFO)(uint32_t id, void* record);
typedef int32_t (*PFN_LLUSBRV_SHOWBALLOON)(uint32_t id, const char* text, const char* title,
                                           uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif /* LLUSBRV_H */
