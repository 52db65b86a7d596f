// The standard parameter records of the modulation types: what an application fills in
// and hands to a modulator output channel, and what the modulation parameters copy,
// check and turn into the modulation library's parameters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "KvModTypes.h"
#include "KvapiResult.h"

/// The modulation library's ATSC 3.0 parameter block.
struct atsc3_mod_params;

namespace Kvapi {

class KvAtsc3Pars;
class KvDevice;
class ModPars;
/// The settings of a modulation (type, extra parameters, record) that a limit is asked for.
class ModParsData;

/// One tap of a custom roll-off filter; a filter has at most 64.
struct KvRollOffCoef
{
    int32_t m_Tap;
    double m_Coef;
};

// ---------------------------------------------------------------------------------------
// Channel modelling and carrier ID

struct KvCmPath
{
    int32_t m_Type = 0;
    double m_Attenuation = 0.0;  ///< dB
    double m_Delay = 0.0;        ///< us
    double m_Phase = 0.0;        ///< degrees
    double m_Doppler = 0.0;
    bool operator==(const KvCmPath& o) const;
    bool operator!=(const KvCmPath& o) const { return !(*this == o); }
};

class KvCmPars
{
public:
    bool m_EnableAwgn = false;
    double m_Snr = 6.0;  ///< dB
    bool m_EnablePaths = false;
    std::vector<KvCmPath> m_Paths;

    void Init();
    bool operator==(const KvCmPars& o) const;
    bool operator!=(const KvCmPars& o) const { return !(*this == o); }
};

class KvCidPars
{
public:
    bool m_Enable = false;
    uint8_t m_Mode = 0;
    bool m_WordsGiven = false;  ///< false: the channel fills the two words from its device
    int32_t m_CidWord0 = 0;
    int32_t m_CidWord1 = 0;
    std::map<int32_t, int32_t> m_Info;  ///< id 0..31 -> 24-bit info

    void Init();
    KVAPI_RESULT CheckValidity() const;
    /// The two identity words of the device's port (numbered from 1).
    KVAPI_RESULT FillFromDevice(KvDevice* device, int port);
};

// ---------------------------------------------------------------------------------------
// Records shared by the multi-PLP standards

struct KvVirtOutputPars
{
    bool m_Enabled = false;
    int32_t m_DataType = 0;  ///< 0 IQ_INT16, 1 IQ_FLOAT32, 2 T2MI_TS188, 3 DVBS2_L3
    double m_Gain = 1.0;

    void Init();
    bool IsEqual(const KvVirtOutputPars& o) const;
    bool operator==(const KvVirtOutputPars& o) const { return IsEqual(o); }
    bool operator!=(const KvVirtOutputPars& o) const { return !IsEqual(o); }
    KVAPI_RESULT ToXml(const wchar_t* element, std::wstring& out) const;
    KVAPI_RESULT FromXml(const std::wstring& text, const wchar_t* element);
};

/// Test-point tap through which the modulation library hands out internal signals.
typedef void (*KvTpWriteFunc)(void* opaque, int testPoint, int index, const void* data, int count,
                              int format, float scale, int flag);

struct KvTpWritePars
{
    bool m_Enabled = false;
    void* m_TpWriteOpaque = nullptr;
    KvTpWriteFunc m_TpWriteData = nullptr;

    /// Clears the flag only; the callback stays.
    void Init() { m_Enabled = false; }
    bool IsEqual(const KvTpWritePars& o) const;
    bool operator==(const KvTpWritePars& o) const { return IsEqual(o); }
    bool operator!=(const KvTpWritePars& o) const { return !IsEqual(o); }
};

struct KvBigTsSplitPars
{
    static constexpr int kMaxSdtLoopData = 168;

    bool m_Enabled = false;
    bool m_IsCommonPlp = false;
    bool m_SplitSdtIn = false;
    std::vector<int32_t> m_Pids;
    int32_t m_OnwId = -1;
    int32_t m_TsId = -1;
    int32_t m_ServiceId = -1;
    int32_t m_PmtPid = -1;
    int32_t m_NewTsId = -1;
    int32_t m_SdtLoopDataLength = 0;  ///< 0..168
    uint8_t m_SdtLoopData[kMaxSdtLoopData] = {};

    /// Defaults; the PID list is emptied and keeps its storage.
    void Init();
    /// The SDT loop length lies within the bytes held.
    bool SdtLoopLengthValid() const { return m_SdtLoopDataLength >= 0 && m_SdtLoopDataLength <= kMaxSdtLoopData; }
    bool IsEqual(const KvBigTsSplitPars& o) const;
    bool operator==(const KvBigTsSplitPars& o) const { return IsEqual(o); }
    bool operator!=(const KvBigTsSplitPars& o) const { return !IsEqual(o); }
};

struct KvPlpInputPars
{
    int32_t m_FifoIdx = 0;
    int32_t m_DataType = 0;  ///< 0 TS188, 1 TS204, 2 GSE, 3 ALP
    KvBigTsSplitPars m_BigTsSplit;

    void Init(int fifoIdx, int dataType);
    bool IsEqual(const KvPlpInputPars& o) const;
    bool operator==(const KvPlpInputPars& o) const { return IsEqual(o); }
    bool operator!=(const KvPlpInputPars& o) const { return !IsEqual(o); }
    KVAPI_RESULT ToXml(const wchar_t* element, std::wstring& out) const;
    KVAPI_RESULT FromXml(const std::wstring& text, const wchar_t* element);
};

const wchar_t* PlpInputDataTypeToString(int dataType);
int PlpInputDataTypeFromString(const std::wstring& text);
const wchar_t* VirtOutputDataTypeToString(int dataType);
int VirtOutputDataTypeFromString(const std::wstring& text);

// ---------------------------------------------------------------------------------------
// DVB-T (type 9)

class KvDvbTPars
{
public:
    int32_t m_Bandwidth = KVAPI_MOD_DVBT_8MHZ;             ///< KVAPI_MOD_DVBT_5MHZ .. _8MHZ
    int32_t m_Constellation = KVAPI_MOD_DVBT_QAM64;        ///< KVAPI_MOD_DVBT_QPSK, _QAM16, _QAM64
    int32_t m_CodeRate = KVAPI_MOD_CR_1_2;                 ///< KVAPI_MOD_CR_1_2, _2_3, _3_4, _5_6, _7_8
    int32_t m_CodeRateLp = KVAPI_MOD_CR_1_2;               ///< as m_CodeRate, with a hierarchy
    int32_t m_GuardInterval = KVAPI_MOD_DVBT_G_1_4;        ///< KVAPI_MOD_DVBT_G_
    int32_t m_Interleaving = KVAPI_MOD_DVBT_NATIVE;        ///< KVAPI_MOD_DVBT_NATIVE or _INDEPTH
    int32_t m_TransmissionMode = KVAPI_MOD_DVBT_8K;        ///< KVAPI_MOD_DVBT_2K, _4K, _8K
    int32_t m_Hierarchy = KVAPI_MOD_DVBT_HIER_NONE;        ///< KVAPI_MOD_DVBT_HIER_
    int32_t m_CellId = -1;                                 ///< -1 none, else 0..0xFFFF
    int32_t m_IndicatorsHp = -1;                           ///< -1 none, else KVAPI_MOD_DVBT_TIMESLICE | _MPEFEC
    int32_t m_IndicatorsLp = -1;                           ///< as m_IndicatorsHp, with a hierarchy

    virtual ~KvDvbTPars() = default;
    virtual void Init();
    virtual KVAPI_RESULT CheckValidity() const;
    virtual bool operator==(const KvDvbTPars& o) const;
    virtual bool operator!=(const KvDvbTPars& o) const { return !(*this == o); }
};

// ---------------------------------------------------------------------------------------
// DVB-S2 and DVB-S2X (types 32..35, 57..67)

class KvDvbS2ModPars
{
public:
    int32_t m_SymRate = -1;
    int32_t m_Framing = 0;     ///< 1: alternative framing with its own symbol rate
    int32_t m_FramingPar = 2;
    int32_t m_Constellation = -1;                          ///< the type code, KVAPI_MOD_DVBS2_ or KVAPI_MOD_S2X_
    int32_t m_CodeRate = KVAPI_MOD_CR_AUTO;                ///< KVAPI_MOD_CR_; KVAPI_MOD_CR_AUTO: not set
    int32_t m_Pilots = KVAPI_MOD_S2_PILOTS;                ///< KVAPI_MOD_S2_PILOTS or _NOPILOTS
    int32_t m_FecFrame = KVAPI_MOD_S2_FRM_AUTO;            ///< KVAPI_MOD_S2_LONGFRM, _MEDIUMFRM, _SHORTFRM; _FRM_AUTO: not set
    int32_t m_RollOff = KVAPI_MOD_ROLLOFF_DEFAULT;         ///< KVAPI_MOD_ROLLOFF_
    int32_t m_ApskMode = KVAPI_MOD_S2_APSK_NORMAL;         ///< KVAPI_MOD_S2_APSK_NORMAL or _UNITOUTER
    int32_t m_ScramblingCode = 0;                          ///< physical-layer scrambling code
    int32_t m_Option = 0;                                  ///< 0 or KVAPI_MOD_S2_S2XSIGNAL

    virtual ~KvDvbS2ModPars() = default;
    virtual void Init();
    virtual KVAPI_RESULT CheckValidity() const;
    virtual bool operator==(const KvDvbS2ModPars& o) const;
    virtual bool operator!=(const KvDvbS2ModPars& o) const { return !(*this == o); }
};

// ---------------------------------------------------------------------------------------
// Direct IQ (types 15, 78126315, 78126316)

struct KvIqDirectPars
{
    int32_t m_SampRateNum = 0;
    int32_t m_SampRateDen = 1;
    int32_t m_SampleFormat = 0;   ///< 0..4 or 255
    int32_t m_Interpolation = 0;  ///< interpolation filter code
    int32_t m_IqMode = 0;         ///< 0..2
    int32_t m_Xtra0 = -1;
    int32_t m_Xtra1 = -1;
    /// A second modulation the IQ samples go with; not owned, copied as a reference.
    const ModPars* m_pLinkedPars = nullptr;

    /// Sets the sample rate and the three further fields only.
    void Init();
    KVAPI_RESULT CheckValidity() const;
};

// ---------------------------------------------------------------------------------------
// ISDB-S (13), ISDB-S3 (70), CMMB (50), DRM (71), ATSC 3.0 with STLTP input (72)

struct KvIsdbsPars
{
    struct Mode
    {
        int32_t m_NumSlots;
        int32_t m_ModCode;
    };
    bool m_CustomTmcc = false;
    bool m_AltFlag = false;
    int32_t m_TmccWord = 0;
    int32_t m_TsId = 0;
    int32_t m_RelTsIds[7] = {};
    int32_t m_SlotTsMap[48] = {};
    Mode m_Modes[4] = {};

    void Init();
    KVAPI_RESULT CheckValidity() const;
    bool operator==(const KvIsdbsPars& o) const;
    bool operator!=(const KvIsdbsPars& o) const { return !(*this == o); }
};

struct KvIsdbs3Pars
{
    int32_t m_SymRate = 0;
    KVAPI_RESULT CheckValidity() const;
    bool operator==(const KvIsdbs3Pars& o) const { return m_SymRate == o.m_SymRate; }
    bool operator!=(const KvIsdbs3Pars& o) const { return !(*this == o); }
};

struct KvCmmbPars
{
    int32_t m_Bandwidth = 1;  ///< 0 2 MHz, 1 8 MHz
    int32_t m_TsRate = 5826496;
    int32_t m_Pid = -1;
    int32_t m_Id1 = 0;
    int32_t m_Id2 = 128;
    void Init();
    bool operator==(const KvCmmbPars& o) const;
    bool operator!=(const KvCmmbPars& o) const { return !(*this == o); }
};

/// Measures the TS rate of a CMMB multiplex carried in at least 3,000,000 bytes of
/// 188-byte packets, from the distance between two frame starts, into rec->m_TsRate.
KVAPI_RESULT CmmbMeasureTsRate(KvCmmbPars* rec, const uint8_t data[], int32_t len);

/// What a DRM multiplex announces (DrmParseMdi).
struct DrmMdiInfo
{
    bool m_Found = false;
    int32_t m_Robustness = 0;   ///< 0..4
    int32_t m_Bandwidth = 0;    ///< Hz
    int32_t m_Robustness2 = 0;  ///< the same mode again
    int32_t m_Info4 = 0;        ///< the modulator's MSC mode
    int32_t m_Info5 = 0;        ///< the modulator's SDC mode
};

/// Hands the payloads of the AF packets (protocol "T") in data to a DRM modulator and
/// reports the robustness mode and bandwidth of the multiplex.
KVAPI_RESULT DrmParseMdi(const uint8_t data[], int32_t len, DrmMdiInfo* out);

struct KvDrmPars
{
    int32_t m_Mode = 0;       ///< 0 or 1
    int32_t m_Bandwidth = 0;  ///< Hz
    void Init();
    KVAPI_RESULT CheckValidity() const;
    /// Compares the mode only.
    bool operator==(const KvDrmPars& o) const { return m_Mode == o.m_Mode; }
    bool operator!=(const KvDrmPars& o) const { return !(*this == o); }
};

struct KvAtsc3StltpPars
{
    int32_t m_Bandwidth = 0;  ///< 0 6 MHz, 1 7 MHz, 2 8 MHz
    void Init() { m_Bandwidth = 0; }
    KVAPI_RESULT CheckValidity() const;
    bool operator==(const KvAtsc3StltpPars& o) const { return m_Bandwidth == o.m_Bandwidth; }
    bool operator!=(const KvAtsc3StltpPars& o) const { return !(*this == o); }
};

// ---------------------------------------------------------------------------------------
// DVB-T2 (type 11)

struct KvDvbT2PlpPars
{
    static constexpr int kMaxOtherPlps = 254;

    bool m_Hem = true;
    bool m_Npd = false;
    int32_t m_Issy = 0;
    int32_t m_IssyBufs = 0;
    int32_t m_IssyTto = 0;
    int32_t m_IssyOutDelay = -1;
    int32_t m_TsRate = 0;
    int32_t m_PlpMode = 2;
    int32_t m_Id = 0;
    int32_t m_GroupId = 1;
    int32_t m_Type = 1;
    int32_t m_PayloadType = 3;
    int32_t m_CodeRate = 1;
    int32_t m_Modulation = 4;
    bool m_Rotation = true;
    int32_t m_FecType = 1;
    int32_t m_FrameInterval = 1;
    int32_t m_FirstFrameIdx = 0;
    int32_t m_TimeIlLength = 3;
    int32_t m_TimeIlType = 0;
    bool m_InBandA = false;
    bool m_InBandB = false;
    int32_t m_NumBlocks = 202;
    bool m_SpareFlag = false;
    int32_t m_NumOtherPlps = 0;  ///< 0..254
    int32_t m_OtherPlpIds[kMaxOtherPlps] = {};
    bool m_FfFlag = false;
    int32_t m_FirstRfIdx = 0;

    void Init(int plpId);
    bool IsEqual(const KvDvbT2PlpPars& o) const;
    bool operator==(const KvDvbT2PlpPars& o) const { return IsEqual(o); }
    bool operator!=(const KvDvbT2PlpPars& o) const { return !IsEqual(o); }
};

struct KvDvbT2PaprPars
{
    bool m_AceEnabled = false;
    double m_AceClipLevel = 1.0;
    double m_AceGain = 0.0;
    double m_AceMaxExt = 0.7;
    int32_t m_AceOversampling = 4;
    int32_t m_AcePlp = 0;
    bool m_TrEnabled = false;
    bool m_TrMode2 = false;
    double m_TrClipLevel = 1.0;
    int32_t m_TrNumIterations = 1;
    int32_t m_L1ExtLength = 0;
    bool m_L1AceEnabled = false;
    double m_L1AceMaxExt = 0.1;
    bool m_L1PostScrambled = false;
    int32_t m_NumBiasBalCells = 0;
    int32_t m_L1BiasBalancing = 1;
    int32_t m_TrOption = 1;

    void Init() { *this = KvDvbT2PaprPars(); }
    bool IsEqual(const KvDvbT2PaprPars& o) const;
    bool operator==(const KvDvbT2PaprPars& o) const { return IsEqual(o); }
    bool operator!=(const KvDvbT2PaprPars& o) const { return !IsEqual(o); }
};

struct KvDvbT2TxSigPars
{
    bool m_AuxEnabled = false;
    int32_t m_AuxId = 0;
    int32_t m_AuxP = 0;
    int32_t m_AuxQ = 0;
    int32_t m_AuxR = 0;
    bool m_FefEnabled = false;
    int32_t m_FefPar1 = 0;
    int32_t m_FefPar2 = 0;

    void Init() { *this = KvDvbT2TxSigPars(); }
    bool IsEqual(const KvDvbT2TxSigPars& o) const;
    bool operator==(const KvDvbT2TxSigPars& o) const { return IsEqual(o); }
    bool operator!=(const KvDvbT2TxSigPars& o) const { return !IsEqual(o); }
};

struct KvDvbT2RbmPars
{
    bool m_Enabled = false;
    bool m_StatusReports = false;
    int32_t m_StatusInterval = 0;
    int32_t m_Par1 = 0;
    int32_t m_Par2 = 0;

    void Init() { *this = KvDvbT2RbmPars(); }
    bool IsEqual(const KvDvbT2RbmPars& o) const;
    bool operator==(const KvDvbT2RbmPars& o) const { return IsEqual(o); }
    bool operator!=(const KvDvbT2RbmPars& o) const { return !IsEqual(o); }
};

struct KvT2MiOutputPars
{
    bool m_Enabled = false;
    int32_t m_Pid = 0x1000;
    int32_t m_StreamId = 0;
    int32_t m_Pid2 = 0x1001;
    int32_t m_StreamId2 = 1;
    int32_t m_PcrPid = -1;
    int32_t m_PmtPid = -1;
    int32_t m_TsRate = 0;  ///< bit/s; 0 means 72000000
    int32_t m_TimeStampMode = 0;
    int64_t m_Seconds = 0;
    int32_t m_SubSeconds = 0;
    int32_t m_Utco = 3;
    bool m_FefComposite = true;
    bool m_SpareFlag = false;

    void Init() { *this = KvT2MiOutputPars(); }
    bool IsEqual(const KvT2MiOutputPars& o) const;
    bool operator==(const KvT2MiOutputPars& o) const { return IsEqual(o); }
    bool operator!=(const KvT2MiOutputPars& o) const { return !IsEqual(o); }
};

struct KvIntPars
{
    int32_t m_Value = 0;
    void Init() { m_Value = 0; }
    bool operator==(const KvIntPars& o) const { return m_Value == o.m_Value; }
    bool operator!=(const KvIntPars& o) const { return !(*this == o); }
};

struct KvBoolPars
{
    bool m_Value = true;
    bool operator==(const KvBoolPars& o) const { return m_Value == o.m_Value; }
    bool operator!=(const KvBoolPars& o) const { return !(*this == o); }
};

/// One DVB-T2 component (a T2-base or T2-Lite signal).
class KvDvbT2ComponentPars
{
public:
    static constexpr int kMaxPlps = 255;
    static constexpr int kMaxRf = 7;

    int32_t m_T2Version = 0;
    int32_t m_T2Profile = 0;
    bool m_T2BaseLite = false;
    int32_t m_Bandwidth = 4;
    int32_t m_FftSize = 5;
    int32_t m_Miso = 0;
    int32_t m_GuardInterval = 0;
    int32_t m_Papr = 0;
    bool m_BwtExt = true;
    int32_t m_PilotPattern = 7;
    int32_t m_L1Modulation = 3;
    int32_t m_CellId = 0;
    int32_t m_NetworkId = 0x3085;
    int32_t m_T2SystemId = 0x8001;
    bool m_L1Repetition = false;
    int32_t m_NumT2Frames = 2;
    int32_t m_NumDataSymbols = 59;
    int32_t m_NumSubslices = 1;
    int32_t m_ComponentStartTime = 0;
    bool m_FefEnable = false;
    int32_t m_FefType = 0;
    int32_t m_FefS1 = 2;
    int32_t m_FefS2 = 1;
    int32_t m_FefSignal = 2;
    int32_t m_FefLength = 78848;
    int32_t m_FefInterval = 255;
    int32_t m_NumRf = 1;  ///< 1..7
    int32_t m_RfFrequencies[kMaxRf] = {474000000};
    int32_t m_CurrentRfIdx = 0;
    int32_t m_NumPlps = 1;  ///< 1..255, at most the size of both lists
    std::vector<KvDvbT2PlpPars> m_Plps;
    std::vector<KvPlpInputPars> m_PlpInputs;
    int32_t m_NumAux = 0;
    KvDvbT2PaprPars m_PaprPars;
    KvDvbT2TxSigPars m_TxSig;
    KvDvbT2RbmPars m_Rbm;
    KvTpWritePars m_TpWrite;
    int32_t m_L1ChangeCounter = 0;

    virtual ~KvDvbT2ComponentPars() = default;
    virtual void Init() { Init(kMaxPlps); }
    /// Lists of n entries (n outside 1..255: 255), one PLP in use.
    virtual void Init(int numPlps);
    /// Both lists to n entries (1..255); m_NumPlps unchanged.
    virtual KVAPI_RESULT ResizePlps(int numPlps);
    virtual bool IsEqual(const KvDvbT2ComponentPars& o, bool ignoreIds) const;
    virtual bool operator==(const KvDvbT2ComponentPars& o) const { return IsEqual(o, false); }
    virtual bool operator!=(const KvDvbT2ComponentPars& o) const { return !(*this == o); }

    /// m_NumPlps within 1..255 and both lists.
    bool PlpCountValid() const;
};

/// Information record of the modulation library's DVB-T2 check (seven 32-bit figures).
struct KvDvbT2ParamInfo
{
    int32_t m_TotalCells;
    int32_t m_L1Cells;
    int32_t m_TxSigCells;
    int32_t m_BiasTotal;
    int32_t m_P2FreeCells;
    int32_t m_FreeCells;
    int32_t m_FrameSamples;
};

class KvDvbT2Pars : public KvDvbT2ComponentPars
{
public:
    static constexpr int kMaxComponents = 1;

    KvVirtOutputPars m_VirtOutput;
    KvT2MiOutputPars m_T2MiOutput;
    int32_t m_NumComponents = 0;  ///< 0 or 1
    KvDvbT2ComponentPars m_Components[kMaxComponents];
    /// The T2-MI output follows the clock of the device that plays it out.
    bool m_RateAdaptation = false;

    void Init() override { Init(kMaxPlps); }
    void Init(int numPlps) override;
    virtual KVAPI_RESULT CheckValidity() const;
    virtual KVAPI_RESULT UpdateDerivedPars();
    virtual KVAPI_RESULT GetParamInfo(KvDvbT2ParamInfo* info) const;
    virtual KVAPI_RESULT GetParamInfo(KvDvbT2ParamInfo* info, KvDvbT2ParamInfo* info2) const;
    virtual bool operator==(const KvDvbT2Pars& o) const { return IsEqual(o, false); }
    virtual bool operator!=(const KvDvbT2Pars& o) const { return !(*this == o); }
    virtual bool IsEqual(const KvDvbT2Pars& o, bool ignoreIds) const;
    using KvDvbT2ComponentPars::IsEqual;

    /// Single-PLP configurations only.
    KVAPI_RESULT OptimisePlp(KvDvbT2ParamInfo* info, int* numBlocks, int* numDataSymbols) const;
    KVAPI_RESULT ComputePlpNumBlocks(KvDvbT2ParamInfo* info, int* numBlocks) const;

    /// Extra components in use, 0 when the count is out of range.
    int ComponentsInUse() const;
};

// ---------------------------------------------------------------------------------------
// DVB-C2 (type 52)

struct KvDvbC2ModCod
{
    int32_t m_FecType = 1;
    int32_t m_Constellation = 3;
    int32_t m_CodeRate = 2;
    int32_t m_ExtraFecFrames = 0;
    int32_t m_Repetitions = 1;
    void Init() { *this = KvDvbC2ModCod(); }
    /// Repetitions are not compared.
    bool operator==(const KvDvbC2ModCod& o) const;
    bool operator!=(const KvDvbC2ModCod& o) const { return !(*this == o); }
};

struct KvDvbC2PlpPars
{
    int32_t m_Ccm = 1;  ///< flag A
    bool m_Hem = true;
    bool m_Npd = false;
    int32_t m_Issy = 0;
    int32_t m_ValueE = 0;
    int32_t m_ValueF = 0;
    int32_t m_TsRate = 0;
    int32_t m_GseLabel = 2;
    int32_t m_Id = 0;
    bool m_Bundled = false;
    int32_t m_Type = 2;
    int32_t m_PayloadType = 3;
    int32_t m_GroupId = 0;
    int32_t m_FecType = 1;
    int32_t m_CodeRate = 2;
    int32_t m_Constellation = 3;
    int32_t m_ExtraFecFrames = 0;
    std::vector<KvDvbC2ModCod> m_ModCods;
    bool m_PsiSiReprocessing = true;
    int32_t m_TsId = 0;
    int32_t m_OnwId = 0;
    bool m_RateExempt = false;

    void Init(int plpId);
    bool operator==(const KvDvbC2PlpPars& o) const;
    bool operator!=(const KvDvbC2PlpPars& o) const { return !(*this == o); }
};

struct KvDvbC2DSlicePars
{
    int32_t m_Id = 0;
    int32_t m_TunePosition = 142;
    int32_t m_OffsetLeft = -142;
    int32_t m_OffsetRight = 142;
    int32_t m_TiDepth = 0;
    int32_t m_Type = 1;
    int32_t m_FecHdrType = 0;
    bool m_ConstConf = true;
    bool m_LeftNotch = false;
    std::vector<KvDvbC2PlpPars> m_Plps;

    void Init(int id);
    bool operator==(const KvDvbC2DSlicePars& o) const;
    bool operator!=(const KvDvbC2DSlicePars& o) const { return !(*this == o); }
};

struct KvDvbC2NotchPars
{
    int32_t m_Start = 0;
    int32_t m_Width = 0;
    void Init() { m_Start = m_Width = 0; }
    bool operator==(const KvDvbC2NotchPars& o) const { return m_Start == o.m_Start && m_Width == o.m_Width; }
    bool operator!=(const KvDvbC2NotchPars& o) const { return !(*this == o); }
};

struct KvDvbC2PaprPars
{
    bool m_Enabled = false;
    double m_ClipFactor = 1.0;
    int32_t m_Iterations = 1;
    void Init() { *this = KvDvbC2PaprPars(); }
    bool operator==(const KvDvbC2PaprPars& o) const;
    bool operator!=(const KvDvbC2PaprPars& o) const { return !(*this == o); }
};

struct KvDvbC2SliceConfigEntry
{
    bool m_Enabled = true;
    int32_t m_LeftEdge = -142;
    int32_t m_RightEdge = 142;
    std::vector<uint8_t> m_PlpBytes;  ///< one per PLP of the data slice
    void Init();
    bool operator==(const KvDvbC2SliceConfigEntry& o) const;
    bool operator!=(const KvDvbC2SliceConfigEntry& o) const { return !(*this == o); }
};

struct KvDvbC2SliceConfig
{
    int32_t m_Frames = 0;
    std::vector<KvDvbC2SliceConfigEntry> m_Entries;  ///< one per data slice
    bool m_Flag = false;
    void Init();
    bool operator==(const KvDvbC2SliceConfig& o) const;
    bool operator!=(const KvDvbC2SliceConfig& o) const { return !(*this == o); }
};

struct KvDvbC2ParamInfo
{
    int32_t m_L1Part2Size;
    int32_t m_NumL1Symbols;
    int32_t m_FrameLength;
    int32_t m_Dx;
    int32_t m_FftSize;
    int32_t m_CarrierOffset;
    int32_t m_CentreCarrier;
};

class KvDvbC2Pars
{
public:
    static constexpr int kMaxDSlices = 255;
    static constexpr int kMaxPlpInputs = 255;
    static constexpr int kMaxNotches = 16;

    int32_t m_Bandwidth = 8;
    int32_t m_NetworkId = 0;
    int32_t m_SystemId = 0;
    int32_t m_StartFrequency = 217824;
    int32_t m_C2Bandwidth = 284;
    int32_t m_GuardInterval = 1;
    bool m_ReservedTones = false;
    bool m_SecondFlag = false;
    int32_t m_ParA = 0;
    int32_t m_ParB = 0;
    int32_t m_NumDSlices = 1;  ///< 1..255
    KvDvbC2DSlicePars m_DSlices[kMaxDSlices];
    int32_t m_NumNotches = 0;  ///< 0..15
    KvDvbC2NotchPars m_Notches[kMaxNotches];
    int32_t m_NumPlpInputs = 1;  ///< 0..255
    KvPlpInputPars m_PlpInputs[kMaxPlpInputs];
    KvDvbC2PaprPars m_PaprPars;
    KvVirtOutputPars m_VirtOutput;
    KvTpWritePars m_TpWrite;
    int32_t m_WindowStart = 0;
    int32_t m_WindowWidth = 0;
    std::vector<KvDvbC2SliceConfig> m_SliceConfigs;
    int32_t m_ParC = 0;
    bool m_NotchFlag = false;
    int32_t m_ParD = 0;

    KvDvbC2Pars() { Init(); }
    void Init();
    KVAPI_RESULT CheckValidity() const;
    KVAPI_RESULT GetParamInfo(KvDvbC2ParamInfo* info) const;
    bool operator==(const KvDvbC2Pars& o) const;
    bool operator!=(const KvDvbC2Pars& o) const { return !(*this == o); }

    /// Slice, notch and input counts within the fixed arrays.
    bool CountsValid() const;
};

// ---------------------------------------------------------------------------------------
// Multi-stream DVB-S2 (type 37)

struct KvDvbS2MisModCod
{
    int32_t m_Constellation = -1;
    int32_t m_CodeRate = -1;
    int32_t m_FecFrame = -1;
    bool m_Pilots = false;
    int32_t m_Frames = 0;
};

struct KvDvbS2MisStream
{
    uint8_t m_Hem = 0;
    uint8_t m_Npd = 0;
    int32_t m_IssyMode = 0;  ///< 0 none, 1 short, 2 long
    int32_t m_Bufs = 0;
    int32_t m_Delay = 0;
    int32_t m_TsRate = 0;  ///< bit/s
    int32_t m_Ccm = 0;
    int32_t m_Isi = 0;
    std::vector<KvDvbS2MisModCod> m_ModCods;
};

class KvDvbS2MisPars
{
public:
    static constexpr int kMaxPlpInputs = 255;

    KvVirtOutputPars m_VirtOutput;
    bool m_OutputFlag = true;
    int32_t m_SymRate = -1;
    int32_t m_RollOff = 0xFF00;
    std::vector<KvDvbS2MisStream> m_Streams;
    int32_t m_NumStreams = 0;
    KvPlpInputPars m_PlpInputs[kMaxPlpInputs];

    KVAPI_RESULT CheckValidity() const;
};

// ---------------------------------------------------------------------------------------
// ISDB-T (type 12) and ISDB-Tmm (type 56)

struct KvIsdbtLayerPars
{
    int32_t m_NumSegments = 0;
    int32_t m_Modulation = 0;
    int32_t m_CodeRate = 0;
    int32_t m_TimeInterleave = 0;
    int32_t m_BitRate = 0;
};

class KvIsdbtPars
{
public:
    bool m_Multiplex = false;
    bool m_ParsFilled = false;
    int32_t m_ParXtra0 = 0x1612D;
    int32_t m_BroadcastType = 0;
    int32_t m_Mode = 0;
    int32_t m_Guard = 0;
    int32_t m_PartialReception = 0;
    int32_t m_Emergency = 0;
    int32_t m_InfoPacketPid = 0;
    int32_t m_DefaultLayers = 0;
    int32_t m_Signal13Segments = 0;
    KvIsdbtLayerPars m_Layers[3];
    std::map<int, int> m_PidLayers;
    bool m_IsValid = false;
    int32_t m_TsRate = 0;

    static bool SegmentsMatchBType(int broadcastType, int segments);
    /// reason: 0 valid, 1..9 the rule that failed.
    KVAPI_RESULT CheckValidity(int& reason);
    void AdjustSegments();
    int TotalSegments() const;
    KVAPI_RESULT ComputeRates();
    void MakeValid();
    KVAPI_RESULT ReadFromBts(const uint8_t* data, int length);
    bool operator==(const KvIsdbtPars& o) const;
    bool operator!=(const KvIsdbtPars& o) const { return !(*this == o); }
};

class KvIsdbTmmPars
{
public:
    static constexpr int kMaxTs = 14;

    int32_t m_Bandwidth = 0x20;
    int32_t m_SubChannel = 22;
    int32_t m_NumTs = 0;  ///< 0..14
    KvVirtOutputPars m_VirtOutput;
    KvIsdbtPars m_Ts[kMaxTs];
    KvPlpInputPars m_TsInputs[kMaxTs];

    KVAPI_RESULT CheckValidity();
    void Init();
    int TotalSegments() const;
    KVAPI_RESULT SetTsSegments(int ts, int segments);
    bool operator==(const KvIsdbTmmPars& o) const;
    bool operator!=(const KvIsdbTmmPars& o) const { return !(*this == o); }
};

// ---------------------------------------------------------------------------------------
// ATSC 3.0 (type 69)

enum : int32_t {
    KVAPI_ATSC3_6MHZ = 0, KVAPI_ATSC3_7MHZ = 1, KVAPI_ATSC3_8MHZ = 2,
};
enum : int32_t {
    KVAPI_ATSC3_COD_2_15 = 0, KVAPI_ATSC3_COD_3_15, KVAPI_ATSC3_COD_4_15, KVAPI_ATSC3_COD_5_15,
    KVAPI_ATSC3_COD_6_15, KVAPI_ATSC3_COD_7_15, KVAPI_ATSC3_COD_8_15, KVAPI_ATSC3_COD_9_15,
    KVAPI_ATSC3_COD_10_15, KVAPI_ATSC3_COD_11_15, KVAPI_ATSC3_COD_12_15, KVAPI_ATSC3_COD_13_15,
};
enum : int32_t {
    KVAPI_ATSC3_CTIDEPTH_512 = 0, KVAPI_ATSC3_CTIDEPTH_724, KVAPI_ATSC3_CTIDEPTH_887, KVAPI_ATSC3_CTIDEPTH_1024,
};
enum : int32_t { KVAPI_ATSC3_LDPC_16K = 0, KVAPI_ATSC3_LDPC_64K = 1 };
enum : int32_t { KVAPI_ATSC3_OUTER_BCH = 0, KVAPI_ATSC3_OUTER_CRC = 1, KVAPI_ATSC3_OUTER_NONE = 2 };
enum : int32_t { KVAPI_ATSC3_FFT_8K = 0, KVAPI_ATSC3_FFT_16K = 1, KVAPI_ATSC3_FFT_32K = 2 };
enum : int32_t { KVAPI_ATSC3_ALIGN_TIME = 0, KVAPI_ATSC3_ALIGN_SYMBOL = 1 };
enum : int32_t {
    KVAPI_ATSC3_GI_1_192 = 1, KVAPI_ATSC3_GI_2_384, KVAPI_ATSC3_GI_3_512, KVAPI_ATSC3_GI_4_768,
    KVAPI_ATSC3_GI_5_1024, KVAPI_ATSC3_GI_6_1536, KVAPI_ATSC3_GI_7_2048, KVAPI_ATSC3_GI_8_2432,
    KVAPI_ATSC3_GI_9_3072, KVAPI_ATSC3_GI_10_3648, KVAPI_ATSC3_GI_11_4096, KVAPI_ATSC3_GI_12_4864,
};
enum : int32_t { KVAPI_ATSC3_LAYER_CORE = 0, KVAPI_ATSC3_LAYER_ENHANCED = 1 };
enum : int32_t { KVAPI_ATSC3_MISO_NONE = 0, KVAPI_ATSC3_MISO_64 = 1, KVAPI_ATSC3_MISO_256 = 2 };
enum : int32_t {
    KVAPI_ATSC3_QPSK = 0, KVAPI_ATSC3_QAM16, KVAPI_ATSC3_QAM64, KVAPI_ATSC3_QAM256, KVAPI_ATSC3_QAM1024,
    KVAPI_ATSC3_QAM4096,
};
enum : int32_t { KVAPI_ATSC3_PAPR_NONE = 0, KVAPI_ATSC3_PAPR_TR, KVAPI_ATSC3_PAPR_ACE, KVAPI_ATSC3_PAPR_ACE_TR };
enum : int32_t {
    KVAPI_ATSC3_PP_DX_3 = 0, KVAPI_ATSC3_PP_DX_4, KVAPI_ATSC3_PP_DX_6, KVAPI_ATSC3_PP_DX_8,
    KVAPI_ATSC3_PP_DX_12, KVAPI_ATSC3_PP_DX_16, KVAPI_ATSC3_PP_DX_24, KVAPI_ATSC3_PP_DX_32,
};
enum : int32_t {
    KVAPI_ATSC3_PP_3_2 = 0, KVAPI_ATSC3_PP_3_4, KVAPI_ATSC3_PP_4_2, KVAPI_ATSC3_PP_4_4, KVAPI_ATSC3_PP_6_2,
    KVAPI_ATSC3_PP_6_4, KVAPI_ATSC3_PP_8_2, KVAPI_ATSC3_PP_8_4, KVAPI_ATSC3_PP_12_2, KVAPI_ATSC3_PP_12_4,
    KVAPI_ATSC3_PP_16_2, KVAPI_ATSC3_PP_16_4, KVAPI_ATSC3_PP_24_2, KVAPI_ATSC3_PP_24_4, KVAPI_ATSC3_PP_32_2,
    KVAPI_ATSC3_PP_32_4,
};
enum : int32_t { KVAPI_ATSC3_PLPTYPE_NONDISP = 0, KVAPI_ATSC3_PLPTYPE_DISP = 1 };
enum : int32_t { KVAPI_ATSC3_TIME_NONE = 0, KVAPI_ATSC3_TIME_MS, KVAPI_ATSC3_TIME_US, KVAPI_ATSC3_TIME_NS };
enum : int32_t { KVAPI_ATSC3_TIMODE_NONE = 0, KVAPI_ATSC3_TIMODE_CTI = 1, KVAPI_ATSC3_TIMODE_HTI = 2 };

/// One PLP of an ATSC 3.0 subframe. (The layer-1 statistics have a record of their own
/// named KvAtsc3Plp; this is the transmit side's.)
class KvAtsc3PlpPars
{
public:
    static constexpr int kMaxBondedRf = 8;

    int32_t m_Id = 0;
    bool m_LlsFlag = false;
    int32_t m_Layer = KVAPI_ATSC3_LAYER_CORE;
    int32_t m_Modulation = KVAPI_ATSC3_QPSK;
    int32_t m_CodeRate = KVAPI_ATSC3_COD_9_15;
    int32_t m_FecCodeLength = KVAPI_ATSC3_LDPC_64K;
    int32_t m_FecOuterCode = KVAPI_ATSC3_OUTER_BCH;
    int32_t m_LdmInjectLevel = 0;
    bool m_CounterMode = false;
    bool m_PlpMimo = false;
    bool m_PlpMimoStreamCombining = false;
    bool m_PlpMimoIqInterleaving = false;
    bool m_PlpMimoPhaseHopping = false;
    int32_t m_PlpType = KVAPI_ATSC3_PLPTYPE_NONDISP;
    int32_t m_NumSubslices = 0;
    int32_t m_SubsliceInterval = 0;
    int32_t m_TiMode = KVAPI_ATSC3_TIMODE_NONE;
    int32_t m_CtiDepth = KVAPI_ATSC3_CTIDEPTH_512;
    bool m_TiExtInterleaving = false;
    bool m_HtiInterSubframe = false;
    int32_t m_HtiNumTiBlocks = 0;
    int32_t m_HtiNumFecBlocksMax = 0;
    bool m_HtiCellInterleaver = false;
    int32_t m_NumChannelBonded = 0;
    int32_t m_BondedRfId[kMaxBondedRf] = {};  ///< the first m_NumChannelBonded count
    int32_t m_CoreLayerPlpId = 0;
    int32_t m_HtiNumFecBlocks = 0;
    int32_t m_PlpSize = -1;
    int32_t m_PlpStart = -1;

    KvAtsc3PlpPars() = default;
    explicit KvAtsc3PlpPars(int id) { InitWithId(id); }
    KvAtsc3PlpPars& Init() { return InitWithId(0); }
    KvAtsc3PlpPars& InitWithId(int id);
    bool IsEqual(const KvAtsc3PlpPars& o) const;
    bool operator==(const KvAtsc3PlpPars& o) const { return IsEqual(o); }
    bool operator!=(const KvAtsc3PlpPars& o) const { return !IsEqual(o); }
};

/// One ATSC 3.0 subframe and its PLPs, in transmission order.
class KvAtsc3SubframePars
{
public:
    bool m_Mimo = false;
    bool m_MimoMixed = false;
    int32_t m_Miso = KVAPI_ATSC3_MISO_NONE;
    int32_t m_MisoNumTx = 2;
    int32_t m_MisoTxIndex = 0;
    int32_t m_MisoTxIndexChan2 = 0;
    int32_t m_FftSize = KVAPI_ATSC3_FFT_8K;
    int32_t m_ReducedCarriers = 0;
    int32_t m_GuardInterval = KVAPI_ATSC3_GI_5_1024;
    int32_t m_PilotPattern = KVAPI_ATSC3_PP_3_4;
    int32_t m_PilotBoost = 4;
    bool m_SbsFirst = false;
    bool m_SbsLast = true;
    int32_t m_NumOfdmSymbols = 72;
    bool m_FreqInterleaver = false;
    std::vector<KvAtsc3PlpPars> m_Plps;

    /// Defaults; the PLP list is emptied and keeps its storage.
    void Init();
    bool IsEqual(const KvAtsc3SubframePars& o) const;
    bool operator==(const KvAtsc3SubframePars& o) const { return IsEqual(o); }
    bool operator!=(const KvAtsc3SubframePars& o) const { return !IsEqual(o); }
};

/// Frame and PLP figures of an ATSC 3.0 record as the modulation library lays them out.
struct Atsc3FrameLayout
{
    struct Plp
    {
        int32_t m_Figures[6];
    };
    struct Subframe
    {
        int32_t m_Figures[4];
        std::vector<Plp> m_Plps;
    };
    int32_t m_Frame[8] = {};
    std::vector<Subframe> m_Subframes;
};

class KvAtsc3Pars
{
public:
    static constexpr int kMaxBondedBs = 7;
    static constexpr int kMaxPlpInputs = 64;

    int32_t m_Bandwidth = KVAPI_ATSC3_6MHZ;
    int32_t m_MinorVersion = 0;
    int32_t m_EasWakeup = 0;
    int32_t m_PreambleFftSize = KVAPI_ATSC3_FFT_8K;
    int32_t m_PreambleGuardInterval = KVAPI_ATSC3_GI_5_1024;
    int32_t m_PreamblePilotDx = KVAPI_ATSC3_PP_DX_3;
    int32_t m_PreambleReducedCarriers = 0;
    int32_t m_L1BasicFecMode = 1;
    int32_t m_L1DetailFecMode = 1;
    int32_t m_L1DetailAddParity = 0;
    int32_t m_L1DetailVersion = 0;
    int32_t m_L1BasicVersion = 0;
    int32_t m_TxIdInjectLevelCode = 0;
    int32_t m_TxIdAddress = 0;
    int32_t m_TxIdInjectLevelCodeChan2 = 0;
    int32_t m_TxIdAddressChan2 = 0;
    int32_t m_TimeInfoFlag = KVAPI_ATSC3_TIME_NONE;
    int32_t m_TimeSeconds = 0;
    int32_t m_TimeNanoseconds = 0;
    int32_t m_MimoPilot = 0;
    bool m_LlsFlag = false;
    int32_t m_Papr = KVAPI_ATSC3_PAPR_NONE;
    int32_t m_FrameLengthMode = KVAPI_ATSC3_ALIGN_SYMBOL;
    int32_t m_FrameLength = 0;
    int32_t m_NumRf = 0;
    int32_t m_BondedBsId[kMaxBondedBs] = {};  ///< the first m_NumRf count
    int32_t m_BsId = 0;
    std::vector<KvAtsc3SubframePars> m_Subframes;
    int32_t m_NumPlpInputs = 0;  ///< used entries of m_PlpInputs
    KvPlpInputPars m_PlpInputs[kMaxPlpInputs];
    int32_t m_MimoOutputMode = 0;
    bool m_OutputFlag = true;
    KvVirtOutputPars m_VirtOutput;
    KvTpWritePars m_TpWrite;

    KvAtsc3Pars() { Init(); }

    /// Defaults: no subframes (their storage stays), no PLP inputs in use.
    void Init();
    /// Defaults with one default subframe holding PLP 0, fed by one PLP input.
    void InitSinglePlp();
    bool IsEqual(const KvAtsc3Pars& o) const;
    bool operator==(const KvAtsc3Pars& o) const { return IsEqual(o); }
    bool operator!=(const KvAtsc3Pars& o) const { return !IsEqual(o); }

    /// Names the first member that fails, with the subframe and PLP (within the subframe)
    /// where it was found and a third index; -1 where none applies.
    KVAPI_RESULT CheckValidityEx(std::string& member, int& subframe, int& plp, int& third) const;
    KVAPI_RESULT CheckValidity(int& subframe, int& plp, int& third) const;
    KVAPI_RESULT CheckValidity(int& subframe, int& plp) const;
    KVAPI_RESULT CheckValidity() const;
    KVAPI_RESULT ComputePlpLayout(Atsc3FrameLayout& layout) const;

    /// Rebuilds the record from a library block and checks it.
    KVAPI_RESULT FromLibPars(const atsc3_mod_params* lib);

    KVAPI_RESULT ToXml(std::wstring& out) const;
    KVAPI_RESULT FromXml(const std::wstring& text);
};

/// The XML form of a library block, through the record it gives back.
KVAPI_RESULT Atsc3LibParsToXml(const atsc3_mod_params* lib, std::wstring& out);


} // namespace Kvapi
