# Fails when the link map of a DLL shows a member of winpthreads: its per-process state (a TLS
# slot, a record with handles per calling thread) would outlive every unload of the DLL.
# cmake -DMAP=<file.map> -P CheckModuleRuntime.cmake
if(NOT EXISTS "${MAP}")
    message(FATAL_ERROR "no link map at ${MAP}: build the library first")
endif()
file(STRINGS "${MAP}" members REGEX "lib(win)?pthread\\.a\\(")
if(members)
    list(REMOVE_DUPLICATES members)
    list(JOIN members "\n" text)
    message(FATAL_ERROR "winpthreads is linked into the library:\n${text}")
endif()
file(STRINGS "${MAP}" runtime REGEX "thread_runtime\\.cpp\\.obj")
if(NOT runtime)
    message(FATAL_ERROR "the module's thread runtime is missing from ${MAP}")
endif()
message(STATUS "no member of winpthreads in ${MAP}")
