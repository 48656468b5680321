// The few sd-bus calls the desktop notifications use, looked up in libsystemd.so.0 at run
// time: the driver libraries then load on a system without it and the build needs no
// development package. The declarations follow the library's stable C interface.
#pragma once

#include <cstdint>

extern "C" {
struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;
struct sd_bus_error {
    const char* name;
    const char* message;
    int needFree;
};
}

namespace os::posix {

using SdBusHandler = int (*)(sd_bus_message* message, void* userdata, sd_bus_error* error);

struct SdBusApi {
    int (*openUser)(sd_bus** bus);
    sd_bus* (*flushCloseUnref)(sd_bus* bus);
    int (*isOpen)(sd_bus* bus);
    int (*getFd)(sd_bus* bus);
    int (*getEvents)(sd_bus* bus);
    int (*getTimeout)(sd_bus* bus, std::uint64_t* usec);
    int (*process)(sd_bus* bus, sd_bus_message** message);
    int (*wait)(sd_bus* bus, std::uint64_t usec);
    int (*requestName)(sd_bus* bus, const char* name, std::uint64_t flags);
    int (*getUniqueName)(sd_bus* bus, const char** name);
    int (*addObject)(sd_bus* bus, sd_bus_slot** slot, const char* path, SdBusHandler handler,
                     void* userdata);
    int (*matchSignal)(sd_bus* bus, sd_bus_slot** slot, const char* sender, const char* path,
                       const char* interface, const char* member, SdBusHandler handler,
                       void* userdata);
    int (*newMethodCall)(sd_bus* bus, sd_bus_message** message, const char* destination,
                         const char* path, const char* interface, const char* member);
    int (*newMethodReturn)(sd_bus_message* call, sd_bus_message** message);
    int (*append)(sd_bus_message* message, const char* types, ...);
    int (*openContainer)(sd_bus_message* message, char type, const char* contents);
    int (*closeContainer)(sd_bus_message* message);
    int (*read)(sd_bus_message* message, const char* types, ...);
    int (*enterContainer)(sd_bus_message* message, char type, const char* contents);
    int (*exitContainer)(sd_bus_message* message);
    int (*call)(sd_bus* bus, sd_bus_message* message, std::uint64_t usec, sd_bus_error* error,
                sd_bus_message** reply);
    int (*send)(sd_bus* bus, sd_bus_message* message, std::uint64_t* cookie);
    int (*replyMethodReturn)(sd_bus_message* call, const char* types, ...);
    int (*emitSignal)(sd_bus* bus, const char* path, const char* interface, const char* member,
                      const char* types, ...);
    int (*isMethodCall)(sd_bus_message* message, const char* interface, const char* member);
    const char* (*getSender)(sd_bus_message* message);
    sd_bus_message* (*messageUnref)(sd_bus_message* message);
    sd_bus_slot* (*slotUnref)(sd_bus_slot* slot);
    void (*errorFree)(sd_bus_error* error);
};

// The calls, or null when libsystemd.so.0 (or one of the calls) is missing. Loaded once and
// kept for the life of the process.
const SdBusApi* SdBus();

// Owns one message reference.
struct SdMessage {
    sd_bus_message* message = nullptr;
    SdMessage() = default;
    SdMessage(const SdMessage&) = delete;
    SdMessage& operator=(const SdMessage&) = delete;
    ~SdMessage() {
        if (message)
            SdBus()->messageUnref(message);
    }
};

} // namespace os::posix
