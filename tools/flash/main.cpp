/*
 * Entry point for velarv-flash: answers a version request itself, otherwise hands the standard
 * streams and the terminal check to RunFlashTool.
 */
#include "flash_tool.h"
#include "program_version.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    if (tools::AsksForVersion(argc, argv)) {
        tools::PrintProgramVersion("velarv-flash");
        return 0;
    }
    return RunFlashTool(argc, argv, stdout, stderr, stdin, isatty(fileno(stdout)) != 0);
}
