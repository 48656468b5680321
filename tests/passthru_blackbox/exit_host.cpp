// A PassThru host that ends with its connections open, as hosts do: it loads llusbrv, opens a
// connection for each serial given, optionally keeps a thread reading on the first one or has
// a thread start an Init of the last one 300 ms before the end, then either leaves the process
// at once (library loaded, no Deinit) or unloads the library first. It creates the mark file
// just before the end, so its parent can tell how long the end took.
//
//   passthru_exit_host LIBRARY KEY MARK exit|unload [--reader] [--inside-init] SERIAL...
// Exit status 0 when it got to its end, 2 when a connection could not be set up.
#include "llusbrv/llusbrv.h"

#include "os/library.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 6)
        return 2;
    const char* key = argv[2];
    const char* mark = argv[3];
    const bool unload = std::strcmp(argv[4], "unload") == 0;
    bool reader = false;
    bool insideInit = false;
    std::vector<const char*> serials;
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reader") == 0)
            reader = true;
        else if (std::strcmp(argv[i], "--inside-init") == 0)
            insideInit = true;
        else
            serials.push_back(argv[i]);
    }
    const char* lateSerial = nullptr;
    if (insideInit && !serials.empty()) {
        lateSerial = serials.back();
        serials.pop_back();
    }
    // Left to the system at exit, as a host that never unloads it.
    auto* library = new os::SharedLibrary(os::SharedLibrary::Load(argv[1]));
    auto init = reinterpret_cast<PFN_LLUSBRV_INIT>(library->Symbol("Init"));
    auto read = reinterpret_cast<PFN_LLUSBRV_READ>(library->Symbol("Read"));
    if (!init || !read) {
        std::fprintf(stderr, "%s\n", library->Error().c_str());
        return 2;
    }
    std::vector<std::uint32_t> ids;
    for (const char* serial : serials) {
        std::uint32_t id = 0;
        const std::int32_t result = init(&id, key, serial, 0);
        if (result != LLUSBRV_OK) {
            std::fprintf(stderr, "Init(%s) = %d\n", serial, static_cast<int>(result));
            return 2;
        }
        ids.push_back(id);
    }
    std::atomic<int> reads{0};
    if (reader) {
        // Always inside Read, as a host's receive thread is.
        std::thread([read, id = ids.front(), &reads] {
            std::uint8_t buffer[256];
            for (;;) {
                read(id, buffer, sizeof buffer);
                ++reads;
            }
        }).detach();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (reads.load() < 20 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (reads.load() < 20) {
            std::fprintf(stderr, "the reading thread did not get going\n");
            return 2;
        }
    }
    if (lateSerial) {
        std::thread([init, key, lateSerial] {
            std::uint32_t id = 0;
            init(&id, key, lateSerial, 0);
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (unload)
        library->Unload();
    if (std::FILE* file = std::fopen(mark, "w"))
        std::fclose(file);
    std::exit(0);
}
