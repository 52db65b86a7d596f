// Decodes what an ASI encoder produced into commas and bytes, with each symbol's index.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/SimAsiDecoder.h"

namespace AsiTest {

struct LinkSymbol
{
    bool comma;
    uint8_t byte;
};

/// Appends the decoded symbols; false at the first code or disparity violation.
inline bool DecodeSymbols(KvSim::SimAsiDecoder& dec, const uint16_t* words, size_t count,
                          std::vector<LinkSymbol>& out)
{
    for (size_t i = 0; i < count; ++i) {
        uint8_t byte = 0;
        const auto kind = dec.Decode(words[i], byte);
        if (kind == KvSim::SimAsiDecoder::Kind::Invalid)
            return false;
        out.push_back({kind == KvSim::SimAsiDecoder::Kind::Comma, byte});
    }
    return true;
}

/// Packets of `size` bytes: 0x47, the packet index in two bytes, then a pattern free of 0x47.
inline std::vector<uint8_t> IndexedPackets(int count, int size)
{
    std::vector<uint8_t> ts;
    for (int k = 0; k < count; ++k) {
        ts.push_back(0x47);
        ts.push_back(static_cast<uint8_t>(k >> 8));
        ts.push_back(static_cast<uint8_t>(k));
        for (int i = 3; i < size; ++i)
            ts.push_back(static_cast<uint8_t>((k + i) % 0x40));
    }
    return ts;
}

} // namespace AsiTest
