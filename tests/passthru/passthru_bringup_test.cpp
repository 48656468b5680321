// Bring-up of a connection against virtual devices: each branch of the decision, the
// variant retry, the port and event fall-backs, the tray texts, and the failure table.
#include "passthru_fixture.h"

namespace {

// Name of one flash slot in the model's current flash contents.
std::string SlotName(simfw::DeviceModel& model, std::size_t slot) {
    return model.FlashContents().slots[slot].name;
}

// A device plugged with PlugDevice rather than PlugRunning gets the file's firmware written and
// started. The installer is loaded once, the 2A control and the start are each sent once, and the
// running code becomes 0x0105.
TEST_F(PassThruTest, FreshDeviceGetsTheFirmwareInstalledAndMovesBlocks) {
    PlugDevice("pid=0x09,serial=000512");
    std::uint32_t id = 0;
    ASSERT_EQ(Init(&id, kKey, "512", 0), 0) << Trace();
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(SlotName(Model(), simfw::kSlotApplication), "01.05");
    EXPECT_EQ(Model().RunningCode(), 0x0105);
    EXPECT_EQ(m_faults->Count(kLoadInstaller), 1u);
    EXPECT_EQ(m_faults->Count(kControl2A), 1u);
    EXPECT_EQ(m_faults->Count(kStartFirmware), 1u);
    const std::string trace = Trace();
    // Trace lines are matched verbatim, tab and spelling included, so a change to a log format
    // fails here.
    EXPECT_NE(
        trace.find("\tJ2534: GetInfoBlock(RVD_BOOTLOADER, ...)  returned  1  (interation 1)\n"),
        std::string::npos)
        << trace;
    EXPECT_NE(trace.find("J2534: CComm::StartCommunication() : Firmware has started!\n"),
              std::string::npos);

    // The record: the device's answer with model and maker names of the layer.
    std::uint8_t record[64];
    // The 0xCC fill shows which bytes the call writes. The serial is copied in host byte order
    // from bytes 4 to 7, the names sit at 22 and 38, and the version at 58 and 59 is read low byte
    // first. Byte 62 must stay 0xCC, so nothing is written at or past it.
    std::memset(record, 0xCC, sizeof record);
    GetHwSwInfo(id, record);
    std::uint32_t serial = 0;
    std::memcpy(&serial, record + 4, 4);
    EXPECT_EQ(serial, 512u);
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 22), "Vela RV");
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 38), "Norda Velmar");
    EXPECT_EQ(record[58] | record[59] << 8, 0x0105);
    EXPECT_EQ(record[62], 0xCC);
    EXPECT_NE(Trace().find("J2534: -->Serialnr :512 Prod.Date : 20240315\n"), std::string::npos);
    EXPECT_NE(Trace().find("J2534: -->Vela RV Norda Velmar\n\n"), std::string::npos);

    // The "xx" fill makes sure the call really overwrites the buffer.
    char version[LLUSBRV_FIRMWARE_VERSION_SIZE] = "xx";
    EXPECT_EQ(GetFirmwareFileVersion(id, kKey, version), 1);
    EXPECT_STREQ(version, "01.05");

    // Tip and the removal balloon prepared.
    ASSERT_FALSE(Tips().empty());
    EXPECT_EQ(Tips().back(), "Norda Velmar GmbH - Vela RV (SN 000512)");
    EXPECT_TRUE(Balloons().empty());

    // Raw blocks through the loopback firmware, the event signalled by the driver.
    const Bytes block{0x10, 0x20, 0x30, 0x40, 0x50};
    // Write returns the number of bytes taken. The loopback firmware sends the block back and
    // signals the event. The block is consumed by the first Read, so the second Read returns 0.
    EXPECT_EQ(Write(id, block.data(), static_cast<std::uint32_t>(block.size())), block.size());
    EXPECT_TRUE(CommList().Find(id)->WaitEvent(2000));
    std::uint8_t buffer[64] = {};
    EXPECT_EQ(Read(id, buffer, sizeof buffer), block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), buffer));
    EXPECT_EQ(Read(id, buffer, sizeof buffer), 0u);
    EXPECT_NE(GetEvent(id), nullptr);
    // One icon is shown while the connection is open.
    EXPECT_EQ(IconsShown(), OneIcon());
    EXPECT_EQ(Deinit(id), 1);
    EXPECT_EQ(IconsShown(), 0u) << "Deinit takes the icon away";
}

// A device already running the file's version is used as it is: no reset, install or start. It
// gets two hardware/software requests, the first query and the check.
TEST_F(PassThruTest, RuntimeWithTheFilesVersionIsUsedAsItRuns) {
    PlugRunning("pid=0x09,serial=000512", 0x0105, "01.05");
    std::uint32_t id = 0;
    ASSERT_EQ(Init(&id, kKey, "512", 0), 0) << Trace();
    EXPECT_EQ(m_faults->Count(kResetRequest), 0u);
    EXPECT_EQ(m_faults->Count(kLoadInstaller), 0u);
    EXPECT_EQ(m_faults->Count(kStartFirmware), 0u);
    EXPECT_EQ(m_faults->Count(kHwSwRequest), 2u);
}

// A running firmware of another version is replaced, and afterwards 0x0105 runs.
TEST_F(PassThruTest, RuntimeWithAnotherVersionIsReplaced) {
    PlugRunning("pid=0x09,serial=000512", 0x0104, "01.04");
    std::uint32_t id = 0;
    ASSERT_EQ(Init(&id, kKey, "512", 0), 0) << Trace();
    EXPECT_EQ(m_faults->Count(kLoadInstaller), 1u);
    EXPECT_EQ(m_faults->Count(kControl2A), 1u);
    EXPECT_EQ(m_faults->Count(kStartFirmware), 1u);
    EXPECT_EQ(SlotName(Model(), simfw::kSlotApplication), "01.05");
    EXPECT_EQ(Model().RunningVersion(), 0x0105);
}

// Bootloader running: the application in flash is started as it is only when it is the
// PassThru firmware with the file's version; another firmware of that name is replaced.
TEST_F(PassThruTest, BootloaderStartsTheApplicationInFlashOnlyWhenItIsTheFilesFirmware) {
    const struct {
        std::uint16_t code;
        const char* name;
        bool install;
    } cases[] = {{0x0105, "01.05", false}, {0x0107, "01.05", true}, {0x0105, "01.04", true}};
    // Each case tears the fixture down and sets it up again, so fault counters and the bus start
    // empty. The fixture's own TearDown still runs after the last case.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.name);
        TearDown();
        SetUp();
        simfw::Settings settings;
        settings.initialFlash = MakeFlash(0x020A, c.code, 0x0105, c.name);
        PlugDevice("pid=0x09,serial=000512", settings);
        std::uint32_t id = 0;
        ASSERT_EQ(Init(&id, kKey, "512", 0), 0) << Trace();
        EXPECT_EQ(m_faults->Count(kLoadInstaller), c.install ? 1u : 0u);
        EXPECT_EQ(m_faults->Count(kControl2A), c.install ? 1u : 0u);
        EXPECT_EQ(m_faults->Count(kStartFirmware), 1u);
        EXPECT_EQ(Model().RunningCode(), 0x0105);
    }
}

// The port and the notifier take the device id of the bring-up's own run, even when a
// registry re-read on another thread changes the connection's meanwhile.
TEST_F(PassThruTest, ThePortOpensTheDeviceThatWasBroughtUp) {
    // Two devices are plugged, and the second answers as device 12. The hook acts once, on the
    // first 50 ms sleep: it rewrites the registry to device 12 and re-reads it through
    // GetFirmwareFileVersion on connection 1. The frame count of "000512" then shows that the port
    // still writes to the device that was brought up.
    PlugDevice("pid=0x09,serial=000512");
    PlugRunning("pid=0x0C,serial=000600", 0x0105, "01.05");
    std::uint32_t id = 0;
    bool reread = false;
    os::SetSleepHook([&](std::uint32_t ms) {
        // Step 8a's wait: the device object is open on the Vela RV.
        if (ms != 50 || reread)
            return;
        reread = true;
        RegistryRows rows{m_firmwareFile};
        rows.usbDevice = 12;
        WriteRegistry(rows);
        char version[LLUSBRV_FIRMWARE_VERSION_SIZE] = {};
        EXPECT_EQ(GetFirmwareFileVersion(1, kKey, version), 1);
    });
    ASSERT_EQ(Init(&id, kKey, "", 0), 0) << Trace();
    ASSERT_TRUE(reread);
    auto comm = CommList().Find(id);
    EXPECT_EQ(comm->GetDeviceId(), 12u) << "the re-read itself stays";
    EXPECT_EQ(Tips().back(), "Norda Velmar GmbH - Vela RV (SN 000512)");
    const std::uint64_t before = Model("000512").FramesReceived();
    const Bytes block{1, 2, 3};
    EXPECT_EQ(Write(id, block.data(), 3), 3u);
    EXPECT_EQ(Model("000512").FramesReceived(), before + 1);
}

// The reload row forces the installer and the 2A control even though the running version matches
// the file.
TEST_F(PassThruTest, ReloadFirmwareInstallsEvenWhenEveryVersionMatches) {
    PlugRunning("pid=0x09,serial=000512", 0x0105, "01.05");
    RegistryRows rows{m_firmwareFile};
    rows.reload = 1;
    WriteRegistry(rows);
    std::uint32_t id = 0;
    ASSERT_EQ(Init(&id, kKey, "512", 0), 0) << Trace();
    EXPECT_EQ(m_faults->Count(kLoadInstaller), 1u);
    EXPECT_EQ(m_faults->Count(kControl2A), 1u);
}

// The age check compares the bootloader's name byte by byte with "02.09".
TEST_F(PassThruTest, BootloaderAgeIsComparedAsText) {
    // Worked comparisons: "02.10" against "02.09" differs first at the fourth character, where '1'
    // > '0', so it passes. "2.00" passes because its first character '2' is greater than '0'. Only
    // "02.08" is older and fails with -17.
    const struct {
        const char* name;
        int result;
    } cases[] = {{"02.08", -17}, {"02.09", 0}, {"02.10", 0}, {"2.00", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        simfw::Settings settings;
        settings.initialFlash = MakeFlash(0x020A);
        settings.initialFlash->slots[simfw::kSlotBootloader].name = c.name;
        PlugDevice("pid=0x09,serial=000512", settings);
        std::uint32_t id = 0;
        EXPECT_EQ(Init(&id, kKey, "512", 0), c.result);
        if (c.result == 0)
            continue;
        // A refused bootloader shows one balloon, a tip without a serial and one 10000 ms sleep,
        // and leaves no notifier.
        EXPECT_EQ(Balloons(), std::vector<std::string>{"Vela RV|Please update Bootloader!"});
        EXPECT_EQ(Tips().back(), "Norda Velmar GmbH - Vela RV");
        EXPECT_EQ(SleepsOf(10000), 1u);
        EXPECT_FALSE(CommList().Find(id)->HasNotifier());
        EXPECT_NE(Trace().find("J2534: StartCommunication() --> Please update Bootloader!\n"),
                  std::string::npos);
    }
}

// 199 dropped answers are followed by an answered 200th request, which the trace reports as
// iteration 200.
TEST_F(PassThruTest, BootloaderInformationBlockIsAskedUpTo200Times) {
    PlugDevice("pid=0x09,serial=000512");
    m_faults->Drop(kInfoBootloader, 199);
    std::uint32_t id = 0;
    ASSERT_EQ(Init(&id, kKey, "512", 0), 0);
    EXPECT_NE(Trace().find("GetInfoBlock(RVD_BOOTLOADER, ...)  returned  1  (interation 200)\n"),
              std::string::npos);
}

// The device with pid 0x0C opens only on the variant retry that follows the first "no" line. It
// becomes device 12, and both the tip and the record carry the variant's model name.
TEST_F(PassThruTest, VelaRvThatOpensOnlyAsTheIpVariantComesUpAsDevice12) {
    PlugDevice("pid=0x0C,serial=000512");
    std::uint32_t id = 0;
    ASSERT_EQ(Init(&id, kKey, "512", 0), 0) << Trace();
    EXPECT_EQ(CommList().Find(id)->GetDeviceId(), 12u);
    const std::string trace = Trace();
    const std::size_t first = trace.find("J2534: no VelaRV\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(trace.find("J2534: trying variant VelaRV-IP\n", first), std::string::npos);
    EXPECT_EQ(Tips().back(), "Norda Velmar GmbH - Vela RV IP (SN 000512)");
    std::uint8_t record[62];
    GetHwSwInfo(id, record);
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 22), "Vela RV IP");
}

// When the port opens through the generation-1 driver, the data event is registered with the
// generation-1 code. The connection's own event is used, so no named event is taken. Deinit issues
// the same code a second time.
TEST_F(PassThruTest, PortFallsBackToTheGeneration1Driver) {
    PlugDevice("pid=0x09,serial=000512");
    m_faults->portThroughGen1 = true;
    std::uint32_t id = 0;
    ASSERT_EQ(Init(&id, kKey, "512", 0), 0) << Trace();
    auto comm = CommList().Find(id);
    EXPECT_EQ(comm->GetDriverGeneration(), 1);
    const std::vector<std::uint32_t> codes = m_faults->Codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), os::kIoctlRegisterDataEventGen1), codes.end());
    // Its own event stays registered and is signalled by the driver.
    EXPECT_EQ(m_faults->LastNamedEvent(), nullptr);
    const Bytes block{1, 2, 3, 4};
    EXPECT_EQ(Write(id, block.data(), 4), 4u);
    EXPECT_TRUE(comm->WaitEvent(2000));
    EXPECT_EQ(Deinit(id), 1);
    // The close unregisters with the generation-1 code: no input buffer, length 4.
    const std::vector<std::uint32_t> after = m_faults->Codes();
    EXPECT_EQ(std::count(after.begin(), after.end(), os::kIoctlRegisterDataEventGen1), 2);
}

// When registration is refused, GetEvent hands out the handle of the driver's named event. Setting
// that event wakes WaitEvent(0) at once.
TEST_F(PassThruTest, RefusedRegistrationTakesTheDriversNamedEvent) {
    PlugDevice("pid=0x09,serial=000512");
    m_faults->portThroughGen1 = true;
    m_faults->refuseRegistration = true;
    std::uint32_t id = 0;
    ASSERT_EQ(Init(&id, kKey, "512", 0), 0) << Trace();
    TestNamedEvent* named = m_faults->LastNamedEvent();
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(reinterpret_cast<os::NativeHandle>(GetEvent(id)), named->Handle());
    named->m_event.Set();
    EXPECT_TRUE(CommList().Find(id)->WaitEvent(0));
}

// Serial "000000": the driver is asked for the device's serial number for the tip and the
// removal balloon's title; a driver that answers neither code leaves the serial part out.
TEST_F(PassThruTest, AnySerialAsksTheDriverForTheTipsSerial) {
    // An empty serial argument is stored as "000000". After the device is marked absent, a
    // node-change notice brings the removal balloon, whose title carries the serial only when the
    // driver answered. The generation-1 serial code is tried exactly once, and only when the first
    // code is refused.
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        TearDown();
        SetUp();
        PlugDevice("pid=0x09,serial=000512");
        m_faults->refuseSerialCodes = !answered;
        std::uint32_t id = 0;
        ASSERT_EQ(Init(&id, kKey, "", 0), 0) << Trace();
        EXPECT_EQ(CommList().Find(id)->GetSerial(), "000000");
        EXPECT_EQ(Tips().back(), answered ? "Norda Velmar GmbH - Vela RV (SN 000512)"
                                          : "Norda Velmar GmbH - Vela RV");
        m_faults->absent = true;
        OnDeviceChange(os::kDbtDevNodesChanged, nullptr);
        ASSERT_EQ(Balloons().size(), 1u);
        const std::string removed = LoadResString(IDS_DEVICE_REMOVED);
        EXPECT_EQ(Balloons()[0], answered ? "Error: Vela  RV  -  Serial Number 000512|" + removed
                                          : "Error: Vela  RV|" + removed);
        const std::vector<std::uint32_t> codes = m_faults->Codes();
        EXPECT_EQ(std::count(codes.begin(), codes.end(), os::kIoctlGetSerialGen1),
                  answered ? 0 : 1);
    }
}

TEST_F(PassThruTest, ShortFormAnswerToTheCheckIsJudgedByItsOwnCode) {
    // The file says PassThru firmware, but its image is a plain application (code 0107),
    // which answers in the short form: the check reads the code of that answer.
    WriteFirmwareFile(m_firmwareFile, 0x0105, "01.05", 0x0107, 0x0105);
    PlugDevice("pid=0x09,serial=000512");
    std::uint32_t id = 0;
    // -17 appears in the trace as FFFFFFEF, its 32-bit two's complement.
    EXPECT_EQ(Init(&id, kKey, "512", 0), -17);
    EXPECT_NE(Trace().find("error: FFFFFFEF: Wrong Firmware Code 0x0107\n"), std::string::npos)
        << Trace();
    std::uint8_t record[62];
    std::memset(record, 0xCC, sizeof record);
    GetHwSwInfo(id, record);
    // After the failed check, all 62 bytes of the 0xCC-filled record are zero.
    EXPECT_EQ(std::count(record, record + 62, 0), 62);
}

// Every raise of the bring-up: code, message, detail, file and a line of its own.
TEST_F(PassThruTest, FailureTable) {
    // One failure case: setUp breaks one step after the device is plugged, and code, message and
    // detail are what Init must return and trace.
    struct Row {
        const char* name;
        std::function<void(PassThruTest&)> setUp;
        int code;
        std::string message;
        std::string detail;
        bool running = false;     // the device runs the PassThru firmware of the file already
        std::string balloon = ""; // the failure balloon shown ("title|text"), or none
    };
    // Every step that reads version information fails with this same message.
    const std::string infoFailed = "StartCommunication() --> get version info failed";
    const Row rows[] = {
        {"unknown device id",
         [](PassThruTest& t) {
             RegistryRows r{t.m_firmwareFile};
             r.usbDevice = 11;
             t.WriteRegistry(r);
         },
         -4, "StartCommunication() --> unknown USB Device ID", "USB Device ID = 11"},
        {"missing file",
         [](PassThruTest& t) { t.WriteRegistry(RegistryRows{(t.m_dir / "none.bin").string()}); },
         -17, infoFailed, "m_oRVDev.GetBufFromBinFile() failed"},
        {"file without version line",
         [](PassThruTest& t) {
             // 300 'x' characters contain no version line for GetInfoBlockFromBuf to find.
             std::ofstream(t.m_firmwareFile, std::ios::trunc) << std::string(300, 'x');
         },
         -17, infoFailed, "m_oRVDev.GetInfoBlockFromBuf() failed"},
        {"no device of id 10",
         [](PassThruTest& t) {
             RegistryRows r{t.m_firmwareFile};
             r.usbDevice = 10;
             t.WriteRegistry(r);
         },
         -4, "StartCommunication() --> Open() failed", "m_oRVDev.Open() failed"},
        {"neither Vela RV nor IP variant", [](PassThruTest& t) { t.m_bus->Unplug("000512"); }, -4,
         "StartCommunication() --> Open() failed", "m_oRVDev.Open() failed"},
        {"no hardware/software answer", [](PassThruTest& t) { t.m_faults->Drop(kHwSwRequest, 1); },
         -17, infoFailed, "m_oRVDev.GetHwSwInfo() failed"},
        {"bootloader block 200 times missing",
         [](PassThruTest& t) { t.m_faults->Drop(kInfoBootloader, 200); }, -17, infoFailed,
         "m_oRVDev.GetInfoBlock(RVD_BOOTLOADER, pBuffInfoBlock) failed"},
        {"application block missing", [](PassThruTest& t) { t.m_faults->Drop(kInfoApp, 1); }, -17,
         infoFailed, "m_oRVDev.GetInfoBlock(RVD_APP, pBuffInfoBlock) failed"},
        {"no installer",
         [](PassThruTest& t) {
             // A flash whose installer slot is empty.
             simfw::Flash flash = MakeFlash(0x020A);
             flash.slots[simfw::kSlotInstaller] = simfw::FlashSlot{};
             t.Model().SetFlash(flash);
         },
         -17, "Install firmware failed ", "Installer not found."},
        {"start reports a text", [](PassThruTest& t) { t.Model().SetStartText("checksum error"); },
         -17, "StartCommunication() --> start firmware from flash failed", "checksum error", false,
         "Vela RV|checksum error"},
        {"no answer to the check",
         // The first request is answered, the second (the check) is not.
         [](PassThruTest& t) { t.m_faults->Drop(kHwSwRequest, 1, 1); }, -17, infoFailed,
         "m_oRVDev.GetHwSwInfo() failed", true},
        {"port cannot be opened", [](PassThruTest& t) { t.m_faults->refuseOpensAfter = 1; }, -4,
         "StartCommunication() --> CreateFile() failed", "m_hPort = CreateFile() failed"},
    };
    // The trace text from each raise-site prefix to its error mark, one entry per row.
    std::vector<std::string> lines;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        if (row.running)
            PlugRunning("pid=0x09,serial=000512", 0x0105, "01.05");
        else
            PlugDevice("pid=0x09,serial=000512");
        // Runs after plugging, so it can unplug the device or change the plugged model's flash,
        // faults or start text.
        row.setUp(*this);
        std::uint32_t id = 0;
        const int result = Init(&id, kKey, "512", 0);
        EXPECT_EQ(result, row.code);
        const std::string trace = Trace();
        char head[64];
        // The code is printed in hex as its unsigned value, so -4 gives ": error: FFFFFFFC: ". The
        // detail must follow it on the same line.
        std::snprintf(head, sizeof head, ": error: %X: ", static_cast<unsigned>(row.code));
        const std::size_t at = trace.find(head + row.detail + "\n");
        ASSERT_NE(at, std::string::npos) << trace;
        // Searches backwards for the start of the line that holds the error mark. The text between
        // that start and the mark identifies the raise site.
        const std::size_t lineStart = trace.rfind("J2534: .\\Comm(", at);
        ASSERT_NE(lineStart, std::string::npos) << trace;
        lines.push_back(trace.substr(lineStart, at - lineStart));
        // The message line must come after the detail line.
        EXPECT_NE(trace.find("J2534: " + row.message + "\n", at), std::string::npos) << trace;
        // The failed connection stays, unstarted, without a notifier.
        auto comm = CommList().Find(id);
        ASSERT_TRUE(comm);
        EXPECT_FALSE(comm->IsStarted());
        EXPECT_FALSE(comm->IsPortOpen());
        // A failed connection takes no data: Write returns 0.
        EXPECT_EQ(Write(id, "x", 1), 0u);
        EXPECT_FALSE(comm->HasNotifier());
        // A failure balloon always comes with one 10000 ms sleep, and no balloon means no such
        // sleep.
        if (row.balloon.empty()) {
            EXPECT_TRUE(Balloons().empty());
            EXPECT_EQ(SleepsOf(10000), 0u);
        } else {
            EXPECT_EQ(Balloons(), std::vector<std::string>{row.balloon});
            EXPECT_EQ(SleepsOf(10000), 1u);
        }
        EXPECT_EQ(Deinit(id), 1);
    }
    // Each raise site has its own line (the two "Open() failed" rows share one).
    std::sort(lines.begin(), lines.end());
    // std::unique removes only adjacent repeats, hence the sort first. The 12 rows must give 11
    // distinct sites.
    EXPECT_EQ(std::unique(lines.begin(), lines.end()) - lines.begin(),
              static_cast<long>(std::size(rows)) - 1);
}

} // namespace
