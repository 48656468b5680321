/*
 * Owns one handle from dlopen and closes it with dlclose when it is destroyed, move-assigned over
 * or unloaded. Moves hand the handle over and leave the source empty. Load reports failure through
 * a null handle and a message in m_error rather than throwing.
 */
#include "os/library.h"

#include <dlfcn.h>
#include <utility>

namespace os {

SharedLibrary::~SharedLibrary() {
    Unload();
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_error(std::move(other.m_error)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        Unload();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_error = std::move(other.m_error);
    }
    return *this;
}

SharedLibrary SharedLibrary::Load(const std::string& path) {
    SharedLibrary library;
    // RTLD_NOW makes unresolved symbols fail here rather than at first call.
    library.m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.m_handle == nullptr) {
        const char* error = ::dlerror();
        library.m_error = error != nullptr ? error : "dlopen failed: " + path;
    }
    return library;
}

void* SharedLibrary::Symbol(const char* name) const {
    if (m_handle == nullptr || name == nullptr)
        return nullptr;
    return ::dlsym(m_handle, name);
}

void SharedLibrary::Unload() {
    if (m_handle != nullptr)
        ::dlclose(std::exchange(m_handle, nullptr));
}

} // namespace os
