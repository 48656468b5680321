// The factor of the test programs' own time limits on a slower machine.
#pragma once

#include <cstdlib>

namespace velarv_test {

// VELARV_TEST_TIME_SCALE, the build's setting that ctest passes on to the programs under the
// emulator (an emulated machine is some ten times slower): a whole number from 1 to 100;
// unset or anything else: 1.
inline long TimeScale() {
    const char* text = std::getenv("VELARV_TEST_TIME_SCALE");
    if (!text)
        return 1;
    char* end = nullptr;
    const long scale = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && scale >= 1 && scale <= 100 ? scale : 1;
}

} // namespace velarv_test
