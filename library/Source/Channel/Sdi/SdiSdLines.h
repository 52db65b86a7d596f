// The two SD frame layouts (525 and 625 lines) with the timing-reference words and the
// vertical-blanking flag of every line, taken from the video-standard geometry.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Kvapi {

struct SdiSdLayout
{
    int m_Lines;
    int m_SymsPerLine;
    int m_HancSyms;  ///< between EAV and SAV
    int m_Sav;       ///< symbol of the SAV
    int m_ActiveLines;
};

constexpr SdiSdLayout kSdiLayout525{525, 1716, 268, 272, 487};
constexpr SdiSdLayout kSdiLayout625{625, 1728, 280, 284, 576};
/// Symbols of a line of an active-video frame: the SAV and the active samples.
constexpr int kSdiActiveLineSyms = 1444;
constexpr int kSdiActiveSyms = 1440;

/// Little-endian loads and stores of the packed and compressed streams.
inline uint64_t SdiLoadLe64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

inline void SdiStoreLe64(uint8_t* p, uint64_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

inline void SdiStoreLe32(uint8_t* p, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

/// Per line, index 0 for frame line 1.
class SdiSdLines
{
public:
    explicit SdiSdLines(bool is625);

    const SdiSdLayout& Layout() const { return m_Layout; }
    uint16_t Eav(int index) const { return m_Eav[size_t(index)]; }
    uint16_t Sav(int index) const { return m_Sav[size_t(index)]; }
    bool IsVbi(int index) const { return m_Vbi[size_t(index)] != 0; }

private:
    SdiSdLayout m_Layout;
    std::vector<uint16_t> m_Eav, m_Sav;  ///< 10-bit status words
    std::vector<uint8_t> m_Vbi;
};

} // namespace Kvapi
