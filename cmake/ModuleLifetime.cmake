# velarv_shared_library_lifetime(target): a shared library whose threads may outlive a host's
# unload. On Windows each of its threads holds the DLL itself (os::Thread); elsewhere the
# library is never unmapped (-z nodelete), so a thread on its way out never finds its code gone.
function(velarv_shared_library_lifetime target)
    if(NOT WIN32)
        target_link_options(${target} PRIVATE "LINKER:-z,nodelete")
    endif()
endfunction()
