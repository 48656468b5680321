// The lifetime of a library's process-wide state.
//
// A library's state (the driver, the connection list, the process's device bus) lives from
// its first use to the unload of the library. It is torn down only at an unload while the
// process goes on (Windows: FreeLibrary, once the last of the library's threads has let go of
// it, so nothing of it runs then). At process exit it is left to the system: other threads
// may be inside it or hold its locks (posix), or have been ended by the system in the middle
// of it (Windows), so nothing is waited for, closed or freed then. On posix the libraries are
// never unloaded (-z nodelete) and static destruction happens only at exit: never torn down.
#pragma once

#include <utility>

namespace os {

// True when a library's static state is to be torn down now (see above). Called from static
// destructors.
bool TearDownModuleState();

// One process-wide object of a library: a static of the library (namespace scope or
// function-local) that holds it.
template <class T> class ModuleObject {
public:
    template <class... Args>
    explicit ModuleObject(Args&&... args) : m_object(new T(std::forward<Args>(args)...)) {}
    ~ModuleObject() {
        if (TearDownModuleState())
            delete m_object;
        // Otherwise it stays where the system reclaims it; the pointer stays too, so leak
        // checkers still find it.
    }
    ModuleObject(const ModuleObject&) = delete;
    ModuleObject& operator=(const ModuleObject&) = delete;

    T& operator*() const { return *m_object; }
    T* operator->() const { return m_object; }

private:
    T* const m_object;
};

} // namespace os
