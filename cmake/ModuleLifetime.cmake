# velarv_shared_library_lifetime(target): a shared library that a host may load and unload any
# number of times, and whose threads may outlive a host's unload.
#
# Windows: each of its threads holds the DLL itself (os::Thread), and the POSIX thread
# functions of its static C++ runtime come from platform/win32/thread_runtime.cpp, which keeps
# nothing beyond the unload; winpthreads keeps a TLS slot and handles per load. The link map
# is written beside the DLL and the test module_runtime_<target> fails when any member of
# winpthreads was linked in after all (a call the thread runtime does not provide).
# Elsewhere the library is never unmapped (-z nodelete), so a thread on its way out never
# finds its code gone.
function(velarv_shared_library_lifetime target)
    if(WIN32)
        target_link_libraries(${target} PRIVATE velarv_thread_runtime)
        set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
        target_link_options(${target} PRIVATE "LINKER:-Map=${map}")
        # Added where testing is enabled: the top folder, once the whole tree is configured.
        cmake_language(EVAL CODE "
            cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL
                _velarv_check_module_runtime [[${target}]] [[${map}]])")
    else()
        target_link_options(${target} PRIVATE "LINKER:-z,nodelete")
    endif()
endfunction()

function(_velarv_check_module_runtime target map)
    add_test(NAME module_runtime_${target}
             COMMAND ${CMAKE_COMMAND} -DMAP=${map} -P ${VELARV_CMAKE_DIR}/CheckModuleRuntime.cmake)
    set_tests_properties(module_runtime_${target} PROPERTIES LABELS exports)
endfunction()
