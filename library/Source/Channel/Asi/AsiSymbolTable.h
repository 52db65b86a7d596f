// The 8b/10b code table of the ASI link: K28.5 in both disparities, then every data byte
// in both disparities, each with the running disparity it leaves.
#pragma once

#include <cstdint>

namespace Kvapi {

struct AsiSymbolEntry
{
    uint16_t symbol;     ///< bit 0 is the first bit on the line
    uint16_t disparity;  ///< after the symbol: 0 negative, 1 positive
};

inline constexpr int kAsiSymbolTableSize = 519;
/// Entry 0 and 1: K28.5 for negative and positive disparity; 2 to 6 unused;
/// 7 + 2 x byte + disparity: the data character.
extern const AsiSymbolEntry kAsiSymbolTable[kAsiSymbolTableSize];

inline constexpr int AsiDataIndex(uint8_t byte, int disparity)
{
    return 7 + 2 * byte + disparity;
}

} // namespace Kvapi
