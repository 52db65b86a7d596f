# Include rules the include directories alone cannot enforce (run as a test):
#  - no relative include in the library ("../Role/X.h" would step around a role's view);
#  - public headers include only other public headers, since applications see nothing else;
#  - the wire formats (Xp/Wire) include only each other, since the simulator shares them.
# Usage: cmake -DKV_LIBRARY_DIR=<library folder> -P CheckIncludes.cmake
file(GLOB_RECURSE sources ${KV_LIBRARY_DIR}/Source/*.h ${KV_LIBRARY_DIR}/Source/*.cpp
     ${KV_LIBRARY_DIR}/Include/*.h)
set(faults 0)
foreach(file IN LISTS sources)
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
        endif()
    endforeach()
endforeach()
if(faults GREATER 0)
    message(FATAL_ERROR "${faults} include rule(s) broken")
endif()
