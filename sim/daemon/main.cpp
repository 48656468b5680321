// velarv-sim: serves virtual Vela RV devices to other processes, and controls a running
// daemon from the command line.
#include "os/device_bus.h"
#include "os/device_bus_socket.h"
#include "os/device_bus_wire.h"
#include "os/file.h"
#include "program_version.h"
#include "sim/hub.h"
#include "sim/server.h"
#include "simfw/virtual_firmware.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Printed unchanged by main for --help or -h, and every Usage message points to it. The commands,
// options and exit statuses it names are the ones handled by ParseOptions, main and the command
// functions below, so a change there belongs here too.
const char kHelp[] =
    "velarv-sim: the virtual Vela RV device bus\n"
    "\n"
    "Usage:\n"
    "  velarv-sim serve [ADDRESS] [--state-dir DIR] [--device SPEC]...\n"
    "      Serve virtual devices until SIGINT or SIGTERM. The devices given with --device\n"
    "      are plugged in at start; more can be plugged in and out while it runs. Each\n"
    "      device runs the firmware model (bootloader 02.10 and installer 01.06 in flash,\n"
    "      application slot empty); with --state-dir its flash is kept in DIR/SERIAL and\n"
    "      survives a restart. A flash is saved when its image is complete; when that save\n"
    "      fails, the block is not acknowledged and list shows the error.\n"
    "  velarv-sim plug [ADDRESS] SPEC      plug a device into a running daemon\n"
    "  velarv-sim unplug [ADDRESS] SERIAL  pull a device out (open ports then fail with\n"
    "                                      ERROR_ACCESS_DENIED; removal notices go out)\n"
    "  velarv-sim list [ADDRESS]           list the daemon's devices; a device whose state\n"
    "                                      directory failed gets a line \"  state directory\n"
    "                                      error: ...\" below its own, a replaying device\n"
    "                                      a line \"  replay: ...\" (records matched and\n"
    "                                      sent, divergences) and one per recent\n"
    "                                      divergence\n"
    "  velarv-sim control [ADDRESS] SERIAL TEXT\n"
    "      Fault injection and device reports on a device of a running daemon: TEXT is\n"
    "      comma-separated items applied in order, e.g. drop=2,ack=late:1:500 or\n"
    "      can-delay=1500:\n"
    "        drop=N               the next N writes are lost\n"
    "        ack=KIND[:N[:MS]]    KIND missing|short|split|late|none for the next N (1)\n"
    "                             acknowledgements; MS for late\n"
    "        ack-after=K          the fault set by ack= starts after K more sound\n"
    "                             acknowledgements: a failure in the middle of a flash,\n"
    "                             e.g. ack=missing,ack-after=20\n"
    "        flash-bootloader=MM.mm\n"
    "        flash-installer=MM.mm|empty\n"
    "        flash-application=MM.mm|empty\n"
    "                             the flash slot holds a sound image of that version (its\n"
    "                             name is the version text), or nothing; kept in the state\n"
    "                             directory like a flash by the installer\n"
    "        hwsw-length=L[:N]    the next N (1) hardware/software answers have L bytes\n"
    "        hang-after=N         the device stops answering after N more flash blocks\n"
    "                             (each acknowledged) until it is plugged in again\n"
    "        unplug-after=N       pulled after N more writes (0 ends it)\n"
    "        old-bootloader=0|1   24-byte answer of the first bootloaders\n"
    "        start-text=TEXT      the next runtime start reports TEXT\n"
    "        restart-text=TEXT    restarts from flash (control 2A, Reset) fail with TEXT;\n"
    "                             restart-text= (empty) lets them succeed again\n"
    "        infoblock-fail=N     the next N information-block requests go unanswered\n"
    "        infoblock-late=N     the answer to the next information-block request comes\n"
    "                             late: after N more frames, ahead of their answers\n"
    "        buffer-full=N        the next N raw blocks of the PassThru runtime end with\n"
    "                             the driver status 0xA0000102 (buffer full; taken whole)\n"
    "        echo=0|1             echo mode of the driver's runtime firmware\n"
    "        can-delay=US         CAN frame delay report (sent while the runtime runs)\n"
    "        counters             debug counter records now\n"
    "        text=TEXT            a general error record\n"
    "        tx-state=N           transmit state towards the host\n"
    "      Prints the daemon's message; exit status 1 for an unknown serial, a bad TEXT\n"
    "      (the items before the bad one stay applied) or a device without firmware model.\n"
    "  velarv-sim hold [ADDRESS] SERIAL [--for MS]\n"
    "      Open the device like a host program would, keep it for MS milliseconds (default:\n"
    "      until killed), then exit without closing it: the device is busy meanwhile.\n"
    "  velarv-sim --help\n"
    "  velarv-sim --version\n"
    "      Print the program's name and version.\n"
    "\n"
    "ADDRESS (the same for all commands):\n"
    "  --socket PATH   Unix socket PATH (the file is created with mode 0600)\n"
    "  --tcp PORT      TCP on 127.0.0.1:PORT only (serve: 0 picks a free port)\n"
    "  --address A     unix:PATH or tcp:127.0.0.1:PORT[,key=KEY]\n"
    "  Without these: the environment variable VELARV_DEVICE_BUS (same form as --address),\n"
    "  else the default address, which is where host programs look as well:\n"
    "  unix:$XDG_RUNTIME_DIR/velarv-sim.sock, or unix:/tmp/velarv-sim-UID/velarv-sim.sock\n"
    "  (a folder of mode 0700) when XDG_RUNTIME_DIR is unset. A client refuses a socket\n"
    "  that is not its user's (or root's). A TCP daemon serves only clients with its key:\n"
    "  it prints its address as tcp:127.0.0.1:PORT,key=KEY and writes the key into the\n"
    "  file velarv-sim-PORT.key (user only) in XDG_RUNTIME_DIR or the default socket's\n"
    "  folder (Windows: the temporary folder), where clients look for it.\n"
    "\n"
    "SPEC: comma-separated key=value pairs, serial required:\n"
    "  serial=TEXT     USB serial string, 1-32 letters or digits (000512)\n"
    "  pid=N           USB product id (0x09 Vela RV, 0x0A KDR BOX TN, 0x0C Vela RV IP,\n"
    "                  0x0E Brisa Vela, 0x0F KDR Box 2; default 0x09)\n"
    "  vid=N           USB vendor id (default 0xF0E5)\n"
    "  model=N         device identifier the firmware reports (default from pid)\n"
    "  gen=1|2         kernel driver generation (default 2)\n"
    "  register=0|1    gen 1 only: whether the driver accepts the data-event registration\n"
    "                  (default 0: refused with ERROR_INVALID_FUNCTION, named event offered)\n"
    "  serial-query=0|1  whether the driver answers the serial-number request of its\n"
    "                  generation (default 1; 0: ERROR_INVALID_FUNCTION)\n"
    "  name=TEXT       model name\n"
    "  maker=TEXT      maker name in the PassThru runtime's long answer\n"
    " The firmware (defaults: bootloader 02.10, installer 01.06, application slot empty,\n"
    " the bootloader runs at power-up):\n"
    "  boot=SLOT       bootloader slot (code 01FE unless given), e.g. boot=02.08\n"
    "  inst=SLOT       installer slot (code 01FD unless given)\n"
    "  app=SLOT        application slot (code 0105, the PassThru runtime, unless given),\n"
    "                  e.g. app=01.05 or app=0206:02.06 (a driver runtime)\n"
    "                  SLOT: empty, NAME or CODE:NAME; CODE 4 hex digits, NAME the\n"
    "                  version text (1-13 characters); the slot holds a sound image\n"
    "  run=boot|app    what runs at power-up: the bootloader (default) or the\n"
    "                  application slot's firmware (with app=01.05: PassThru runtime 01.05)\n"
    "  infoblock-fail=N  the first N information-block requests after power-up go\n"
    "                  unanswered\n"
    "  restart-text=TEXT  every restart from flash (control 2A, Reset) fails: the device\n"
    "                  stays in the bootloader and answers with TEXT\n"
    "  buffer=BYTES    receive buffer of the PassThru runtime (default unlimited): a raw\n"
    "                  block is taken and echoed as far as it fits; a write that leaves the\n"
    "                  buffer full ends with the driver status 0xA0000102\n"
    "  drain=N         bytes per ms that buffer empties (default 64)\n"
    "  replay=FILE     the vehicle of a recorded session: a driver trace (DebugLog.txt)\n"
    "                  read when the device is plugged in (a path as the daemon sees\n"
    "                  it). Once the driver's runtime firmware runs, each host record\n"
    "                  that matches the next one of the trace is answered with the device\n"
    "                  records that followed it there; reports come at their recorded\n"
    "                  time. Another record is a divergence: logged, shown by list, and\n"
    "                  skipped over to the next match\n"
    "  replay-speed=1|N|max  recorded delays divided by N; max: none (default 1)\n"
    "  replay-strict=1 a divergence ends the replay\n"
    "  Numbers are decimal or 0x hexadecimal. Values contain no commas.\n"
    "  Examples:\n"
    "    serial=000512                      Vela RV, bootloader and installer, no firmware\n"
    "    serial=000123,app=01.05,run=app     PassThru runtime 01.05 running\n"
    "    serial=000124,pid=0x0C             opens only as the IP variant (id 12)\n"
    "    serial=000125,gen=1,register=0     generation-1 driver, named event only\n"
    "    serial=000126,boot=02.08           bootloader too old for the PassThru layer\n"
    "    serial=000512,replay=/tmp/DebugLog.txt  replays a recorded driver session\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// Set by OnSignal and polled by server.Run in Serve and by the wait loop in Hold. std::atomic
// keeps the store in a signal handler and the loads in those loops from being a data race.
std::atomic<bool> g_stop{false};

// Does nothing but set the flag and leaves the stopping to the loops that poll it, so no stdio or
// allocation runs inside the signal handler.
extern "C" void OnSignal(int) {
    g_stop.store(true);
}

// Filled by ParseOptions: command is the first word that is not an option, arguments are the words
// after it, and devices are the --device values in order. When no option set the address, it comes
// from the environment or the default.
struct Options {
    std::string command;
    std::string address;
    std::vector<std::string> devices;
    std::vector<std::string> arguments;
    std::string stateDir;
    // -1 stands for no --for, and Hold then waits until a signal. ParseOptions refuses negative
    // values, so -1 cannot come from the command line.
    long holdMs = -1;
};

// Returns 2, the usage-error exit status, so a caller can return its result straight from main.
int Usage(const char* message) {
    std::fprintf(stderr, "velarv-sim: %s (see velarv-sim --help)\n", message);
    return 2;
}

bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next word whatever it looks like and advances i past it, so --socket --tcp
        // sets the path --tcp. At the end of argv it fails and puts the option's name into error.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--socket") {
            if (!value(v))
                return false;
            o.address = "unix:" + v;
        } else if (a == "--tcp") {
            if (!value(v))
                return false;
            o.address = "tcp:127.0.0.1:" + v;
        } else if (a == "--address") {
            if (!value(o.address))
                return false;
        } else if (a == "--device") {
            if (!value(v))
                return false;
            o.devices.push_back(v);
        } else if (a == "--state-dir") {
            if (!value(o.stateDir))
                return false;
        } else if (a == "--for") {
            if (!value(v))
                return false;
            // strtol leaves end on the first character it did not use, so a nonzero *end means
            // trailing text: --for 500ms is refused, while --for 500 gives 500.
            char* end = nullptr;
            o.holdMs = std::strtol(v.c_str(), &end, 10);
            if (*end || o.holdMs < 0) {
                error = "--for needs milliseconds";
                return false;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            o.arguments.push_back(a);
        }
    }
    // An empty VELARV_DEVICE_BUS counts as unset, so the default address is used.
    if (o.address.empty()) {
        const char* env = std::getenv("VELARV_DEVICE_BUS");
        o.address = env && *env ? env : os::DefaultSimulatorAddress();
    }
    // The parse only checks the text here; o.address stays the text itself, and the commands pass
    // that text on.
    os::SocketAddress parsed;
    if (!os::ParseSocketAddress(o.address, parsed)) {
        error = "bad address " + o.address + " (want unix:PATH or tcp:127.0.0.1:PORT)";
        return false;
    }
    return true;
}

// A TCP daemon's key goes where its user's clients look for it (readable by the user only):
// they may then use the address without it.
bool WriteKeyFile(const std::string& address) {
    // A Unix address has no key, so there is nothing to write and the call counts as success; an
    // address that does not parse is treated the same way.
    os::SocketAddress parsed;
    if (!os::ParseSocketAddress(address, parsed) || parsed.isUnix)
        return true;
    const std::string path = os::SimulatorKeyFile(parsed.port);
    std::error_code ec;
    // create_directory returns true only when this call made the folder, so owner-only permissions
    // are set on a folder it created and are not changed on an existing one. Its error is ignored:
    // a folder that cannot be made shows up as a failed write below.
    const auto folder = std::filesystem::path(path).parent_path();
    if (std::filesystem::create_directory(folder, ec)) // the default one in /tmp: private
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    std::string error;
    // The file holds the key followed by a newline; a failure here makes Serve return 1.
    if (os::ReplaceFileDurably(path, parsed.key + "\n", error, true))
        return true;
    std::fprintf(stderr, "velarv-sim: cannot write the key file: %s\n", error.c_str());
    return false;
}

// Plugs the --device devices before listening, so a bad one ends the program with 2 before
// anything is served. It then listens, writes the key file, installs the signal handlers and runs
// until g_stop is set.
int Serve(const Options& o) {
    if (!o.arguments.empty())
        return Usage("serve takes no arguments besides options");
    auto hub = std::make_shared<sim::Hub>();
    // The factory and the control handler hold the hub only weakly. A firmware object made by the
    // factory is kept by the hub, so a strong reference to the hub inside it would form a cycle
    // that keeps both alive.
    std::weak_ptr<sim::Hub> weakHub = hub;
    sim::Server::FirmwareFactory factory = [weakHub, o](const sim::DeviceSpec& spec) {
        simfw::Settings settings;
        // With --state-dir DIR each device gets DIR/SERIAL, e.g. DIR/000512; without it, stateDir
        // is left as Settings has it.
        if (!o.stateDir.empty())
            settings.stateDir = o.stateDir + "/" + spec.serial;
        auto firmware = std::make_shared<simfw::VirtualFirmware>(
            weakHub, spec.serial, simfw::SettingsFor(spec, settings));
        // Each log line of a device's firmware goes to stderr with the program prefix.
        firmware->SetLog([](const std::string& line) {
            std::fprintf(stderr, "velarv-sim: %s\n", line.c_str());
        });
        return firmware;
    };
    // A device text that names what cannot be used (a replay file) is refused with the reason.
    auto make = [&factory](const sim::DeviceSpec& spec, std::shared_ptr<sim::Firmware>& firmware,
                           std::string& error) {
        // Only std::invalid_argument from the factory becomes a refusal, with its text as the
        // reason; any other exception is not caught here.
        try {
            firmware = factory(spec);
            return true;
        } catch (const std::invalid_argument& e) {
            error = e.what();
            return false;
        }
    };
    // A failure in any step (parsing the spec, making its firmware or plugging it into the hub)
    // ends serve with the usage status 2 and the offending --device text. The && chain stops at
    // the first failing step, which has filled error.
    for (const auto& text : o.devices) {
        sim::DeviceSpec spec;
        std::string error;
        std::shared_ptr<sim::Firmware> firmware;
        if (!sim::ParseDeviceSpec(text, spec, error) || !make(spec, firmware, error) ||
            !hub->Plug(spec, firmware, &error)) {
            std::fprintf(stderr, "velarv-sim: --device %s: %s\n", text.c_str(), error.c_str());
            return 2;
        }
    }
    // The server shares ownership of the hub with Serve and gets the same factory for devices
    // plugged while it runs.
    sim::Server server(hub);
    server.SetFirmwareFactory(factory);
    server.SetForgetUnplugged(!o.stateDir.empty());
    server.SetControlHandler(
        [weakHub](const std::string& serial, const std::string& text, std::string& message) {
            // The hub is locked per request. Once it is gone, the request gets a general failure
            // and the message daemon is stopping instead of reaching a destroyed hub.
            auto hub = weakHub.lock();
            if (!hub) {
                message = "daemon is stopping";
                return os::kErrorGenFailure;
            }
            return simfw::ApplyDeviceControl(*hub, serial, text, message);
        });
    std::string error;
    // Listen comes before the key file and the printed line because both use server.Address().
    // After Listen that holds the address actually served: with the key for TCP and, after --tcp
    // 0, the picked port.
    if (!server.Listen(o.address, &error)) {
        std::fprintf(stderr, "velarv-sim: cannot serve %s: %s\n", o.address.c_str(), error.c_str());
        return 1;
    }
    if (!WriteKeyFile(server.Address()))
        return 1;
    // The handlers are installed only once the server listens; a signal before that ends the
    // process by the default action.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // stdout is fully buffered when it is not a terminal. Without this flush, a program that
    // starts the daemon and reads its address from a pipe would not see the line until exit.
    std::printf("velarv-sim: serving %s\n", server.Address().c_str());
    std::fflush(stdout);
    // Blocks until a signal sets g_stop.
    server.Run(g_stop);
    std::printf("velarv-sim: stopped\n");
    return 0;
}

// Sends `request` and reads its answer; other notices are skipped, except the daemon's error
// notice, whose text becomes `error`.
bool Exchange(os::StreamSocket& socket, os::wire::Writer& request,
              std::vector<std::uint8_t>& answer, std::string& error) {
    // Every frame read is a 4-byte little-endian length followed by a body of that many bytes. On
    // an answer, the body's first byte carries the kAnswer bit; frames without it are notices,
    // which are read and dropped until the answer arrives.
    const auto& frame = request.Frame();
    if (!socket.SendAll(frame.data(), frame.size())) {
        error = "daemon closed the connection";
        return false;
    }
    // Keeps the text of the last error notice, so a daemon that sends one and then closes the
    // connection is reported with its reason instead of the generic text.
    std::string notice;
    for (;;) {
        std::uint8_t prefix[4];
        if (!socket.ReceiveAll(prefix, 4)) {
            error = notice.empty() ? "daemon closed the connection" : notice;
            return false;
        }
        // The cast keeps prefix[3] from being shifted into the sign bit of an int; e.g. bytes 10
        // 00 00 00 give a length of 16.
        std::uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 |
                               static_cast<std::uint32_t>(prefix[3]) << 24;
        // The bounds are checked before answer is resized, so a corrupt prefix cannot make it grow
        // past kMaxBody.
        if (length < 5 || length > os::wire::kMaxBody) {
            error = "bad answer from daemon";
            return false;
        }
        answer.resize(length);
        if (!socket.ReceiveAll(answer.data(), length)) {
            error = "daemon closed the connection";
            return false;
        }
        if (answer[0] & os::wire::kAnswer)
            return true;
        os::wire::Reader r(answer);
        if (r.Kind() == os::wire::kNoticeError) {
            // An error notice holds a 32-bit code and then a string; e.g. code 5 with the text
            // denied becomes denied (error 5).
            const std::uint32_t code = r.U32();
            notice = r.Str() + " (error " + std::to_string(code) + ")";
        }
    }
}

// One control request to a running daemon; a TCP daemon first gets its key in a Hello.
bool Request(const std::string& address, os::wire::Writer& request,
             std::vector<std::uint8_t>& answer, std::string& error) {
    // Each call opens a fresh connection of its own, local to this call.
    os::StreamSocket socket = os::StreamSocket::Connect(address, &error);
    if (!socket.IsValid()) {
        error = "no daemon at " + address + " (" + error + ")";
        return false;
    }
    const std::string key = os::SimulatorKey(address);
    // A Hello goes first when a key is known for the address, or whenever the address is TCP;
    // rfind at position 0 only tests the prefix. A TCP daemon with no known key is still greeted,
    // so that its refusal can be explained below.
    if (!key.empty() || address.rfind("tcp:", 0) == 0) {
        // The Hello carries the protocol version and, when there is one, the key.
        os::wire::Writer hello(os::wire::kHello, 1);
        hello.U32(os::wire::kProtocolVersion);
        if (!key.empty())
            hello.Str(key);
        if (!Exchange(socket, hello, answer, error))
            return false;
        os::wire::Reader r(answer);
        os::SocketAddress parsed;
        // The Hello's answer starts with a status. Access denied stops here with the key file's
        // path in the message; any other status goes on to the real request, whose answer
        // overwrites this one.
        if (r.U32() == os::kErrorAccessDenied && os::ParseSocketAddress(address, parsed)) {
            error = "the daemon refused the connection: its key is missing or wrong (use the "
                    "address it prints, tcp:127.0.0.1:PORT,key=..., or its key file " +
                    os::SimulatorKeyFile(parsed.port) + ")";
            return false;
        }
    }
    return Exchange(socket, request, answer, error);
}

// A query of a device's firmware model (simfw::kStateQuery, kReplayQuery): its message
// without the "SERIAL: " in front; empty when the device has none or cannot be asked.
std::string QueryDevice(const std::string& address, const std::string& serial, const char* query) {
    // The query name travels as the TEXT of a device control request, the kind that control sends,
    // with the serial first.
    os::wire::Writer w(os::wire::kDeviceControl, 2);
    w.Str(serial).Str(query);
    std::vector<std::uint8_t> body;
    std::string error;
    if (!Request(address, w, body, error))
        return {};
    os::wire::Reader r(body);
    const std::uint32_t rc = r.U32();
    const std::string message = r.Str();
    // Any failure gives an empty result: no connection, a truncated answer, a nonzero status, or a
    // message not starting with SERIAL and a colon. E.g. for serial 000512, the message 000512: ok
    // returns ok.
    if (!r.Ok() || rc != os::kErrorSuccess || message.rfind(serial + ": ", 0) != 0)
        return {};
    return message.substr(serial.size() + 2);
}

// Under a device's line of the list, indented: its state directory's trouble and its
// replayed session (counts, then the last divergences), where it has them.
void ListDeviceDetails(const std::string& address, const std::string& spec) {
    // The spec text from the list is parsed again to get the serial and to learn whether it names
    // a replay file; a spec that does not parse gets no details.
    sim::DeviceSpec parsed;
    std::string error;
    if (!sim::ParseDeviceSpec(spec, parsed, error))
        return;
    const std::string state = QueryDevice(address, parsed.serial, simfw::kStateQuery);
    // A state answer is printed only when it reports an error; any other state text is left out.
    if (state.rfind("state directory error: ", 0) == 0)
        std::printf("  %s\n", state.c_str());
    // The replay query is sent only for a device whose spec names a replay file.
    if (parsed.firmware.replayFile.empty())
        return;
    std::string replay = QueryDevice(address, parsed.serial, simfw::kReplayQuery);
    // Prints each line of the answer indented; find gives npos on the last line, which min turns
    // into the end. E.g. a\nb prints a and b, and a trailing newline adds no empty line because at
    // then equals the size.
    for (std::size_t at = 0; at < replay.size();) {
        const std::size_t end = std::min(replay.find('\n', at), replay.size());
        std::printf("  %s\n", replay.substr(at, end - at).c_str());
        at = end + 1;
    }
}

// Handles the four commands main sends here: plug, unplug, control and list. Any command not named
// in the first two branches is taken as list.
int Control(const Options& o) {
    using namespace os::wire;
    std::uint8_t kind;
    if (o.command == "plug" || o.command == "unplug") {
        if (o.arguments.size() != 1)
            return Usage(o.command == "plug" ? "plug needs one SPEC" : "unplug needs one SERIAL");
        kind = o.command == "plug" ? kPlug : kUnplug;
    } else if (o.command == "control") {
        if (o.arguments.size() != 2)
            return Usage("control needs SERIAL and TEXT");
        kind = kDeviceControl;
    } else {
        if (!o.arguments.empty())
            return Usage("list takes no arguments");
        kind = kListDevices;
    }
    // The arguments go into the request as strings in their order: SPEC for plug, SERIAL for
    // unplug, SERIAL then TEXT for control, and none for list.
    Writer w(kind, 1);
    for (const auto& argument : o.arguments)
        w.Str(argument);
    std::vector<std::uint8_t> body;
    std::string error;
    if (!Request(o.address, w, body, error)) {
        std::fprintf(stderr, "velarv-sim: %s\n", error.c_str());
        return 1;
    }
    Reader r(body);
    // The answer is read as a status code first. A successful list goes on with a count and then,
    // per device, its spec text and two flag bytes: present and open.
    std::uint32_t rc = r.U32();
    if (kind == kListDevices && rc == os::kErrorSuccess) {
        std::uint32_t n = r.U32();
        // r.Ok() stops the loop at a truncated answer; the lines read so far stay printed, and the
        // exit status becomes 1.
        for (std::uint32_t i = 0; i < n && r.Ok(); ++i) {
            std::string spec = r.Str();
            bool present = r.U8() != 0;
            bool open = r.U8() != 0;
            std::printf("%s %s %s\n", present ? "present" : "unplugged", open ? "open" : "free",
                        spec.c_str());
            // Each device line is followed by its details, which are fetched over new connections.
            ListDeviceDetails(o.address, spec);
        }
        return r.Ok() ? 0 : 1;
    }
    // Other answers carry a message. On success it goes to stdout with exit 0; otherwise it goes
    // to stderr with exit 1, which covers an unknown serial or a bad control TEXT.
    std::string message = r.Str();
    std::fprintf(rc == os::kErrorSuccess ? stdout : stderr, "velarv-sim: %s\n", message.c_str());
    return rc == os::kErrorSuccess ? 0 : 1;
}

// Opens the device through the bus the way a host program does and keeps the process alive holding
// it.
int Hold(const Options& o) {
    if (o.arguments.size() != 1)
        return Usage("hold needs one SERIAL");
    auto bus = os::ConnectSimulatorBus(o.address);
    const std::string& serial = o.arguments[0];
    // Generation-2 interfaces are searched before generation-1, and the first path whose serial
    // matches is opened.
    for (const os::Guid& guid : {os::kGuidInterfaceGen2, os::kGuidInterfaceGen1}) {
        for (const auto& d : bus->ListInterfaces(guid)) {
            // Serial: between the third and the fourth '#'.
            std::size_t a = d.path.find('#', d.path.find('#') + 1);
            std::size_t b = d.path.find('#', a + 1);
            if (a == std::string::npos || b == std::string::npos ||
                d.path.substr(a + 1, b - a - 1) != serial)
                continue;
            std::uint32_t error = 0;
            // Opened with kFileFlagWriteThrough; on failure, error holds the code the bus
            // reported.
            auto port = bus->Open(d.path, os::kFileFlagWriteThrough, &error);
            if (!port) {
                std::fprintf(stderr, "velarv-sim: cannot open %s: error %u\n", d.path.c_str(),
                             static_cast<unsigned>(error));
                return 1;
            }
            std::printf("velarv-sim: holding %s\n", d.path.c_str());
            std::fflush(stdout);
            std::signal(SIGINT, OnSignal);
            std::signal(SIGTERM, OnSignal);
            // With no --for, holdMs is -1 and end lies in the past, but the o.holdMs < 0 test
            // keeps the loop going until a signal. With --for 500 the loop ends about 500 ms
            // later, polling every 20 ms.
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.holdMs);
            while (!g_stop.load() && (o.holdMs < 0 || std::chrono::steady_clock::now() < end))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Leave as a crashed program would: the port is never closed.
            std::fflush(stdout);
            // std::_Exit runs no destructors and no atexit handlers and flushes no stdio, hence
            // the fflush just before. The port is left for the end of the process to close, as
            // after a crash.
            std::_Exit(0);
        }
    }
    // Reached when no interface matched the serial. A problem with the connection to the daemon is
    // reported in preference to the no-device message.
    const std::string problem = bus->ConnectionProblem();
    if (!problem.empty())
        std::fprintf(stderr, "velarv-sim: %s\n", problem.c_str());
    else
        std::fprintf(stderr, "velarv-sim: no device with serial %s at %s\n", serial.c_str(),
                     o.address.c_str());
    return 1;
}

} // namespace

// --help, -h and --version are checked in every position before parsing, so they win even over bad
// options; e.g. --bogus --help prints the help.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            tools::PrintProgramVersion("velarv-sim");
            return 0;
        }
    }
    Options o;
    std::string error;
    if (!ParseOptions(argc, argv, o, error))
        return Usage(error.c_str());
    // Dispatches on the command word; an unknown or missing command ends with the usage status 2.
    if (o.command == "serve")
        return Serve(o);
    if (o.command == "plug" || o.command == "unplug" || o.command == "list" ||
        o.command == "control")
        return Control(o);
    if (o.command == "hold")
        return Hold(o);
    return Usage(o.command.empty() ? "no command" : ("unknown command " + o.command).c_str());
}
