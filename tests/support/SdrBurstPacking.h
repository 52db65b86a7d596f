// Bursts as the SDR receive firmware packs them, and the 16-bit I/Q pairs they stand for,
// for tests, benchmarks and fuzz targets.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace KvTest {

constexpr uint32_t SdrSyncWord = 0x789a8765;

inline void SdrPutLe32(std::vector<uint8_t>& out, uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(word >> (8 * i)));
}

/// One burst of the samples (values of width bits, I then Q), the header's format word
/// saying formatWidth and formatCount.
inline std::vector<uint8_t> SdrPackBurst(const std::vector<std::pair<uint32_t, uint32_t>>& iq,
                                         int width, int formatWidth, int formatCount)
{
    std::vector<uint8_t> out;
    SdrPutLe32(out, SdrSyncWord);
    SdrPutLe32(out, uint32_t(formatWidth) | uint32_t(formatCount) << 16 | 0x5A0u);
    SdrPutLe32(out, 0xDEADBEEF);
    SdrPutLe32(out, 0x01234567);
    uint64_t acc = 0;
    int bits = 0;
    auto put = [&](uint32_t v) {
        acc = acc << width | (v & ((1u << width) - 1));
        bits += width;
        if (bits >= 32) {
            bits -= 32;
            SdrPutLe32(out, uint32_t(acc >> bits));
        }
    };
    for (const auto& [i, q] : iq) {
        put(i);
        put(q);
    }
    return out;
}

inline std::vector<uint8_t> SdrPackBurst(const std::vector<std::pair<uint32_t, uint32_t>>& iq,
                                         int width)
{
    return SdrPackBurst(iq, width, width, int(iq.size()));
}

/// The host bytes the samples unpack to.
inline std::vector<uint8_t> SdrUnpacked(const std::vector<std::pair<uint32_t, uint32_t>>& iq,
                                        int width)
{
    std::vector<uint8_t> out(iq.size() * 4);
    for (size_t k = 0; k < iq.size(); ++k) {
        const uint16_t pair[2] = {uint16_t(iq[k].first << (16 - width)),
                                  uint16_t(iq[k].second << (16 - width))};
        std::memcpy(out.data() + 4 * k, pair, 4);
    }
    return out;
}

} // namespace KvTest
