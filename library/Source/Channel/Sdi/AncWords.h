// 10-bit words of ancillary data: parity, checksum, the word tests of the parsers.
#pragma once

#include <array>
#include <cstdint>

namespace Kvapi {

/// v with bit 8 = even parity over bits 0..8 and bit 9 = NOT bit 8.
constexpr std::array<uint16_t, 256> MakeAncParityTable()
{
    std::array<uint16_t, 256> t{};
    for (int v = 0; v < 256; ++v) {
        int ones = 0;
        for (int b = 0; b < 8; ++b)
            ones += (v >> b) & 1;
        t[static_cast<size_t>(v)] = static_cast<uint16_t>(v | ((ones & 1) ? 0x100 : 0x200));
    }
    return t;
}
inline constexpr std::array<uint16_t, 256> kAncParity = MakeAncParityTable();

inline uint16_t AncWithParity(int v)
{
    return kAncParity[static_cast<size_t>(v & 0xFF)];
}

/// The checksum word of a 9-bit sum.
inline uint16_t AncChecksumWord(unsigned sum)
{
    sum &= 0x1FF;
    return static_cast<uint16_t>(sum | ((sum & 0x100) ? 0 : 0x200));
}

/// Only bits 2..9 decide, so 8-bit sources that lost the two low bits still match.
inline bool AncIsZero(uint16_t w)
{
    return (w & 0x3FC) == 0;
}
inline bool AncIsOnes(uint16_t w)
{
    return (w & 0x3FC) == 0x3FC;
}

/// The marked-for-deletion DID word.
inline constexpr uint16_t kAncDeletedDidWord = 0x180;

/// Table-of-contents and builder area codes.
inline constexpr int kAncTypeHanc = 2;
inline constexpr int kAncTypeVanc = 4;

} // namespace Kvapi
