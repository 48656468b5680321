# Cross-build for Windows (i686) with mingw-w64, POSIX thread model (std::thread, std::mutex).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VELARV_MINGW_TRIPLE i686-w64-mingw32)

include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)

# No 32-bit Wine here: the i686 build's programs are checked statically, not run.
