/*
 * Compares a portable signed 128-bit integer with the compiler's own type, or skips where there is
 * none. Samples collects native values, FromNative rebuilds each as a portable one, and the test
 * runs each operation on both sides and compares the results. FromNative itself uses the portable
 * * and +, so an error in those would show up in other operations too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Common/XpInt128.h"

using Kvapi::XpDetail::PortableInt128;

#ifdef __SIZEOF_INT128__

namespace {

using Native = __int128;

PortableInt128 FromNative(Native v)
{
    // The low half goes in as two 32-bit pieces because a half above INT64_MAX would turn negative
    // in an int64_t. The upper half keeps the sign: -1 becomes -2^64 + (2^32 - 1) * 2^32 + (2^32 -
    // 1).
    const PortableInt128 two32(int64_t(1) << 32);
    const auto lo = static_cast<uint64_t>(v);
    return PortableInt128(static_cast<int64_t>(v >> 64)) * two32 * two32
        + PortableInt128(static_cast<int64_t>(lo >> 32)) * two32
        + PortableInt128(static_cast<int64_t>(lo & 0xffffffff));
}

// Values of the kind exact fractions build: 64-bit parts, their products and sums.
std::vector<Native> Samples()
{
    const int64_t edges[] = {0, 1, -1, 2, -3, 1000000007, INT32_MIN, INT64_MAX, INT64_MIN,
                             INT64_MAX - 1, INT64_MIN + 1, int64_t(1) << 62, -(int64_t(1) << 32)};
    std::vector<Native> v;
    for (int64_t a : edges)
        for (int64_t b : edges) {
            v.push_back(a);
            // The largest product, INT64_MIN squared, is 2^126 and fits the signed type.
            v.push_back(Native(a) * b);
        }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 300; ++i) {
        // The random shift spreads the magnitudes, so small values turn up as well as full-width
        // ones.
        const int64_t a = static_cast<int64_t>(rng()) >> (rng() % 64);
        const int64_t b = static_cast<int64_t>(rng()) >> (rng() % 64);
        v.push_back(Native(a) * b + static_cast<int64_t>(rng()));
    }
    return v;
}

} // namespace

TEST(XpInt128Test, PortableMatchesCompilerType)
{
    const std::vector<Native> values = Samples();
    int failures = 0;
    auto check = [&](bool ok, const char* op, Native a, Native b) {
        if (!ok && ++failures <= 5)
            ADD_FAILURE() << op << " differs for " << static_cast<int64_t>(a >> 64) << ":"
                          << static_cast<uint64_t>(a) << " and " << static_cast<int64_t>(b >> 64)
                          << ":" << static_cast<uint64_t>(b);
    };
    // The strides 3 and 5 cut 638 samples to 213 by 128 pairs. Both are odd, so each index still
    // meets plain values and products, which alternate at the start of the list.
    for (size_t i = 0; i < values.size(); i += 3) {
        for (size_t j = 0; j < values.size(); j += 5) {
            const Native a = values[i], b = values[j];
            const PortableInt128 pa = FromNative(a), pb = FromNative(b);
            // The portable type wraps like unsigned arithmetic; so does the reference.
            using UNative = unsigned __int128;
            check(pa - pb == FromNative(Native(UNative(a) - UNative(b))), "-", a, b);
            check(pa + pb == FromNative(Native(UNative(a) + UNative(b))), "+", a, b);
            check((pa < pb) == (a < b) && (pa > pb) == (a > b) && (pa == pb) == (a == b), "<", a, b);
            check(static_cast<int64_t>(pa) == static_cast<int64_t>(a), "int64", a, b);
            // Products are compared just for operands that fit in 64 bits; a wider pair could
            // overflow the native signed multiplication, which is undefined.
            if (a == Native(static_cast<int64_t>(a)) && b == Native(static_cast<int64_t>(b)))
                check(pa * pb == FromNative(a * b), "*", a, b);
            // Division by zero is undefined for the native type. The other overflow, -2^127 / -1,
            // cannot occur, as no sample comes near that magnitude.
            if (b != 0) {
                check(pa / pb == FromNative(a / b), "/", a, b);
                check(pa % pb == FromNative(a % b), "%", a, b);
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

#else

TEST(XpInt128Test, PortableMatchesCompilerType)
{
    // The test keeps its name here, so the report shows it as skipped instead of lacking it.
    GTEST_SKIP() << "no compiler 128-bit type to compare with; the portable one is in use";
}

#endif
