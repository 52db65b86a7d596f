# Include rules the include directories alone cannot enforce (run as a test):
#  - no relative include in the library ("../Role/X.h" would step around a role's view);
#  - public headers include only other public headers, since applications see nothing else;
#  - the wire formats (Xp/Wire) include only each other, since the simulator shares them;
#  - a room of a role (a family or kind folder such as Device/Kva or Channel/Ip, a room
#    such as Proxy/Dma or Xp/Net) includes no sibling room: what two of them share lives in
#    their role's shared rooms below, or at the role's top;
#  - only Xp (any of its rooms) includes the operating system's headers.
# Usage: cmake -DKV_LIBRARY_DIR=<library folder> -P CheckIncludes.cmake
cmake_policy(VERSION 3.20)
file(GLOB_RECURSE sources ${KV_LIBRARY_DIR}/Source/*.h ${KV_LIBRARY_DIR}/Source/*.cpp
     ${KV_LIBRARY_DIR}/Include/*.h)
# A wrong folder would pass with nothing checked.
if(NOT sources)
    message(FATAL_ERROR "no library sources under \"${KV_LIBRARY_DIR}\"")
endif()
# The rooms every other room of the role builds on.
set(kv_shared_folders Device/Hal Device/Core Channel/Base Proxy/Core Xp/Base Xp/Wire)
# A shared room that moved or went would leave its entry exempting nothing.
foreach(folder IN LISTS kv_shared_folders)
    if(NOT IS_DIRECTORY ${KV_LIBRARY_DIR}/Source/${folder})
        message(FATAL_ERROR "shared room ${folder} is not in ${KV_LIBRARY_DIR}/Source")
    endif()
endforeach()
set(kv_os_headers "^(sys|arpa|netinet|linux)/|^(unistd|fcntl)\\.h$")
set(faults 0)
foreach(file IN LISTS sources)
    file(STRINGS ${file} system_lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
    if(NOT file MATCHES "/Source/Xp/")
        foreach(line IN LISTS system_lines)
            string(REGEX REPLACE "^[^<]*<([^>]*)>.*$" "\\1" path "${line}")
            if(path MATCHES "${kv_os_headers}")
                message(SEND_ERROR "${file}: operating-system header <${path}> outside Xp")
                math(EXPR faults "${faults} + 1")
            endif()
        endforeach()
    endif()
    # The family or kind folder the file is in, if any.
    set(family "")
    if(file MATCHES "/Source/([^/]+/[^/]+)/[^/]+$")
        set(family ${CMAKE_MATCH_1})
        if(family IN_LIST kv_shared_folders)
            set(family "")
        endif()
    endif()
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" path "${line}")
        if(path MATCHES "(^|/)\\.\\.?/")
            message(SEND_ERROR "${file}: relative include \"${path}\"")
            math(EXPR faults "${faults} + 1")
        elseif(file MATCHES "/Source/Xp/Wire/[^/]+$" AND NOT path MATCHES "^Xp/Wire/[^/]+\\.h$")
            message(SEND_ERROR "${file}: wire format includes \"${path}\"")
            math(EXPR faults "${faults} + 1")
        elseif(file MATCHES "/Include/[^/]+$" AND path MATCHES "/")
            message(SEND_ERROR "${file}: public header includes internal \"${path}\"")
            math(EXPR faults "${faults} + 1")
        elseif(family AND path MATCHES "^([^/]+/[^/]+)/[^/]+$")
            set(target ${CMAKE_MATCH_1})
            string(REGEX REPLACE "/.*$" "" role "${family}")
            if(target MATCHES "^${role}/" AND NOT target STREQUAL family
               AND NOT target IN_LIST kv_shared_folders)
                message(SEND_ERROR "${file}: ${family} includes its sibling \"${path}\"")
                math(EXPR faults "${faults} + 1")
            endif()
        endif()
    endforeach()
endforeach()
if(faults GREATER 0)
    message(FATAL_ERROR "${faults} include rule(s) broken")
endif()
