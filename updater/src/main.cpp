// UpdateVelaRV: the firmware update wizard. The command line after the program name names
// the update configuration (default: update.cfg in the current folder).
#include "os/file_chooser.h"
#include "updater/update_dlg.h"

#include "program_version.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::puts("Usage: UpdateVelaRV [CONFIG]\n"
                  "       UpdateVelaRV --help | --version\n"
                  "The firmware update wizard of the Vela RV: reads the update configuration\n"
                  "CONFIG (default: update.cfg in the current folder), shows the versions the\n"
                  "device has beside the ones it offers and flashes the newer images. Exit\n"
                  "status 0, or 1 when the window could not be created.");
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        tools::PrintProgramVersion("UpdateVelaRV");
        return 0;
    }
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }
    RegisterUpdateResources();
    os::InitDialogSystem();
    // Started from a menu, the current folder is seldom the one with the configuration:
    // ask for it (where the desktop has a chooser) and work in its folder, as when started
    // there (image paths and debug.log are taken from it). Cancelled: the empty
    // configuration, and the pages say that update.cfg was not found.
    std::error_code error;
    if (commandLine.empty() && !std::filesystem::exists("update.cfg", error)) {
        const auto folder = std::filesystem::current_path(error);
        if (auto chosen = os::ChooseFileToOpen("Update configuration of the Vela RV",
                                               error ? std::string() : folder.string(),
                                               "Update configuration (*.cfg)", "*.cfg")) {
            commandLine = *chosen;
            std::filesystem::current_path(std::filesystem::path(*chosen).parent_path(), error);
        }
    }
    CUpdateVelaRVApp app;
    if (app.InitInstance(commandLine) == os::kDialogFailed) {
        std::fprintf(stderr, "UpdateVelaRV: the window could not be created (no display?)\n");
        return 1;
    }
    return 0;
}
