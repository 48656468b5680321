// The lifetime of a library's process-wide state.
//
// A library's state (the driver, the connection list, the process's device bus) lives from
// its first use to the unload of the library. It is torn down only at an unload while the
// process goes on (Windows: FreeLibrary, once the last of the library's threads has let go of
// it, so nothing of it runs then). At process exit it is left to the system: other threads
// may be inside it or hold its locks (posix), or have been ended by the system in the middle
// of it (Windows), so nothing is waited for, closed or freed then. On posix the libraries are
// never unloaded (-z nodelete) and static destruction happens only at exit: never torn down.
//
// A forked child (posix) starts with none of its parent's state: its first use makes a new
// object. The parent's stays as the fork left it and is never touched in the child, since its
// locks may be held by threads that the child does not have and its sockets and ports are the
// parent's own.
#pragma once

#include <atomic>
#include <type_traits>

namespace os {

// True when a library's static state is to be torn down now (see above). Called from static
// destructors.
bool TearDownModuleState();

// Counts the forks that led to this process: 0 in a process that was not forked from one
// using the libraries, one more in each forked child. Always 0 on Windows.
unsigned ForkGeneration();

// One process-wide object of a library: a static of the library (namespace scope or
// function-local) that holds it.
template <class T> class ModuleObject {
    static_assert(std::is_default_constructible_v<T>, "a forked child makes a new one");

public:
    ModuleObject() : m_current(new Entry{ForkGeneration(), new T}) {}
    ~ModuleObject() {
        Entry* entry = m_current.load();
        if (TearDownModuleState()) {
            delete entry->object;
            delete entry;
        }
        // Otherwise it stays where the system reclaims it; the pointers stay too, so leak
        // checkers still find it.
    }
    ModuleObject(const ModuleObject&) = delete;
    ModuleObject& operator=(const ModuleObject&) = delete;

    T& operator*() const { return *Current(); }
    T* operator->() const { return Current(); }

private:
    struct Entry {
        unsigned generation;
        T* object;
        Entry* inherited = nullptr; // the parent's, kept reachable
    };

    T* Current() const {
        Entry* entry = m_current.load(std::memory_order_acquire);
        const unsigned generation = ForkGeneration();
        while (entry->generation != generation) {
            // A forked child's first use: a new object; of two first uses at once one wins.
            auto* fresh = new Entry{generation, new T, entry};
            if (m_current.compare_exchange_strong(entry, fresh, std::memory_order_acq_rel))
                return fresh->object;
            delete fresh->object;
            delete fresh;
        }
        return entry->object;
    }

    mutable std::atomic<Entry*> m_current;
};

} // namespace os
