/*
 * Writes a file's new contents to a sibling ".new" file, flushes it to disk and then renames it
 * over the target, so the target holds either its old contents or all of the new ones. Removal
 * counts a file that is already gone as removed. Every failure returns false and fills `error`
 * with a message that Reason builds from the system's text for the error code. Paths arrive as
 * UTF-8 and go through Wide before each wide-character call.
 */
#include "os/file.h"

#include "win32.h"

#include <algorithm>
#include <string>

namespace os {
namespace {

// Two passes: the first call, with no output buffer, returns the UTF-16 length, and the second
// fills a string of exactly that length.
std::wstring Wide(const std::string& text) {
    std::wstring wide(static_cast<std::size_t>(::MultiByteToWideChar(
                          CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0)),
                      L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          static_cast<int>(wide.size()));
    return wide;
}

// Trailing newlines, carriage returns and periods are stripped from the system text. If nothing is
// left, the code is used instead, so error 5 with no text gives "cannot write p: error 5".
std::string Reason(const std::string& what, const std::string& path, DWORD error) {
    char text[256] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, text, sizeof text, nullptr);
    std::string reason(text, n);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == '.'))
        reason.pop_back();
    if (reason.empty())
        reason = "error " + std::to_string(error);
    return what + " " + path + ": " + reason;
}

} // namespace

bool ReplaceFileDurably(const std::string& path, std::string_view bytes, std::string& error,
                        bool) {
    // The temporary name is the target's path plus ".new", so it sits beside the target.
    // CREATE_ALWAYS overwrites a leftover of that name, and share mode 0 keeps other openers out
    // while it is written.
    const std::string temp = path + ".new";
    const HANDLE file = ::CreateFileW(Wide(temp).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = Reason("cannot write", temp, ::GetLastError());
        return false;
    }
    DWORD reason = 0;
    for (std::size_t at = 0; at < bytes.size() && !reason;) {
        DWORD written = 0;
        // Each write is capped at 1 MiB so the count fits a DWORD. For example, 2.5 MiB goes out
        // as 1 MiB, 1 MiB and 0.5 MiB, with `at` advancing by whatever WriteFile reports.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1u << 20));
        if (::WriteFile(file, bytes.data() + at, chunk, &written, nullptr) && written)
            at += written;
        else
            reason = ::GetLastError();
    }
    // The data is flushed before the rename, so the target's name never points at contents that
    // are not yet on disk.
    if (!reason && !::FlushFileBuffers(file))
        reason = ::GetLastError();
    ::CloseHandle(file);
    if (reason) {
        error = Reason("cannot write", temp, reason);
        ::DeleteFileW(Wide(temp).c_str()); // a partial file must not hold the space
        return false;
    }
    // MOVEFILE_WRITE_THROUGH makes the call return only after the rename itself has been flushed.
    if (!::MoveFileExW(Wide(temp).c_str(), Wide(path).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = Reason("cannot replace", path, ::GetLastError());
        ::DeleteFileW(Wide(temp).c_str());
        return false;
    }
    return true;
}

bool RemoveFileDurably(const std::string& path, std::string& error) {
    if (!::DeleteFileW(Wide(path).c_str())) {
        const DWORD reason = ::GetLastError();
        // A missing file or directory counts as success, so removing the same path twice succeeds
        // both times.
        if (reason == ERROR_FILE_NOT_FOUND || reason == ERROR_PATH_NOT_FOUND)
            return true;
        error = Reason("cannot remove", path, reason);
        return false;
    }
    return true;
}

} // namespace os
