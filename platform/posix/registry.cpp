// HKEY_LOCAL_MACHINE from a registry editor export: the one named by VELARV_REGISTRY, else
// the machine-wide settings file that the package installs.
#include "os/registry.h"

#include "machine_settings.h"
#include "reg_file.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

// The build sets it from the install prefix's configuration folder.
#ifndef VELARV_MACHINE_SETTINGS_FILE
#define VELARV_MACHINE_SETTINGS_FILE "/etc/velarv/velarv.reg"
#endif

namespace os {

// Shares ownership of the parsed keys, so the values pointer stays valid for as long as any key
// opened from the same load is alive.
struct RegistryKey::Impl {
    std::shared_ptr<const regfile::Keys> keys;
    std::string path; // folded
    // Points at the map entry for path inside keys; keys is const and held here, so the entry does
    // not move.
    const regfile::Values* values = nullptr;
};

namespace {

// 64 MiB; the size is checked after each chunk is appended, so a larger file is rejected without
// reading the rest.
constexpr std::size_t kMaxFileSize = 64u << 20;

// Guards the test override; an empty override means the installed file.
std::mutex g_machineFileLock;
std::string g_machineFileForTest;

// Reads and parses the file again on every call; returns null when there is no file or it cannot
// be read or parsed.
std::shared_ptr<const regfile::Keys> LoadFile() {
    std::string machineFile;
    const char* label = "VELARV_REGISTRY";
    const char* file = std::getenv("VELARV_REGISTRY");
    // An empty VELARV_REGISTRY counts as unset; a named file that does not exist is not checked
    // first and is reported as unreadable.
    if (file == nullptr || *file == '\0') {
        machineFile = MachineSettingsFile();
        file = machineFile.c_str();
        label = "velarv settings";
        // A machine without the package has no settings file: no settings, and nothing to say.
        std::error_code ec;
        if (!std::filesystem::exists(machineFile, ec))
            return nullptr;
    }
    std::ifstream in(file, std::ios::binary);
    std::string content;
    char buffer[65536];
    // The last short read sets eof and fail, but gcount still holds its byte count, so the append
    // comes before the loop ends.
    while (in) {
        in.read(buffer, sizeof buffer);
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (content.size() > kMaxFileSize) {
            std::fprintf(stderr, "%s: %s is too large for a registry file\n", label, file);
            return nullptr;
        }
    }
    // Only a read that stopped at end of file is accepted; a failed open or read error leaves eof
    // unset.
    if (!in.eof()) {
        std::fprintf(stderr, "%s: cannot read %s\n", label, file);
        return nullptr;
    }
    regfile::ParseResult parsed = regfile::Parse(content, file);
    // A parse error rejects the whole file; no part of it is used.
    if (!parsed.Ok()) {
        std::fprintf(stderr, "%s (no registry values are read from this file)\n",
                     parsed.error.c_str());
        return nullptr;
    }
    return std::make_shared<const regfile::Keys>(std::move(parsed.keys));
}

// path must already be folded, and only an exact key entry opens; a failed load (null keys) also
// yields nullopt.
std::optional<RegistryKey> Open(std::shared_ptr<const regfile::Keys> keys, std::string path) {
    if (!keys)
        return std::nullopt;
    auto it = keys->find(path);
    if (it == keys->end())
        return std::nullopt;
    auto impl = std::make_shared<RegistryKey::Impl>();
    impl->keys = std::move(keys);
    impl->path = std::move(path);
    impl->values = &it->second;
    return RegistryKey(std::move(impl));
}

// Folds the name with FoldCase before the lookup; null when there is no such value.
const regfile::Value* Find(const RegistryKey::Impl& key, std::string_view name) {
    auto it = key.values->find(regfile::FoldCase(name));
    return it == key.values->end() ? nullptr : &it->second;
}

} // namespace

const char kInstalledMachineSettingsFile[] = VELARV_MACHINE_SETTINGS_FILE;

// The test override wins when set, otherwise the compiled-in path.
std::string MachineSettingsFile() {
    std::lock_guard<std::mutex> lock(g_machineFileLock);
    return g_machineFileForTest.empty() ? std::string(kInstalledMachineSettingsFile)
                                        : g_machineFileForTest;
}

// An empty path restores the installed file.
void SetMachineSettingsFileForTest(std::string path) {
    std::lock_guard<std::mutex> lock(g_machineFileLock);
    g_machineFileForTest = std::move(path);
}

RegistryKey::RegistryKey(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Each call takes a fresh snapshot, so keys opened earlier keep the values they were loaded with.
std::optional<RegistryKey> RegistryKey::OpenLocalMachine(std::string_view path) {
    return Open(LoadFile(), regfile::FoldKeyPath(path));
}

// Resolved within this key's snapshot without rereading the file; an empty path reopens this key,
// and at the root (empty path) the sub path stands alone, otherwise key A and sub B give A\B after
// folding.
std::optional<RegistryKey> RegistryKey::OpenSubKey(std::string_view path) const {
    std::string sub = regfile::FoldKeyPath(path);
    if (sub.empty())
        return Open(m_impl->keys, m_impl->path);
    return Open(m_impl->keys, m_impl->path.empty() ? sub : m_impl->path + '\\' + sub);
}

std::optional<std::string> RegistryKey::ReadString(std::string_view name) const {
    // A value of another kind gives nullopt; no conversion is made.
    const regfile::Value* v = Find(*m_impl, name);
    if (v == nullptr || v->kind != regfile::ValueKind::String)
        return std::nullopt;
    return v->text;
}

std::optional<std::uint32_t> RegistryKey::ReadDword(std::string_view name) const {
    const regfile::Value* v = Find(*m_impl, name);
    if (v == nullptr || v->kind != regfile::ValueKind::Dword)
        return std::nullopt;
    return v->dword;
}

std::optional<std::vector<std::uint8_t>> RegistryKey::ReadBinary(std::string_view name) const {
    const regfile::Value* v = Find(*m_impl, name);
    if (v == nullptr || v->kind != regfile::ValueKind::Binary)
        return std::nullopt;
    return v->bytes;
}

// Any kind as bytes: "ab" gives 'a','b',0, and dword 0x01020304 gives 04 03 02 01, low byte first.
std::optional<std::vector<std::uint8_t>> RegistryKey::ReadBytes(std::string_view name) const {
    const regfile::Value* v = Find(*m_impl, name);
    if (v == nullptr)
        return std::nullopt;
    switch (v->kind) {
    case regfile::ValueKind::String: {
        std::vector<std::uint8_t> bytes(v->text.begin(), v->text.end());
        bytes.push_back(0);
        return bytes;
    }
    case regfile::ValueKind::Dword:
        return std::vector<std::uint8_t>{
            static_cast<std::uint8_t>(v->dword), static_cast<std::uint8_t>(v->dword >> 8),
            static_cast<std::uint8_t>(v->dword >> 16), static_cast<std::uint8_t>(v->dword >> 24)};
    // Binary and every other kind return their stored bytes.
    default:
        return v->bytes;
    }
}

} // namespace os
