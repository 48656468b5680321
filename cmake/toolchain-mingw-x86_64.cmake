# Cross-build for Windows (x86_64) with mingw-w64, POSIX thread model (std::thread, std::mutex).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELARV_MINGW_TRIPLE x86_64-w64-mingw32)

include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)

# Test programs run under 64-bit Wine, each build with its own prefix (see scripts/wine-env.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh
    ${CMAKE_BINARY_DIR}/wine)
