# Cross-build for Windows (i686) with mingw-w64, POSIX thread model (std::thread, std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VELARV_MINGW_TRIPLE i686-w64-mingw32)

find_program(CMAKE_C_COMPILER ${VELARV_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${VELARV_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${VELARV_MINGW_TRIPLE}-windres REQUIRED)
find_program(VELARV_OBJDUMP ${VELARV_MINGW_TRIPLE}-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${VELARV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows names its DLLs without the "lib" prefix (TnVelaRV.dll, llusbrv.dll). The
# per-language variables win over the platform module's default.
set(CMAKE_SHARED_LIBRARY_PREFIX_C "")
set(CMAKE_SHARED_LIBRARY_PREFIX_CXX "")
set(CMAKE_SHARED_MODULE_PREFIX_C "")
set(CMAKE_SHARED_MODULE_PREFIX_CXX "")

# No 32-bit Wine here: the i686 build's programs are checked statically, not run.
