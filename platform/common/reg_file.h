// Parser of registry editor exports (".reg" text), a pure function from the file's bytes to
// the keys and values under HKEY_LOCAL_MACHINE. Other hives are read and ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace os::regfile {

enum class ValueKind { String, Dword, Binary, Other };

struct Value {
    ValueKind kind = ValueKind::Other;
    std::string text;                // String, UTF-8
    std::uint32_t dword = 0;         // Dword
    std::vector<std::uint8_t> bytes; // Binary and Other: the raw data
};

// Value name folded to lower case ("" is the default value) -> value.
using Values = std::map<std::string, Value>;
// Key path below HKEY_LOCAL_MACHINE, folded (see FoldKeyPath) -> its values. Every key
// that a section names is present together with its parent keys.
using Keys = std::map<std::string, Values>;

struct ParseResult {
    Keys keys;         // empty when the file is malformed
    std::string error; // "<file>:<line>: <what is wrong>", empty when the file is sound
    bool Ok() const { return error.empty(); }
};

// Accepts "Windows Registry Editor Version 5.00" and "REGEDIT4" files in UTF-16LE with a
// byte order mark or in UTF-8/ASCII (with or without a mark), CRLF or LF line ends.
ParseResult Parse(std::string_view content, std::string_view fileName);

// ASCII lower case: key and value names compare case-insensitively.
std::string FoldCase(std::string_view name);
// Lower case without leading and trailing backslashes: "\\Software\\X\\" -> "software\\x".
std::string FoldKeyPath(std::string_view path);

} // namespace os::regfile
