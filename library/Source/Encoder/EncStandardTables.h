// Limits of the video and audio standards that the encoder parameter checks apply.
#pragma once

#include <cstddef>

namespace Kvapi {

/// Limits of one H.264 level the encoder offers (its level code in KvEncVidParsH264).
struct EncH264LevelLimits
{
    int m_Level;
    int m_MaxDpbMbs;
    int m_MaxFs;         ///< 0 for the automatic level: not checked
    int m_MaxMbps;
    int m_MaxBitrate;    ///< main and constrained-baseline profiles
    int m_MaxBitrateHigh;
};
/// The limits of a level code; null for a code the encoder does not offer.
const EncH264LevelLimits* FindEncH264Level(int level);

/// Limits of one MPEG-2 level (LEVEL_HIGH, LEVEL_HIGH1440, LEVEL_MAIN).
struct EncMp2VLevelLimits
{
    int m_Level;
    const double* m_FrameRates;
    size_t m_NumFrameRates;
    int m_MaxWidth;
    int m_MaxLines;
    int m_MaxBitrate;
    long long m_MaxLumaRate;      ///< samples/s, simple and main profiles
    long long m_MaxLumaRateHigh;  ///< samples/s, high profile
};
const EncMp2VLevelLimits* FindEncMp2VLevel(int level);

/// The video-standard codes the encoder takes.
bool IsEncVidStd(int vidStd);

/// True when the frame rate lies strictly inside one of the windows around 23.976, 24,
/// 25, 29.97 and 30 frames/s, where the longest B-picture runs are refused.
bool IsEncFilmOrTvRate(double frameRate);

/// Bitrates an encoded (not passed-through) audio stream may use, ascending.
extern const int kEncAudBitrates[];
extern const size_t kEncNumAudBitrates;

/// Bitrate range of one AAC profile and service type; false where the pair is refused.
bool GetEncAacBitrateRange(int profile, int serviceType, int& low, int& high);

} // namespace Kvapi
