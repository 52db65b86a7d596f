// The checks of the encoder parameters and the transport-stream bitrates they need.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>

#include "Encoder/EncStandardTables.h"
#include "Encoder/EncVidStdProps.h"
#include "KvEncPars.h"

namespace Kvapi {

namespace {

// The cast turns a negative value into a very large one, so a single comparison refuses both ends:
// -1 becomes 4294967295 with a 32-bit int. The limit itself is outside the range, so a limit of 3
// admits 0, 1 and 2.
bool EncUnsignedBelow(int v, unsigned limit)
{
    return static_cast<unsigned>(v) < limit;
}

bool EncInRange(int v, int low, int high)
{
    return v >= low && v <= high;
}

bool EncIsE2eDelay(int d)
{
    return d == 150 || d == 200 || d == 350 || d == 650;
}

// Rounds a bitrate up and keeps it inside an int: a sum of caller values may exceed it.
int EncSaturatedCeil(double v)
{
    const double c = std::ceil(v);
    // The negated test also sends NaN to INT_MAX. Both bounds must be checked before the cast,
    // because converting a double outside the int range is undefined behaviour.
    if (!(c < static_cast<double>(INT_MAX)))
        return INT_MAX;
    if (c < static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(c);
}

// A 188-byte transport packet carries 4 header bytes and 184 payload bytes, hence the 4/184 share.
// An interval of 0 leaves out the PCR part and avoids the division. With 18400000 bit/s, 30 frames
// and an interval of 40 the sum is 18400000 + 400000 + 52800 + 37600 = 18890400.
// ComputeMaxVidBitrate inverts this formula with its own copy of the constants, so the two must
// change together.
double EncVideoShare(double bitrate, double frameRate, int pcrInterval)
{
    const double pcr = pcrInterval == 0 ? 0.0 : 1504000.0 / pcrInterval;
    return bitrate + 4.0 * bitrate / 184.0 + 1440.0 * frameRate + 320.0 * frameRate + pcr;
}

} // namespace

// ---- ancillary data and multiplexer

KVENC_RESULT KvEncAncPars::Validate() const
{
    if (!IsEncTypeValid())
        return KV_ENC_E_INV_TYPE;
    if (!EncUnsignedBelow(m_AfdBarMode, 3))
        return KV_ENC_E_INV_AFDBARMODE;
    if (!EncUnsignedBelow(m_CcMode, 6))
        return KV_ENC_E_INV_CCMODE;
    if (!EncUnsignedBelow(m_CcSource, 4))
        return KV_ENC_E_INV_CCSOURCE;
    return KV_ENC_OK;
}

KVENC_RESULT KvEncMuxPars::Validate(bool skipRateChecks) const
{
    if (!IsEncTypeValid())
        return KV_ENC_E_INV_TYPE;
    // This is the one check that skipRateChecks drops here. The other values must still hold,
    // since GetMinTsBitrate divides by the PAT and PMT intervals after a validation that skips the
    // rates.
    if (!skipRateChecks && !EncInRange(m_Bitrate, 2500000, 128000000))
        return KV_ENC_E_INV_BITRATE_TS;
    if (!EncUnsignedBelow(m_TsId, 65536))
        return KV_ENC_E_INV_TSID;
    if (!EncInRange(m_PmtPid, 1, 8190))
        return KV_ENC_E_INV_PMTPID;
    if (!EncInRange(m_PcrPid, 16, 8190))
        return KV_ENC_E_INV_PCRPID;
    if (!EncInRange(m_VidEsPars.m_Pid, 16, 8190))
        return KV_ENC_E_INV_VIDPID;
    // An audio entry may also hold -1, which the video, PCR and PMT PIDs may not. Whether PIDs
    // collide is not looked at here but in KvEncPars::Validate.
    for (const KvEncEsPars& es : m_AudEsPars)
        if (!EncInRange(es.m_Pid, 16, 8190) && es.m_Pid != -1)
            return KV_ENC_E_INV_AUDPID;
    if (!EncInRange(m_PatInterval, 1, 100))
        return KV_ENC_E_INV_PATITV;
    if (!EncInRange(m_PmtInterval, 1, 100))
        return KV_ENC_E_INV_PMTITV;
    if (!EncInRange(m_PcrInterval, 1, 40))
        return KV_ENC_E_INV_PCRITV;
    if (!EncInRange(m_VidEsPars.m_StreamId, 0xE0, 0xEF))
        return KV_ENC_E_INV_STREAMID;
    // Both kinds of audio stream id pass here because the entry does not know its codec.
    // KvEncPars::Validate later ties 0xBD to AC-3.
    for (const KvEncEsPars& es : m_AudEsPars)
        if (es.m_StreamId != 0xBD && !EncInRange(es.m_StreamId, 0xC0, 0xDF))
            return KV_ENC_E_INV_STREAMID;
    return KV_ENC_OK;
}

// ---- audio

KVENC_RESULT KvEncAudParsStdBase::CheckCommon() const
{
    if (!IsEncTypeValid())
        return KV_ENC_E_INV_TYPE;
    // A record on its own has no stream whose bitrate and service type it could check.
    if (m_Owner == nullptr)
        return KV_ENC_E_INV_AUDENCSTD;
    return KV_ENC_OK;
}

KVENC_RESULT KvEncAudParsAac::Validate() const
{
    // This must come first: it proves that m_Owner is not null, and the steps below read the
    // service type and bitrate through it.
    if (auto r = CheckCommon(); r != KV_ENC_OK)
        return r;
    if (!EncUnsignedBelow(m_ContainerFormat, 2) || !EncUnsignedBelow(m_Version, 2)
        || !EncUnsignedBelow(m_Profile, 3) || (m_ContainerFormat == CF_LATM && m_Version == AAC_MP2))
        return KV_ENC_E_INV_AACPAR;
    const int svc = m_Owner->m_AudServiceType;
    // The HEv2 profile is taken with two-channel services only, so mono and 5.1 end here with a
    // configuration error before the bitrate range is looked up.
    if (m_Profile == AAC_HEv2 && svc != KvEncAudPars::SVC_DUAL_MONO && svc != KvEncAudPars::SVC_STEREO)
        return KV_ENC_E_INV_AUDSVCCONFIG;
    int low = 0, high = 0;
    // The range depends on both profile and service. A pair without a range is reported as a wrong
    // service type, and low and high are used only after the lookup succeeded.
    if (!GetEncAacBitrateRange(m_Profile, svc, low, high))
        return KV_ENC_E_INV_AUDSVCTYPE;
    if (m_Owner->m_Bitrate < low)
        return KV_ENC_E_AUDBITRATETOOLOW;
    if (m_Owner->m_Bitrate > high)
        return KV_ENC_E_AUDBITRATETOOHIGH;
    return KV_ENC_OK;
}

KVENC_RESULT KvEncAudParsAc3::Validate() const
{
    if (auto r = CheckCommon(); r != KV_ENC_OK)
        return r;
    if (m_Owner->m_SampleRate != 48000)
        return KV_ENC_E_INV_AUDSAMPLERATE;
    // Left without a value on purpose of the switch: each accepted service sets it and the default
    // case returns, so a new case must set it too. The upper bound of 640000 is the same for all
    // services.
    int low;
    switch (m_Owner->m_AudServiceType) {
    case KvEncAudPars::SVC_MONO: low = 56000; break;
    case KvEncAudPars::SVC_DUAL_MONO:
    case KvEncAudPars::SVC_STEREO: low = 96000; break;
    case KvEncAudPars::SVC_SURROUND_5_1: low = 224000; break;
    default: return KV_ENC_E_INV_AUDSVCTYPE;
    }
    if (m_Owner->m_Bitrate < low)
        return KV_ENC_E_AUDBITRATETOOLOW;
    if (m_Owner->m_Bitrate > 640000)
        return KV_ENC_E_AUDBITRATETOOHIGH;

    // Each row pairs a value with its inclusive bounds, and all rows share one error code, so the
    // caller can't tell which field failed. Most ranges start at 0, but m_DialNorm starts at 1 and
    // the two surround mix levels at 3.
    const struct
    {
        int value;
        unsigned low, high;
    } metadata[] = {
        {m_DialNorm, 1, 31},     {m_CompChar, 0, 5},      {m_DComp, 0, 7},         {m_D2Comp, 0, 7},
        {m_CComp, 0, 7},         {m_C2Comp, 0, 7},        {m_DHeadPhonMod, 0, 3},  {m_AdConvTyp, 0, 1},
        {m_MixLevel, 0, 31},     {m_BsMod, 0, 7},         {m_RoomTyp, 0, 2},       {m_DSurMod, 0, 3},
        {m_CMixLev, 0, 3},       {m_SurMixLev, 0, 3},     {m_DMixMod, 0, 3},       {m_LtrtCMixLev, 0, 8},
        {m_LoroCMixLev, 0, 8},   {m_LtrtSurMixLev, 3, 8}, {m_LoroSurMixLev, 3, 8}, {m_DSurExMod, 0, 2},
    };
    for (const auto& m : metadata) {
        // As unsigned, a negative value lies above every upper bound in the table, so -1 fails
        // even where the lower bound is 0.
        const unsigned v = static_cast<unsigned>(m.value);
        if (v < m.low || v > m.high)
            return KV_ENC_E_INV_DOLBYMETADATA;
    }
    return KV_ENC_OK;
}

KVENC_RESULT KvEncAudParsMp1LII::Validate() const
{
    if (auto r = CheckCommon(); r != KV_ENC_OK)
        return r;
    const int b = m_Owner->m_Bitrate;
    int low, high;
    switch (m_Owner->m_AudServiceType) {
    case KvEncAudPars::SVC_MONO: low = 32000, high = 192000; break;
    case KvEncAudPars::SVC_STEREO:
        // Stereo takes 64000 as a single exception below its normal range. A rate of 80000 is
        // still too low, and dual mono does not get the exception.
        if (b == 64000)
            return KV_ENC_OK;
        low = 96000, high = 384000;
        break;
    case KvEncAudPars::SVC_DUAL_MONO: low = 96000, high = 384000; break;
    default: return KV_ENC_E_INV_AUDSVCTYPE;
    }
    if (b < low)
        return KV_ENC_E_AUDBITRATETOOLOW;
    if (b > high)
        return KV_ENC_E_AUDBITRATETOOHIGH;
    return KV_ENC_OK;
}

KVENC_RESULT KvEncAudParsPcm::Validate() const
{
    if (auto r = CheckCommon(); r != KV_ENC_OK)
        return r;
    if (m_Owner->m_AudServiceType != KvEncAudPars::SVC_STEREO)
        return KV_ENC_E_INV_AUDSVCCONFIG;
    if (m_BitPerSample != 16 && m_BitPerSample != 20 && m_BitPerSample != 24)
        return KV_ENC_E_INV_BITPERSAMPLE;
    // The rate must match exactly: four bits are added to each sample, for two channels. At 48000
    // Hz, 16 bits need 20 * 48000 * 2 = 1920000 and 24 bits need 2688000. The product is formed in
    // 64 bits because this method does not check the sample rate itself.
    const int64_t want = int64_t(m_BitPerSample + 4) * m_Owner->m_SampleRate * 2;
    if (m_Owner->m_Bitrate != want)
        return KV_ENC_E_INV_BITRATE_PCM;
    return KV_ENC_OK;
}

KVENC_RESULT KvEncAudPars::Validate(int sourcePort) const
{
    if (!IsEncTypeValid())
        return KV_ENC_E_INV_TYPE;
    // -1 is accepted here as well as the two ports, but KvEncPars::Validate refuses it for a whole
    // set.
    if (sourcePort != -1 && sourcePort != 1 && sourcePort != 2)
        return KV_ENC_E_INV_SOURCEPORT;
    // A disabled stream passes whatever its remaining fields hold, so code that reads those fields
    // must test m_Enable first, as KvEncPars does.
    if (!m_Enable)
        return KV_ENC_OK;
    if (m_AudEncStd < KV_AUDENCSTD_AAC || m_AudEncStd > KV_AUDENCSTD_PCM)
        return KV_ENC_E_INV_AUDENCSTD;

    // Pass-through takes a channel pair with any of the codecs, while Dolby E and E-AC-3 are
    // accepted in no other service. Otherwise the service type fixes the number of channels.
    const bool passThrough = m_AudServiceType == SVC_PASSTHROUGH;
    size_t numChans;
    if (passThrough) {
        numChans = 2;
    } else if (m_AudEncStd == KV_AUDENCSTD_DOLBY_E || m_AudEncStd == KV_AUDENCSTD_EAC3) {
        return KV_ENC_E_PASSTHROUGHONLY;
    } else {
        switch (m_AudServiceType) {
        case SVC_DUAL_MONO:
        case SVC_STEREO: numChans = 2; break;
        case SVC_MONO: numChans = 1; break;
        case SVC_SURROUND_5_1: numChans = 6; break;
        default: return KV_ENC_E_INV_AUDSVCTYPE;
        }
    }
    if (m_AudChans.size() != numChans)
        return KV_ENC_E_INV_NUMCHANNELS;

    // On port 2 of this type the channel at position i must be i itself, so stereo can only be 0,
    // 1 and 5.1 only 0 to 5. Elsewhere any index from 0 to 15 will do.
    const bool port2Of5029 = m_EncType == kEncType5029 && sourcePort == 2;
    for (size_t i = 0; i < m_AudChans.size(); ++i) {
        const unsigned c = static_cast<unsigned>(m_AudChans[i]);
        if (c > (port2Of5029 ? 5u : 15u) || (port2Of5029 && c != i))
            return KV_ENC_E_INV_AUDCHANIDX;
    }
    // Channels are taken in pairs whose second index follows the first: 4, 5, 0, 1, 8, 9 is a
    // valid 5.1 list, while 1, 0 is not a valid pair. A mono list has no pair, and the loop does
    // not run.
    for (size_t i = 0; i + 1 < m_AudChans.size(); i += 2)
        if (int64_t(m_AudChans[i + 1]) != int64_t(m_AudChans[i]) + 1)
            return KV_ENC_E_INV_AUDCHANCONFIG;
    if (m_SampleRate != 48000)
        return KV_ENC_E_INV_AUDSAMPLERATE;

    // Pass-through has its own bitrate rules: Dolby E must have exactly 3000000, the others
    // anything from 32000 to 2560000. Its volume can't be adjusted.
    if (passThrough) {
        if (m_AudEncStd == KV_AUDENCSTD_DOLBY_E) {
            if (m_Bitrate != 3000000)
                return KV_ENC_E_INV_AUDBITRATE;
        } else if (!EncInRange(m_Bitrate, 32000, 2 * 1152000 + 256000)) {
            return KV_ENC_E_INV_AUDBITRATE;
        }
        if (!EncInRange(m_Delay, -100, 400))
            return KV_ENC_E_INV_AUDDELAY;
        if (m_VolumeAdjust)
            return KV_ENC_E_INV_VOLUMEADJUST;
    } else {
        // The binary search needs kEncAudBitrates in ascending order; an entry out of place could
        // make valid rates fail. PCM skips the table because KvEncAudParsPcm::Validate computes
        // the one rate it accepts.
        if (m_AudEncStd != KV_AUDENCSTD_PCM
            && !std::binary_search(kEncAudBitrates, kEncAudBitrates + kEncNumAudBitrates, m_Bitrate))
            return KV_ENC_E_INV_AUDBITRATE;
        if (!EncInRange(m_Delay, -100, 400))
            return KV_ENC_E_INV_AUDDELAY;
        // The range is written as a negated conjunction so that NaN is refused too. The decibel
        // value is ignored while the adjustment is off.
        if (m_VolumeAdjust && !(m_VolumeAdjustdB >= 0.0 && m_VolumeAdjustdB <= 24.0))
            return KV_ENC_E_INV_VOLUMEADJUST;
    }
    // The codec record comes last because it reads the service type, sample rate and bitrate of
    // its owner. A stream without a record is accepted on the common checks alone.
    return m_Pars ? m_Pars->Validate() : KV_ENC_OK;
}

int KvEncAudPars::GetTsBitrate(int frameRate) const
{
    // Port 1 applies the wider channel rule, so a stream that is valid for port 2 passes here as
    // well. A disabled stream also passes and would get a share, which is why GetMinTsBitrate
    // skips those itself.
    if (Validate(1) != KV_ENC_OK)
        return -1;
    // The share is the payload plus packet headers, rounded up. For 192000 bit/s that gives
    // 196174, and with aligned PES at 25 frames another 36000, so 232174.
    const double a = m_Bitrate;
    return EncSaturatedCeil(a + 4.0 * a / 184.0 + (m_AlignedPes ? 1440.0 * frameRate : 0.0));
}

// ---- video

KVENC_RESULT KvEncVidParsH264::Validate(bool skipRateChecks) const
{
    // A negative type is reported as not set, apart from a type that is set but unknown, so this
    // test must precede IsEncTypeValid.
    if (m_EncType < 0)
        return KV_ENC_E_TYPE_NOT_SET;
    if (!IsEncTypeValid())
        return KV_ENC_E_INV_TYPE;
    if (m_Owner == nullptr)
        return KV_ENC_E_INV_VIDENCSTD;
    const KvEncVidPars& owner = *m_Owner;
    EncVidStdProps props;
    if (!GetEncVidStdProps(owner.m_VidStd, props))
        return KV_ENC_E_INV_VIDSTD;

    if (!EncUnsignedBelow(m_Profile, 3))
        return KV_ENC_E_INV_PROFILE;
    if (m_Level != LEVEL_AUTO && !EncInRange(m_Level, LEVEL_3, LEVEL_4_1))
        return KV_ENC_E_INV_LEVEL;
    if (!skipRateChecks && !EncInRange(m_Bitrate, 256000, 80000000))
        return KV_ENC_E_INV_BITRATE_VID;
    const int e2e = owner.m_EndToEndDelay;
    if (!EncIsE2eDelay(e2e))
        return KV_ENC_E_INV_END2ENDDELAY;
    // -1 is accepted next to the normal range here and for the GOP size and B pictures below. The
    // later upper-bound tests on these values let it through.
    if (!EncInRange(m_VbvDelayMax, 30, 1000) && m_VbvDelayMax != -1)
        return KV_ENC_E_INV_VBVDELAY;
    if (!EncInRange(m_GopSize, 1, 300) && m_GopSize != -1)
        return KV_ENC_E_INV_GOPSIZE;
    if (!EncInRange(m_GopNumBPictures, -1, 3))
        return KV_ENC_E_INV_NUMBPICTURES;

    // The end-to-end delay limits the B pictures: none at 150, two at 200 or 350, and three at
    // 650, or two there if IsEncFilmOrTvRate holds. A delay of 150 also requires the automatic
    // coding mode.
    const int numB = m_GopNumBPictures;
    if (e2e == 150) {
        if (numB > 0)
            return KV_ENC_E_INV_NUMBPICTURES;
        if (m_CodingMode != CM_AUTO)
            return KV_ENC_E_INV_CODINGMODE;
    } else if (e2e == 200 || e2e == 350) {
        if (numB > 2)
            return KV_ENC_E_INV_NUMBPICTURES;
    } else if (numB == 3 && IsEncFilmOrTvRate(props.m_FrameRate)) {
        return KV_ENC_E_INV_NUMBPICTURES;
    }
    if (!EncUnsignedBelow(m_CodingMode, 4))
        return KV_ENC_E_INV_CODINGMODE;

    // Together these rules leave a progressive standard with automatic or frame coding. An
    // interlaced one may use automatic or field coding, plus MBAFF at a delay of 650, where field
    // coding in turn excludes B pictures.
    if (m_CodingMode == CM_FIELD && e2e == 650 && numB >= 1)
        return KV_ENC_E_INV_CODINGMODE;
    if (!props.m_IsInterlaced) {
        if (m_CodingMode != CM_AUTO && m_CodingMode != CM_FRAME)
            return KV_ENC_E_INV_CODINGMODE;
    } else if (m_CodingMode == CM_FRAME || (m_CodingMode == CM_MBAFF && e2e != 650)) {
        return KV_ENC_E_INV_CODINGMODE;
    }

    if (!EncUnsignedBelow(m_IdrFrequency, 256))
        return KV_ENC_E_INV_IDRFREQ;
    if (!EncUnsignedBelow(m_QuantizationTable, 6))
        return KV_ENC_E_INV_QUANTTABLE;
    if (owner.m_PixelDepth != 8)
        return KV_ENC_E_INV_PIXDEPTH;
    if (owner.m_UvSampling != KvEncVidPars::UV_420)
        return KV_ENC_E_INV_UVSAMPLING;

    // The constrained baseline profile of H.264 has no MBAFF, B pictures, CABAC or weighted
    // prediction, so each of them is refused.
    if (m_Profile == PROFILE_CONSTRAINED_BASE) {
        if (m_CodingMode == CM_MBAFF)
            return KV_ENC_E_INV_CODINGMODE;
        if (numB > 0)
            return KV_ENC_E_INV_NUMBPICTURES;
        if (m_Cabac)
            return KV_ENC_E_INV_ENTROPYENC;
        if (m_WeightedPrediction)
            return KV_ENC_E_INV_RESCALEHOR;  // the check has no code of its own
    }
    if (m_Transform8x8 && m_Profile != PROFILE_HIGH)
        return KV_ENC_E_INV_TRANSBLOCKSIZE;

    // The lookup must also find an entry for LEVEL_AUTO, because the picture buffer check below
    // uses its limits before the automatic level returns.
    const EncH264LevelLimits* limits = FindEncH264Level(m_Level);
    if (limits == nullptr)
        return KV_ENC_E_INV_LEVEL;
    const int width = owner.m_HorResolutionRescaled != 0 ? owner.m_HorResolutionRescaled : props.m_Width;
    // Counts 16x16 macroblocks, rounding each side up: 1920 by 1080 gives 120 * 68 = 8160. The
    // test for zero that follows protects the division by this count.
    const int64_t mbs = int64_t((width + 15) / 16) * ((props.m_Lines + 15) / 16);
    if (mbs <= 0)
        return KV_ENC_E_INV_FRAMESIZE;
    // The delay in milliseconds is turned into frames and may not exceed the decoded picture
    // buffer, itself capped at 16 frames. With a limit of 32768 macroblocks and 8160 per frame, 4
    // frames fit, so at 25 frames per second the delay may reach 160.
    const int64_t dpbFrames = std::min<int64_t>(16, limits->m_MaxDpbMbs / mbs);
    if (m_VbvDelayMax >= 0 && m_VbvDelayMax / (1000.0 / props.m_FrameRate) > double(dpbFrames))
        return KV_ENC_E_INV_VBVDELAY;
    // With an automatic level there is no fixed level to hold the bitrate, frame size and
    // macroblock rate against, so the remaining checks are left out.
    if (m_Level == LEVEL_AUTO)
        return KV_ENC_OK;

    const int maxBitrate = m_Profile == PROFILE_HIGH ? limits->m_MaxBitrateHigh : limits->m_MaxBitrate;
    if (!skipRateChecks && m_Bitrate > maxBitrate)
        return KV_ENC_E_INV_BITRATE_VID;
    if (mbs > limits->m_MaxFs)
        return KV_ENC_E_INV_FRAMESIZE;
    // The macroblock rate is rounded up, so even a fraction over the limit fails. 8160 macroblocks
    // at 25 frames per second count as 204000.
    if (std::ceil(props.m_FrameRate * double(mbs)) > double(limits->m_MaxMbps))
        return KV_ENC_E_INV_FRAMERATE;
    return KV_ENC_OK;
}

KVENC_RESULT KvEncVidParsMp2V::Validate(bool skipRateChecks) const
{
    if (m_EncType < 0)
        return KV_ENC_E_TYPE_NOT_SET;
    if (!IsEncTypeValid())
        return KV_ENC_E_INV_TYPE;
    if (m_Owner == nullptr)
        return KV_ENC_E_INV_VIDENCSTD;
    const KvEncVidPars& owner = *m_Owner;
    EncVidStdProps props;
    if (!GetEncVidStdProps(owner.m_VidStd, props))
        return KV_ENC_E_INV_VIDSTD;

    if (!EncUnsignedBelow(m_Profile, 3))
        return KV_ENC_E_INV_PROFILE;
    if (!EncUnsignedBelow(m_Level, 4))
        return KV_ENC_E_INV_LEVEL;
    if (!skipRateChecks && !EncInRange(m_Bitrate, 512000, 80000000))
        return KV_ENC_E_INV_BITRATE_VID;
    const int e2e = owner.m_EndToEndDelay;
    if (!EncIsE2eDelay(e2e))
        return KV_ENC_E_INV_END2ENDDELAY;
    if (!EncInRange(m_VbvDelayMax, 30, 728) && m_VbvDelayMax != -1)
        return KV_ENC_E_INV_VBVDELAY;
    if (!EncInRange(m_GopSize, 1, 300) && m_GopSize != -1)
        return KV_ENC_E_INV_GOPSIZE;
    if (!EncInRange(m_GopNumBPictures, -1, 2))
        return KV_ENC_E_INV_NUMBPICTURES;

    // At each delay one B picture fewer is allowed than for H.264, except at 150, where both allow
    // none: one at 200 or 350, and two at 650, or one there if IsEncFilmOrTvRate holds.
    const int numB = m_GopNumBPictures;
    if ((e2e == 150 && numB > 0) || ((e2e == 200 || e2e == 350) && numB > 1)
        || (e2e == 650 && numB == 2 && IsEncFilmOrTvRate(props.m_FrameRate)))
        return KV_ENC_E_INV_NUMBPICTURES;

    if (!EncInRange(m_IntraDcPrecision, 8, 11) && m_IntraDcPrecision != -1)
        return KV_ENC_E_INV_INTRADCPREC;
    if (!EncUnsignedBelow(m_IntraVlcFmt, 2))
        return KV_ENC_E_INV_NUMBPICTURES;  // the code the encoder has always given here
    if (!EncUnsignedBelow(m_QScaleType, 2))
        return KV_ENC_E_INV_QSCALETYPE;
    // Low delay excludes B pictures, as they need a later picture before they can be decoded. -1
    // passes.
    if (m_LowDelayFlag && numB >= 1)
        return KV_ENC_E_INV_NUMBPICTURES;
    if (!EncUnsignedBelow(m_IdrFrequency, 256))
        return KV_ENC_E_INV_IDRFREQ;
    if (!EncUnsignedBelow(m_QuantizationTable, 6))
        return KV_ENC_E_INV_QUANTTABLE;
    if (owner.m_PixelDepth != 8)
        return KV_ENC_E_INV_PIXDEPTH;
    if (owner.m_UvSampling != KvEncVidPars::UV_420)
        return KV_ENC_E_INV_UVSAMPLING;

    if (m_Profile == PROFILE_SIMPLE && numB > 0)
        return KV_ENC_E_INV_NUMBPICTURES;
    // KvEncVidPars::Validate admits 14:9 for standard definition, but MPEG-2 has no aspect ratio
    // code for it, so it is refused for this codec only.
    if (owner.m_AspectRatio == KvEncVidPars::KV_AR_14_9)
        return KV_ENC_E_INV_ASPECTRATIO;
    // -1 passed the range step above but not this one.
    if (m_IntraDcPrecision < 8 || (m_IntraDcPrecision > 10 && m_Profile != PROFILE_HIGH))
        return KV_ENC_E_INV_INTRADCPREC;

    if (m_Level == LEVEL_AUTO)
        return KV_ENC_OK;
    const EncMp2VLevelLimits* limits = FindEncMp2VLevel(m_Level);
    if (limits == nullptr)
        return KV_ENC_E_INV_LEVEL;
    // Fractional rates rarely compare equal as floating-point numbers, so a tolerance is used.
    // 29.97 matches 30000/1001, while 30 stays a different rate.
    bool rateOk = false;
    for (size_t i = 0; i < limits->m_NumFrameRates; ++i)
        rateOk = rateOk || std::fabs(props.m_FrameRate - limits->m_FrameRates[i]) <= 0.001;
    if (!rateOk)
        return KV_ENC_E_INV_FRAMERATE;
    const int width = owner.m_HorResolutionRescaled != 0 ? owner.m_HorResolutionRescaled : props.m_Width;
    // Size and luma sample rate are limited together and share one error code. 1920 by 1080 at 25
    // frames per second needs 51840000 samples; a rescaled width lowers that number.
    const long long lumaMax = m_Profile == PROFILE_HIGH ? limits->m_MaxLumaRateHigh : limits->m_MaxLumaRate;
    if (width > limits->m_MaxWidth || props.m_Lines > limits->m_MaxLines
        || std::ceil(props.m_FrameRate * width * props.m_Lines) > double(lumaMax))
        return KV_ENC_E_INV_VIDSTD;
    if (!skipRateChecks && m_Bitrate > limits->m_MaxBitrate)
        return KV_ENC_E_INV_BITRATE_VID;
    return KV_ENC_OK;
}

KVENC_RESULT KvEncVidPars::Validate(bool skipRateChecks) const
{
    if (m_EncType < 0)
        return KV_ENC_E_TYPE_NOT_SET;
    if (!IsEncTypeValid())
        return KV_ENC_E_INV_TYPE;
    EncVidStdProps props;
    if (!IsEncVidStd(m_VidStd) || !GetEncVidStdProps(m_VidStd, props))
        return KV_ENC_E_INV_VIDSTD;
    // 16:9 is always accepted, 4:3 and 14:9 only if the standard is not HD.
    if (m_AspectRatio != KV_AR_16_9
        && ((m_AspectRatio != KV_AR_4_3 && m_AspectRatio != KV_AR_14_9) || props.m_IsHd))
        return KV_ENC_E_INV_ASPECTRATIO;
    // 0 means no rescaling. Otherwise the width must be in the list for the source width, whose
    // entries are all narrower than the source: 1920 allows 960, 1280 or 1440. A source width
    // without a list leaves first null, and any rescaling is refused.
    if (m_HorResolutionRescaled != 0) {
        static const int k1280[] = {640, 960};
        static const int k1920[] = {960, 1280, 1440};
        static const int k720[] = {352, 480, 528, 544, 640, 704};
        const int* first = nullptr;
        const int* last = nullptr;
        if (props.m_Width == 1280)
            first = std::begin(k1280), last = std::end(k1280);
        else if (props.m_Width == 1920)
            first = std::begin(k1920), last = std::end(k1920);
        else if (props.m_Width == 720)
            first = std::begin(k720), last = std::end(k720);
        if (first == nullptr || std::find(first, last, m_HorResolutionRescaled) == last)
            return KV_ENC_E_INV_RESCALEHOR;
    }
    if (!EncUnsignedBelow(m_InpLossImage, 2))
        return KV_ENC_E_INV_ILIMAGE;
    // Inverse telecine needs a field rate of at least 59, so 50-field standards can't use it.
    if (m_InvTelecineDetect && props.m_FieldRate < 59)
        return KV_ENC_E_INV_TELECINE;
    if (m_VidEncStd != KV_VIDENCSTD_MP2V && m_VidEncStd != KV_VIDENCSTD_H264)
        return KV_ENC_E_INV_VIDENCSTD;
    if (!m_Pars)
        return KV_ENC_E_INV_VIDENCSTD;
    // The codec record does the remaining checks and reads the delay, pixel depth, sampling and
    // rescaled width back from its owner. Its encoder type is compared with this one only after it
    // has proved valid itself.
    if (auto r = m_Pars->Validate(skipRateChecks); r != KV_ENC_OK)
        return r;
    if (m_Pars->m_EncType != m_EncType)
        return KV_ENC_E_INV_TYPE;
    return KV_ENC_OK;
}

KVAPI_RESULT KvEncVidPars::ComputeTsBitrate(int pcrInterval, int vidStd, int vidBitrate, int* tsBitrate)
{
    // The cast refuses negative intervals along with those above 1000, while 0 stays valid and
    // means no PCR share. On every error path *tsBitrate is left unwritten.
    if (static_cast<unsigned>(pcrInterval) > 1000 || vidBitrate < 0)
        return KVAPI_E_INVALID_ARG;
    EncVidStdProps props;
    if (!GetEncVidStdProps(vidStd, props))
        return KVAPI_E_INVALID_VIDSTD;
    if (tsBitrate == nullptr)
        return KVAPI_E_INVALID_ARG;
    *tsBitrate = EncSaturatedCeil(EncVideoShare(vidBitrate, props.m_FrameRate, pcrInterval));
    return KVAPI_OK;
}

KVAPI_RESULT KvEncVidPars::ComputeMaxVidBitrate(int pcrInterval, int vidStd, int tsBitrate, int* vidBitrate)
{
    if (static_cast<unsigned>(pcrInterval) > 1000)
        return KVAPI_E_INVALID_ARG;
    EncVidStdProps props;
    if (!GetEncVidStdProps(vidStd, props))
        return KVAPI_E_INVALID_VIDSTD;
    if (vidBitrate == nullptr)
        return KVAPI_E_INVALID_ARG;
    const double pcr = pcrInterval == 0 ? 0.0 : 1504000.0 / pcrInterval;
    // Takes off the fixed shares, where 1760 is 1440 + 320 from EncVideoShare, and scales by
    // 184/188. 18890400 at 30 frames and an interval of 40 leaves 18800000 and gives 18400000. A
    // tsBitrate smaller than the fixed shares yields a negative result and not an error.
    const double v = std::floor((double(tsBitrate) - 1760.0 * props.m_FrameRate - pcr) * 184.0) / 188.0;
    *vidBitrate = v >= double(INT_MAX) ? INT_MAX : v <= double(INT_MIN) ? INT_MIN : static_cast<int>(v);
    return KVAPI_OK;
}

int KvEncVidPars::GetTsBitrate(int pcrInterval) const
{
    // The rate checks are skipped, so a bitrate outside the limits still gets its transport rate
    // computed. -1 stands for any failure.
    if (Validate(true) != KV_ENC_OK || static_cast<unsigned>(pcrInterval) > 1000)
        return -1;
    const int bitrate = H264Pars() ? H264Pars()->m_Bitrate : Mp2VPars() ? Mp2VPars()->m_Bitrate : -1;
    int ts = -1;
    if (bitrate < 0 || ComputeTsBitrate(pcrInterval, m_VidStd, bitrate, &ts) != KVAPI_OK)
        return -1;
    return ts;
}

// ---- the whole set

int KvEncPars::GetMinTsBitrate() const
{
    EncVidStdProps props;
    // The argument must stay true: Validate(false) calls this method, so passing false here would
    // recurse without end.
    if (Validate(true) != KV_ENC_OK || !GetEncVidStdProps(m_VidPars.m_VidStd, props))
        return -1;
    // The PCR share is added to the video only when both use the same PID; 0 switches it off.
    const int pcr = m_MuxPars.m_PcrPid == m_MuxPars.m_VidEsPars.m_Pid ? m_MuxPars.m_PcrInterval : 0;
    const int video = m_VidPars.GetTsBitrate(pcr);
    if (video < 0)
        return -1;
    double audio = 0;
    // Cut to a whole number for the audio shares, so 29.97 counts as 29. The video share keeps the
    // exact rate.
    const int frameRate = static_cast<int>(props.m_FrameRate);
    for (const KvEncAudPars& a : m_AudPars) {
        if (!a.m_Enable)
            continue;
        const int share = a.GetTsBitrate(frameRate);
        if (share < 0)
            return -1;
        audio += share;
    }
    // Video of 18890400 without audio, with both table intervals at 100, needs 15040 + 15040 +
    // 250000 more, in all 19170480. The sum is taken in double, so many large streams can't
    // overflow an int before the clamp. The floor of 2500000 equals the lowest bitrate
    // KvEncMuxPars::Validate accepts.
    const int total = EncSaturatedCeil(1504000.0 / m_MuxPars.m_PatInterval + audio + video
                                       + 1504000.0 / m_MuxPars.m_PmtInterval + 250000.0);
    return std::max(total, 2500000);
}

KVENC_RESULT KvEncPars::Validate(bool skipRateChecks) const
{
    // The first failure ends the method, so the order of steps decides which code the caller gets:
    // matching types, then each part alone, then the rules between parts, which rely on the parts
    // being valid.
    if (!IsEncTypeValid() || m_AncPars.m_EncType != m_EncType || m_MuxPars.m_EncType != m_EncType
        || m_VidPars.m_EncType != m_EncType)
        return KV_ENC_E_INV_TYPE;
    for (const KvEncAudPars& a : m_AudPars)
        if (a.m_EncType != m_EncType)
            return KV_ENC_E_INV_TYPE;

    if (auto r = m_AncPars.Validate(); r != KV_ENC_OK)
        return r;
    for (const KvEncAudPars& a : m_AudPars)
        if (auto r = a.Validate(m_SourcePort); r != KV_ENC_OK)
            return r;
    if (auto r = m_MuxPars.Validate(skipRateChecks); r != KV_ENC_OK)
        return r;
    if (auto r = m_VidPars.Validate(skipRateChecks); r != KV_ENC_OK)
        return r;

    EncVidStdProps props;
    if (!GetEncVidStdProps(m_VidPars.m_VidStd, props))
        return KV_ENC_E_INV_VIDSTD;

    // The indices are kept beside the pointers because m_AudEsPars is addressed by a stream's
    // position in m_AudPars, with disabled streams counted.
    std::vector<const KvEncAudPars*> enabled;
    std::vector<size_t> enabledIndex;
    int numSurround = 0, numOther = 0;
    for (size_t i = 0; i < m_AudPars.size(); ++i) {
        const KvEncAudPars& a = m_AudPars[i];
        if (!a.m_Enable)
            continue;
        enabled.push_back(&a);
        enabledIndex.push_back(i);
        if (a.m_AudServiceType == KvEncAudPars::SVC_SURROUND_5_1)
            ++numSurround;
        else
            ++numOther;  // mono and the rest count alike against the surround streams
    }

    // The audio check lets -1 through, and with no audio streams the port has not been checked at
    // all, so it is settled here.
    if (m_SourcePort != 1 && m_SourcePort != 2)
        return KV_ENC_E_INV_SOURCEPORT;
    // Each list already starts at 0 and counts up on this port, so lists differ only in length:
    // stereo and 5.1 can't be enabled together.
    if (m_EncType == kEncType5029 && m_SourcePort == 2 && enabled.size() > 1)
        for (const KvEncAudPars* a : enabled)
            if (a->m_AudChans != enabled.front()->m_AudChans)
                return KV_ENC_E_INV_AUDCHANCONFIG;

    std::map<int, bool> channelKind;  // input channel -> used for pass-through
    for (const KvEncAudPars* a : enabled) {
        const bool passThrough = a->m_AudServiceType == KvEncAudPars::SVC_PASSTHROUGH;
        for (int c : a->m_AudChans) {
            // emplace keeps an existing entry, so the first stream to use a channel decides its
            // kind. Several streams may share a channel, but channels 2 and 3 can't feed a
            // pass-through stream and an encoded stereo stream at once.
            const auto [it, added] = channelKind.emplace(c, passThrough);
            if (!added && it->second != passThrough)
                return KV_ENC_E_INV_AUDCHANCONFIG;
        }
    }

    if (numSurround > 2)
        return KV_ENC_E_EXC_NUMSURROUND;
    // The allowance shrinks with the surround streams: eight others without any, five beside one
    // and two beside two.
    if (numOther > (numSurround == 2 ? 2 : numSurround == 1 ? 5 : 8))
        return KV_ENC_E_EXC_NUMNONSURROUND;

    for (const KvEncAudPars* a : enabled)
        if (a->m_SampleRate != m_AudPars.front().m_SampleRate)
            return KV_ENC_E_INV_AUDSAMPLERATE;

    for (const KvEncAudPars* a : enabled) {
        const KvEncAudParsAac* aac = a->AacPars();
        if (aac != nullptr && a->m_AudServiceType != KvEncAudPars::SVC_PASSTHROUGH
            && (aac->m_Profile == KvEncAudParsAac::AAC_HE || aac->m_Profile == KvEncAudParsAac::AAC_HEv2)
            && m_VidPars.m_EndToEndDelay == 150)
            return KV_ENC_E_INV_HEAACE2EDELAY;
    }

    // The limits on AAC and Dolby E apply only to progressive 1080-line H.264 with exactly eight
    // enabled streams; seven streams are not held to them.
    if (m_VidPars.m_VidEncStd == KvEncVidPars::KV_VIDENCSTD_H264 && !props.m_IsInterlaced
        && props.m_Lines == 1080 && enabled.size() == 8) {
        int numAac = 0, numDolbyE = 0;
        for (const KvEncAudPars* a : enabled) {
            numAac += a->m_AudEncStd == KvEncAudPars::KV_AUDENCSTD_AAC;
            numDolbyE += a->m_AudEncStd == KvEncAudPars::KV_AUDENCSTD_DOLBY_E;
        }
        if (numAac > 2)
            return KV_ENC_E_EXC_NUMAAC;
        if (numDolbyE > 2)
            return KV_ENC_E_EXC_NUMDOLBYE;
    }

    if (props.m_IsHd && m_AncPars.m_CcSource == KvEncAncPars::CS_WAVEFORM)
        return KV_ENC_E_INV_CCSOURCE;

    // If a PID or stream id rule below is broken, GetMinTsBitrate returns -1 and this comparison
    // is false, so the steps below still report their own error code.
    if (!skipRateChecks && m_MuxPars.m_Bitrate < GetMinTsBitrate())
        return KV_ENC_E_INV_BITRATE_TS;

    std::set<int> pids;
    pids.insert(m_MuxPars.m_VidEsPars.m_Pid);
    // The PCR may travel on the video PID, so it is added only when it differs. The PMT and each
    // enabled audio stream need a PID that no one else holds, and insert reports a clash through
    // second.
    if (m_MuxPars.m_PcrPid != m_MuxPars.m_VidEsPars.m_Pid)
        pids.insert(m_MuxPars.m_PcrPid);
    if (!pids.insert(m_MuxPars.m_PmtPid).second)
        return KV_ENC_E_INV_DUPLICATEPIDS;
    for (size_t i : enabledIndex) {
        // Every audio stream needs its elementary-stream entry.
        if (i >= m_MuxPars.m_AudEsPars.size())
            return KV_ENC_E_INV_AUDPID;
        if (!pids.insert(m_MuxPars.m_AudEsPars[i].m_Pid).second)
            return KV_ENC_E_INV_DUPLICATEPIDS;
    }

    // The match works both ways: AC-3 must use 0xBD and no other codec may. The loop above has
    // already shown that every index here lies inside m_AudEsPars.
    for (size_t i : enabledIndex) {
        const bool ac3 = m_AudPars[i].m_AudEncStd == KvEncAudPars::KV_AUDENCSTD_AC3;
        if (ac3 != (m_MuxPars.m_AudEsPars[i].m_StreamId == 0xBD))
            return KV_ENC_E_INV_STREAMID;
    }
    return KV_ENC_OK;
}

} // namespace Kvapi
