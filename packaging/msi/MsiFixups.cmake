# cmake -DMSI=x.msi -DMSIBUILD=msibuild -DMSIINFO=msiinfo -DWINDRES=windres
#       "-DFILES=Id=path;..." "-DKEEP=Component:PROPERTY;..." -P MsiFixups.cmake
# What wixl does not write into the package:
# - each program's and library's version resource in the File table (Version and Language):
#   Windows Installer's replacement rules treat a file without a version as unversioned data
#   (the command-line tools have no version resource and stay so);
# - the components in KEEP (the settings a technician may change): Permanent (left on
#   uninstall, and so by the removal of the older product in an upgrade), NeverOverwrite
#   (a repair keeps them) and the condition "NOT PROPERTY", the property being set by a
#   search when the value is there: written only when missing.
cmake_minimum_required(VERSION 3.25)
foreach(entry ${FILES})
    string(REGEX REPLACE "=.*" "" id "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
    execute_process(COMMAND ${WINDRES} -i ${file} -O rc OUTPUT_VARIABLE rc_text
                    RESULT_VARIABLE rc ERROR_VARIABLE error)
    if(NOT rc EQUAL 0 AND error MATCHES "no resource section")
        continue()
    elseif(NOT rc EQUAL 0)
        message(FATAL_ERROR "${WINDRES} -i ${file}: ${error}")
    endif()
    if(NOT rc_text MATCHES "\n *FILEVERSION ([0-9]+), *([0-9]+), *([0-9]+), *([0-9]+)\n")
        continue()
    endif()
    set(version ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4})
    # The language of the resource's first translation ("0x409, 1200": 1033).
    set(language "")
    if(rc_text MATCHES "VALUE \"Translation\", (0x[0-9a-fA-F]+)")
        math(EXPR language "${CMAKE_MATCH_1}")
    endif()
    execute_process(COMMAND ${MSIBUILD} ${MSI} -q
        "UPDATE `File` SET `Version` = '${version}', `Language` = '${language}' WHERE `File` = '${id}'"
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "msibuild could not set the version of ${id}")
    endif()
endforeach()

execute_process(COMMAND ${MSIINFO} export ${MSI} Component OUTPUT_VARIABLE components
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msiinfo export ${MSI} Component failed")
endif()
string(REPLACE "\r" "" components "${components}")
foreach(entry ${KEEP})
    string(REGEX REPLACE ":.*" "" component "${entry}")
    string(REGEX REPLACE "^[^:]*:" "" property "${entry}")
    if(NOT components MATCHES "\n${component}\t[^\t]*\t[^\t]*\t([0-9]+)\t")
        message(FATAL_ERROR "${MSI} has no component ${component}")
    endif()
    # msidbComponentAttributesPermanent (16) and msidbComponentAttributesNeverOverwrite (128).
    math(EXPR attributes "${CMAKE_MATCH_1} | 16 | 128")
    execute_process(COMMAND ${MSIBUILD} ${MSI} -q
        "UPDATE `Component` SET `Attributes` = ${attributes}, `Condition` = 'NOT ${property}' WHERE `Component` = '${component}'"
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "msibuild could not set the attributes of ${component}")
    endif()
endforeach()
