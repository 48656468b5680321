# VELARV_DPKG_BUILDFLAGS: compile and link with the flags of Debian's packaging policy
# (dpkg-buildflags), with every hardening feature on: stack protector, fortified functions,
# read-only relocations bound at start-up, control-flow protection.
option(VELARV_DPKG_BUILDFLAGS "Build with dpkg-buildflags (hardening=+all)" OFF)
if(NOT VELARV_DPKG_BUILDFLAGS)
    return()
endif()
find_program(VELARV_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)
foreach(name CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${VELARV_DPKG_BUILDFLAGS_PROGRAM} --get ${name}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
        OUTPUT_VARIABLE dpkg_${name} OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${name} failed")
    endif()
endforeach()
# The C preprocessor flags go to both compilers, as debhelper's cmake build does.
string(APPEND CMAKE_C_FLAGS " ${dpkg_CPPFLAGS} ${dpkg_CFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${dpkg_CPPFLAGS} ${dpkg_CXXFLAGS}")
foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${dpkg_LDFLAGS}")
endforeach()
message(STATUS "dpkg-buildflags: ${dpkg_CPPFLAGS} | ${dpkg_CXXFLAGS} | ${dpkg_LDFLAGS}")
