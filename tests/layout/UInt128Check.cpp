// The 128-bit integer without the compiler's own 128-bit type: the 32-bit job builds this
// program with -m32 and runs it under qemu-i386. Known answers, worked out by hand.
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Common/UInt128.h"

using Kvapi::UInt128;

namespace {

int g_failures = 0;

// Counts a failure and carries on, so one run reports every failed case; main turns the count into
// the exit status.
void Check(bool ok, const char* what)
{
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++g_failures;
    }
}

} // namespace

int main()
{
    const UInt128 max(~0ull, ~0ull);
    const UInt128 ns("123456789012345678901", 10);  // about 3.9 years in nanoseconds
    Check(ns.Text(10) == "123456789012345678901", "decimal text round trip");
    Check((ns * UInt128(90000)).Text(10) == "11111111011111111101090000", "product beyond 64 bits");
    // The operands pass 64 bits while the quotient fits in them: 11111111011111111101090000 / 10^9
    // = 11111111011111111, with the fraction dropped.
    Check((ns * UInt128(90000) / UInt128(1000000000)).Text(10) == "11111111011111111",
          "time in clock ticks");
    Check((max / UInt128(10)).Text(16) == "19999999999999999999999999999999", "long division");
    Check((max % UInt128(1000)) == UInt128(455), "remainder");
    Check(max + UInt128(1) == UInt128(), "wrap on addition");
    Check(-UInt128(1) == max, "negation");
    Check((UInt128(1) << 127) * UInt128(2) == UInt128(), "wrap on multiplication");
    // The halves are given high first. C++ leaves a 64-bit word shifted by 64 undefined, so this
    // count can't be treated like a smaller one: the low half moves up whole and the high half is
    // lost.
    Check((UInt128(0x0123456789abcdefull, 0x0fedcba987654321ull) << 64) ==
              UInt128(0x0fedcba987654321ull, 0),
          "shift by 64");
    Check((max >> 127) == UInt128(1), "shift right");
    // A negative int must fill the upper half with ones too; zeros there would give 2^64 - 2.
    Check(UInt128(-2) == max - UInt128(1), "sign extension");
    Check(UInt128(255).Text(16, 4) == "00ff", "padded hexadecimal");
    Check(UInt128("  42", 10) == UInt128(42) && UInt128("4x2", 10) == UInt128(4) &&
              UInt128("x42", 10) == UInt128(), "parsing stops at the first non-digit");
    Check(UInt128("ffffffffffffffffffffffffffffffff", 16) == max, "hexadecimal halves");
    // Base 8 takes three bits a digit and 64 is no multiple of three, so one digit straddles the
    // halves.
    Check(UInt128(max.Text(2), 2) == max && UInt128(max.Text(8), 8) == max, "bases 2 and 8");
    std::ostringstream os;
    os << std::hex << UInt128(0xABCDEFull);
    Check(os.str() == "abcdef", "stream output");
    bool threw = false;
    try {
        (void)(max / UInt128());
    } catch (const std::domain_error&) {
        threw = true;
    }
    Check(threw, "division by zero throws");
    // Cleared so that the first exception can't pass for the second.
    threw = false;
    try {
        (void)UInt128("12", 3);
    } catch (const std::invalid_argument&) {
        threw = true;
    }
    Check(threw, "parsing base 3 throws");
    std::printf("%s\n", g_failures == 0 ? "UInt128 checks passed" : "UInt128 checks failed");
    return g_failures == 0 ? 0 : 1;
}
