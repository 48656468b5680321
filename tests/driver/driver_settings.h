// What the driver's tests (and its benchmark) share: the driver's registry key as a .reg text
// for the registry fixture, and a whole file read back.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// The driver's key, then `lines` (value lines of a REGEDIT4 file, each ending in CR LF).
inline std::string DriverSettings(const std::string& lines = "") {
    return "REGEDIT4\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Norda Velmar GmbH\\Tarnic\\Interfaces\\TNN4vmrv]\r\n" +
           lines;
}

// A string value line: "name"="value" with backslashes and quotes escaped.
inline std::string RegString(const std::string& name, const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        escaped += c;
    }
    return "\"" + name + "\"=\"" + escaped + "\"\r\n";
}

// The whole file as it is on disk; empty when it cannot be read.
inline std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
