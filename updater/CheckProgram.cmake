# cmake -DOBJDUMP=... -DWINDRES=... -DFILE=UpdateVelaRV.exe -P CheckProgram.cmake
# Checks the built program's resources without running it (the i686 build has no emulator):
# template 102 with its font and caption, icons 128 (two images), 133 and 134, bitmaps 129 and
# 132, the version block 2.3.2.0 with its texts, the manifest's execution level, and imports
# from system DLLs only.
cmake_minimum_required(VERSION 3.25)
set(failures "")
execute_process(COMMAND ${WINDRES} -i ${FILE} -O rc OUTPUT_VARIABLE rc ERROR_VARIABLE error
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot read the resources of ${FILE}: ${error}")
endif()
string(REPLACE "\r" "" rc "${rc}")

foreach(pattern
        "\n102 DIALOGEX 0, 0, 291, 193\n"
        "\nCAPTION \"Update Vela RV\"\n"
        "\nFONT 8, \"MS Sans Serif\"\n"
        "\n129 2 /\\* RT_BITMAP \\*/\n"
        "\n132 2 /\\* RT_BITMAP \\*/\n"
        "\n128 14 /\\* RT_GROUP_ICON \\*/\nBEGIN\n +0, 1, 2,"
        "\n133 14 /\\* RT_GROUP_ICON \\*/\nBEGIN\n +0, 1, 1,"
        "\n134 14 /\\* RT_GROUP_ICON \\*/\nBEGIN\n +0, 1, 1,"
        "\n FILEVERSION 2, 3, 2, 0\n"
        "\n PRODUCTVERSION 2, 3, 2, 0\n"
        "VALUE \"FileDescription\", \"Firmware update Vela RV\"\n"
        "VALUE \"ProductName\", \"Vela RV\"\n"
        "\n1 24 /\\* RT_MANIFEST \\*/\n"
        "requestedExecutionLevel level=\"\"asInvoker\"\"")
    if(NOT rc MATCHES "${pattern}")
        list(APPEND failures "no match for: ${pattern}")
    endif()
endforeach()
string(REGEX MATCHALL "\n[0-9]+ 24 /\\* RT_MANIFEST" manifests "${rc}")
list(LENGTH manifests count)
if(NOT count EQUAL 1)
    list(APPEND failures "${count} manifests, expected 1")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${FILE} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
foreach(line ${imports})
    string(REGEX REPLACE "DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" stem)
    string(REGEX REPLACE "\\.dll$" "" stem "${stem}")
    if(NOT stem MATCHES "^(comctl32|gdi32|kernel32|msvcrt|setupapi|shell32|user32|ws2_32|advapi32|version|ole32|uxtheme)$")
        list(APPEND failures "imports ${dll}, which is not a system DLL")
    endif()
endforeach()

if(failures)
    string(REPLACE ";" "\n  " text "${failures}")
    message(FATAL_ERROR "${FILE}:\n  ${text}")
endif()
message(STATUS "${FILE}: resources and imports as expected")
