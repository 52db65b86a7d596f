// The modulation parameter container: settings, release of the prepared blocks, and the
// decisions the channel takes from the settings.
#include <cmath>
#include <cstring>

#include "Modulation/ModPars.h"
#include "Modulation/ModParsArrays.h"
#include "dvbs/dvbs_mod.h"
#include "dvbc/dvbc_mod.h"
#include "j83b/qamb_mod.h"
#include "dvbt/dvbt_mod.h"
#include "vsb/vsb_mod.h"
#include "cmmb/cmmb_mod.h"
#include "dab/dab_mod.h"
#include "dtmb/dtmb_mod.h"
#include "isdbt/isdbt_mod.h"
#include "mod/iq_mod.h"
#include "dvbs2/dvbs2_mod.h"
#include "drm/drm_enc.h"
#include "isdbs/isdbs_enc.h"
#include "isdbs3/isdbs3_enc.h"

namespace Kvapi {

namespace {

// Gives the size of the largest type in the list, at compile time.
template <class... T> constexpr size_t ModMaxSize()
{
    size_t m = 0;
    ((m = sizeof(T) > m ? sizeof(T) : m), ...);
    return m;
}

// Every block that lives in the internal area, in this build's pointer width.
constexpr size_t kModAreaNeed = ModMaxSize<dvbs_mod_params, dvbc_mod_params, qamb_mod_params, dvbt_mod_params,
                                           atsc_mod_params, dab_mod_params, isdbt_mod_params, iq_mod_params,
                                           dvbs2_mod_params, dvbs2_mux_params, multi_mod_params,
                                           dtmb_params, cmmb_params, isdbs_mod_params,
                                           isdbs3_mod_params, drm_mod_params>();

} // namespace

// Exists only to carry the check. A listed block that outgrows the internal area stops the build;
// a block missing from the list is not checked.
class ModParsAreaCheck
{
    static_assert(sizeof(ModPars::m_LibParsBuf) >= kModAreaNeed, "the internal area must hold every block it takes");
};

ModPars::ModPars() = default;

// Takes over the modulation type with its parameters and the RF frequency. Rates, level, SFN and
// the other settings keep their defaults.
ModPars::ModPars(const ModParsData& data)
{
    SetModControl(data.m_ModType, data.m_ParXtra0, data.m_ParXtra1, data.m_ParXtra2, data.m_pXtraPars);
    m_Data.m_RfFreqHz = data.m_RfFreqHz;
}

ModPars::~ModPars()
{
    ReleaseLibPars();
}

// Slot 0 belongs to the main block and slot 1 + i to sub-channel i. The array object is kept and
// only its contents go.
void ModPars::FreeArrays(int slot)
{
    if (m_Arrays[slot])
        m_Arrays[slot]->Clear();
}

// A pointer into the heap block is dropped before the block is freed; a pointer to the internal
// area stays. Swapping with an empty vector returns the memory, which clear() alone would not do.
void ModPars::FreeMainHeapBlock()
{
    if (m_LibPars.m_pPars != nullptr && m_LibPars.m_pPars != InternalArea())
        m_LibPars.m_pPars = nullptr;
    std::vector<unsigned char>().swap(m_MainHeapBlock);
}

// The library parameters are reset before the block they may point to is freed.
void ModPars::ClearSubChannels()
{
    for (int i = 0; i < kMaxChannels; i++) {
        FreeArrays(1 + i);
        m_SubChanLibPars[i] = ModLibPars{};
        std::vector<unsigned char>().swap(m_SubBlocks[i]);
    }
}

// The prepared blocks are derived from the settings, so setters call this before changing what the
// blocks depend on. The flag makes repeated calls cheap and harmless.
void ModPars::ReleaseLibPars()
{
    if (!m_LibParsReady)
        return;
    m_LibParsReady = false;
    // Only the multi-channel modulator fills the sub-channel slots.
    if (m_LibPars.m_pClass == &multi_modulator)
        ClearSubChannels();
    FreeArrays(0);
}

KVAPI_RESULT ModPars::SetModControl(int type, int xtra0, int xtra1, int xtra2, const void* record)
{
    ReleaseLibPars();
    return m_Data.SetModControl(type, xtra0, xtra1, xtra2, record);
}

// Each output is optional. The record comes back as the stored pointer itself, not as a copy.
KVAPI_RESULT ModPars::GetModControl(int* type, int* xtra0, int* xtra1, int* xtra2, void** record) const
{
    if (type != nullptr)
        *type = m_Data.m_ModType;
    if (xtra0 != nullptr)
        *xtra0 = m_Data.m_ParXtra0;
    if (xtra1 != nullptr)
        *xtra1 = m_Data.m_ParXtra1;
    if (xtra2 != nullptr)
        *xtra2 = m_Data.m_ParXtra2;
    if (record != nullptr)
        *record = m_Data.m_pXtraPars;
    return KVAPI_OK;
}

// A negative value means no change; it succeeds and keeps the prepared blocks.
KVAPI_RESULT ModPars::SetSymbolRate(int symRate)
{
    if (symRate < 0)
        return KVAPI_OK;
    ReleaseLibPars();
    m_Data.m_SymRate = symRate;
    return KVAPI_OK;
}

KVAPI_RESULT ModPars::SetTsRate(const KvFraction& tsRate)
{
    const KvFraction r = tsRate.Normalized();
    if (r.m_den == 0 || r.m_num < 0)
        return KVAPI_OK;  // negative or invalid: no rate to store
    ReleaseLibPars();
    KvFraction limited = r;
    // Numerator and denominator must fit the signed 32-bit fields they are stored in.
    limited.LimitPrecision(31);
    m_Data.m_TsRateNum = static_cast<int32_t>(limited.m_num);
    m_Data.m_TsRateDen = static_cast<int32_t>(limited.m_den);
    return KVAPI_OK;
}

// The prepared blocks are released even when the number of channels is then refused; the stored
// configuration stays as it was.
KVAPI_RESULT ModPars::SetMultiModConfig(int numChannels, int spacing)
{
    ReleaseLibPars();
    if (numChannels < 1 || numChannels > kMaxChannels)
        return KVAPI_E_NUM_CHAN;
    m_NumChannels = numChannels;
    m_ChannelSpacing = spacing;
    return KVAPI_OK;
}

KVAPI_RESULT ModPars::SetOutputLevel(int level)
{
    ReleaseLibPars();
    m_Data.m_OutputLevel = level;
    return KVAPI_OK;
}

KVAPI_RESULT ModPars::SetSfnControl(int mode, int offset)
{
    ReleaseLibPars();
    m_Data.m_SfnMode = mode;
    m_Data.m_SfnTimeOffset = offset;
    return KVAPI_OK;
}

KVAPI_RESULT ModPars::SetSfnAllowedTimeDiff(int diff)
{
    ReleaseLibPars();
    m_Data.m_SfnAllowedTimeDiff = diff;
    return KVAPI_OK;
}

KVAPI_RESULT ModPars::SetModTag(const char tag[12])
{
    ReleaseLibPars();
    // Copies the full size of the tag field, not a terminated string, so the caller must supply
    // that many bytes.
    std::memcpy(m_Data.m_ModTag, tag, sizeof(m_Data.m_ModTag));
    return KVAPI_OK;
}

KVAPI_RESULT ModPars::SetCustomRollOff(bool enable, const std::vector<KvRollOffCoef>& coefs)
{
    ReleaseLibPars();
    // Too many coefficients are refused before anything is stored, so the earlier filter remains.
    if (coefs.size() > static_cast<size_t>(ModParsData::kMaxRollOffCoefs))
        return KVAPI_E_INVALID_ROLLOFF;
    m_Data.m_CustomRollOffEnable = enable;
    m_Data.m_CustomRollOffCoefs = coefs;
    return KVAPI_OK;
}

KVAPI_RESULT ModPars::SetCidPars(const KvCidPars& cid)
{
    ReleaseLibPars();
    m_Data.m_Cid = cid;
    return KVAPI_OK;
}

KVAPI_RESULT ModPars::SetCmNoise(bool enable, double db)
{
    // Only switching the noise on or off invalidates the prepared blocks. A new level alone keeps
    // them.
    if (enable != m_Data.m_CmNoiseEnable)
        ReleaseLibPars();
    m_Data.m_CmNoiseEnable = enable;
    m_Data.m_CmNoiseDb = db;
    return KVAPI_OK;
}

// As with the noise, only a change of the enable flag releases the prepared blocks. When enabled,
// the paths are normalised: delays start at 0, and static paths with the same delay become one.
// When disabled, the set is kept as given.
KVAPI_RESULT ModPars::SetChannelModelling(bool enable, const KvCmPars& set, int ch)
{
    if (ch < 0 || ch >= ModParsData::kNumCmChannels)
        return KVAPI_E_CM_CHANNEL;
    if (enable != m_Data.m_CmEnable[ch])
        ReleaseLibPars();
    m_Data.m_CmEnable[ch] = enable;
    KvCmPars& cm = m_Data.m_CmPars[ch];
    cm = set;
    if (!enable)
        return KVAPI_OK;
    if (cm.m_Paths.size() > static_cast<size_t>(ModParsData::kMaxCmPaths))
        return KVAPI_E_CM_NUMPATHS;
    double smallest = 1000000.0;
    for (const KvCmPath& p : cm.m_Paths)
        if (p.m_Delay < smallest)
            smallest = p.m_Delay;
    std::vector<KvCmPath> in = cm.m_Paths;
    // Only the differences between delays matter here: delays of 5 and 7 become 0 and 2.
    for (KvCmPath& p : in)
        p.m_Delay -= smallest;
    std::vector<KvCmPath> out;
    for (size_t i = 0; i < in.size(); i++) {
        // An attenuation of 9999 marks a path as dropped, either by the caller or by the merge
        // below.
        if (in[i].m_Attenuation == 9999.0)
            continue;
        KvCmPath merged = in[i];
        if (merged.m_Type == KVAPI_CM_PATH_STATIC) {
            // Only static paths with exactly the same delay are merged; paths of other types stay
            // separate even at equal delay.
            for (size_t k = i + 1; k < in.size(); k++) {
                if (in[k].m_Type != KVAPI_CM_PATH_STATIC || in[k].m_Delay != merged.m_Delay ||
                    in[k].m_Attenuation == 9999.0)
                    continue;
                // Attenuations are added as powers, not as decibels. Two paths of 10 dB give 0.1 +
                // 0.1 = 0.2, which is 6.99 dB.
                merged.m_Attenuation = -10.0 * std::log10(std::pow(10.0, -merged.m_Attenuation / 10.0) +
                                                          std::pow(10.0, -in[k].m_Attenuation / 10.0));
                // Marked so that the outer loop does not put out this path a second time.
                in[k].m_Attenuation = 9999.0;
            }
        }
        out.push_back(merged);
    }
    cm.m_Paths = std::move(out);
    return KVAPI_OK;
}

void ModPars::GetSfnControl(int* mode, int* offset) const
{
    if (mode != nullptr)
        *mode = m_Data.m_SfnMode;
    if (offset != nullptr)
        *offset = m_Data.m_SfnTimeOffset;
}

int ModPars::GetTxPacketSize() const
{
    // Covers the same five modes that SetTxMode of the channel accepts.
    switch (m_Data.m_TxMode & 0x1F) {
    case 17: case 20: case 23: return 188;
    case 19: case 21: return 204;
    default: return -1;
    }
}

bool ModPars::GetIsdbtFirstFlag() const
{
    return m_Data.IsIsdbT() && m_Data.m_pXtraPars != nullptr && m_Data.Rec<KvIsdbtPars>()->m_Multiplex;
}

// The order is that of isdbt_layer_config, into which ComputeIsdbtFrameInfo copies the words: four
// general values, then four for each layer, so layer 1 fills 8 to 11. For other modulation types
// all words are 0.
void ModPars::GetIsdbtLayers(int out[16]) const
{
    const KvIsdbtPars* t = m_Data.IsIsdbT() ? m_Data.Rec<KvIsdbtPars>() : nullptr;
    if (t == nullptr) {
        for (int i = 0; i < 16; i++)
            out[i] = 0;
        return;
    }
    out[0] = t->m_BroadcastType;
    out[1] = t->m_Mode;
    out[2] = t->m_Guard;
    out[3] = t->m_PartialReception;
    for (int l = 0; l < 3; l++) {
        out[4 + 4 * l] = t->m_Layers[l].m_NumSegments;
        out[5 + 4 * l] = t->m_Layers[l].m_Modulation;
        out[6 + 4 * l] = t->m_Layers[l].m_CodeRate;
        out[7 + 4 * l] = t->m_Layers[l].m_TimeInterleave;
    }
}

// The caller must pass an isdbt_frame_info, as the pointer is cast without a check.
KVAPI_RESULT ModPars::ComputeIsdbtFrameInfo(void* info) const
{
    if (!m_Data.IsIsdbT() || m_Data.m_pXtraPars == nullptr)
        return KVAPI_E_INVALID_ARG;
    isdbt_layer_config config{};
    // The words are copied over the structure as a whole, so its size must be exactly 16 integers.
    static_assert(sizeof(config) == 16 * sizeof(int));
    int words[16];
    GetIsdbtLayers(words);
    std::memcpy(&config, words, sizeof(config));
    const int code = ConvIsdbtMode(m_Data.Rec<KvIsdbtPars>()->m_ParXtra0);
    if (isdbt_compute_frame_info(static_cast<isdbt_frame_info*>(info), &config, code) < 0)
        return KVAPI_E_INVALID_ARG;
    return KVAPI_OK;
}

// A single channel always passes. With more, the listed types and the DVB-S2 family are refused.
KVAPI_RESULT ModPars::CheckMultiChannel() const
{
    if (m_NumChannels < 2)
        return KVAPI_OK;
    if (m_NumChannels > kMaxChannels)
        return KVAPI_E_NUM_CHAN;
    switch (m_Data.m_ModType) {
    case 0: case 1: case 13: case 36: case 68: case 70: case 71: case 72: return KVAPI_E_MULTIMOD_UNSUP;
    default: return m_Data.IsDvbS2Family() ? KVAPI_E_MULTIMOD_UNSUP : KVAPI_OK;
    }
}

// Tells whether the library must produce the modulated signal. A rate of -1 stands for the stored
// TS rate.
bool ModPars::NeedsLibModulation(const KvFraction& tsRate) const
{
    const ModParsData& d = m_Data;
    // These conditions force the library whatever the type is, so they come before the types that
    // would otherwise answer no.
    if (m_HwTypeNumber == 5807 || m_NumChannels > 1 || d.IsSfnEnabled() || d.GetCidEnable())
        return true;
    const int t = d.m_ModType;
    if (t == 0 || t == 1 || t == 13 || t == 36 || (d.IsDvbS2Code() && !d.IsDvbS2X()))
        return false;
    // After this only J.83 QAM without channel modelling is left, and there the library is needed
    // just for rate conversion.
    if (d.IsDvbS2X() || t == 68 || t == 70 || !d.IsQamJ83() || d.GetCmEnable(0))
        return true;
    return NeedsRateConversion(tsRate);
}

// A partial copy on which NeedsRateConversion can try a rate without disturbing the prepared
// blocks of this object. It holds what was copied here, not the hardware limits.
std::unique_ptr<ModPars> ModPars::MakeScratch() const
{
    auto s = std::make_unique<ModPars>();
    if (m_NumChannels >= 1 && m_NumChannels <= kMaxChannels)
        s->SetMultiModConfig(m_NumChannels, m_ChannelSpacing);
    s->SetModControl(m_Data.m_ModType, m_Data.m_ParXtra0, m_Data.m_ParXtra1, m_Data.m_ParXtra2, m_Data.m_pXtraPars);
    KvCmPars initial;
    // Only the enable flag is carried over; the paths themselves stay at their defaults.
    s->SetChannelModelling(m_Data.m_CmEnable[0], initial, 0);
    s->m_Data.m_SymRate = m_Data.m_SymRate;
    s->m_Data.m_TsRateNum = m_Data.m_TsRateNum;
    s->m_Data.m_TsRateDen = m_Data.m_TsRateDen;
    s->m_Data.m_TxMode = m_Data.m_TxMode;
    s->m_Data.m_SfnMode = m_Data.m_SfnMode;
    s->m_Data.m_Cid = m_Data.m_Cid;
    return s;
}

// Works out the output sample rate for the wanted TS rate on a scratch copy and compares it with
// the hardware limits.
bool ModPars::NeedsRateConversion(const KvFraction& tsRate) const
{
    if (m_SampRateHwMin < 0 || m_SampRateHwMax < 0)
        return false;
    std::unique_ptr<ModPars> s = MakeScratch();
    const KvFraction wanted = tsRate.m_num < 0 ? m_Data.TsRate() : tsRate;
    // SetTsRate ignores a negative rate, so the copied one is first replaced by "none"; otherwise
    // the old rate would be used unnoticed.
    s->m_Data.m_TsRateNum = -1;
    s->m_Data.m_TsRateDen = 1;
    s->SetTsRate(wanted);
    const KvFraction rate = s->GetOutputSampleRate();
    if (rate.m_den == 0)
        return false;
    const int64_t r = rate.Round();
    // Conversion helps only where the limit in force is the hardware's own and the source has a
    // different one. With a hardware minimum of 1000000 and a source minimum of 500000, a rate of
    // 800000 is converted; with equal minimums it is not.
    if (r < m_SampRateHwMin && m_SampRateHwMin == m_SampRateHwAbsMin && m_SampRateHwMin != m_SampRateSrcMin)
        return true;
    return r > m_SampRateHwMax && m_SampRateHwMax == m_SampRateHwAbsMax && m_SampRateHwMax != m_SampRateSrcMax;
}

bool ModPars::UsesLibShaping() const
{
    const ModParsData& d = m_Data;
    // Custom coefficients go to the hardware filter when there is one, so the library must not
    // shape the signal as well.
    if (d.m_CustomRollOffEnable && m_HwHasRollOff)
        return false;
    if (d.IsIsdbT() && d.m_pXtraPars != nullptr && (d.Rec<KvIsdbtPars>()->m_ParXtra0 & 0xF00) != 0x100)
        return true;
    const KvFraction unknown(-1, 1);
    if (!NeedsLibModulation(unknown))
        return false;
    const int t = d.m_ModType;
    if (!d.IsQamJ83() && t != 10 && t != 49 && t != 55)
        return false;
    if (m_NumChannels > 1 || d.GetCmEnable(0))
        return true;
    // When the library modulates but no rate conversion is needed, shaping is left to the hardware
    // filter if it has one.
    return NeedsRateConversion(unknown) || !m_HwHasRollOff;
}

int ModPars::GetQamFilterType() const
{
    switch (m_Data.Annex()) {
    case 2: return 7;
    case 3: return m_Data.m_ModType == 6 ? 8 : 5;
    case 1: return 6;
    default: return 0;
    }
}

// Single types with a fixed filter come first, then the roll-off codes, J.83 and direct IQ. The
// ofdm argument matters only for the types left after that.
int ModPars::GetFilterType(bool ofdm) const
{
    const ModParsData& d = m_Data;
    const int t = d.m_ModType;
    if (m_NumChannels > 1)
        return 0;
    switch (t) {
    case 49: return 2;
    case 10: case 55: return 4;
    case 13: return 11;
    case 70: return 1;
    default: break;
    }
    if (t == 0 || t == 1 || (t >= 32 && t <= 36) || (t >= 57 && t <= 68)) {
        // The DVB-S2 family takes the code from its record, the others from the upper byte of the
        // second extra parameter: 0x0302 gives 0x0300 and so filter 2.
        const int code = d.IsDvbS2Family() && d.m_pXtraPars != nullptr ? d.Rec<KvDvbS2ModPars>()->m_RollOff
                                                                       : d.m_ParXtra1 & 0xFF00;
        switch (code) {
        case 0x100: return 0;
        case 0x200: return 1;
        case 0x300: return 2;
        case 0x400: return 3;
        case 0x500: return 7;
        case 0x600: return 9;
        case 0x700: return 10;
        default: return 11;
        }
    }
    if (d.IsQamJ83())
        return GetQamFilterType();
    if (d.IsIqDirect()) {
        const int code = d.m_pXtraPars != nullptr ? d.Rec<KvIqDirectPars>()->m_Interpolation : 0;
        static const int kIqFilters[14] = {0, 0, 1, 2, 3, 7, 9, 10, 11, 12, 13, 14, 15, 16};
        const int idx = code >> 8;
        // The low byte must be 0 and the upper byte from 2 to 13, otherwise filter 0 is used. A
        // code of 0x500 gives index 5 and filter 7.
        return (code & 0xFF) == 0 && idx >= 2 && idx <= 13 ? kIqFilters[idx] : 0;
    }
    if (!ofdm)
        return 0;
    switch (t) {
    case 9: case 52: return 15;
    case 11: return d.m_pXtraPars != nullptr && d.Rec<KvDvbT2Pars>()->m_BwtExt ? 16 : 15;
    case 12: case 56: return 13;
    case 50: return d.m_pXtraPars != nullptr && d.Rec<KvCmmbPars>()->m_Bandwidth == 0 ? 12 : 14;
    case 53: return 14;
    case 51: case 72: return 16;
    default: return 0;
    }
}

// Returns a factor, with 1.0 meaning no correction. In data mode 4 the hardware picks the table:
// type 6 gives 1.0038 with an AD9789 and 0.721 on a 5394 without m_HwFlag2. A 5394 with that flag
// uses the general list.
double ModPars::GetLevelCorrection() const
{
    const int m = m_HwDataMode, t = m_Data.m_ModType, a = m_Data.Annex();
    if (m == 4) {
        if (m_HwHasAd9789) {
            static const double kAd[5] = {0.8, 0.8256, 0.9691, 1.0038, 1.435};
            return t >= 3 && t <= 7 ? kAd[t - 3] : 1.0;
        }
        if (m_HwTypeNumber == 5394 && !m_HwFlag2) {
            static const double k5394[5] = {0.631, 0.748, 0.721, 0.811, 0.769};
            return t >= 4 && t <= 8 ? k5394[t - 4] : 1.0;
        }
        switch (t) {
        case 3: return 0.8;
        case 4: return 1.0289;
        case 5: return 0.976;
        case 6: return a == 1 ? 1.006 : 1.0125;
        case 7: return 1.441;
        case 8: return a == 1 ? 0.9916 : 1.0;
        default: return 1.0;
        }
    }
    if (m == 3 && a == 3 && (t == 6 || t == 8))
        return m_HwHasAd9789 ? 1.0 : (t == 6 ? 0.982 : 0.977);
    // This comes before the checks by type, so a 5394 does not get the factors below.
    if (m_HwTypeNumber == 5394)
        return 1.0;
    if (t == 52)
        return 1.197;
    if (t == 11 || t == 51)
        return 1.2724;
    return 1.0;
}

} // namespace Kvapi
