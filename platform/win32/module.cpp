// What a DLL or program knows about its own file: the version resource and the path.
#include "os/module.h"

#include "win32.h"

#include <cstdio>
#include <vector>

// Defined by the source that velarv_module_version() generates into a module; the weak
// default serves modules without one.
extern "C" __attribute__((weak)) const char* VelaRVModuleBuildDateText() {
    return nullptr;
}

namespace os {
namespace {

// Its address lies in the module that contains this code.
void Anchor() {}

HMODULE ThisModule() {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(&Anchor), &module))
        return nullptr;
    return module;
}

} // namespace

std::optional<std::string> ModulePath() {
    HMODULE module = ThisModule();
    if (module == nullptr)
        return std::nullopt;
    for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
        std::vector<char> buffer(size);
        DWORD n = ::GetModuleFileNameA(module, buffer.data(), size);
        if (n == 0)
            return std::nullopt;
        if (n < size)
            return std::string(buffer.data(), n);
    }
    return std::nullopt;
}

std::optional<std::string> ModuleFileVersion() {
    std::optional<std::string> path = ModulePath();
    if (!path)
        return std::nullopt;
    DWORD ignored = 0;
    DWORD size = ::GetFileVersionInfoSizeA(path->c_str(), &ignored);
    if (size == 0)
        return std::nullopt;
    std::vector<char> info(size);
    if (!::GetFileVersionInfoA(path->c_str(), 0, size, info.data()))
        return std::nullopt;

    struct Translation {
        WORD language;
        WORD codePage;
    };
    void* data = nullptr;
    UINT length = 0;
    if (!::VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", &data, &length) ||
        length < sizeof(Translation))
        return std::nullopt;
    const auto* first = static_cast<const Translation*>(data);
    char query[64];
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\FileVersion", first->language,
                  first->codePage);
    if (!::VerQueryValueA(info.data(), query, &data, &length) || length == 0)
        return std::nullopt;
    const char* text = static_cast<const char*>(data);
    std::size_t n = 0;
    while (n < length && text[n] != '\0')
        ++n;
    return std::string(text, n);
}

std::string ModuleBuildDate() {
    const char* text = VelaRVModuleBuildDateText();
    return text != nullptr ? text : __DATE__ "-" __TIME__;
}

std::optional<std::string> LoadModuleString(NativeHandle module, std::uint32_t id) {
    // With a buffer length of 0 the call hands out a pointer to the text inside the
    // resource (UTF-16, not terminated); the ANSI form then converts it.
    const wchar_t* wide = nullptr;
    const int length = ::LoadStringW(reinterpret_cast<HINSTANCE>(module), id,
                                     reinterpret_cast<LPWSTR>(&wide), 0);
    if (length <= 0 || wide == nullptr)
        return std::nullopt;
    std::vector<char> text(static_cast<std::size_t>(length) * 2 + 2, '\0');
    const int n = ::LoadStringA(reinterpret_cast<HINSTANCE>(module), id, text.data(),
                                static_cast<int>(text.size()));
    if (n <= 0)
        return std::nullopt;
    return std::string(text.data(), static_cast<std::size_t>(n));
}

void DebugOutput(const char* text) {
    if (text != nullptr)
        ::OutputDebugStringA(text);
}

} // namespace os
