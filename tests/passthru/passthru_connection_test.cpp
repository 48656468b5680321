// Connections: the list and its identifiers, the registry settings, the exports with bad
// input and unknown identifiers, the transfers and their failures, and device changes.
#include "passthru_fixture.h"

#include "os/module.h"

namespace {

using ::testing::HasSubstr;

// The bring-up of a device that already runs the file's firmware.
class ConnectionTest : public PassThruTest {
protected:
    std::uint32_t Connect(const std::string& spec = "pid=0x09,serial=000512",
                          const char* serial = "512") {
        PlugRunning(spec, 0x0105, "01.05");
        std::uint32_t id = 0;
        EXPECT_EQ(Init(&id, kKey, serial, 0), 0) << Trace();
        return id;
    }
};

TEST_F(ConnectionTest, IdentifiersAreTheSmallestFreeOnesInAscendingOrder) {
    // Without a device every Init fails, and its connection stays in the list.
    std::uint32_t id = 0;
    for (std::uint32_t expected : {1u, 2u, 3u}) {
        EXPECT_EQ(Init(&id, kKey, "512", 0), -4);
        EXPECT_EQ(id, expected);
    }
    EXPECT_EQ(Deinit(2), 1);
    EXPECT_EQ(Deinit(2), 0);
    EXPECT_EQ(Init(&id, kKey, "512", 0), -4);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(Deinit(1), 1);
    EXPECT_EQ(Init(&id, kKey, "512", 0), -4);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(Deinit(1), 1);
    EXPECT_EQ(Deinit(2), 1);
    EXPECT_EQ(CommList().Identifiers(), std::vector<std::uint32_t>{3});
    EXPECT_EQ(Init(&id, kKey, "512", 0), -4);
    EXPECT_EQ(Init(&id, kKey, "512", 0), -4);
    EXPECT_EQ(CommList().Identifiers(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(Deinit(77), 0);
}

TEST_F(ConnectionTest, SerialsAreFoundExactlyAndCollectedInListOrder) {
    std::uint32_t id = 0;
    Init(&id, kKey, "123", 0);
    Init(&id, kKey, "42", 0);
    Init(&id, kKey, "", 0); // "DeviceId" absent: any device
    std::vector<std::string> serials;
    EXPECT_EQ(CommList().CollectSerials(serials), 1);
    EXPECT_EQ(serials, (std::vector<std::string>{"000123", "000042", "000000"}));
    ASSERT_TRUE(CommList().FindBySerial("000042"));
    EXPECT_EQ(CommList().FindBySerial("000042")->GetId(), 2u);
    EXPECT_FALSE(CommList().FindBySerial("42"));
    CommList().Clear();
    serials.clear();
    EXPECT_EQ(CommList().CollectSerials(serials), 0);
}

// Each registry row: what the connection takes, or the error object it raises. The connection
// held other settings before (serial 000099, device 12, reload set), so a value that is absent
// shows its default and a raise shows what the steps before it changed.
TEST_F(ConnectionTest, RegistryRows) {
    struct Row {
        const char* name;
        RegistryRows rows;
        const char* key;
        const char* serial; // Init's serial argument
        int code;           // 0: no raise
        std::string message;
        std::string detail;
        std::string wantSerial;
        std::uint32_t wantDeviceId;
        bool wantReload;
    };
    const std::string fw = m_firmwareFile;
    const std::string queryFailed = "RegQueryValueEx() --> RegQueryValueEx() failed";
    auto rows = [&](auto change) {
        RegistryRows r{fw};
        change(r);
        return r;
    };
    const std::string longValue(260, 'p');
    const Row table[] = {
        {"all there", RegistryRows{fw}, kKey, "7", 0, "", "", "000007", 9, false},
        {"key missing", RegistryRows{fw}, "Software\\Nobody", "7", -1,
         "RetrieveRegistryInfo() --> RegOpenKeyEx() failed", "Software\\Nobody", "000007", 12,
         true},
        {"null key", RegistryRows{fw}, nullptr, "7", -1,
         "RetrieveRegistryInfo() --> RegOpenKeyEx() failed", "", "000007", 12, true},
        {"empty key", RegistryRows{fw}, "", "7", -1,
         "RetrieveRegistryInfo() --> RegOpenKeyEx() failed", "", "000007", 12, true},
        {"no Parameter", rows([](RegistryRows& r) { r.parameterKey = false; }), kKey, "", -1,
         "RegQueryValueEx() --> RegOpenKeyEx() failed", "Parameter", "000099", 12, true},
        {"no Firmware", rows([](RegistryRows& r) {
             r.firmware.clear();
             r.deviceId = "55";
         }),
         kKey, "", -2, queryFailed, "Firmware", "000055", 12, true},
        {"Firmware of 260 bytes", rows([&](RegistryRows& r) { r.firmware = longValue; }), kKey, "7",
         -2, queryFailed, "Firmware", "000007", 12, true},
        {"no BC", rows([](RegistryRows& r) { r.bc.clear(); }), kKey, "7", -2, queryFailed, "BC",
         "000007", 12, false},
        {"BC of 260 bytes", rows([&](RegistryRows& r) {
             r.bc = longValue;
             r.reload = 1;
         }),
         kKey, "7", -2, queryFailed, "BC", "000007", 12, true},
        {"ReloadFirmware 1", rows([](RegistryRows& r) { r.reload = 1; }), kKey, "7", 0, "", "",
         "000007", 9, true},
        {"ReloadFirmware 2", rows([](RegistryRows& r) { r.reload = 2; }), kKey, "7", 0, "", "",
         "000007", 9, false},
        {"no USB Device", rows([](RegistryRows& r) { r.usbDevice = -1; }), kKey, "7", 0, "", "",
         "000007", 0, false},
        {"DeviceId 42", rows([](RegistryRows& r) { r.deviceId = "42"; }), kKey, "", 0, "", "",
         "000042", 9, false},
        {"DeviceId beside a serial", rows([](RegistryRows& r) { r.deviceId = "42"; }), kKey, "123",
         0, "", "", "000123", 9, false},
        {"no DeviceId", RegistryRows{fw}, kKey, nullptr, 0, "", "", "000000", 9, false},
        {"serial with letters", RegistryRows{fw}, kKey, "12AB", 0, "", "", "000012", 9, false},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        RegistryRows before{fw};
        before.deviceId = "99";
        before.usbDevice = 12;
        before.reload = 1;
        WriteRegistry(before);
        CComm comm;
        comm.SetSerial(nullptr);
        comm.RetrieveRegistryInfo(kKey);
        ASSERT_EQ(comm.GetSerial(), "000099");

        WriteRegistry(row.rows);
        comm.SetSerial(row.serial);
        try {
            comm.RetrieveRegistryInfo(row.key);
            EXPECT_EQ(row.code, 0);
            EXPECT_EQ(comm.GetFirmwarePath(), fw);
            EXPECT_EQ(comm.GetBC(), "bc-text");
        } catch (const CErrorException& error) {
            EXPECT_EQ(error.m_nCode, row.code);
            EXPECT_EQ(error.m_strMessage, row.message);
            EXPECT_EQ(error.m_strDetail, row.detail);
            EXPECT_EQ(error.m_strFile, ".\\Comm");
            EXPECT_GT(error.m_nLine, 0);
        }
        EXPECT_EQ(comm.GetSerial(), row.wantSerial);
        EXPECT_EQ(comm.GetDeviceId(), row.wantDeviceId);
        EXPECT_EQ(comm.IsReloadFirmware(), row.wantReload);
    }
}

// "DeviceId" of every registry type: its bytes are read as a text up to the first zero byte
// and converted as a decimal number; a value too long for the 260-character buffer keeps the
// serial the connection had (000099 here).
TEST_F(ConnectionTest, DeviceIdOfEveryType) {
    const struct {
        const char* name;
        const char* data;
        const char* serial;
    } cases[] = {
        {"string", "\"42\"", "000042"},
        {"expandable string", "hex(2):34,32,00", "000042"},
        {"multi-string", "hex(7):34,32,00,37,00,00", "000042"},
        {"binary without a zero byte", "hex:34,32", "000042"},
        {"dword whose bytes are digits", "dword:00003234", "000042"},
        {"dword 42 (its bytes are \"*\")", "dword:0000002a", "000000"},
        {"qword", "hex(b):34,32,00,00,00,00,00,00", "000042"},
        {"empty string", "\"\"", "000000"},
        {"string of 259 characters", nullptr, "000777"},
        {"string of 260 characters", nullptr, "000099"},
    };
    const std::string digits259 = std::string(256, '0') + "777";
    const std::string long259 = "\"" + digits259 + "\"";
    const std::string long260 = "\"" + digits259 + "7\"";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryRows before{m_firmwareFile};
        before.deviceId = "99";
        WriteRegistry(before);
        CComm comm;
        comm.SetSerial("");
        comm.RetrieveRegistryInfo(kKey);
        ASSERT_EQ(comm.GetSerial(), "000099");

        RegistryRows rows{m_firmwareFile};
        const std::string name = c.name;
        rows.deviceIdData = c.data != nullptr                    ? c.data
                            : name == "string of 259 characters" ? long259.c_str()
                                                                 : long260.c_str();
        WriteRegistry(rows);
        comm.RetrieveRegistryInfo(kKey);
        EXPECT_EQ(comm.GetSerial(), c.serial);
    }
}

TEST_F(ConnectionTest, RegistryIsReadAfreshAtEveryInitAndFirmwareVersionCall) {
    const std::uint32_t id = Connect();
    auto comm = CommList().Find(id);
    RegistryRows rows{(m_dir / "other.bin").string()};
    rows.usbDevice = 12;
    WriteRegistry(rows);
    char version[LLUSBRV_FIRMWARE_VERSION_SIZE] = {};
    EXPECT_EQ(GetFirmwareFileVersion(id, kKey, version), 1);
    EXPECT_STREQ(version, "01.05"); // what the bring-up read, not the new file
    EXPECT_EQ(comm->GetFirmwarePath(), rows.firmware);
    EXPECT_EQ(comm->GetDeviceId(), 12u);

    // A failed re-read: 0, the buffer untouched, the error traced.
    std::strcpy(version, "untouched");
    EXPECT_EQ(GetFirmwareFileVersion(id, "Software\\Nobody", version), 0);
    EXPECT_STREQ(version, "untouched");
    EXPECT_THAT(Trace(), HasSubstr(": error: FFFFFFFF: Software\\Nobody\n"));
    EXPECT_EQ(GetFirmwareFileVersion(id, kKey, nullptr), 0);
    EXPECT_EQ(GetFirmwareFileVersion(id + 1, kKey, version), 0);
}

TEST_F(ConnectionTest, ExportsGiveDefinedResultsForBadInputAndUnknownIdentifiers) {
    const std::uint32_t id = Connect();
    std::uint8_t record[70];
    std::memset(record, 0xCC, sizeof record);
    GetHwSwInfo(id + 5, record);
    EXPECT_EQ(std::count(record, record + 62, 0), 62);
    EXPECT_EQ(record[62], 0xCC);
    GetHwSwInfo(id, nullptr);
    GetHwSwInfo(id + 5, nullptr);

    std::uint8_t buffer[16] = {};
    EXPECT_EQ(Write(id + 5, buffer, 4), 0u);
    EXPECT_EQ(Read(id + 5, buffer, 4), 0u);
    EXPECT_EQ(Write(id, nullptr, 4), 0u);
    EXPECT_EQ(Write(id, buffer, 0), 0u);
    EXPECT_EQ(Read(id, nullptr, 4), 0u);
    EXPECT_EQ(Read(id, buffer, 0), 0u);
    EXPECT_EQ(GetEvent(id + 5), nullptr);
    EXPECT_EQ(ShowBalloon(id + 5, "t", "t", 1), 0);
    EXPECT_EQ(GetOccupiedTxBuffer(), 4224);
    EXPECT_EQ(GetRxStatus(), 0);
    SetSerialBlocksize();
    EXPECT_EQ(Init(nullptr, kKey, "512", 0), -18);
    EXPECT_EQ(CommList().Identifiers(), std::vector<std::uint32_t>{id});

    // Balloon texts may be null; the call still waits its 10 s (through the sleep hook).
    EXPECT_EQ(ShowBalloon(id, nullptr, nullptr, 1), 1);
    EXPECT_EQ(ShowBalloon(id, "Text", "Title", 2), 1);
    EXPECT_EQ(SleepsOf(10000), 2u);
    ASSERT_EQ(Balloons().size(), 2u);
    EXPECT_EQ(Balloons()[1], "Title|Text");

    // After Deinit the identifier is unknown everywhere.
    EXPECT_EQ(Deinit(id), 1);
    EXPECT_EQ(Deinit(id), 0);
    EXPECT_EQ(Write(id, buffer, 4), 0u);
    EXPECT_EQ(Read(id, buffer, 4), 0u);
    EXPECT_EQ(GetEvent(id), nullptr);
    char version[LLUSBRV_FIRMWARE_VERSION_SIZE] = {};
    EXPECT_EQ(GetFirmwareFileVersion(id, kKey, version), 0);
    EXPECT_EQ(ShowBalloon(id, "t", "t", 1), 0);
}

TEST_F(ConnectionTest, BalloonWithoutNotifierStillWaits) {
    std::uint32_t id = 0;
    EXPECT_EQ(Init(&id, kKey, "512", 0), -4);
    EXPECT_EQ(ShowBalloon(id, "t", "t", 1), 1);
    EXPECT_EQ(SleepsOf(10000), 1u);
    EXPECT_TRUE(Balloons().empty());
}

TEST_F(ConnectionTest, FullDeviceBufferSignalsTheEventAndReportsTheCount) {
    const std::uint32_t id = Connect();
    auto comm = CommList().Find(id);
    while (comm->WaitEvent(0)) {
    }
    m_faults->partialWrites = 1;
    // Nothing reaches the device: only the layer can have signalled the event.
    const Bytes block(8, 0x5A);
    EXPECT_EQ(Write(id, block.data(), 8), 4u);
    EXPECT_TRUE(comm->WaitEvent(0));
    EXPECT_THAT(Trace(), ::testing::Not(HasSubstr("PLayerWrite")));
}

TEST_F(ConnectionTest, FailedTransfers) {
    const std::uint32_t id = Connect();
    auto comm = CommList().Find(id);
    std::uint8_t buffer[16] = {};

    // A failing read with the driver still there: 0, traced, the connection stays. Also when
    // only the generation-1 presence code answers.
    m_faults->failReads = true;
    EXPECT_EQ(Read(id, buffer, sizeof buffer), 0u);
    EXPECT_THAT(Trace(), HasSubstr("J2534: PLayerRead() failed --> GetLastError(): 0x0000001F\n"));
    EXPECT_TRUE(comm->IsStarted());
    EXPECT_TRUE(comm->IsPortOpen());
    m_faults->absentGen2 = true;
    EXPECT_EQ(Read(id, buffer, sizeof buffer), 0u);
    EXPECT_TRUE(comm->IsPortOpen());
    EXPECT_EQ(comm->TestDriver(), 1);
    OnDeviceChange(os::kDbtDevNodesChanged, nullptr);
    EXPECT_TRUE(comm->IsPortOpen());
    EXPECT_TRUE(Balloons().empty());
    EXPECT_THAT(Trace(), ::testing::Not(HasSubstr("TestDriver: Device not present")));

    // With the driver gone as well, the read closes the connection.
    m_faults->absent = true;
    EXPECT_EQ(Read(id, buffer, sizeof buffer), 0u);
    EXPECT_THAT(Trace(), HasSubstr("J2534: TestDriver: Device not present\n"));
    EXPECT_FALSE(comm->IsStarted());
    EXPECT_FALSE(comm->IsPortOpen());
    EXPECT_FALSE(comm->HasNotifier());
    EXPECT_EQ(IconsShown(), 0u);
    EXPECT_EQ(Write(id, buffer, 4), 0u);

    // A write to a device that went away without the system telling yet.
    m_faults->absent = false;
    m_faults->failReads = false;
    const std::uint32_t second = Connect("pid=0x09,serial=000513", "513");
    m_bus->Unplug("000513");
    EXPECT_EQ(Write(second, buffer, 4), 0u);
    EXPECT_THAT(Trace(), HasSubstr("J2534: PLayerWrite() failed --> GetLastError(): 0x00000005\n"));
}

// A read blocked in the driver ends when another thread closes the port: by Deinit, or by
// the removal handling, which leaves the connection started with its notifier.
TEST_F(ConnectionTest, ClosingThePortEndsABlockedRead) {
    for (bool removal : {false, true}) {
        SCOPED_TRACE(removal);
        TearDown();
        SetUp();
        const std::uint32_t id = Connect();
        auto comm = CommList().Find(id);
        m_faults->blockReads = true;
        std::atomic<std::uint32_t> result{99};
        std::thread reader([&] {
            std::uint8_t buffer[8];
            result = Read(id, buffer, sizeof buffer);
        });
        ASSERT_TRUE(WaitFor([&] { return m_faults->blockedReads.load() == 1; }));
        EXPECT_EQ(IconsShown(), OneIcon());
        if (removal) {
            const std::string path = "\\\\?\\USB#VID_F0E5&PID_0009#000512#{x}";
            std::vector<std::uint8_t> record(28 + path.size() + 1, 0);
            const std::uint32_t type = os::kDbtDevTypDeviceInterface;
            std::memcpy(record.data() + 4, &type, 4);
            std::memcpy(record.data() + 28, path.c_str(), path.size() + 1);
            OnDeviceChange(os::kDbtDeviceRemoveComplete, record.data());
        } else {
            EXPECT_EQ(Deinit(id), 1);
        }
        // Bounded: a read that the close does not end is given up on, and the test fails.
        const bool ended = WaitFor([&] { return result.load() != 99; }, 5000);
        m_faults->releaseBlockedReads = true;
        reader.join();
        EXPECT_TRUE(ended) << "the read still blocks after the close";
        EXPECT_EQ(result, 0u);
        EXPECT_THAT(Trace(), ::testing::Not(HasSubstr("PLayerRead() failed")));
        if (removal) {
            EXPECT_TRUE(comm->IsStarted());
            EXPECT_TRUE(comm->HasNotifier());
            EXPECT_FALSE(comm->IsPortOpen());
            EXPECT_EQ(Balloons().size(), 1u);
            EXPECT_EQ(IconsShown(), OneIcon());
        } else {
            EXPECT_EQ(IconsShown(), 0u) << "Close takes the icon away";
        }
    }
}

// A Deinit that waits for its close ends the connection it found, not whichever connection
// holds the identifier by then: here the bring-up holds the connection (its balloon wait)
// while the connection is ended elsewhere and a new Init takes identifier 1.
TEST_F(ConnectionTest, DeinitEndsTheConnectionItFound) {
    simfw::Settings settings;
    settings.initialFlash = MakeFlash(0x020A);
    settings.initialFlash->slots[simfw::kSlotBootloader].name = "02.08";
    PlugDevice("pid=0x09,serial=000512", settings);
    std::atomic<bool> inBalloon{false};
    std::atomic<bool> release{false};
    os::SetSleepHook([&](std::uint32_t ms) {
        if (ms != 10000)
            return;
        inBalloon = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!release && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::uint32_t first = 0;
    std::thread init([&] { EXPECT_EQ(Init(&first, kKey, "512", 0), -17); });
    ASSERT_TRUE(WaitFor([&] { return inBalloon.load(); }, 10000));
    const std::shared_ptr<CComm> old = CommList().Find(1);
    ASSERT_TRUE(old);
    std::atomic<int> slow{-1};
    std::thread deinit([&] { slow = Deinit(1); });
    // The Deinit has found the connection and waits for the bring-up's lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(slow.load(), -1);
    ASSERT_EQ(CommList().Remove(old), 1);
    std::uint32_t second = 0;
    EXPECT_EQ(Init(&second, kKey, "999", 0), -4);
    EXPECT_EQ(second, 1u);
    const std::shared_ptr<CComm> newer = CommList().Find(1);
    release = true;
    init.join();
    deinit.join();
    EXPECT_EQ(slow.load(), 1);
    EXPECT_EQ(CommList().Find(1), newer) << "the new connection is still there";
    EXPECT_EQ(CommList().Remove(old), 0);
}

// The removal balloon, shown by the device-change handling.
std::string RemovedBalloon(const char* serialPart) {
    return std::string("Error: Vela  RV") + serialPart + "|" + LoadResString(IDS_DEVICE_REMOVED);
}

std::vector<std::uint8_t> InterfaceRecord(const std::string& path) {
    std::vector<std::uint8_t> record(28 + path.size() + 1, 0);
    const std::uint32_t size = static_cast<std::uint32_t>(record.size());
    const std::uint32_t type = os::kDbtDevTypDeviceInterface;
    std::memcpy(record.data(), &size, 4);
    std::memcpy(record.data() + 4, &type, 4);
    std::memcpy(record.data() + 28, path.c_str(), path.size() + 1);
    return record;
}

TEST_F(ConnectionTest, DeviceChangesByRecordType) {
    const std::uint32_t id = Connect();
    auto comm = CommList().Find(id);
    const std::string prefix = "\\\\?\\USB#VID_F0E5&PID_0009#"; // 26 characters
    ASSERT_EQ(prefix.size(), 26u);

    struct Row {
        std::uint32_t code;
        std::uint32_t type;
        std::string path;
        std::string trace;
        bool removed;
    };
    const Row rows[] = {
        {os::kDbtDeviceRemoveComplete, 0, "", "DBT_DEVTYP_OEM\n", false},
        {os::kDbtDeviceRemoveComplete, 2, "", "DBT_DEVTYP_VOLUME\n", false},
        {os::kDbtDeviceRemoveComplete, 3, "", "DBT_DEVTYP_PORT\n", false},
        {os::kDbtDeviceRemoveComplete, 6, "", "DBT_DEVTYP_HANDLE\n", false},
        {os::kDbtDeviceRemoveComplete, 7, "", "", false},
        {os::kDbtDeviceArrival, 5, prefix + "000512#{x}", "", false},
        {os::kDbtDeviceRemoveComplete, 5, prefix + "#{x}", "DBT_DEVTYP_DEVICEINTERFACE\n", false},
        {os::kDbtDeviceRemoveComplete, 5, prefix + "000513#{x}", "DBT_DEVTYP_DEVICEINTERFACE\n",
         false},
        {os::kDbtDeviceRemoveComplete, 5, prefix + "000512#{x}", "DBT_DEVTYP_DEVICEINTERFACE\n",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        const std::size_t before = Trace().size();
        std::vector<std::uint8_t> record = InterfaceRecord(row.path);
        std::memcpy(record.data() + 4, &row.type, 4);
        EXPECT_EQ(OnDeviceChange(row.code, record.data()), 1u);
        const std::string added = Trace().substr(before);
        if (row.trace.empty())
            EXPECT_EQ(added, "");
        else
            EXPECT_THAT(added, HasSubstr("J2534: " + row.trace));
        EXPECT_EQ(comm->IsPortOpen(), !row.removed);
        EXPECT_EQ(Balloons().size(), row.removed ? 1u : 0u);
    }
    EXPECT_EQ(Balloons()[0], RemovedBalloon("  -  Serial Number 000512"));
    // Removed: started, notifier and event kept; the transfers fail without a system call.
    EXPECT_TRUE(comm->IsStarted());
    EXPECT_TRUE(comm->HasNotifier());
    EXPECT_NE(GetEvent(id), nullptr);
    std::uint8_t buffer[8] = {};
    const std::size_t frames = m_faults->Frames().size();
    EXPECT_EQ(Write(id, buffer, 4), 0u);
    EXPECT_EQ(Read(id, buffer, 4), 0u);
    EXPECT_EQ(m_faults->Frames().size(), frames);
    // Every later device-tree change finds the closed port and shows the balloon again.
    OnDeviceChange(os::kDbtDevNodesChanged, nullptr);
    OnDeviceChange(os::kDbtDevNodesChanged, nullptr);
    EXPECT_EQ(Balloons().size(), 3u);
    EXPECT_EQ(OnDeviceChange(os::kDbtDeviceRemoveComplete, nullptr), 1u);
    EXPECT_EQ(Deinit(id), 1);
}

// A removal handled while Deinit runs: the handler has looked the notifier up and Close
// takes it away and hides the icon before the handler shows the balloon. The icon must not
// come back: the handler finds the notifier gone. (The handler waits for Close to hide the
// icon, at most 1 s: Close cannot hide it while the handler holds the notifier.)
TEST_F(ConnectionTest, RemovalDuringDeinitDoesNotPutTheIconBack) {
    const std::uint32_t id = Connect();
    ASSERT_EQ(IconsShown(), OneIcon());
    // Close's teardown of the notifier after hiding the icon takes a while.
    m_faults->unsubscribeMs = 300;
    std::atomic<bool> deinitStarted{false};
    CComm::SetRemovalHook([&] {
        deinitStarted = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (IconsShown() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
    });
    std::thread removal([&] {
        OnDeviceChange(os::kDbtDeviceRemoveComplete,
                       InterfaceRecord("\\\\?\\USB#VID_F0E5&PID_0009#000512#{x}").data());
    });
    ASSERT_TRUE(WaitFor([&] { return deinitStarted.load(); }));
    EXPECT_EQ(Deinit(id), 1);
    removal.join();
    CComm::SetRemovalHook({});
    EXPECT_EQ(IconsShown(), 0u);
}

// Another connection's notifier handles a device-tree change while this connection's
// bring-up runs: the bring-up waits at its first open until a full pass of the change has
// run with the connection in the list. Should that pass find the connection absent (no port
// yet), it is held there (the hook) until the bring-up has opened the port, put up its icon
// and set the started flag. The healthy connection must come up working, without the
// removal balloon.
TEST_F(ConnectionTest, DeviceTreeChangeDuringBringUpLeavesTheConnectionWorking) {
    PlugRunning("pid=0x09,serial=000512", 0x0105, "01.05");
    std::atomic<bool> held{false};
    CComm::SetAbsentHook([&](CComm& comm) {
        if (comm.IsStarted() || held.exchange(true))
            return;
        WaitFor([&] { return comm.IsStarted(); });
    });
    std::atomic<int> passes{0};
    m_faults->beforeOpen = [&] {
        const int first = passes.load();
        WaitFor([&] { return passes.load() >= first + 2 || held.load(); });
    };
    std::atomic<bool> initDone{false};
    std::thread changes([&] {
        while (!initDone) {
            OnDeviceChange(os::kDbtDevNodesChanged, nullptr);
            ++passes;
        }
    });
    std::uint32_t id = 0;
    const std::int32_t result = Init(&id, kKey, "512", 0);
    initDone = true;
    changes.join();
    m_faults->beforeOpen = nullptr;
    CComm::SetAbsentHook({});
    ASSERT_EQ(result, 0) << Trace();

    auto comm = CommList().Find(id);
    EXPECT_TRUE(comm->IsPortOpen());
    EXPECT_TRUE(Balloons().empty());
    const std::uint64_t frames = Model("000512").FramesReceived();
    const Bytes block{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Write(id, block.data(), 8), 8u);
    EXPECT_EQ(Model("000512").FramesReceived(), frames + 1);
    // The next change still finds it present.
    OnDeviceChange(os::kDbtDevNodesChanged, nullptr);
    EXPECT_TRUE(comm->IsPortOpen());
    EXPECT_TRUE(Balloons().empty());
    EXPECT_EQ(Deinit(id), 1);
}

// Pulled out for real: the system's removal record reaches the connection through its
// notifier; a connection for any device ("000000") notices on the device-tree change.
TEST_F(ConnectionTest, PulledOutDevicesAreHandledThroughTheirNotifiers) {
    const std::uint32_t named = Connect("pid=0x09,serial=000512", "512");
    const std::uint32_t any = Connect("pid=0x0C,serial=000600", "");
    ASSERT_NE(any, 0u);
    auto first = CommList().Find(named);
    auto second = CommList().Find(any);
    ASSERT_EQ(second->GetSerial(), "000000");

    ASSERT_TRUE(m_bus->Unplug("000512"));
    ASSERT_TRUE(m_bus->FlushNotifications());
    EXPECT_TRUE(WaitFor([&] { return !first->IsPortOpen(); }));
    EXPECT_TRUE(second->IsPortOpen());
    EXPECT_EQ(Write(named, "abcd", 4), 0u);
    EXPECT_EQ(Write(any, "abcd", 4), 4u);

    ASSERT_TRUE(m_bus->Unplug("000600"));
    ASSERT_TRUE(m_bus->FlushNotifications());
    EXPECT_TRUE(WaitFor([&] { return !second->IsPortOpen(); }));
    EXPECT_TRUE(second->IsStarted());
    const std::vector<std::string> balloons = Balloons();
    EXPECT_NE(
        std::find(balloons.begin(), balloons.end(), RemovedBalloon("  -  Serial Number 000512")),
        balloons.end());
    EXPECT_NE(
        std::find(balloons.begin(), balloons.end(), RemovedBalloon("  -  Serial Number 000600")),
        balloons.end());
}

TEST(FWVersionTest, ParseCompareIsDifferent) {
    const struct {
        const char* text;
        std::uint32_t major, minor;
        const char* suffix;
        const char* formatted;
    } parses[] = {
        {"02.09", 2, 9, "", "2.09"},        {"2.9", 2, 9, "", "2.09"},
        {"2..09a", 2, 9, "a", "2.09a"},     {"", 0, 0, "", "0.00"},
        {"x1.2", 0, 0, "x1.2", "0.00x1.2"}, {"10.100", 10, 100, "", "10.100"},
    };
    for (const auto& p : parses) {
        SCOPED_TRACE(p.text);
        CFWVersion v;
        v.Parse(p.text);
        EXPECT_EQ(v.m_nMajor, p.major);
        EXPECT_EQ(v.m_nMinor, p.minor);
        EXPECT_EQ(v.m_strSuffix, p.suffix);
        EXPECT_EQ(v.m_strText, p.formatted);
    }
    EXPECT_EQ(CFWVersion().m_strText, "0.00");
    auto version = [](const char* text) {
        CFWVersion v;
        v.Parse(text);
        return v;
    };
    EXPECT_EQ(version("2.09").Compare(version("02.9")), 0);
    EXPECT_EQ(version("2.09a").Compare(version("2.09")), 1);
    EXPECT_EQ(version("2.09").Compare(version("2.09a")), -1);
    EXPECT_EQ(version("2.10").Compare(version("3.01")), -1);
    EXPECT_EQ(version("3.01").Compare(version("2.99")), 1);
    EXPECT_EQ(version("2.09").IsDifferent(version("2.09a")), 1);
    EXPECT_EQ(version("2.09").IsDifferent(version("02.09")), 0);
}

TEST(ResourceStringTest, TextsByteForByte) {
    EXPECT_EQ(LoadResString(1),
              "The Passthru-Device was removed respectively powerd off during communication! You "
              "have to restart the application and reconnect respectively power on the device in "
              "front of any further communication");
    EXPECT_EQ(LoadResString(2), "Error: Vela  RV");
    EXPECT_EQ(LoadResString(3), "Error: RURODE");
    EXPECT_EQ(LoadResString(5), "Serial Number %s");
    // Windows: the texts are those of the module's own string table, and its icon is there.
    if (ModulesHaveResources()) {
        for (std::uint16_t id : {1, 2, 3, 5}) {
            std::optional<std::string> text = os::LoadModuleString(os::CurrentModule(), id);
            ASSERT_TRUE(text) << id;
            EXPECT_EQ(*text, LoadResString(id));
        }
        EXPECT_FALSE(os::LoadModuleString(os::CurrentModule(), 4));
    }
    EXPECT_NE(os::LoadModuleIcon(os::CurrentModule(), IDI_TRAY), os::kNoHandle);
}

} // namespace
