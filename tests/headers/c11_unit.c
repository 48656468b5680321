/* Both public headers as a C11 program includes them (-std=c11 -pedantic -Werror), used the
 * way a C host uses them: the record structs, the constants and the exports. */
#include <llusbrv/llusbrv.h>
#include <tnvelarv/tnobject.h>

#include "headers_units.h"

#include <string.h>

/* The constants are usable where C wants integer constant expressions. */
typedef uint8_t OpenResultBytes[TNOPEN_RESULT_LENGTH];
/* The typedef only compiles because TNOPEN_RESULT_LENGTH is an integer constant expression, and
   the assert pins it at 84, the length that the C++17 unit asserts too. */
_Static_assert(sizeof(OpenResultBytes) == 84, "open result length");
_Static_assert(LLUSBRV_HWSWINFO_SIZE == 62, "hardware/software record");

/* Copies exactly `width` bytes and writes the terminator at to[width], so `to` must hold width + 1
   bytes; the source need not be terminated, and the test's string compares stop at the first zero
   byte. */
static void CopyText(char* to, const char* from, size_t width) {
    memcpy(to, from, width);
    to[width] = '\0';
}

/* Reads every waiting record; keeps the last one of `identifier` in the driver group.
 * Returns how many of those came. */
static int ReadDriverRecords(uint8_t identifier, TNOBJECT* last) {
    TNOBJECT record;
    int n = 0;
    int guard;
    /* Stops at the first read that is not TNERR_OK, which ends the loop once no record is waiting,
       and after 200 reads even if records keep coming; records of any other group or identifier
       are read and dropped. */
    for (guard = 0; guard < 200 && TNRDOBJECT(&record) == TNERR_OK; ++guard) {
        if (record.group == TNGROUP_DRIVER && record.identifier == identifier) {
            *last = record;
            ++n;
        }
    }
    return n;
}

void CSessionRun(uint8_t index, const char* short_name, const char* special_name,
                 struct CSession* out) {
    TNOPEN open;
    TNOBJECT record;
    TNOBJECT request;
    const TNOPEN_RESULT* result;
    const TNINFO_REPLY* info;
    /* Calling through a PFN_TNWROBJECT variable checks that the export converts to that pointer
       type in C. */
    PFN_TNWROBJECT write = TNWROBJECT;

    /* Zeroing `out` first leaves error_text and the other texts empty when their record never
       arrives. */
    memset(out, 0, sizeof *out);
    memset(&open, 0, sizeof open);
    open.length = TNOPEN_LENGTH;
    open.group = TNGROUP_DRIVER;
    open.identifier = TNID_OPEN;
    open.device_index = index;
    /* Copying at most size - 1 characters into the zeroed struct keeps the last byte zero, so
       longer names are cut and still terminated. */
    strncpy(open.short_name, short_name, sizeof open.short_name - 1);
    strncpy(open.special_name, special_name, sizeof open.special_name - 1);
    memset(&record, 0, sizeof record);
    /* The open record is sent in a zeroed TNOBJECT, so the bytes behind the TNOPEN fields reach
       the driver as zeros. */
    memcpy(&record, &open, sizeof open);
    out->open_write = write(&record);

    memset(&record, 0, sizeof record);
    /* `record` is zeroed first, so if no open result arrives, open_text and open_result come out
       as zeros. */
    out->open_results = ReadDriverRecords(TNID_OPEN_RESULT, &record);
    memcpy(out->open_result, &record, sizeof out->open_result);
    result = (const TNOPEN_RESULT*)(const void*)&record;
    CopyText(out->open_text, result->text, TNOPEN_RESULT_TEXT_SIZE - 1);

    memset(&request, 0, sizeof request);
    request.length = TNINFO_REQUEST_LENGTH;
    request.group = TNGROUP_DRIVER;
    request.identifier = TNID_INFO_REQUEST;
    out->info_write = TNWROBJECT(&request);
    memset(&record, 0, sizeof record);
    out->info_replies = ReadDriverRecords(TNID_INFO_REPLY, &record);
    memcpy(out->info_reply, &record, sizeof out->info_reply);
    info = (const TNINFO_REPLY*)(const void*)&record;
    out->info_kind = info->kind;
    out->info_device_index = info->device_index;
    CopyText(out->info_device_ids, info->device_ids, sizeof info->device_ids);
    CopyText(out->info_family, info->family, sizeof info->family);
    CopyText(out->info_product_names, info->product_names, sizeof info->product_names);

    /* Only the identifier changes: the length and driver group of the information request are
       kept, and the test expects a general-group error record in reply. */
    request.identifier = 0x05;
    out->unknown_write = TNWROBJECT(&request);
    memset(&record, 0, sizeof record);
    /* A single read is taken, and the text length is the record's own length minus the text
       offset; any other record leaves error_text empty. */
    if (TNRDOBJECT(&record) == TNERR_OK && record.group == TNGROUP_GENERAL &&
        record.identifier == TNID_GENERAL_ERROR && record.length >= TNGENERAL_ERROR_TEXT)
        CopyText(out->error_text, (const char*)&record + TNGENERAL_ERROR_TEXT,
                 (size_t)record.length - TNGENERAL_ERROR_TEXT);

    /* Zeroing the request resets every field, the group included, before the close record's length
       and identifier are set. */
    memset(&request, 0, sizeof request);
    request.length = TNCLOSE_LENGTH;
    request.identifier = TNID_CLOSE;
    out->close_write = TNWROBJECT(&request);
}

/* Copies at most `count` values but always returns the full number, so a caller can compare the
   two units' counts even if its array was too small. */
size_t CLayout(size_t* values, size_t count) {
    const size_t layout[] = {HEADERS_LAYOUT};
    const size_t n = sizeof layout / sizeof layout[0];
    memcpy(values, layout, (count < n ? count : n) * sizeof(size_t));
    return n;
}
