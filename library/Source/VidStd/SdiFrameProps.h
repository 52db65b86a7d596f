// SDI picture geometry of one video standard (codes 50 to 89) as one plain record: lines and
// fields, active video, symbols per line part, rates, the 48 kHz audio cadence and the
// timing-reference word of every line. A 2160-line code describes one 1080-line link.
#pragma once

#include <cstdint>
#include <vector>

#include "KvFraction.h"
#include "KvapiVidStd.h"

namespace Kvapi {

class MxFramePropsSdi;

struct AudioCadenceEntry
{
    int32_t m_Samples;     ///< 48 kHz samples of this frame of the cycle
    int32_t m_MaxPerLine;  ///< most samples one line must carry in that frame
};

/// Frame rate of a code (50 to 89), reduced; -1/1 for any other.
KvFraction GetVideoStandardFrameRate(const KvVideoStandard& standard);
/// 48000/1 for code 1, else -1/1.
KvFraction AudioRateOfCode(int audioRateCode);

class SdiFrameProps
{
public:
    SdiFrameProps() = default;
    virtual ~SdiFrameProps() = default;
    SdiFrameProps(const SdiFrameProps&) = default;
    SdiFrameProps& operator=(const SdiFrameProps&) = default;

    void Reset() { *this = SdiFrameProps(); }
    /// False for a code outside 50..89 (the record stays reset) or an audio-rate code
    /// other than 1.
    bool Init(const KvVideoStandard& standard, int audioRateCode);
    bool InitAudio(int audioRateCode);

    bool IsValid() const { return m_VideoStandard.m_VidStd != -1 && m_AudioRateCode != -1; }

    /// Field 1, or 2 of an interlaced record. Another field: -1 (GetFirstVideoLine 0);
    /// an invalid record: 0 for the two first-line getters, -1 for the others.
    int GetFirstLine(int field) const;
    int GetLastLine(int field) const;
    int GetFirstVideoLine(int field) const;
    int GetLastVideoLine(int field) const;
    /// Mask 1 field 1, 2 field 2 (counted only when interlaced), 3 both.
    int GetNumFieldLines(int mask) const;
    int GetNumVbiLines(int mask) const;
    /// Field 1 or 2.
    int GetNumVideoLines(int field) const;
    int GetNumSwitchingLines() const;
    /// 1 in field 1's range, 2 for any other line up to m_NumLines, -1 beyond.
    int GetFieldOfLine(int line) const;
    /// The line lies outside the active video of the frame.
    bool IsVbiLine(int line) const;
    /// The 10-bit XYZ word of the line's EAV or SAV.
    int GetXyzWord(int line, bool isEav) const;

    int GetNumSymsPerLine() const
    {
        return m_NumSymsEav + m_NumSymsHanc + m_NumSymsSav + m_NumSymsVideo2;
    }

    KvFraction GetFrameRate() const;
    KvFraction GetFieldRate() const;
    KvFraction GetSampleRate() const;
    KvFraction GetAudioRate() const;
    KvFraction GetSampleClocksPerAudioSample() const;

    bool operator==(const MxFramePropsSdi& other) const;
    bool operator!=(const MxFramePropsSdi& other) const { return !(*this == other); }

    KvVideoStandard m_VideoStandard;
    int32_t m_NumLines = -1;
    /// First line, last line, first and last active-video line.
    int32_t m_FirstFieldLines[4] = {-1, -1, -1, -1};
    int32_t m_SecondFieldLines[4] = {-1, -1, -1, -1};
    int32_t m_NumSymsVideo = -1;
    int32_t m_NumSymsVideo2 = -1;
    int32_t m_NumSymsHanc = -1;
    int32_t m_NumSymsSav = -1;
    int32_t m_NumSymsEav = -1;
    bool m_IsInterlaced = true;
    bool m_IsFractional = false;
    int32_t m_SwitchingLine1 = -1;
    int32_t m_SwitchingLine2 = -1;
    int32_t m_AudioRateCode = -1;
    std::vector<AudioCadenceEntry> m_AudioCadence;
    int32_t m_AudioGroupLimit = -1;
    int32_t m_AudioChannelLimit = -1;

private:
    const int32_t* Field(int field) const;
};

/// The timing-reference word from its F, V and H bits, protection bits added.
constexpr int SdiXyzWord(int f, int v, int h)
{
    return 0x200 | f << 8 | v << 7 | h << 6 | (v ^ h) << 5 | (f ^ h) << 4 | (f ^ v) << 3 |
           (f ^ v ^ h) << 2;
}

} // namespace Kvapi
