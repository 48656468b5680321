// The process-wide trace writer: tick-stamped text lines, switched on by the existence of
// the trace file. Two forms exist, selected once per deliverable with TraceSelectForm before
// the first TraceOpen: the driver's (DebugLog.txt rotated to backup.log, explicit flushes)
// and the update tool's (debug.log overwritten, flushed every fourth TracePrintf line).
//
// Every operation takes the writer's one lock; while no file is current each costs one test.
// Nothing here reports an error: a file that cannot be opened or written means no trace.
// Each '\n' of a text reaches the file as "\r\n", on every platform.
//
// The printf-style operations are format-checked; the checker rejects "%0.2d" (the 0 flag is
// ignored with a precision), and "%.2d" prints the same.
#pragma once

#include <cstddef>
#include <cstdint>

enum class TraceForm { Driver, UpdateTool };

void TraceSelectForm(TraceForm form);

// Driver form: `directory` ends with the path separator or is empty, `name` is the file name.
// Update tool form: `directory` is the whole path and `name` is null.
// True when tracing is on afterwards.
bool TraceOpen(const char* directory, const char* name);
// Closes the current file and one set aside by TraceSuspend: afterwards tracing is off, also
// after a TraceResume.
void TraceClose();
void TraceFlush();
// Sets the current file aside; nothing is written until TraceResume.
void TraceSuspend();
// Makes the file set aside current again. Without one this turns tracing off (closing the
// current file). TraceOpen discards a file still set aside.
void TraceResume();
bool TraceIsOn();
// The stamp of a line written now, for callers that write their own with TraceRaw ("%010lu").
unsigned long TraceTick();

// Driver form.
void TraceLine(const char* text, bool flush = false);
void TraceText(const char* label, const char* text);
void TraceHex(const char* label, unsigned long value, const char* suffix, bool flush = false);
void TraceDec(const char* label, int value);
void TraceBytes(const char* prefix, const std::uint8_t* data, std::size_t length,
                const char* suffix, bool stamped);
// One record line of a device write or a read: "%010lu   (%.2d)" with `number`, a blank, the
// prefix and the bytes as TraceBytes writes them unstamped. The line reaches the file in one
// piece, never spliced with another thread's. Nothing when `length` is 0.
void TraceRecordLine(int number, const char* prefix, const std::uint8_t* data, std::size_t length);
// Exactly the formatted text (the caller writes the stamp and line end); false when off.
bool TraceRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Update tool form.
void TraceBytes(const char* prefix, const std::uint8_t* data, std::size_t length,
                const char* suffix);
void TracePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
