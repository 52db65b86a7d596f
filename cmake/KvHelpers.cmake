# Shared build helpers.

# A unity build of the target when KV_UNITY is on: KV_UNITY_BATCH sources per unit (0: all
# in one), or the batch size given. Sources with flags of their own (instruction sets,
# optimisation levels) stay out.
#   kv_unity(<target> [<batch size>])
function(kv_unity target)
    if(KV_UNITY)
        set(batch ${KV_UNITY_BATCH})
        if(ARGC GREATER 1 AND KV_UNITY_BATCH EQUAL 0)
            set(batch ${ARGV1})
        endif()
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                              UNITY_BUILD_BATCH_SIZE ${batch})
    endif()
endfunction()

# Sources named *_sse2/_ssse3/_sse41/_sse42/_avx/_avx2 get the matching instruction-set
# flags; everything else is built for the baseline, and the kernels are picked at run time.
# They stay out of unity units: their code must not mix with code built for the baseline.
function(kv_simd_flags)
    foreach(src IN LISTS ARGN)
        if(src MATCHES "_(sse|sse2|sse3|ssse3|sse41|sse42|avx|avx2)\\.(cpp|c)$")
            set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
        if(src MATCHES "_avx2\\.(cpp|c)$")
            set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mpclmul")
        elseif(src MATCHES "_avx\\.(cpp|c)$")
            set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx")
        elseif(src MATCHES "_sse42\\.(cpp|c)$")
            set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse4.2")
        elseif(src MATCHES "_sse41\\.(cpp|c)$")
            set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse4.1")
        elseif(src MATCHES "_ssse3\\.(cpp|c)$")
            set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mssse3")
        elseif(src MATCHES "_sse3\\.(cpp|c)$")
            set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse3")
        elseif(src MATCHES "_sse2\\.(cpp|c)$")
            set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse2")
        endif()
    endforeach()
endfunction()

# One GoogleTest executable per test folder, every *.cpp of the folder. Tests, benchmarks
# and fuzz targets see the shared helpers of tests/support as "support/<File>.h".
#   kv_gtest(NAME xp_tests LABEL unit [tsan] LIBS kvapi [SOURCES extra.cpp ...])
# Each test case becomes its own CTest test, discovered when ctest runs.
# Labels: unit (also run under ASan+UBSan; the target "unit_tests" builds every executable
# so labelled), e2e, tsan (also run under ThreadSanitizer; the target "tsan_tests" builds
# every executable so labelled).
function(kv_gtest)
    cmake_parse_arguments(T "" "NAME" "LABEL;LIBS;SOURCES" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_executable(${T_NAME} ${srcs} ${T_SOURCES})
    kv_simd_flags(${srcs})
    kv_unity(${T_NAME})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kv_test_support GTest::gtest GTest::gmock GTest::gtest_main
                                            Threads::Threads)
    target_compile_definitions(${T_NAME} PRIVATE KV_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
    # Test sources are heavy on templates and tables and light on work: unoptimised they
    # build in half the time (under the sanitizers too); the code under test keeps its own
    # flags. A source that does heavy work itself can ask for more with a source property.
    target_compile_options(${T_NAME} PRIVATE -O0)
    # Under the sanitizers clang spends a tenth of a test unit's time on its line tables;
    # reports keep the lines of the code under test and name the test's own functions.
    if((KV_SANITIZE OR KV_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${T_NAME} PRIVATE -g0)
    endif()
    # GoogleTest and the common standard headers, parsed once for every test executable.
    target_precompile_headers(${T_NAME} REUSE_FROM kv_test_pch)
    # Every case runs in a process of its own. Linked position-dependent, an executable has
    # no relative relocations for the loader to apply at each start (about a million under
    # the sanitizers, a third of an empty run's time) and links faster. The objects stay
    # position-independent.
    target_link_options(${T_NAME} PRIVATE -no-pie)
    if(NOT T_LABEL)
        set(T_LABEL unit)
    endif()
    if("unit" IN_LIST T_LABEL)
        add_dependencies(unit_tests ${T_NAME})
    endif()
    if("tsan" IN_LIST T_LABEL)
        add_dependencies(tsan_tests ${T_NAME})
    endif()
    # Labels go on the folder: a list of them does not survive the PROPERTIES of
    # test discovery (only the first one would stay).
    set_property(DIRECTORY APPEND PROPERTY LABELS ${T_LABEL})
    gtest_discover_tests(${T_NAME}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 600)
    # Then the slot each case asks for (cmake/KvTestSlots.cmake). A property set here, before
    # discovery, could not be changed per case: ctest adds each resource group set to the
    # ones already there.
    set(slots ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_slots.cmake)
    file(WRITE ${slots} "set(kv_slot_tests \"\${${T_NAME}_TESTS}\")\n"
                        "set(kv_waiting_list \"${PROJECT_SOURCE_DIR}/tests/waiting-tests.txt\")\n"
                        "include(\"${PROJECT_SOURCE_DIR}/cmake/KvTestSlots.cmake\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${slots})
endfunction()

# A peer script of GNU Radio's gr-dtv for a test executable: defines KV_GRDTV_PYTHON (the
# system's interpreter, where the Debian modules live) and <define>="<script>" when gr-dtv
# is importable (scripts/install-deps.sh installs it); the tests skip without them.
#   kv_grdtv_peer(sigmd_dvbs_tests KV_DVBS_PEER_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/peer/tx.py)
function(kv_grdtv_peer target define script)
    find_program(KV_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
    if(NOT KV_SYSTEM_PYTHON3)
        return()
    endif()
    execute_process(COMMAND ${KV_SYSTEM_PYTHON3} -c "import gnuradio.dtv" RESULT_VARIABLE grdtv_missing
                    OUTPUT_QUIET ERROR_QUIET)
    if(grdtv_missing EQUAL 0)
        target_compile_definitions(${target} PRIVATE KV_GRDTV_PYTHON="${KV_SYSTEM_PYTHON3}" ${define}="${script}")
    endif()
endfunction()

# One Google Benchmark executable per benchmark source set, registered with CTest under the
# label "bench": every benchmark once with the shortest run (those that fix their own time
# or iterations through kvtest::BenchMinTime / BenchIterations run once too). SMOKE_SKIP, a
# regular expression, leaves out of that pass the largest sizes of a family whose smaller
# ones run the same code and check. A benchmark whose output check fails reports an error
# (SkipWithError), which fails the test.
#   kv_benchmark(NAME bench_md5 SOURCES Md5Bench.cpp LIBS kvapi OpenSSL::Crypto)
function(kv_benchmark)
    cmake_parse_arguments(B "" "NAME;SMOKE_SKIP" "LIBS;SOURCES" ${ARGN})
    add_executable(${B_NAME} ${B_SOURCES})
    kv_simd_flags(${B_SOURCES})
    kv_unity(${B_NAME})
    target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} kv_test_support benchmark::benchmark Threads::Threads)
    target_precompile_headers(${B_NAME} REUSE_FROM kv_bench_pch)
    set(filter)
    if(B_SMOKE_SKIP)
        set(filter "--benchmark_filter=-${B_SMOKE_SKIP}")
    endif()
    add_test(NAME ${B_NAME} COMMAND ${B_NAME} --benchmark_min_time=0 ${filter})
    # A cost makes ctest start the benchmarks first (until it has measured costs of its own):
    # registered last, the longest of them would otherwise end the stage alone.
    set_tests_properties(${B_NAME} PROPERTIES LABELS bench TIMEOUT 600 ENVIRONMENT KV_BENCH_SMOKE=1
                         FAIL_REGULAR_EXPRESSION "ERROR OCCURRED" RESOURCE_GROUPS cpu:1 COST 10)
endfunction()

# A libFuzzer target (clang only, configured with -DKV_FUZZ=ON), registered with CTest
# under the label "fuzz" for a short run over its seed corpus fuzz/corpus/<NAME> when present.
# The targets link into two executables (fuzz/CMakeLists.txt), kv_fuzz_sigmd for those of
# libsigmd alone and kv_fuzz for the others, which link the instrumented libraries once
# instead of once per target: each harness's entry point is renamed KvFuzzTarget_<NAME>,
# and the executable runs the one named by KV_FUZZ_TARGET or, without it, by the name it
# was started as (fuzz/<area>/<NAME> is a link to it).
#   kv_fuzzer(NAME fuzz_xml SOURCES XmlFuzz.cpp LIBS kvapi)
function(kv_fuzzer)
    cmake_parse_arguments(F "" "NAME" "LIBS;SOURCES" ${ARGN})
    set(srcs)
    foreach(src IN LISTS F_SOURCES)
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
        list(APPEND srcs ${src})
    endforeach()
    set(exe kv_fuzz)
    if(F_LIBS STREQUAL "sigmd")
        set(exe kv_fuzz_sigmd)
    endif()
    if(KV_UNITY)
        # Compiled in one unit per executable (fuzz/CMakeLists.txt), each harness between
        # its own rename and undo.
        foreach(src IN LISTS srcs)
            set_property(GLOBAL APPEND_STRING PROPERTY KV_FUZZ_UNITY_${exe}
                "#define LLVMFuzzerTestOneInput KvFuzzTarget_${F_NAME}\n#include \"${src}\"\n#undef LLVMFuzzerTestOneInput\n")
        endforeach()
    else()
        target_sources(${exe} PRIVATE ${srcs})
        set_source_files_properties(${srcs} TARGET_DIRECTORY ${exe} PROPERTIES
                                    COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=KvFuzzTarget_${F_NAME})
    endif()
    target_link_libraries(${exe} PRIVATE ${F_LIBS})
    set_property(GLOBAL APPEND PROPERTY KV_FUZZ_TARGETS_${exe} ${F_NAME})
    file(RELATIVE_PATH link ${CMAKE_CURRENT_BINARY_DIR} ${PROJECT_BINARY_DIR}/fuzz/${exe})
    file(CREATE_LINK ${link} ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME} SYMBOLIC)
    set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${F_NAME})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
    file(MAKE_DIRECTORY ${work})
    # libFuzzer counts whole seconds since the process began and stops once that count
    # passes -max_total_time: a limit of N runs N + 1 seconds (0 would be no limit at all).
    math(EXPR limit "${KV_FUZZ_SECONDS} - 1")
    if(limit LESS 1)
        set(limit 1)
    endif()
    if(EXISTS ${corpus})
        add_test(NAME ${F_NAME} COMMAND ${exe} -max_total_time=${limit} -rss_limit_mb=2048 ${work} ${corpus})
    else()
        add_test(NAME ${F_NAME} COMMAND ${exe} -max_total_time=${limit} -rss_limit_mb=2048 ${work})
    endif()
    set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 600 ENVIRONMENT KV_FUZZ_TARGET=${F_NAME}
                         RESOURCE_GROUPS cpu:1)
endfunction()

# The video peers some tests and benchmarks compare with (FFmpeg's libavcodec and
# libswscale, libyuv; from the install script). Sets <prefix>_LIBS to what to link and
# <prefix>_DEFS to KV_PXCNV_PEERS=1 when all are there, both empty otherwise.
#   kv_find_video_peers(PEERS)
function(kv_find_video_peers prefix)
    set(libs)
    set(defs)
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
        pkg_check_modules(KV_FFMPEG IMPORTED_TARGET GLOBAL libavcodec libavutil libswscale)
    endif()
    find_path(KV_YUV_INCLUDE libyuv.h)
    find_library(KV_YUV_LIB yuv)
    if(KV_FFMPEG_FOUND AND KV_YUV_INCLUDE AND KV_YUV_LIB)
        set(libs PkgConfig::KV_FFMPEG ${KV_YUV_LIB})
        set(defs KV_PXCNV_PEERS=1)
    endif()
    set(${prefix}_LIBS ${libs} PARENT_SCOPE)
    set(${prefix}_DEFS ${defs} PARENT_SCOPE)
endfunction()
