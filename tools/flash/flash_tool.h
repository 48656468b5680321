// velarv-flash: the update tool's wizard without a window, for service benches and scripts.
#pragma once

#include <cstdio>

// Exit statuses.
enum : int {
    FLASH_EXIT_OK = 0,        // flashed, or nothing to do
    FLASH_EXIT_FAILED = 1,    // a flash failed
    FLASH_EXIT_USAGE = 2,     // usage or configuration error, or the flash was not confirmed
    FLASH_EXIT_NO_DEVICE = 3, // no device, or no usable answer from it
    FLASH_EXIT_BUSY = 4,      // the device is in use by another program
    FLASH_EXIT_NO_BUS = 5,    // the device bus (the simulator daemon) cannot be reached
};

// Runs the tool with its command line; texts go to `out` and `err`, the question reads `in`.
// `terminal`: `out` is a terminal (progress bars instead of plain lines).
int RunFlashTool(int argc, char** argv, std::FILE* out, std::FILE* err, std::FILE* in,
                 bool terminal);
