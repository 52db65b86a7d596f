#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test; then the 32-bit build,
# the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, every fuzz
# target, and the tests labelled tsan under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/kvapi-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
mkdir -p "$CCACHE_DIR"

# Each stage prints its wall time and the CPU time (user + system) of what it ran.
tick=$(getconf CLK_TCK)
children_cpu() {
    # Fields 16 and 17 of the shell's own stat line: the CPU time of its waited-for children.
    local stat
    stat=$(cat /proc/$$/stat)
    stat=${stat##*) }
    read -r -a f <<<"$stat"
    echo $(((f[13] + f[14]) / tick))
}
stage() {
    local name=$1; shift
    local t0=$SECONDS c0
    c0=$(children_cpu)
    echo "=== $name"
    "$@"
    echo "=== $name took $((SECONDS - t0)) s (CPU $(($(children_cpu) - c0)) s)"
}
t_all=$SECONDS
c_all=$(children_cpu)
stage "configure" ./scripts/configure.sh
# A test case asks ctest for a "cpu" slot, or a "waits" slot if it mostly sleeps
# (tests/waiting-tests.txt): one job more than there are processors, which only the
# sleeping cases may take, keeps the processors busy while they wait.
slots=$PWD/build/test-slots.json
printf '{"version":{"major":1,"minor":0},"local":[{"cpu":[{"id":"0","slots":%d}],"waits":[{"id":"0","slots":%d}]}]}\n' \
    "$jobs" "$jobs" >"$slots"
cases=(-j "$((jobs + 1))" --resource-spec-file "$slots")
stage "build" cmake --build build -j "$jobs"
stage "tests" ctest --test-dir build --output-on-failure "${cases[@]}"

# The 32-bit x86 build (SSE2 baseline) of the program: it must compile, and the layout
# checks of the records whose byte layout is fixed for it are compile-time assertions in
# the library. The simulator and the tests are not part of it, but for the descriptor
# layout check, the check of the channel services' result width and the check of the
# 128-bit integer (which has no compiler type there), plain programs that run under
# qemu-i386 (the machine runs no 32-bit programs itself). Unoptimised, since only its
# compiling counts.
stage "build (32-bit)" bash -c 'cmake -S . -B build-m32 -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
    -DCMAKE_C_FLAGS="-m32 -msse2 -mfpmath=sse" -DCMAKE_CXX_FLAGS="-m32 -msse2 -mfpmath=sse" \
    -DKV_WERROR=ON -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF -DKV_LAYOUT_CHECK=ON >/dev/null \
    && cmake --build build-m32 -j '"$jobs"' --target Lanthor descriptor_layout_check rpc_result_width_check uint128_check'
stage "layout check (32-bit)" qemu-i386 build-m32/tests/layout/descriptor_layout_check
stage "result width check (32-bit)" qemu-i386 build-m32/tests/layout/rpc_result_width_check
stage "128-bit integer check (32-bit)" qemu-i386 build-m32/tests/layout/uint128_check

# One clang tree for the unit tests under ASan+UBSan and for the libFuzzer targets, which
# link the same instrumented code. Sanitizer builds keep assertions, optimise lightly and
# carry line tables only.
stage "configure (sanitizers)" env CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DKV_WERROR=ON -DKV_SANITIZE=ON -DKV_FUZZ=ON -DKV_BUILD_BENCH=OFF
stage "build (sanitizers)" cmake --build build-asan -j "$jobs" --target unit_tests fuzzers
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
stage "unit tests (sanitizers)" ctest --test-dir build-asan --output-on-failure "${cases[@]}" -L unit
stage "fuzz" ctest --test-dir build-asan --output-on-failure -j "$jobs" -L fuzz

# Tests labelled tsan, built and run again under ThreadSanitizer.
stage "configure (thread sanitizer)" env CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DKV_WERROR=ON -DKV_TSAN=ON -DKV_BUILD_BENCH=OFF
stage "build (thread sanitizer)" cmake --build build-tsan -j "$jobs" --target tsan_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
stage "tsan tests" ctest --test-dir build-tsan --output-on-failure "${cases[@]}" -L tsan

echo "=== all stages took $((SECONDS - t_all)) s (CPU $(($(children_cpu) - c_all)) s)"
