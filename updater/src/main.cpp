// UpdateVelaRV: the firmware update wizard. The command line after the program name names
// the update configuration (default: update.cfg in the current folder).
#include "updater/update_dlg.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }
    RegisterUpdateResources();
    os::InitDialogSystem();
    CUpdateVelaRVApp app;
    if (app.InitInstance(commandLine) == os::kDialogFailed) {
        std::fprintf(stderr, "UpdateVelaRV: the window could not be created (no display?)\n");
        return 1;
    }
    return 0;
}
