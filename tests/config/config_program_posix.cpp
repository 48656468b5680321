// The built ConfigVelaRV as a black box (under Xvfb): it closes by itself after its countdown.

#include "config_dialog.h"
#include "os/dialog_test.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace dt = os::dialog_test;

// Linux has no window menu of ours: the About entry is in the dialog's right-click menu.
TEST(ConfigGtk, TheRightClickMenuHoldsTheAboutEntry) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
    os::SetDialogBackend(os::DialogBackend::Native);
    RegisterConfigResources();
    CConfigVelaRVDlg dialog;
    os::SetModalDriver([](os::Dialog& d) {
        auto menu = dt::SystemMenu(d);
        ASSERT_EQ(menu.size(), 2u);
        EXPECT_EQ(menu[0].command, 0u);
        EXPECT_EQ(menu[1].command, static_cast<unsigned>(IDM_ABOUTBOX));
        EXPECT_EQ(menu[1].text, "&About ConfigVelaRV...");
        d.EndDialog(0);
    });
    dialog.DoModal();
    os::SetModalDriver({});
}

TEST(ConfigProgram, ClosesByItselfAfterTheCountdown) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
    std::string program = std::string(VELARV_CONFIG_PROGRAM);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("VELARV_TIMER_SCALE", "0.01", 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 600 && done == 0; ++i) { // 60 s at most
        done = waitpid(child, &status, WNOHANG);
        if (done == 0)
            usleep(100000);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "ConfigVelaRV did not close by itself";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Started from a menu without a display, it says why it cannot show its window and fails.
TEST(ConfigProgram, WithoutADisplaySaysSoAndFails) {
    std::string program = std::string(VELARV_CONFIG_PROGRAM);
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY '" + program + "' 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(output.find("ConfigVelaRV: the window could not be created (no display?)"),
              std::string::npos)
        << output;
}

} // namespace
