# Cross-build for Windows (i686) with mingw-w64, POSIX thread model (std::thread, std::mutex).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VELARV_MINGW_TRIPLE i686-w64-mingw32)

include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)

# Test programs run under 32-bit Wine in a 32-bit prefix of the build's own (see
# scripts/wine-env.sh). Where this machine cannot run 32-bit programs the build has no
# emulator: the programs are compiled, and each test says why it did not run.
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-env.sh --win32 check
                OUTPUT_VARIABLE VELARV_EMULATOR_MISSING RESULT_VARIABLE velarv_wine32_check
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(velarv_wine32_check EQUAL 0)
    set(VELARV_EMULATOR_MISSING "")
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh --win32
        ${CMAKE_BINARY_DIR}/wine)
endif()
