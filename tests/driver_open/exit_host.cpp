// A Tarnic host that ends the way hosts end: it loads TnVelaRV, opens the channel and then
//   closed       closes it and leaves (the baseline),
//   open         leaves with the channel open,
//   inside-open  leaves while another of its threads is inside the open,
//   unload-open  unloads the library with the channel open and leaves.
// It creates the mark file just before it calls exit, so its parent can tell how long the end
// took.
//
//   driver_exit_host LIBRARY MARK MODE
// Exit status 0 when it got to its end, 2 when the channel could not be opened.
#include "tnvelarv/tnobject.h"

#include "os/event.h"
#include "os/library.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::uint16_t Write(PFN_TNWROBJECT write, std::initializer_list<std::uint8_t> bytes) {
    TNOBJECT record{};
    std::memcpy(&record, bytes.begin(), bytes.size());
    return write(&record);
}

std::uint16_t Open(PFN_TNWROBJECT write) {
    TNOBJECT record{};
    record.length = 30;
    record.identifier = TNID_OPEN;
    return write(&record);
}

// The open result's text, or "(none)" when none came within 20 s.
std::string AwaitOpenResult(PFN_TNRDOBJECT read, os::Event& event) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        TNOBJECT buffer{};
        if (read(&buffer) != TNERR_OK) {
            event.Wait(50);
            continue;
        }
        if (buffer.group == TNGROUP_DRIVER && buffer.identifier == TNID_OPEN_RESULT)
            return std::string(reinterpret_cast<const char*>(buffer.data));
    }
    return "(none)";
}

} // namespace

// Left to the system at exit, as a host that never unloads the library leaves them (global,
// so that they stay reachable).
os::SharedLibrary* library;
os::Event* event;

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const char* mark = argv[2];
    const std::string mode = argv[3];
    library = new os::SharedLibrary(os::SharedLibrary::Load(argv[1]));
    auto read = reinterpret_cast<PFN_TNRDOBJECT>(library->Symbol("TNRDOBJECT"));
    auto setEvent = reinterpret_cast<PFN_TNSETEVENT>(library->Symbol("TNSETEVENT"));
    auto write = reinterpret_cast<PFN_TNWROBJECT>(library->Symbol("TNWROBJECT"));
    if (!read || !setEvent || !write) {
        std::fprintf(stderr, "%s\n", library->Error().c_str());
        return 2;
    }
    event = new os::Event(os::Event::Mode::AutoReset);
    setEvent(reinterpret_cast<void*>(event->Handle()));
    if (mode == "inside-open") {
        std::thread([write] { Open(write); }).detach();
        std::this_thread::sleep_for(300ms);
    } else {
        const std::string result =
            Open(write) == TNERR_OK ? AwaitOpenResult(read, *event) : "(refused)";
        if (!result.empty()) {
            std::fprintf(stderr, "open: %s\n", result.c_str());
            return 2;
        }
        if (mode == "closed")
            Write(write, {0x03, TNGROUP_DRIVER, TNID_CLOSE});
        else if (mode == "unload-open")
            library->Unload();
    }
    if (std::FILE* file = std::fopen(mark, "w"))
        std::fclose(file);
    std::exit(0);
}
