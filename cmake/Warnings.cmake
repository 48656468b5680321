# Project-wide warning flags; VELARV_WERROR turns them into errors (on in CI).
option(VELARV_WERROR "Treat warnings as errors" OFF)

function(velarv_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(VELARV_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
