// Who the device is and what it runs, as each deliverable asks and decides, and the start and
// reset requests, against the virtual device.
#include "devlink/rv_flash.h"
#include "devlink/trace.h"
#include "trace_capture.h"
#include "virtual_device.h"

#include <functional>

namespace {

// The factory flash with its application slot replaced by an image of the given code, version and
// name, so the bootloader has an application to start.
simfw::Flash WithApplication(std::uint16_t code, std::uint16_t version, const char* name) {
    simfw::Flash flash = simfw::FactoryFlash();
    flash.slots[simfw::kSlotApplication] = {code, name,
                                            simfw::BuildImage(code, version, name, 600)};
    return flash;
}

// Wraps a flash into otherwise default settings, for Plug or a case table.
simfw::Settings WithFlash(simfw::Flash flash) {
    simfw::Settings settings;
    settings.initialFlash = std::move(flash);
    return settings;
}

// Written raw by the startApplication case preparer to move the virtual device from the bootloader
// to its flashed application.
const Bytes kStartFromFlash{0x04, 0x00, 0x06, 0xF6};

using CommandsTest = VirtualDevice;

// ---- Driver -------------------------------------------------------------------------------

struct DriverCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* what;
    simfw::Settings settings;
    // Optional step run on the model and the open device before the query, such as forcing odd
    // answer lengths or dropping frames.
    std::function<void(simfw::DeviceModel&, CRVDevice&)> prepare;
    // What GetHwSwInfo must return for this case.
    int result;
    std::vector<std::string> lines; // each must be in the trace
};

// For each case the device is plugged with that case's settings, opened through the driver and
// queried. The boundary shows in the results: bootloader 2.09 and 2.10 give 1, but 2.08 gives 4;
// no answer or a 21-byte one gives 3.
TEST_F(CommandsTest, DriverGetHwSwInfoResults) {
    auto startApplication = [](simfw::DeviceModel&, CRVDevice& device) {
        // ASSERT_TRUE inside this void lambda returns only from the lambda, so the test goes on
        // after a failed write.
        ASSERT_TRUE(device.WriteBlock(kStartFromFlash.data(), 4));
        // Discards the start report so that the next read gets the answer to GetHwSwInfo.
        device.ClearInterface(); // its start report
    };
    const DriverCase cases[] = {
        {"bootloader 2.10",
         {},
         nullptr,
         1,
         {"device id:29 serial:'000512' name:'VRV' code:0x01FE ver:0x020A",
          "----- Firmware: Bootloader"}},
        {"bootloader 2.09", WithFlash(simfw::FactoryFlash(0x0209)), nullptr, 1, {}},
        {"bootloader 2.08",
         WithFlash(simfw::FactoryFlash(0x0208)),
         nullptr,
         4,
         {" .. clear interface ready 0x0"}},
        {"old bootloader, 24 bytes",
         [] {
             // An immediately invoked lambda, so settings with a changed field fit in the
             // aggregate table.
             simfw::Settings s;
             s.oldBootloader = true;
             return s;
         }(),
         nullptr,
         1,
         {"----- Firmware: Bootloader in Flash = V1.01"}},
        {"21-byte answers",
         {},
         [](simfw::DeviceModel& model, CRVDevice&) { model.ForceHwSwInfoLength(21, 2); },
         3,
         {"+++++ GetHwSwInfo #0x1", "----- GetHwSwInfo - read answer #0x1",
          "----- GetHwSwInfo - answer len: 0x15",
          "----- no or incorrect answer from RV ... Len: 0x0"}},
        {"no answer",
         {},
         [](simfw::DeviceModel& model, CRVDevice&) { model.DropNextFrames(2); },
         3,
         {"----- no or incorrect answer from RV ... Len: 0x0"}},
        {"driver runtime firmware",
         WithFlash(WithApplication(0x0106, 0x0201, "02.01")),
         startApplication,
         0,
         {"----- Firmware: Tarnic"}},
        {"PassThru runtime firmware, long form",
         WithFlash(WithApplication(0x0105, 0x0105, "01.05")),
         startApplication,
         1,
         {"##### device id:29 serial:000512 name:'VRV' code:0x0105 ver:0x0105",
          "----- Firmware: Unknown"}},
        {"unknown length",
         {},
         [](simfw::DeviceModel& model, CRVDevice&) { model.ForceHwSwInfoLength(30, 1); },
         1,
         {"----- Firmware: unknown, GetHwSwInfo len:0x1E"}},
    };
    for (const DriverCase& c : cases) {
        SCOPED_TRACE(c.what);
        Plug(c.settings);
        TraceCapture trace(TraceForm::Driver);
        CRVDriverDevice device;
        OpenDriver(device);
        if (c.prepare)
            c.prepare(Model(), device);
        std::uint16_t code = 0, version = 0;
        // Code and version are outputs. Only the result is checked here; the next test checks the
        // values.
        EXPECT_EQ(device.GetHwSwInfo(code, version), c.result);
        const std::string text = trace.Text();
        for (const std::string& line : c.lines)
            EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
        // Closed before the next case plugs its own device.
        device.Close();
    }
}

TEST_F(CommandsTest, DriverGetHwSwInfoReportsTheBootloaderVersion) {
    Plug(WithFlash(simfw::FactoryFlash(0x0208)));
    CRVDriverDevice device;
    OpenDriver(device);
    std::uint16_t code = 0, version = 0;
    // A result of 4 still fills code and version from the answer.
    ASSERT_EQ(device.GetHwSwInfo(code, version), 4);
    EXPECT_EQ(code, 0x01FE);
    EXPECT_EQ(version, 0x0208);
}

TEST_F(CommandsTest, DriverGetHwSwInfoOnARemovedDevice) {
    CRVDriverDevice device;
    OpenDriver(device);
    int removals = 0;
    device.SetRemovedHandler([&] { ++removals; });
    ASSERT_TRUE(m_bus->Unplug(kSerial));
    std::uint16_t code = 0, version = 0;
    // The first call finds the device gone, returns 2 and calls the removed handler once. The
    // second returns 2 again without sending a request, and the handler is not called twice.
    EXPECT_EQ(device.GetHwSwInfo(code, version), 2);
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(device.GetHwSwInfo(code, version), 2) << "at once, without a request";
    EXPECT_EQ(removals, 1);
}

// ---- PassThru layer ------------------------------------------------------------------------

TEST_F(CommandsTest, PassThruGetHwSwInfoTellsTheRunningKind) {
    CRVFlash_VelaRV device;
    OpenPassThru(device);
    std::uint8_t answer[128] = {};
    std::uint8_t kind = 9;
    // Kind is 0 while the bootloader runs and 1 after LoadInstaller. answer[0] is 22, the size
    // taken as the whole answer in the two-part test below.
    ASSERT_TRUE(device.GetHwSwInfo(kind, answer));
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(answer[0], 22);

    EXPECT_TRUE(device.LoadInstaller(2));
    ASSERT_TRUE(device.GetHwSwInfo(kind, answer));
    EXPECT_EQ(kind, 1);

    // A 21-byte answer makes the call fail.
    Model().ForceHwSwInfoLength(21, 1);
    EXPECT_FALSE(device.GetHwSwInfo(kind, answer)) << "21 bytes are not an answer";
}

TEST_F(CommandsTest, PassThruInfoBlocks) {
    CRVFlash_VelaRV device;
    OpenPassThru(device);
    std::uint8_t block[128] = {};
    FirmwareInfo info;

    ASSERT_TRUE(device.GetInfoBlock(RVD_BOOTLOADER, block));
    // The raw block is parsed with the static helper. The factory flash has an empty application
    // slot, which reads as code 0xFFFF and an empty name.
    ASSERT_TRUE(CRVFlash::GetInfoBlockFromFlashBuf(block, sizeof block, info));
    EXPECT_EQ(info.wCode, 0x01FE);
    EXPECT_STREQ(info.szName, "02.10");

    ASSERT_TRUE(device.GetInfoBlock(RVD_APP, block));
    ASSERT_TRUE(CRVFlash::GetInfoBlockFromFlashBuf(block, sizeof block, info));
    EXPECT_EQ(info.wCode, 0xFFFF);
    EXPECT_STREQ(info.szName, "");

    // One lost frame is enough to fail here, while the update tool's GetInfoBlock survives one.
    Model().DropNextFrames(1);
    EXPECT_FALSE(device.GetInfoBlock(RVD_BOOTLOADER, block));
}

// An answer that arrives in two parts is joined: a read that leaves it short is followed by
// another after a pause of 1 ms (the device, silenced here, is played by the test).
TEST_F(CommandsTest, PassThruJoinsAnswersThatArriveInTwoParts) {
    CRVFlash_VelaRV device;
    OpenPassThru(device);
    std::uint8_t answer[128] = {};
    std::uint8_t kind = 9;
    ASSERT_TRUE(device.GetHwSwInfo(kind, answer));
    // A normal answer is read first to get the 22 real bytes that are split below.
    const Bytes whole(answer, answer + 22);

    Bytes rest;
    // Plays the device: on a 1 ms pause with bytes pending it sends them once and clears them, so
    // other pauses and later pauses send nothing.
    os::SetSleepHook([&](std::uint32_t ms) {
        if (ms == 1 && !rest.empty()) {
            ASSERT_TRUE(m_hub->SendToHost(kSerial, rest));
            rest.clear();
        }
    });
    struct Part {
        const char* what;
        Bytes first, second;
        std::function<bool(std::uint8_t*)> ask;
        Bytes expected; // what the caller gets
    } parts[] = {
        {"hardware/software answer", Bytes(whole.begin(), whole.begin() + 21), Bytes{whole[21]},
         [&](std::uint8_t* out) { return device.GetHwSwInfo(kind, out); }, whole},
        {"information block", Bytes{0x0B, 0x00, 0x07},
         Bytes{0xFE, 0x01, '0', '2', '.', '1', '0', 0x00},
         [&](std::uint8_t* out) { return device.GetInfoBlock(RVD_BOOTLOADER, out); },
         Bytes{0xFE, 0x01, '0', '2', '.', '1', '0', 0x00}},
    };
    for (const Part& p : parts) {
        SCOPED_TRACE(p.what);
        // Silences the model for this request, so the only answer is the test's: the first part
        // now, the rest during the pause.
        Model().DropNextFrames(1);
        ASSERT_TRUE(m_hub->SendToHost(kSerial, p.first));
        rest = p.second;
        std::uint8_t out[128] = {};
        ASSERT_TRUE(p.ask(out));
        // Only the expected length is compared. The information block caller gets just the bytes
        // after the first three of the frame.
        EXPECT_EQ(Bytes(out, out + p.expected.size()), p.expected);
    }
}

TEST_F(CommandsTest, PassThruStartFromFlashKeepsTheReportedText) {
    Plug(WithFlash(WithApplication(0x0105, 0x0105, "01.05")));
    CRVFlash_VelaRV device;
    OpenPassThru(device);
    char text[128];

    // A start without remark.
    EXPECT_TRUE(device.StartFirmwareFromFlash());
    // False: a start with no remark leaves no text kept.
    EXPECT_FALSE(device.GetErrorText(text, sizeof text));
    EXPECT_EQ(Model().Runs(), simfw::Running::PassThruRuntime);

    // A start with a text: reported true all the same, the text kept once.
    EXPECT_TRUE(device.ResetToBootloader());
    // The model is back in the bootloader, so its next start from flash reports this text.
    Model().SetStartText("flash checksum repaired");
    EXPECT_TRUE(device.StartFirmwareFromFlash());
    ASSERT_TRUE(device.GetErrorText(text, sizeof text));
    EXPECT_STREQ(text, "flash checksum repaired");
    // Reading the text consumes it, so a second read finds none.
    EXPECT_FALSE(device.GetErrorText(text, sizeof text));
}

TEST_F(CommandsTest, PassThruStartFirmwareFailsWithTheBootloadersText) {
    // The factory flash has an empty application slot, so StartFirmware fails and the kept text is
    // the bootloader's.
    CRVFlash_VelaRV device; // the application slot is empty
    OpenPassThru(device);
    EXPECT_FALSE(device.StartFirmware());
    char text[128];
    ASSERT_TRUE(device.GetErrorText(text, sizeof text));
    EXPECT_STREQ(text, "no valid application in flash");
}

// Three bytes of a start report are not one: the restart has not reported.
TEST_F(CommandsTest, PassThruRestartNeedsAWholeStartReport) {
    Plug(WithFlash(WithApplication(0x0105, 0x0105, "01.05")));
    CRVFlash_VelaRV device;
    OpenPassThru(device);
    Model().DropNextFrames(2); // control 2A and the reset: the device itself says nothing
    // Three bytes are queued as a partial start report. RestartFirmware fails, and no error text
    // is kept because no report arrived.
    const std::uint8_t cut[] = {0x03, 0x02, 0xFF};
    ASSERT_TRUE(m_hub->SendToHost(kSerial, cut));
    EXPECT_FALSE(device.RestartFirmware());
    char text[128];
    EXPECT_FALSE(device.GetErrorText(text, sizeof text));
}

// The driver and the PassThru layer give the device 50 ms after a reset request.
TEST_F(CommandsTest, ResetIsFollowedByAPauseOf50Ms) {
    // Returns only the pauses recorded during Reset, by slicing Sleeps() from its size before the
    // call.
    auto pausesOf = [this](CRVDevice& device) {
        const std::size_t before = Sleeps().size();
        EXPECT_TRUE(device.Reset());
        const std::vector<std::uint32_t> sleeps = Sleeps();
        return std::vector<std::uint32_t>(sleeps.begin() + static_cast<std::ptrdiff_t>(before),
                                          sleeps.end());
    };
    {
        CRVDriverDevice driver;
        OpenDriver(driver);
        EXPECT_EQ(pausesOf(driver), std::vector<std::uint32_t>{50});
    }
    // A plain CRVFlash over the PassThru layer must pause the same 50 ms.
    CRVFlash passThru;
    OpenPassThru(passThru);
    EXPECT_EQ(pausesOf(passThru), std::vector<std::uint32_t>{50});
}

TEST_F(CommandsTest, PassThruErrorTextIsCutTo80Characters) {
    CRVFlash device;
    // 120 characters are set, but 80 come back even though the buffer holds 200.
    device.SetErrorText(std::string(120, 'x').c_str());
    char text[200];
    ASSERT_TRUE(device.GetErrorText(text, sizeof text));
    EXPECT_EQ(std::string(text), std::string(80, 'x'));
}

// ---- Update tool ---------------------------------------------------------------------------

TEST_F(CommandsTest, UpdateToolReadsDeviceInfoAndTheInformationBlocks) {
    TraceCapture trace(TraceForm::UpdateTool);
    CRVUpdateDevice device;
    OpenUpdateTool(device);
    // Bootloader with blocks read gives 4. Slot 0 is the bootloader and slot 1 the installer; slot
    // 2, the application, is empty, so it is invalid with code 0 and has no "Application (" line
    // in the trace.
    EXPECT_EQ(device.ReadDeviceInfo(true), 4);
    EXPECT_EQ(device.GetDeviceId(), 29);
    EXPECT_STREQ(device.GetSerialText(), "000512");
    EXPECT_EQ(device.GetFirmwareCode(), 0x01FE);
    EXPECT_EQ(device.GetFirmwareVersion(), 0x020A);
    EXPECT_TRUE(device.IsSlotValid(0));
    EXPECT_STREQ(device.GetSlotName(0), "02.10");
    EXPECT_STREQ(device.GetSlotName(1), "01.06");
    EXPECT_FALSE(device.IsSlotValid(2)) << "an empty slot";
    EXPECT_EQ(device.GetSlotCode(2), 0);

    const std::string text = trace.Text();
    for (const char* line :
         {"Running firmware ==> VRV (29) 000512: 01FE - 020A", "Installed firmware",
          "Bootloader  (01FE) '02.10'", "Installer   (01FD) '01.06'"})
        EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("Application ("), std::string::npos);

    // Without blocks wanted, the running firmware decides the state.
    EXPECT_EQ(device.ReadDeviceInfo(false), 1);
    // Once the installer runs, reading with blocks gives 2 instead of 4.
    ASSERT_TRUE(device.LoadInstaller(2));
    EXPECT_EQ(device.ReadDeviceInfo(true), 2);
}

// Information blocks are asked from bootloader 2.00 on.
TEST_F(CommandsTest, UpdateToolAsksForInformationBlocksFromBootloader200On) {
    // 0x0163 is below 0x0200, so no blocks are asked and the result is 1; at exactly 0x0200 they
    // are asked and the result is 4.
    for (const std::uint16_t version : {0x0163, 0x0200}) {
        SCOPED_TRACE(version);
        Plug(WithFlash(simfw::FactoryFlash(version)));
        CRVUpdateDevice device;
        OpenUpdateTool(device);
        EXPECT_EQ(device.ReadDeviceInfo(true), version >= 0x0200 ? 4 : 1);
    }
}

TEST_F(CommandsTest, UpdateToolRefusesForeignHardwareAndOddLengths) {
    simfw::Settings foreign;
    // A model other than the default one's is refused with 0.
    foreign.identity.model = 32;
    Plug(foreign);
    {
        CRVUpdateDevice device;
        OpenUpdateTool(device);
        EXPECT_EQ(device.ReadDeviceInfo(true), 0);
    }
    Plug({});
    TraceCapture trace(TraceForm::UpdateTool);
    CRVUpdateDevice device;
    OpenUpdateTool(device);
    // A 24-byte answer is refused with 0 and a trace line about the unknown length.
    Model().ForceHwSwInfoLength(24, 1);
    EXPECT_EQ(device.ReadDeviceInfo(true), 0);
    EXPECT_NE(trace.Text().find("----- Firmware: unknown, GetHwSwInfo len: 0x14\n"),
              std::string::npos);
}

TEST_F(CommandsTest, UpdateToolRetriesWithTheOneByteLength) {
    TraceCapture trace(TraceForm::UpdateTool);
    CRVUpdateDevice device;
    OpenUpdateTool(device);
    // Loses the first two requests. The third, sent after a reset in the one-byte form, is
    // answered with 18 bytes. Of the three reads, two bring nothing.
    Model().DropNextFrames(2);
    const std::size_t reads = m_tap->Reads();
    std::uint8_t buffer[128] = {};
    EXPECT_EQ(device.GetHwSwInfo(buffer), 18u);
    EXPECT_EQ(m_tap->Reads() - reads, 3u) << "a read that brought nothing gives its request up";
    EXPECT_TRUE(device.OneByteLength());
    EXPECT_NE(trace.Text().find("retry with bytelen 1\n"), std::string::npos);

    // The requests: two lost ones, then reset and the third in the one-byte form; every later
    // frame keeps that form.
    EXPECT_TRUE(device.GetInfoBlock(1));
    EXPECT_STREQ(device.GetSlotName(1), "01.06");
    // The tap keeps every frame sent: two requests in the first form, the reset, the one-byte
    // request, and GetInfoBlock's frame still in the form the retry chose.
    const std::vector<Bytes> frames = m_tap->Frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0], (Bytes{0x04, 0x00, 0x00, 0x04}));
    EXPECT_EQ(frames[1], (Bytes{0x04, 0x00, 0x00, 0x04}));
    EXPECT_EQ(frames[2], (Bytes{0x03, 0xF0, 0xF3}));
    EXPECT_EQ(frames[3], (Bytes{0x03, 0x00, 0x03}));
    EXPECT_EQ(frames[4], (Bytes{0x04, 0x07, 0x01, 0x0C}));
    // The update tool's reset pauses 200 ms, unlike the 50 ms of Reset in the driver and PassThru
    // layers.
    EXPECT_TRUE(Slept(200)) << "the reset's pause";
}

TEST_F(CommandsTest, UpdateToolGivesUpAfterThreeRequests) {
    CRVUpdateDevice device;
    OpenUpdateTool(device);
    // Three wrong-length answers exhaust the attempts: two requests in the first form, one in the
    // one-byte form, then 0.
    Model().ForceHwSwInfoLength(21, 3);
    EXPECT_EQ(device.GetHwSwInfo(nullptr), 0u);
    EXPECT_EQ(m_tap->CountFrames({0x04, 0x00, 0x00, 0x04}), 2u);
    EXPECT_EQ(m_tap->CountFrames({0x03, 0x00, 0x03}), 1u);
}

TEST_F(CommandsTest, UpdateToolInfoBlockTriesTwice) {
    CRVUpdateDevice device;
    OpenUpdateTool(device);
    // One lost frame is survived. Two make it fail, and the request frame counted twice shows
    // exactly two attempts.
    Model().DropNextFrames(1);
    EXPECT_TRUE(device.GetInfoBlock(0));
    EXPECT_STREQ(device.GetSlotName(0), "02.10");
    Model().DropNextFrames(2);
    EXPECT_FALSE(device.GetInfoBlock(2));
    EXPECT_EQ(m_tap->CountFrames({0x05, 0x00, 0x07, 0x02, 0x0E}), 2u);
}

TEST_F(CommandsTest, UpdateToolLoadInstallerNeedsAnInstallerInFlash) {
    simfw::Flash flash = simfw::FactoryFlash();
    // With the installer slot emptied, LoadInstaller fails and the model stays in the bootloader.
    flash.slots[simfw::kSlotInstaller] = {};
    Plug(WithFlash(flash));
    CRVUpdateDevice device;
    OpenUpdateTool(device);
    EXPECT_FALSE(device.LoadInstaller(2));
    EXPECT_EQ(Model().Runs(), simfw::Running::Bootloader);
}

} // namespace
