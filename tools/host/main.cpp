// velarv-host: a small host for TnVelaRV. It loads the library by path and its three exports
// by name, gives it an auto-reset event, writes the records given on the command line and
// prints every record it reads back.
#include "tnvelarv/tnobject.h"

#include "os/event.h"
#include "os/library.h"
#include "os/module.h"
#include "os/time.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kExitUsage = 1;
constexpr int kExitLoad = 2;

void PrintHelp() {
    std::printf(
        "usage: velarv-host [--lib PATH] [--wait MS] [--no-event] RECORD...\n"
        "\n"
        "Loads the TnVelaRV driver library the way the Tarnic host program does, sets an\n"
        "event with TNSETEVENT, writes each RECORD with TNWROBJECT and reads back with\n"
        "TNRDOBJECT every record the driver offers.\n"
        "\n"
        "  RECORD       one object record in hexadecimal, its length byte first, e.g. 030005\n"
        "               (an unknown driver-group identifier). Bytes may be separated by\n"
        "               ':', '-', '.' or ',': 03:00:05. At most 255 bytes.\n"
        "  --lib PATH   the driver library (default: %s beside this program)\n"
        "  --wait MS    after the last record, keep reading until no record has come for\n"
        "               MS milliseconds (default 1000)\n"
        "  --no-event   give the driver no event (TNSETEVENT with null) and poll instead\n"
        "  --help       this text\n"
        "\n"
        "Output: one line per call, with the export's result code:\n"
        "  wr 0: 03 00 05                       TNWROBJECT and the record written\n"
        "  rd 0: 2f 02 ff 44 ... \"text\"         TNRDOBJECT and the record read (texts of\n"
        "                                       general error and open-result records)\n"
        "  rd 1                                 the last read: nothing (more) waiting\n"
        "Results: 0 done, 1 nothing waiting, 2 transmit ring full, 4 channel not open.\n"
        "\n"
        "Exit status: 0 after the exchange, 1 for a wrong command line, 2 when the library\n"
        "or one of its exports cannot be loaded.\n",
        VELARV_DRIVER_FILE);
}

std::string DefaultLibraryPath() {
    std::string directory;
    if (const auto self = os::ModulePath()) {
        const auto separator = self->find_last_of("/\\");
        if (separator != std::string::npos)
            directory = self->substr(0, separator + 1);
    }
    return directory + VELARV_DRIVER_FILE;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hex pairs, optionally separated; nullopt when the text is not that.
std::optional<Bytes> ParseRecord(std::string_view text) {
    Bytes bytes;
    int high = -1;
    for (char c : text) {
        if (c == ':' || c == '-' || c == '.' || c == ',') {
            if (high >= 0)
                return std::nullopt; // a separator inside a byte
            continue;
        }
        const int digit = HexDigit(c);
        if (digit < 0)
            return std::nullopt;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0 || bytes.empty() || bytes.size() > TNOBJECT_MAX_LENGTH)
        return std::nullopt;
    return bytes;
}

void PrintBytes(const std::uint8_t* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        std::printf(" %02x", bytes[i]);
}

void PrintText(const std::uint8_t* bytes, std::size_t length) {
    std::printf(" \"");
    for (std::size_t i = 0; i < length && bytes[i] != 0; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F)
            std::putchar(c);
        else
            std::printf("\\x%02x", bytes[i]);
    }
    std::printf("\"");
}

class CHost {
public:
    bool Load(const std::string& path) {
        m_library = os::SharedLibrary::Load(path);
        if (!m_library.IsLoaded()) {
            std::fprintf(stderr, "velarv-host: cannot load %s: %s\n", path.c_str(),
                         m_library.Error().c_str());
            return false;
        }
        m_read = reinterpret_cast<PFN_TNRDOBJECT>(m_library.Symbol("TNRDOBJECT"));
        m_setEvent = reinterpret_cast<PFN_TNSETEVENT>(m_library.Symbol("TNSETEVENT"));
        m_write = reinterpret_cast<PFN_TNWROBJECT>(m_library.Symbol("TNWROBJECT"));
        if (!m_read || !m_setEvent || !m_write) {
            std::fprintf(stderr, "velarv-host: %s lacks TNRDOBJECT, TNSETEVENT or TNWROBJECT\n",
                         path.c_str());
            return false;
        }
        return true;
    }

    void SetEvent(void* event) { m_setEvent(event); }

    void Write(const Bytes& bytes) {
        TNOBJECT record{};
        std::memcpy(&record, bytes.data(), bytes.size());
        const std::uint16_t result = m_write(&record);
        std::printf("wr %u:", result);
        PrintBytes(bytes.data(), bytes.size());
        std::printf("\n");
        std::fflush(stdout);
    }

    // Reads until the driver has nothing more; true when at least one record came.
    bool Drain() {
        bool any = false;
        for (;;) {
            TNOBJECT record{};
            const std::uint16_t result = m_read(&record);
            if (result != TNERR_OK) {
                m_lastResult = result;
                return any;
            }
            any = true;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
            std::printf("rd %u:", result);
            PrintBytes(bytes, record.length);
            if (record.group == TNGROUP_GENERAL && record.identifier == TNID_GENERAL_ERROR &&
                record.length > 3)
                PrintText(bytes + 3, record.length - 3u);
            if (record.group == TNGROUP_DRIVER && record.identifier == TNID_OPEN_RESULT &&
                record.length > 3)
                PrintText(bytes + 3, record.length - 3u);
            std::printf("\n");
            std::fflush(stdout);
        }
    }

    std::uint16_t LastResult() const { return m_lastResult; }

private:
    os::SharedLibrary m_library;
    PFN_TNRDOBJECT m_read = nullptr;
    PFN_TNSETEVENT m_setEvent = nullptr;
    PFN_TNWROBJECT m_write = nullptr;
    std::uint16_t m_lastResult = TNERR_NO_OBJECT;
};

} // namespace

int main(int argc, char** argv) {
    std::string libraryPath = DefaultLibraryPath();
    unsigned long waitMs = 1000;
    bool useEvent = true;
    std::vector<Bytes> records;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintHelp();
            return 0;
        }
        if (arg == "--lib" || arg == "--wait") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "velarv-host: %s needs a value (see --help)\n", argv[i]);
                return kExitUsage;
            }
            const char* value = argv[++i];
            if (arg == "--lib") {
                libraryPath = value;
            } else {
                char* end = nullptr;
                waitMs = std::strtoul(value, &end, 10);
                if (end == value || *end != '\0') {
                    std::fprintf(stderr, "velarv-host: --wait takes milliseconds: %s\n", value);
                    return kExitUsage;
                }
            }
            continue;
        }
        if (arg == "--no-event") {
            useEvent = false;
            continue;
        }
        const auto record = ParseRecord(arg);
        if (!record) {
            std::fprintf(stderr, "velarv-host: not a record (1 to 255 hex bytes): %s\n", argv[i]);
            return kExitUsage;
        }
        if (record->front() != record->size())
            std::fprintf(stderr, "velarv-host: note: length byte %u but %u bytes given: %s\n",
                         record->front(), static_cast<unsigned>(record->size()), argv[i]);
        records.push_back(*record);
    }

    // Declared before the host, so the library is unloaded before the event is closed.
    std::optional<os::Event> event;
    CHost host;
    if (!host.Load(libraryPath))
        return kExitLoad;
    if (useEvent) {
        event.emplace(os::Event::Mode::AutoReset);
        if (!event->IsValid()) {
            std::fprintf(stderr, "velarv-host: cannot create an event; polling instead\n");
            event.reset();
        }
    }
    host.SetEvent(event ? reinterpret_cast<void*>(event->Handle()) : nullptr);

    for (const auto& record : records) {
        host.Write(record);
        host.Drain();
    }

    // Go on while records keep coming; the flow-control answer is not signalled, so each
    // wake-up and each time-out also reads.
    using Clock = std::chrono::steady_clock;
    auto quietSince = Clock::now();
    while (Clock::now() - quietSince < std::chrono::milliseconds(waitMs)) {
        if (event)
            event->Wait(10);
        else
            os::Sleep(10);
        if (host.Drain())
            quietSince = Clock::now();
    }
    std::printf("rd %u\n", host.LastResult());
    return 0;
}
