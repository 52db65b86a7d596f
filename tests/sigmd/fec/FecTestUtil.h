// Helpers shared by the FEC tests.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace fectest {

// Draws bytes and distinct positions from the caller's generator, so a fixed seed repeats a test,
// and addresses bits from the most significant end: index 9 is mask 0x40 of byte 1.
inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

inline int GetBit(const uint8_t* p, int i)
{
    return (p[i / 8] >> (7 - i % 8)) & 1;
}

inline void SetBit(uint8_t* p, int i, int v)
{
    if (v)
        p[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    else
        p[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
}

inline void FlipBit(uint8_t* p, int i)
{
    p[i / 8] ^= static_cast<uint8_t>(0x80 >> (i % 8));
}

/// count distinct values in [0, limit)
inline std::vector<int> DistinctPositions(std::mt19937& rng, int count, int limit)
{
    std::set<int> s;
    std::uniform_int_distribution<int> d(0, limit - 1);
    // Duplicates do not grow the set, so count must not exceed limit or the loop never ends.
    while (static_cast<int>(s.size()) < count)
        s.insert(d(rng));
    return {s.begin(), s.end()};
}

} // namespace fectest
