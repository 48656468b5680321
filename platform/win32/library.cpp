/*
 * SharedLibrary owns at most one module handle from LoadLibraryA, and Unload or the destructor
 * releases it. A move hands the handle over and leaves the source empty. Load always returns an
 * object; on failure its handle is null and m_error describes why.
 */
#include "os/library.h"

#include "win32.h"

#include <utility>

namespace os {

SharedLibrary::~SharedLibrary() {
    Unload();
}

// The source is left with a null handle, so its destructor frees nothing.
SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_error(std::move(other.m_error)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    // Without the self-check, Unload would free the module that is about to be kept.
    if (this != &other) {
        Unload();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_error = std::move(other.m_error);
    }
    return *this;
}

SharedLibrary SharedLibrary::Load(const std::string& path) {
    SharedLibrary library;
    HMODULE module = ::LoadLibraryA(path.c_str());
    if (module == nullptr) {
        DWORD error = ::GetLastError();
        char text[512] = {};
        DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, text, sizeof text, nullptr);
        // Trailing newline, CR and space characters are trimmed, giving messages such as "p:
        // LoadLibrary failed with error N (text)".
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
            text[--n] = '\0';
        library.m_error = path + ": LoadLibrary failed with error " + std::to_string(error);
        if (n > 0)
            library.m_error += std::string(" (") + text + ")";
        return library;
    }
    library.m_handle = reinterpret_cast<void*>(module);
    return library;
}

void* SharedLibrary::Symbol(const char* name) const {
    if (m_handle == nullptr || name == nullptr)
        return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(m_handle), name));
}

void SharedLibrary::Unload() {
    // std::exchange clears m_handle before FreeLibrary, so a second Unload, for example from the
    // destructor, does nothing.
    if (m_handle != nullptr)
        ::FreeLibrary(static_cast<HMODULE>(std::exchange(m_handle, nullptr)));
}

} // namespace os
