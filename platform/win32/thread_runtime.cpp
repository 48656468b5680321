// The POSIX thread functions that a library's statically linked C++ runtime calls (std::mutex,
// std::condition_variable, call_once, thread_local and the exception machinery through it),
// on the system's own primitives, for the DLLs a host loads and unloads any number of times.
//
// winpthreads, which provides them otherwise, keeps process-wide state that no unload frees: a
// TLS slot per copy (each load of a DLL is a copy) and, for every thread that calls it, a record
// with a duplicated thread handle and an event. A host that loads a DLL per job runs out of TLS
// slots after some thousand loads. Here a mutex is an SRW lock and a condition variable a
// system condition variable, each held in the word the C++ runtime gives (both need no
// allocation and no destruction), once-flags wait on one static lock, and keys are TLS slots
// whose values this module records so that it can hand them to their destructors and free the
// slots at its unload. Linked as an object into each DLL (cmake/ModuleLifetime.cmake), so that
// the linker takes no member of winpthreads at all; tests/platform checks the contract and the
// link map checks that nothing of winpthreads came in.
//
// Not supported: process-shared objects, cancellation, thread attributes other than the
// default, priority scheduling. Recursive mutexes come from a small table of the module.
#include "thread_impl.h"
#include "win32.h"

#include <pthread.h>
#include <pthread_time.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>

// Frees the C++ runtime's emergency exception pool (the runtime offers it for leak checkers).
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace {

constexpr intptr_t kNormalInitializer = -1;     // PTHREAD_MUTEX_INITIALIZER, also of a cond
constexpr intptr_t kErrorCheckInitializer = -2; // PTHREAD_ERRORCHECK_MUTEX_INITIALIZER
constexpr intptr_t kRecursiveInitializer = -3;  // PTHREAD_RECURSIVE_MUTEX_INITIALIZER
// A recursive mutex's word holds the tag of its slot: values an SRW lock never takes (they
// would be wait blocks in the last page of the address space).
constexpr intptr_t kRecursiveTagBase = -16;
constexpr int kRecursiveSlots = 32;
constexpr int kKeySlots = 64;
constexpr int kThreadSlots = 64;

// ---- Mutexes -------------------------------------------------------------------------------

struct RecursiveSlot {
    SRWLOCK lock;
    volatile DWORD owner;
    unsigned depth;
    LONG used;
};
RecursiveSlot g_recursive[kRecursiveSlots];

intptr_t Load(const volatile intptr_t* word) {
    return reinterpret_cast<intptr_t>(
        ::InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(
                                                const_cast<volatile intptr_t*>(word)),
                                            nullptr, nullptr));
}

bool Exchange(volatile intptr_t* word, intptr_t expected, intptr_t desired) {
    return ::InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(word),
                                               reinterpret_cast<void*>(desired),
                                               reinterpret_cast<void*>(expected)) ==
           reinterpret_cast<void*>(expected);
}

bool IsRecursiveTag(intptr_t value) {
    return value <= kRecursiveTagBase && value > kRecursiveTagBase - kRecursiveSlots;
}

// The recursive slot of a mutex, claimed at its first use; null when none is free.
RecursiveSlot* Recursive(pthread_mutex_t* mutex) {
    for (;;) {
        const intptr_t value = Load(mutex);
        if (IsRecursiveTag(value))
            return &g_recursive[kRecursiveTagBase - value];
        if (value != kRecursiveInitializer)
            return nullptr;
        for (int i = 0; i < kRecursiveSlots; ++i) {
            if (::InterlockedCompareExchange(&g_recursive[i].used, 1, 0) != 0)
                continue;
            g_recursive[i].lock = SRWLOCK_INIT;
            g_recursive[i].owner = 0;
            g_recursive[i].depth = 0;
            if (Exchange(mutex, kRecursiveInitializer, kRecursiveTagBase - i))
                return &g_recursive[i];
            ::InterlockedExchange(&g_recursive[i].used, 0); // another thread claimed one first
            break;
        }
        if (Load(mutex) == kRecursiveInitializer)
            return nullptr; // every slot taken
    }
}

// The SRW lock in a plain mutex's word; a static initializer becomes an unlocked lock.
PSRWLOCK Plain(pthread_mutex_t* mutex) {
    const intptr_t value = Load(mutex);
    if (value == kNormalInitializer || value == kErrorCheckInitializer)
        Exchange(mutex, value, 0);
    static_assert(sizeof(SRWLOCK) == sizeof(pthread_mutex_t));
    return reinterpret_cast<PSRWLOCK>(mutex);
}

bool IsRecursive(pthread_mutex_t* mutex) {
    const intptr_t value = Load(mutex);
    return value == kRecursiveInitializer || IsRecursiveTag(value);
}

// ---- Time ----------------------------------------------------------------------------------

constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000LL;

std::int64_t NowRealtime100ns() {
    using Precise = VOID(WINAPI*)(LPFILETIME);
    static const auto precise = reinterpret_cast<Precise>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    FILETIME now;
    if (precise)
        precise(&now);
    else
        ::GetSystemTimeAsFileTime(&now);
    return (static_cast<std::int64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) -
           kUnixEpochIn100ns;
}

// Milliseconds from now to an absolute time of the realtime clock, rounded up.
DWORD MillisecondsUntil(const struct timespec* deadline) {
    const std::int64_t target =
        static_cast<std::int64_t>(deadline->tv_sec) * 10000000 + deadline->tv_nsec / 100;
    const std::int64_t left = target - NowRealtime100ns();
    if (left <= 0)
        return 0;
    const std::int64_t ms = (left + 9999) / 10000;
    return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// ---- Keys ----------------------------------------------------------------------------------

struct KeySlot {
    DWORD index;
    void (*destructor)(void*);
    bool used;
};
KeySlot g_keys[kKeySlots];

// A value set with a destructor: the module hands it over when its thread ends or at unload.
struct Value {
    DWORD thread;
    pthread_key_t key;
    void* value;
    Value* next;
};
SRWLOCK g_registry = SRWLOCK_INIT; // the keys and the values
Value* g_values = nullptr;

bool ValidKey(pthread_key_t key) {
    return key < kKeySlots && g_keys[key].used;
}

// Takes the values of one thread (or of every thread) out of the list.
Value* TakeValues(bool everyThread, DWORD thread) {
    Value* taken = nullptr;
    ::AcquireSRWLockExclusive(&g_registry);
    for (Value** link = &g_values; *link;) {
        Value* v = *link;
        if (everyThread || v->thread == thread) {
            *link = v->next;
            v->next = taken;
            taken = v;
        } else {
            link = &v->next;
        }
    }
    ::ReleaseSRWLockExclusive(&g_registry);
    return taken;
}

void Destroy(Value* values, bool clearSlots) {
    while (values) {
        Value* v = values;
        values = v->next;
        void (*destructor)(void*) = nullptr;
        ::AcquireSRWLockShared(&g_registry);
        if (ValidKey(v->key)) {
            destructor = g_keys[v->key].destructor;
            if (clearSlots)
                ::TlsSetValue(g_keys[v->key].index, nullptr);
        }
        ::ReleaseSRWLockShared(&g_registry);
        if (destructor && v->value)
            destructor(v->value);
        ::HeapFree(::GetProcessHeap(), 0, v);
    }
}

// ---- Threads -------------------------------------------------------------------------------

struct ThreadSlot {
    DWORD id;
    HANDLE handle;
    void* result;
    bool used;
};
ThreadSlot g_threads[kThreadSlots];
SRWLOCK g_threadTable = SRWLOCK_INIT;

struct Start {
    void* (*body)(void*);
    void* argument;
    HMODULE module;
};

void StoreResult(DWORD id, void* result) {
    ::AcquireSRWLockExclusive(&g_threadTable);
    for (ThreadSlot& slot : g_threads)
        if (slot.used && slot.id == id)
            slot.result = result;
    ::ReleaseSRWLockExclusive(&g_threadTable);
}

DWORD WINAPI Trampoline(void* given) {
    const Start start = *static_cast<Start*>(given);
    ::HeapFree(::GetProcessHeap(), 0, given);
    StoreResult(::GetCurrentThreadId(), start.body(start.argument));
    // The module stays mapped until this thread's last instruction, which is the system's.
    ::FreeLibraryAndExitThread(start.module, 0);
}

// Removes a started thread from the table; its handle, or null when it is not there.
HANDLE TakeThread(pthread_t thread, void** result) {
    HANDLE handle = nullptr;
    ::AcquireSRWLockExclusive(&g_threadTable);
    for (ThreadSlot& slot : g_threads) {
        if (slot.used && slot.id == thread) {
            handle = slot.handle;
            if (result)
                *result = slot.result;
            slot.used = false;
            break;
        }
    }
    ::ReleaseSRWLockExclusive(&g_threadTable);
    return handle;
}

// ---- Once ----------------------------------------------------------------------------------

SRWLOCK g_onceLock = SRWLOCK_INIT;
CONDITION_VARIABLE g_onceDone = CONDITION_VARIABLE_INIT;
constexpr long kOnceRunning = 1;
constexpr long kOnceDone = 2;

void FinishOnce(pthread_once_t* once, long state) {
    ::AcquireSRWLockExclusive(&g_onceLock);
    ::InterlockedExchange(once, state);
    ::ReleaseSRWLockExclusive(&g_onceLock);
    ::WakeAllConditionVariable(&g_onceDone);
}

// ---- The module's end ----------------------------------------------------------------------

// After the module's static destructors (registered before any of them, so it runs last):
// hands every value left to its destructor, gives the slots back and frees the C++ runtime's
// exception pool (some 70 kB a load otherwise). At process exit nothing is freed: the system
// has ended the other threads wherever they were.
void ReleaseModuleThreadState() {
    if (os::detail::ProcessEnding())
        return;
    Destroy(TakeValues(true, 0), false);
    ::AcquireSRWLockExclusive(&g_registry);
    for (KeySlot& slot : g_keys) {
        if (slot.used)
            ::TlsFree(slot.index);
        slot.used = false;
    }
    ::ReleaseSRWLockExclusive(&g_registry);
    ::AcquireSRWLockExclusive(&g_threadTable);
    for (ThreadSlot& slot : g_threads) {
        if (slot.used)
            ::CloseHandle(slot.handle);
        slot.used = false;
    }
    ::ReleaseSRWLockExclusive(&g_threadTable);
    __gnu_cxx::__freeres();
}

struct ReleaseAtUnload {
    ReleaseAtUnload() { std::atexit(ReleaseModuleThreadState); }
};
// The first static constructor of the module, so its atexit entry is the last to run.
__attribute__((init_priority(101))) ReleaseAtUnload g_releaseAtUnload;

void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_DETACH)
        Destroy(TakeValues(false, ::GetCurrentThreadId()), true);
}

} // namespace

extern "C" __attribute__((section(".CRT$XLX"), used))
const PIMAGE_TLS_CALLBACK velarv_thread_runtime_callback = OnThreadEvent;

extern "C" {

// ---- Mutexes -------------------------------------------------------------------------------

int pthread_mutexattr_init(pthread_mutexattr_t* attr) {
    *attr = PTHREAD_MUTEX_DEFAULT;
    return 0;
}

int pthread_mutexattr_destroy(pthread_mutexattr_t*) {
    return 0;
}

int pthread_mutexattr_settype(pthread_mutexattr_t* attr, int type) {
    if (type != PTHREAD_MUTEX_NORMAL && type != PTHREAD_MUTEX_ERRORCHECK &&
        type != PTHREAD_MUTEX_RECURSIVE)
        return EINVAL;
    *attr = static_cast<pthread_mutexattr_t>(type);
    return 0;
}

int pthread_mutexattr_gettype(const pthread_mutexattr_t* attr, int* type) {
    *type = static_cast<int>(*attr);
    return 0;
}

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) {
    *mutex = attr && *attr == PTHREAD_MUTEX_RECURSIVE ? kRecursiveInitializer : 0;
    return 0;
}

int pthread_mutex_destroy(pthread_mutex_t* mutex) {
    const intptr_t value = Load(mutex);
    if (IsRecursiveTag(value)) {
        RecursiveSlot& slot = g_recursive[kRecursiveTagBase - value];
        if (slot.depth != 0)
            return EBUSY;
        *mutex = kNormalInitializer;
        ::InterlockedExchange(&slot.used, 0);
        return 0;
    }
    if (value != kNormalInitializer && value != kErrorCheckInitializer &&
        value != kRecursiveInitializer) {
        if (!::TryAcquireSRWLockExclusive(Plain(mutex)))
            return EBUSY;
        ::ReleaseSRWLockExclusive(Plain(mutex));
    }
    *mutex = kNormalInitializer;
    return 0;
}

// Takes the mutex, waiting for it when `wait`, else EBUSY when another thread holds it.
static inline int Acquire(pthread_mutex_t* mutex, bool wait) {
    if (IsRecursive(mutex)) {
        RecursiveSlot* slot = Recursive(mutex);
        if (!slot)
            return EAGAIN;
        const DWORD self = ::GetCurrentThreadId();
        if (slot->owner != self) {
            if (wait)
                ::AcquireSRWLockExclusive(&slot->lock);
            else if (!::TryAcquireSRWLockExclusive(&slot->lock))
                return EBUSY;
            slot->owner = self;
        }
        ++slot->depth;
        return 0;
    }
    if (!wait)
        return ::TryAcquireSRWLockExclusive(Plain(mutex)) ? 0 : EBUSY;
    ::AcquireSRWLockExclusive(Plain(mutex));
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
    return Acquire(mutex, true);
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    return Acquire(mutex, false);
}

int pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* deadline) {
    for (;;) {
        const int rc = pthread_mutex_trylock(mutex);
        if (rc != EBUSY)
            return rc;
        if (MillisecondsUntil(deadline) == 0)
            return ETIMEDOUT;
        ::Sleep(1);
    }
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
    if (IsRecursive(mutex)) {
        RecursiveSlot* slot = Recursive(mutex);
        if (!slot || slot->owner != ::GetCurrentThreadId() || slot->depth == 0)
            return EPERM;
        if (--slot->depth == 0) {
            slot->owner = 0;
            ::ReleaseSRWLockExclusive(&slot->lock);
        }
        return 0;
    }
    ::ReleaseSRWLockExclusive(Plain(mutex));
    return 0;
}

// ---- Condition variables -------------------------------------------------------------------

int pthread_condattr_init(pthread_condattr_t* attr) {
    *attr = 0;
    return 0;
}

int pthread_condattr_destroy(pthread_condattr_t*) {
    return 0;
}

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t*) {
    *cond = 0;
    return 0;
}

int pthread_cond_destroy(pthread_cond_t* cond) {
    *cond = kNormalInitializer;
    return 0;
}

static PCONDITION_VARIABLE Condition(pthread_cond_t* cond) {
    const intptr_t value = Load(cond);
    if (value == kNormalInitializer)
        Exchange(cond, value, 0);
    static_assert(sizeof(CONDITION_VARIABLE) == sizeof(pthread_cond_t));
    return reinterpret_cast<PCONDITION_VARIABLE>(cond);
}

static int WaitFor(pthread_cond_t* cond, pthread_mutex_t* mutex, DWORD ms) {
    if (IsRecursive(mutex))
        return EINVAL; // a system condition variable sleeps on an SRW lock only
    if (::SleepConditionVariableSRW(Condition(cond), Plain(mutex), ms, 0))
        return 0;
    return ::GetLastError() == ERROR_TIMEOUT ? ETIMEDOUT : EINVAL;
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    return WaitFor(cond, mutex, INFINITE);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* deadline) {
    return WaitFor(cond, mutex, MillisecondsUntil(deadline));
}

int pthread_cond_signal(pthread_cond_t* cond) {
    ::WakeConditionVariable(Condition(cond));
    return 0;
}

int pthread_cond_broadcast(pthread_cond_t* cond) {
    ::WakeAllConditionVariable(Condition(cond));
    return 0;
}

// ---- Once ----------------------------------------------------------------------------------

int pthread_once(pthread_once_t* once, void (*body)(void)) {
    if (::InterlockedCompareExchange(once, 0, 0) == kOnceDone)
        return 0;
    if (::InterlockedCompareExchange(once, kOnceRunning, 0) == 0) {
        try {
            body();
        } catch (...) {
            FinishOnce(once, 0); // not done: the next caller tries again
            throw;
        }
        FinishOnce(once, kOnceDone);
        return 0;
    }
    ::AcquireSRWLockExclusive(&g_onceLock);
    while (::InterlockedCompareExchange(once, 0, 0) == kOnceRunning)
        ::SleepConditionVariableSRW(&g_onceDone, &g_onceLock, INFINITE, 0);
    ::ReleaseSRWLockExclusive(&g_onceLock);
    // Ended by an exception meanwhile: this caller runs it.
    return ::InterlockedCompareExchange(once, 0, 0) == kOnceDone ? 0 : pthread_once(once, body);
}

// ---- Keys ----------------------------------------------------------------------------------

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    const DWORD index = ::TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES)
        return EAGAIN;
    ::AcquireSRWLockExclusive(&g_registry);
    for (pthread_key_t k = 0; k < kKeySlots; ++k) {
        if (!g_keys[k].used) {
            g_keys[k] = KeySlot{index, destructor, true};
            ::ReleaseSRWLockExclusive(&g_registry);
            *key = k;
            return 0;
        }
    }
    ::ReleaseSRWLockExclusive(&g_registry);
    ::TlsFree(index);
    return EAGAIN;
}

int pthread_key_delete(pthread_key_t key) {
    ::AcquireSRWLockExclusive(&g_registry);
    if (!ValidKey(key)) {
        ::ReleaseSRWLockExclusive(&g_registry);
        return EINVAL;
    }
    ::TlsFree(g_keys[key].index);
    g_keys[key].used = false;
    for (Value** link = &g_values; *link;) {
        Value* v = *link;
        if (v->key == key) {
            *link = v->next;
            ::HeapFree(::GetProcessHeap(), 0, v);
        } else {
            link = &v->next;
        }
    }
    ::ReleaseSRWLockExclusive(&g_registry);
    return 0;
}

void* pthread_getspecific(pthread_key_t key) {
    return ValidKey(key) ? ::TlsGetValue(g_keys[key].index) : nullptr;
}

int pthread_setspecific(pthread_key_t key, const void* value) {
    const DWORD self = ::GetCurrentThreadId();
    Value* fresh = nullptr;
    ::AcquireSRWLockExclusive(&g_registry);
    if (!ValidKey(key)) {
        ::ReleaseSRWLockExclusive(&g_registry);
        return EINVAL;
    }
    Value** link = &g_values;
    while (*link && !((*link)->thread == self && (*link)->key == key))
        link = &(*link)->next;
    if (*link && !value) {
        Value* gone = *link;
        *link = gone->next;
        ::HeapFree(::GetProcessHeap(), 0, gone);
    } else if (*link) {
        (*link)->value = const_cast<void*>(value);
    } else if (value && g_keys[key].destructor) {
        fresh = static_cast<Value*>(::HeapAlloc(::GetProcessHeap(), 0, sizeof(Value)));
        if (!fresh) {
            ::ReleaseSRWLockExclusive(&g_registry);
            return ENOMEM;
        }
        *fresh = Value{self, key, const_cast<void*>(value), g_values};
        g_values = fresh;
    }
    const BOOL stored = ::TlsSetValue(g_keys[key].index, const_cast<void*>(value));
    ::ReleaseSRWLockExclusive(&g_registry);
    return stored ? 0 : ENOMEM;
}

// ---- Threads -------------------------------------------------------------------------------

pthread_t pthread_self(void) {
    return ::GetCurrentThreadId();
}

int pthread_equal(pthread_t a, pthread_t b) {
    return a == b;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*),
                   void* argument) {
    if (attr)
        return EINVAL; // only the default attributes
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<LPCWSTR>(&Trampoline), &module))
        return EAGAIN;
    auto* start = static_cast<Start*>(::HeapAlloc(::GetProcessHeap(), 0, sizeof(Start)));
    if (!start) {
        ::FreeLibrary(module);
        return EAGAIN;
    }
    *start = Start{body, argument, module};
    ::AcquireSRWLockExclusive(&g_threadTable);
    ThreadSlot* slot = nullptr;
    for (ThreadSlot& s : g_threads)
        if (!s.used && !slot)
            slot = &s;
    HANDLE handle = nullptr;
    DWORD id = 0;
    if (slot)
        handle = ::CreateThread(nullptr, 0, &Trampoline, start, CREATE_SUSPENDED, &id);
    if (handle)
        *slot = ThreadSlot{id, handle, nullptr, true};
    ::ReleaseSRWLockExclusive(&g_threadTable);
    if (!handle) {
        ::HeapFree(::GetProcessHeap(), 0, start);
        ::FreeLibrary(module);
        return EAGAIN;
    }
    *thread = id;
    ::ResumeThread(handle);
    return 0;
}

int pthread_join(pthread_t thread, void** result) {
    if (thread == ::GetCurrentThreadId())
        return EDEADLK;
    HANDLE handle = nullptr;
    ::AcquireSRWLockShared(&g_threadTable);
    for (ThreadSlot& slot : g_threads)
        if (slot.used && slot.id == thread)
            handle = slot.handle;
    ::ReleaseSRWLockShared(&g_threadTable);
    if (!handle)
        return ESRCH;
    ::WaitForSingleObject(handle, INFINITE);
    handle = TakeThread(thread, result);
    if (handle)
        ::CloseHandle(handle);
    return 0;
}

int pthread_detach(pthread_t thread) {
    HANDLE handle = TakeThread(thread, nullptr);
    if (!handle)
        return ESRCH;
    ::CloseHandle(handle);
    return 0;
}

// std::thread::hardware_concurrency.
int pthread_num_processors_np(void) {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
}

int sched_yield(void) {
    ::SwitchToThread();
    return 0;
}

// ---- Time ----------------------------------------------------------------------------------

int __cdecl clock_gettime(clockid_t clock, struct timespec* time) {
    std::int64_t ticks100ns;
    if (clock == CLOCK_REALTIME) {
        ticks100ns = NowRealtime100ns();
    } else if (clock == CLOCK_MONOTONIC) {
        LARGE_INTEGER counter, frequency;
        ::QueryPerformanceFrequency(&frequency);
        ::QueryPerformanceCounter(&counter);
        time->tv_sec = static_cast<time_t>(counter.QuadPart / frequency.QuadPart);
        time->tv_nsec = static_cast<long>((counter.QuadPart % frequency.QuadPart) * 1000000000 /
                                          frequency.QuadPart);
        return 0;
    } else {
        errno = EINVAL;
        return -1;
    }
    time->tv_sec = static_cast<time_t>(ticks100ns / 10000000);
    time->tv_nsec = static_cast<long>(ticks100ns % 10000000 * 100);
    return 0;
}

int __cdecl nanosleep(const struct timespec* request, struct timespec* remain) {
    if (request->tv_sec < 0 || request->tv_nsec < 0 || request->tv_nsec >= 1000000000) {
        errno = EINVAL;
        return -1;
    }
    const std::int64_t ms = static_cast<std::int64_t>(request->tv_sec) * 1000 +
                            (request->tv_nsec + 999999) / 1000000;
    ::Sleep(ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms));
    if (remain)
        *remain = timespec{};
    return 0;
}

} // extern "C"
