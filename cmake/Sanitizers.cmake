# Whole-build instrumentation, chosen at configure time:
#   -DVELARV_SANITIZE=address,undefined   ASan + UBSan (gcc or clang)
#   -DVELARV_SANITIZE=thread              TSan (run the tests labelled "tsan")
#   -DVELARV_FUZZ=ON                      libFuzzer targets (clang); ASan + UBSan unless
#                                         VELARV_SANITIZE says otherwise
set(VELARV_SANITIZE "" CACHE STRING "Sanitizers for every target (address,undefined or thread)")
option(VELARV_FUZZ "Build the fuzz targets with libFuzzer (clang only)" OFF)
set(VELARV_FUZZ_SECONDS 20 CACHE STRING "Run time of each fuzz target's ctest test with VELARV_FUZZ")

if(VELARV_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "VELARV_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
    endif()
    if(VELARV_SANITIZE STREQUAL "")
        set(VELARV_SANITIZE address,undefined)
    endif()
    # Coverage instrumentation everywhere; only the fuzz programs link the fuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(NOT VELARV_SANITIZE STREQUAL "")
    if(WIN32)
        message(FATAL_ERROR "VELARV_SANITIZE is for the native build")
    endif()
    # A finding fails the test: UBSan aborts instead of printing and carrying on.
    add_compile_options(-fsanitize=${VELARV_SANITIZE} -fno-sanitize-recover=all
                        -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=${VELARV_SANITIZE} -fno-sanitize-recover=all)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT VELARV_FUZZ AND NOT VELARV_SANITIZE MATCHES "thread")
        # clang links its sanitizer runtime statically into programs only, so a shared
        # library linked with --no-undefined would miss its symbols; the shared runtime
        # serves both (gcc does this by default). Not for TSan: its shared runtime starts
        # too late for libstdc++'s initialisers (crash in __cxa_atexit); use gcc there.
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                        OUTPUT_VARIABLE VELARV_SANITIZER_RUNTIME_DIR
                        OUTPUT_STRIP_TRAILING_WHITESPACE)
        add_link_options(-shared-libsan -Wl,-rpath,${VELARV_SANITIZER_RUNTIME_DIR})
    endif()
endif()
