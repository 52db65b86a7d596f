# Fails when an object of a role references a symbol that only a higher role defines: the
# include views stop an upward include, but a declaration written by hand, or a member
# defined in a higher role's file, still links upward.
#
# cmake -DOBJECTS_FILE=<file setting KV_ROLES and KV_ROLE_OBJECTS_<role>> -DNM=<nm>
#       [-DCXXFILT=<c++filt>] -P CheckRoleSymbols.cmake
cmake_policy(VERSION 3.20)
include(${OBJECTS_FILE})

function(kv_role_symbols out objects)
    execute_process(COMMAND ${NM} -P ${ARGN} ${objects}
                    OUTPUT_VARIABLE listing RESULT_VARIABLE failed ERROR_VARIABLE errors)
    if(failed)
        message(FATAL_ERROR "${NM} failed: ${errors}")
    endif()
    # Each line: name type [value size]; keep the names.
    string(REGEX REPLACE "([^ \n]+) [^\n]*" "\\1" listing "${listing}")
    string(REPLACE "\n" ";" names "${listing}")
    # Only names a variable reference can hold (every mangled C and C++ name).
    list(FILTER names INCLUDE REGEX "^[A-Za-z0-9_.]+$")
    set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The lowest role that defines each global symbol.
set(index 0)
foreach(role IN LISTS KV_ROLES)
    if(KV_ROLE_OBJECTS_${role})
        kv_role_symbols(names "${KV_ROLE_OBJECTS_${role}}" --defined-only --extern-only)
        foreach(name IN LISTS names)
            if(NOT DEFINED "kv_def_${name}")
                set("kv_def_${name}" ${index})
            endif()
        endforeach()
    endif()
    math(EXPR index "${index} + 1")
endforeach()

set(faults "")
set(index 0)
foreach(role IN LISTS KV_ROLES)
    if(KV_ROLE_OBJECTS_${role})
        kv_role_symbols(names "${KV_ROLE_OBJECTS_${role}}" --undefined-only)
        list(REMOVE_DUPLICATES names)
        foreach(name IN LISTS names)
            if(NOT DEFINED "kv_def_${name}")
                continue()
            endif()
            set(lowest "${kv_def_${name}}")
            if(lowest GREATER index)
                list(GET KV_ROLES ${lowest} owner)
                set(shown "${name}")
                if(CXXFILT)
                    execute_process(COMMAND ${CXXFILT} "${name}" OUTPUT_VARIABLE shown
                                    OUTPUT_STRIP_TRAILING_WHITESPACE)
                endif()
                list(APPEND faults "  ${role} uses ${shown}, defined in ${owner}")
            endif()
        endforeach()
    endif()
    math(EXPR index "${index} + 1")
endforeach()

if(faults)
    list(LENGTH faults count)
    string(REPLACE ";" "\n" text "${faults}")
    message(FATAL_ERROR "${count} reference(s) to a higher role:\n${text}")
endif()
