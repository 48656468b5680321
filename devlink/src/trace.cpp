// The process-wide trace writer.
//
// Files are opened in binary mode and every '\n' of a text is written as "\r\n", so the bytes
// are those of a text-mode stream on Windows on every platform.
#include "devlink/trace.h"

#include "os/time.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxPath = 511;
constexpr std::size_t kMaxPrintf = 1023;
constexpr unsigned kFlushEvery = 4;

// Plain globals with trivial destructors: the driver closes its trace from a static
// destructor at unload, which may run after this file's objects would have been destroyed.
std::mutex g_lock;
std::atomic<bool> g_on{false}; // a file is current; read without the lock
std::atomic<TraceForm> g_form{TraceForm::Driver};
std::FILE* g_current = nullptr;
std::FILE* g_parked = nullptr;
unsigned g_lineCounter = 0;

unsigned long Tick() {
    return static_cast<unsigned long>(os::TickCount());
}

const char* OrEmpty(const char* text) {
    return text ? text : "";
}

void SetCurrent(std::FILE* file) {
    g_current = file;
    g_on.store(file != nullptr, std::memory_order_release);
}

// Writes `length` bytes of `text`, each '\n' as "\r\n".
void Put(const char* text, std::size_t length) {
    const char* end = text + length;
    while (text < end) {
        const void* newline = std::memchr(text, '\n', static_cast<std::size_t>(end - text));
        const char* stop = newline ? static_cast<const char*>(newline) : end;
        if (stop > text)
            std::fwrite(text, 1, static_cast<std::size_t>(stop - text), g_current);
        if (!newline)
            break;
        std::fwrite("\r\n", 1, 2, g_current);
        text = stop + 1;
    }
}

void Put(const char* text) {
    Put(text, std::strlen(text));
}

// Formats into `small`, or into `large` when the text does not fit; returns the text.
const char* Format(char (&small)[512], std::vector<char>& large, const char* format,
                   std::va_list args) {
    std::va_list again;
    va_copy(again, args);
    int needed = std::vsnprintf(small, sizeof small, format, args);
    const char* result = small;
    if (needed < 0) {
        small[0] = '\0';
    } else if (static_cast<std::size_t>(needed) >= sizeof small) {
        large.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        result = large.data();
    }
    va_end(again);
    return result;
}

void PutF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PutF(const char* format, ...) {
    char small[512];
    std::vector<char> large;
    std::va_list args;
    va_start(args, format);
    const char* text = Format(small, large, format, args);
    va_end(args);
    Put(text);
}

void CloseFile(std::FILE*& file) {
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
}

void JoinPath(char (&out)[kMaxPath + 1], const char* directory, const char* name) {
    std::snprintf(out, sizeof out, "%s%s", OrEmpty(directory), OrEmpty(name));
}

bool FileExists(const char* path) {
    std::FILE* probe = std::fopen(path, "rb");
    if (!probe)
        return false;
    std::fclose(probe);
    return true;
}

// A buffer of fixed size, so what reaches the file before a flush is the same everywhere.
std::FILE* OpenForWriting(const char* path) {
    std::FILE* file = std::fopen(path, "wb");
    if (file)
        std::setvbuf(file, nullptr, _IOFBF, 4096);
    return file;
}

void CloseCurrent() {
    if (g_current) {
        std::FILE* file = g_current;
        SetCurrent(nullptr);
        std::fclose(file);
    }
}

bool OpenDriverForm(const char* directory, const char* name) {
    char path[kMaxPath + 1];
    JoinPath(path, directory, name);
    if (!FileExists(path))
        return false;
    char backup[kMaxPath + 1];
    JoinPath(backup, directory, "backup.log");
    std::remove(backup);
    std::rename(path, backup);
    // When the rename failed this empties the old trace instead.
    SetCurrent(OpenForWriting(path));
    return g_current != nullptr;
}

bool OpenUpdateToolForm(const char* path) {
    if (!path || !FileExists(path))
        return false;
    SetCurrent(OpenForWriting(path));
    g_lineCounter = 0;
    return g_current != nullptr;
}

// " %02x" for each byte, appended to `line`.
void AppendHex(std::string& line, const std::uint8_t* data, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::size_t at = line.size();
    line.resize(at + 3 * length);
    char* out = line.data() + at;
    for (std::size_t i = 0; i < length; ++i) {
        *out++ = ' ';
        *out++ = kDigits[data[i] >> 4];
        *out++ = kDigits[data[i] & 0x0F];
    }
}

// The rest of a byte dump line: " prefix", the bytes, the suffix and the line end.
void BytesLine(std::string& line, const char* prefix, const std::uint8_t* data,
               std::size_t length, const char* suffix) {
    line += ' ';
    line += OrEmpty(prefix);
    AppendHex(line, data, length);
    line += OrEmpty(suffix);
    line += '\n';
}

void BytesLocked(const char* prefix, const std::uint8_t* data, std::size_t length,
                 const char* suffix, bool stamped) {
    if (!g_current || length == 0 || !data)
        return;
    char stamp[16] = "";
    if (stamped)
        std::snprintf(stamp, sizeof stamp, "%010lu", Tick());
    std::string line(stamp);
    BytesLine(line, prefix, data, length, suffix);
    Put(line.data(), line.size());
}

} // namespace

void TraceSelectForm(TraceForm form) {
    g_form.store(form);
}

bool TraceOpen(const char* directory, const char* name) {
    std::lock_guard lock(g_lock);
    CloseCurrent();
    // A file still parked from an earlier run would otherwise come back over the new one.
    CloseFile(g_parked);
    if (g_form.load() == TraceForm::UpdateTool)
        return OpenUpdateToolForm(directory);
    return OpenDriverForm(directory, name);
}

void TraceClose() {
    std::lock_guard lock(g_lock);
    if (g_current)
        std::fflush(g_current);
    CloseCurrent();
    // A close while suspended (the device removed during a firmware download) releases the
    // parked file too: the TraceResume that follows must not bring it back.
    CloseFile(g_parked);
}

void TraceFlush() {
    if (!g_on.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(g_lock);
    if (!g_current)
        return;
    std::fflush(g_current);
    g_lineCounter = 0;
}

void TraceSuspend() {
    std::lock_guard lock(g_lock);
    if (!g_current)
        return;
    CloseFile(g_parked);
    g_parked = g_current;
    SetCurrent(nullptr);
}

void TraceResume() {
    std::lock_guard lock(g_lock);
    // Without a parked file this turns tracing off; the file it replaces is closed, not lost.
    if (g_current && g_current != g_parked) {
        std::FILE* file = g_current;
        SetCurrent(nullptr);
        std::fclose(file);
    }
    SetCurrent(g_parked);
    g_parked = nullptr;
}

bool TraceIsOn() {
    return g_on.load(std::memory_order_acquire);
}

unsigned long TraceTick() {
    return Tick();
}

void TraceLine(const char* text, bool flush) {
    if (!g_on.load(std::memory_order_acquire) || !text)
        return;
    std::lock_guard lock(g_lock);
    if (!g_current)
        return;
    PutF("%010lu %s\n", Tick(), text);
    if (flush)
        std::fflush(g_current);
}

void TraceText(const char* label, const char* text) {
    if (!g_on.load(std::memory_order_acquire) || !label || !text)
        return;
    std::lock_guard lock(g_lock);
    if (!g_current)
        return;
    PutF("%010lu %s%s\n", Tick(), label, text);
}

void TraceHex(const char* label, unsigned long value, const char* suffix, bool flush) {
    if (!g_on.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(g_lock);
    if (!g_current)
        return;
    PutF("%010lu %s0x%lX%s\n", Tick(), OrEmpty(label), value, OrEmpty(suffix));
    if (flush)
        std::fflush(g_current);
}

void TraceDec(const char* label, int value) {
    if (!g_on.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(g_lock);
    if (!g_current)
        return;
    PutF("%010lu %s0%d\n", Tick(), OrEmpty(label), value);
}

void TraceBytes(const char* prefix, const std::uint8_t* data, std::size_t length,
                const char* suffix, bool stamped) {
    if (!g_on.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(g_lock);
    BytesLocked(prefix, data, length, suffix, stamped);
}

void TraceBytes(const char* prefix, const std::uint8_t* data, std::size_t length,
                const char* suffix) {
    TraceBytes(prefix, data, length, suffix, true);
}

void TraceRecordLine(int number, const char* prefix, const std::uint8_t* data, std::size_t length) {
    if (!g_on.load(std::memory_order_acquire) || length == 0 || !data)
        return;
    char head[40];
    std::snprintf(head, sizeof head, "%010lu   (%.2d)", Tick(), number);
    std::string line(head);
    BytesLine(line, prefix, data, length, "");
    std::lock_guard lock(g_lock);
    if (!g_current)
        return;
    Put(line.data(), line.size());
}

bool TraceRaw(const char* format, ...) {
    if (!g_on.load(std::memory_order_acquire))
        return false;
    char small[512];
    std::vector<char> large;
    std::va_list args;
    va_start(args, format);
    const char* text = Format(small, large, format, args);
    va_end(args);
    std::lock_guard lock(g_lock);
    if (!g_current)
        return false;
    Put(text);
    return true;
}

void TracePrintf(const char* format, ...) {
    if (!g_on.load(std::memory_order_acquire))
        return;
    char text[kMaxPrintf + 1];
    std::va_list args;
    va_start(args, format);
    if (std::vsnprintf(text, sizeof text, format, args) < 0)
        text[0] = '\0';
    va_end(args);
    std::lock_guard lock(g_lock);
    if (!g_current)
        return;
    PutF("%010lu %s\n", Tick(), text);
    if (++g_lineCounter >= kFlushEvery) {
        std::fflush(g_current);
        g_lineCounter = 0;
    }
}
