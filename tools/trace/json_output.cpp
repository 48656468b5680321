/*
 * Writes each record and event the reader delivers as one JSON object per line on the given
 * stream. File names are resolved from the index in each line's origin through the file list.
 * Strings from the trace go through JsonString, and byte payloads are written as hex text.
 */
#include "json_output.h"

#include <cinttypes>

namespace tracetool {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

JsonWriter::JsonWriter(std::FILE* out, const std::vector<std::string>& files)
    : m_out(out), m_files(files) {}

void JsonWriter::Origin(const trace::SourceLine& at) {
    // A file index outside the list yields an empty name rather than an out-of-range access.
    const std::string name = at.file < m_files.size() ? m_files[at.file] : "";
    std::fprintf(m_out, "\"file\":%s,\"line\":%" PRIu64, JsonString(name).c_str(), at.line);
}

void JsonWriter::OnRecord(const trace::Record& record) {
    std::fprintf(m_out, "{\"type\":\"record\",");
    Origin(record.origin);
    std::fprintf(m_out,
                 ",\"direction\":\"%s\",\"source\":\"%s\",\"tick\":%" PRIu32 ",\"time\":%" PRIu64
                 ",\"batch\":%" PRIu64 ",\"position\":%d,\"bytes\":\"%s\"",
                 record.direction == trace::Direction::HostToDevice ? "host-to-device"
                                                                    : "device-to-host",
                 record.source == trace::RecordSource::Batch ? "batch" : "frame", record.tick,
                 record.time, record.batch, record.position, trace::HexText(record.bytes).c_str());
    // Group and identifier are written only for object records.
    if (record.IsObject())
        std::fprintf(m_out, ",\"group\":%u,\"identifier\":%u", record.Group(), record.Identifier());
    if (record.shortWrite)
        std::fprintf(m_out, ",\"short_write\":true");
    std::fprintf(m_out, "}\n");
}

void JsonWriter::OnEvent(const trace::Event& event) {
    std::fprintf(m_out, "{\"type\":\"event\",");
    Origin(event.origin);
    std::fprintf(m_out, ",\"event\":\"%s\",\"anomaly\":%s", trace::EventKindName(event.kind),
                 trace::IsAnomaly(event.kind) ? "true" : "false");
    if (event.hasTick)
        std::fprintf(m_out, ",\"tick\":%" PRIu32 ",\"time\":%" PRIu64, event.tick, event.time);
    // bytes appears only when the event carries some, while text is always written, possibly as an
    // empty string.
    if (!event.bytes.empty())
        std::fprintf(m_out, ",\"bytes\":\"%s\"", trace::HexText(event.bytes).c_str());
    std::fprintf(m_out, ",\"text\":%s}\n", JsonString(event.text).c_str());
}

} // namespace tracetool
