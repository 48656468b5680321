// The tracing component that the PassThru layer writes through: one global trace object,
// GTRACE. A trace sets module filter, tab and prefix, then hands over one printf-style text.
//
// Where the text goes: the file named by the environment variable VELARV_PASSTHRU_TRACE
// (appended; looked up at every trace, so it can be switched on while a host runs), and the
// debugger output of the process (Windows). Each trace becomes: the tick count "%010lu ",
// one tab per module tab step, the prefix, then the formatted text exactly as it came
// (a text without a line end continues on the same line).
//
// Filter, tab and prefix are kept per thread, so traces of several threads never take each
// other's settings; the file is written under one lock.
#pragma once

#include <cstdint>
#include <string>

class CAnnalist {
public:
    CAnnalist() = default;
    CAnnalist(const CAnnalist&) = delete;
    CAnnalist& operator=(const CAnnalist&) = delete;

    void SetModuleFilter(unsigned long filter);
    void SetModuleTab(unsigned long tab);
    void SetModulePrefix(const char* prefix);
    void TraceIt(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Modules whose traces are written (a trace passes when its filter shares a bit with
    // this mask); all by default.
    void SetEnabledModules(unsigned long mask);

    static constexpr const char* kFileVariable = "VELARV_PASSTHRU_TRACE";

private:
    unsigned long m_enabled = ~0ul;
};

extern CAnnalist GTRACE;
