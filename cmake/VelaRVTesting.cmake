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

# A cross build without an emulator compiles the test programs but cannot run them: each
# program is registered as a test that is skipped with the reason (VELARV_EMULATOR_MISSING,
# from the toolchain file), and the static checks run.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(VELARV_RUN_TESTS OFF)
    if(NOT VELARV_EMULATOR_MISSING)
        set(VELARV_EMULATOR_MISSING "no emulator for ${CMAKE_SYSTEM_PROCESSOR} programs")
    endif()
else()
    set(VELARV_RUN_TESTS ON)
endif()

# _velarv_skipped_test(name [labels]): the test of a program that cannot run in this build.
function(_velarv_skipped_test name)
    add_test(NAME ${name} COMMAND sh -c "echo \"skipped: $1\"; exit 77" sh
                                  "${VELARV_EMULATOR_MISSING}")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
    if(ARGN)
        set_tests_properties(${name} PROPERTIES LABELS "${ARGN}")
    endif()
endfunction()

# Under Wine a process start costs far more than most cases: each test program runs once for
# all its cases, as one ctest test with room for all of them.
set(VELARV_WINE_PROGRAM_TIMEOUT 600 CACHE STRING "Seconds for one test program under Wine")

# One factor for the time limits of the tests that run through the emulator, for a machine
# much slower than this one (the emulated machine of scripts/test.sh win32-vm). Tests with
# limits of their own inside get it as the environment variable of the same name.
set(VELARV_TEST_TIME_SCALE 1 CACHE STRING "Multiplies the time limits of the emulated tests")
if(NOT VELARV_TEST_TIME_SCALE MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "VELARV_TEST_TIME_SCALE must be a whole number from 1: "
                        "'${VELARV_TEST_TIME_SCALE}'")
endif()

# velarv_test_timeout(test seconds): the test's limit, scaled.
function(velarv_test_timeout test seconds)
    math(EXPR limit "${seconds} * ${VELARV_TEST_TIME_SCALE}")
    set_tests_properties(${test} PROPERTIES TIMEOUT ${limit})
endfunction()

# _velarv_uses(<result> <lib> libs...): whether `lib` is among `libs` or what they link.
function(_velarv_uses result lib)
    set(found FALSE)
    set(seen "")
    set(queue ${ARGN})
    while(queue AND NOT found)
        list(POP_FRONT queue item)
        if(item STREQUAL lib)
            set(found TRUE)
        elseif(TARGET ${item} AND NOT item IN_LIST seen)
            list(APPEND seen ${item})
            get_target_property(type ${item} TYPE)
            get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
            if(deps)
                list(APPEND queue ${deps})
            endif()
            if(NOT type STREQUAL "INTERFACE_LIBRARY")
                get_target_property(deps ${item} LINK_LIBRARIES)
                if(deps)
                    list(APPEND queue ${deps})
                endif()
            endif()
        endif()
    endwhile()
    set(${result} ${found} PARENT_SCOPE)
endfunction()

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

# velarv_add_test(name SOURCES ... LIBS ... [LABELS ...] [WINE_HEAP_CHECK]): one gtest
# program. Natively its cases are registered with ctest one by one (listed when ctest starts);
# under Wine the program is one ctest test that runs all its cases. LABELS tsan marks the
# programs that the TSan build runs. WINE_HEAP_CHECK: under Wine, freed memory is poisoned and
# each free checked, and a program whose run makes Wine warn about its heap fails (a use after
# free that reads intact memory by luck elsewhere fails every time here).
#
# ctest runs tests side by side (-j): the cases of one program take turns (a lock named after
# it) and natively each program has a temporary folder of its own (TMPDIR,
# build/<preset>/tmp/<name>), so names that repeat between processes cannot meet. Under Wine
# the registry and the temporary folder are the prefix's: programs that write settings into
# the registry take turns.
function(velarv_add_test name)
    cmake_parse_arguments(T "WINE_HEAP_CHECK" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    # Helpers that every test program may use (tests/common).
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
    velarv_warnings(${name})
    if(T_LABELS)
        _velarv_label_target(${name} ${T_LABELS})
    endif()
    if(NOT VELARV_RUN_TESTS)
        _velarv_skipped_test(${name} ${T_LABELS})
        return()
    endif()
    if(CMAKE_CROSSCOMPILING)
        set(locks ${name})
        _velarv_uses(registry velarv_test_registry ${T_LIBS})
        if(registry)
            list(APPEND locks wine_registry)
        endif()
        # The emulator goes in front of the program; 77 is its word for "cannot run here".
        add_test(NAME ${name} COMMAND ${name})
        set(environment VELARV_TEST_TIME_SCALE=${VELARV_TEST_TIME_SCALE})
        if(T_WINE_HEAP_CHECK)
            list(APPEND environment VELARV_WINEDEBUG=warn+heap)
            set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION ":heap:")
        endif()
        set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK "${locks}"
            ENVIRONMENT "${environment}")
        velarv_test_timeout(${name} ${VELARV_WINE_PROGRAM_TIMEOUT})
        if(T_LABELS)
            set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
        endif()
        return()
    endif()
    set(tmp ${CMAKE_BINARY_DIR}/tmp/${name})
    file(MAKE_DIRECTORY ${tmp})
    set(props RESOURCE_LOCK ${name} ENVIRONMENT "TMPDIR=${tmp}")
    if(T_LABELS)
        list(APPEND props LABELS "${T_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${props})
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
        _velarv_skipped_test(${name} fuzz)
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
