// The two SD frame layouts (525 and 625 lines) with the timing-reference words and the
// vertical-blanking flag of every line, taken from the video-standard geometry.
#pragma once

#include <cstdint>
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
