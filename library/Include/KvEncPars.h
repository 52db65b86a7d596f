// The parameter set of one on-board encoder: one transport-stream multiplex with one video
// stream, up to eight audio streams and the ancillary-data settings. Plain values owned by
// the application: built for an encoder card type, filled with defaults, copied, compared,
// checked (Validate) and saved or loaded as XML.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KvEncResult.h"
#include "KvapiResult.h"

namespace Kvapi {

/// Holds the encoder card type the parameters are meant for: 5029 or 5643, -1 for none.
class KvEncParsBase
{
public:
    // The two card types IsEncType accepts. A further type needs a constant here and a place in
    // that test, or IsEncTypeValid reports false for it.
    static constexpr int kEncType5029 = 5029;
    static constexpr int kEncType5643 = 5643;

    // With the default of -1, IsEncTypeValid is false until a type is set. The destructor is not
    // virtual in this base, so an object must not be deleted through a pointer to it.
    explicit KvEncParsBase(int encType = -1) : m_EncType(encType) {}

    static bool IsEncType(int encType) { return encType == kEncType5029 || encType == kEncType5643; }
    bool IsEncTypeValid() const { return IsEncType(m_EncType); }

    // Public and stored separately in each object: a direct write here changes this object's type
    // and leaves that of nested parts as it was.
    int m_EncType;
};

/// Packet identifier and PES stream id of one elementary stream.
class KvEncEsPars
{
public:
    KvEncEsPars() = default;
    KvEncEsPars(int pid, int streamId) : m_Pid(pid), m_StreamId(streamId) {}
    // Two default entries, both {-1, -1}, compare equal.
    bool operator==(const KvEncEsPars& o) const { return m_Pid == o.m_Pid && m_StreamId == o.m_StreamId; }
    bool operator!=(const KvEncEsPars& o) const { return !(*this == o); }

    // A transport stream PID has 13 bits, 0 to 8191, so -1 cannot be a real one and shows an entry
    // that was not filled in.
    int m_Pid = -1;
    int m_StreamId = -1;
};

class KvEncAncPars : public KvEncParsBase
{
public:
    // The enumerations are unnamed and the fields using them are plain ints, so the compiler
    // accepts any number there. An out-of-range value is not stopped at assignment.
    enum { AFDBAR_NONE = 0, AFDBAR_WHENNEEDED = 1, AFDBAR_ALWAYS = 2 };
    enum { CC_DISABLE = 0, CC_ALL = 1, CC_608B = 2, CC_608B_FLD1 = 3, CC_608B_FLD2 = 4, CC_708B = 5 };
    enum { CS_NONE = 0, CS_VANC = 1, CS_WAVEFORM = 2, CS_ALL = 3 };
    enum { VBI_MSB = 0, VBI_LSB = 1 };

    explicit KvEncAncPars(int encType = -1);
    void SetDefaults();
    KVAPI_RESULT SetEncType(int encType);
    // Checks return KVENC_RESULT while most setters return KVAPI_RESULT, so keep the two kinds of
    // code apart when passing results on.
    KVENC_RESULT Validate() const;
    /// All fields but the type.
    bool operator==(const KvEncAncPars& o) const;
    // Follows operator==, so two sets that differ only in m_EncType do not count as different.
    bool operator!=(const KvEncAncPars& o) const { return !(*this == o); }

    int m_AfdBarMode = AFDBAR_ALWAYS;
    int m_CcMode = CC_ALL;
    int m_CcSource = CS_ALL;
    int m_VbiFormat = VBI_LSB;
    bool m_VideoIndex = false;
    bool m_Vitc = false;
};

class KvEncMuxPars : public KvEncParsBase
{
public:
    // Same number as KvEncPars::kNumAudPars, but a separate constant; if one changes, the other
    // has to follow to keep one entry per audio stream.
    static constexpr int kNumAudEs = 8;

    explicit KvEncMuxPars(int encType = -1);
    KVAPI_RESULT SetEncType(int encType);
    /// Exactly 8 audio entries, entry i = {512 + i, 192}.
    void ResetAudEsPars();
    // The real length of the vector, which is public and can differ from kNumAudEs. Use it as the
    // loop bound.
    int GetNumAudEsPars() const { return static_cast<int>(m_AudEsPars.size()); }
    // The mux, video and whole-set checks take skipRateChecks; the ancillary and audio checks have
    // no such switch.
    KVENC_RESULT Validate(bool skipRateChecks) const;
    bool operator==(const KvEncMuxPars& o) const;
    bool operator!=(const KvEncMuxPars& o) const { return !(*this == o); }

    // Has to carry the whole multiplex, not just the video. KvEncPars::GetMinTsBitrate gives the
    // least that is needed; rule out its -1 before comparing, since a plain "minimum <= bitrate"
    // test would pass with it.
    int m_Bitrate = 90000000;
    int m_TsId = 0;
    // Equals the video PID in m_VidEsPars, so by default the clock reference travels in the video
    // packets. Changing the video PID does not move this one.
    int m_PcrPid = 256;
    int m_PmtPid = 80;
    // PID 256 and stream id 224 (0xE0), the first of the MPEG video stream ids.
    KvEncEsPars m_VidEsPars{256, 224};
    // After ResetAudEsPars the PIDs run from 512 to 519, clear of the PMT's 80 and the video's
    // 256. The entries share stream id 192 (0xC0), so the PID alone tells the streams apart.
    std::vector<KvEncEsPars> m_AudEsPars;
    int m_PatInterval = 50;
    int m_PmtInterval = 50;
    int m_PcrInterval = 35;
};

// Declared ahead because records and owners refer to each other: a record points to its owner, and
// the owner holds the record.
class KvEncAudPars;
class KvEncVidPars;

/// The record of one audio encoding standard; reads its owner's service type, bitrate
/// and sample rate.
class KvEncAudParsStdBase : public KvEncParsBase
{
public:
    explicit KvEncAudParsStdBase(int encType = -1) : KvEncParsBase(encType) {}
    virtual KVENC_RESULT Validate() const = 0;
    virtual KVAPI_RESULT SetDefaults() = 0;
    virtual KVAPI_RESULT SetEncType(int encType);
    // Virtual because the owner destroys its record through a unique_ptr to this base; without it,
    // deleting a derived record that way would be undefined behaviour.
    virtual ~KvEncAudParsStdBase() = default;
    /// A copy of the same class with no owner.
    virtual std::unique_ptr<KvEncAudParsStdBase> Clone() const = 0;
    /// Same class and all own fields equal.
    virtual bool Equals(const KvEncAudParsStdBase& o) const = 0;

    // Not owned. It holds the owner's address, so it must be set again whenever a record passes to
    // another KvEncAudPars. A fresh clone has null here and needs an owner before it can be
    // checked.
    KvEncAudPars* m_Owner = nullptr;

protected:
    // The defaulted copy takes m_Owner along, so Clone has to clear it to keep its promise.
    // Protected, so that outside code cannot slice a record down to this base.
    KvEncAudParsStdBase(const KvEncAudParsStdBase&) = default;
    KvEncAudParsStdBase& operator=(const KvEncAudParsStdBase&) = default;
    /// Type check and the owner every check needs.
    KVENC_RESULT CheckCommon() const;
};

class KvEncAudParsAac : public KvEncAudParsStdBase
{
public:
    enum { CF_ADTS = 0, CF_LATM = 1 };
    enum { AAC_LC = 0, AAC_HE = 1, AAC_HEv2 = 2 };
    enum { AAC_MP4 = 0, AAC_MP2 = 1 };

    explicit KvEncAudParsAac(int encType = -1) : KvEncAudParsStdBase(encType) {}
    KVENC_RESULT Validate() const override;
    KVAPI_RESULT SetDefaults() override;
    std::unique_ptr<KvEncAudParsStdBase> Clone() const override;
    bool Equals(const KvEncAudParsStdBase& o) const override;

    int m_ContainerFormat = CF_ADTS;
    int m_Profile = AAC_LC;
    bool m_Crc = false;
    int m_Version = AAC_MP4;
    bool m_LowLoad = false;
};

// Equals promises to cover all own fields, so a field added here must be added to that comparison
// too, or sets differing only in it pass as equal.
class KvEncAudParsAc3 : public KvEncAudParsStdBase
{
public:
    explicit KvEncAudParsAc3(int encType = -1) : KvEncAudParsStdBase(encType) {}
    KVENC_RESULT Validate() const override;
    KVAPI_RESULT SetDefaults() override;
    std::unique_ptr<KvEncAudParsStdBase> Clone() const override;
    bool Equals(const KvEncAudParsStdBase& o) const override;

    bool m_LfeOn = true;
    bool m_LfeLpfOn = true;
    bool m_DynRangeCtrl1 = false;
    bool m_DynRangeCtrl2 = false;
    bool m_SurDelay = false;
    int m_DialNorm = 23;
    bool m_HpFOn = true;
    int m_CompChar = 1;
    int m_DComp = 1;
    int m_D2Comp = 1;
    int m_CComp = 1;
    int m_C2Comp = 1;
    bool m_RfPremphOn = false;
    bool m_BwLpfOn = false;
    bool m_Sur90On = false;
    bool m_XbsiE = true;
    int m_DHeadPhonMod = 0;
    int m_AdConvTyp = 0;
    int m_MixLevel = 25;
    bool m_CopyrightB = true;
    bool m_OrigBs = true;
    int m_BsMod = 0;
    int m_RoomTyp = 0;
    int m_DSurMod = 0;
    bool m_AdvDrc = false;
    int m_CMixLev = 0;
    int m_SurMixLev = 0;
    int m_DMixMod = 0;
    int m_LtrtCMixLev = 4;
    int m_LtrtSurMixLev = 4;
    int m_LoroCMixLev = 4;
    int m_LoroSurMixLev = 4;
    int m_DSurExMod = 0;
    bool m_SurAtton = false;
    bool m_AudProdIE = false;
};

class KvEncAudParsMp1LII : public KvEncAudParsStdBase
{
public:
    explicit KvEncAudParsMp1LII(int encType = -1) : KvEncAudParsStdBase(encType) {}
    KVENC_RESULT Validate() const override;
    KVAPI_RESULT SetDefaults() override;
    std::unique_ptr<KvEncAudParsStdBase> Clone() const override;
    bool Equals(const KvEncAudParsStdBase& o) const override;

    bool m_Crc = false;
};

// The default bitrate is derived once: at 48000 samples per second it becomes 40 * 48000 = 1920000
// bit/s. A later write to the owner's m_SampleRate does not update it, because both are plain
// fields.
class KvEncAudParsPcm : public KvEncAudParsStdBase
{
public:
    explicit KvEncAudParsPcm(int encType = -1) : KvEncAudParsStdBase(encType) {}
    KVENC_RESULT Validate() const override;
    /// Also sets the owner's bitrate to 40 times its sample rate.
    KVAPI_RESULT SetDefaults() override;
    std::unique_ptr<KvEncAudParsStdBase> Clone() const override;
    bool Equals(const KvEncAudParsStdBase& o) const override;

    int m_BitPerSample = 16;
};

/// One audio stream.
class KvEncAudPars : public KvEncParsBase
{
public:
    // Only AAC, AC3, MP1LII and PCM have a record class and an accessor below, so code that
    // branches on the standard must not expect a record for every value.
    enum {
        KV_AUDENCSTD_UNKNOWN = 0,
        KV_AUDENCSTD_AAC = 1,
        KV_AUDENCSTD_AC3 = 2,
        KV_AUDENCSTD_DOLBY_E = 3,
        KV_AUDENCSTD_EAC3 = 4,
        KV_AUDENCSTD_MP1LII = 5,
        KV_AUDENCSTD_PCM = 6,
    };
    enum { SVC_DUAL_MONO = 0, SVC_MONO = 1, SVC_PASSTHROUGH = 2, SVC_STEREO = 3, SVC_SURROUND_5_1 = 4 };

    explicit KvEncAudPars(int encType = -1);
    // Written out because m_Pars is a unique_ptr and cannot be copied: the new stream needs its
    // own record, with m_Owner naming the new stream. Declaring it also suppresses the implicit
    // move, so a growing vector of streams copies them.
    KvEncAudPars(const KvEncAudPars& o);
    KvEncAudPars& operator=(const KvEncAudPars& o);
    virtual ~KvEncAudPars();
    /// The type is not compared.
    bool operator==(const KvEncAudPars& o) const;
    bool operator!=(const KvEncAudPars& o) const { return !(*this == o); }

    KVAPI_RESULT SetEncType(int encType);
    KVAPI_RESULT SetAudEncStd(int audEncStd, int serviceType);
    void SetDefaults();
    KVAPI_RESULT SetDefaults(int audEncStd, int serviceType);

    // The pointer is borrowed and m_Pars keeps ownership; it dangles once the record is replaced
    // or the stream destroyed. Although the method is const, the record it returns can be
    // modified.
    KvEncAudParsAac* AacPars() const;
    KvEncAudParsAc3* Ac3Pars() const;
    KvEncAudParsMp1LII* Mp1LIIPars() const;
    KvEncAudParsPcm* PcmPars() const;
    KvEncAudParsStdBase* StdPars() const { return m_Pars.get(); }

    /// sourcePort -1 stands for port 1.
    KVENC_RESULT Validate(int sourcePort) const;
    /// Bit/s this stream takes in the transport stream at an integer frame rate; -1 when
    /// the stream is not valid for port 1.
    int GetTsBitrate(int frameRate) const;

    /// The "AudPars" document of the stream.
    KVAPI_RESULT ToXml(std::wstring& xml) const;
    KVAPI_RESULT FromXml(const std::wstring& xml);

    bool m_Enable = false;
    std::vector<int> m_AudChans;
    int m_Bitrate = 96000;
    int m_Delay = 0;
    int m_SampleRate = 48000;
    bool m_AlignedPes = true;
    bool m_VolumeAdjust = false;
    double m_VolumeAdjustdB = 0.0;
    // Tells which kind of record m_Pars should hold. Writing it directly leaves the record
    // untouched, so use SetAudEncStd to change the standard.
    int m_AudEncStd = KV_AUDENCSTD_UNKNOWN;
    int m_AudServiceType = SVC_STEREO;
    // Null until a record is stored. A record placed here needs its m_Owner set to this stream,
    // because it reads the service type, bitrate and sample rate through that pointer.
    std::unique_ptr<KvEncAudParsStdBase> m_Pars;

private:
    void CopyFrom(const KvEncAudPars& o);
};

/// The record of one video encoding standard; reads its owner's video settings.
class KvEncVidParsStdBase : public KvEncParsBase
{
public:
    explicit KvEncVidParsStdBase(int encType = -1) : KvEncParsBase(encType) {}
    virtual ~KvEncVidParsStdBase() = default;
    virtual KVENC_RESULT Validate(bool skipRateChecks) const = 0;
    virtual KVAPI_RESULT SetEncType(int encType);
    virtual std::unique_ptr<KvEncVidParsStdBase> Clone() const = 0;
    virtual bool Equals(const KvEncVidParsStdBase& o) const = 0;

    // Not owned, and tied to the owner's address just as in the audio records: a record moved to
    // another KvEncVidPars must be pointed at it.
    KvEncVidPars* m_Owner = nullptr;

protected:
    KvEncVidParsStdBase(const KvEncVidParsStdBase&) = default;
    KvEncVidParsStdBase& operator=(const KvEncVidParsStdBase&) = default;
};

class KvEncVidParsH264 : public KvEncVidParsStdBase
{
public:
    enum { PROFILE_CONSTRAINED_BASE = 0, PROFILE_MAIN = 1, PROFILE_HIGH = 2, PROFILE_AVCI50 = 3, PROFILE_AVCI100 = 4 };
    enum {
        // Values count up from 0, so they are not level numbers: LEVEL_2 is 5, LEVEL_3 is 8,
        // LEVEL_4 is 11 and LEVEL_5 is 14. Inserting a name in the middle shifts those after it.
        LEVEL_AUTO = 0, LEVEL_1, LEVEL_1_1, LEVEL_1_2, LEVEL_1_3, LEVEL_2, LEVEL_2_1, LEVEL_2_2,
        LEVEL_3, LEVEL_3_1, LEVEL_3_2, LEVEL_4, LEVEL_4_1, LEVEL_4_2, LEVEL_5,
        LEVEL_MAIN,  ///< what an unknown level name reads as; no check accepts it
    };
    enum { CM_AUTO = 0, CM_FRAME = 1, CM_FIELD = 2, CM_MBAFF = 3 };

    explicit KvEncVidParsH264(int encType = -1) : KvEncVidParsStdBase(encType) {}
    KVENC_RESULT Validate(bool skipRateChecks) const override;
    std::unique_ptr<KvEncVidParsStdBase> Clone() const override;
    bool Equals(const KvEncVidParsStdBase& o) const override;

    int m_Profile = PROFILE_HIGH;
    int m_Level = LEVEL_AUTO;
    // Video keeps its bitrate in the standard's record, whereas audio keeps it in the owner,
    // KvEncAudPars.
    int m_Bitrate = 7000000;
    int m_VbvDelayMax = -1;
    bool m_ClosedGop = false;
    // No real GOP has length -1, so test for it before calculating with this field; the same goes
    // for m_GopNumBPictures below.
    int m_GopSize = -1;
    int m_GopNumBPictures = -1;
    bool m_Transform8x8 = true;
    bool m_Cabac = true;
    bool m_AdaptiveQuantization = true;
    bool m_ChromaScalingList = true;
    int m_CodingMode = CM_AUTO;
    int m_IdrFrequency = 0;
    bool m_IntraScoreAvg = false;
    int m_QuantizationTable = 0;
    bool m_WeightedPrediction = true;
};

class KvEncVidParsMp2V : public KvEncVidParsStdBase
{
public:
    enum { PROFILE_SIMPLE = 0, PROFILE_MAIN = 1, PROFILE_HIGH = 2, PROFILE_422P = 3 };
    // Level numbers are not shared with H.264: 3 is LEVEL_MAIN here but LEVEL_1_2 there. Translate
    // a level when switching standards rather than copying the number.
    enum { LEVEL_AUTO = 0, LEVEL_HIGH = 1, LEVEL_HIGH1440 = 2, LEVEL_MAIN = 3 };
    enum { IV_ALTERNATE = 0, IV_MPEG1 = 1 };
    enum { QS_LINEAR = 0, QS_NONLINEAR = 1 };

    explicit KvEncVidParsMp2V(int encType = -1) : KvEncVidParsStdBase(encType) {}
    KVENC_RESULT Validate(bool skipRateChecks) const override;
    std::unique_ptr<KvEncVidParsStdBase> Clone() const override;
    bool Equals(const KvEncVidParsStdBase& o) const override;

    int m_Profile = PROFILE_HIGH;
    int m_Level = LEVEL_AUTO;
    int m_Bitrate = 17000000;
    int m_VbvDelayMax = -1;
    bool m_ClosedGop = false;
    int m_GopSize = -1;
    int m_GopNumBPictures = 1;
    bool m_AlternateScan = true;
    int m_IntraDcPrecision = 11;
    int m_IntraVlcFmt = IV_ALTERNATE;
    int m_QScaleType = QS_NONLINEAR;
    bool m_LowDelayFlag = false;
    bool m_AdaptiveQuantization = true;
    int m_IdrFrequency = 0;
    int m_QuantizationTable = 0;
};

/// The video stream.
class KvEncVidPars : public KvEncParsBase
{
public:
    // Records exist for MP2V and H264; H265 has a value but no record class or accessor here.
    enum { KV_VIDENCSTD_UNKNOWN = 0, KV_VIDENCSTD_MP2V = 1, KV_VIDENCSTD_H264 = 2, KV_VIDENCSTD_H265 = 3 };
    enum { KV_AR_UNKNOWN = 0, KV_AR_4_3 = 1, KV_AR_16_9 = 2, KV_AR_14_9 = 3 };
    enum { IL_BLACKFRAME = 0, IL_COLORBARS = 1 };
    enum { UV_420 = 0, UV_422 = 1 };

    explicit KvEncVidPars(int encType = -1);
    KvEncVidPars(const KvEncVidPars& o);
    KvEncVidPars& operator=(const KvEncVidPars& o);
    virtual ~KvEncVidPars();
    // Unlike the audio and ancillary comparisons, this one includes the card type. Use
    // EqualsIgnoringType to compare settings meant for different cards.
    bool operator==(const KvEncVidPars& o) const { return m_EncType == o.m_EncType && EqualsIgnoringType(o); }
    bool operator!=(const KvEncVidPars& o) const { return !(*this == o); }
    bool EqualsIgnoringType(const KvEncVidPars& o) const;

    KVAPI_RESULT SetEncType(int encType);
    KVAPI_RESULT SetVidEncStd(int vidEncStd);
    KVAPI_RESULT SetDefaults();
    KVAPI_RESULT SetDefaults(int vidEncStd, int vidStd, bool selectStd);
    void SetCommonDefaults(int vidStd);
    // Profile and level are the enumerators of KvEncVidParsH264; those of KvEncVidParsMp2V overlap
    // in number but not in meaning.
    KVENC_RESULT SetH264ProfileLevel(int profile, int level);
    KVENC_RESULT SetMp2VProfileLevel(int profile, int level);

    KvEncVidParsH264* H264Pars() const;
    KvEncVidParsMp2V* Mp2VPars() const;
    KvEncVidParsStdBase* StdPars() const { return m_Pars.get(); }

    KVENC_RESULT Validate(bool skipRateChecks) const;
    /// Bit/s the video takes in the transport stream; -1 when the video part is not
    /// valid, its bitrate is negative or pcrInterval exceeds 1000.
    int GetTsBitrate(int pcrInterval) const;
    static KVAPI_RESULT ComputeTsBitrate(int pcrInterval, int vidStd, int vidBitrate, int* tsBitrate);
    // Works in the opposite direction to ComputeTsBitrate, from transport-stream rate to video
    // rate. Change the two together, or a rate obtained from one will not agree with the other.
    static KVAPI_RESULT ComputeMaxVidBitrate(int pcrInterval, int vidStd, int tsBitrate, int* vidBitrate);

    int m_AspectRatio = KV_AR_16_9;
    bool m_Dithering = false;
    int m_HorResolutionRescaled = 0;
    int m_InpLossImage = IL_COLORBARS;
    bool m_InvTelecineDetect = false;
    int m_PixelDepth = 8;
    int m_UvSampling = UV_420;
    // Starts at -1, before a video standard is chosen; GetMinTsBitrate returns -1 for a set whose
    // standard is unknown.
    int m_VidStd = -1;
    int m_EndToEndDelay = 650;
    int m_VidEncStd = KV_VIDENCSTD_UNKNOWN;
    std::unique_ptr<KvEncVidParsStdBase> m_Pars;

private:
    void CopyFrom(const KvEncVidPars& o);
};

/// The whole set.
class KvEncPars : public KvEncParsBase
{
public:
    static constexpr int kNumAudPars = 8;

    explicit KvEncPars(int encType = -1);
    // Memberwise copying is enough because the video part and the audio streams duplicate their
    // own records. A new member is included automatically here, but operator= and operator== are
    // not defaulted in the class and need checking.
    KvEncPars(const KvEncPars& o) = default;
    KvEncPars& operator=(const KvEncPars& o);
    virtual ~KvEncPars() = default;
    bool operator==(const KvEncPars& o) const;
    bool operator!=(const KvEncPars& o) const { return !(*this == o); }

    // The ancillary, mux, video and audio parts and the standard records each store a type, and
    // the set is consistent only when they agree. Assigning m_EncType alone does not achieve that.
    KVAPI_RESULT SetEncType(int encType);
    KVAPI_RESULT SetDefaults(int vidEncStd, int vidStd);
    int GetNumAudPars() const { return static_cast<int>(m_AudPars.size()); }

    KVENC_RESULT Validate(bool skipRateChecks) const;
    /// Smallest transport-stream bit/s the set needs, at least 2500000; -1 when the set is
    /// not valid or its video standard unknown.
    int GetMinTsBitrate() const;

    /// The "EncPars" document of the set.
    KVAPI_RESULT ToXml(std::wstring& xml) const;
    KVAPI_RESULT FromXml(const std::wstring& xml);

    // Ports count from 1; the audio check reads -1 as port 1.
    int m_SourcePort = -1;
    KvEncAncPars m_AncPars;
    KvEncMuxPars m_MuxPars;
    KvEncVidPars m_VidPars;
    // Resizing can relocate the streams, so pointers to a stream or its record must be fetched
    // again afterwards.
    std::vector<KvEncAudPars> m_AudPars;
};

} // namespace Kvapi
