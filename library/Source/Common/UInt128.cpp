/*
 * Implements text parsing, bit counting, byte export, division and printing for the 128-bit
 * integer. Division carries the output side: the stream operator prints through Text, which peels
 * off digits with DivMod, and DivMod uses Bits to skip leading zeros. Parsing multiplies and adds,
 * except in base 16, where two 64-bit halves are read separately.
 */
#include "Common/UInt128.h"

#include <cctype>
#include <sstream>
#include <stdexcept>

namespace Kvapi {

namespace {

int DigitOf(char c, int base)
{
    int d = -1;
    if (c >= '0' && c <= '9')
        d = c - '0';
    else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
    // Letters are decoded whatever the base, so this test is what rejects an 'a' in decimal text.
    return d < base ? d : -1;
}

// A half of a hexadecimal text as a hexadecimal text stream reads it.
uint64_t ReadHexHalf(const std::string& text)
{
    std::istringstream in(text);
    uint64_t v = 0;
    in >> std::hex >> v;
    return in.fail() ? 0 : v;
}

} // namespace

UInt128::UInt128(const char* text, size_t length, int base)
{
    if (base != 2 && base != 8 && base != 10 && base != 16)
        throw std::invalid_argument("Base must be 2, 8, 10 or 16");
    if (text == nullptr || length == 0 || text[0] == '\0')
        return;
    while (length > 0 && std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
        --length;
    }
    // These are the most digits a 128-bit value can need in the given base; of a longer text only
    // the last ones are kept.
    const size_t keep = base == 2 ? 128 : base == 8 ? 43 : base == 10 ? 39 : 32;
    if (length > keep) {
        text += length - keep;
        length = keep;
    }
    if (base == 16) {
        const size_t lowerLength = length < 16 ? length : 16;
        // The last 16 digits form the lower half. With 20 digits the first 4 go to the upper half;
        // with 16 or fewer that part is empty and reads as 0.
        m_Lower = ReadHexHalf(std::string(text + length - lowerLength, lowerLength));
        m_Upper = ReadHexHalf(std::string(text, length - lowerLength));
        return;
    }
    UInt128 v;
    for (size_t i = 0; i < length; ++i) {
        const int d = DigitOf(text[i], base);
        // Parsing ends at the first character that is no digit, keeping the value so far: "12x" in
        // base 10 gives 12.
        if (d < 0)
            break;
        v = v * UInt128(base) + UInt128(d);
    }
    *this = v;
}

UInt128::UInt128(const std::string& text, int base) : UInt128(text.data(), text.size(), base) {}

int UInt128::Bits() const
{
    int n = 0;
    for (uint64_t h = m_Upper; h != 0; h >>= 1)
        ++n;
    if (n > 0)
        return n + 64;
    for (uint64_t l = m_Lower; l != 0; l >>= 1)
        ++n;
    return n;
}

void UInt128::ExportBytes(std::vector<uint8_t>& out) const
{
    for (uint64_t half : {m_Upper, m_Lower})
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(uint8_t(half >> shift));
}

// The operands are copies, so the outputs may refer to the caller's own operands, but quotient and
// remainder must be two different objects.
void UInt128::DivMod(UInt128 dividend, UInt128 divisor, UInt128& quotient, UInt128& remainder)
{
    if (!divisor)
        throw std::domain_error("Error: division or modulus by 0");
    if (divisor == kUInt128One) {
        quotient = dividend;
        remainder = kUInt128Zero;
        return;
    }
    if (dividend == divisor) {
        quotient = kUInt128One;
        remainder = kUInt128Zero;
        return;
    }
    if (!dividend || dividend < divisor) {
        quotient = kUInt128Zero;
        remainder = dividend;
        return;
    }
    // The dividend is non-zero here, so the top bit is at least 0. For 100 / 7, Bits is 7,
    // division starts at bit 6 and gives 14, remainder 2.
    XpDetail::UDivMod128(dividend.m_Lower, dividend.m_Upper, divisor.m_Lower, divisor.m_Upper,
                         dividend.Bits() - 1, quotient.m_Lower, quotient.m_Upper,
                         remainder.m_Lower, remainder.m_Upper);
}

std::string UInt128::Text(int base, size_t minLength) const
{
    if (base < 2 || base > 16)
        throw std::invalid_argument("Base must be in the range [2, 16]");
    static constexpr char kDigits[] = "0123456789abcdef";
    // Least significant digit first, from the end of the buffer.
    char digits[128];
    size_t first = sizeof(digits);
    UInt128 v = *this, q, r;
    // The body runs at least once, so zero prints as "0". For 255 in base 16, two rounds yield
    // "ff".
    do {
        DivMod(v, UInt128(base), q, r);
        digits[--first] = kDigits[r.m_Lower];
        v = q;
    } while (v);
    std::string text(digits + first, sizeof(digits) - first);
    if (text.size() < minLength)
        text.insert(0, minLength - text.size(), '0');
    return text;
}

std::ostream& operator<<(std::ostream& os, const UInt128& v)
{
    const std::ios_base::fmtflags f = os.flags();
    int base = 0;
    if (f & std::ios_base::oct)
        base = 8;
    else if (f & std::ios_base::dec)
        base = 10;
    else if (f & std::ios_base::hex)
        base = 16;
    // Inserted as a string, so the stream's width and fill apply, but showbase and uppercase do
    // not.
    if (base != 0)
        os << v.Text(base);
    return os;
}

} // namespace Kvapi
