# Cross-build for Windows (i686) with mingw-w64, POSIX thread model (std::thread, std::mutex).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VELARV_MINGW_TRIPLE i686-w64-mingw32)

include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)

# Test programs run under 32-bit Wine in a 32-bit prefix of the build's own (see
# scripts/wine-env.sh). Where this machine cannot run 32-bit programs the build has no
# emulator: the programs are compiled, and each test says why it did not run.
# VELARV_WIN32_TESTS=ON sets the emulator all the same, for a tree whose tests run on a
# machine that can and sees the tree at the same path (scripts/test.sh win32-vm); the build
# then runs nothing through it (VELARV_EMULATOR_ELSEWHERE).
set(VELARV_WIN32_TESTS AUTO CACHE STRING
    "Run the test programs under 32-bit Wine: AUTO where this machine can, ON always")
set_property(CACHE VELARV_WIN32_TESTS PROPERTY STRINGS AUTO ON)
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-env.sh --win32 check
                OUTPUT_VARIABLE VELARV_EMULATOR_MISSING RESULT_VARIABLE velarv_wine32_check
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(VELARV_EMULATOR_ELSEWHERE OFF)
if(NOT velarv_wine32_check EQUAL 0 AND VELARV_WIN32_TESTS STREQUAL "ON")
    set(VELARV_EMULATOR_ELSEWHERE ON)
endif()
if(velarv_wine32_check EQUAL 0 OR VELARV_EMULATOR_ELSEWHERE)
    set(VELARV_EMULATOR_MISSING "")
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh --win32
        ${CMAKE_BINARY_DIR}/wine)
endif()
