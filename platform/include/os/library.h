// Loading a shared library the way a host program does (dlopen / LoadLibrary).
#pragma once

#include <optional>
#include <string>

namespace os {

class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Loads `path`; on failure IsLoaded() is false and Error() says why.
    static SharedLibrary Load(const std::string& path);
    bool IsLoaded() const { return m_handle != nullptr; }
    const std::string& Error() const { return m_error; }
    // Address of an exported symbol by its undecorated name, or null.
    void* Symbol(const char* name) const;
    // Unloads now (runs the library's unload code); also done by the destructor.
    void Unload();

private:
    void* m_handle = nullptr;
    std::string m_error;
};

} // namespace os
