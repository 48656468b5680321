// Windows: the settings go into the registry with the registry tool, from the same text.
#include "registry_fixture.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace testreg {

namespace {

// An import only adds values; to leave exactly the given settings (as the posix file does),
// every key named in the text is deleted first ("[-key]" sections ahead of the others).
std::string WithKeysReplaced(const std::string& regText) {
    const std::size_t headerEnd = regText.find('\n');
    if (headerEnd == std::string::npos)
        return regText;
    std::string deletions;
    std::size_t at = headerEnd + 1;
    while (at < regText.size()) {
        std::size_t end = regText.find('\n', at);
        if (end == std::string::npos)
            end = regText.size();
        std::string line = regText.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > 2 && line.front() == '[' && line[1] != '-' && line.back() == ']')
            deletions += "[-" + line.substr(1) + "\r\n\r\n";
        at = end + 1;
    }
    return regText.substr(0, headerEnd + 1) + "\r\n" + deletions + regText.substr(headerEnd + 1);
}

} // namespace

bool Install(const std::string& regText) {
    // Test programs run side by side: each imports its own file.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    auto path = std::filesystem::temp_directory_path() /
                ("velarv-platform-test-" + std::to_string(stamp) + ".reg");
    std::ofstream(path, std::ios::binary) << WithKeysReplaced(regText);
    std::string command = "reg import \"" + path.string() + "\" >NUL 2>&1";
    bool imported = false;
    for (int attempt = 0; attempt < 3 && !imported; ++attempt)
        imported = std::system(command.c_str()) == 0;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return imported;
}

} // namespace testreg
