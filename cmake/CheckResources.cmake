# cmake -DWINDRES=... -DFILE=x.exe -DEXPECT=list.txt -P CheckResources.cmake
# Reads a built Windows program's resources back as .rc text (windres) and requires each line
# of the EXPECT file in it, literally. Runs without executing the program (the i686 build).
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${WINDRES} -i ${FILE} -O rc OUTPUT_VARIABLE rc_text
                ERROR_VARIABLE rc_error RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${FILE}: cannot read the resources: ${rc_error}")
endif()
string(REPLACE "\r" "" rc_text "${rc_text}")
file(STRINGS ${EXPECT} wanted)
set(missing "")
foreach(line IN LISTS wanted)
    string(FIND "${rc_text}" "${line}" at)
    if(at LESS 0)
        list(APPEND missing "${line}")
    endif()
endforeach()
if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "${FILE}: resources lack\n  ${text}")
endif()
list(LENGTH wanted count)
message(STATUS "${FILE}: ${count} resource lines found")
