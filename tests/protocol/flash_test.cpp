// Binary images into flash: the update tool's FlashImage (internal and external installer)
// and the PassThru layer's InstallFirmware, read back through the information blocks.
#include "devlink/firmware_image.h"
#include "devlink/rv_flash.h"
#include "devlink/trace.h"
#include "trace_capture.h"
#include "virtual_device.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

// The image bytes behind the header line of a binary image file.
Bytes ImageBody(const std::string& path) {
    // Reads the whole file as bytes.
    std::ifstream in(path, std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto lineEnd = std::find(all.begin(), all.end(), '\n');
    // Everything after the first '\n'; a file without one gives an empty body.
    return Bytes(lineEnd == all.end() ? all.end() : lineEnd + 1, all.end());
}

// The factory flash with the installer slot emptied, so the device has no internal installer to
// start.
simfw::Settings WithoutInstaller() {
    simfw::Flash flash = simfw::FactoryFlash();
    flash.slots[simfw::kSlotInstaller] = {};
    simfw::Settings settings;
    settings.initialFlash = flash;
    return settings;
}

class FlashTest : public VirtualDevice {
protected:
    // The folder is made on first use and named after the fixture object, so tests that write no
    // file create no folder.
    std::string Scratch(const char* name, const Bytes& bytes) {
        if (m_dir.empty()) {
            m_dir = std::filesystem::temp_directory_path() /
                    ("protocol-flash-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
            std::filesystem::create_directories(m_dir);
        }
        const std::filesystem::path path = m_dir / name;
        // Raw bytes; the temporary stream closes at the end of the statement, so the file is
        // complete on return.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    // The base teardown runs first, then the folder is removed; the error_code overload keeps a
    // failed removal from throwing.
    void TearDown() override {
        VirtualDevice::TearDown();
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }
    std::filesystem::path m_dir;
};

// ---- Update tool ---------------------------------------------------------------------------

TEST_F(FlashTest, UpdateToolFlashesThroughTheInternalInstaller) {
    TraceCapture trace(TraceForm::UpdateTool);
    CRVUpdateDevice device;
    OpenUpdateTool(device);
    // Four slots are read, and slot 2 is not yet valid.
    ASSERT_EQ(device.ReadDeviceInfo(true), 4);
    EXPECT_FALSE(device.IsSlotValid(2));

    const std::string path = Image("rvapp0301.bin");
    CVelaRvFirmware image(path.c_str(), 'A');
    // ReadVersion must succeed before FlashImage; without it FlashImage refuses the image, as
    // UpdateToolNeedsAnOpenImage shows.
    ASSERT_EQ(image.ReadVersion(), 1);
    EXPECT_EQ(device.FlashImage(image), 1);
    EXPECT_STREQ(device.GetLastErrorText(), "");

    // The version record goes first.
    const std::vector<Bytes> frames = m_tap->Frames();
    auto first = std::find_if(frames.begin(), frames.end(), IsFlashBlock);
    ASSERT_NE(first, frames.end());
    // Version record: length 0x0B, command 0x03, the code 0x0107 in little-endian order, the name
    // "03.01" and a terminating zero; the slot code and name read back below match it.
    EXPECT_EQ(*first, (Bytes{0x0B, 0x00, 0x03, 0x07, 0x01, '0', '3', '.', '0', '1', 0x00}));
    // One version record plus the body in blocks of up to 250 bytes, rounded up: a 1000-byte body
    // gives 1 + 1249 / 250 = 1 + 4 = 5.
    EXPECT_EQ(FlashBlocks(frames), 1 + (ImageBody(path).size() + 249) / 250);
    // Flash blocks are kept out of the trace.
    EXPECT_EQ(trace.Text().find("tx: 0b 00 03 07 01"), std::string::npos) << "blocks untraced";

    ASSERT_TRUE(device.Reset());
    EXPECT_NE(trace.Text().find("+++++ Reset\n"), std::string::npos) << "traced again after it";
    ASSERT_EQ(device.ReadDeviceInfo(true), 4);
    EXPECT_TRUE(device.IsSlotValid(2));
    EXPECT_EQ(device.GetSlotCode(2), 0x0107);
    EXPECT_STREQ(device.GetSlotName(2), "03.01");
    // The application slot holds exactly the image body, the bytes behind the header line.
    EXPECT_EQ(Model().FlashContents().slots[simfw::kSlotApplication].bytes, ImageBody(path));
}

TEST_F(FlashTest, UpdateToolFlashesThroughAnExternalInstaller) {
    Plug(WithoutInstaller());
    TraceCapture trace(TraceForm::UpdateTool);
    CRVUpdateDevice device;
    OpenUpdateTool(device);
    CVelaRvFirmware image(Image("rvinst0106.bin").c_str(), 'I');
    ASSERT_EQ(image.ReadVersion(), 1);

    // With no installer in flash FlashImage returns 0 and the trace names the failed installer
    // load.
    EXPECT_EQ(device.FlashImage(image), 0) << "no installer in flash";
    EXPECT_NE(trace.Text().find("Load installer failed\n"), std::string::npos);

    // An installer downloaded into RAM takes its place, after which the same image flashes.
    ASSERT_TRUE(device.DownloadH86(Image("rvinst0105.h86").c_str()));
    EXPECT_EQ(device.FlashImage(image), 1);
    ASSERT_TRUE(device.Reset());
    ASSERT_EQ(device.ReadDeviceInfo(true), 4);
    EXPECT_EQ(device.GetSlotCode(1), 0x01FD);
    EXPECT_STREQ(device.GetSlotName(1), "01.06");
}

// One row: Plug settings, a fault armed after opening, FlashImage's expected result and error
// text.
struct FlashFailure {
    const char* what;
    simfw::Settings settings;
    std::function<void(simfw::DeviceModel&)> fault;
    int result;
    const char* error;
};

TEST_F(FlashTest, UpdateToolFlashFailureRows) {
    simfw::Settings quickSplit;
    // Halves 2 ms apart; the flash path counts this split, and a 300 ms late acknowledgement, as
    // success.
    quickSplit.splitDelayMs = 2;
    const FlashFailure cases[] = {
        {"split acknowledgement", quickSplit,
         [](simfw::DeviceModel& m) { m.InjectAckFault(simfw::AckFault::Split, 3); }, 1, ""},
        {"late acknowledgement",
         {},
         [](simfw::DeviceModel& m) { m.InjectAckFault(simfw::AckFault::Late, 2, 300); },
         1,
         ""},
        // Frames: LoadInstaller, GetHwSwInfo, the version record, then image blocks.
        {"device removed while waiting",
         {},
         [](simfw::DeviceModel& m) {
             // The device goes away while the tool waits for an acknowledgement, which gives
             // result 2 with a removal text instead of the no-response text.
             m.InjectAckFault(simfw::AckFault::Missing, 1000);
             m.UnplugAfterFrames(3);
         },
         2,
         "device removed during flash process"},
        {"missing acknowledgement",
         {},
         [](simfw::DeviceModel& m) { m.InjectAckFault(simfw::AckFault::Missing, 1); },
         2,
         "device did not respond to a data package"},
    };
    for (const FlashFailure& c : cases) {
        SCOPED_TRACE(c.what);
        Plug(c.settings);
        CRVUpdateDevice device;
        OpenUpdateTool(device);
        CVelaRvFirmware image(Image("rvapp0301.bin").c_str(), 'A');
        ASSERT_EQ(image.ReadVersion(), 1);
        // Armed after the tool and the image are open, so only the flash meets the fault.
        c.fault(Model());
        EXPECT_EQ(device.FlashImage(image), c.result);
        EXPECT_STREQ(device.GetLastErrorText(), c.error);
    }
}

TEST_F(FlashTest, UpdateToolNeedsAnOpenImage) {
    TraceCapture trace(TraceForm::UpdateTool);
    CRVUpdateDevice device;
    OpenUpdateTool(device);
    // Opened but not read, so FlashImage has no valid handle to read from.
    CVelaRvFirmware image(Image("rvapp0301.bin").c_str(), 'A'); // version not read
    EXPECT_EQ(device.FlashImage(image), 0);
    EXPECT_NE(trace.Text().find("Invalid file handle\n"), std::string::npos);
    // The refusal comes before any flash block.
    EXPECT_EQ(FlashBlocks(m_tap->Frames()), 0u);
}

// ---- PassThru layer ------------------------------------------------------------------------

TEST_F(FlashTest, PassThruInstallsRestartsAndReadsBack) {
    CRVFlash_VelaRV device;
    OpenPassThru(device);
    ASSERT_TRUE(device.ResetToBootloader());
    const std::string path = Image("rvpt0105.bin");
    char error[1024] = "stale";
    // InstallFirmware returns 0 on success, and the "stale" text must be cleared.
    ASSERT_EQ(device.InstallFirmware(path.c_str(), error, sizeof error, RVD_APP), 0) << error;
    EXPECT_STREQ(error, "");
    const std::vector<Bytes> frames = m_tap->Frames();
    auto first = std::find_if(frames.begin(), frames.end(), IsFlashBlock);
    ASSERT_NE(first, frames.end());
    // Same layout as the update tool's version record, here with code 0x0105 and name "01.05".
    EXPECT_EQ(*first, (Bytes{0x0B, 0x00, 0x03, 0x05, 0x01, '0', '1', '.', '0', '5', 0x00}));
    EXPECT_EQ(Model().FlashContents().slots[simfw::kSlotApplication].bytes, ImageBody(path));

    EXPECT_TRUE(device.RestartFirmware());
    EXPECT_EQ(Model().Runs(), simfw::Running::PassThruRuntime);
    std::uint8_t answer[128] = {};
    std::uint8_t kind = 0;
    // The answer starts with 64; offset 60 holds the code in little-endian order and offset 15 the
    // zero-terminated name.
    ASSERT_TRUE(device.GetHwSwInfo(kind, answer));
    EXPECT_EQ(answer[0], 64);
    EXPECT_EQ(answer[60] | answer[61] << 8, 0x0105);
    EXPECT_STREQ(reinterpret_cast<const char*>(answer + 15), "01.05");

    std::uint8_t block[128] = {};
    ASSERT_TRUE(device.GetInfoBlock(RVD_APP, block));
    FirmwareInfo info;
    // Parses the raw 128-byte block into code and name.
    CRVFlash::GetInfoBlockFromFlashBuf(block, sizeof block, info);
    EXPECT_EQ(info.wCode, 0x0105);
    EXPECT_STREQ(info.szName, "01.05");

    // A restart that reports a text fails with it.
    Model().SetStartText("calibration lost");
    // A restart fails when the device reports a start text, and GetErrorText returns that text.
    EXPECT_FALSE(device.RestartFirmware());
    ASSERT_TRUE(device.GetErrorText(error, sizeof error));
    EXPECT_STREQ(error, "calibration lost");
}

TEST_F(FlashTest, PassThruImageOfExactly250BytesIsTwoBlocks) {
    CRVFlash_VelaRV device;
    OpenPassThru(device);
    // "0105" then "01.05" make the ten-byte header line; the body follows it.
    Bytes file{'0', '1', '0', '5', '0', '1', '.', '0', '5', '\n'};
    for (int i = 0; i < 250; ++i)
        file.push_back(static_cast<std::uint8_t>(i));
    const std::string path = Scratch("exact.bin", file);
    char error[256];
    EXPECT_EQ(device.InstallFirmware(path.c_str(), error, sizeof error, RVD_APP), 0);
    const std::vector<Bytes> frames = m_tap->Frames();
    // The version record plus one data block: exactly 250 bytes fill one block with no empty block
    // after it.
    ASSERT_EQ(FlashBlocks(frames), 2u);
    const Bytes last = *std::find_if(frames.rbegin(), frames.rend(), IsFlashBlock);
    // 250 data bytes plus three frame bytes.
    EXPECT_EQ(last.size(), 253u);
    EXPECT_EQ(Model().FlashContents().slots[simfw::kSlotApplication].bytes,
              Bytes(file.begin() + 10, file.end()));
}

// One row of PassThruInstallFailureRows; result 0 is success, 1 no installer, 2 a bad file, 3 a
// device that did not answer.
struct InstallFailure {
    const char* what;
    simfw::Settings settings;
    std::function<void(simfw::DeviceModel&)> fault;
    std::string file; // empty: the sample PassThru image
    int result;
    std::string error; // "%s": the path
};

TEST_F(FlashTest, PassThruInstallFailureRows) {
    simfw::Settings quickSplit;
    quickSplit.splitDelayMs = 2;
    const std::string missing = Image("nofile.bin");
    const std::string empty = Scratch("empty.bin", {});
    // 300 bytes without a newline, so there is no header line.
    const std::string headless = Scratch("headless.bin", Bytes(300, 0xAB));
    // For rows whose failure lies in the file or the settings.
    auto none = [](simfw::DeviceModel&) {};
    // A 2 ms split is accepted here as well; every acknowledgement fault and even a removed device
    // give result 3 with the same no-response text.
    const InstallFailure cases[] = {
        {"split acknowledgement", quickSplit,
         [](simfw::DeviceModel& m) { m.InjectAckFault(simfw::AckFault::Split, 3); }, "", 0, ""},
        {"image file missing", {}, none, missing, 2, "Binary " + missing + " not found."},
        {"empty image file", {}, none, empty, 2, "Binary " + empty + " has no version line."},
        {"no header line", {}, none, headless, 2, "Binary " + headless + " has no version line."},
        {"installer does not start", WithoutInstaller(), none, "", 1, "Installer not found."},
        {"missing acknowledgement",
         {},
         [](simfw::DeviceModel& m) { m.InjectAckFault(simfw::AckFault::Missing, 1); },
         "",
         3,
         "VelaRV did not respond to a data package"},
        {"short acknowledgement",
         {},
         [](simfw::DeviceModel& m) { m.InjectAckFault(simfw::AckFault::Short, 1); },
         "",
         3,
         "VelaRV did not respond to a data package"},
        {"late acknowledgement",
         {},
         [](simfw::DeviceModel& m) { m.InjectAckFault(simfw::AckFault::Late, 1, 2000); },
         "",
         3,
         "VelaRV did not respond to a data package"},
        {"device removed",
         {},
         [](simfw::DeviceModel& m) {
             m.InjectAckFault(simfw::AckFault::Missing, 1000);
             m.UnplugAfterFrames(4);
         },
         "",
         3,
         "VelaRV did not respond to a data package"},
    };
    for (const InstallFailure& c : cases) {
        SCOPED_TRACE(c.what);
        Plug(c.settings);
        CRVFlash_VelaRV device;
        OpenPassThru(device);
        c.fault(Model());
        const std::string path = c.file.empty() ? Image("rvpt0105.bin") : c.file;
        // Pre-filled so every row, the successful one included, proves the text was written.
        char error[1024] = "stale";
        EXPECT_EQ(device.InstallFirmware(path.c_str(), error, sizeof error, RVD_APP), c.result);
        EXPECT_EQ(std::string(error), c.error);
        // A file problem is found before anything reaches flash.
        if (c.result == 2) {
            EXPECT_EQ(FlashBlocks(m_tap->Frames()), 0u) << "nothing written to flash";
        }
    }
}

} // namespace
