// The translation of a checked parameter set into the values of the encoder's structures.
#include <cstring>
#include <initializer_list>
#include <utility>

#include "Encoder/EncArgs.h"
#include "Encoder/EncVidStdProps.h"
#include "Encoder/ZephonStructDescr.h"
#include "KvEncPars.h"
#include "KvapiVidStd.h"

namespace Kvapi {

namespace {

using ZMapPairs = std::initializer_list<std::pair<int, int>>;

// The code of a parameter value in a table without a row for other values.
bool ZephonMapCode(int value, ZMapPairs table, int32_t& code)
{
    // Rows are tried in order and the first match wins. On a miss code keeps the value the caller
    // gave it, which ZephonMapOr relies on.
    for (const auto& [from, to] : table)
        if (from == value) {
            code = to;
            return true;
        }
    return false;
}

// The code of a table with a row for every other value.
int32_t ZephonMapOr(int value, ZMapPairs table, int32_t otherwise)
{
    // Preloaded with the fallback: a failed lookup leaves it untouched, so the returned bool need
    // not be looked at.
    int32_t code = otherwise;
    ZephonMapCode(value, table, code);
    return code;
}

// Searches the descriptor of the structure id for a configuration field by text. The index
// returned counts from the start of the structure, where fields 0 to 2 come before the
// configuration fields, so the first field that can be found is number 3. An unknown name gives
// -1, which the caller hands on as the field index.
int ZephonFieldByName(const char* id, const char* name)
{
    const ZephonStructDescrBase& d = FindZephonDescr(ZephonStructId(id, 0).m_Value);
    for (int i = 3; i < 3 + d.GetNumConfigFields(); ++i)
        if (std::strcmp(d.GetFieldNames()[i], name) == 0)
            return i;
    return -1;
}

// The codes do not follow the size of the bitrate: 512000 has code 17 but 576000 has 15. A code
// therefore has to be looked up and cannot be computed from a row's position. BuildValues adds a
// firmware condition for 512000.
const ZMapPairs kZephonAudBitrateCodes = {
    {32000, 0},   {48000, 1},   {56000, 2},   {64000, 3},   {80000, 4},   {96000, 5},
    {112000, 6},  {128000, 7},  {160000, 8},  {192000, 9},  {224000, 10}, {256000, 11},
    {320000, 12}, {384000, 13}, {448000, 14}, {512000, 17}, {576000, 15}, {640000, 18},
};

// Narrow windows instead of equality let a rounded and an exact fraction share one code: 29.97 and
// 30000/1001 (about 29.97003) both lie between 29.969 and 29.971 and give 4. The bounds themselves
// are excluded. A rate outside the windows, such as 60, gives 8.
int32_t ZephonFrameRateCode(double r)
{
    static const struct
    {
        double lo, hi;
        int32_t code;
    } kWindows[] = {{23.975, 23.977, 1}, {23.999, 24.001, 2}, {24.999, 25.001, 3}, {29.969, 29.971, 4},
                    {29.999, 30.001, 5}, {49.999, 50.001, 6}, {59.939, 59.941, 7}};
    for (const auto& w : kWindows)
        if (r > w.lo && r < w.hi)
            return w.code;
    return 8;
}

// Common fields of the two video standards' records.
struct ZephonVidCommon
{
    // BuildValues fills this by position from either codec's parameters, so the order here and in
    // both initializers must stay the same; a swap among the int members would still compile. In
    // m_GopSize and m_GopNumB, -1 is a special value that is written to the encoder as 0.
    int m_Bitrate, m_GopSize, m_GopNumB, m_Quant, m_Idr;
    bool m_ClosedGop, m_AdaptiveQ;
};

} // namespace

// The source port counts from 1 and the port index from 0, so source port 1 is stored as index 0.
// Both members are set before the translation runs and so change even when it fails. The four
// firmware numbers matter here just for the one flag handed to BuildValues.
KVAPI_RESULT ZephonEncArgs::Build(const KvEncPars& pars, int fwMajor, int fwMinor, int fwBuild, int fwDate)
{
    const KvEncVidPars& v = pars.m_VidPars;
    m_VidStd = v.m_VidStd;
    m_PortIndex = pars.m_SourcePort - 1;
    return BuildValues(pars, IsRecentFirmware(fwMajor, fwMinor, fwBuild, fwDate));
}

// Writes the parameters field by field through the set lambda, structure by structure. Audio
// structures go through m_SlotMap, so a slot number is not the index of a parameter set. Some
// errors return at once and others are collected until the end; either way values may already have
// been written, so the object is usable after KVAPI_OK and not otherwise.
KVAPI_RESULT ZephonEncArgs::BuildValues(const KvEncPars& pars, bool recent)
{
    const KvEncVidPars& v = pars.m_VidPars;
    const KvEncAncPars& x = pars.m_AncPars;
    const KvEncMuxPars& m = pars.m_MuxPars;

    KvVidStdInfo info{};
    // Picture size, frame rate and scan type for the VCP structure come from this record, not from
    // the parameters. A height of 487 is later written as 480; other heights go through unchanged.
    if (const KVAPI_RESULT r = KvapiGetVidStdInfo(KvVideoStandard{v.m_VidStd, 0}, &info); r != KVAPI_OK)
        return r;
    // Sets of another shape, or values outside a table without a row for them, are what
    // the parameter check refuses; they are refused here too rather than translated.
    if (pars.GetNumAudPars() != KvEncPars::kNumAudPars || m.GetNumAudEsPars() != KvEncMuxPars::kNumAudEs)
        return KVAPI_E_INVALID_PARS;
    // The encoding standard picks the record, so at most one pointer is set, and after the check
    // below exactly one is. The later choices between h264 and mp2v dereference the other pointer
    // without a test and depend on this. Both the 264 and the MP2 structure are still written, the
    // one not in use with fixed defaults.
    const KvEncVidParsH264* h264 = v.m_VidEncStd == KvEncVidPars::KV_VIDENCSTD_H264 ? v.H264Pars() : nullptr;
    const KvEncVidParsMp2V* mp2v = v.m_VidEncStd == KvEncVidPars::KV_VIDENCSTD_MP2V ? v.Mp2VPars() : nullptr;
    if (h264 == nullptr && mp2v == nullptr)
        return KVAPI_E_INVALID_PARS;

    // One bit per channel 0 to 15, rebuilt from zero on each call. Enabled sets are applied in
    // order, so the last one naming a channel decides: pass-through on channels 2 and 3 gives
    // 0x000C, and a later encoded set on channel 3 leaves 0x0004. Channel numbers outside the
    // range are ignored.
    m_PassThrough = 0;
    for (const KvEncAudPars& a : pars.m_AudPars) {
        if (!a.m_Enable)
            continue;
        for (int c : a.m_AudChans)
            if (c >= 0 && c <= 15) {
                if (a.m_AudServiceType == KvEncAudPars::SVC_PASSTHROUGH)
                    m_PassThrough = uint16_t(m_PassThrough | (1u << c));
                else
                    m_PassThrough = uint16_t(m_PassThrough & ~(1u << c));
            }
    }
    int captureMode0 = 0, captureMode1 = 0;
    AssignAudio(pars, captureMode0, captureMode1);
    // The slot lambda indexes the map with 0 to 7 and has no check of its own, so the size must be
    // settled before the first slot is read.
    if (m_SlotMap.size() != 8)
        return KVAPI_E_INVALID_PARS;

    // Goes from false to true and never back. A failed field does not stop the others; the last
    // line turns the flag into one result.
    bool bad = false;
    // Looks the field up by name on every call, so the order of the calls does not depend on the
    // field order in the structure.
    auto set = [&](const char* id, int index, const char* field, int32_t value) {
        if (SetValue(id, index, ZephonFieldByName(id, field), value) != KVAPI_OK)
            bad = true;
    };
    // For a value without a row the returned 0 is just a filler: bad is set as well, so the build
    // cannot succeed with it.
    auto code = [&](int value, ZMapPairs table) {
        int32_t c = 0;
        if (!ZephonMapCode(value, table, c))
            bad = true;
        return c;
    };
    // The parameter set that feeds encoder slot j. If m_SlotMap[0] is 5, slot 0 takes its audio
    // settings from m_AudPars[5] and its PID from m_AudEsPars[5].
    auto slot = [&](int j) -> const KvEncAudPars& { return pars.m_AudPars[size_t(m_SlotMap[size_t(j)])]; };
    // Pass-through audio does not count as encoded, so such a slot gets the codec defaults even if
    // its set names that codec.
    auto encoded = [&](const KvEncAudPars& a, int std) {
        return a.m_Enable && a.m_AudEncStd == std && a.m_AudServiceType != KvEncAudPars::SVC_PASSTHROUGH;
    };

    // Slots that do not encode AAC are written too, with fixed defaults, so that every slot has a
    // defined value whatever the parameters hold. The default for CRC_MODE is 1, for the others 0.
    for (int j = 0; j < 8; ++j) {
        const KvEncAudPars& a = slot(j);
        const KvEncAudParsAac* aac = encoded(a, KvEncAudPars::KV_AUDENCSTD_AAC) ? a.AacPars() : nullptr;
        set("AAC", j, "CONTAINER",
            aac ? code(aac->m_ContainerFormat, {{KvEncAudParsAac::CF_ADTS, 0}, {KvEncAudParsAac::CF_LATM, 1}}) : 0);
        set("AAC", j, "PROFILE",
            aac ? code(aac->m_Profile, {{KvEncAudParsAac::AAC_LC, 0}, {KvEncAudParsAac::AAC_HE, 1},
                                        {KvEncAudParsAac::AAC_HEv2, 2}})
                : 0);
        set("AAC", j, "CRC_MODE", aac ? int32_t(aac->m_Crc) : 1);
        set("AAC", j, "ENC_VERSION", aac && aac->m_Version == KvEncAudParsAac::AAC_MP2 ? 1 : 0);
        set("AAC", j, "ALG_MODE", aac ? int32_t(aac->m_LowLoad) : 0);
    }
    // Two of these settings go to the DMD structure as well: m_LfeOn as LFE_CHANNEL_SWITCH and
    // m_LfeLpfOn as LFE_FILT_INUSE. A change to either has to be made in both places. For a slot
    // without AC3 the LFE_CHANNEL default is 0 while that of LFE_CHANNEL_SWITCH is 1.
    for (int j = 0; j < 8; ++j) {
        const KvEncAudPars& a = slot(j);
        const KvEncAudParsAc3* ac3 = encoded(a, KvEncAudPars::KV_AUDENCSTD_AC3) ? a.Ac3Pars() : nullptr;
        set("AC3", j, "LFE_CHANNEL", ac3 ? ac3->m_LfeOn : 0);
        set("AC3", j, "LFE_FILTER", ac3 ? ac3->m_LfeLpfOn : 0);
        set("AC3", j, "DYN_RANGE_CTRL1", ac3 ? ac3->m_DynRangeCtrl1 : 1);
        set("AC3", j, "DYN_RANGE_CTRL2", ac3 ? ac3->m_DynRangeCtrl2 : 0);
        set("AC3", j, "SURROUND_DELAY", ac3 ? ac3->m_SurDelay : 0);
    }
    for (int j = 0; j < 8; ++j) {
        const KvEncAudPars& a = slot(j);
        // The encoded lambda is not used here: a PCM slot keeps its sample size even when its
        // service type is pass-through.
        const KvEncAudParsPcm* pcm =
            a.m_Enable && a.m_AudEncStd == KvEncAudPars::KV_AUDENCSTD_PCM ? a.PcmPars() : nullptr;
        set("AE3", j, "BITS_PER_SAMP", pcm ? code(pcm->m_BitPerSample, {{16, 0}, {20, 1}, {24, 2}}) : 0);
    }
    // The first enabled set in parameter order, not slot order, gives the rate for both ACP
    // instances. With no set enabled it stays 48000, which has a row in the table below, so a
    // silent configuration still builds.
    int sampleRate = 48000;
    for (const KvEncAudPars& a : pars.m_AudPars)
        if (a.m_Enable) {
            sampleRate = a.m_SampleRate;
            break;
        }
    set("ACP", 0, "CAP_MODE", captureMode0);
    set("ACP", 1, "CAP_MODE", captureMode1);
    // Translated once, so both instances are certain to get the same code.
    const int32_t rateCode = code(sampleRate, {{32000, 1}, {44100, 2}, {48000, 3}});
    set("ACP", 0, "SAMP_RATE", rateCode);
    set("ACP", 1, "SAMP_RATE", rateCode);

    for (int j = 0; j < 8; ++j) {
        const KvEncAudPars& a = slot(j);
        if (!a.m_Enable) {
            // A disabled slot gets a full row of fixed values. The PID is 512 plus the slot
            // number, 515 for slot 3, which keeps the idle slots apart from each other. Each value
            // belongs to the name at the same position in the next array.
            const int32_t off[] = {512 + j, -1, 0, 0, 0, 0x40000000, 127, 5, 0, 0, 1};
            const char* names[] = {"PID", "STREAM_ID", "ENCODER_TYPE", "PASS_THROUGH", "VOLUME_ADJUSTMENT",
                                   "ADJUST_MANTISSA", "ADJUST_EXPONENT", "BITRATE", "AUDIO_DELAY",
                                   "STEREO_MODE", "ALIGNED_PES"};
            // The count must equal the length of both arrays; an added field needs a value, a name
            // and a new limit here.
            for (size_t k = 0; k < 11; ++k)
                set("AEN", j, names[k], off[k]);
            continue;
        }
        // The elementary stream record has the index of the audio set, not of the slot, so PID and
        // audio stay together however the slots are assigned.
        const KvEncEsPars& e = m.m_AudEsPars[size_t(m_SlotMap[size_t(j)])];
        const bool passThrough = a.m_AudServiceType == KvEncAudPars::SVC_PASSTHROUGH;
        set("AEN", j, "PID", e.m_Pid);
        set("AEN", j, "STREAM_ID", e.m_StreamId);
        set("AEN", j, "ENCODER_TYPE",
            code(a.m_AudEncStd, {{KvEncAudPars::KV_AUDENCSTD_AAC, 3}, {KvEncAudPars::KV_AUDENCSTD_AC3, 17},
                                 {KvEncAudPars::KV_AUDENCSTD_DOLBY_E, 15}, {KvEncAudPars::KV_AUDENCSTD_EAC3, 7},
                                 {KvEncAudPars::KV_AUDENCSTD_MP1LII, 1}, {KvEncAudPars::KV_AUDENCSTD_PCM, 14}}));
        set("AEN", j, "PASS_THROUGH", passThrough ? 1 : 0);
        set("AEN", j, "VOLUME_ADJUSTMENT", a.m_VolumeAdjust ? 1 : 0);
        // The same pair a disabled slot gets. It stays in place unless volume adjustment is on.
        int32_t mantissa = 0x40000000, exponent = 127;
        if (a.m_VolumeAdjust)
            VolumeToMantissa(a.m_VolumeAdjustdB, mantissa, exponent);
        set("AEN", j, "ADJUST_MANTISSA", mantissa);
        set("AEN", j, "ADJUST_EXPONENT", exponent);
        // 5 is also the table's code for 96000. PCM and pass-through slots keep it, and their
        // m_Bitrate is not looked up, so an unlisted rate there does not fail the build.
        int32_t bitrate = 5;
        if (a.m_AudEncStd != KvEncAudPars::KV_AUDENCSTD_PCM && !passThrough) {
            // The table has a code for 512000, but it is accepted just for firmware that counts as
            // recent. This returns at once with its own result, which a caller can tell apart from
            // the general one for bad values.
            if (a.m_Bitrate == 512000 && !recent)
                return KVAPI_E_INVALID_RATE;
            bitrate = code(a.m_Bitrate, kZephonAudBitrateCodes);
        }
        set("AEN", j, "BITRATE", bitrate);
        set("AEN", j, "AUDIO_DELAY", a.m_Delay);
        // Dual mono is 1. Mono depends on whether its first channel is odd or even: channel 4
        // gives 2, channel 5 gives 3, and an empty channel list gives 2. Other service types stay
        // 0.
        int32_t stereo = 0;
        if (a.m_AudServiceType == KvEncAudPars::SVC_DUAL_MONO)
            stereo = 1;
        else if (a.m_AudServiceType == KvEncAudPars::SVC_MONO)
            stereo = !a.m_AudChans.empty() && (a.m_AudChans[0] & 1) ? 3 : 2;
        set("AEN", j, "STEREO_MODE", stereo);
        set("AEN", j, "ALIGNED_PES", a.m_AlignedPes ? 1 : 0);
    }

    for (int j = 0; j < 8; ++j) {
        const KvEncAudPars& a = slot(j);
        const KvEncAudParsAc3* p = encoded(a, KvEncAudPars::KV_AUDENCSTD_AC3) ? a.Ac3Pars() : nullptr;
        // Values from 6 up become 0, not 5: 5 stays 5 and 7 turns into 0.
        auto clamp = [](int value) { return value >= 6 ? 0 : value; };
        // Each row holds a field name with the AC3 parameter, or the fixed value for a slot that
        // does not encode AC3. m_XbsiE feeds both X_BS_I1_EX and X_BS_I2_EX, so the two fields
        // cannot differ.
        const std::pair<const char*, int32_t> rows[] = {
            {"DIALNORM_INIT", p ? p->m_DialNorm : 27},
            {"DC_FILTER", p ? p->m_HpFOn : 1},
            {"COMP_CHAR", p ? p->m_CompChar : 1},
            {"DCOMP", p ? clamp(p->m_DComp) : 0},
            {"D2COMP", p ? clamp(p->m_D2Comp) : 0},
            {"CCOMP", p ? clamp(p->m_CComp) : 0},
            {"C2COMP", p ? clamp(p->m_C2Comp) : 0},
            {"USE_DEEMPH", p ? p->m_RfPremphOn : 0},
            {"BW_FILT_INUSE", p ? p->m_BwLpfOn : 0},
            {"USE_PHASE90", p ? p->m_Sur90On : 1},
            {"X_BS_I2_EX", p ? p->m_XbsiE : 1},
            {"HEADPHONE_MODE", p ? p->m_DHeadPhonMod : 3},
            {"AD_CONV_TYPE", p ? p->m_AdConvTyp : 0},
            {"MIXING_LEVEL", p ? p->m_MixLevel : 25},
            {"COPYRIGHT_BIT", p ? p->m_CopyrightB : 1},
            {"ORIGINAL_BS", p ? p->m_OrigBs : 1},
            {"BS_MODE", p ? p->m_BsMod : 0},
            {"ROOM_TYPE", p ? p->m_RoomTyp : 2},
            {"DOLBY_SUR_MODE", p ? p->m_DSurMod : 3},
            {"LFE_FILT_INUSE", p ? p->m_LfeLpfOn : 0},
            {"X_BS_I1_EX", p ? p->m_XbsiE : 1},
            {"ADV_DRC_INUSE", p ? p->m_AdvDrc : 0},
            {"C_MIX_LEVEL", p ? p->m_CMixLev : 3},
            {"SUR_MIX_LEVEL", p ? p->m_SurMixLev : 3},
            {"D_MIX_MODE", p ? p->m_DMixMod : 3},
            {"LT_RT_C_MIX_LEVEL", p ? p->m_LtrtCMixLev : 8},
            {"LT_RT_SUR_MIX_LEVEL", p ? p->m_LtrtSurMixLev : 8},
            {"LO_RO_C_MIX_LEVEL", p ? p->m_LoroCMixLev : 8},
            {"LO_RO_SUR_MIX_LEVEL", p ? p->m_LoroSurMixLev : 8},
            {"D_SUR_EX_MODE", p ? p->m_DSurExMod : 1},
            {"SUR_ATT_ON", p ? p->m_SurAtton : 0},
            {"AUD_PROD_INFO_FLAG", p ? p->m_AudProdIE : 0},
            {"LFE_CHANNEL_SWITCH", p ? p->m_LfeOn : 1},
        };
        for (const auto& [name, value] : rows)
            set("DMD", j, name, value);
    }

    set("264", 0, "TRANSF_8X8", h264 ? h264->m_Transform8x8 : 1);
    set("264", 0, "CABAC", h264 ? h264->m_Cabac : 1);
    set("264", 0, "VBV_DELAY_MAX", h264 && h264->m_VbvDelayMax != -1 ? h264->m_VbvDelayMax : 0);
    set("264", 0, "INTRA_SCORE_AVG", h264 ? h264->m_IntraScoreAvg : 0);
    set("264", 0, "CHROMA_SCALING_LIST", h264 ? h264->m_ChromaScalingList : 0);

    set("MP2", 0, "INTRA_DC_PRECISION",
        mp2v ? code(mp2v->m_IntraDcPrecision, {{8, 0}, {9, 1}, {10, 2}, {11, 3}, {-1, 4}}) : 0);
    set("MP2", 0, "QSCALE_TYPE",
        mp2v ? code(mp2v->m_QScaleType, {{KvEncVidParsMp2V::QS_LINEAR, 0}, {KvEncVidParsMp2V::QS_NONLINEAR, 1}}) : 1);
    set("MP2", 0, "INTRA_VLC_FMT",
        mp2v ? code(mp2v->m_IntraVlcFmt, {{KvEncVidParsMp2V::IV_ALTERNATE, 1}, {KvEncVidParsMp2V::IV_MPEG1, 0}}) : 1);
    set("MP2", 0, "ALTERNATE_SCAN", mp2v ? mp2v->m_AlternateScan : 1);
    set("MP2", 0, "VBV_DELAY_MAX", mp2v && mp2v->m_VbvDelayMax != -1 ? mp2v->m_VbvDelayMax : 0);
    set("MP2", 0, "LOW_DELAY_FLAG", mp2v ? mp2v->m_LowDelayFlag : 0);

    for (int j = 0; j < 8; ++j) {
        const KvEncAudPars& a = slot(j);
        const KvEncAudParsMp1LII* mpa = encoded(a, KvEncAudPars::KV_AUDENCSTD_MP1LII) ? a.Mp1LIIPars() : nullptr;
        set("MPA", j, "CRC", mpa ? mpa->m_Crc : 0);
    }

    set("SYS", 0, "DELAY", v.m_EndToEndDelay);
    set("TMX", 0, "BITRATE", m.m_Bitrate);
    set("TMX", 0, "PAT_ITV", m.m_PatInterval);
    set("TMX", 0, "TS_ID", m.m_TsId);
    set("TPG", 0, "PMT_PID", m.m_PmtPid);
    set("TPG", 0, "PCR_PID", m.m_PcrPid);
    set("TPG", 0, "PMT_ITV", m.m_PmtInterval);
    set("TPG", 0, "PCR_ITV", m.m_PcrInterval);

    // Translated once and written to both VCP and VEN, so that the two structures agree. The same
    // holds for the AFD and pixel depth codes below.
    const int32_t closedCap =
        code(x.m_CcMode, {{KvEncAncPars::CC_DISABLE, -1}, {KvEncAncPars::CC_ALL, 0}, {KvEncAncPars::CC_608B, 1},
                          {KvEncAncPars::CC_608B_FLD1, 3}, {KvEncAncPars::CC_608B_FLD2, 5},
                          {KvEncAncPars::CC_708B, 6}});
    const int32_t afdBar = code(x.m_AfdBarMode, {{KvEncAncPars::AFDBAR_NONE, 0}, {KvEncAncPars::AFDBAR_WHENNEEDED, 1},
                                                 {KvEncAncPars::AFDBAR_ALWAYS, 3}});
    // Just 8 and 10 bits have a code; another depth fails the build.
    const int32_t pixelDepth = code(v.m_PixelDepth, {{8, 0}, {10, 2}});
    set("VCP", 0, "WIDTH", info.m_Width);
    set("VCP", 0, "HEIGHT", info.m_Height == 487 ? 480 : info.m_Height);
    set("VCP", 0, "FRAME_RATE", ZephonFrameRateCode(info.m_FrameRate));
    set("VCP", 0, "FORMAT", info.m_IsInterlaced ? 0 : 1);
    set("VCP", 0, "DITHERMODE", v.m_Dithering ? 0 : 1);
    set("VCP", 0, "CLOSED_CAP", closedCap);
    set("VCP", 0, "AFDBAR", afdBar);
    set("VCP", 0, "VBI_CAP_FORMAT", code(x.m_VbiFormat, {{KvEncAncPars::VBI_MSB, 0}, {KvEncAncPars::VBI_LSB, 1}}));
    set("VCP", 0, "VIDEO_INDEX_AFD", x.m_VideoIndex);
    set("VCP", 0, "VITC", x.m_Vitc);
    set("VCP", 0, "PTS_OFFSET_H", 0);
    set("VCP", 0, "PTS_OFFSET_L", 0);
    set("VCP", 0, "PIXEL_DEPTH", pixelDepth);
    set("VCP", 0, "VBI_SOURCE",
        code(x.m_CcSource, {{KvEncAncPars::CS_NONE, -1}, {KvEncAncPars::CS_VANC, 0},
                            {KvEncAncPars::CS_WAVEFORM, 1}, {KvEncAncPars::CS_ALL, 2}}));

    // Gathers what both codecs share so that VEN is written by one sequence of calls.
    // GOP_STRUCTURE is the number of B pictures plus one: 2 gives 3, and -1 gives 0. Sampling,
    // aspect ratio, profile and level use ZephonMapOr, so an unlisted value is written as -1 and
    // does not fail the build as it would through the code lambda.
    const ZephonVidCommon s =
        h264 ? ZephonVidCommon{h264->m_Bitrate, h264->m_GopSize, h264->m_GopNumBPictures, h264->m_QuantizationTable,
                               h264->m_IdrFrequency, h264->m_ClosedGop, h264->m_AdaptiveQuantization}
             : ZephonVidCommon{mp2v->m_Bitrate, mp2v->m_GopSize, mp2v->m_GopNumBPictures, mp2v->m_QuantizationTable,
                               mp2v->m_IdrFrequency, mp2v->m_ClosedGop, mp2v->m_AdaptiveQuantization};
    using H = KvEncVidParsH264;
    using M2 = KvEncVidParsMp2V;
    set("VEN", 0, "PID", m.m_VidEsPars.m_Pid);
    set("VEN", 0, "STREAM_ID", m.m_VidEsPars.m_StreamId);
    set("VEN", 0, "ENC_TYPE", h264 ? 0 : 1);
    set("VEN", 0, "CLOSED_CAP", closedCap);
    set("VEN", 0, "CHROMA_SAMPLING", ZephonMapOr(v.m_UvSampling, {{KvEncVidPars::UV_420, 0}, {KvEncVidPars::UV_422, 1}}, -1));
    set("VEN", 0, "ASPECT_RATIO",
        ZephonMapOr(v.m_AspectRatio, {{KvEncVidPars::KV_AR_4_3, 0}, {KvEncVidPars::KV_AR_16_9, 1},
                                      {KvEncVidPars::KV_AR_14_9, 2}}, -1));
    set("VEN", 0, "HORZ_RESCALE", v.m_HorResolutionRescaled);
    set("VEN", 0, "INV_TELECINE_DETECT", v.m_InvTelecineDetect);
    set("VEN", 0, "WEIGHTED_PREDICTION", h264 ? int32_t(h264->m_WeightedPrediction) : 0);
    set("VEN", 0, "GOP_STRUCTURE", s.m_GopNumB == -1 ? 0 : s.m_GopNumB + 1);
    set("VEN", 0, "GOP_SIZE", s.m_GopSize == -1 ? 0 : s.m_GopSize);
    set("VEN", 0, "CLOSED_GOP", s.m_ClosedGop);
    set("VEN", 0, "PROFILE",
        h264 ? ZephonMapOr(h264->m_Profile, {{H::PROFILE_CONSTRAINED_BASE, 0}, {H::PROFILE_MAIN, 3},
                                             {H::PROFILE_HIGH, 4}, {H::PROFILE_AVCI50, 6}, {H::PROFILE_AVCI100, 7}}, -1)
             : ZephonMapOr(mp2v->m_Profile, {{M2::PROFILE_SIMPLE, 0}, {M2::PROFILE_MAIN, 3}, {M2::PROFILE_HIGH, 4},
                                             {M2::PROFILE_422P, 5}}, -1));
    set("VEN", 0, "LEVEL",
        h264 ? ZephonMapOr(h264->m_Level, {{H::LEVEL_AUTO, 0}, {H::LEVEL_3, 30}, {H::LEVEL_3_1, 31},
                                           {H::LEVEL_3_2, 32}, {H::LEVEL_4, 40}, {H::LEVEL_4_1, 41}}, -1)
             : ZephonMapOr(mp2v->m_Level, {{M2::LEVEL_AUTO, 0}, {M2::LEVEL_HIGH, 4}, {M2::LEVEL_HIGH1440, 6},
                                           {M2::LEVEL_MAIN, 8}}, -1));
    set("VEN", 0, "ADAPTIVE_QUANTIZATION", s.m_AdaptiveQ);
    set("VEN", 0, "QUANTIZATION_TABLE", s.m_Quant);
    set("VEN", 0, "CODING_MODE", h264 ? h264->m_CodingMode : 0);
    set("VEN", 0, "RATE_CONTROL_MODE", 0);
    set("VEN", 0, "VIDEO_BITRATE", s.m_Bitrate);
    set("VEN", 0, "VBR_MAX_BITRATE", 15000000);
    set("VEN", 0, "CVBR_TARGET_QP", 26);
    set("VEN", 0, "IDR_FREQUENCY", s.m_Idr);
    set("VEN", 0, "VBV_MAX_DELAY", 0);
    set("VEN", 0, "AFDBAR", afdBar);
    set("VEN", 0, "VITC", x.m_Vitc);
    set("VEN", 0, "PIXEL_DEPTH", pixelDepth);
    set("VEN", 0, "SYNC_LOSS_IMAGE",
        code(v.m_InpLossImage, {{KvEncVidPars::IL_BLACKFRAME, 1}, {KvEncVidPars::IL_COLORBARS, 0}}));
    return bad ? KVAPI_E_INVALID_PARS : KVAPI_OK;
}

} // namespace Kvapi
