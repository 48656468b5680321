// Text form of the model's fault injection and reports, for the simulator's command line:
// comma-separated items, e.g. "drop=2,ack=late:500" or "hwsw-length=21,unplug-after=4".
//
//   drop=N               the next N writes are lost
//   ack=KIND[:N[:MS]]    KIND missing|short|split|late|none for the next N (1)
//                        acknowledgements; MS for late
//   ack-after=K          the acknowledgement fault set by ack= starts after K more sound
//                        acknowledgements (a failure in the middle of a flash)
//   flash-bootloader=MM.mm, flash-installer=MM.mm|empty, flash-application=MM.mm|empty
//                        the flash slot holds a sound image of that version, or nothing
//   hwsw-length=L[:N]    the next N (1) hardware/software answers have L bytes (0 ends it)
//   hang-after=N         the device stops answering after N more flash blocks, until it
//                        is plugged in again (0 ends it)
//   unplug-after=N       pulled after N more writes (0 ends it)
//   old-bootloader=0|1   24-byte answer of the first bootloaders
//   start-text=TEXT      the next runtime start reports TEXT (no commas)
//   restart-text=TEXT    restarts from flash fail with TEXT (empty: they succeed again)
//   infoblock-fail=N     the next N information-block requests go unanswered
//   buffer-full=N        the next N raw blocks of the PassThru runtime end with the
//                        driver's buffer-full status (taken whole)
//   echo=0|1             echo mode of the driver's runtime firmware
//   can-delay=US         CAN frame delay report
//   counters             debug counter records now
//   text=TEXT            a general error record (debug texts begin with "$")
//   tx-state=N           transmit state towards the host
#pragma once

#include "simfw/device_model.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace simfw {

// Applies every item in order; stops at the first bad one with `error` set (items before it
// have been applied).
bool ApplyControl(DeviceModel& model, std::string_view text, std::uint64_t nowMs,
                  std::string& error);

} // namespace simfw
