// The trace reader on arbitrary bytes, fed in two pieces split where the first byte says, with
// a short line limit so over-long lines happen too. Besides not crashing it must account for
// every line and never yield a batch record whose length byte disagrees with its bytes.
#include "devlink/trace_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

struct CheckingSink : trace::ReaderSink {
    std::uint64_t records = 0;
    void OnRecord(const trace::Record& record) override {
        ++records;
        if (record.bytes.empty())
            std::abort();
        if (record.source == trace::RecordSource::Batch && record.bytes[0] != record.bytes.size())
            std::abort();
    }
    void OnEvent(const trace::Event& event) override {
        if (event.text.size() > 200)
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckingSink sink;
    trace::Reader reader(sink, 300);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = size > 0 ? data[0] % (size + 1) : 0;
    reader.Feed(text.substr(0, split));
    reader.Feed(text.substr(split));
    reader.EndFile();
    const trace::ReaderStats& s = reader.Stats();
    const std::uint64_t sorted = s.stampedLines + s.continuationLines + s.blankLines +
                                 s.headerLines + s.notTraceLines + s.overLongLines +
                                 s.truncatedLines;
    if (sorted != s.lines || s.records[0] + s.records[1] != sink.records)
        std::abort();
    return 0;
}
