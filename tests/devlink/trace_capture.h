// Switches the process's trace on into a fresh file for one test and reads it back.
#pragma once

#include "devlink/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Each instance turns the process-wide trace on in a directory of its own; the destructor closes
// the trace and deletes that directory, so the captured text can only be read while the object
// lives.
class TraceCapture {
public:
    explicit TraceCapture(TraceForm form) {
        static std::atomic<int> counter{0};
        // The run's random seed, a per-process counter and the object's address form the folder
        // name, so two captures in one process never share a folder.
        m_dir =
            std::filesystem::temp_directory_path() /
            ("devlink-trace-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + std::to_string(counter++) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(m_dir);
        TraceSelectForm(form);
        // The driver form takes the directory, with a trailing separator, and the file name as two
        // arguments; the other form takes the full file path and a null name.
        if (form == TraceForm::Driver) {
            m_file = m_dir / "DebugLog.txt";
            std::ofstream(m_file).put('\n');
            std::string directory =
                m_dir.string() + static_cast<char>(std::filesystem::path::preferred_separator);
            TraceOpen(directory.c_str(), "DebugLog.txt");
        } else {
            m_file = m_dir / "debug.log";
            std::ofstream(m_file).put('\n');
            TraceOpen(m_file.string().c_str(), nullptr);
        }
    }
    ~TraceCapture() {
        TraceClose();
        // Errors from the removal are swallowed so the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    bool IsOn() const { return TraceIsOn(); }
    std::string Text() {
        // Flushing first puts any buffered trace lines into the file before it is read.
        TraceFlush();
        std::ifstream in(m_file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // Lines end with CR LF; the tests look for LF only.
        std::string lines = text.str();
        std::erase(lines, '\r');
        return lines;
    }

private:
    std::filesystem::path m_dir;
    std::filesystem::path m_file;
};
