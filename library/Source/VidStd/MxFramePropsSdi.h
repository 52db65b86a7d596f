// The SDI frame geometry of one video standard (codes 50 to 89): lines and fields, active
// video, switching lines, symbols per line part, frame rate and the 48 kHz audio cadence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "KvFraction.h"
#include "KvapiVidStd.h"

namespace Kvapi {

/// One field; lines are numbered from 1 over the whole frame.
struct MxFieldProps
{
    int32_t m_FirstLine;
    int32_t m_LastLine;
    int32_t m_FirstVideoLine;
    int32_t m_LastVideoLine;
    int32_t m_SwitchingLine;  ///< -1 for none
};

/// One frame of the repeating audio sequence.
struct MxAudioCadenceEntry
{
    int32_t m_NumSamples;         ///< 48 kHz samples carried by the frame
    int32_t m_MaxSamplesPerLine;  ///< most samples of one channel one line must carry
};

/// Frame rate of a code as numerator and denominator within 31 bits each; 0/1 for -1 and
/// every code without a rate.
std::pair<int32_t, int32_t> GetFrameRateOfVidStd(const KvVideoStandard& standard);

/// Symbol counts are totals of the serial stream per line: both interleaved streams of an
/// HD signal, the single multiplexed stream of 525 and 625 lines. A 2160-line code
/// describes one 1080-line link. Valid exactly when the code of GetVidStd is not -1;
/// queries that need validity answer 0, false or -1 otherwise.
class MxFramePropsSdi
{
public:
    explicit MxFramePropsSdi(const KvVideoStandard& standard = KvVideoStandard());
    virtual ~MxFramePropsSdi() = default;
    MxFramePropsSdi(const MxFramePropsSdi&) = default;
    MxFramePropsSdi& operator=(const MxFramePropsSdi&) = default;

    /// Recomputes every member; false (and invalid) for a code outside 50..89 or a
    /// variant the code does not have.
    bool Init(const KvVideoStandard& standard);
    void Invalidate() { m_VidStd = KvVideoStandard(); }

    bool IsValid() const { return m_VidStd.m_VidStd != -1; }
    const KvVideoStandard& GetVidStd() const { return m_VidStd; }
    int32_t GetFrameRateNum() const { return m_FrameRateNum; }
    int32_t GetFrameRateDen() const { return m_FrameRateDen; }
    uint32_t GetFramePeriod() const { return m_FramePeriod; }
    int32_t GetNumSymsEav() const { return m_NumSymsEav; }
    int32_t GetNumSymsSav() const { return m_NumSymsSav; }
    int32_t GetNumAudioGroups() const { return m_NumAudioGroups; }
    int32_t GetNumAudioChannels() const { return m_NumAudioChannels; }
    const std::vector<MxFieldProps>& GetFields() const { return m_Fields; }
    const std::vector<MxAudioCadenceEntry>& GetAudioCadence() const { return m_AudioCadence; }

    /// Field 1 or 2; -1 when invalid, for another field number or for field 2 of a
    /// one-field standard.
    int GetFirstLine(int field) const;
    int GetLastLine(int field) const;
    int GetFirstVideoLine(int field) const;
    int GetLastVideoLine(int field) const;

    bool IsInterlaced() const;  ///< also true for PsF
    bool IsPsf() const;
    bool IsFractionalRate() const;
    bool Is4k() const;
    bool Is3g() const;
    bool Is3gLevelB() const;
    bool IsSd() const;
    bool IsHd() const;
    bool IsSwitchingLine(int line) const;
    bool IsVideoLine(int line) const;
    bool IsVbiLine(int line) const;

    /// Lines of all fields, whatever the validity.
    int CountLines() const;
    int GetNumLines() const { return IsValid() ? CountLines() : 0; }
    /// Field mask: bit 0 field 1, bit 1 field 2.
    int GetNumVideoLines(int fieldMask) const;
    int GetNumVbiLines(int fieldMask) const;
    int GetNumSwitchingLines() const;
    /// -1 when invalid or beyond the last line; 1 in field 1's range; 2 otherwise.
    int GetFieldOfLine(int line) const;

    int GetNumSymsPerLine() const
    {
        return m_NumSymsEav + m_NumSymsHanc + m_NumSymsSav + m_NumSymsVideo;
    }
    int GetNumSymsHanc(bool includeEavSav) const
    {
        return m_NumSymsHanc + (includeEavSav ? m_NumSymsEav + m_NumSymsSav : 0);
    }
    int GetNumSymsVideo() const { return m_NumSymsVideo; }
    int GetNumSymsVideo2() const { return m_NumSymsVideo; }
    int GetNumSymsPerFrame() const { return CountLines() * GetNumSymsPerLine(); }

    /// Luma sample clock; -1/1 when invalid.
    KvFraction GetSampleRate() const;
    /// Sample clocks per 48 kHz audio sample; -1/1 when invalid.
    KvFraction GetSampleClocksPerAudioSample() const;
    /// The 10-bit TRS XYZ word of the line's SAV or EAV.
    int GetXyzWord(int line, bool isEav) const;

protected:
    bool InitAudio();

    int32_t m_FrameRateNum = 0;
    int32_t m_FrameRateDen = 1;
    uint32_t m_FramePeriod = 0;  ///< nanoseconds, rounded up
    int32_t m_NumSymsEav = 0;
    int32_t m_NumSymsHanc = 0;
    int32_t m_NumSymsSav = 0;
    int32_t m_NumSymsVideo = 0;
    std::vector<MxFieldProps> m_Fields;
    int32_t m_NumAudioGroups = 0;
    int32_t m_NumAudioChannels = 0;
    std::vector<MxAudioCadenceEntry> m_AudioCadence;
    KvVideoStandard m_VidStd;
};

} // namespace Kvapi
