// A field session and its replay: velarv-host drives the built driver library against a
// velarv-sim daemon whose device runs the emulated vehicle, with the driver's trace switched
// on; then a daemon whose device replays that trace gets the same host script, and the
// device records in the new trace must be those of the first, byte for byte and in order.
// The emulated vehicle stamps its K-line answers with its clock, so a device that answered
// by itself instead of from the trace would not give the same bytes. A changed host record
// must then show up as a divergence in `velarv-sim list`.
#include "device_server.h"
#include "devlink/trace_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const char kOpen[] = "1e000200000000000000000000000000000000000000000000000000000000";

std::string ReadText(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// The object records of a driver trace, one direction.
std::vector<Bytes> Records(const fs::path& trace, ::trace::Direction direction) {
    struct Sink final : ::trace::ReaderSink {
        ::trace::Direction wanted;
        std::vector<Bytes> records;
        void OnRecord(const ::trace::Record& r) override {
            if (r.IsObject() && r.direction == wanted)
                records.push_back(r.bytes);
        }
        void OnEvent(const ::trace::Event&) override {}
    } sink;
    sink.wanted = direction;
    ::trace::ReaderStats stats;
    std::string error;
    EXPECT_TRUE(::trace::ReadFiles({trace.string()}, sink, stats, error)) << error;
    return sink.records;
}

class ReplaySession : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("velarv-replay-" + std::to_string(ProcessId()));
        fs::remove_all(m_dir);
        m_home = m_dir / "home";
        fs::create_directories(m_home);
        fs::copy_file(fs::path(VELARV_FIRMWARE_DIR) / "vmrvcl21.h86", m_home / "vmrvcl21.h86");
        const fs::path library = m_home / fs::path(VELARV_DRIVER_PATH).filename();
        fs::copy_file(VELARV_DRIVER_PATH, library);
        std::ofstream(m_dir / "velarv.reg")
            << "Windows Registry Editor Version 5.00\n\n"
               "[HKEY_LOCAL_MACHINE\\Software\\Norda Velmar GmbH\\Tarnic\\Interfaces\\TNN4vmrv]\n"
               "\"Dll\"=\""
            << library.string() << "\"\n";
        m_library = library.string();
        m_socket = (m_dir / "sim.sock").string(); // where DeviceServer puts it
    }
    void TearDown() override {
        StopDaemon();
        if (!HasFailure())
            fs::remove_all(m_dir);
        else
            std::printf("files kept in %s\n", m_dir.c_str());
    }

    void StartDaemon(const std::string& spec) {
        std::string address;
        ASSERT_TRUE(m_server.Start(m_dir, address, spec)) << ReadText(m_dir / "sim.log");
    }
    void StopDaemon() { m_server.Stop(); }

    // velarv-host with the driver's trace on; the trace of that session is kept as `name`.
    void RunHost(const std::string& records, const std::string& name) {
        std::ofstream(m_home / "DebugLog.txt"); // the driver traces only into an existing file
        const std::string command = "VELARV_REGISTRY='" + (m_dir / "velarv.reg").string() +
                                    "' VELARV_DEVICE_BUS='unix:" + m_socket + "' '" +
                                    VELARV_HOST_FILE + "' --lib '" + m_library +
                                    "' --settle 300 --wait 300 " + records + " > '" +
                                    (m_dir / (name + ".out")).string() + "' 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << ReadText(m_dir / (name + ".out"));
        fs::copy_file(m_home / "DebugLog.txt", m_dir / name, fs::copy_options::overwrite_existing);
    }
    std::string Sim(const std::string& arguments) {
        const fs::path out = m_dir / "sim.out";
        const std::string command = std::string("'") + VELARV_SIM_FILE + "' " + arguments +
                                    " --socket '" + m_socket + "' > '" + out.string() + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << ReadText(out);
        return ReadText(out);
    }

    fs::path m_dir, m_home;
    std::string m_library, m_socket;
    DeviceServer m_server;
};

// The vehicle requests of the script: K-line sessions, a negative answer, a CAN request.
const std::string kRequests = std::string(kOpen) + " 06f02a001089 06f02a001a90 05f02a0085"
                                                   " 11f12000e007000008023e000000000000";

TEST_F(ReplaySession, AReplayGivesTheRecordedDeviceRecordsAndAChangeIsADivergence) {
    StartDaemon("pid=0x09,serial=000512");
    // The CAN frame delay report comes without a request, while the host only reads.
    RunHost(kRequests + " \"@run:'" + VELARV_SIM_FILE + "' control --socket '" + m_socket +
                "' 000512 can-delay=1500\" @read:1000 06f02a001089 030004",
            "recorded.txt");
    StopDaemon();
    const auto recorded = Records(m_dir / "recorded.txt", ::trace::Direction::DeviceToHost);
    ASSERT_GE(recorded.size(), 6u) << ReadText(m_dir / "recorded.txt");

    const std::string replay = "pid=0x09,serial=000512,replay=" + (m_dir / "recorded.txt").string();
    StartDaemon(replay);
    RunHost(kRequests + " @read:1000 06f02a001089 030004", "replayed.txt");
    EXPECT_EQ(Records(m_dir / "replayed.txt", ::trace::Direction::HostToDevice),
              Records(m_dir / "recorded.txt", ::trace::Direction::HostToDevice));
    EXPECT_EQ(Records(m_dir / "replayed.txt", ::trace::Direction::DeviceToHost), recorded);
    EXPECT_NE(Sim("list").find("  replay: 5 of 5 host records matched, " +
                               std::to_string(recorded.size()) +
                               " device records sent, 0 divergences"),
              std::string::npos)
        << ReadText(m_dir / "sim.out");

    // The next open replays the session again. The second K-line request changed (1A 91
    // for 1A 90): a divergence, and the replay goes on at the next match.
    RunHost(std::string(kOpen) + " 06f02a001089 06f02a001a91 05f02a0085 030004", "changed.txt");
    const std::string listing = Sim("list");
    EXPECT_NE(listing.find("replay: 2 of 5 host records matched"), std::string::npos) << listing;
    EXPECT_NE(listing.find(", 1 divergences, session 2, channel stopped"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("  replay divergence: got 06 f0 2a 00 1a 91, expected 06 f0 2a 00 1a "
                           "90 (trace line "),
              std::string::npos)
        << listing;
    StopDaemon();
    EXPECT_NE(ReadText(m_dir / "sim.log").find("000512: replay divergence: got 06 f0 2a 00 1a 91"),
              std::string::npos);
}

TEST_F(ReplaySession, AFileThatCannotBeReplayedIsRefusedAtThePlug) {
    StartDaemon("pid=0x09,serial=000512");
    std::ofstream(m_dir / "empty.txt") << "0000001000 +++++ DriverOpen\n";
    struct Case {
        std::string file, message;
    };
    for (const Case& c : {Case{"missing.txt", ": cannot open " + (m_dir / "missing.txt").string()},
                          Case{"empty.txt", ": no host record in it"}}) {
        const std::string command = std::string("'") + VELARV_SIM_FILE + "' plug --socket '" +
                                    m_socket +
                                    "' serial=000600,replay=" + (m_dir / c.file).string() + " > '" +
                                    (m_dir / "plug.out").string() + "' 2>&1";
        EXPECT_NE(std::system(command.c_str()), 0) << c.file;
        // The device text is refused with its reason, not taken for a daemon short of resources.
        EXPECT_NE(ReadText(m_dir / "plug.out")
                      .find("velarv-sim: replay=" + (m_dir / c.file).string() + c.message),
                  std::string::npos)
            << ReadText(m_dir / "plug.out");
    }
    EXPECT_EQ(Sim("list").find("000600"), std::string::npos) << "nothing was plugged in";
}

} // namespace
