// HKEY_LOCAL_MACHINE through the registry API, read-only.
#include "os/registry.h"

#include "win32.h"

#include <string>

namespace os {

// Owns the opened HKEY and closes it on destruction. Copies of a RegistryKey share one Impl, so
// the key closes when the last copy goes.
struct RegistryKey::Impl {
    explicit Impl(HKEY key) : key(key) {}
    ~Impl() { ::RegCloseKey(key); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    HKEY key;
};

namespace {

std::optional<RegistryKey> Open(HKEY parent, std::string_view path) {
    // Leading and trailing backslashes are dropped, so "\\Software\\X\\" opens "Software\\X" under
    // the parent.
    while (!path.empty() && path.front() == '\\')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    HKEY key = nullptr;
    if (::RegOpenKeyExA(parent, std::string(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    return RegistryKey(std::make_shared<RegistryKey::Impl>(key));
}

// The value's data when it has one of the accepted types (any type when none is given).
std::optional<std::vector<std::uint8_t>> Query(HKEY key, std::string_view name,
                                               std::initializer_list<DWORD> types) {
    // The first call reads the type and size, and the second reads the data. The type is checked
    // on every attempt.
    std::string valueName(name);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD type = 0;
        DWORD size = 0;
        if (::RegQueryValueExA(key, valueName.c_str(), nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS)
            return std::nullopt;
        bool accepted = types.size() == 0;
        for (DWORD t : types)
            accepted = accepted || t == type;
        if (!accepted)
            return std::nullopt;
        std::vector<std::uint8_t> data(size);
        DWORD read = size;
        LONG rc = ::RegQueryValueExA(key, valueName.c_str(), nullptr, &type, data.data(), &read);
        // If the value grew between the two calls, the loop sizes it again, up to 4 attempts in
        // all, and then gives up with nullopt.
        if (rc == ERROR_MORE_DATA)
            continue; // the value grew in between
        if (rc != ERROR_SUCCESS)
            return std::nullopt;
        // The read may return fewer bytes than were reserved, so the buffer is cut to the count
        // actually read.
        data.resize(read);
        return data;
    }
    return std::nullopt;
}

} // namespace

RegistryKey::RegistryKey(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

std::optional<RegistryKey> RegistryKey::OpenLocalMachine(std::string_view path) {
    return Open(HKEY_LOCAL_MACHINE, path);
}

std::optional<RegistryKey> RegistryKey::OpenSubKey(std::string_view path) const {
    return Open(m_impl->key, path);
}

std::optional<std::string> RegistryKey::ReadString(std::string_view name) const {
    auto data = Query(m_impl->key, name, {REG_SZ, REG_EXPAND_SZ});
    if (!data)
        return std::nullopt;
    std::string text(data->begin(), data->end());
    // The terminating NULs are stripped. REG_EXPAND_SZ text comes back unexpanded.
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

std::optional<std::uint32_t> RegistryKey::ReadDword(std::string_view name) const {
    auto data = Query(m_impl->key, name, {REG_DWORD});
    // The value must be exactly 4 bytes, assembled little-endian: the bytes 01 00 00 00 give 1.
    if (!data || data->size() != 4)
        return std::nullopt;
    return static_cast<std::uint32_t>((*data)[0]) | static_cast<std::uint32_t>((*data)[1]) << 8 |
           static_cast<std::uint32_t>((*data)[2]) << 16 |
           static_cast<std::uint32_t>((*data)[3]) << 24;
}

std::optional<std::vector<std::uint8_t>> RegistryKey::ReadBinary(std::string_view name) const {
    return Query(m_impl->key, name, {REG_BINARY});
}

std::optional<std::vector<std::uint8_t>> RegistryKey::ReadBytes(std::string_view name) const {
    // An empty type list accepts a value of any type.
    return Query(m_impl->key, name, {});
}

} // namespace os
