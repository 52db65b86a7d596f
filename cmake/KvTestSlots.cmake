# Run by ctest after the cases of a test executable are discovered (kv_gtest). Each case
# asks for a "cpu" slot, but for the cases of the waiting list (tests that spend most of
# their time asleep: paced clocks, time-outs), which ask for a "waits" slot. The resource
# file scripts/run-tests.sh gives ctest says how many of each may run at once; without one
# ctest ignores the slots.
#   in: kv_slot_tests (the cases), kv_waiting_list (the list's file)
if(NOT DEFINED kv_waiting_tests)
    file(STRINGS "${kv_waiting_list}" kv_waiting_tests REGEX "^[^#]")
endif()
foreach(kv_test IN LISTS kv_slot_tests)
    list(FIND kv_waiting_tests "${kv_test}" kv_found)
    if(kv_found GREATER -1)
        set_tests_properties("${kv_test}" PROPERTIES RESOURCE_GROUPS waits:1)
    else()
        set_tests_properties("${kv_test}" PROPERTIES RESOURCE_GROUPS cpu:1)
    endif()
endforeach()
