set(VELARV_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

# GoogleTest: the system package for the plain native build; built from Debian's googletest
# sources when cross-compiling (the mingw test programs link their own copy) and in the
# sanitizer builds (so gtest itself is instrumented too).
if(CMAKE_CROSSCOMPILING OR NOT VELARV_SANITIZE STREQUAL "")
    set(VELARV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "googletest sources")
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(${VELARV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    foreach(lib gtest gtest_main gmock gmock_main)
        if(NOT TARGET GTest::${lib})
            add_library(GTest::${lib} ALIAS ${lib})
        endif()
    endforeach()
else()
    find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# A cross build without an emulator (i686: no 32-bit Wine here) compiles the test programs
# but cannot run them, so it registers none; its ctest runs the static checks only.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(VELARV_RUN_TESTS OFF)
else()
    set(VELARV_RUN_TESTS ON)
endif()

# Test programs that belong to a label ("tsan", "fuzz") are also collected in a target
# velarv_<label>_tests, so a build can make just those: cmake --build . --target velarv_tsan_tests
function(_velarv_label_target target)
    foreach(label ${ARGN})
        if(NOT TARGET velarv_${label}_tests)
            add_custom_target(velarv_${label}_tests)
        endif()
        add_dependencies(velarv_${label}_tests ${target})
    endforeach()
endfunction()

# velarv_add_test(name SOURCES ... LIBS ... [LABELS ...]): one gtest program, its cases
# registered with ctest one by one (listed when ctest starts, so under Wine too).
# LABELS tsan marks the programs that the TSan build runs.
function(velarv_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    velarv_warnings(${name})
    set(props "")
    if(T_LABELS)
        set(props PROPERTIES LABELS "${T_LABELS}")
        _velarv_label_target(${name} ${T_LABELS})
    endif()
    if(NOT VELARV_RUN_TESTS)
        return()
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# velarv_add_fuzzer(fuzz_<what> SOURCES ... LIBS ... [CORPUS dir]): a libFuzzer target, the
# sources define LLVMFuzzerTestOneInput. With VELARV_FUZZ its ctest test (label "fuzz") fuzzes
# for VELARV_FUZZ_SECONDS from the seed corpus; otherwise the program is built with a plain
# main that replays the seeds and a fixed set of generated inputs, so every build (sanitizers
# and Wine included) runs the target as a regression test.
function(velarv_add_fuzzer name)
    cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    velarv_warnings(${name})
    _velarv_label_target(${name} fuzz)
    if(NOT VELARV_RUN_TESTS AND NOT VELARV_FUZZ)
        target_sources(${name} PRIVATE ${VELARV_CMAKE_DIR}/fuzz_main.cpp)
        return()
    endif()
    set(seeds "")
    if(F_CORPUS)
        get_filename_component(seeds ${F_CORPUS} ABSOLUTE)
    endif()
    if(VELARV_FUZZ)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        # The first directory collects what the fuzzer finds; the seeds stay untouched.
        set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
        file(MAKE_DIRECTORY ${work})
        add_test(NAME ${name} COMMAND ${name} -max_total_time=${VELARV_FUZZ_SECONDS}
                 -rss_limit_mb=2048 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-
                 ${work} ${seeds})
        math(EXPR limit "${VELARV_FUZZ_SECONDS} * 3 + 60")
        set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
    else()
        target_sources(${name} PRIVATE ${VELARV_CMAKE_DIR}/fuzz_main.cpp)
        add_test(NAME ${name} COMMAND ${name} ${seeds})
        set_tests_properties(${name} PROPERTIES LABELS fuzz)
    endif()
endfunction()

if(WIN32)
    include(VelaRVExports)
endif()
