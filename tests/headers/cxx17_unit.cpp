// Both public headers as a C++17 program includes them: the same layout as the C unit sees,
// and the constants usable in constant expressions.
#include <llusbrv/llusbrv.h>
#include <tnvelarv/tnobject.h>

#include "headers_units.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

static_assert(__cplusplus == 201703L, "this unit is compiled as C++17");
static_assert(TNOPEN_RESULT_LENGTH == 84 && TNINFO_REPLY_LENGTH == 68);
static_assert(std::is_standard_layout_v<TNINFO_REPLY> && std::is_trivially_copyable_v<TNOPEN>);

extern "C" std::uint16_t CxxCloseThroughPointers(std::uint16_t* read) {
    // Function pointers of the types a host that loads the library by name uses.
    const PFN_TNRDOBJECT readObject = TNRDOBJECT;
    const PFN_TNWROBJECT writeObject = TNWROBJECT;
    const PFN_TNSETEVENT setEvent = TNSETEVENT;
    TNOBJECT record{};
    record.length = TNCLOSE_LENGTH;
    record.group = TNGROUP_DRIVER;
    record.identifier = TNID_CLOSE;
    const std::uint16_t closed = writeObject(&record);
    *read = readObject(&record);
    return setEvent(nullptr) == TNERR_OK ? closed : 0xFFFF;
}

extern "C" size_t CxxLayout(size_t* values, size_t count) {
    const std::array<std::size_t, 19> layout{
        sizeof(TNOBJECT),
        sizeof(TNOPEN),
        offsetof(TNOPEN, device_index),
        offsetof(TNOPEN, short_name),
        offsetof(TNOPEN, special_name),
        sizeof(TNOPEN_RESULT),
        offsetof(TNOPEN_RESULT, text),
        sizeof(TNINFO_REPLY),
        offsetof(TNINFO_REPLY, device_index),
        offsetof(TNINFO_REPLY, device_ids),
        offsetof(TNINFO_REPLY, family),
        offsetof(TNINFO_REPLY, product_names),
        TNERR_OK,
        TNERR_NO_OBJECT,
        TNERR_TX_FULL,
        TNERR_CHANNEL_OPEN,
        static_cast<std::size_t>(-LLUSBRV_ERR_FIRMWARE),
        LLUSBRV_HWSWINFO_FIRMWARE_CODE,
        sizeof(PFN_LLUSBRV_GETHWSWINFO),
    };
    std::memcpy(values, layout.data(),
                (count < layout.size() ? count : layout.size()) * sizeof(std::size_t));
    return layout.size();
}
