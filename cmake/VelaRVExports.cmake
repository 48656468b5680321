# The Windows deliverables' export tables, checked in the Windows builds by reading the built
# DLL (objdump -p), so a wrong name, ordinal, decoration or a mingw runtime DLL import is a
# failing test even where the DLL cannot be run (the i686 build).
#
# velarv_check_exports(<target> DLL_NAME <name in the export table> [FILE_VERSION "a, b, c, d"]
#                      EXPORTS <Name>=<ordinal> ...)
function(velarv_check_exports target)
    cmake_parse_arguments(X "" "DLL_NAME;FILE_VERSION" "EXPORTS" ${ARGN})
    # Runs when the whole tree is configured, so the deliverable's folder may come later.
    cmake_language(EVAL CODE "
        cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL
            _velarv_check_exports_now [[${target}]] [[${X_DLL_NAME}]] [[${X_FILE_VERSION}]]
            [[${X_EXPORTS}]])")
endfunction()

function(_velarv_check_exports_now target dll_name file_version exports)
    if(NOT TARGET ${target})
        # The deliverable must exist: report it as a failing test, not a configure error.
        add_test(NAME exports_${target} COMMAND ${CMAKE_COMMAND} -DMISSING=${target}
                                                -P ${VELARV_CMAKE_DIR}/CheckExports.cmake)
        set_tests_properties(exports_${target} PROPERTIES LABELS exports)
        return()
    endif()
    add_test(NAME exports_${target}
             COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${VELARV_OBJDUMP} -DWINDRES=${CMAKE_RC_COMPILER}
                     -DFILE=$<TARGET_FILE:${target}> -DDLL_NAME=${dll_name}
                     "-DFILE_VERSION=${file_version}" "-DEXPORTS=${exports}"
                     -P ${VELARV_CMAKE_DIR}/CheckExports.cmake)
    set_tests_properties(exports_${target} PROPERTIES LABELS exports)
endfunction()

velarv_check_exports(TnVelaRV DLL_NAME TnVelaRV.dll FILE_VERSION "2, 1, 2, 2"
                     EXPORTS TNRDOBJECT=1 TNSETEVENT=2 TNWROBJECT=3)
# Ordinal 11 is unused.
velarv_check_exports(llusbrv DLL_NAME LLUSBRV.dll FILE_VERSION "2, 1, 2, 2"
                     EXPORTS Init=1 Deinit=2 Write=3 Read=4 GetEvent=5 GetOccupiedTxBuffer=6
                             GetRxStatus=7 SetSerialBlocksize=8 GetFirmwareFileVersion=9
                             GetHwSwInfo=10 ShowBalloon=12)

# velarv_check_resources(<target> LINES "text" ...): a test that reads the built program's
# resources (windres -O rc) and requires each text in them, literally.
function(velarv_check_resources target)
    cmake_parse_arguments(R "" "" "LINES" ${ARGN})
    set(expect ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.txt)
    string(REPLACE ";" "\n" body "${R_LINES}")
    file(WRITE ${expect} "${body}\n")
    add_test(NAME resources_${target}
             COMMAND ${CMAKE_COMMAND} -DWINDRES=${CMAKE_RC_COMPILER} -DFILE=$<TARGET_FILE:${target}>
                     -DEXPECT=${expect} -P ${VELARV_CMAKE_DIR}/CheckResources.cmake)
    set_tests_properties(resources_${target} PROPERTIES LABELS exports)
endfunction()
