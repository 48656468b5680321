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
    const std::array<std::size_t, 19> layout{HEADERS_LAYOUT};
    std::memcpy(values, layout.data(),
                (count < layout.size() ? count : layout.size()) * sizeof(std::size_t));
    return layout.size();
}
