// The daemon's request decoder against any byte stream a client may send: frames of any
// length, kind and content, one connection per input, served to its end.
#include "os/device_bus_socket.h"
#include "sim/device_spec.h"
#include "sim/hub.h"
#include "sim/server.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fresh daemon each time: what one input plugs or opens does not carry over.
    auto hub = std::make_shared<sim::Hub>();
    for (const char* text : {"pid=0x09,serial=000512", "pid=0x09,serial=000513,gen=1"}) {
        sim::DeviceSpec spec;
        std::string error;
        if (sim::ParseDeviceSpec(text, spec, error))
            hub->Plug(spec, nullptr, &error);
    }
    sim::Server server(hub);
    server.SetLogHandler([](const std::string&) {});
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    server.Serve(os::StreamSocket(ends[0]));
    os::StreamSocket client(ends[1]);
    client.SendAll(data, size);
    ::shutdown(ends[1], SHUT_WR); // the daemon reads to the end, answers, and closes
    char answers[4096];
    while (::recv(ends[1], answers, sizeof answers, 0) > 0) {
    }
    return 0;
}
