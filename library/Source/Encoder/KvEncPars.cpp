/*
 * Gives the encoder parameter records their defaults, copying, comparison and encoder-type
 * handling. An audio or video stream owns one codec-specific record, which points back to its
 * stream through m_Owner; each copy clones the record and sets that pointer anew. The order of
 * setup matters: the encoder type comes first, then the codec, which creates the record, then the
 * defaults or the profile and level that fill it. KvEncPars ties the parts together and hands a
 * new encoder type down to them. Only in-memory values change here; range checks against the
 * standards' limits are not made.
 */
#include "KvEncPars.h"

#include "Encoder/EncVidStdProps.h"

namespace Kvapi {

// ---- ancillary data and multiplexer

KvEncAncPars::KvEncAncPars(int encType) : KvEncParsBase(encType)
{
    SetDefaults();
}

void KvEncAncPars::SetDefaults()
{
    m_AfdBarMode = AFDBAR_ALWAYS;
    m_CcMode = CC_ALL;
    m_CcSource = CS_ALL;
    m_VbiFormat = VBI_LSB;
    m_VideoIndex = false;
    m_Vitc = false;
}

// The type is stored before it is checked, so after KVAPI_E_INVALID_ARG the record carries the
// refused type. The other SetEncType methods here store first in the same way.
KVAPI_RESULT KvEncAncPars::SetEncType(int encType)
{
    m_EncType = encType;
    return IsEncType(encType) ? KVAPI_OK : KVAPI_E_INVALID_ARG;
}

// The encoder type is left out: two records with the same settings are equal even for different
// types. KvEncPars::operator== compares the type separately.
bool KvEncAncPars::operator==(const KvEncAncPars& o) const
{
    return m_AfdBarMode == o.m_AfdBarMode && m_CcMode == o.m_CcMode && m_CcSource == o.m_CcSource
        && m_VbiFormat == o.m_VbiFormat && m_VideoIndex == o.m_VideoIndex && m_Vitc == o.m_Vitc;
}

// The audio stream list is filled only for a valid type. KvEncPars builds this record with -1 and
// calls ResetAudEsPars itself once the type is known.
KvEncMuxPars::KvEncMuxPars(int encType) : KvEncParsBase(encType)
{
    if (IsEncType(encType))
        ResetAudEsPars();
}

KVAPI_RESULT KvEncMuxPars::SetEncType(int encType)
{
    m_EncType = encType;
    if (!IsEncType(encType))
        return KVAPI_E_INVALID_ARG;
    ResetAudEsPars();
    return KVAPI_OK;
}

// Rebuilds every entry, so earlier edits to the audio streams are lost. The first argument counts
// up to keep the entries distinct: 512 for the first, 513 for the next.
void KvEncMuxPars::ResetAudEsPars()
{
    m_AudEsPars.resize(kNumAudEs);
    for (int i = 0; i < kNumAudEs; ++i)
        m_AudEsPars[static_cast<size_t>(i)] = KvEncEsPars(512 + i, 192);
}

bool KvEncMuxPars::operator==(const KvEncMuxPars& o) const
{
    return m_Bitrate == o.m_Bitrate && m_TsId == o.m_TsId && m_PcrPid == o.m_PcrPid && m_PmtPid == o.m_PmtPid
        && m_VidEsPars == o.m_VidEsPars && m_AudEsPars == o.m_AudEsPars && m_PatInterval == o.m_PatInterval
        && m_PmtInterval == o.m_PmtInterval && m_PcrInterval == o.m_PcrInterval;
}

// ---- per-standard audio records

KVAPI_RESULT KvEncAudParsStdBase::SetEncType(int encType)
{
    m_EncType = encType;
    return IsEncType(encType) ? KVAPI_OK : KVAPI_E_INVALID_ARG;
}

KVAPI_RESULT KvEncAudParsAac::SetDefaults()
{
    m_ContainerFormat = CF_ADTS;
    m_Profile = AAC_LC;
    m_Crc = false;
    m_Version = AAC_MP4;
    m_LowLoad = false;
    return KVAPI_OK;
}

std::unique_ptr<KvEncAudParsStdBase> KvEncAudParsAac::Clone() const
{
    auto c = std::make_unique<KvEncAudParsAac>(*this);
    // The copy constructor has also copied the source's owner. It is cleared so that the clone
    // cannot reach back into the source's stream; whoever stores the clone must set the owner, as
    // CopyFrom does.
    c->m_Owner = nullptr;
    return c;
}

// Records of different codecs are unequal because the cast then yields null. The encoder type and
// the owner are not compared, so a clone equals its source.
bool KvEncAudParsAac::Equals(const KvEncAudParsStdBase& other) const
{
    const auto* o = dynamic_cast<const KvEncAudParsAac*>(&other);
    return o != nullptr && m_ContainerFormat == o->m_ContainerFormat && m_Profile == o->m_Profile
        && m_Crc == o->m_Crc && m_Version == o->m_Version && m_LowLoad == o->m_LowLoad;
}

// Resets the many fields by assigning a freshly built record. That assignment would also overwrite
// the type and the owner, so the type is passed to the new record and the owner is put back
// afterwards.
KVAPI_RESULT KvEncAudParsAc3::SetDefaults()
{
    const int type = m_EncType;
    KvEncAudPars* owner = m_Owner;
    *this = KvEncAudParsAc3(type);
    m_Owner = owner;
    return KVAPI_OK;
}

std::unique_ptr<KvEncAudParsStdBase> KvEncAudParsAc3::Clone() const
{
    auto c = std::make_unique<KvEncAudParsAc3>(*this);
    c->m_Owner = nullptr;
    return c;
}

bool KvEncAudParsAc3::Equals(const KvEncAudParsStdBase& other) const
{
    const auto* o = dynamic_cast<const KvEncAudParsAc3*>(&other);
    if (o == nullptr)
        return false;
    // Fields are listed by hand, so a setting added to the record must be added here too, or a
    // change to it goes unnoticed in comparisons.
    return m_LfeOn == o->m_LfeOn && m_LfeLpfOn == o->m_LfeLpfOn && m_DynRangeCtrl1 == o->m_DynRangeCtrl1
        && m_DynRangeCtrl2 == o->m_DynRangeCtrl2 && m_SurDelay == o->m_SurDelay && m_DialNorm == o->m_DialNorm
        && m_HpFOn == o->m_HpFOn && m_CompChar == o->m_CompChar && m_DComp == o->m_DComp
        && m_D2Comp == o->m_D2Comp && m_CComp == o->m_CComp && m_C2Comp == o->m_C2Comp
        && m_RfPremphOn == o->m_RfPremphOn && m_BwLpfOn == o->m_BwLpfOn && m_Sur90On == o->m_Sur90On
        && m_XbsiE == o->m_XbsiE && m_DHeadPhonMod == o->m_DHeadPhonMod && m_AdConvTyp == o->m_AdConvTyp
        && m_MixLevel == o->m_MixLevel && m_CopyrightB == o->m_CopyrightB && m_OrigBs == o->m_OrigBs
        && m_BsMod == o->m_BsMod && m_RoomTyp == o->m_RoomTyp && m_DSurMod == o->m_DSurMod
        && m_AdvDrc == o->m_AdvDrc && m_CMixLev == o->m_CMixLev && m_SurMixLev == o->m_SurMixLev
        && m_DMixMod == o->m_DMixMod && m_LtrtCMixLev == o->m_LtrtCMixLev
        && m_LtrtSurMixLev == o->m_LtrtSurMixLev && m_LoroCMixLev == o->m_LoroCMixLev
        && m_LoroSurMixLev == o->m_LoroSurMixLev && m_DSurExMod == o->m_DSurExMod
        && m_SurAtton == o->m_SurAtton && m_AudProdIE == o->m_AudProdIE;
}

KVAPI_RESULT KvEncAudParsMp1LII::SetDefaults()
{
    m_Crc = false;
    return KVAPI_OK;
}

std::unique_ptr<KvEncAudParsStdBase> KvEncAudParsMp1LII::Clone() const
{
    auto c = std::make_unique<KvEncAudParsMp1LII>(*this);
    c->m_Owner = nullptr;
    return c;
}

bool KvEncAudParsMp1LII::Equals(const KvEncAudParsStdBase& other) const
{
    const auto* o = dynamic_cast<const KvEncAudParsMp1LII*>(&other);
    return o != nullptr && m_Crc == o->m_Crc;
}

KVAPI_RESULT KvEncAudParsPcm::SetDefaults()
{
    m_BitPerSample = 16;
    // PCM fixes the stream's bitrate from its sample rate: 40 * 48000 gives 1920000. The value
    // belongs to the owning stream, so a record without an owner, such as a fresh clone, sets only
    // its sample size.
    if (m_Owner != nullptr)
        m_Owner->m_Bitrate = 40 * m_Owner->m_SampleRate;
    return KVAPI_OK;
}

std::unique_ptr<KvEncAudParsStdBase> KvEncAudParsPcm::Clone() const
{
    auto c = std::make_unique<KvEncAudParsPcm>(*this);
    c->m_Owner = nullptr;
    return c;
}

bool KvEncAudParsPcm::Equals(const KvEncAudParsStdBase& other) const
{
    const auto* o = dynamic_cast<const KvEncAudParsPcm*>(&other);
    return o != nullptr && m_BitPerSample == o->m_BitPerSample;
}

// ---- audio stream

KvEncAudPars::KvEncAudPars(int encType) : KvEncParsBase(encType) {}

KvEncAudPars::KvEncAudPars(const KvEncAudPars& o) : KvEncParsBase(o.m_EncType)
{
    CopyFrom(o);
}

KvEncAudPars& KvEncAudPars::operator=(const KvEncAudPars& o)
{
    if (this != &o)
        CopyFrom(o);
    return *this;
}

KvEncAudPars::~KvEncAudPars() = default;

// Shared by the copy constructor and the assignment. The codec record is cloned, not shared,
// because each stream owns its own; a stream without a record passes that on as null.
void KvEncAudPars::CopyFrom(const KvEncAudPars& o)
{
    m_EncType = o.m_EncType;
    m_Enable = o.m_Enable;
    m_AudChans = o.m_AudChans;
    m_Bitrate = o.m_Bitrate;
    m_Delay = o.m_Delay;
    m_SampleRate = o.m_SampleRate;
    m_AlignedPes = o.m_AlignedPes;
    m_VolumeAdjust = o.m_VolumeAdjust;
    m_VolumeAdjustdB = o.m_VolumeAdjustdB;
    m_AudEncStd = o.m_AudEncStd;
    m_AudServiceType = o.m_AudServiceType;
    m_Pars = o.m_Pars ? o.m_Pars->Clone() : nullptr;
    // Without this the clone would have no owner, and resetting a PCM record would no longer
    // update this stream's bitrate.
    if (m_Pars)
        m_Pars->m_Owner = this;
}

bool KvEncAudPars::operator==(const KvEncAudPars& o) const
{
    if (m_Enable != o.m_Enable || m_AlignedPes != o.m_AlignedPes || m_AudChans != o.m_AudChans
        || m_AudEncStd != o.m_AudEncStd || m_Bitrate != o.m_Bitrate || m_Delay != o.m_Delay
        || m_SampleRate != o.m_SampleRate || m_AudServiceType != o.m_AudServiceType
        || m_VolumeAdjust != o.m_VolumeAdjust || m_VolumeAdjustdB != o.m_VolumeAdjustdB)
        return false;
    // Streams without a codec record, as in pass-through, match only if both lack one; past this
    // test both pointers can be dereferenced.
    if (!m_Pars || !o.m_Pars)
        return !m_Pars && !o.m_Pars;
    return m_Pars->Equals(*o.m_Pars);
}

KVAPI_RESULT KvEncAudPars::SetEncType(int encType)
{
    m_EncType = encType;
    if (!IsEncType(encType))
        return KVAPI_E_INVALID_ARG;
    return m_Pars ? m_Pars->SetEncType(encType) : KVAPI_OK;
}

// Chooses codec and service type together, since some pairs exclude each other: Dolby E and E-AC-3
// need pass-through, PCM forbids it. All refusals come before the first write, so a refused pair
// leaves the stream unchanged. The range tests rely on the codec and service codes being numbered
// without gaps between their end values.
KVAPI_RESULT KvEncAudPars::SetAudEncStd(int audEncStd, int serviceType)
{
    if (audEncStd < KV_AUDENCSTD_AAC || audEncStd > KV_AUDENCSTD_PCM || serviceType < SVC_DUAL_MONO
        || serviceType > SVC_SURROUND_5_1)
        return KVAPI_E_INVALID_ARG;
    const bool passThrough = serviceType == SVC_PASSTHROUGH;
    if ((audEncStd == KV_AUDENCSTD_DOLBY_E || audEncStd == KV_AUDENCSTD_EAC3) && !passThrough)
        return KVAPI_E_PASSTHROUGH_ONLY;
    if (audEncStd == KV_AUDENCSTD_PCM && passThrough)
        return KVAPI_E_PASSTHROUGH_INV;

    // Must be read before m_AudServiceType is overwritten, because the test further down compares
    // the old state with the new one.
    const bool wasPassThrough = m_AudServiceType == SVC_PASSTHROUGH;
    // A new service type resets the bitrate even when the codec stays. Going from stereo to 5.1
    // within AC-3 sets 256000 but keeps the AC-3 record and its settings, as neither codec nor
    // pass-through has changed.
    if (serviceType != m_AudServiceType) {
        m_AudServiceType = serviceType;
        m_Bitrate = serviceType == SVC_SURROUND_5_1 ? 256000 : 96000;
    }
    if (audEncStd == m_AudEncStd && wasPassThrough == passThrough)
        return KVAPI_OK;

    m_Pars.reset();
    m_AudEncStd = audEncStd;
    // A passed-through stream is not encoded here and so has no codec record; the typed accessors
    // then return null. For Dolby E the 3000000 replaces the bitrate set above.
    if (passThrough) {
        if (audEncStd == KV_AUDENCSTD_DOLBY_E)
            m_Bitrate = 3000000;
        return KVAPI_OK;
    }
    switch (audEncStd) {
    case KV_AUDENCSTD_AAC: m_Pars = std::make_unique<KvEncAudParsAac>(m_EncType); break;
    case KV_AUDENCSTD_AC3: m_Pars = std::make_unique<KvEncAudParsAc3>(m_EncType); break;
    case KV_AUDENCSTD_MP1LII: m_Pars = std::make_unique<KvEncAudParsMp1LII>(m_EncType); break;
    case KV_AUDENCSTD_PCM: m_Pars = std::make_unique<KvEncAudParsPcm>(m_EncType); break;
    default: return KVAPI_OK;  // Dolby E and E-AC-3 were refused above unless passed through
    }
    m_Pars->m_Owner = this;
    return KVAPI_OK;
}

// Resets only the stream's own fields. The codec, its record and m_Enable stay as they are; the
// overload with arguments takes care of the codec and record.
void KvEncAudPars::SetDefaults()
{
    m_AlignedPes = true;
    m_AudChans.clear();
    m_Bitrate = 96000;
    m_Delay = 0;
    m_SampleRate = 48000;
    m_AudServiceType = SVC_STEREO;
    m_VolumeAdjust = false;
    m_VolumeAdjustdB = 0.0;
}

KVAPI_RESULT KvEncAudPars::SetDefaults(int audEncStd, int serviceType)
{
    SetDefaults();
    if (auto r = SetAudEncStd(audEncStd, serviceType); r != KVAPI_OK)
        return r;
    // Comes last because the PCM record derives the bitrate from the sample rate set above: for
    // PCM stereo the 96000 is replaced by 1920000.
    return m_Pars ? m_Pars->SetDefaults() : KVAPI_OK;
}

// Null when another codec is chosen or the stream is passed through. The stream keeps ownership,
// so the pointer must not be used after SetAudEncStd or an assignment has replaced the record. The
// other typed accessors follow the same rules.
KvEncAudParsAac* KvEncAudPars::AacPars() const
{
    return m_AudEncStd == KV_AUDENCSTD_AAC ? dynamic_cast<KvEncAudParsAac*>(m_Pars.get()) : nullptr;
}

KvEncAudParsAc3* KvEncAudPars::Ac3Pars() const
{
    return m_AudEncStd == KV_AUDENCSTD_AC3 ? dynamic_cast<KvEncAudParsAc3*>(m_Pars.get()) : nullptr;
}

KvEncAudParsMp1LII* KvEncAudPars::Mp1LIIPars() const
{
    return m_AudEncStd == KV_AUDENCSTD_MP1LII ? dynamic_cast<KvEncAudParsMp1LII*>(m_Pars.get()) : nullptr;
}

KvEncAudParsPcm* KvEncAudPars::PcmPars() const
{
    return m_AudEncStd == KV_AUDENCSTD_PCM ? dynamic_cast<KvEncAudParsPcm*>(m_Pars.get()) : nullptr;
}

// ---- per-standard video records

KVAPI_RESULT KvEncVidParsStdBase::SetEncType(int encType)
{
    m_EncType = encType;
    return IsEncType(encType) ? KVAPI_OK : KVAPI_E_INVALID_ARG;
}

std::unique_ptr<KvEncVidParsStdBase> KvEncVidParsH264::Clone() const
{
    auto c = std::make_unique<KvEncVidParsH264>(*this);
    c->m_Owner = nullptr;
    return c;
}

// As with the audio records, another codec gives a null cast and so false, and the encoder type
// and owner stay out of the comparison.
bool KvEncVidParsH264::Equals(const KvEncVidParsStdBase& other) const
{
    const auto* o = dynamic_cast<const KvEncVidParsH264*>(&other);
    return o != nullptr && m_Profile == o->m_Profile && m_Level == o->m_Level && m_Bitrate == o->m_Bitrate
        && m_VbvDelayMax == o->m_VbvDelayMax && m_ClosedGop == o->m_ClosedGop && m_GopSize == o->m_GopSize
        && m_GopNumBPictures == o->m_GopNumBPictures && m_Transform8x8 == o->m_Transform8x8
        && m_Cabac == o->m_Cabac && m_AdaptiveQuantization == o->m_AdaptiveQuantization
        && m_ChromaScalingList == o->m_ChromaScalingList && m_CodingMode == o->m_CodingMode
        && m_IdrFrequency == o->m_IdrFrequency && m_IntraScoreAvg == o->m_IntraScoreAvg
        && m_QuantizationTable == o->m_QuantizationTable && m_WeightedPrediction == o->m_WeightedPrediction;
}

std::unique_ptr<KvEncVidParsStdBase> KvEncVidParsMp2V::Clone() const
{
    auto c = std::make_unique<KvEncVidParsMp2V>(*this);
    c->m_Owner = nullptr;
    return c;
}

bool KvEncVidParsMp2V::Equals(const KvEncVidParsStdBase& other) const
{
    const auto* o = dynamic_cast<const KvEncVidParsMp2V*>(&other);
    return o != nullptr && m_Profile == o->m_Profile && m_Level == o->m_Level && m_Bitrate == o->m_Bitrate
        && m_VbvDelayMax == o->m_VbvDelayMax && m_ClosedGop == o->m_ClosedGop && m_GopSize == o->m_GopSize
        && m_GopNumBPictures == o->m_GopNumBPictures && m_AlternateScan == o->m_AlternateScan
        && m_IntraDcPrecision == o->m_IntraDcPrecision && m_IntraVlcFmt == o->m_IntraVlcFmt
        && m_QScaleType == o->m_QScaleType && m_LowDelayFlag == o->m_LowDelayFlag
        && m_AdaptiveQuantization == o->m_AdaptiveQuantization && m_IdrFrequency == o->m_IdrFrequency
        && m_QuantizationTable == o->m_QuantizationTable;
}

// ---- video stream

KvEncVidPars::KvEncVidPars(int encType) : KvEncParsBase(encType)
{
    // With -1 no codec is chosen yet; SetEncType fills in the H.264 defaults later. The video
    // standard is set before the codec because SetVidEncStd derives its defaults from it.
    if (encType != -1) {
        m_VidStd = 67;
        SetVidEncStd(KV_VIDENCSTD_H264);
    }
}

KvEncVidPars::KvEncVidPars(const KvEncVidPars& o) : KvEncParsBase(o.m_EncType)
{
    CopyFrom(o);
}

KvEncVidPars& KvEncVidPars::operator=(const KvEncVidPars& o)
{
    if (this != &o)
        CopyFrom(o);
    return *this;
}

KvEncVidPars::~KvEncVidPars() = default;

void KvEncVidPars::CopyFrom(const KvEncVidPars& o)
{
    m_EncType = o.m_EncType;
    m_AspectRatio = o.m_AspectRatio;
    m_Dithering = o.m_Dithering;
    m_HorResolutionRescaled = o.m_HorResolutionRescaled;
    m_InpLossImage = o.m_InpLossImage;
    m_InvTelecineDetect = o.m_InvTelecineDetect;
    m_PixelDepth = o.m_PixelDepth;
    m_UvSampling = o.m_UvSampling;
    m_VidStd = o.m_VidStd;
    m_EndToEndDelay = o.m_EndToEndDelay;
    m_VidEncStd = o.m_VidEncStd;
    m_Pars = o.m_Pars ? o.m_Pars->Clone() : nullptr;
    if (m_Pars)
        m_Pars->m_Owner = this;
}

// Leaves out only the encoder type of the stream and its record, which KvEncPars::operator==
// checks beside this call.
bool KvEncVidPars::EqualsIgnoringType(const KvEncVidPars& o) const
{
    if (m_VidEncStd != o.m_VidEncStd || m_AspectRatio != o.m_AspectRatio || m_Dithering != o.m_Dithering
        || m_EndToEndDelay != o.m_EndToEndDelay || m_HorResolutionRescaled != o.m_HorResolutionRescaled
        || m_InpLossImage != o.m_InpLossImage || m_InvTelecineDetect != o.m_InvTelecineDetect
        || m_PixelDepth != o.m_PixelDepth || m_UvSampling != o.m_UvSampling || m_VidStd != o.m_VidStd)
        return false;
    if (!m_Pars || !o.m_Pars)
        return !m_Pars && !o.m_Pars;
    return m_Pars->Equals(*o.m_Pars);
}

KVAPI_RESULT KvEncVidPars::SetEncType(int encType)
{
    m_EncType = encType;
    if (!IsEncType(encType))
        return KVAPI_E_INVALID_ARG;
    if (m_Pars) {
        if (auto r = m_Pars->SetEncType(encType); r != KVAPI_OK)
            return r;
    }
    // Defaults are filled in only while no codec has been chosen. A stream that already has one
    // keeps its settings, and only the type changes in it and its record.
    if (m_VidEncStd == KV_VIDENCSTD_UNKNOWN) {
        m_VidStd = 67;
        // Defaults for a valid type cannot be refused on 1080i50.
        SetVidEncStd(KV_VIDENCSTD_H264);
    }
    return KVAPI_OK;
}

// Asking for the current codec returns at once and keeps edited settings. A real change replaces
// the record and also resets the common settings, such as aspect ratio and delay, through
// SetDefaults; only the video standard is carried over.
KVAPI_RESULT KvEncVidPars::SetVidEncStd(int vidEncStd)
{
    if (m_EncType < 0)
        return KVAPI_E_ENC_TYPE_NOTSET;
    if (!IsEncTypeValid())
        return KVAPI_E_INVALID_ENC_TYPE;
    if (vidEncStd != KV_VIDENCSTD_MP2V && vidEncStd != KV_VIDENCSTD_H264)
        return KVAPI_E_INVALID_ARG;
    if (vidEncStd == m_VidEncStd)
        return KVAPI_OK;
    m_Pars.reset();
    m_VidEncStd = vidEncStd;
    if (vidEncStd == KV_VIDENCSTD_H264)
        m_Pars = std::make_unique<KvEncVidParsH264>(m_EncType);
    else
        m_Pars = std::make_unique<KvEncVidParsMp2V>(m_EncType);
    m_Pars->m_Owner = this;
    // The codec is already stored here, so false tells SetDefaults not to select it a second time.
    return SetDefaults(vidEncStd, m_VidStd, false);
}

KVAPI_RESULT KvEncVidPars::SetDefaults()
{
    m_VidStd = 67;
    return SetVidEncStd(KV_VIDENCSTD_H264);
}

void KvEncVidPars::SetCommonDefaults(int vidStd)
{
    m_AspectRatio = KV_AR_16_9;
    m_Dithering = false;
    m_EndToEndDelay = 650;
    m_HorResolutionRescaled = 0;
    m_InpLossImage = IL_COLORBARS;
    m_InvTelecineDetect = false;
    m_PixelDepth = 8;
    m_UvSampling = UV_420;
    m_VidStd = vidStd;
}

KVAPI_RESULT KvEncVidPars::SetDefaults(int vidEncStd, int vidStd, bool selectStd)
{
    if (m_EncType < 0)
        return KVAPI_E_ENC_TYPE_NOTSET;
    if (!IsEncTypeValid())
        return KVAPI_E_INVALID_ENC_TYPE;
    // Stores the video standard first, because the profile setters below look up its properties to
    // judge the level and pick the bitrate.
    SetCommonDefaults(vidStd);
    // When the codec is unchanged this returns without touching the record, so the profile call
    // below is what resets it. After a change the defaults have been applied inside already, and
    // the call below writes the same values again.
    if (selectStd)
        SetVidEncStd(vidEncStd);
    const KVENC_RESULT r = vidEncStd == KV_VIDENCSTD_H264 ? SetH264ProfileLevel(KvEncVidParsH264::PROFILE_HIGH, 0)
                                                         : SetMp2VProfileLevel(KvEncVidParsMp2V::PROFILE_HIGH, 0);
    // The detailed encoder result is reduced to one general code; a caller that needs the reason
    // must call the profile setter directly.
    return r != KV_ENC_OK ? KVAPI_E_INVALID_PARS : KVAPI_OK;
}

// Overwrites the record with the defaults for a profile and level, including settings made by hand
// before. The profile and level are stored before the two switches judge them, so after
// KV_ENC_E_INV_PROFILE or KV_ENC_E_INV_LEVEL the record has already changed.
KVENC_RESULT KvEncVidPars::SetH264ProfileLevel(int profile, int level)
{
    if (m_EncType < 0)
        return KV_ENC_E_TYPE_NOT_SET;
    if (!IsEncTypeValid())
        return KV_ENC_E_INV_TYPE;
    KvEncVidParsH264* p = H264Pars();
    if (m_VidEncStd != KV_VIDENCSTD_H264 || p == nullptr)
        return KV_ENC_E_INV_VIDENCSTD;
    EncVidStdProps props;
    // An HD standard takes level 0 or a code from 11 to 15 at this point, so level 8 on 1080i50 is
    // refused. SD standards are not limited here; the switch on the level judges them.
    if (!GetEncVidStdProps(m_VidStd, props) || (props.m_IsHd && level != 0 && (level < 11 || level > 15)))
        return KV_ENC_E_INV_VIDSTD;

    p->m_Profile = profile;
    p->m_Level = level;
    m_PixelDepth = 8;
    m_UvSampling = UV_420;
    p->m_AdaptiveQuantization = true;
    p->m_ChromaScalingList = true;
    p->m_ClosedGop = false;
    p->m_CodingMode = KvEncVidParsH264::CM_AUTO;
    p->m_GopSize = -1;
    p->m_IdrFrequency = 0;
    p->m_IntraScoreAvg = false;
    p->m_QuantizationTable = 0;
    p->m_VbvDelayMax = -1;
    p->m_WeightedPrediction = true;

    switch (profile) {
    case KvEncVidParsH264::PROFILE_MAIN:
        p->m_GopNumBPictures = 2;
        p->m_Transform8x8 = false;
        p->m_Cabac = true;
        break;
    case KvEncVidParsH264::PROFILE_HIGH:
        p->m_GopNumBPictures = 2;
        p->m_Transform8x8 = true;
        p->m_Cabac = true;
        break;
    // Constrained baseline in H.264 has no B-pictures, no CABAC, no 8x8 transform and no weighted
    // prediction. The last is switched off again here, after the common block above turned it on.
    case KvEncVidParsH264::PROFILE_CONSTRAINED_BASE:
        p->m_GopNumBPictures = 0;
        p->m_Transform8x8 = false;
        p->m_Cabac = false;
        p->m_WeightedPrediction = false;
        break;
    default: return KV_ENC_E_INV_PROFILE;
    }

    switch (level) {
    case 0:
    case 11:
    case 12:
        m_HorResolutionRescaled = 0;
        // The bitrate follows the picture size, not the level: level 11 gives 7000000 on an HD
        // standard and 3500000 on an SD one.
        p->m_Bitrate = props.m_IsHd ? 7000000 : 3500000;
        break;
    // Only SD standards get here, since HD with these levels was refused above; hence the single
    // bitrate.
    case 8:
    case 9:
    case 10:
        m_HorResolutionRescaled = 0;
        p->m_Bitrate = 3500000;
        break;
    default: return KV_ENC_E_INV_LEVEL;
    }
    return KV_ENC_OK;
}

// The MPEG-2 counterpart of SetH264ProfileLevel, also storing values before the profile is judged.
// The two tests on the level leave 0, 1 and 2 for HD standards and 0 and 3 for SD ones.
KVENC_RESULT KvEncVidPars::SetMp2VProfileLevel(int profile, int level)
{
    if (m_EncType < 0)
        return KV_ENC_E_TYPE_NOT_SET;
    if (!IsEncTypeValid())
        return KV_ENC_E_INV_TYPE;
    KvEncVidParsMp2V* p = Mp2VPars();
    if (m_VidEncStd != KV_VIDENCSTD_MP2V || p == nullptr)
        return KV_ENC_E_INV_VIDENCSTD;
    EncVidStdProps props;
    if (!GetEncVidStdProps(m_VidStd, props))
        return KV_ENC_E_INV_VIDSTD;
    if (props.m_IsHd && level > 2)
        return KV_ENC_E_INV_VIDSTD;
    if (!props.m_IsHd && (level == 1 || level == 2))
        return KV_ENC_E_UNSUP_PRF_LVL;

    p->m_Profile = profile;
    p->m_Level = level;
    m_UvSampling = UV_420;
    p->m_AdaptiveQuantization = true;
    p->m_AlternateScan = true;
    p->m_ClosedGop = false;
    p->m_GopSize = -1;
    p->m_IdrFrequency = 0;
    p->m_IntraVlcFmt = KvEncVidParsMp2V::IV_ALTERNATE;
    p->m_LowDelayFlag = false;
    p->m_QScaleType = KvEncVidParsMp2V::QS_NONLINEAR;
    p->m_QuantizationTable = 0;
    p->m_VbvDelayMax = -1;

    switch (profile) {
    // MPEG-2 simple profile has no B-pictures, hence the 0.
    case KvEncVidParsMp2V::PROFILE_SIMPLE:
        p->m_GopNumBPictures = 0;
        p->m_IntraDcPrecision = 10;
        break;
    case KvEncVidParsMp2V::PROFILE_MAIN:
        p->m_GopNumBPictures = 1;
        p->m_IntraDcPrecision = 10;
        break;
    case KvEncVidParsMp2V::PROFILE_HIGH:
        p->m_GopNumBPictures = 1;
        // The standard allows 11-bit intra DC precision in the high profile only, so the other two
        // stop at 10.
        p->m_IntraDcPrecision = 11;
        break;
    default: return KV_ENC_E_INV_PROFILE;
    }

    if (level == 0 || level == 1) {
        m_HorResolutionRescaled = 0;
        p->m_Bitrate = props.m_IsHd ? 17000000 : 7000000;
    } else if (level == 2 || level == 3) {
        if (props.m_IsHd) {
            // At this level an HD picture is coded at half width: 1920 becomes 960, and the other
            // HD width, 1280, becomes 640. The bitrate is halved with it, from 17000000 to
            // 8500000.
            m_HorResolutionRescaled = props.m_Width == 1920 ? 960 : 640;
            p->m_Bitrate = 8500000;
        } else {
            m_HorResolutionRescaled = 0;
            p->m_Bitrate = 7000000;
        }
    } else {
        return KV_ENC_E_INV_LEVEL;
    }
    return KV_ENC_OK;
}

KvEncVidParsH264* KvEncVidPars::H264Pars() const
{
    return m_VidEncStd == KV_VIDENCSTD_H264 ? dynamic_cast<KvEncVidParsH264*>(m_Pars.get()) : nullptr;
}

KvEncVidParsMp2V* KvEncVidPars::Mp2VPars() const
{
    return m_VidEncStd == KV_VIDENCSTD_MP2V ? dynamic_cast<KvEncVidParsMp2V*>(m_Pars.get()) : nullptr;
}

// ---- the whole set

KvEncPars::KvEncPars(int encType) : KvEncParsBase(-1), m_AncPars(-1), m_MuxPars(-1), m_VidPars(-1)
{
    if (encType != -1)
        SetEncType(encType);
}

// Relies on the assignments of the audio and video streams, which clone their codec records and
// point them at the new owners.
KvEncPars& KvEncPars::operator=(const KvEncPars& o)
{
    if (this == &o)
        return *this;
    m_EncType = o.m_EncType;
    m_AncPars = o.m_AncPars;
    m_AudPars = o.m_AudPars;
    m_MuxPars = o.m_MuxPars;
    m_SourcePort = o.m_SourcePort;
    m_VidPars = o.m_VidPars;
    return *this;
}

bool KvEncPars::operator==(const KvEncPars& o) const
{
    return m_AudPars == o.m_AudPars && m_EncType == o.m_EncType && m_AncPars == o.m_AncPars
        && m_MuxPars == o.m_MuxPars && m_SourcePort == o.m_SourcePort
        && m_VidPars.m_EncType == o.m_VidPars.m_EncType && m_VidPars.EqualsIgnoringType(o.m_VidPars);
}

KVAPI_RESULT KvEncPars::SetEncType(int encType)
{
    // Setting the same type again must not disturb the settings, because the steps below reset the
    // audio streams.
    if (encType == m_EncType)
        return KVAPI_OK;
    m_EncType = encType;
    if (!IsEncType(encType))
        return KVAPI_E_INVALID_ARG;
    // Source ports are 1 or 2; another value falls back to 1, while a valid choice survives the
    // change of type.
    if (m_SourcePort != 1 && m_SourcePort != 2)
        m_SourcePort = 1;
    m_AudPars.resize(kNumAudPars);
    for (KvEncAudPars& a : m_AudPars) {
        // The type is written directly before SetDefaults runs, because a codec record created
        // there takes its type from the stream.
        a.m_EncType = encType;
        if (a.m_Pars)
            a.m_Pars->m_EncType = encType;
        if (auto r = a.SetDefaults(KvEncAudPars::KV_AUDENCSTD_AC3, KvEncAudPars::SVC_STEREO); r != KVAPI_OK)
            return r;
        // SetDefaults leaves this flag alone, so a stream enabled under the former type is
        // switched off here.
        a.m_Enable = false;
    }
    m_AncPars.m_EncType = encType;
    m_MuxPars.m_EncType = encType;
    m_MuxPars.ResetAudEsPars();
    return m_VidPars.SetEncType(encType);
}

// Resets the video part and the total bitrate for a codec and standard; audio, ancillary data and
// source port stay as they are. Codec and standard are checked before anything is written.
KVAPI_RESULT KvEncPars::SetDefaults(int vidEncStd, int vidStd)
{
    if (m_EncType < 0)
        return KVAPI_E_NOT_INITIALIZED;
    EncVidStdProps props;
    if ((vidEncStd != KvEncVidPars::KV_VIDENCSTD_MP2V && vidEncStd != KvEncVidPars::KV_VIDENCSTD_H264)
        || !GetEncVidStdProps(vidStd, props))
        return KVAPI_E_INVALID_ARG;
    // The video defaults can be refused (an invalid type, a level the standard lacks):
    // that is the answer, not success.
    if (auto r = m_VidPars.SetDefaults(vidEncStd, vidStd, true); r != KVAPI_OK)
        return r;
    // The total stays above the video defaults just set: 20000000 against at most 17000000 for HD,
    // and 10000000 against at most 7000000 for SD.
    m_MuxPars.m_Bitrate = props.m_IsHd ? 20000000 : 10000000;
    return KVAPI_OK;
}

} // namespace Kvapi
