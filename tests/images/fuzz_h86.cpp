// Fuzz target: H86 text through the line check, the reader and the block grouping.
#include "devlink/h86_file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    char error[81];
    bool sound = ValidateH86Text(text, size, "fuzz.h86", error, sizeof error);
    if (!sound && std::strncmp(error, "fuzz.h86 line ", 14) != 0)
        std::abort();

    CH86Reader reader;
    reader.OpenMemory(text, size);
    CAddressRange range;
    CH86BlockBuilder builder(range);
    size_t recordBytes = 0, blockBytes = 0;
    auto send = [&](const H86Block& block) {
        if (block.byCount == 0 || block.byCount > H86_BLOCK_MAX)
            std::abort();
        blockBytes += block.byCount;
        return true;
    };
    H86Record record;
    while (reader.Next(record)) {
        recordBytes += record.byCount;
        builder.Add(record, send);
    }
    builder.Finish(send);
    // Every placed byte leaves in exactly one block.
    if (recordBytes != blockBytes)
        std::abort();
    return 0;
}
