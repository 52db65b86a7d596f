/*
 * Checks the 128-bit helper types and the fraction arithmetic built on them against known results.
 * One test runs a table of fraction cases through the frac64 functions and compares status,
 * numerator and denominator; the other checks the high and low halves of 64 by 64 bit products.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/utils.h"

static_assert(sizeof(sigmd_int128) == 16, "the portable 128-bit type is in use");

TEST(PortableFrac64Test, MatchesPythonFractions)
{
    struct Case {
        const char* op;
        int64_t xn, xd, yn, yd, n, d;
        int status;
    };
    static const Case cases[] = {
#include "support/frac64_cases.inc"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.xn) + "/" + std::to_string(c.xd));
        // r starts as 0/0, so a row whose call writes no result must expect zeros.
        frac64 x{c.xn, c.xd}, y{c.yn, c.yd}, r{};
        std::string op = c.op;
        // The integer operations take yn alone and ignore yd; an unknown op string falls through
        // to frac64_div_int.
        int st = op == "mul"       ? frac64_mul(&r, &x, &y)
                 : op == "div"     ? frac64_div(&r, &x, &y)
                 : op == "add"     ? frac64_add(&r, &x, &y)
                 : op == "mul_int" ? frac64_mul_int(&r, &x, c.yn)
                                   : frac64_div_int(&r, &x, c.yn);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(r.num, c.n);
        EXPECT_EQ(r.den, c.d);
    }
}

TEST(PortableFrac64Test, WideProducts)
{
    sigmd_uint128 u = u64_mul_128(UINT64_MAX, UINT64_MAX);  // 2^128 - 2^65 + 1
    EXPECT_EQ(u.hi, UINT64_MAX - 1);
    EXPECT_EQ(u.lo, 1u);
    sigmd_int128 s = s64_mul_128(INT64_MIN, 3);  // -3 * 2^63
    // -3 * 2^63 = -2 * 2^64 + 2^63, so the high half is -2 in two's complement and the low half
    // 2^63.
    EXPECT_EQ(s.hi, ~uint64_t{0} - 1);
    EXPECT_EQ(s.lo, uint64_t{1} << 63);
    s = s64_mul_128(-5, -7);
    EXPECT_EQ(s.hi, 0u);
    EXPECT_EQ(s.lo, 35u);
}
