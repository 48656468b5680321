/*
 * Parses a registry editor export into the keys and values under HKEY_LOCAL_MACHINE, reporting the
 * first malformed line as "file:line: what". Parse decodes the bytes with Decode, then a Parser
 * splits the text into lines, checks the header and walks the lines. Sections go to Section and
 * values to ValueLine, which hands hex data to HexValue. State carries from a section to the
 * values after it: the current folded key path, whether it lies under HKEY_LOCAL_MACHINE, and
 * whether any section has come yet. Every error is thrown as Malformed and caught only in Parse,
 * which then returns no keys.
 */
#include "reg_file.h"

#include <optional>

namespace os::regfile {
namespace {

// Compared exactly, case included, with the first non-blank trimmed line; version 5 files hold
// hex(1) and hex(2) text as UTF-16LE, REGEDIT4 files as 8-bit bytes.
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kLocalMachine = "hkey_local_machine";
// Lower case because they are compared with the folded hive name; sections under these are
// accepted but their values are dropped.
constexpr std::string_view kOtherHives[] = {"hkey_classes_root", "hkey_current_user",
                                            "hkey_users",        "hkey_current_config",
                                            "hkey_dyn_data",     "hkey_performance_data"};

// Thrown inside the parser only; Parse turns it into the error text.
struct Malformed {
    std::size_t line;
    std::string what;
};

// No '\n' here: the text is already split into lines, so only blanks within a line are trimmed.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// ASCII only: other bytes, UTF-8 sequences included, stay as they are, so non-ASCII names match
// only byte for byte.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The prefix must already be lower case; only s is folded, so "DWORD:" matches "dword:".
bool StartsWithFolded(std::string_view s, std::string_view lowerPrefix) {
    if (s.size() < lowerPrefix.size())
        return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        if (Lower(s[i]) != lowerPrefix[i])
            return false;
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Encodes one code point in 1 to 4 bytes; U+00E9 gives 0xC3 0xA9.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16LE bytes to UTF-8. `line` counts the line ends met, for the message.
std::string Utf16ToUtf8(std::string_view bytes, std::size_t firstLine) {
    // Starts at the line where the text begins, so a decoding error names the line it falls on.
    std::size_t line = firstLine;
    if (bytes.size() % 2 != 0)
        throw Malformed{line, "UTF-16 text with an odd number of bytes"};
    std::string out;
    out.reserve(bytes.size() / 2);
    auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t cp = unit(i);
        // A high surrogate must be followed by a low one: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 2 >= bytes.size() || unit(i + 2) < 0xDC00 || unit(i + 2) > 0xDFFF)
                throw Malformed{line, "broken UTF-16 surrogate pair"};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low surrogate with no high one before it.
            throw Malformed{line, "broken UTF-16 surrogate pair"};
        }
        if (cp == '\n')
            ++line;
        AppendUtf8(out, cp);
    }
    return out;
}

// The file's text as UTF-8 (or the file's own 8-bit code page), without byte order mark.
std::string Decode(std::string_view content) {
    // A UTF-16LE mark sends the rest through Utf16ToUtf8; the UTF-8 mark is only dropped, and
    // other bytes pass through unchanged, so 8-bit text is not converted.
    if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0xFF &&
        static_cast<unsigned char>(content[1]) == 0xFE)
        return Utf16ToUtf8(content.substr(2), 1);
    if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0xFE &&
        static_cast<unsigned char>(content[1]) == 0xFF)
        throw Malformed{1, "UTF-16 big-endian text is not supported"};
    if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF")
        content.remove_prefix(3);
    return std::string(content);
}

class Parser {
public:
    // Splits on '\n' and drops one '\r' before it; the views point into text, which must outlive
    // the parser. "a\nb\n" gives "a", "b" and "", and empty text gives one empty line.
    Parser(std::string_view text) {
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos)
                end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            m_lines.push_back(line);
            start = end + 1;
        }
    }

    Keys Run() {
        std::size_t i = 0;
        while (i < m_lines.size() && Trim(m_lines[i]).empty())
            ++i;
        if (i == m_lines.size())
            throw Malformed{1, "empty file, expected the header \"" + std::string(kHeader5) +
                                   "\" or \"" + std::string(kHeader4) + "\""};
        std::string_view header = Trim(m_lines[i]);
        if (header == kHeader5)
            m_unicode = true;
        else if (header == kHeader4)
            m_unicode = false;
        else
            throw Malformed{i + 1, "expected the header \"" + std::string(kHeader5) + "\" or \"" +
                                       std::string(kHeader4) + "\""};
        // ValueLine may consume continuation lines and returns the last one, so the loop resumes
        // after them.
        for (++i; i < m_lines.size(); ++i) {
            m_lineNo = i + 1;
            std::string_view line = Trim(m_lines[i]);
            if (line.empty() || line.front() == ';')
                continue;
            if (line.front() == '[')
                Section(line);
            else if (line.front() == '"' || line.front() == '@')
                i = ValueLine(i);
            else
                throw Malformed{m_lineNo, "expected a [key] section, a value or a comment"};
        }
        return std::move(m_keys);
    }

private:
    // Reports m_lineNo, which Run and HexValue keep at the line being read.
    [[noreturn]] void Fail(std::string what) const { throw Malformed{m_lineNo, std::move(what)}; }

    // Sets the current key from a "[hive\path]" line; sections of other known hives still count as
    // a key but turn off storing, and an unknown hive fails.
    void Section(std::string_view line) {
        if (line.back() != ']' || line.size() < 2)
            Fail("key section without closing ']'");
        std::string_view inner = line.substr(1, line.size() - 2);
        // A leading '-' deletes the key and everything below it.
        bool remove = !inner.empty() && inner.front() == '-';
        if (remove)
            inner.remove_prefix(1);
        std::size_t slash = inner.find('\\');
        // With no backslash the whole text is the hive and the path is empty, naming the hive's
        // root.
        std::string hive = FoldCase(inner.substr(0, slash));
        std::string_view path =
            slash == std::string_view::npos ? std::string_view() : inner.substr(slash + 1);
        if (hive == kLocalMachine) {
            m_inLocalMachine = true;
        } else {
            bool known = false;
            for (auto other : kOtherHives)
                known = known || hive == other;
            if (!known)
                Fail("unknown root key \"" + std::string(inner.substr(0, slash)) + "\"");
            m_inLocalMachine = false;
        }
        bool trailing = !path.empty() && path.back() == '\\';
        if (trailing)
            path.remove_suffix(1); // "[...\Key\]" names "Key"
        // Rejects empty name parts: "[HKEY_LOCAL_MACHINE\A\\B]" and "[HKEY_LOCAL_MACHINE\\A]"
        // fail, while "[HKEY_LOCAL_MACHINE]" names the root "".
        if ((trailing && path.empty()) || path.find("\\\\") != std::string_view::npos ||
            (!path.empty() && (path.front() == '\\' || path.back() == '\\')))
            Fail("empty key name in \"" + std::string(inner) + "\"");
        // Set for every valid section of any hive, so values after an ignored section are parsed
        // but dropped.
        m_haveKey = true;
        m_current = FoldCase(path);
        if (!m_inLocalMachine)
            return;
        // Deletion applies only under HKEY_LOCAL_MACHINE; other hives returned above.
        if (remove) {
            RemoveTree(m_current);
            m_inLocalMachine = false; // values after a deleted key go nowhere
            return;
        }
        // Creates the key and each ancestor: "software\x" adds "software\x", "software" and "".
        std::string parent = m_current;
        for (;;) {
            m_keys[parent];
            std::size_t cut = parent.rfind('\\');
            if (parent.empty() || cut == std::string::npos)
                break;
            parent.resize(cut);
        }
        m_keys[""];
    }

    // Erases the key and its descendants; comparing with path plus '\' keeps "a\bc" when removing
    // "a\b". An empty path, the root, clears all keys.
    void RemoveTree(const std::string& path) {
        if (path.empty()) {
            m_keys.clear();
            return;
        }
        std::string below = path + '\\';
        for (auto it = m_keys.begin(); it != m_keys.end();) {
            if (it->first == path || it->first.compare(0, below.size(), below) == 0)
                it = m_keys.erase(it);
            else
                ++it;
        }
    }

    // A quoted text starting at s[pos] == '"' with \\ and \" escapes; pos ends after it.
    std::string Quoted(std::string_view s, std::size_t& pos) const {
        std::string out;
        for (++pos; pos < s.size(); ++pos) {
            char c = s[pos];
            if (c == '"') {
                ++pos;
                return out;
            }
            if (c == '\\') {
                if (pos + 1 >= s.size())
                    break;
                char next = s[++pos];
                if (next != '\\' && next != '"')
                    Fail(std::string("unknown escape \"\\") + next + "\" in a quoted text");
                out += next;
            } else {
                out += c;
            }
        }
        Fail("quoted text without closing '\"'");
    }

    // Parses the value on line i (and its continuation lines); returns the last line used.
    std::size_t ValueLine(std::size_t i) {
        // Not empty: Run sends only lines starting with '"' or '@'.
        std::string_view line = Trim(m_lines[i]);
        std::size_t pos = 0;
        std::string name;
        // '@' names the default value, whose name stays empty.
        if (line[0] == '@') {
            pos = 1;
        } else {
            name = Quoted(line, pos);
        }
        while (pos < line.size() && IsSpace(line[pos]))
            ++pos;
        if (pos >= line.size() || line[pos] != '=')
            Fail("expected '=' after the value name");
        ++pos;
        while (pos < line.size() && IsSpace(line[pos]))
            ++pos;
        std::string_view data = line.substr(pos);
        // Checked after the name and '=' so syntax errors on the line are reported first.
        if (!m_haveKey)
            Fail("value before the first [key] section");

        std::optional<Value> value;
        if (!data.empty() && data[0] == '"') {
            std::size_t end = 0;
            Value v;
            v.kind = ValueKind::String;
            v.text = Quoted(data, end);
            // Only blanks may follow the closing quote.
            if (!Trim(data.substr(end)).empty())
                Fail("text after the closing '\"' of a string value");
            value = std::move(v);
        } else if (data == "-") {
            // Deletes the value.
        } else if (StartsWithFolded(data, "dword:")) {
            // Case-insensitive prefix; "dword:0000001F" gives 31.
            std::string_view digits = Trim(data.substr(6));
            if (digits.empty() || digits.size() > 8)
                Fail("dword value needs 1 to 8 hex digits");
            Value v;
            v.kind = ValueKind::Dword;
            for (char c : digits) {
                int d = HexDigit(c);
                if (d < 0)
                    Fail("dword value with a character that is not a hex digit");
                v.dword = v.dword << 4 | static_cast<std::uint32_t>(d);
            }
            value = std::move(v);
        } else if (StartsWithFolded(data, "hex")) {
            // May advance i over continuation lines.
            value = HexValue(data, i);
        } else {
            Fail("unknown value data \"" + std::string(data.substr(0, 20)) + "\"");
        }
        // Values are stored or deleted only under HKEY_LOCAL_MACHINE, with the name folded like
        // key names.
        if (m_inLocalMachine) {
            Values& values = m_keys[m_current];
            std::string folded = FoldCase(name);
            if (value)
                values[folded] = std::move(*value);
            else
                values.erase(folded);
        }
        // The last line consumed, from which Run carries on.
        return i;
    }

    // "hex:" or "hex(<type>):" and comma-separated bytes, continued over lines ending in '\'.
    Value HexValue(std::string_view data, std::size_t& i) {
        // Just after "hex"; without "(type)" the data is binary, type 3.
        std::size_t pos = 3;
        unsigned type = 3; // REG_BINARY
        // Up to 8 hex digits: "hex(7):" gives type 7; "hex():" and a missing ')' fail.
        if (pos < data.size() && data[pos] == '(') {
            type = 0;
            std::size_t digits = 0;
            for (++pos; pos < data.size() && data[pos] != ')'; ++pos, ++digits) {
                int d = HexDigit(data[pos]);
                if (d < 0 || digits >= 8)
                    Fail("bad value type in \"hex(...)\"");
                type = type << 4 | static_cast<unsigned>(d);
            }
            if (pos >= data.size() || digits == 0)
                Fail("bad value type in \"hex(...)\"");
            ++pos;
        }
        if (pos >= data.size() || data[pos] != ':')
            Fail("expected ':' after \"hex\"");
        ++pos;

        std::vector<std::uint8_t> bytes;
        std::string_view rest = data.substr(pos);
        bool needByte = false; // the last byte was followed by a comma
        for (;;) {
            rest = Trim(rest);
            bool more = !rest.empty() && rest.back() == '\\';
            if (more)
                rest = Trim(rest.substr(0, rest.size() - 1));
            // A continuation line with data needs a comma before the previous '\': "01,02,\" then
            // "03" passes, "01,02\" then "03" fails.
            if (!rest.empty() && !bytes.empty() && !needByte)
                Fail("a continued line of binary data must end with \",\\\"");
            while (!rest.empty()) {
                std::size_t comma = rest.find(',');
                std::string_view item = Trim(rest.substr(0, comma));
                // Each item is one or two hex digits; an empty item, as in "01,,02", fails.
                if (item.empty() || item.size() > 2 || HexDigit(item[0]) < 0 ||
                    (item.size() == 2 && HexDigit(item[1]) < 0))
                    Fail("binary data must be hex bytes separated by commas");
                int byte = HexDigit(item[0]);
                if (item.size() == 2)
                    byte = byte * 16 + HexDigit(item[1]);
                bytes.push_back(static_cast<std::uint8_t>(byte));
                // Remembers a trailing comma for the next line or the end of data to check.
                needByte = comma != std::string_view::npos;
                rest =
                    comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
            // A comma on the last data line fails: "hex:01," has no final byte.
            if (needByte && !more)
                Fail("binary data ends with ','");
            if (!more)
                break;
            if (++i >= m_lines.size())
                Fail("binary data continues past the end of the file");
            m_lineNo = i + 1;
            // Untrimmed here, trimmed at the top of the loop; continuation lines are never taken
            // as comments.
            rest = m_lines[i];
        }

        Value v;
        // Raw bytes are kept for every type, alongside any decoded text or number.
        v.bytes = std::move(bytes);
        switch (type) {
        case 1: // REG_SZ
        case 2: // REG_EXPAND_SZ
            v.kind = ValueKind::String;
            // Version 5 text is UTF-16LE, decoded from an even byte count with an odd last byte
            // dropped; REGEDIT4 text is taken byte for byte.
            v.text =
                m_unicode
                    ? Utf16ToUtf8(std::string_view(reinterpret_cast<const char*>(v.bytes.data()),
                                                   v.bytes.size() & ~std::size_t{1}),
                                  m_lineNo)
                    : std::string(v.bytes.begin(), v.bytes.end());
            // Drops terminating NULs: hex(2):41,00,00,00 in a version 5 file decodes to "A".
            while (!v.text.empty() && v.text.back() == '\0')
                v.text.pop_back();
            break;
        case 3:
            v.kind = ValueKind::Binary;
            break;
        case 4: // REG_DWORD, little-endian
            if (v.bytes.size() != 4)
                Fail("hex(4) value needs 4 bytes");
            v.kind = ValueKind::Dword;
            // Little-endian: 78,56,34,12 gives 0x12345678.
            v.dword = static_cast<std::uint32_t>(v.bytes[0]) | v.bytes[1] << 8 | v.bytes[2] << 16 |
                      static_cast<std::uint32_t>(v.bytes[3]) << 24;
            break;
        default:
            // Other types, such as 0 or 7, keep only the raw bytes.
            v.kind = ValueKind::Other;
            break;
        }
        return v;
    }

    // Views into the decoded text given to the constructor.
    std::vector<std::string_view> m_lines;
    Keys m_keys;
    // Folded path of the latest section, relative to its hive.
    std::string m_current;
    std::size_t m_lineNo = 1;
    bool m_unicode = true;
    bool m_haveKey = false;
    // Whether values go into m_keys; false for other hives and after a deleted key.
    bool m_inLocalMachine = false;
};

} // namespace

std::string FoldCase(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        c = Lower(c);
    return out;
}

// Strips every leading and trailing backslash, not just one, then folds; inner doubled backslashes
// are kept.
std::string FoldKeyPath(std::string_view path) {
    while (!path.empty() && path.front() == '\\')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    return FoldCase(path);
}

// Only Malformed is caught: a malformed file yields no keys and an error naming the file and line;
// other exceptions propagate.
ParseResult Parse(std::string_view content, std::string_view fileName) {
    ParseResult result;
    try {
        std::string text = Decode(content);
        result.keys = Parser(text).Run();
    } catch (const Malformed& m) {
        result.keys.clear();
        result.error = std::string(fileName) + ":" + std::to_string(m.line) + ": " + m.what;
    }
    return result;
}

} // namespace os::regfile
