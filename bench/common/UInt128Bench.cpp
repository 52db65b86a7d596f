// UInt128 multiplication and division beside the compiler's unsigned __int128, on the
// same operands.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "Common/UInt128.h"
#include "support/BenchCheck.h"

namespace {

using namespace Kvapi;

// Times UInt128 multiply-add and division against the compiler's native 128-bit type on 1024
// operand pairs. MakeOperands draws them from a fixed seed, and Native converts them before the
// timed loops, so both types work on equal values. The native half is built only where the
// compiler has such a type.
constexpr int kPairs = 1024;

struct Operands
{
    std::vector<UInt128> a, b;
};

Operands MakeOperands(bool shortDivisor)
{
    std::mt19937_64 rng(17);
    Operands o;
    for (int i = 0; i < kPairs; ++i) {
        o.a.emplace_back(rng(), rng());
        // The shift leaves at most 44 random bits in one half, or the half is 0 for a short
        // divisor. Setting the lowest bit of the other half keeps the divisor from ever being
        // zero.
        o.b.emplace_back(shortDivisor ? 0 : rng() >> 20, rng() | 1);
    }
    return o;
}

void BM_UInt128Multiply(benchmark::State& st)
{
    const Operands o = MakeOperands(false);
    UInt128 acc = 1;
    for (auto _ : st) {
        // Each product feeds the next, so this times a dependent chain rather than independent
        // multiplications; the divisions below do not depend on each other.
        for (int i = 0; i < kPairs; ++i)
            acc = acc * o.a[size_t(i)] + o.b[size_t(i)];
        benchmark::DoNotOptimize(acc);
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * kPairs);
}

void BM_UInt128Divide(benchmark::State& st)
{
    const Operands o = MakeOperands(st.range(0) != 0);
    for (auto _ : st) {
        for (int i = 0; i < kPairs; ++i)
            benchmark::DoNotOptimize(o.a[size_t(i)] / o.b[size_t(i)]);
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * kPairs);
}

#if defined(__SIZEOF_INT128__)
using U128 = unsigned __int128;

U128 Native(UInt128 v)
{
    // The cast must come before the shift, as shifting a 64-bit value by 64 is undefined.
    return U128(v.Upper()) << 64 | v.Lower();
}

void BM_NativeMultiply(benchmark::State& st)
{
    const Operands o = MakeOperands(false);
    std::vector<U128> a, b;
    UInt128 check = 1;
    U128 nativeCheck = 1;
    for (int i = 0; i < kPairs; ++i) {
        a.push_back(Native(o.a[size_t(i)]));
        b.push_back(Native(o.b[size_t(i)]));
        check = check * o.a[size_t(i)] + o.b[size_t(i)];
        nativeCheck = nativeCheck * a.back() + b.back();
    }
    // Runs the same chain of 1024 steps in both types; overflow wraps modulo 2^128 in the native
    // one, so equality also shows that UInt128 wraps alike.
    if (!kvtest::BenchCheck(st, Native(check) == nativeCheck, "products differ"))
        return;
    U128 acc = 1;
    for (auto _ : st) {
        for (int i = 0; i < kPairs; ++i)
            acc = acc * a[size_t(i)] + b[size_t(i)];
        benchmark::DoNotOptimize(acc);
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * kPairs);
}

void BM_NativeDivide(benchmark::State& st)
{
    const Operands o = MakeOperands(st.range(0) != 0);
    std::vector<U128> a, b;
    for (int i = 0; i < kPairs; ++i) {
        a.push_back(Native(o.a[size_t(i)]));
        b.push_back(Native(o.b[size_t(i)]));
    }
    for (auto _ : st) {
        for (int i = 0; i < kPairs; ++i)
            benchmark::DoNotOptimize(a[size_t(i)] / b[size_t(i)]);
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * kPairs);
}

BENCHMARK(BM_NativeMultiply);
BENCHMARK(BM_NativeDivide)->Arg(0)->Arg(1);
#endif

} // namespace

BENCHMARK(BM_UInt128Multiply);
// Argument 0 divides by wide divisors, 1 by those with a zero half.
BENCHMARK(BM_UInt128Divide)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
