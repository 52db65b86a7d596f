#include "Encoder/EncStandardTables.h"

#include "KvEncPars.h"

namespace Kvapi {

namespace {

// H.264 level limits (the standard's level table) for the levels the encoder offers;
// the high profile may use 1.25 times the bitrate. The automatic level only bounds the
// decoded-picture buffer.
const EncH264LevelLimits kEncH264Levels[] = {
    {KvEncVidParsH264::LEVEL_AUTO, 184320, 0, 0, 0, 0},
    {KvEncVidParsH264::LEVEL_3, 8100, 1620, 40500, 10000000, 12500000},
    {KvEncVidParsH264::LEVEL_3_1, 18000, 3600, 108000, 14000000, 17500000},
    {KvEncVidParsH264::LEVEL_3_2, 20480, 5120, 216000, 20000000, 25000000},
    {KvEncVidParsH264::LEVEL_4, 32768, 8192, 245760, 20000000, 25000000},
    {KvEncVidParsH264::LEVEL_4_1, 32768, 8192, 245760, 50000000, 62500000},
};

const double kEncMp2VRatesAll[] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
const double kEncMp2VRatesMain[] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30};

// MPEG-2 video upper bounds for 4:2:0 sampling; the main-profile bitrate bound holds for
// the high profile too.
const EncMp2VLevelLimits kEncMp2VLevels[] = {
    {KvEncVidParsMp2V::LEVEL_HIGH, kEncMp2VRatesAll, 8, 1920, 1152, 80000000, 62668800, 83558400},
    {KvEncVidParsMp2V::LEVEL_HIGH1440, kEncMp2VRatesAll, 8, 1440, 1152, 60000000, 47001600, 62668800},
    {KvEncVidParsMp2V::LEVEL_MAIN, kEncMp2VRatesMain, 5, 720, 576, 15000000, 10368000, 14745600},
};

// Frame-rate windows, bounds excluded.
const double kEncRateWindows[][2] = {
    {23.975, 23.977}, {23.999, 24.001}, {24.999, 25.001}, {29.969, 29.971}, {29.999, 30.001},
};

// AAC bitrate ranges by profile (LC, HE, HEv2) and service type (dual mono, mono,
// pass-through, stereo, 5.1); {0, 0} where the pair is refused.
const int kEncAacRanges[3][5][2] = {
    {{32000, 384000}, {32000, 192000}, {0, 0}, {32000, 384000}, {96000, 640000}},
    {{32000, 192000}, {32000, 96000}, {0, 0}, {32000, 192000}, {96000, 640000}},
    {{32000, 96000}, {0, 0}, {0, 0}, {32000, 96000}, {0, 0}},
};

} // namespace

const int kEncAudBitrates[] = {32000,  48000,  56000,  64000,  80000,  96000,  112000, 128000, 160000,
                               192000, 224000, 256000, 320000, 384000, 448000, 512000, 576000, 640000};
const size_t kEncNumAudBitrates = sizeof(kEncAudBitrates) / sizeof(kEncAudBitrates[0]);

const EncH264LevelLimits* FindEncH264Level(int level)
{
    for (const EncH264LevelLimits& l : kEncH264Levels)
        if (l.m_Level == level)
            return &l;
    return nullptr;
}

const EncMp2VLevelLimits* FindEncMp2VLevel(int level)
{
    for (const EncMp2VLevelLimits& l : kEncMp2VLevels)
        if (l.m_Level == level)
            return &l;
    return nullptr;
}

bool IsEncVidStd(int vidStd)
{
    return (vidStd >= 67 && vidStd <= 74) || (vidStd >= 80 && vidStd <= 89);
}

bool IsEncFilmOrTvRate(double frameRate)
{
    for (const auto& w : kEncRateWindows)
        if (frameRate > w[0] && frameRate < w[1])
            return true;
    return false;
}

bool GetEncAacBitrateRange(int profile, int serviceType, int& low, int& high)
{
    if (profile < 0 || profile > 2 || serviceType < 0 || serviceType > 4)
        return false;
    low = kEncAacRanges[profile][serviceType][0];
    high = kEncAacRanges[profile][serviceType][1];
    return high != 0;
}

} // namespace Kvapi
