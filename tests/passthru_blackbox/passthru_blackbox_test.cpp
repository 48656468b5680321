// The built llusbrv library, loaded by path with its exports taken by name as a PassThru
// library does, against the simulator: bring-up with a firmware install from the sample
// image, raw blocks through the loopback of the PassThru runtime, the connection's event,
// the results of Init, and a device pulled out during a session.
#include "passthru_fixture.h"

namespace {

using namespace passthrutest;

TEST_F(PassThruLibrary, InstallsTheFirmwareFromTheImageAndMovesBlocks) {
    const int threads = passthrutest::LibraryThreadCount();
    std::uint32_t id = 0;
    ASSERT_EQ(m_init(&id, kKey, "512", 0), LLUSBRV_OK) << Trace();
    EXPECT_EQ(id, 1u);

    // The text with its terminating zero, and nothing behind it.
    char version[LLUSBRV_FIRMWARE_VERSION_SIZE];
    std::memset(version, 'Z', sizeof version);
    EXPECT_EQ(m_firmwareFileVersion(id, kKey, version), 1);
    EXPECT_EQ(std::string(version, sizeof version),
              std::string("01.05") + '\0' + std::string(sizeof version - 6, 'Z'));
    const Bytes r = Record(id);
    EXPECT_EQ(Le(&r[LLUSBRV_HWSWINFO_FIRMWARE_CODE], 2), 0x0105u);
    EXPECT_EQ(Le(&r[LLUSBRV_HWSWINFO_FIRMWARE_VERSION], 2), 0x0105u) << "installed and started";
    EXPECT_EQ(Le(&r[LLUSBRV_HWSWINFO_SERIAL], 4), 512u);
    EXPECT_EQ(Le(&r[LLUSBRV_HWSWINFO_DEVICE_ID], 2), 0x1Du);
    EXPECT_STREQ(reinterpret_cast<const char*>(&r[LLUSBRV_HWSWINFO_MODEL]), "Vela RV");
    EXPECT_STREQ(reinterpret_cast<const char*>(&r[LLUSBRV_HWSWINFO_VERSION_TEXT]), "01.05");
    EXPECT_EQ(m_occupiedTxBuffer(), 4224);
    EXPECT_EQ(m_rxStatus(), 0);

    Echoes(id, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    Bytes big(1000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7);
    Echoes(id, big);
    EXPECT_NE(Trace().find("CComm::StartCommunication() : Firmware has started!"),
              std::string::npos);

    EXPECT_EQ(m_deinit(id), 1);
    // Deinit has ended every thread of the connection.
    EXPECT_EQ(passthrutest::LibraryThreadCount(), threads);
    EXPECT_EQ(m_deinit(id), 0);
    const std::uint8_t block[2] = {1, 2};
    EXPECT_EQ(m_write(id, block, 2), 0u);
    EXPECT_EQ(m_getEvent(id), nullptr);
}

TEST_F(PassThruLibrary, InitResultsByDevice) {
    const struct Case {
        const char* serial;
        std::uint32_t deviceId;
        bool firmwarePresent;
        std::int32_t result;
        const char* model; // of the record after a bring-up
    } cases[] = {
        {"124", 9, true, LLUSBRV_OK, "Vela RV IP"}, // opens only as the IP variant
        {"127", 9, true, LLUSBRV_OK, "Vela RV"},    // runtime 01.04 running: 01.05 installed
        {"128", 9, true, LLUSBRV_OK, "Vela RV"},    // runtime 01.05 running: kept
        // The command object opens through the generation-2 class only (9, then 12).
        {"777", 9, true, LLUSBRV_ERR_DEVICE, nullptr},
        {"512", 11, true, LLUSBRV_ERR_DEVICE, nullptr},
        {"999", 10, true, LLUSBRV_ERR_DEVICE, nullptr},
        {"512", 9, false, LLUSBRV_ERR_FIRMWARE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("serial ") + c.serial + ", device id " +
                     std::to_string(c.deviceId));
        Settings(c.deviceId, c.firmwarePresent ? m_firmware : (m_dir / "none.bin").string());
        std::uint32_t id = 0;
        EXPECT_EQ(m_init(&id, kKey, c.serial, 0), c.result) << Trace();
        EXPECT_NE(id, 0u);
        const Bytes r = Record(id);
        if (c.model) {
            EXPECT_STREQ(reinterpret_cast<const char*>(&r[LLUSBRV_HWSWINFO_MODEL]), c.model);
            EXPECT_EQ(Le(&r[LLUSBRV_HWSWINFO_FIRMWARE_VERSION], 2), 0x0105u);
            Echoes(id, {0x10, 0x20, 0x30});
        } else {
            EXPECT_EQ(r, Bytes(LLUSBRV_HWSWINFO_SIZE, 0)) << "no record without a bring-up";
            const std::uint8_t block[2] = {1, 2};
            EXPECT_EQ(m_write(id, block, 2), 0u);
        }
        EXPECT_EQ(m_deinit(id), 1);
    }
}

TEST_F(PassThruLibrary, ADevicePulledOutEndsWriteAndReadAndShowsTheBalloon) {
    const int threads = passthrutest::LibraryThreadCount();
    std::uint32_t id = 0;
    ASSERT_EQ(m_init(&id, kKey, "512", 0), LLUSBRV_OK) << Trace();
    Echoes(id, {0x01, 0x02});

    passthrutest::BalloonWatch balloons;
    balloons.Start();
    ASSERT_TRUE(m_server.Unplug("000512"));
    const std::uint8_t block[2] = {0x03, 0x04};
    std::uint32_t written = 2;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (written != 0 && std::chrono::steady_clock::now() < end) {
        written = m_write(id, block, 2);
        std::this_thread::sleep_for(20ms);
    }
    std::uint8_t buffer[16];
    const std::uint32_t read = m_read(id, buffer, sizeof buffer);
    // The balloon is shown before the port is closed; give its text a moment on the way.
    std::this_thread::sleep_for(100ms);
    const auto shown = balloons.Stop();
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(read, 0u);
    if (shown) {
        EXPECT_NE(shown->find("Error: Vela  RV  -  Serial Number 000512"), std::string::npos)
            << *shown;
        EXPECT_NE(shown->find("The Passthru-Device was removed respectively powerd off during "
                              "communication!"),
                  std::string::npos)
            << *shown;
    }
    EXPECT_NE(m_getEvent(id), nullptr) << "the connection stays until Deinit";
    EXPECT_EQ(m_deinit(id), 1);
    // Deinit has ended every thread of the connection, the removal's as well.
    EXPECT_EQ(passthrutest::LibraryThreadCount(), threads);
}

// A host may end without Deinit or unloading the library; after a removal the process must
// still end (the library is torn down when the system has already ended its threads).
TEST_F(PassThruLibrary, AHostEndingWithTheLibraryLoadedAfterARemovalEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(PullOutAndExit(), ::testing::ExitedWithCode(0), "");
}

// A host that ends with its connections open (no Deinit): the process ends at once, also
// with two connections and with a thread inside Read at the end; and a host that unloads the
// library with a connection open ends cleanly. The bound is generous (a host should be gone
// within a second; the test says only that nothing waits): a teardown that waits for the
// daemon's answers took over 8 s, one that waits for the reading thread never ended.
TEST_F(PassThruLibrary, AHostEndingWithOpenConnectionsEndsAtOnce) {
    constexpr unsigned kEndBoundMs = 5000;
    const struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"one connection", {"exit", "128"}},
        {"two connections", {"exit", "129", "130"}},
        {"a thread inside Read", {"exit", "--reader", "131"}},
        {"unloaded with a connection open", {"unload", "132"}},
        {"a thread inside Init", {"exit", "--inside-init", "512"}},
    };
    const std::string host = os::ModuleDirectory() + VELARV_EXIT_HOST_FILE;
    const std::string library = os::ModuleDirectory() + VELARV_LLUSBRV_FILE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path mark = m_dir / "ended";
        fs::remove(mark);
        std::vector<std::string> args = {library, kKey, mark.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        passthrutest::ChildProcess child;
        ASSERT_TRUE(child.Start(host, args)) << host;
        // Its sessions first (bounded as well), then its end.
        int status = -1;
        bool ended = false;
        const auto setUpEnd = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(mark) && !ended && std::chrono::steady_clock::now() < setUpEnd)
            ended = child.Wait(5, status);
        ASSERT_TRUE(ended || fs::exists(mark)) << "the host did not get to its end";
        const auto marked = std::chrono::steady_clock::now();
        if (!ended)
            ended = child.Wait(kEndBoundMs, status);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - marked)
                            .count();
        if (!ended)
            child.Kill();
        EXPECT_TRUE(ended) << "still running " << kEndBoundMs << " ms after its end";
        if (ended) {
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(fs::exists(mark));
        }
        std::printf("%s: ended %lld ms after its end\n", c.name, static_cast<long long>(ms));
    }
}

// A forked child of a host that used the library ends: it has none of its parent's threads
// and waits for none, with a connection open and after its Deinit.
TEST_F(PassThruLibrary, AForkedChildEnds) {
    GTEST_FLAG_SET(death_test_style, "fast");
    std::uint32_t id = 0;
    ASSERT_EQ(m_init(&id, kKey, "128", 0), LLUSBRV_OK) << Trace();
    EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "") << "connection open";
    EXPECT_EQ(m_deinit(id), 1);
    EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "") << "after Deinit";
}

} // namespace
