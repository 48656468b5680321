// Fuzz target: the update configuration reader.
#include "updater/update_config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr)
        return 0;
    if (size > 0)
        std::fwrite(data, 1, size, file);
    std::rewind(file);
    CUpdateConfiguration config;
    // Both readers: the dialog's, and velarv-flash's with checked entries.
    config.m_bCheckEntries = size > 0 && (data[0] & 1) != 0;
    ReadUpdateConfiguration(file, config);
    std::fclose(file);

    // Notes name lines that exist, in file order.
    unsigned lines = 1;
    for (std::size_t i = 0; i < size; ++i)
        lines += data[i] == '\n' ? 1 : 0;
    unsigned previous = 1;
    for (const CConfigNote& note : config.m_notes) {
        if (note.nLine < previous || note.nLine > lines || note.strText.empty())
            std::abort();
        previous = note.nLine;
    }

    // Installer entries are whole tokens ending in ".h86"; nothing is made up.
    const std::string& installers = config.m_strInstallers;
    if (installers.size() > size || (!installers.empty() && installers.size() < 4) ||
        (!installers.empty() && installers.compare(installers.size() - 4, 4, ".h86") != 0))
        std::abort();
    for (const auto& image : config.m_pImages) {
        if (!image)
            continue;
        const char* path = image->GetPath();
        const std::size_t length = std::strlen(path);
        if (length > UPDATE_ENTRY_MAX - 3 || std::strpbrk(path, " \t\r\n") != nullptr)
            std::abort();
    }
    return 0;
}
