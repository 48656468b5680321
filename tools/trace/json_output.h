// velarv-trace json: one JSON object a line for each record and event, as the reader yields
// them, for jq and scripts.
#pragma once

#include "devlink/trace_reader.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tracetool {

class JsonWriter : public trace::ReaderSink {
public:
    JsonWriter(std::FILE* out, const std::vector<std::string>& files);
    void OnRecord(const trace::Record& record) override;
    void OnEvent(const trace::Event& event) override;

private:
    void Origin(const trace::SourceLine& at);

    std::FILE* m_out;
    const std::vector<std::string>& m_files;
};

// A JSON string literal of `text`; bytes that are not printable ASCII are written as \u00XX,
// so any trace text makes valid JSON.
std::string JsonString(const std::string& text);

} // namespace tracetool
