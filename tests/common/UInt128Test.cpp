/*
 * Checks an unsigned 128-bit integer made of two 64-bit halves. Where the compiler has its own
 * 128-bit type, random operations are compared with it through Oracle; fixed cases then cover
 * wrapping, carries between the halves, oversized shifts and division. The text tests check
 * parsing and formatting separately and finally run random values through both.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <random>
#include <sstream>
#include <stdexcept>

#include "Common/UInt128.h"

using namespace Kvapi;

namespace {

UInt128 Pow2(int n)
{
    return UInt128(1) << n;
}

} // namespace

#if defined(__SIZEOF_INT128__)
using U128 = unsigned __int128;

namespace {

U128 Oracle(UInt128 v)
{
    // The cast comes before the shift because shifting a 64-bit value by 64 is undefined.
    return U128(v.Upper()) << 64 | v.Lower();
}

// Operands of every width, so that division meets short and long divisors alike.
UInt128 RandomOperand(std::mt19937_64& rng)
{
    // Picks a width from 0 to 128 and masks the value to it: 5 bits gives the mask 31. Width 0
    // gives zero, so the division cases below must expect a zero divisor.
    const int bits = int(rng() % 129);
    UInt128 v(rng(), rng());
    return bits == 128 ? v : v & (Pow2(bits) - 1);
}

} // namespace

TEST(UInt128Test, RandomOperationsMatchTheCompilersType)
{
    // A fixed seed repeats the same run, so a reported failure can be reproduced.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 100000; ++i) {
        const UInt128 a = RandomOperand(rng), b = RandomOperand(rng);
        const U128 x = Oracle(a), y = Oracle(b);
        const unsigned op = unsigned(rng() % 14);
        U128 want = 0;
        UInt128 got;
        // Goes up to 139 to include counts past the width. The built-in shift is undefined from
        // 128 on, so the reference supplies the 0 itself.
        const unsigned shift = unsigned(rng() % 140);
        switch (op) {
        case 0: want = x + y; got = a + b; break;
        case 1: want = x - y; got = a - b; break;
        case 2: want = x * y; got = a * b; break;
        // A zero divisor moves on to the next round: the built-in division is undefined there, and
        // the class throws, which is checked separately.
        case 3: if (y == 0) continue; want = x / y; got = a / b; break;
        case 4: if (y == 0) continue; want = x % y; got = a % b; break;
        case 5: want = x & y; got = a & b; break;
        case 6: want = x | y; got = a | b; break;
        case 7: want = x ^ y; got = a ^ b; break;
        case 8: want = shift < 128 ? x << shift : 0; got = a << UInt128(shift); break;
        case 9: want = shift < 128 ? x >> shift : 0; got = a >> UInt128(shift); break;
        case 10: want = ~x; got = ~a; break;
        case 11: want = U128(0) - x; got = -a; break;
        // Chains the compound operators on one variable: a = 2 and b = 3 gives 6, then 8, then 1.
        case 12: {
            UInt128 c = a;
            c *= b;
            c += a;
            c -= UInt128(7);
            want = x * y + x - 7;
            got = c;
            break;
        }
        // Comparisons yield no 128-bit result, so they are asserted here and skip the common check
        // after the switch.
        default:
            ASSERT_EQ(a < b, x < y) << a.Text(16) << " " << b.Text(16);
            ASSERT_EQ(a <= b, x <= y);
            ASSERT_EQ(a > b, x > y);
            ASSERT_EQ(a == b, x == y);
            ASSERT_EQ(a != b, x != y);
            continue;
        }
        ASSERT_TRUE(Oracle(got) == want) << "op " << op << " a " << a.Text(16) << " b " << b.Text(16);
    }
}
#endif

TEST(UInt128Test, EdgesOfTheArithmetic)
{
    const UInt128 v(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull);
    EXPECT_EQ(v << 64, UInt128(0xFEDCBA9876543210ull, 0));
    EXPECT_EQ(v << 128, UInt128());
    // The count is 2^64, whose low half is 0; code that looked at the low half alone would return
    // v unshifted.
    EXPECT_EQ(v >> UInt128(1, 0), UInt128());  // a count with a high bit
    EXPECT_EQ(v << 0, v);
    EXPECT_EQ(-UInt128(1), UInt128(~0ull, ~0ull));
    EXPECT_EQ(Pow2(127) * 2, UInt128());
    EXPECT_EQ(UInt128(-1), UInt128(~0ull, ~0ull));  // signed values are sign-extended
    EXPECT_EQ(UInt128(uint32_t(0xFFFFFFFF)), UInt128(0, 0xFFFFFFFF));
    EXPECT_EQ(1 << UInt128(100), Pow2(100));
    EXPECT_EQ(uint32_t(UInt128(5, 0x1122334455667788ull)), 0x55667788u);
    EXPECT_TRUE(bool(Pow2(100)));
    EXPECT_FALSE(bool(UInt128()));
    // Bits is the position of the highest set bit plus one, and 0 for zero.
    EXPECT_EQ(Pow2(100).Bits(), 101);
    EXPECT_EQ(UInt128().Bits(), 0);
    // All ones in the low half makes ++ carry into the upper half and -- borrow back from it. The
    // postfix form returns the old value.
    UInt128 i = UInt128(0, ~0ull);
    EXPECT_EQ(i++, UInt128(0, ~0ull));
    EXPECT_EQ(i, Pow2(64));
    EXPECT_EQ(--i, UInt128(0, ~0ull));
    UInt128 q, r;
    // The divisor is 2^127 + 1, so it goes into 2^128 - 1 once and leaves 2^127 - 2, with both
    // halves of the remainder in use.
    UInt128::DivMod(UInt128(~0ull, ~0ull), UInt128(1ull << 63, 1), q, r);
    EXPECT_EQ(q, UInt128(1));
    EXPECT_EQ(r, UInt128(~0ull >> 1, ~0ull - 1));
    // Caught by hand because EXPECT_THROW checks the type but not the message.
    try {
        (void)(v / UInt128());
        ADD_FAILURE() << "no exception";
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "Error: division or modulus by 0");
    }
    EXPECT_THROW((void)(v % UInt128()), std::domain_error);
    // The vector starts with one byte to show that ExportBytes appends: 17 bytes afterwards, the
    // number's most significant byte at index 1.
    std::vector<uint8_t> bytes{0xAA};
    UInt128(0x0102030405060708ull, 0x090A0B0C0D0E0F10ull).ExportBytes(bytes);
    ASSERT_EQ(bytes.size(), 17u);
    for (int k = 1; k <= 16; ++k)
        EXPECT_EQ(+bytes[size_t(k)], k);
}

TEST(UInt128Test, ParsesText)
{
    // Leading white space is skipped and parsing stops at the first character that is no digit;
    // with no digits the result is 0. The 40-digit decimal must equal its last 39 digits, so the
    // leading 1 is dropped and not reduced modulo 2^128. 2^128 itself has 39 digits and wraps to
    // 0.
    const struct { std::string text; int base; UInt128 want; } cases[] = {
        {"  42", 10, 42}, {"4x2", 10, 4}, {"x42", 10, 0}, {"", 10, 0}, {"\t\n7", 8, 7},
        {"1234567890123456789012345678901234567890", 10, UInt128("234567890123456789012345678901234567890", 10)},
        {"340282366920938463463374607431768211455", 10, UInt128(~0ull, ~0ull)},
        {"340282366920938463463374607431768211456", 10, 0},  // wraps
        {"777", 8, 511}, {"ff", 16, 255}, {"FFfF", 16, 0xFFFF},
        {"123456789abcdef0fedcba9876543210", 16, UInt128(0x123456789abcdef0ull, 0xfedcba9876543210ull)},
        {"9123456789abcdef0fedcba9876543210", 16, UInt128(0x123456789abcdef0ull, 0xfedcba9876543210ull)},
        {"101", 2, 5}, {"1" + std::string(127, '0'), 2, Pow2(127)}, {"11" + std::string(128, '0'), 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UInt128(c.text, c.base), c.want);
    }
    EXPECT_EQ(UInt128("4200", 2, 10), UInt128(42));  // the length given counts
    // The string holds a zero byte and then '5'. The zero byte is neither space nor digit, so it
    // ends the number.
    EXPECT_EQ(UInt128(std::string("\0" "5", 2), 10), UInt128());
    // Parsing refuses base 3, although Text can write it.
    for (int base : {0, 3, 12, 17})
        EXPECT_THROW(UInt128("12", base), std::invalid_argument) << base;
}

TEST(UInt128Test, FormatsText)
{
    EXPECT_EQ(UInt128(255).Text(16, 4), "00ff");
    for (int base : {2, 7, 10, 16})
        EXPECT_EQ(UInt128().Text(base, 3), "000");
    EXPECT_EQ(UInt128(~0ull, ~0ull).Text(10), "340282366920938463463374607431768211455");
    // 1022 in base 3 is 27 + 6 + 2 = 35.
    EXPECT_EQ(UInt128(35).Text(3), "1022");
    for (int base : {1, 17})
        EXPECT_THROW((void)UInt128(5).Text(base), std::invalid_argument);
    // Hex stays in lower case although the uppercase flag is set below. With no base flag nothing
    // is written, not even the fill.
    const struct { std::ios_base::fmtflags flags; std::string want; } streams[] = {
        {std::ios_base::dec, "....1234567890123456789"}, {std::ios_base::hex, ".......112210f47de98115"},
        {std::ios_base::oct, "..104420417217572300425"}, {std::ios_base::fmtflags(), ""},
    };
    for (const auto& s : streams) {
        std::ostringstream os;
        os.flags(s.flags | std::ios_base::uppercase);
        os << std::setw(23) << std::setfill('.') << UInt128(1234567890123456789ull);
        EXPECT_EQ(os.str(), s.want);
    }
    std::mt19937_64 rng(99);
    for (int i = 0; i < 200; ++i) {
        // Shifting the upper half by up to 63 varies the length of the text. The four bases are
        // ones that both Text and the parser accept.
        const UInt128 v(rng() >> (i % 64), rng());
        for (int base : {2, 8, 10, 16})
            ASSERT_EQ(UInt128(v.Text(base), base), v) << base;
    }
}
