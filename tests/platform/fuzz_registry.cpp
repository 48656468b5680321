// Any bytes: the .reg parser either gives keys or one message, and never crashes.
#include "reg_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Any byte sequence is taken as raw text; the parser must detect the encoding itself.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    os::regfile::ParseResult result = os::regfile::Parse(text, "fuzz.reg");
    // Ok must hold exactly when there is no message. Each broken rule calls abort, which the
    // fuzzer reports as a crash.
    if (result.Ok() == !result.error.empty())
        std::abort();
    if (!result.Ok() && !result.keys.empty())
        std::abort();
    // A failed parse must name the file at the start of its message.
    if (result.error.rfind("fuzz.reg:", 0) != 0 && !result.Ok())
        std::abort();
    for (const auto& [path, values] : result.keys) {
        // Stored key paths and value names must already be in folded form, so folding them again
        // changes nothing.
        if (path != os::regfile::FoldKeyPath(path))
            std::abort();
        for (const auto& [name, value] : values) {
            if (name != os::regfile::FoldCase(name))
                std::abort();
        }
    }
    return 0;
}
