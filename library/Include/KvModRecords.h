// The standard parameter records of the modulation types: what an application fills in
// and hands to a modulator output channel, and what the modulation parameters copy,
// check and turn into the modulation library's parameters. Fields that hold codes name
// their values: the modulation-type fields (KVAPI_MOD_, KvModTypes.h) where a record
// takes the same settings as the extra parameters, else the KVAPI_<standard>_ codes
// defined here next to their record.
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

/// KvCmPath::m_Type: how an echo path of the channel model behaves.
enum : int32_t {
    KVAPI_CM_PATH_STATIC = 0,              ///< fixed gain and phase
    KVAPI_CM_PATH_SHIFTED = 1,             ///< fixed gain, shifted in frequency by m_Doppler
    KVAPI_CM_PATH_RAYLEIGH_CLASSICAL = 2,  ///< Rayleigh fading, classical Doppler spectrum up to m_Doppler
    KVAPI_CM_PATH_RAYLEIGH_GAUSSIAN = 3,   ///< Rayleigh fading, Gaussian Doppler spectrum up to m_Doppler
};

struct KvCmPath
{
    int32_t m_Type = KVAPI_CM_PATH_STATIC;  ///< KVAPI_CM_PATH_; paths of type static with one delay are merged
    double m_Attenuation = 0.0;  ///< dB
    double m_Delay = 0.0;        ///< us
    double m_Phase = 0.0;        ///< degrees (static and shifted paths)
    double m_Doppler = 0.0;      ///< Hz: the shift, or the largest Doppler frequency of a fading path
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
    uint8_t m_Mode = 0;         ///< handed to the modulation library as it is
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

/// KvVirtOutputPars::m_DataType: what the software multi-PLP modulator delivers. The
/// comment gives the name of the XML form.
enum : int32_t {
    KVAPI_VIRTOUT_IQ_INT16 = 0,    ///< "IQ_INT16": I/Q samples, 16-bit integers
    KVAPI_VIRTOUT_IQ_FLOAT32 = 1,  ///< "IQ_FLOAT32": I/Q samples, 32-bit floats
    KVAPI_VIRTOUT_T2MI_TS188 = 2,  ///< "T2MI_TS188": T2-MI in 188-byte TS packets (DVB-T2 with T2-MI output)
    KVAPI_VIRTOUT_DVBS2_L3 = 3,    ///< "DVBS2_L3": DVB-S2 L3 frames (multi-stream DVB-S2 only)
};

/// KvPlpInputPars::m_DataType: what feeds a PLP (or stream, or ISDB-Tmm TS).
enum : int32_t {
    KVAPI_PLPIN_TS188 = 0,   ///< "TS188": 188-byte TS packets
    KVAPI_PLPIN_TS204 = 1,   ///< "TS204": 204-byte TS packets
    KVAPI_PLPIN_GSE = 2,     ///< "GSE": GSE packets
    KVAPI_PLPIN_ALP = 3,     ///< "ALP": ATSC 3.0 link-layer packets
    KVAPI_PLPIN_ISDBS3 = 4,  ///< the ISDB-S3 input the multi-PLP modulator sets up itself (no XML name)
};

/// Input-stream synchroniser of a PLP or stream: KvDvbT2PlpPars::m_Issy,
/// KvDvbC2PlpPars::m_Issy, KvDvbS2MisStream::m_IssyMode (and KvModAdaptData::m_Issy).
enum : int32_t {
    KVAPI_ISSY_NONE = 0,   ///< no ISSY
    KVAPI_ISSY_SHORT = 1,  ///< 2-byte ISSY
    KVAPI_ISSY_LONG = 2,   ///< 3-byte ISSY
};

/// Payload of a DVB-T2 or DVB-C2 PLP (m_PayloadType), as the L1 signalling codes it. The
/// modulators take GSE and TS.
enum : int32_t {
    KVAPI_PLP_PAYLOAD_GFPS = 0,  ///< generic fixed-length packetised stream
    KVAPI_PLP_PAYLOAD_GCS = 1,   ///< generic continuous stream
    KVAPI_PLP_PAYLOAD_GSE = 2,   ///< generic stream encapsulation
    KVAPI_PLP_PAYLOAD_TS = 3,    ///< transport stream
};

/// LDPC frame length of a DVB-T2 or DVB-C2 PLP (m_FecType).
enum : int32_t {
    KVAPI_PLP_FEC_16K = 0,  ///< 16200 bits
    KVAPI_PLP_FEC_64K = 1,  ///< 64800 bits
};

/// GSE label of the packets a GSE input carries: KvDvbC2PlpPars::m_GseLabel and
/// KvDvbS2ModPars::m_FramingPar.
enum : int32_t {
    KVAPI_GSE_LABEL_6BYTE = 0,  ///< 6-byte label
    KVAPI_GSE_LABEL_3BYTE = 1,  ///< 3-byte label
    KVAPI_GSE_LABEL_NONE = 2,   ///< no label
};

struct KvVirtOutputPars
{
    bool m_Enabled = false;
    int32_t m_DataType = KVAPI_VIRTOUT_IQ_INT16;  ///< KVAPI_VIRTOUT_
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
    int32_t m_DataType = KVAPI_PLPIN_TS188;  ///< KVAPI_PLPIN_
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

/// KvDvbS2ModPars::m_Framing.
enum : int32_t {
    KVAPI_DVBS2_FRAMING_TS = 0,   ///< transport stream in
    KVAPI_DVBS2_FRAMING_GSE = 1,  ///< GSE in, paced by m_SymRate; the record counts as DVB-S2X
};

class KvDvbS2ModPars
{
public:
    int32_t m_SymRate = -1;                                ///< symbols/s; at least 1 with GSE framing
    int32_t m_Framing = KVAPI_DVBS2_FRAMING_TS;            ///< KVAPI_DVBS2_FRAMING_
    int32_t m_FramingPar = KVAPI_GSE_LABEL_NONE;           ///< KVAPI_GSE_LABEL_; _NONE with TS framing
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
    int32_t m_SampleFormat = 0;   ///< as ParXtra2's KVAPI_MOD_IQ_FMT_MSK bits: 0..4 or 255 (2: the SFN I/Q path)
    int32_t m_Interpolation = 0;  ///< as ParXtra2's KVAPI_MOD_IQ_INTERP_MSK bits
    int32_t m_IqMode = 0;         ///< as ParXtra0: 0..2 (2: the device's interpolation filter off)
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

/// KvIsdbsPars::Mode::m_ModCode: the transmission-mode codes of the TMCC.
enum : int32_t {
    KVAPI_ISDBS_BPSK_1_2 = 1,    ///< BPSK, rate 1/2
    KVAPI_ISDBS_QPSK_1_2 = 2,    ///< QPSK, rate 1/2
    KVAPI_ISDBS_QPSK_2_3 = 3,    ///< QPSK, rate 2/3
    KVAPI_ISDBS_QPSK_3_4 = 4,    ///< QPSK, rate 3/4
    KVAPI_ISDBS_QPSK_5_6 = 5,    ///< QPSK, rate 5/6
    KVAPI_ISDBS_QPSK_7_8 = 6,    ///< QPSK, rate 7/8
    KVAPI_ISDBS_TC8PSK_2_3 = 7,  ///< trellis-coded 8PSK, rate 2/3
    KVAPI_ISDBS_MODE_NONE = 15,  ///< entry not used (its slot count 0)
};

/// ISDB-S. Without a custom TMCC only m_AltFlag counts (ParXtra0's KVAPI_MOD_ISDBS_ mode);
/// with one the modulator takes a plain TS and sends it as the single stream the fields
/// below describe.
struct KvIsdbsPars
{
    struct Mode
    {
        int32_t m_NumSlots;  ///< slots of the mode: 48 in entry 0, 0 in the others
        int32_t m_ModCode;   ///< KVAPI_ISDBS_; entries 1 to 3 KVAPI_ISDBS_MODE_NONE
    };
    bool m_CustomTmcc = false;  ///< the TMCC comes from this record
    bool m_AltFlag = false;     ///< without a custom TMCC: slot control bytes carry the TMCC information
    int32_t m_TmccWord = 0;     ///< custom TMCC: the emergency flag, 0 or 1
    int32_t m_TsId = 0;         ///< custom TMCC: the TS id, not 0xFFFF
    int32_t m_RelTsIds[7] = {};    ///< custom TMCC: all 0xFFFF (no further stream)
    int32_t m_SlotTsMap[48] = {};  ///< custom TMCC: all 0 (every slot the one stream)
    Mode m_Modes[4] = {};

    void Init();
    KVAPI_RESULT CheckValidity() const;
    bool operator==(const KvIsdbsPars& o) const;
    bool operator!=(const KvIsdbsPars& o) const { return !(*this == o); }
};

struct KvIsdbs3Pars
{
    int32_t m_SymRate = 0;  ///< symbols/s, at least 33756100
    KVAPI_RESULT CheckValidity() const;
    bool operator==(const KvIsdbs3Pars& o) const { return m_SymRate == o.m_SymRate; }
    bool operator!=(const KvIsdbs3Pars& o) const { return !(*this == o); }
};

struct KvCmmbPars
{
    int32_t m_Bandwidth = KVAPI_MOD_CMMB_8MHZ;  ///< KVAPI_MOD_CMMB_2MHZ or _8MHZ
    int32_t m_TsRate = 5826496;                 ///< bit/s of the TS that carries the multiplex
    int32_t m_Pid = -1;                         ///< PID of the multiplex in the TS
    int32_t m_Id1 = 0;                          ///< transmitter id: the area
    int32_t m_Id2 = 128;                        ///< transmitter id: the transmitter in the area (low 7 bits)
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
    int32_t m_Mode = KVAPI_MOD_DRM_MODE_AM;  ///< KVAPI_MOD_DRM_MODE_AM or _PLUS
    /// Hz: 0 not given; else 4500, 5000, 9000, 10000, 18000 or 20000 (AM), 100000 (DRM+).
    int32_t m_Bandwidth = 0;
    void Init();
    KVAPI_RESULT CheckValidity() const;
    /// Compares the mode only.
    bool operator==(const KvDrmPars& o) const { return m_Mode == o.m_Mode; }
    bool operator!=(const KvDrmPars& o) const { return !(*this == o); }
};

struct KvAtsc3StltpPars
{
    int32_t m_Bandwidth = 0;  ///< KVAPI_ATSC3_6MHZ, _7MHZ or _8MHZ (defined with KvAtsc3Pars)
    void Init() { m_Bandwidth = 0; }
    KVAPI_RESULT CheckValidity() const;
    bool operator==(const KvAtsc3StltpPars& o) const { return m_Bandwidth == o.m_Bandwidth; }
    bool operator!=(const KvAtsc3StltpPars& o) const { return !(*this == o); }
};

// ---------------------------------------------------------------------------------------
// DVB-T2 (type 11). The bandwidth codes are KVAPI_MOD_T2_1_7MHZ .. _10MHZ and the profiles
// KVAPI_MOD_T2_PROFILE_BASE and _LITE (KvModTypes.h); the PLPs share KVAPI_ISSY_,
// KVAPI_PLP_PAYLOAD_ and KVAPI_PLP_FEC_ with DVB-C2.

/// KvDvbT2ComponentPars::m_FftSize.
enum : int32_t {
    KVAPI_DVBT2_FFT_1K = 0,   ///< 1K
    KVAPI_DVBT2_FFT_2K = 1,   ///< 2K
    KVAPI_DVBT2_FFT_4K = 2,   ///< 4K
    KVAPI_DVBT2_FFT_8K = 3,   ///< 8K
    KVAPI_DVBT2_FFT_16K = 4,  ///< 16K
    KVAPI_DVBT2_FFT_32K = 5,  ///< 32K
};

/// KvDvbT2ComponentPars::m_GuardInterval, in ascending length (not the L1 code order).
enum : int32_t {
    KVAPI_DVBT2_GI_1_128 = 0,   ///< 1/128
    KVAPI_DVBT2_GI_1_32 = 1,    ///< 1/32
    KVAPI_DVBT2_GI_1_16 = 2,    ///< 1/16
    KVAPI_DVBT2_GI_19_256 = 3,  ///< 19/256
    KVAPI_DVBT2_GI_1_8 = 4,     ///< 1/8
    KVAPI_DVBT2_GI_19_128 = 5,  ///< 19/128
    KVAPI_DVBT2_GI_1_4 = 6,     ///< 1/4
};

/// KvDvbT2ComponentPars::m_PilotPattern: scattered pilots PP1 .. PP8.
enum : int32_t {
    KVAPI_DVBT2_PP1 = 1, KVAPI_DVBT2_PP2 = 2, KVAPI_DVBT2_PP3 = 3, KVAPI_DVBT2_PP4 = 4,
    KVAPI_DVBT2_PP5 = 5, KVAPI_DVBT2_PP6 = 6, KVAPI_DVBT2_PP7 = 7, KVAPI_DVBT2_PP8 = 8,
};

/// Cell modulation: KvDvbT2ComponentPars::m_L1Modulation (BPSK .. 64-QAM) and
/// KvDvbT2PlpPars::m_Modulation (QPSK .. 256-QAM).
enum : int32_t {
    KVAPI_DVBT2_BPSK = 0,    ///< BPSK (L1 only)
    KVAPI_DVBT2_QPSK = 1,    ///< QPSK
    KVAPI_DVBT2_QAM16 = 2,   ///< 16-QAM
    KVAPI_DVBT2_QAM64 = 3,   ///< 64-QAM
    KVAPI_DVBT2_QAM256 = 4,  ///< 256-QAM (PLPs only)
};

/// KvDvbT2PlpPars::m_CodeRate. T2-Lite takes 1/3 and 2/5 and refuses 4/5 and 5/6.
enum : int32_t {
    KVAPI_DVBT2_COD_1_2 = 0,  ///< 1/2
    KVAPI_DVBT2_COD_3_5 = 1,  ///< 3/5
    KVAPI_DVBT2_COD_2_3 = 2,  ///< 2/3
    KVAPI_DVBT2_COD_3_4 = 3,  ///< 3/4
    KVAPI_DVBT2_COD_4_5 = 4,  ///< 4/5
    KVAPI_DVBT2_COD_5_6 = 5,  ///< 5/6
    KVAPI_DVBT2_COD_1_3 = 6,  ///< 1/3 (T2-Lite)
    KVAPI_DVBT2_COD_2_5 = 7,  ///< 2/5 (T2-Lite)
};

/// KvDvbT2PlpPars::m_Type.
enum : int32_t {
    KVAPI_DVBT2_PLP_COMMON = 0,  ///< common PLP (at most one per group)
    KVAPI_DVBT2_PLP_TYPE1 = 1,   ///< data PLP type 1
    KVAPI_DVBT2_PLP_TYPE2 = 2,   ///< data PLP type 2
};

/// KvDvbT2PlpPars::m_PlpMode, the mode signalled in L1.
enum : int32_t {
    KVAPI_DVBT2_PLPMODE_UNSPEC = 0,  ///< not specified
    KVAPI_DVBT2_PLPMODE_NORMAL = 1,  ///< normal mode
    KVAPI_DVBT2_PLPMODE_HEM = 2,     ///< high-efficiency mode
};

/// KvDvbT2PlpPars::m_TimeIlType.
enum : int32_t {
    KVAPI_DVBT2_TIL_ONE_FRAME = 0,  ///< each interleaving frame in one T2 frame
    KVAPI_DVBT2_TIL_SPREAD = 1,     ///< each interleaving frame over m_TimeIlLength T2 frames
};

/// KvDvbT2ComponentPars::m_T2Version, the version signalled in L1.
enum : int32_t {
    KVAPI_DVBT2_VERSION_1_1_1 = 0,  ///< 1.1.1
    KVAPI_DVBT2_VERSION_1_2_1 = 1,  ///< 1.2.1: in-band type B signalling, bias balancing
    KVAPI_DVBT2_VERSION_1_3_1 = 2,  ///< 1.3.1: T2-Lite, L1-post scrambling
};

/// KvDvbT2ComponentPars::m_Miso: SISO, or which MISO signal the modulator produces.
enum : int32_t {
    KVAPI_DVBT2_SISO = 0,       ///< single input, single output
    KVAPI_DVBT2_MISO_TX2 = 1,   ///< MISO, the second transmitter group's signal
    KVAPI_DVBT2_MISO_SUM = 2,   ///< MISO, both groups added (as a receiver sees them)
    KVAPI_DVBT2_MISO_BOTH = 3,  ///< MISO, both groups as two outputs (no extra component then)
};

/// KvDvbT2ComponentPars::m_Papr: the PAPR reduction signalled and applied.
enum : int32_t {
    KVAPI_DVBT2_PAPR_NONE = 0,    ///< none
    KVAPI_DVBT2_PAPR_ACE = 1,     ///< active constellation extension
    KVAPI_DVBT2_PAPR_TR = 2,      ///< tone reservation
    KVAPI_DVBT2_PAPR_ACE_TR = 3,  ///< both
};

/// KvDvbT2ComponentPars::m_FefSignal: what the FEF parts carry after their P1 symbol.
enum : int32_t {
    KVAPI_DVBT2_FEF_ZERO = 0,   ///< zero samples
    KVAPI_DVBT2_FEF_NOISE = 1,  ///< a pseudo-random signal on all 853 carriers of the 1K symbol
    KVAPI_DVBT2_FEF_P1 = 2,     ///< a pseudo-random signal on the 384 carriers of the P1 symbol
};

/// KvT2MiOutputPars::m_TimeStampMode: the T2-MI time-stamp packets.
enum : int32_t {
    KVAPI_T2MI_TS_NULL = 0,      ///< null time stamps
    KVAPI_T2MI_TS_RELATIVE = 1,  ///< relative time stamps
    KVAPI_T2MI_TS_ABSOLUTE = 2,  ///< absolute time stamps (m_Seconds, m_SubSeconds, m_Utco); two components need them
};

struct KvDvbT2PlpPars
{
    static constexpr int kMaxOtherPlps = 254;

    bool m_Hem = true;                               ///< high-efficiency mode of the baseband header
    bool m_Npd = false;                              ///< null-packet deletion
    int32_t m_Issy = KVAPI_ISSY_NONE;                ///< KVAPI_ISSY_
    int32_t m_IssyBufs = 0;                          ///< receiver buffer signalled by ISSY, bits, up to 2097152
    int32_t m_IssyTto = 0;                           ///< time to output; 0: derived
    int32_t m_IssyOutDelay = -1;                     ///< output delay that aligns the TS PLPs of a group; -1: derived
    int32_t m_TsRate = 0;                            ///< bit/s of the PLP's TS; 0: derived
    int32_t m_PlpMode = KVAPI_DVBT2_PLPMODE_HEM;     ///< KVAPI_DVBT2_PLPMODE_
    int32_t m_Id = 0;                                ///< PLP id, 0..255, unique in the component
    int32_t m_GroupId = 1;                           ///< PLP group, 0..255
    int32_t m_Type = KVAPI_DVBT2_PLP_TYPE1;          ///< KVAPI_DVBT2_PLP_
    int32_t m_PayloadType = KVAPI_PLP_PAYLOAD_TS;    ///< KVAPI_PLP_PAYLOAD_GSE or _TS
    int32_t m_CodeRate = KVAPI_DVBT2_COD_3_5;        ///< KVAPI_DVBT2_COD_
    int32_t m_Modulation = KVAPI_DVBT2_QAM256;       ///< KVAPI_DVBT2_QPSK .. _QAM256
    bool m_Rotation = true;                          ///< rotated constellation
    int32_t m_FecType = KVAPI_PLP_FEC_64K;           ///< KVAPI_PLP_FEC_ (T2-Lite: 16K only)
    int32_t m_FrameInterval = 1;                     ///< T2 frames between the PLP's frames; divides m_NumT2Frames
    int32_t m_FirstFrameIdx = 0;                     ///< first T2 frame with the PLP, below m_FrameInterval
    int32_t m_TimeIlLength = 3;                      ///< time-interleaving length, 0..255
    int32_t m_TimeIlType = KVAPI_DVBT2_TIL_ONE_FRAME; ///< KVAPI_DVBT2_TIL_
    bool m_InBandA = false;                          ///< in-band type A signalling
    bool m_InBandB = false;                          ///< in-band type B signalling (from version 1.2.1)
    int32_t m_NumBlocks = 202;                       ///< FEC blocks per interleaving frame, 1..1023
    bool m_SpareFlag = false;
    int32_t m_NumOtherPlps = 0;                      ///< 0..254: entries of m_OtherPlpIds in use
    int32_t m_OtherPlpIds[kMaxOtherPlps] = {};       ///< the PLPs the in-band signalling describes
    bool m_FfFlag = false;                           ///< FF flag (time-frequency slicing)
    int32_t m_FirstRfIdx = 0;                        ///< first RF channel, below m_NumRf

    void Init(int plpId);
    bool IsEqual(const KvDvbT2PlpPars& o) const;
    bool operator==(const KvDvbT2PlpPars& o) const { return IsEqual(o); }
    bool operator!=(const KvDvbT2PlpPars& o) const { return !IsEqual(o); }
};

struct KvDvbT2PaprPars
{
    bool m_AceEnabled = false;       ///< applied with m_Papr KVAPI_DVBT2_PAPR_ACE or _ACE_TR
    double m_AceClipLevel = 1.0;
    double m_AceGain = 0.0;
    double m_AceMaxExt = 0.7;
    int32_t m_AceOversampling = 4;   ///< 1..4
    int32_t m_AcePlp = 0;            ///< index of a PLP of the component
    bool m_TrEnabled = false;        ///< applied with m_Papr KVAPI_DVBT2_PAPR_TR or _ACE_TR, or in mode 2
    bool m_TrMode2 = false;          ///< tone-reservation mode 2, else mode 1
    double m_TrClipLevel = 1.0;
    int32_t m_TrNumIterations = 1;   ///< at least 1
    int32_t m_L1ExtLength = 0;       ///< bits of the L1 extension field, 0..65535
    bool m_L1AceEnabled = false;
    double m_L1AceMaxExt = 0.1;      ///< not negative
    bool m_L1PostScrambled = false;  ///< from version 1.3.1
    int32_t m_NumBiasBalCells = 0;   ///< L1 bias-balancing cells, up to the cells the frame leaves free
    int32_t m_L1BiasBalancing = 1;   ///< 0 off, else on (from version 1.2.1)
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
    int32_t m_TimeStampMode = KVAPI_T2MI_TS_NULL;  ///< KVAPI_T2MI_TS_
    int64_t m_Seconds = 0;      ///< absolute time stamps: seconds since 2000
    int32_t m_SubSeconds = 0;
    int32_t m_Utco = 3;         ///< absolute time stamps: UTC offset, s
    bool m_FefComposite = true; ///< composite FEF-part packets, else null FEF-part packets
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

    int32_t m_T2Version = KVAPI_DVBT2_VERSION_1_1_1;   ///< KVAPI_DVBT2_VERSION_
    int32_t m_T2Profile = KVAPI_MOD_T2_PROFILE_BASE;   ///< KVAPI_MOD_T2_PROFILE_BASE or _LITE
    bool m_T2BaseLite = false;                         ///< T2-base that T2-Lite receivers decode too
    int32_t m_Bandwidth = KVAPI_MOD_T2_8MHZ;           ///< KVAPI_MOD_T2_1_7MHZ .. _10MHZ
    int32_t m_FftSize = KVAPI_DVBT2_FFT_32K;           ///< KVAPI_DVBT2_FFT_
    int32_t m_Miso = KVAPI_DVBT2_SISO;                 ///< KVAPI_DVBT2_SISO or _MISO_
    int32_t m_GuardInterval = KVAPI_DVBT2_GI_1_128;    ///< KVAPI_DVBT2_GI_
    int32_t m_Papr = KVAPI_DVBT2_PAPR_NONE;            ///< KVAPI_DVBT2_PAPR_
    bool m_BwtExt = true;                              ///< extended carriers (8K, 16K and 32K only)
    int32_t m_PilotPattern = KVAPI_DVBT2_PP7;          ///< KVAPI_DVBT2_PP1 .. _PP8
    int32_t m_L1Modulation = KVAPI_DVBT2_QAM64;        ///< L1-post: KVAPI_DVBT2_BPSK .. _QAM64
    int32_t m_CellId = 0;                              ///< 16 bits
    int32_t m_NetworkId = 0x3085;                      ///< 16 bits
    int32_t m_T2SystemId = 0x8001;                     ///< 16 bits
    bool m_L1Repetition = false;
    int32_t m_NumT2Frames = 2;                         ///< T2 frames per super-frame, 1..255
    int32_t m_NumDataSymbols = 59;                     ///< data symbols per T2 frame
    int32_t m_NumSubslices = 1;                        ///< sub-slices per T2 frame, 1..32767
    int32_t m_ComponentStartTime = 0;                  ///< samples; the extra component's only
    bool m_FefEnable = false;                          ///< FEF parts present
    int32_t m_FefType = 0;                             ///< 0..15
    int32_t m_FefS1 = 2;                               ///< S1 of the FEF part's P1, 0..7
    int32_t m_FefS2 = 1;                               ///< S2 of the FEF part's P1, odd, 1..15
    int32_t m_FefSignal = KVAPI_DVBT2_FEF_P1;          ///< KVAPI_DVBT2_FEF_
    int32_t m_FefLength = 78848;                       ///< samples, below 2^22 (T2-Lite 2^24)
    int32_t m_FefInterval = 255;                       ///< T2 frames between FEF parts; divides m_NumT2Frames
    int32_t m_NumRf = 1;  ///< 1..7
    int32_t m_RfFrequencies[kMaxRf] = {474000000};
    int32_t m_CurrentRfIdx = 0;
    int32_t m_NumPlps = 1;  ///< 1..255, at most the size of both lists
    std::vector<KvDvbT2PlpPars> m_Plps;
    std::vector<KvPlpInputPars> m_PlpInputs;
    int32_t m_NumAux = 0;  ///< further auxiliary streams signalled (with a signature stream at most 15)
    KvDvbT2PaprPars m_PaprPars;
    KvDvbT2TxSigPars m_TxSig;
    KvDvbT2RbmPars m_Rbm;
    KvTpWritePars m_TpWrite;
    int32_t m_L1ChangeCounter = 0;  ///< counted down per super-frame while above 0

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
// DVB-C2 (type 52). Positions and widths count carriers or grid units of Dx carriers (24
// with the 1/128 guard interval, 12 with 1/64). The PLPs share KVAPI_ISSY_,
// KVAPI_PLP_PAYLOAD_, KVAPI_PLP_FEC_ and KVAPI_GSE_LABEL_ with the other standards.

/// KvDvbC2Pars::m_GuardInterval.
enum : int32_t {
    KVAPI_DVBC2_GI_1_128 = 0,  ///< 1/128, Dx 24
    KVAPI_DVBC2_GI_1_64 = 1,   ///< 1/64, Dx 12
};

/// KvDvbC2DSlicePars::m_Type.
enum : int32_t {
    KVAPI_DVBC2_DSLICE_TYPE1 = 0,  ///< type 1: one PLP, no FEC-frame headers, no NPD, ISSY or TS rate
    KVAPI_DVBC2_DSLICE_TYPE2 = 1,  ///< type 2
};

/// KvDvbC2DSlicePars::m_FecHdrType.
enum : int32_t {
    KVAPI_DVBC2_FECHDR_ROBUST = 0,  ///< robust header, 32 cells
    KVAPI_DVBC2_FECHDR_HEM = 1,     ///< high-efficiency header, 16 cells
};

/// KvDvbC2DSlicePars::m_TiDepth: time interleaving over symbols.
enum : int32_t {
    KVAPI_DVBC2_TI_NONE = 0,  ///< none
    KVAPI_DVBC2_TI_4 = 1,     ///< 4 symbols
    KVAPI_DVBC2_TI_8 = 2,     ///< 8 symbols
    KVAPI_DVBC2_TI_16 = 3,    ///< 16 symbols
};

/// KvDvbC2PlpPars::m_Type.
enum : int32_t {
    KVAPI_DVBC2_PLP_COMMON = 0,   ///< common PLP
    KVAPI_DVBC2_PLP_GROUPED = 1,  ///< grouped data PLP
    KVAPI_DVBC2_PLP_NORMAL = 2,   ///< normal data PLP
};

/// Constellation of a PLP or FEC-frame entry (m_Constellation).
enum : int32_t {
    KVAPI_DVBC2_QAM16 = 1,     ///< 16-QAM
    KVAPI_DVBC2_QAM64 = 2,     ///< 64-QAM
    KVAPI_DVBC2_QAM256 = 3,    ///< 256-QAM
    KVAPI_DVBC2_QAM1024 = 4,   ///< 1024-QAM
    KVAPI_DVBC2_QAM4096 = 5,   ///< 4096-QAM
    KVAPI_DVBC2_QAM16384 = 6,  ///< 16384-QAM
    KVAPI_DVBC2_QAM65536 = 7,  ///< 65536-QAM
};

/// Code rate of a PLP or FEC-frame entry (m_CodeRate).
enum : int32_t {
    KVAPI_DVBC2_COD_2_3 = 1,   ///< 2/3
    KVAPI_DVBC2_COD_3_4 = 2,   ///< 3/4
    KVAPI_DVBC2_COD_4_5 = 3,   ///< 4/5
    KVAPI_DVBC2_COD_5_6 = 4,   ///< 5/6
    KVAPI_DVBC2_COD_9_10 = 5,  ///< 9/10 (8/9 with KVAPI_PLP_FEC_16K)
};

/// One entry of a PLP's FEC-frame sequence.
struct KvDvbC2ModCod
{
    int32_t m_FecType = KVAPI_PLP_FEC_64K;        ///< KVAPI_PLP_FEC_
    int32_t m_Constellation = KVAPI_DVBC2_QAM256;  ///< KVAPI_DVBC2_QAM
    int32_t m_CodeRate = KVAPI_DVBC2_COD_3_4;     ///< KVAPI_DVBC2_COD_
    int32_t m_ExtraFecFrames = 0;                 ///< 0 or 1
    int32_t m_Repetitions = 1;                    ///< 1..256 frames of this entry before the next
    void Init() { *this = KvDvbC2ModCod(); }
    /// Repetitions are not compared.
    bool operator==(const KvDvbC2ModCod& o) const;
    bool operator!=(const KvDvbC2ModCod& o) const { return !(*this == o); }
};

struct KvDvbC2PlpPars
{
    int32_t m_Ccm = 1;                             ///< 1 constant coding and modulation, 0 the m_ModCods sequence
    bool m_Hem = true;                             ///< high-efficiency mode of the baseband header
    bool m_Npd = false;                            ///< null-packet deletion (type-2 slices only)
    int32_t m_Issy = KVAPI_ISSY_NONE;              ///< KVAPI_ISSY_ (type-2 slices only)
    int32_t m_ValueE = 0;                          ///< receiver buffer signalled by ISSY, bits
    int32_t m_ValueF = 0;                          ///< receiver output delay signalled by ISSY, samples
    int32_t m_TsRate = 0;                          ///< bit/s of the PLP's TS; 0 not given
    int32_t m_GseLabel = KVAPI_GSE_LABEL_NONE;     ///< KVAPI_GSE_LABEL_ (GSE payload)
    int32_t m_Id = 0;                              ///< PLP id, 0..255
    bool m_Bundled = false;                        ///< carried in several data slices (needs ISSY)
    int32_t m_Type = KVAPI_DVBC2_PLP_NORMAL;       ///< KVAPI_DVBC2_PLP_
    int32_t m_PayloadType = KVAPI_PLP_PAYLOAD_TS;  ///< KVAPI_PLP_PAYLOAD_GSE or _TS
    int32_t m_GroupId = 0;                         ///< PLP group, 0..255
    int32_t m_FecType = KVAPI_PLP_FEC_64K;         ///< KVAPI_PLP_FEC_
    int32_t m_CodeRate = KVAPI_DVBC2_COD_3_4;      ///< KVAPI_DVBC2_COD_
    int32_t m_Constellation = KVAPI_DVBC2_QAM256;  ///< KVAPI_DVBC2_QAM
    int32_t m_ExtraFecFrames = 0;                  ///< 0 or 1: FEC frames per header beyond the first
    std::vector<KvDvbC2ModCod> m_ModCods;          ///< FEC-frame sequence, cycled when not empty
    bool m_PsiSiReprocessing = true;               ///< signalled: the receiver may rely on PSI/SI
    int32_t m_TsId = 0;                            ///< signalled without PSI/SI reprocessing, 16 bits
    int32_t m_OnwId = 0;                           ///< as m_TsId
    bool m_RateExempt = false;                     ///< a TS PLP sent without a TS rate (padding frames)

    void Init(int plpId);
    bool operator==(const KvDvbC2PlpPars& o) const;
    bool operator!=(const KvDvbC2PlpPars& o) const { return !(*this == o); }
};

struct KvDvbC2DSlicePars
{
    int32_t m_Id = 0;                                ///< 0..255
    int32_t m_TunePosition = 142;                    ///< the slice's centre, Dx units from the start frequency
    int32_t m_OffsetLeft = -142;                     ///< first carrier, Dx units from the tune position
    int32_t m_OffsetRight = 142;                     ///< end, Dx units from the tune position; width <= 3408 carriers
    int32_t m_TiDepth = KVAPI_DVBC2_TI_NONE;         ///< KVAPI_DVBC2_TI_
    int32_t m_Type = KVAPI_DVBC2_DSLICE_TYPE2;       ///< KVAPI_DVBC2_DSLICE_
    int32_t m_FecHdrType = KVAPI_DVBC2_FECHDR_ROBUST; ///< KVAPI_DVBC2_FECHDR_
    bool m_ConstConf = true;                         ///< the slice's configuration never changes
    bool m_LeftNotch = false;                        ///< a notch borders the slice on the left
    std::vector<KvDvbC2PlpPars> m_Plps;              ///< 1..255 (type 1: exactly one)

    void Init(int id);
    bool operator==(const KvDvbC2DSlicePars& o) const;
    bool operator!=(const KvDvbC2DSlicePars& o) const { return !(*this == o); }
};

struct KvDvbC2NotchPars
{
    int32_t m_Start = 0;  ///< Dx units from the start frequency
    int32_t m_Width = 0;  ///< Dx units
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

    int32_t m_Bandwidth = 8;                         ///< channel bandwidth, MHz: 6 or 8 (the library takes 5..8)
    int32_t m_NetworkId = 0;                         ///< 16 bits
    int32_t m_SystemId = 0;                          ///< C2 system id, 16 bits
    int32_t m_StartFrequency = 217824;               ///< first carrier of the system; a multiple of Dx, below 2^24
    int32_t m_C2Bandwidth = 284;                     ///< system width in Dx units, up to 0xFFFF; 0 is 3408 carriers
    int32_t m_GuardInterval = KVAPI_DVBC2_GI_1_64;   ///< KVAPI_DVBC2_GI_
    bool m_ReservedTones = false;                    ///< reserved tones signalled (PAPR reduction needs them)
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
    int32_t m_WindowStart = 0;  ///< first generated carrier from the system's start; a multiple of Dx
    int32_t m_WindowWidth = 0;  ///< carriers generated, a multiple of Dx; 0 the whole system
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

/// One MODCOD of a stream, in the codes of KvDvbS2ModPars; -1 in any of the three: none.
struct KvDvbS2MisModCod
{
    int32_t m_Constellation = -1;  ///< the type code: KVAPI_MOD_DVBS2_ or KVAPI_MOD_S2X_
    int32_t m_CodeRate = -1;       ///< KVAPI_MOD_CR_
    int32_t m_FecFrame = -1;       ///< KVAPI_MOD_S2_LONGFRM, _MEDIUMFRM or _SHORTFRM
    bool m_Pilots = false;
    int32_t m_Frames = 0;          ///< frames of this MODCOD in the stream's cycle
};

struct KvDvbS2MisStream
{
    uint8_t m_Hem = 0;                   ///< high-efficiency mode of the baseband header, 0 or 1
    uint8_t m_Npd = 0;                   ///< null-packet deletion, 0 or 1
    int32_t m_IssyMode = KVAPI_ISSY_NONE;  ///< KVAPI_ISSY_
    int32_t m_Bufs = 0;                  ///< receiver buffer signalled by ISSY, bits
    int32_t m_Delay = 0;                 ///< receiver delay signalled by ISSY, symbols
    int32_t m_TsRate = 0;                ///< bit/s
    int32_t m_Ccm = 0;                   ///< 1 constant coding and modulation
    int32_t m_Isi = 0;                   ///< input stream identifier, 0..255
    std::vector<KvDvbS2MisModCod> m_ModCods;
};

class KvDvbS2MisPars
{
public:
    static constexpr int kMaxPlpInputs = 255;

    KvVirtOutputPars m_VirtOutput;                 ///< must be on, with KVAPI_VIRTOUT_DVBS2_L3
    bool m_OutputFlag = true;                      ///< must be set
    int32_t m_SymRate = -1;                        ///< symbols/s; -1 the library's 27500000
    int32_t m_RollOff = KVAPI_MOD_ROLLOFF_DEFAULT; ///< KVAPI_MOD_ROLLOFF_ (0 is 0.35 as well)
    std::vector<KvDvbS2MisStream> m_Streams;
    int32_t m_NumStreams = 0;
    KvPlpInputPars m_PlpInputs[kMaxPlpInputs];

    KVAPI_RESULT CheckValidity() const;
};

// ---------------------------------------------------------------------------------------
// ISDB-T (type 12) and ISDB-Tmm (type 56). The signal's segments, bandwidth, FFT size and
// sub-channel are the KVAPI_MOD_ISDBT_ fields of m_ParXtra0 (KvModTypes.h); the codes
// below are those of the multiplexer's layers and TMCC.

/// KvIsdbtPars::m_BroadcastType.
enum : int32_t {
    KVAPI_ISDBT_BTYPE_TV = 0,      ///< television: 1, 3 or 13 segments
    KVAPI_ISDBT_BTYPE_SOUND1 = 1,  ///< sound broadcasting, 1 segment
    KVAPI_ISDBT_BTYPE_SOUND3 = 2,  ///< sound broadcasting, 3 segments
};

/// KvIsdbtPars::m_Mode.
enum : int32_t {
    KVAPI_ISDBT_MODE1 = 1,  ///< mode 1 (2K)
    KVAPI_ISDBT_MODE2 = 2,  ///< mode 2 (4K)
    KVAPI_ISDBT_MODE3 = 3,  ///< mode 3 (8K)
};

/// KvIsdbtPars::m_Guard.
enum : int32_t {
    KVAPI_ISDBT_GI_1_32 = 0,  ///< 1/32
    KVAPI_ISDBT_GI_1_16 = 1,  ///< 1/16
    KVAPI_ISDBT_GI_1_8 = 2,   ///< 1/8
    KVAPI_ISDBT_GI_1_4 = 3,   ///< 1/4
};

/// KvIsdbtLayerPars::m_Modulation.
enum : int32_t {
    KVAPI_ISDBT_DQPSK = 0,  ///< DQPSK
    KVAPI_ISDBT_QPSK = 1,   ///< QPSK
    KVAPI_ISDBT_QAM16 = 2,  ///< 16-QAM
    KVAPI_ISDBT_QAM64 = 3,  ///< 64-QAM
};

/// KvIsdbtLayerPars::m_CodeRate.
enum : int32_t {
    KVAPI_ISDBT_COD_1_2 = 0,  ///< 1/2
    KVAPI_ISDBT_COD_2_3 = 1,  ///< 2/3
    KVAPI_ISDBT_COD_3_4 = 2,  ///< 3/4
    KVAPI_ISDBT_COD_5_6 = 3,  ///< 5/6
    KVAPI_ISDBT_COD_7_8 = 4,  ///< 7/8
};

/// KvIsdbtLayerPars::m_TimeInterleave: the TMCC length code; depth I = 2^(code + 2 - mode).
enum : int32_t {
    KVAPI_ISDBT_TIL_NONE = 0,  ///< no time interleaving
    KVAPI_ISDBT_TIL_1 = 1,     ///< I = 4, 2, 1 in modes 1, 2, 3
    KVAPI_ISDBT_TIL_2 = 2,     ///< I = 8, 4, 2
    KVAPI_ISDBT_TIL_3 = 3,     ///< I = 16, 8, 4
    KVAPI_ISDBT_TIL_4 = 4,     ///< I = 32, 16, 8
};

/// Layer masks: KvIsdbtPars::m_DefaultLayers and the values of m_PidLayers.
enum : int32_t {
    KVAPI_ISDBT_LAYER_A = 1,  ///< layer A
    KVAPI_ISDBT_LAYER_B = 2,  ///< layer B
    KVAPI_ISDBT_LAYER_C = 4,  ///< layer C
};

struct KvIsdbtLayerPars
{
    int32_t m_NumSegments = 0;                   ///< 0..13; 0 the layer is absent
    int32_t m_Modulation = KVAPI_ISDBT_DQPSK;    ///< KVAPI_ISDBT_DQPSK .. _QAM64
    int32_t m_CodeRate = KVAPI_ISDBT_COD_1_2;    ///< KVAPI_ISDBT_COD_
    int32_t m_TimeInterleave = KVAPI_ISDBT_TIL_NONE;  ///< KVAPI_ISDBT_TIL_
    int32_t m_BitRate = 0;                       ///< bit/s, computed by ComputeRates
};

class KvIsdbtPars
{
public:
    /// The modulator assigns the packets of a plain TS to the layers; false: the input is
    /// a 204-byte broadcast TS already.
    bool m_Multiplex = false;
    bool m_ParsFilled = false;  ///< the layer parameters are present
    /// KVAPI_MOD_ISDBT_ fields: 13 segments, 6 MHz, the signal's own FFT, sub-channel 22.
    int32_t m_ParXtra0 = KVAPI_MOD_ISDBT_SEGM_13 | KVAPI_MOD_ISDBT_6MHZ | KVAPI_MOD_ISDBT_FFT_2048 |
                         (22 << KVAPI_MOD_ISDBT_SUBCH_SHIFT);
    int32_t m_BroadcastType = KVAPI_ISDBT_BTYPE_TV;  ///< KVAPI_ISDBT_BTYPE_
    int32_t m_Mode = 0;                  ///< KVAPI_ISDBT_MODE1 .. _MODE3 (0 not set)
    int32_t m_Guard = KVAPI_ISDBT_GI_1_32;  ///< KVAPI_ISDBT_GI_
    int32_t m_PartialReception = 0;      ///< 0 or 1: layer A is the one-segment layer
    int32_t m_Emergency = 0;             ///< 0 or 1: the emergency-alarm flag
    int32_t m_InfoPacketPid = 0;         ///< PID of the IIP, 0..0x1FFF
    int32_t m_DefaultLayers = 0;         ///< layer of the PIDs m_PidLayers lacks: 0 or one KVAPI_ISDBT_LAYER_
    int32_t m_Signal13Segments = 0;      ///< 0 or 1: an empty layer B announced as 12 segments
    KvIsdbtLayerPars m_Layers[3];        ///< layers A, B, C
    std::map<int, int> m_PidLayers;      ///< PID -> KVAPI_ISDBT_LAYER_ mask
    bool m_IsValid = false;              ///< set by a successful CheckValidity
    int32_t m_TsRate = 0;                ///< bit/s counted in 204-byte packets, computed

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

    int32_t m_Bandwidth = KVAPI_MOD_ISDBT_6MHZ;  ///< KVAPI_MOD_ISDBT_5MHZ .. _8MHZ
    int32_t m_SubChannel = 22;                   ///< 0..41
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
