// Test support for the dialog programs' black-box tests under Windows: the built program
// beside the test and the version block read from it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace dialogtest {

// `name` in the folder of this test program.
inline std::wstring ProgramBesideTest(const wchar_t* name) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// The version block of a file; empty when it has none.
inline std::vector<char> ReadVersionBlock(const std::wstring& path) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    std::vector<char> block(size);
    if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, block.data()))
        block.clear();
    return block;
}

// The fixed part of a version block, null when it has none.
inline const VS_FIXEDFILEINFO* FixedVersion(const std::vector<char>& block) {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (block.empty() ||
        !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length))
        return nullptr;
    return fixed;
}

// A string of the block's US English table, "(none)" when it is missing.
inline std::wstring VersionString(const std::vector<char>& block, const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (block.empty() ||
        !VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
        return L"(none)";
    return std::wstring(value, length > 0 ? length - 1 : 0);
}

} // namespace dialogtest
