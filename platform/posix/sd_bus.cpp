/*
 * Resolves the sd-bus entry points from libsystemd.so.0 at run time into one function table shared
 * by the whole process. SdBus runs Load once through a function-local static and returns the same
 * pointer on every call, null when the library or any listed symbol is missing. Callers must test
 * for null before using a member.
 */
#include "sd_bus.h"

#include <dlfcn.h>

namespace os::posix {
namespace {

// Casts the dlsym result to the field's function-pointer type and reports whether the symbol
// exists.
template <typename Fn> bool Find(void* library, const char* name, Fn& target) {
    target = reinterpret_cast<Fn>(::dlsym(library, name));
    return target != nullptr;
}

const SdBusApi* Load() {
    // Never closed: buses opened through it may live until the process ends.
    void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return nullptr;
    // Static so the returned pointer stays valid for the process; filled only by the single Load
    // that SdBus runs.
    static SdBusApi api;
    // The && chain stops at the first missing symbol; the rest stay unset, but null is returned
    // then, so no partial table is handed out.
    const bool found =
        Find(library, "sd_bus_open_user", api.openUser) &&
        Find(library, "sd_bus_flush_close_unref", api.flushCloseUnref) &&
        Find(library, "sd_bus_is_open", api.isOpen) && Find(library, "sd_bus_get_fd", api.getFd) &&
        Find(library, "sd_bus_get_events", api.getEvents) &&
        Find(library, "sd_bus_get_timeout", api.getTimeout) &&
        Find(library, "sd_bus_process", api.process) && Find(library, "sd_bus_wait", api.wait) &&
        Find(library, "sd_bus_request_name", api.requestName) &&
        Find(library, "sd_bus_get_unique_name", api.getUniqueName) &&
        Find(library, "sd_bus_add_object", api.addObject) &&
        Find(library, "sd_bus_match_signal", api.matchSignal) &&
        Find(library, "sd_bus_message_new_method_call", api.newMethodCall) &&
        Find(library, "sd_bus_message_new_method_return", api.newMethodReturn) &&
        Find(library, "sd_bus_message_append", api.append) &&
        Find(library, "sd_bus_message_open_container", api.openContainer) &&
        Find(library, "sd_bus_message_close_container", api.closeContainer) &&
        Find(library, "sd_bus_message_read", api.read) &&
        Find(library, "sd_bus_message_enter_container", api.enterContainer) &&
        Find(library, "sd_bus_message_exit_container", api.exitContainer) &&
        Find(library, "sd_bus_call", api.call) && Find(library, "sd_bus_send", api.send) &&
        Find(library, "sd_bus_reply_method_return", api.replyMethodReturn) &&
        Find(library, "sd_bus_emit_signal", api.emitSignal) &&
        Find(library, "sd_bus_message_is_method_call", api.isMethodCall) &&
        Find(library, "sd_bus_message_get_sender", api.getSender) &&
        Find(library, "sd_bus_message_unref", api.messageUnref) &&
        Find(library, "sd_bus_slot_unref", api.slotUnref) &&
        Find(library, "sd_bus_error_free", api.errorFree);
    return found ? &api : nullptr;
}

} // namespace

const SdBusApi* SdBus() {
    // Initialised once and thread-safely; a failed load is cached too and never retried.
    static const SdBusApi* api = Load();
    return api;
}

} // namespace os::posix
