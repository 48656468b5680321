// The update tool's dialog on the headless backend against one in-process virtual device,
// run from a fresh working directory that holds the configuration and the image files.
#pragma once

#include "descriptor.h"
#include "os/dialog.h"
#include "os/dialog_test.h"
#include "updater/resource.h"
#include "updater/update_dlg.h"
#include "virtual_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

// What a user sees of one page.
struct PageView {
    std::string caption, info, ok, cancel, installedTitle, installed, scheduleTitle, schedule;
    int icon = 0; // 0 none, 1 success, 2 error, 3 both (never right)
    int step = 0;
};

inline PageView Look(CUpdateVelaRVDlg& dlg) {
    PageView v;
    v.caption = dlg.GetItemText(IDC_CAPTION);
    v.info = dlg.GetItemText(IDC_INFO);
    v.ok = dlg.GetItemText(os::kIdOk);
    v.cancel = dlg.GetItemText(os::kIdCancel);
    v.installedTitle = dlg.GetItemText(IDC_INSTALLED_TITLE);
    v.installed = dlg.GetItemText(IDC_INSTALLED);
    v.scheduleTitle = dlg.GetItemText(IDC_SCHEDULE_TITLE);
    v.schedule = dlg.GetItemText(IDC_SCHEDULE);
    v.icon =
        (dlg.IsItemVisible(IDC_ICON_SUCCESS) ? 1 : 0) | (dlg.IsItemVisible(IDC_ICON_ERROR) ? 2 : 0);
    v.step = dlg.Step();
    return v;
}

// Keeps every appended text and the page text as it was before each clearing, so the flash
// progress can be read after the success page replaced it.
class RecordingDlg : public CUpdateVelaRVDlg {
public:
    void AppendInfo(const char* text) override {
        if (*text == '\0')
            m_cleared.push_back(GetItemText(IDC_INFO));
        m_appended.push_back(text);
        if (m_onAppend)
            m_onAppend(text);
        CUpdateVelaRVDlg::AppendInfo(text);
    }
    std::vector<std::string> m_cleared;
    std::vector<std::string> m_appended;
    std::function<void(const std::string&)> m_onAppend;
};

// Pulls the device right after the n-th further write of the host has reached it, on the
// host's own thread, so a removal in the middle of a flash hits the same block every run.
class UnplugTap : public ForwardingBus {
public:
    UnplugTap(std::shared_ptr<os::DeviceBus> inner, std::function<void()> unplug)
        : ForwardingBus(std::move(inner)), m_unplug(std::move(unplug)) {}
    void UnplugAfterWrites(int writes) { m_left = writes; }
    // Runs with each frame right after the device took it (on the host's thread).
    void SetWriteHook(std::function<void(const std::uint8_t* frame, std::uint32_t length)> hook) {
        m_hook = std::move(hook);
    }

private:
    void Wrote(const void* data, std::uint32_t length) {
        if (m_hook)
            m_hook(static_cast<const std::uint8_t*>(data), length);
        if (m_left > 0 && --m_left == 0)
            m_unplug();
    }
    std::unique_ptr<os::DevicePort> WrapPort(std::unique_ptr<os::DevicePort> port) override {
        return std::make_unique<Port>(*this, std::move(port));
    }
    class Port : public ForwardingPort {
    public:
        Port(UnplugTap& tap, std::unique_ptr<os::DevicePort> inner)
            : ForwardingPort(std::move(inner)), m_tap(tap) {}
        std::uint32_t Write(const void* data, std::uint32_t length, std::uint32_t* n) override {
            const std::uint32_t error = m_inner->Write(data, length, n);
            m_tap.Wrote(data, length);
            return error;
        }
        std::uint32_t WriteOverlapped(const void* data, std::uint32_t length, os::Event& done,
                                      std::uint32_t ms, std::uint32_t* n) override {
            const std::uint32_t error = m_inner->WriteOverlapped(data, length, done, ms, n);
            m_tap.Wrote(data, length);
            return error;
        }

    private:
        UnplugTap& m_tap;
    };

    std::function<void()> m_unplug;
    std::function<void(const std::uint8_t*, std::uint32_t)> m_hook;
    std::atomic<int> m_left{0};
};

// Points at which a flash of the installer is cut off (the device pulled out), counted in
// writes after the installer's start: its question, the version record, blocks. Both tools
// must recover from each.
struct CutOff {
    const char* name;
    int writes;
};

inline const CutOff kCutOffs[] = {
    {"AfterTheVersionRecord", 2}, {"AfterThreeBlocks", 5}, {"NearTheEnd", 30}};

class WizardTest : public VirtualDevice {
public:
    using VirtualDevice::Model;
    using VirtualDevice::Sleeps;
    using VirtualDevice::Slept;

protected:
    void SetUp() override {
        VirtualDevice::SetUp();
        os::SetDialogBackend(os::DialogBackend::Headless);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name)
            if (c == '/')
                c = '-';
        m_home = std::filesystem::current_path();
        m_dir = std::filesystem::temp_directory_path() / ("velarv-wizard-" + name);
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        std::filesystem::current_path(m_dir);
    }
    void TearDown() override {
        os::SetModalDriver({});
        std::filesystem::current_path(m_home);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        VirtualDevice::TearDown();
    }

    // A fresh device whose flash holds bootloader `boot`, installer `inst` (empty: no
    // installer) and application `app` (empty: none), versions as "MM.mm".
    void PlugWith(const std::string& boot, const std::string& inst, const std::string& app,
                  std::function<void(simfw::Settings&)> adjust = nullptr) {
        simfw::Flash flash;
        auto slot = [](std::uint16_t code, const std::string& version, const char* tag) {
            std::uint16_t v = 0;
            imagekit::ParseVersion(version, v);
            return simfw::FlashSlot{code, version, simfw::BuildImage(code, v, tag, 2048, 3)};
        };
        flash.slots[simfw::kSlotBootloader] = slot(0x01FE, boot, "BOOT");
        if (!inst.empty())
            flash.slots[simfw::kSlotInstaller] = slot(0x01FD, inst, "INST");
        if (!app.empty())
            flash.slots[simfw::kSlotApplication] = slot(0x0107, app, "APP");
        simfw::Settings settings;
        settings.initialFlash = flash;
        if (adjust)
            adjust(settings);
        Plug(settings);
        m_unplugTap = std::make_shared<UnplugTap>(m_tap, [this] { Unplug(); });
        os::SetSystemDeviceBus(m_unplugTap);
    }
    void Unplug() { m_bus->Unplug(kSerial); }

    // A binary image file in the working directory.
    static void WriteImage(const std::string& file, std::uint16_t code, const std::string& version,
                           std::size_t size = 1000) {
        std::uint16_t v = 0;
        ASSERT_TRUE(imagekit::ParseVersion(version, v));
        const auto image = imagekit::MakeImage(code, v, version, size, v);
        const auto bytes = imagekit::MakeBinaryFile(code, version, image);
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    static void WriteFile(const std::string& file, const std::string& text) {
        std::ofstream out(file, std::ios::binary);
        out << text;
    }
    // The external installer (01.05, Intel HEX) as `file`.
    static void CopyInstaller(const std::string& file) {
        std::filesystem::copy_file(Image("rvinst0105.h86"), file);
    }

public:
    // The same device (its flash as it is) plugged in again.
    void Replug() { ASSERT_TRUE(m_bus->Plug(std::string("pid=0x09,serial=") + kSerial)); }
    // A device whose bootloader starts the application at once after every reset: it
    // answers as the application, and gives no information blocks.
    void PlugRunningApplication(const std::string& app) {
        PlugWith("02.10", "01.06", app, [](simfw::Settings& s) { s.autoStartMs = 0; });
    }
    // The installer slot keeps its version block but only part of its image, as a flash of
    // it that was cut off leaves it: the installer does not start.
    void BreakInstallerSlot() {
        simfw::Flash flash = Model().FlashContents();
        flash.slots[simfw::kSlotInstaller].bytes.resize(700);
        Model().SetFlash(flash);
    }
    // The device is pulled right after the n-th further write of the host.
    void UnplugAfterWrites(int writes) { m_unplugTap->UnplugAfterWrites(writes); }
    void SetWriteHook(std::function<void(const std::uint8_t*, std::uint32_t)> hook) {
        m_unplugTap->SetWriteHook(std::move(hook));
    }
    // The image file cut to `bytes`.
    static void Truncate(const std::string& file, std::uintmax_t bytes) {
        std::filesystem::resize_file(file, bytes);
    }
    // The bytes behind the header line of an image written by WriteImage.
    static std::vector<std::uint8_t> ImageBytes(std::uint16_t code, const std::string& version,
                                                std::size_t size) {
        std::uint16_t v = 0;
        imagekit::ParseVersion(version, v);
        return imagekit::MakeImage(code, v, version, size, v);
    }
    std::string SlotName(std::size_t slot) { return Model().FlashContents().slots[slot].name; }
    // Flash blocks the host has written so far.
    std::size_t FlashBlocksWritten() const { return FlashBlocks(m_tap->Frames()); }

protected:
    // Runs the dialog; `script` drives it, then it is cancelled.
    void Run(RecordingDlg& dlg, std::function<void(RecordingDlg&)> script) {
        os::SetModalDriver([&](os::Dialog&) {
            script(dlg);
            os::dialog_test::Click(dlg, os::kIdCancel);
        });
        EXPECT_EQ(dlg.DoModal(), os::kIdCancel);
    }

    std::shared_ptr<UnplugTap> m_unplugTap;
    std::filesystem::path m_home;
    std::filesystem::path m_dir;
};
