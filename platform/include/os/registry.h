// Read-only access to settings under HKEY_LOCAL_MACHINE.
//
// Windows reads the registry. Elsewhere the values come from a registry editor export
// (".reg" text), read once per OpenKey: the file named by the environment variable
// VELARV_REGISTRY, or when that is unset or empty the machine-wide settings file that the
// package installs (/etc/velarv/velarv.reg; none there: no keys).
// Key paths are given without the hive, with backslashes ("Software\\Maker\\Product");
// key and value names compare case-insensitively. An empty value name is the default value
// ("@" in the file).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

class RegistryKey {
public:
    // Opens HKEY_LOCAL_MACHINE\<path> for reading; nullopt when the key does not exist
    // (or, on posix, when no file is named or the file is malformed: a message then goes to
    // stderr).
    static std::optional<RegistryKey> OpenLocalMachine(std::string_view path);

    // nullopt when the value is missing or has another type.
    std::optional<std::string> ReadString(std::string_view name) const;
    std::optional<std::uint32_t> ReadDword(std::string_view name) const;
    std::optional<std::vector<std::uint8_t>> ReadBinary(std::string_view name) const;
    // The value's bytes whatever its type, as an ANSI query returns them (strings with their
    // terminator, numbers little-endian); nullopt when the value is missing.
    std::optional<std::vector<std::uint8_t>> ReadBytes(std::string_view name) const;
    // Opens a subkey of this key ("Parameter").
    std::optional<RegistryKey> OpenSubKey(std::string_view path) const;

    struct Impl;
    explicit RegistryKey(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace os
