// ConfigVelaRV: shows that the Vela RV needs no configuration and closes after 20 seconds.
#include "config_dialog.h"
#include "program_version.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::puts("Usage: ConfigVelaRV\n"
                  "       ConfigVelaRV --help | --version\n"
                  "Shows that the Vela RV needs no configuration; the window closes by itself\n"
                  "after 20 seconds. Exit status 0, or 1 when the window could not be created.");
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        tools::PrintProgramVersion("ConfigVelaRV");
        return 0;
    }
    RegisterConfigResources();
    CConfigVelaRVApp app;
    app.InitInstance();
    // Started from a menu or a script without a display, it would otherwise end unseen.
    if (app.WindowFailed()) {
        std::fprintf(stderr, "ConfigVelaRV: the window could not be created (no display?)\n");
        return 1;
    }
    return 0;
}
