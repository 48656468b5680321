#include "updater/update_config.h"

#include "devlink/trace.h"

#include <cstdio>
#include <cstring>

namespace {

bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The next token into `token`, at most UPDATE_ENTRY_MAX characters kept; `length` is its
// whole length, `line` counts the line ends passed (the token's line on return). False at
// the end of the file.
bool NextToken(std::FILE* file, std::string& token, std::size_t& length, unsigned& line) {
    int c;
    do {
        c = std::getc(file);
        if (c == '\n')
            ++line;
    } while (c != EOF && IsSpace(c));
    if (c == EOF)
        return false;
    token.clear();
    length = 0;
    for (; c != EOF && !IsSpace(c); c = std::getc(file)) {
        if (length++ < UPDATE_ENTRY_MAX)
            token.push_back(static_cast<char>(c));
    }
    // The white space that ended the token belongs to the next one's count.
    if (c != EOF)
        std::ungetc(c, file);
    return true;
}

bool IsKnownTag(char tag) {
    return tag == 'B' || tag == 'I' || tag == 'A';
}

bool EndsWithH86(const std::string& token) {
    return token.size() >= 4 && token.compare(token.size() - 4, 4, ".h86") == 0;
}

} // namespace

const char* ConfigNoteReason(CConfigNote::Kind kind) {
    switch (kind) {
    case CConfigNote::TooShort:
        return "no file name behind the tag";
    case CConfigNote::TooLong:
        return "longer than 511 characters";
    case CConfigNote::Surplus:
        return "more than four images";
    case CConfigNote::NotAnEntry:
        return "not an entry (entries are :T:path)";
    case CConfigNote::UnknownTag:
        return "unknown tag (B, I or A)";
    }
    return "";
}

bool ReadUpdateConfiguration(const char* fileName, CUpdateConfiguration& config) {
    std::FILE* file = std::fopen(fileName, "r");
    if (file == nullptr) {
        config.m_strInstallers.clear();
        config.m_notes.clear();
        for (auto& image : config.m_pImages)
            image.reset();
        return false;
    }
    const bool read = ReadUpdateConfiguration(file, config);
    std::fclose(file);
    return read;
}

bool ReadUpdateConfiguration(std::FILE* file, CUpdateConfiguration& config) {
    config.m_strInstallers.clear();
    config.m_notes.clear();
    for (auto& image : config.m_pImages)
        image.reset();
    // Editors on Windows like to start a UTF-8 file with a byte-order mark; it would become
    // the first entry's prefix and tag.
    const long start = std::ftell(file);
    unsigned char mark[3] = {};
    if (std::fread(mark, 1, sizeof mark, file) != sizeof mark || mark[0] != 0xEF ||
        mark[1] != 0xBB || mark[2] != 0xBF) {
        std::clearerr(file);
        if (start < 0 || std::fseek(file, start, SEEK_SET) != 0)
            return false;
    }
    std::size_t images = 0;
    std::string token;
    std::size_t length = 0;
    unsigned line = 1;
    auto note = [&](CConfigNote::Kind kind) { config.m_notes.push_back({line, kind, token}); };
    while (NextToken(file, token, length, line)) {
        // Text that is no entry would otherwise pass for one: "hello" names the image "lo".
        if (config.m_bCheckEntries && (length < 3 || token[0] != ':' || token[2] != ':')) {
            note(CConfigNote::NotAnEntry);
            continue;
        }
        // An over-long entry is dropped whole: a cut one could name another file.
        if (length > UPDATE_ENTRY_MAX) {
            TracePrintf("!!! entry of %lu characters ignored (more than %lu): '%.40s...'",
                        static_cast<unsigned long>(length),
                        static_cast<unsigned long>(UPDATE_ENTRY_MAX), token.c_str());
            note(CConfigNote::TooLong);
            continue;
        }
        if (length < UPDATE_ENTRY_MIN) {
            TracePrintf("!!! entry '%s' ignored (no file name)", token.c_str());
            note(CConfigNote::TooShort);
            continue;
        }
        if (config.m_bCheckEntries && !IsKnownTag(token[1])) {
            note(CConfigNote::UnknownTag);
            continue;
        }
        if (EndsWithH86(token)) {
            config.m_strInstallers += token;
        } else if (images < UPDATE_IMAGE_SLOTS) {
            config.m_pImages[images++] =
                std::make_unique<CVelaRvFirmware>(token.c_str() + 3, token[1]);
        } else {
            note(CConfigNote::Surplus);
        }
    }
    return std::ferror(file) == 0;
}
