#include "annalist.h"

#include "os/module.h"
#include "os/time.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

CAnnalist GTRACE;

namespace {

struct ThreadSettings {
    unsigned long filter = 0;
    unsigned long tab = 0;
    std::string prefix;
};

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
    t_settings.prefix = prefix != nullptr ? prefix : "";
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
