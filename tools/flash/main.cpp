#include "flash_tool.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    return RunFlashTool(argc, argv, stdout, stderr, stdin, isatty(fileno(stdout)) != 0);
}
