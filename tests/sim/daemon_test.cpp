// The daemon as other processes meet it: sessions that end without closing, malformed
// requests, a daemon that goes away, its command line and its socket.
#include "bus_test_support.h"
#include "os/device_bus.h"
#include "os/device_bus_socket.h"
#include "os/device_bus_wire.h"
#include "os/module.h"
#include "sim/hub.h"
#include "sim/server.h"
#include "simfw/virtual_firmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

using namespace os;
using bustest::Eventually;
using bustest::ReadAll;

namespace {

// A number from std::random_device in the name keeps sockets, listings and error files of
// concurrent runs apart.
std::string TempPath(const char* suffix) {
    std::random_device rd;
    return (std::filesystem::temp_directory_path() / ("velarv-d-" + std::to_string(rd()) + suffix))
        .string();
}

// velarv-sim lies beside this test program.
int RunSim(const std::string& arguments) {
    // When the test program's own path cannot be found, -1 is returned, so every check expecting
    // exit status 0 fails.
    auto self = ModulePath();
    if (!self)
        return -1;
    auto exe = std::filesystem::path(*self).parent_path() / VELARV_SIM_EXE_NAME;
    // No quotes: cmd.exe drops the first and the last one of a line (build paths have no
    // blanks).
    std::string command = exe.string() + " " + arguments;
    // std::system hands the whole line to the shell, so the tests can append redirections such as
    // '> file' or '2> file'. Its status is nonzero when velarv-sim failed.
    return std::system(command.c_str());
}

// An in-process sim::Server over a hub that starts with one plain device 000512 (pid 0x09). Tests
// speak the daemon's protocol to it without spawning a process, and the velarv-sim command line
// reaches the same server by its address.
class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        m_hub = std::make_shared<sim::Hub>();
        sim::DeviceSpec spec;
        std::string error;
        ASSERT_TRUE(sim::ParseDeviceSpec("pid=0x09,serial=000512", spec, error));
        ASSERT_TRUE(m_hub->Plug(spec, nullptr, &error));
        // A Unix socket where the system has them, else loopback TCP. Port 0 lets the system
        // choose a free port, which Address() then reports.
        StartServer(UnixSocketsSupported() ? "unix:" + TempPath(".sock") : "tcp:127.0.0.1:0");
    }
    // Also called again to bring a daemon back at an earlier address. The hub, and so its devices,
    // lives on across servers.
    void StartServer(const std::string& address) {
        m_server = std::make_unique<sim::Server>(m_hub);
        // As the daemon does it: control texts go to the devices' firmware models.
        m_server->SetControlHandler([hub = m_hub.get()](const std::string& serial,
                                                        const std::string& text,
                                                        std::string& message) {
            // Each control text goes to the hub's firmware models by serial. The returned error
            // and message become the answer the tests check.
            return simfw::ApplyDeviceControl(*hub, serial, text, message);
        });
        std::string error;
        // A failed ASSERT here only leaves this helper; the test body goes on.
        ASSERT_TRUE(m_server->Listen(address, &error)) << error;
        m_server->Start();
        // Read after Listen: with port 0 only the server knows the chosen port, and a TCP address
        // also carries the key that clients need.
        m_address = m_server->Address();
    }
    // The interface path that the bus lists for a pid 0x09 device. The serial sits between the
    // second and third '#', and that is the part the daemon matches exactly.
    static std::string DevicePath(const std::string& serial = "000512") {
        return "\\\\?\\usb#vid_f0e5&pid_0009#" + serial + "#" + GuidToString(kGuidInterfaceGen2);
    }
    // Plugs a device `serial` that answers through `responder` and opens it over a raw
    // connection `s`; `port` gets the daemon's id of the port.
    void OpenRawPort(const std::string& serial, std::shared_ptr<sim::Responder> responder,
                     StreamSocket& s, std::uint64_t& port);
    // Reads the hub's own state, so it sees an open made by any connection, another process's
    // included. False when 000512 is not plugged.
    bool DeviceOpen() {
        for (const auto& d : m_hub->Devices())
            if (d.spec.serial == "000512")
                return d.open;
        return false;
    }

    std::shared_ptr<sim::Hub> m_hub;
    std::unique_ptr<sim::Server> m_server;
    std::string m_address;
};

// RunSim blocks until 'hold' exits after its 1500, so it runs on its own thread while this test
// probes the device.
TEST_F(Daemon, AProcessThatDiesHoldingTheDeviceReleasesIt) {
    // Another process opens the device and exits after a while without closing it.
    std::thread other(
        [&] { EXPECT_EQ(RunSim("hold --address " + m_address + " 000512 --for 1500"), 0); });
    // Waits until the other process's open shows in the hub, so the refused open below cannot race
    // its start.
    bool held = Eventually([&] { return DeviceOpen(); });
    auto bus = ConnectSimulatorBus(m_address);
    std::uint32_t error = 0;
    // A second open of a held device must fail with a sharing violation.
    auto port = bus->Open(DevicePath(), 0, &error);
    other.join(); // before any assertion can leave
    ASSERT_TRUE(held);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(error, kErrorSharingViolation);

    // The holder exits without closing; the daemon frees the device when that session ends.
    // Eventually retries because the release follows the connection's close.
    EXPECT_TRUE(Eventually([&] {
        port = bus->Open(DevicePath(), 0, &error);
        return port != nullptr;
    }));
    EXPECT_EQ(error, kErrorSuccess);
}

// Sends one raw frame body and returns the next frame's body (empty when the daemon
// closed the connection).
std::vector<std::uint8_t> ReceiveBody(StreamSocket& s);

// Sends a whole frame (prefix included) and reads exactly one frame back. A failed send looks like
// a closed connection: an empty body. The answer lambda in the forgetting test passes an empty
// frame to move on to the next frame.
std::vector<std::uint8_t> Exchange(StreamSocket& s, const std::vector<std::uint8_t>& frame) {
    if (!s.SendAll(frame.data(), frame.size()))
        return {};
    return ReceiveBody(s);
}

// The next frame's body; empty when the daemon closed the connection.
std::vector<std::uint8_t> ReceiveBody(StreamSocket& s) {
    // A frame is a 4-byte little-endian length followed by that many body bytes.
    std::uint8_t prefix[4];
    if (!s.ReceiveAll(prefix, 4))
        return {};
    // Prefix 09 00 00 00 gives 9, the size of a bare answer: kind byte, 4-byte id and 4-byte
    // error.
    std::uint32_t length =
        prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
    // A length over wire::kMaxBody is not allocated; it counts as a closed connection.
    if (length > wire::kMaxBody)
        return {};
    std::vector<std::uint8_t> body(length);
    if (!s.ReceiveAll(body.data(), length))
        return {};
    return body;
}

// A raw connection that a TCP daemon serves: its Hello with the key is answered.
StreamSocket Admitted(const std::string& address) {
    // SimulatorKey gives the key that belongs to the address. When it is empty (a Unix socket), no
    // Hello is sent, and the test's own first frame comes first.
    StreamSocket s = StreamSocket::Connect(address, nullptr);
    const std::string key = SimulatorKey(address);
    if (s.IsValid() && !key.empty()) {
        // Id 99 keeps this Hello's answer apart from the ids the tests use. The reader's first U32
        // is the answer's error.
        auto body = Exchange(s, wire::Writer(wire::kHello, 99).U32(wire::kProtocolVersion).Str(key).Frame());
        EXPECT_EQ(wire::Reader(body).U32(), kErrorSuccess);
    }
    return s;
}

// The responder lets a test see which frames reached the device. The port id taken from the open's
// answer is what later frames on s name.
void Daemon::OpenRawPort(const std::string& serial, std::shared_ptr<sim::Responder> responder,
                         StreamSocket& s, std::uint64_t& port) {
    sim::DeviceSpec spec;
    std::string error;
    ASSERT_TRUE(sim::ParseDeviceSpec("pid=0x09,serial=" + serial, spec, error));
    ASSERT_TRUE(m_hub->Plug(spec, std::move(responder), &error));
    s = Admitted(m_address);
    ASSERT_TRUE(s.IsValid());
    auto body = Exchange(s, wire::Writer(wire::kOpen, 1).Str(DevicePath(serial)).U32(0).Frame());
    wire::Reader opened(body);
    ASSERT_EQ(opened.U32(), kErrorSuccess);
    // After the error comes the daemon's 64-bit id of the new port.
    port = opened.U64();
}

// Prefixes a hand-made body with its length, little-endian: a 5-byte body gets 05 00 00 00. Unlike
// wire::Writer, the body may break the protocol's rules.
std::vector<std::uint8_t> RawFrame(std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> frame(4);
    auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

TEST_F(Daemon, MalformedRequestsGetErrorAnswersAndTheDaemonServesOn) {
    StreamSocket s = Admitted(m_address);
    ASSERT_TRUE(s.IsValid());
    // 'what' labels failures. 'kind' and 'error' are the answer expected for the frame.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
        std::uint8_t kind;
        std::uint32_t error;
    };
    // Each raw body starts with the kind byte and a 4-byte little-endian id (7 in the first case).
    // The unknown kind 0x33 is expected back as 0xB3, so even it is answered under its id. The
    // four bytes FF FF 00 00 announce a 65535-byte string that the frame does not hold. 1u << 24
    // asks to read 16 MiB in one request.
    const Case cases[] = {
        {"unknown request", RawFrame({0x33, 7, 0, 0, 0}), 0xB3, kErrorInvalidFunction},
        {"open without its path", RawFrame({wire::kOpen, 8, 0, 0, 0, 9}), 0x83,
         kErrorInvalidParameter},
        {"string longer than the frame", RawFrame({wire::kOpen, 9, 0, 0, 0, 0xFF, 0xFF, 0, 0}),
         0x83, kErrorInvalidParameter},
        {"read over the limit", wire::Writer(wire::kRead, 10).U64(1).U32(1u << 24).Frame(), 0x86,
         kErrorInvalidParameter},
        {"trailing bytes", wire::Writer(wire::kListDevices, 11).U8(0).Frame(), 0x8C,
         kErrorInvalidParameter},
        {"write to a port of nobody",
         wire::Writer(wire::kWrite, 12).U64(424242).U32(100).Str("x").Frame(), 0x85,
         kErrorInvalidHandle},
        {"control buffer length mismatch",
         wire::Writer(wire::kIoControl, 13)
             .U64(1)
             .U32(kIoctlPresent)
             .U32(8)
             .U8(1)
             .Str("ab")
             .U32(0)
             .Frame(),
         0x87, kErrorInvalidParameter},
    };
    // All cases share one connection, so each malformed frame must leave the session usable for
    // the next. Nine bytes means kind, id and error.
    for (const auto& c : cases) {
        auto body = Exchange(s, c.frame);
        ASSERT_GE(body.size(), 9u) << c.what;
        wire::Reader r(body);
        EXPECT_EQ(r.Kind(), c.kind) << c.what;
        EXPECT_EQ(r.U32(), c.error) << c.what;
    }

    // A length that cannot be honoured: the daemon says so and drops this session only.
    auto body = Exchange(s, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3});
    // A 0xFFFFFFFF length cannot be read. The daemon answers with an error notice rather than an
    // answer, then ends this session.
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(wire::Reader(body).Kind(), wire::kNoticeError);
    std::uint8_t byte;
    EXPECT_FALSE(s.ReceiveAll(&byte, 1)) << "the session ends";

    // A new connection still lists the fixture's one device: only the malformed session was
    // dropped.
    auto bus = ConnectSimulatorBus(m_address);
    EXPECT_EQ(bus->ListInterfaces(kGuidInterfaceGen2).size(), 1u);
}

// Control codes and transfers for a port that another client opened get nothing of it, not
// even their own input back.
TEST_F(Daemon, RequestsForAnotherClientsPortAreRefused) {
    auto bus = ConnectSimulatorBus(m_address);
    std::uint32_t error = 0;
    auto owner = bus->Open(DevicePath(), 0, &error);
    ASSERT_NE(owner, nullptr);
    StreamSocket s = Admitted(m_address);
    ASSERT_TRUE(s.IsValid());
    const std::vector<std::uint8_t> input(4096, 0x5A);
    // Port ids are small numbers: every one near the owner's belongs to nobody here.
    for (std::uint64_t port = 1; port < 8; ++port) {
        SCOPED_TRACE(port);
        // A 4096-byte input in a control request whose answer would echo it. For a port this
        // connection did not open, none of it may come back.
        auto body = Exchange(s, wire::Writer(wire::kIoControl, 20)
                                    .U64(port)
                                    .U32(kIoctlPresent)
                                    .U32(4096)
                                    .U8(1)
                                    .Bytes(input.data(), 4096)
                                    .U32(0)
                                    .Frame());
        wire::Reader r(body);
        // Expected in order: answer kind, invalid handle, a zero count, two empty byte fields, and
        // nothing after.
        EXPECT_EQ(r.Kind(), wire::kIoControl | wire::kAnswer);
        EXPECT_EQ(r.U32(), kErrorInvalidHandle);
        EXPECT_EQ(r.U32(), 0u);
        EXPECT_TRUE(r.Bytes().empty()) << "the input came back";
        EXPECT_TRUE(r.Bytes().empty());
        EXPECT_TRUE(r.Ok() && r.AtEnd());
        // A cancel for the foreign port is refused the same way, so one client cannot abort
        // another's transfers.
        body = Exchange(s, wire::Writer(wire::kCancel, 21).U64(port).U32(0).Frame());
        EXPECT_EQ(wire::Reader(body).U32(), kErrorInvalidHandle);
    }
    std::uint32_t n = 0;
    // The owner's port still works after all the refused requests aimed at it.
    EXPECT_EQ(owner->IoControl(kIoctlPresent, nullptr, 0, nullptr, 0, &n), kErrorSuccess);
}

// The daemon ends a held transfer at the wait its request carries, without a cancel.
TEST_F(Daemon, AHeldTransferEndsAtTheWaitItsRequestCarries) {
    auto responder = std::make_shared<sim::Responder>();
    StreamSocket s;
    std::uint64_t port = 0;
    ASSERT_NO_FATAL_FAILURE(OpenRawPort("000513", responder, s, port));
    // Stall holds the device's transfers in the hub, so only the wait each request carries (the
    // 100 in each frame) can end them.
    ASSERT_TRUE(m_hub->Stall("000513", true));
    const std::vector<std::uint8_t> frames[] = {
        wire::Writer(wire::kWrite, 2).U64(port).U32(100).Str("x").Frame(),
        wire::Writer(wire::kRead, 3).U64(port).U32(16).U32(100).Frame(),
    };
    for (const auto& frame : frames) {
        // std::async lets the test give up after 3 s instead of hanging on a daemon that ignores
        // the wait.
        auto answer = std::async(std::launch::async, [&] { return Exchange(s, frame); });
        if (answer.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            // Releasing the stall lets the exchange finish. The future from std::async would
            // otherwise block in its destructor.
            m_hub->Stall("000513", false);
            answer.wait();
            FAIL() << "the daemon held the transfer past its wait";
        }
        auto got = answer.get();
        wire::Reader r(got);
        // A transfer that reached its wait is answered as aborted.
        EXPECT_EQ(r.U32(), kErrorOperationAborted);
    }
    ASSERT_TRUE(m_hub->Stall("000513", false));
    // The held write never got through to the device's responder.
    EXPECT_TRUE(responder->Frames().empty());
}

// Cancelling a transfer that waits behind a held one answers it as aborted in its turn: no
// answer of a port overtakes an earlier one.
TEST_F(Daemon, ACancelledTransferIsAnsweredInItsPortsOrder) {
    StreamSocket s;
    std::uint64_t port = 0;
    ASSERT_NO_FATAL_FAILURE(OpenRawPort("000514", std::make_shared<sim::Responder>(), s, port));
    ASSERT_TRUE(m_hub->Stall("000514", true));
    // Three writes, ids 2 to 4, each with a wait of 300, queue behind each other on the stalled
    // port.
    for (std::uint32_t id : {2u, 3u, 4u}) {
        const auto frame = wire::Writer(wire::kWrite, id).U64(port).U32(300).Str("x").Frame();
        ASSERT_TRUE(s.SendAll(frame.data(), frame.size()));
    }
    // The cancel names the port and request id 4, the last write queued.
    const auto cancel = wire::Writer(wire::kCancel, 5).U64(port).U32(4).Frame();
    ASSERT_TRUE(s.SendAll(cancel.data(), cancel.size()));
    std::vector<std::uint32_t> order;
    std::uint32_t cancelledRc = 0;
    // Notices and the cancel's own answer are skipped; only the three write answers count.
    while (order.size() < 3) {
        auto body = ReceiveBody(s);
        ASSERT_FALSE(body.empty()) << "the daemon closed the connection";
        wire::Reader r(body);
        if (r.Kind() != (wire::kWrite | wire::kAnswer))
            continue;
        order.push_back(r.Id());
        if (r.Id() == 4)
            cancelledRc = r.U32();
    }
    // Id 4 is answered last, though its cancel was sent right after the writes, before 2 and 3 had
    // ended.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 3, 4}));
    EXPECT_EQ(cancelledRc, kErrorOperationAborted);
    EXPECT_TRUE(m_hub->Stall("000514", false));
}

TEST_F(Daemon, ALostDaemonLooksLikeARemovalAndTheClientReconnects) {
    auto bus = ConnectSimulatorBus(m_address);
    std::uint32_t error = 0;
    // Opened overlapped. Its NotifyHandle is what the handle subscription below watches.
    auto port = bus->Open(DevicePath(), kFileFlagOverlapped, &error);
    ASSERT_NE(port, nullptr);
    bustest::Recorder removal;
    auto sub = bus->SubscribeHandle(port->NotifyHandle(), removal.Callback());

    m_server.reset(); // the daemon goes away
    // The client notices the lost connection itself and reports it as a remove-complete for the
    // port's handle, as for an unplugged device.
    auto notices = removal.WaitFor(1);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0].code, kDbtDeviceRemoveComplete);
    EXPECT_EQ(notices[0].handle, port->NotifyHandle());
    std::uint32_t n = 0;
    // The port of the lost session refuses writes.
    EXPECT_EQ(port->Write("x", 1, &n), kErrorAccessDenied);
    // While no daemon listens, the bus lists nothing and opens fail with device-not-connected.
    EXPECT_TRUE(bus->ListInterfaces(kGuidInterfaceGen2).empty());
    EXPECT_EQ(bus->Open(DevicePath(), 0, &error), nullptr);
    EXPECT_EQ(error, kErrorDeviceNotConnected);

    // Same address and same hub: the existing bus reconnects on its own and sees 000512 again.
    StartServer(m_address);
    EXPECT_EQ(bus->ListInterfaces(kGuidInterfaceGen2).size(), 1u);
    auto again = bus->Open(DevicePath(), 0, &error);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(port->Write("x", 1, &n), kErrorAccessDenied) << "the old port stays dead";
}

TEST_F(Daemon, TheCommandLineControlsARunningDaemon) {
    const std::string at = " --address " + m_address + " ";
    // gen=1 puts the device under the Gen1 interface, which the hub is asked about directly.
    EXPECT_EQ(RunSim("plug" + at + "pid=0x0C,serial=000077,gen=1"), 0);
    EXPECT_EQ(m_hub->ListInterfaces(kGuidInterfaceGen1).size(), 1u);

    std::string listing = TempPath(".txt");
    // The shell redirection sends the listing to a file, which is read back and removed.
    ASSERT_EQ(RunSim("list" + at + "> " + listing), 0);
    std::stringstream text;
    text << std::ifstream(listing).rdbuf();
    std::filesystem::remove(listing);
    // Each line gives a device's state and its full spec, with fields the plug did not give, such
    // as vid, filled in.
    EXPECT_NE(text.str().find("present free pid=0x09,vid=0xF0E5,serial=000512"), std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("present free pid=0x0C,vid=0xF0E5,serial=000077,model=0x1F,gen=1"),
              std::string::npos)
        << text.str();

    // Unplug takes the serial alone.
    EXPECT_EQ(RunSim("unplug" + at + "000077"), 0);
    EXPECT_TRUE(m_hub->ListInterfaces(kGuidInterfaceGen1).empty());

    // Failures are reported in the exit status.
    EXPECT_NE(RunSim("unplug" + at + "000077 2> " + TempPath(".err")), 0);
    EXPECT_NE(RunSim("plug" + at + "pid=0x09 2> " + TempPath(".err")), 0) << "serial missing";
    // A non-loopback address is refused, so plug fails there without any connection.
    EXPECT_NE(RunSim("plug --address tcp:10.0.0.1:5 serial=1 2> " + TempPath(".err")), 0);
    EXPECT_EQ(RunSim("--help > " + TempPath(".txt")), 0);
}

// The record a firmware model sends for a text: byte 0 is the record's whole length, then 0x02,
// 0xFF and the text. 'hello' gives 08 02 FF followed by its five bytes.
std::vector<std::uint8_t> TextRecord(const std::string& text) {
    std::vector<std::uint8_t> record(3 + text.size());
    record[0] = static_cast<std::uint8_t>(record.size());
    record[1] = 0x02;
    record[2] = 0xFF;
    std::copy(text.begin(), text.end(), record.begin() + 3);
    return record;
}

TEST_F(Daemon, ControlTextsReachTheFirmwareModelAndBadOnesAreRefused) {
    // A device running the firmware model beside the fixture's plain one (000512).
    sim::DeviceSpec spec;
    std::string error;
    ASSERT_TRUE(sim::ParseDeviceSpec("pid=0x09,serial=000600", spec, error));
    // Its responder is a VirtualFirmware. The fixture's 000512 has none, which gives the 'no
    // firmware model' case below.
    ASSERT_TRUE(m_hub->Plug(
        spec,
        std::make_shared<simfw::VirtualFirmware>(m_hub, spec.serial, simfw::SettingsFor(spec)),
        &error))
        << error;
    auto bus = ConnectSimulatorBus(m_address);
    std::uint32_t rc = 0;
    // This port receives the records that the firmware model sends after each applied text.
    auto port = bus->Open("\\\\?\\usb#vid_f0e5&pid_0009#000600#" + GuidToString(kGuidInterfaceGen2),
                          0, &rc);
    ASSERT_NE(port, nullptr) << rc;

    StreamSocket s = Admitted(m_address);
    ASSERT_TRUE(s.IsValid());
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
        std::uint32_t error;
        const char* message;
        const char* record; // what the device sends then, if anything
    };
    // A control request carries the serial and the text as two strings.
    auto control = [](std::uint32_t id, const char* serial, const char* text) {
        return wire::Writer(wire::kDeviceControl, id).Str(serial).Str(text).Frame();
    };
    // 'text=first,jump=3' is applied item by item: 'first' is sent before 'jump=3' is refused, so
    // that case expects both an error and a record.
    const Case cases[] = {
        {"a report", control(1, "000600", "text=hello"), kErrorSuccess,
         "000600: applied text=hello", "hello"},
        {"unknown serial", control(2, "999999", "text=x"), kErrorFileNotFound,
         "no device with serial 999999", nullptr},
        {"malformed text", control(3, "000600", "drop=many"), kErrorInvalidParameter,
         "bad firmware control item 'drop=many'", nullptr},
        {"items before a bad one stay applied", control(4, "000600", "text=first,jump=3"),
         kErrorInvalidParameter, "bad firmware control item 'jump=3'", "first"},
        {"device without a firmware model", control(5, "000512", "drop=1"), kErrorNotSupported,
         "no firmware model", nullptr},
        {"text missing", wire::Writer(wire::kDeviceControl, 6).Str("000600").Frame(),
         kErrorInvalidParameter, "malformed request", nullptr},
        {"trailing bytes",
         wire::Writer(wire::kDeviceControl, 7).Str("000600").Str("drop=1").U8(0).Frame(),
         kErrorInvalidParameter, "malformed request", nullptr},
    };
    // Every answer, good or bad, holds kind, id, error and a message, and nothing more.
    for (const auto& c : cases) {
        auto body = Exchange(s, c.frame);
        ASSERT_GE(body.size(), 9u) << c.what;
        wire::Reader r(body);
        EXPECT_EQ(r.Kind(), wire::kDeviceControl | wire::kAnswer) << c.what;
        EXPECT_EQ(r.U32(), c.error) << c.what;
        std::string message = r.Str();
        EXPECT_TRUE(r.Ok() && r.AtEnd()) << c.what;
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        // ReadAll waits for 3 plus the text's length: 8 bytes for 'hello'.
        if (c.record) {
            EXPECT_EQ(ReadAll(*port, 3 + std::strlen(c.record)), TextRecord(c.record)) << c.what;
        }
    }

    // The command line: success and failure in the exit status; the device hears it.
    const std::string at = " --address " + m_address + " ";
    // The command line prints its message; 'cli' then comes as a 6-byte record.
    EXPECT_EQ(RunSim("control" + at + "000600 text=cli > " + TempPath(".txt")), 0);
    EXPECT_EQ(ReadAll(*port, 6), TextRecord("cli"));
    EXPECT_NE(RunSim("control" + at + "999999 drop=1 2> " + TempPath(".err")), 0);
    EXPECT_NE(RunSim("control" + at + "000600 drop=x 2> " + TempPath(".err")), 0);
    EXPECT_NE(RunSim("control" + at + "000600 2> " + TempPath(".err")), 0) << "TEXT missing";

    // Nothing refused was applied: a write still gets its answer (a drop would lose it), and
    // the daemon serves on.
    std::uint32_t n = 0;
    const std::uint8_t hwsw[] = {0x03, 0x00, 0x03};
    EXPECT_EQ(port->Write(hwsw, sizeof hwsw, &n), kErrorSuccess);
    EXPECT_FALSE(ReadAll(*port, 1).empty()) << "hardware/software answer";
    // Both devices are still listed, and the raw connection still serves requests after all the
    // refusals it got.
    EXPECT_EQ(bus->ListInterfaces(kGuidInterfaceGen2).size(), 2u);
    auto body = Exchange(s, wire::Writer(wire::kListDevices, 8).Frame());
    ASSERT_GE(body.size(), 9u);
    EXPECT_EQ(wire::Reader(body).U32(), kErrorSuccess);

    // The help lists the command the way scripts look for it.
    std::string help = TempPath(".txt");
    // The help goes to a file through the shell, then is read back and removed.
    ASSERT_EQ(RunSim("--help > " + help), 0);
    std::stringstream text;
    text << std::ifstream(help).rdbuf();
    std::filesystem::remove(help);
    EXPECT_NE(text.str().find("\n  velarv-sim control"), std::string::npos);
}

TEST_F(Daemon, TheUnixSocketIsPrivateAndTcpListensOnLoopback) {
    if (UnixSocketsSupported()) {
        // Drops 'unix:' to get the socket's file path.
        std::string path = m_address.substr(5);
        // Masking with perms::all keeps only permission bits: the socket file must be read/write
        // for its owner alone.
        auto perms = std::filesystem::status(path).permissions();
        EXPECT_EQ(perms & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    // A second server on the same hub, on TCP with a system-chosen port.
    sim::Server tcp(m_hub);
    std::string error;
    ASSERT_TRUE(tcp.Listen("tcp:127.0.0.1:0", &error)) << error;
    tcp.Start();
    // The reported address starts with the loopback host, with the chosen port after it.
    EXPECT_EQ(tcp.Address().rfind("tcp:127.0.0.1:", 0), 0u);
    auto bus = ConnectSimulatorBus(tcp.Address());
    EXPECT_EQ(bus->ListInterfaces(kGuidInterfaceGen2).size(), 1u);

    // Listening on all interfaces is refused.
    EXPECT_FALSE(sim::Server(m_hub).Listen("tcp:0.0.0.0:0", &error));
    // Listening again at the running daemon's address fails.
    EXPECT_FALSE(sim::Server(m_hub).Listen(m_address, &error)) << "a live daemon is kept";
}

// Over TCP any local user could connect: the daemon serves only a client whose first frame
// is a Hello with its key, which its address carries or its key file holds. Others get a
// refusal and hear of no device.
TEST_F(Daemon, ATcpClientWithoutTheKeyIsRefused) {
    sim::Server tcp(m_hub);
    std::string error;
    ASSERT_TRUE(tcp.Listen("tcp:127.0.0.1:0", &error)) << error;
    tcp.Start();
    SocketAddress parsed;
    ASSERT_TRUE(ParseSocketAddress(tcp.Address(), parsed));
    // The key travels in the server's address as 32 characters.
    ASSERT_EQ(parsed.key.size(), 32u) << tcp.Address();
    // Same host and port without the key, as a client lacking it would use.
    const std::string bare = "tcp:127.0.0.1:" + std::to_string(parsed.port);
    std::string wrongKey = parsed.key;
    // Only the first character changes: '0' becomes '1', anything else becomes '0'. The key is
    // then surely wrong.
    wrongKey[0] = wrongKey[0] == '0' ? '1' : '0';

    // 'kind' is the answer's: the first case is answered as a list request, the other two as a
    // Hello.
    const struct {
        const char* what;
        std::vector<std::uint8_t> first;
        std::uint8_t kind; // of the answer
    } cases[] = {
        {"a request without Hello", wire::Writer(wire::kListDevices, 1).Frame(), 0x8C},
        {"Hello without a key", wire::Writer(wire::kHello, 1).U32(wire::kProtocolVersion).Frame(),
         0x81},
        {"Hello with a wrong key",
         wire::Writer(wire::kHello, 1).U32(wire::kProtocolVersion).Str(wrongKey).Frame(), 0x81},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamSocket s = StreamSocket::Connect(bare, nullptr);
        ASSERT_TRUE(s.IsValid());
        // Waits until the daemon counts this connection, so the unplug below happens while the
        // session still waits for its first frame.
        ASSERT_TRUE(Eventually([&] { return tcp.SessionCount() == 1; }));
        m_hub->Unplug("000512"); // a change that only an admitted client hears of
        auto body = Exchange(s, c.first);
        wire::Reader answer(body);
        EXPECT_EQ(answer.Kind(), c.kind);
        ASSERT_EQ(answer.U32(), kErrorAccessDenied); // else the connection stays
        // After the refusing answer the daemon sends an error notice, read here frame by frame.
        std::uint8_t prefix[4];
        ASSERT_TRUE(s.ReceiveAll(prefix, 4));
        std::vector<std::uint8_t> notice(prefix[0] | prefix[1] << 8);
        ASSERT_TRUE(s.ReceiveAll(notice.data(), notice.size()));
        wire::Reader r(notice);
        EXPECT_EQ(r.Kind(), wire::kNoticeError);
        EXPECT_EQ(r.U32(), kErrorAccessDenied);
        EXPECT_NE(r.Str().find("refused"), std::string::npos);
        EXPECT_FALSE(s.ReceiveAll(prefix, 1)) << "the connection ends";
        // 000512 is plugged back so the next case has a change to miss.
        sim::DeviceSpec spec;
        ASSERT_TRUE(sim::ParseDeviceSpec("pid=0x09,serial=000512", spec, error));
        ASSERT_TRUE(m_hub->Plug(spec, nullptr, &error)) << error;
    }

    // A bus at the bare address is refused: it lists nothing, and ConnectionProblem says why.
    auto refused = ConnectSimulatorBus(bare);
    EXPECT_TRUE(refused->ListInterfaces(kGuidInterfaceGen2).empty());
    EXPECT_NE(refused->ConnectionProblem().find("refused the connection"), std::string::npos)
        << refused->ConnectionProblem();
    EXPECT_EQ(ConnectSimulatorBus(tcp.Address())->ListInterfaces(kGuidInterfaceGen2).size(), 1u);
    // The key file, where the daemon writes it, serves an address without the key.
    const std::string keyFile = SimulatorKeyFile(parsed.port);
    std::filesystem::create_directories(std::filesystem::path(keyFile).parent_path());
    std::ofstream(keyFile) << parsed.key << "\n";
    EXPECT_EQ(ConnectSimulatorBus(bare)->ListInterfaces(kGuidInterfaceGen2).size(), 1u);
    // Removed so no later run finds a stale key for this port.
    std::filesystem::remove(keyFile);
}

// Connections that never send a byte cannot lock everyone out: while they take every place a
// client learns why it is not served, and once they have been silent for the first frame's
// wait the daemon closes them.
TEST_F(Daemon, SilentConnectionsAreClosedAndARefusalIsToldToTheClient) {
    m_server->Stop();
    StartServer(UnixSocketsSupported() ? "unix:" + TempPath(".sock") : "tcp:127.0.0.1:0");
    m_server->SetFirstFrameWait(600000); // they stay while the refusal is looked at
    // Every place (a Unix socket: every place of this user).
    const std::size_t places = UnixSocketsSupported() ? 48 : 64;
    std::vector<StreamSocket> silent;
    // None of these sends a byte. Each one waits for its first frame and takes a place.
    for (std::size_t i = 0; i < places; ++i) {
        silent.push_back(StreamSocket::Connect(m_address, nullptr));
        ASSERT_TRUE(silent.back().IsValid());
    }
    // Every place is taken once SessionCount reaches 48 on a Unix socket or 64 over TCP.
    ASSERT_TRUE(Eventually([&] { return m_server->SessionCount() == places; }));
    // A client finding no place is told why at once and lists nothing, instead of hanging.
    auto bus = ConnectSimulatorBus(m_address);
    EXPECT_TRUE(bus->ListInterfaces(kGuidInterfaceGen2).empty());
    EXPECT_NE(bus->ConnectionProblem().find("refused the connection: the daemon serves too many"),
              std::string::npos)
        << bus->ConnectionProblem();
    // With the wait down to 200, the silent connections are closed. Eventually calls
    // ListInterfaces until one call gets a place.
    m_server->SetFirstFrameWait(200);
    ASSERT_TRUE(Eventually([&] { return bus->ListInterfaces(kGuidInterfaceGen2).size() == 1; }))
        << bus->ConnectionProblem();
    // Once served, the problem text is empty again.
    EXPECT_EQ(bus->ConnectionProblem(), "");
    std::uint8_t byte;
    EXPECT_FALSE(silent.front().ReceiveAll(&byte, 1)) << "a silent connection was closed";
}

// Where the system tells the client's user, one user cannot take every place.
TEST_F(Daemon, OneUserTakesAtMostItsShareOfTheConnections) {
    if (!UnixSocketsSupported())
        GTEST_SKIP() << "TCP does not tell the user";
    std::vector<StreamSocket> held;
    // Admitted sends no Hello on a Unix socket, so each of the 48 connections of this user says
    // Hello here.
    for (int i = 0; i < 48; ++i) {
        held.push_back(Admitted(m_address));
        wire::Writer hello(wire::kHello, 1);
        hello.U32(wire::kProtocolVersion);
        ASSERT_EQ(wire::Reader(Exchange(held.back(), hello.Frame())).U32(), kErrorSuccess);
    }
    auto bus = ConnectSimulatorBus(m_address);
    EXPECT_TRUE(bus->ListInterfaces(kGuidInterfaceGen2).empty());
    // The next connection of the same user is refused, with the user's count in the message.
    EXPECT_NE(bus->ConnectionProblem().find("has 48 connections already"), std::string::npos)
        << bus->ConnectionProblem();
    // Closing one frees a place for this user, and the bus gets in on a later try.
    held.pop_back();
    EXPECT_TRUE(Eventually([&] { return bus->ListInterfaces(kGuidInterfaceGen2).size() == 1; }));
}

// What a device sends while nobody reads is bounded, and a program that opens the device
// does not get the bytes of the session before it.
TEST_F(Daemon, DeviceOutputIsBoundedAndASessionsBytesEndWithIt) {
    const std::vector<std::uint8_t> chunk(64 * 1024, 0xA5);
    auto bus = ConnectSimulatorBus(m_address);
    std::uint32_t error = 0;
    {
        auto port = bus->Open(DevicePath(), 0, &error);
        ASSERT_NE(port, nullptr) << error;
        // 600 chunks of 64 KiB are 37.5 MiB sent while nobody reads, more than the bound checked
        // below.
        for (int i = 0; i < 600; ++i)
            ASSERT_TRUE(m_hub->SendToHost("000512", chunk));
        std::size_t total = 0;
        std::vector<std::uint8_t> buffer(64 * 1024);
        // n starts at 1 to enter the loop. Each pass reads and adds that read's n to total, and a
        // read of 0 bytes ends it.
        for (std::uint32_t n = 1; n > 0; total += n)
            ASSERT_EQ(port->Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &n),
                      kErrorSuccess);
        // 32u << 20 is 33554432 bytes, 512 of the chunks: the rest were not kept.
        EXPECT_EQ(total, 32u << 20) << "what waits for the host is bounded";
        ASSERT_TRUE(m_hub->SendToHost("000512", chunk)); // left unread
    }
    // The first port closed at the brace. A new open starts a new session, and the chunk left
    // unread must not reach it.
    auto port = bus->Open(DevicePath(), 0, &error);
    ASSERT_NE(port, nullptr) << error;
    std::uint8_t byte = 0;
    std::uint32_t n = 0;
    // With nothing waiting, a read succeeds with 0 bytes rather than blocking, as the loop above
    // also relies on.
    EXPECT_EQ(port->Read(&byte, 1, &n), kErrorSuccess);
    EXPECT_EQ(n, 0u) << "the earlier session's bytes were read";
}

// A daemon that forgets unplugged devices (its devices keep their flash in a state folder)
// does not grow with plug cycles; a device plugged back with another firmware set runs that
// set; an answer over the frame limit is refused with error 8, not a closed connection.
TEST_F(Daemon, UnpluggedDevicesAreForgottenAndARepluggedSpecTakesEffect) {
    std::string error;
    StreamSocket s;
    // Reads frames until one carries the answer bit, skipping plug and unplug notices on the way.
    auto answer = [&](const std::vector<std::uint8_t>& frame) { // notices are skipped
        auto body = Exchange(s, frame);
        while (!body.empty() && !(body[0] & wire::kAnswer))
            body = Exchange(s, {});
        return body;
    };
    // Sends a request with id 5 and one string and returns the answer's error.
    auto call = [&](std::uint8_t kind, const std::string& text) {
        return wire::Reader(answer(wire::Writer(kind, 5).Str(text).Frame())).U32();
    };
    // Runs the cycle on a server that keeps unplugged devices and on one that forgets them. Both
    // must run the newly plugged spec.
    for (const bool forget : {false, true}) {
        SCOPED_TRACE(forget ? "forgets" : "keeps");
        m_server->Stop();
        m_server = std::make_unique<sim::Server>(m_hub);
        m_server->SetForgetUnplugged(forget);
        std::weak_ptr<sim::Hub> weak = m_hub;
        // The factory captures the hub only weakly, so the server's factory does not own the hub.
        // Each plugged device gets a VirtualFirmware built from its spec.
        m_server->SetFirmwareFactory([weak](const sim::DeviceSpec& spec) {
            return std::make_shared<simfw::VirtualFirmware>(weak, spec.serial,
                                                            simfw::SettingsFor(spec));
        });
        ASSERT_TRUE(m_server->Listen(UnixSocketsSupported() ? "unix:" + TempPath(".sock")
                                                            : "tcp:127.0.0.1:0",
                                     &error))
            << error;
        m_server->Start();
        m_address = m_server->Address();
        s = Admitted(m_address);
        // The same serial is plugged twice with different app values. The second plug must run the
        // second set.
        for (const char* app : {"0105:01.04", "0107:03.01"}) {
            ASSERT_EQ(call(wire::kPlug, std::string("serial=000777,app=") + app), kErrorSuccess);
            auto firmware =
                std::dynamic_pointer_cast<simfw::VirtualFirmware>(m_hub->FirmwareOf("000777"));
            ASSERT_NE(firmware, nullptr);
            // The slot's name is app after its first five characters: '0105:01.04' gives '01.04'.
            EXPECT_EQ(firmware->Model().FlashContents().slots[simfw::kSlotApplication].name,
                      std::string(app).substr(5));
            ASSERT_EQ(call(wire::kUnplug, "000777"), kErrorSuccess);
            // Only a forgetting server must drop the device from the hub once unplugged.
            if (forget) {
                const auto devices = m_hub->Devices();
                EXPECT_TRUE(std::none_of(devices.begin(), devices.end(), [](const auto& d) {
                    return d.spec.serial == "000777";
                })) << "the unplugged device is kept";
            }
        }
    }

    // A list too long for one frame.
    const std::string room = ",name=" + std::string(64, 'n') + ",restart-text=" + std::string(200, 't');
    // 3600 devices, each spec with 64 name characters and 200 restart-text characters, make a list
    // longer than one frame allows.
    for (int i = 0; i < 3600; ++i) {
        sim::DeviceSpec spec;
        ASSERT_TRUE(sim::ParseDeviceSpec("serial=" + std::to_string(100000 + i) + room, spec, error));
        ASSERT_TRUE(m_hub->Plug(spec, nullptr, &error)) << error;
    }
    s = Admitted(m_address); // the plugs' notices were not read: a fresh connection
    auto body = answer(wire::Writer(wire::kListDevices, 6).Frame());
    wire::Reader r(body);
    EXPECT_EQ(r.Kind(), wire::kListDevices | wire::kAnswer);
    // The answer keeps its list kind but reports an error instead of an oversized frame.
    EXPECT_EQ(r.U32(), kErrorNotEnoughMemory);
    EXPECT_EQ(call(wire::kUnplug, "100000"), kErrorSuccess) << "the connection stays";
}

// Serials that differ only in case are two devices: each path opens its own.
TEST_F(Daemon, APathOpensTheDeviceWhoseSerialItNamesExactly) {
    std::string error;
    // Two serials that differ only in case, plugged as two devices.
    for (const char* serial : {"abc", "ABC"}) {
        sim::DeviceSpec spec;
        ASSERT_TRUE(sim::ParseDeviceSpec(std::string("pid=0x09,serial=") + serial, spec, error));
        ASSERT_TRUE(m_hub->Plug(spec, nullptr, &error)) << error;
    }
    auto bus = ConnectSimulatorBus(m_address);
    std::uint32_t rc = 0;
    // The upper-case path must open ABC alone; the hub's state shows which one is open.
    auto upper = bus->Open("\\\\?\\usb#vid_f0e5&pid_0009#ABC#" + GuidToString(kGuidInterfaceGen2), 0, &rc);
    ASSERT_NE(upper, nullptr) << rc;
    for (const auto& d : m_hub->Devices()) {
        if (d.spec.serial == "abc" || d.spec.serial == "ABC") {
            EXPECT_EQ(d.open, d.spec.serial == "ABC") << d.spec.serial;
        }
    }
    // The lower-case path must still open abc, although ABC is held.
    EXPECT_NE(bus->Open("\\\\?\\usb#vid_f0e5&pid_0009#abc#" + GuidToString(kGuidInterfaceGen2), 0, &rc),
              nullptr)
        << rc;
}

// Named events one connection holds are bounded.
TEST_F(Daemon, AConnectionHoldsABoundedNumberOfNamedEvents) {
    sim::DeviceSpec spec;
    std::string error;
    ASSERT_TRUE(sim::ParseDeviceSpec("pid=0x09,serial=000601,gen=1", spec, error)) << error;
    ASSERT_TRUE(m_hub->Plug(spec, nullptr, &error)) << error;
    const std::string name = sim::Hub::DevicePath(spec).substr(4);
    auto bus = ConnectSimulatorBus(m_address);
    std::vector<std::unique_ptr<NamedEvent>> events;
    // One connection may hold 64 named events. The 65th is refused, and closing one makes room
    // again.
    for (int i = 0; i < 64; ++i) {
        events.push_back(bus->OpenNamedEvent(name));
        ASSERT_NE(events.back(), nullptr) << i;
    }
    EXPECT_EQ(bus->OpenNamedEvent(name), nullptr);
    events.pop_back();
    EXPECT_NE(bus->OpenNamedEvent(name), nullptr);
}

TEST(SimulatorAddress, OnlyUnixPathsAndLoopbackTcpAreAccepted) {
    // Accepted forms: a Unix path, or loopback TCP with a port from 0 up, optionally with a
    // 32-hex-digit key in either case. A bus is returned even though no daemon listens at these
    // addresses.
    for (const char* good : {"unix:/tmp/x.sock", "tcp:127.0.0.1:47123", "tcp:127.0.0.1:0",
                             "tcp:127.0.0.1:47123,key=0123456789abcdef0123456789ABCDEF"})
        EXPECT_NE(ConnectSimulatorBus(good), nullptr) << good;
    // Rejected: empty or missing parts, a port over 65535, any other host (a name like localhost
    // included), a bare path, junk after the port, an empty or malformed key, and an unknown
    // option.
    for (const char* bad : {"", "unix:", "tcp:127.0.0.1:", "tcp:127.0.0.1:70000", "tcp:0.0.0.0:5",
                            "tcp:localhost:5", "tcp:127.0.0.1:5x", "/tmp/x",
                            "tcp:127.0.0.1:5,key=", "tcp:127.0.0.1:5,key=xyz",
                            "tcp:127.0.0.1:5,pin=12"})
        EXPECT_EQ(ConnectSimulatorBus(bad), nullptr) << bad;
}

TEST(SimulatorAddress, AnUnreachableDaemonShowsNoDevices) {
    // The address parses, so a bus is returned although nothing listens there.
    auto bus = ConnectSimulatorBus("unix:" + TempPath(".none"));
    ASSERT_NE(bus, nullptr);
    // Without a daemon the bus lists nothing. Opens fail with device-not-connected, and named
    // events cannot be opened.
    EXPECT_TRUE(bus->ListInterfaces(kGuidInterfaceGen2).empty());
    std::uint32_t error = 0;
    EXPECT_EQ(bus->Open("\\\\?\\usb#vid_f0e5&pid_0009#000512#{x}", 0, &error), nullptr);
    EXPECT_EQ(error, kErrorDeviceNotConnected);
    EXPECT_EQ(bus->OpenNamedEvent("usb#x"), nullptr);
}

} // namespace
