#include "annalist.h"

#include "os/module.h"
#include "os/time.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

CAnnalist GTRACE;

namespace {

struct ThreadSettings {
    unsigned long filter = 0;
    unsigned long tab = 0;
    char prefix[64] = {};
};

// Nothing to destroy at thread exit: a thread-local with a destructor makes the C++ runtime
// on Windows hold a reference to this library for every thread that touched it, until that
// thread ends. The host's own thread would then keep the library loaded past FreeLibrary,
// and its objects would be torn down only at process exit, after the system has ended their
// threads.
static_assert(std::is_trivially_destructible_v<ThreadSettings>);

thread_local ThreadSettings t_settings;
std::mutex g_fileLock;

} // namespace

void CAnnalist::SetModuleFilter(unsigned long filter) {
    t_settings.filter = filter;
}

void CAnnalist::SetModuleTab(unsigned long tab) {
    t_settings.tab = tab;
}

void CAnnalist::SetModulePrefix(const char* prefix) {
    // Longer prefixes are cut; the library's own are a few characters.
    std::strncpy(t_settings.prefix, prefix != nullptr ? prefix : "", sizeof t_settings.prefix - 1);
}

void CAnnalist::SetEnabledModules(unsigned long mask) {
    std::lock_guard<std::mutex> guard(g_fileLock);
    m_enabled = mask;
}

void CAnnalist::TraceIt(const char* format, ...) {
    if (format == nullptr)
        return;
    const ThreadSettings& settings = t_settings;

    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, again);
        text.assign(buffer.data(), static_cast<std::size_t>(length));
    }
    va_end(again);

    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%010lu ", static_cast<unsigned long>(os::TickCount()));
    std::string line = stamp;
    line.append(settings.tab < 16 ? settings.tab : 16, '\t');
    line += settings.prefix;
    line += text;

    std::lock_guard<std::mutex> guard(g_fileLock);
    if (settings.filter != 0 && (settings.filter & m_enabled) == 0)
        return;
    os::DebugOutput(line.c_str());
    const char* path = std::getenv(kFileVariable);
    if (path == nullptr || *path == '\0')
        return;
    if (std::FILE* file = std::fopen(path, "ab")) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
}
