// The modulation parameter set of one modulator output: the settings block with its
// owned standard record, the hardware description the channel fills at attach, and the
// prepared parameter blocks of the modulation library with every rate derived from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "KvFraction.h"
#include "KvModRecords.h"
#include "KvapiResult.h"

struct sigmd_mod_class;

namespace Kvapi {

/// A prepared library record: class, its parameter block and a frequency offset.
struct ModLibPars
{
    const sigmd_mod_class* m_pClass = nullptr;
    void* m_pPars = nullptr;
    int32_t m_FreqOffset = 0;  ///< Hz
};

class ModParsData
{
public:
    static constexpr int kNumCmChannels = 16;
    static constexpr int kMaxCmPaths = 32;
    static constexpr int kMaxRollOffCoefs = 64;

    ModParsData();
    ~ModParsData();
    ModParsData(const ModParsData&) = delete;
    ModParsData& operator=(const ModParsData&) = delete;

    int32_t m_ModType = -1;
    int32_t m_ParXtra0 = -1;
    int32_t m_ParXtra1 = -1;
    int32_t m_ParXtra2 = -1;
    void* m_pXtraPars = nullptr;  ///< owned record of m_ModType
    int32_t m_SfnMode = 0;
    int32_t m_SfnTimeOffset = 0;
    int32_t m_SfnAllowedTimeDiff = 5;
    int32_t m_SymRate = -1;
    int32_t m_TsRateNum = -1;
    int32_t m_TsRateDen = 1;
    bool m_CmEnable[kNumCmChannels] = {};
    KvCmPars m_CmPars[kNumCmChannels];
    bool m_CmNoiseEnable = false;
    double m_CmNoiseDb = 0.0;
    bool m_CustomRollOffEnable = false;
    std::vector<KvRollOffCoef> m_CustomRollOffCoefs;
    int32_t m_OutputLevel = -9999;
    double m_RfFreqHz = 0.0;
    uint8_t m_ModTag[12] = {};
    KvCidPars m_Cid;
    int32_t m_TxMode = 17;
    int32_t m_StuffMode = 0;

    /// Replaces type, record and extra parameters; resets the rates to the type's default.
    KVAPI_RESULT SetModControl(int type, int xtra0, int xtra1, int xtra2, const void* record);
    void FreeXtraPars();
    KVAPI_RESULT CheckValidity() const;

    /// The owned record as the type that the current type code stores, or null.
    template <class T> T* Rec() const { return static_cast<T*>(m_pXtraPars); }

    /// Annex code (extra parameter 0, low four bits).
    int Annex() const { return m_ParXtra0 & KVAPI_MOD_J83_MSK; }
    /// The stored TS rate reduced; 1/0 for a zero denominator.
    KvFraction TsRate() const;

    bool IsModTypeSet() const { return m_ModType != KVAPI_MOD_NONE; }
    bool IsDvbS() const { return m_ModType == KVAPI_MOD_DVBS || m_ModType == KVAPI_MOD_DVBS_ALT; }
    bool IsQamJ83() const;
    bool IsQamType() const { return m_ModType >= KVAPI_MOD_QAM4 && m_ModType <= KVAPI_MOD_QAM256; }
    /// 64- and 256-QAM, the constellations of annex B.
    bool IsQamBType() const { return m_ModType == KVAPI_MOD_QAM64 || m_ModType == KVAPI_MOD_QAM256; }
    bool IsQamA() const { return IsQamType() && Annex() == KVAPI_MOD_J83_A; }
    bool IsQamB() const { return IsQamBType() && Annex() == KVAPI_MOD_J83_B; }
    bool IsQamC() const { return IsQamType() && Annex() == KVAPI_MOD_J83_C; }
    bool IsQamAorC() const { return IsQamA() || IsQamC(); }
    bool IsDvbT() const { return m_ModType == KVAPI_MOD_DVBT; }
    bool IsAtsc() const { return m_ModType == KVAPI_MOD_ATSC; }
    bool IsDvbT2() const { return m_ModType == KVAPI_MOD_DVBT2; }
    bool IsIsdbT() const { return m_ModType == KVAPI_MOD_ISDBT; }
    bool IsIsdbt() const { return IsIsdbT(); }
    bool IsIsdbS() const { return m_ModType == KVAPI_MOD_ISDBS; }
    bool IsType36() const { return m_ModType == KVAPI_MOD_DVBS2; }
    bool IsDvbS2Mis() const { return m_ModType == KVAPI_MOD_DVBS2_MIS; }
    bool IsDtmb48() const { return m_ModType == KVAPI_MOD_DTMB; }
    bool IsDtmb49() const { return m_ModType == KVAPI_MOD_DTMB_SC; }
    bool IsDtmb() const { return IsDtmb48() || IsDtmb49(); }
    bool IsCmmb() const { return m_ModType == KVAPI_MOD_CMMB; }
    bool IsDvbT2Xtra() const { return m_ModType == KVAPI_MOD_T2MI; }
    bool IsDvbC2() const { return m_ModType == KVAPI_MOD_DVBC2; }
    bool IsDab() const { return m_ModType == KVAPI_MOD_DAB; }
    bool IsAtscMh() const { return m_ModType == KVAPI_MOD_ATSCMH; }
    bool IsIsdbTmm() const { return m_ModType == KVAPI_MOD_ISDBTMM; }
    bool IsType68() const { return m_ModType == KVAPI_MOD_DVBS2X; }
    bool IsAtsc3() const { return m_ModType == KVAPI_MOD_ATSC3; }
    bool IsIsdbS3() const { return m_ModType == KVAPI_MOD_ISDBS3; }
    bool IsDrm() const { return m_ModType == KVAPI_MOD_DRM; }
    bool IsAtsc3Stltp() const { return m_ModType == KVAPI_MOD_ATSC3_STLTP; }
    bool IsDvbS2Code() const { return m_ModType >= KVAPI_MOD_DVBS2_QPSK && m_ModType <= KVAPI_MOD_DVBS2_32APSK; }
    bool IsDvbS2xCode() const { return m_ModType >= KVAPI_MOD_S2X_QPSK_VLSNR && m_ModType <= KVAPI_MOD_S2X_256APSK_L; }
    bool IsDvbS2Family() const { return IsDvbS2Code() || IsDvbS2xCode(); }
    bool IsDvbS2X() const;
    bool IsDvbS2Plain() const { return !IsDvbS2X(); }
    bool IsDvbS2Psk() const
    {
        return (m_ModType == KVAPI_MOD_DVBS2_QPSK || m_ModType == KVAPI_MOD_DVBS2_8PSK) && !IsDvbS2X();
    }
    bool IsDvbS2Apsk() const
    {
        return (m_ModType == KVAPI_MOD_DVBS2_16APSK || m_ModType == KVAPI_MOD_DVBS2_32APSK) && !IsDvbS2X();
    }
    bool IsDvbS2XFramed() const;
    bool IsIqDirect() const
    {
        return m_ModType == KVAPI_MOD_IQDIRECT || m_ModType == KVAPI_MOD_IQ_SWMOD ||
               m_ModType == KVAPI_MOD_IQDIRECT_ALT;
    }
    bool IsOfdmType() const;
    bool HasSymbolRate() const;
    bool NeedsMultiStreamPath() const;
    bool IsSfnEnabled() const { return m_SfnMode != 0; }
    bool GetCmEnable(int ch) const { return ch >= 0 && ch < kNumCmChannels && m_CmEnable[ch]; }
    bool GetCmNoiseEnable() const { return m_CmNoiseEnable; }
    bool GetCidEnable() const { return m_Cid.m_Enable; }
    bool GetCustomRollOffEnable() const { return m_CustomRollOffEnable; }
    /// The type stores a record but holds none (a refused SetModControl).
    bool RecordMissing() const;
    /// The direct-IQ record's sample format, -1 without one.
    int IqSampleFormat() const;

private:
    KVAPI_RESULT CheckTypeRules() const;
    KVAPI_RESULT CheckSfn() const;
};

class ModPars
{
public:
    static constexpr int kMaxChannels = 4;

    ModPars();
    explicit ModPars(const ModParsData& data);
    virtual ~ModPars();
    ModPars(const ModPars&) = delete;
    ModPars& operator=(const ModPars&) = delete;

    // Hardware description, filled by the channel at attach.
    int32_t m_HwDataMode = -1;
    int32_t m_HwFormatCode = -1;
    int32_t m_HwExtra = 0;
    int32_t m_SfnModDelay = 0;
    int32_t m_HwTypeNumber = -1;
    int32_t m_HwSubType = -1;
    bool m_HwHasAd9789 = false;
    bool m_HwHasRollOff = false;
    int32_t m_LevelMax = -1;
    int32_t m_LevelRange = -1;
    int32_t m_LevelRangeDigital = -1;
    int32_t m_LevelStepSize = 0;
    bool m_HwFlag1 = false;
    bool m_HwFlag2 = false;
    int32_t m_HwIqFormats = 0;
    int32_t m_HwRateFigure = -1;
    int32_t m_SampRateHwAbsMax = -1;
    int32_t m_SampRateHwAbsMin = -1;
    int32_t m_SampRateHwMax = -1;
    int32_t m_SampRateHwMin = -1;
    int32_t m_SampRateSrcAbsMax = -1;
    int32_t m_SampRateSrcAbsMin = -1;
    int32_t m_SampRateSrcMax = -1;
    int32_t m_SampRateSrcMin = -1;
    /// The hardware modulates DVB-S and J.83 annexes A and C itself.
    bool m_HwHasModulator = false;

    ModParsData m_Data;

    // Settings
    KVAPI_RESULT SetModControl(int type, int xtra0, int xtra1, int xtra2, const void* record);
    KVAPI_RESULT GetModControl(int* type, int* xtra0, int* xtra1, int* xtra2, void** record) const;
    KVAPI_RESULT SetSymbolRate(int symRate);
    KVAPI_RESULT SetTsRate(const KvFraction& tsRate);
    KVAPI_RESULT SetMultiModConfig(int numChannels, int spacing);
    KVAPI_RESULT SetOutputLevel(int level);
    KVAPI_RESULT SetSfnControl(int mode, int offset);
    KVAPI_RESULT SetSfnAllowedTimeDiff(int diff);
    KVAPI_RESULT SetModTag(const char tag[12]);
    KVAPI_RESULT SetCustomRollOff(bool enable, const std::vector<KvRollOffCoef>& coefs);
    KVAPI_RESULT SetCidPars(const KvCidPars& cid);
    KVAPI_RESULT SetCmNoise(bool enable, double db);
    KVAPI_RESULT SetChannelModelling(bool enable, const KvCmPars& set, int ch);
    void ReleaseLibPars();

    // Queries
    void GetSfnControl(int* mode, int* offset) const;
    int GetTxPacketSize() const;
    bool IsSfnMode5() const { return m_Data.m_SfnMode == 5; }
    bool GetIsdbtFirstFlag() const;
    void GetIsdbtLayers(int out[16]) const;
    KVAPI_RESULT ComputeIsdbtFrameInfo(void* info) const;
    KVAPI_RESULT GetLibClass(const sigmd_mod_class** cls) const;
    int GetFilterType(bool ofdm) const;
    int GetQamFilterType() const;
    double GetLevelCorrection() const;
    KVAPI_RESULT CheckMultiChannel() const;
    bool NeedsLibModulation(const KvFraction& tsRate) const;
    bool NeedsRateConversion(const KvFraction& tsRate) const;
    bool UsesLibShaping() const;
    int NumChannels() const { return m_NumChannels; }
    int ChannelSpacing() const { return m_ChannelSpacing; }

    // Library parameters and rates
    KVAPI_RESULT PrepareLibPars();
    ModLibPars* GetLibPars();
    bool LibParsReady() const { return m_LibParsReady; }
    /// The TS rate of stream 0 as the parameters were prepared (types without a symbol rate).
    KvFraction LibTsRate() const { return m_LibTsRate; }
    int GetLibStreamCount();
    int GetLibOutputCount();
    KvFraction GetLibSampleRate();
    int GetBandwidth();
    int GetLibOutputUnitBits();
    KvFraction GetSymbolsPerTsBit();
    KvFraction GetSymbolRate();
    KvFraction GetOutputSampleRate();
    KvFraction GetTsRate(int stream);
    KvFraction GetTsByteRate(int stream);
    int SelectHwIqFormat();
    KVAPI_RESULT SetHwDataPath(bool useSoftware);
    bool UsesSwModEngine(const KvFraction& rate);
    /// How many translations have run (each preparation runs at least one).
    int TranslationCount() const { return m_Translations; }

    KVAPI_RESULT TranslateLibPars(ModLibPars& rec);

    /// Arrays the translation allocates inside one prepared block.
    struct LibArrays;

private:
    /// A scratch container with this one's modulation, channels, channel-0 modelling
    /// switch and TS rate, for rate questions that must not touch the prepared blocks.
    std::unique_ptr<ModPars> MakeScratch() const;
    void FreeArrays(int slot);
    void FreeMainHeapBlock();
    void ClearSubChannels();
    int SlotOf(const ModLibPars& rec) const;
    void* InternalArea() { return m_LibParsBuf; }
    KVAPI_RESULT TranslateStandard(ModLibPars& rec, int slot);

    bool m_LibParsReady = false;
    ModLibPars m_LibPars;
    alignas(std::max_align_t) unsigned char m_LibParsBuf[1024];
    ModLibPars m_SubChanLibPars[kMaxChannels];
    KvFraction m_LibTsRate{0, 1};
    int32_t m_NumChannels = 1;
    int32_t m_ChannelSpacing = 0;
    std::unique_ptr<LibArrays> m_Arrays[1 + kMaxChannels];
    std::vector<unsigned char> m_MainHeapBlock;
    std::vector<unsigned char> m_SubBlocks[kMaxChannels];
    int m_Translations = 0;

    friend class ModParsAreaCheck;
};

// Code conversions from record and extra-parameter codes to the library's enumerations;
// -1 for codes outside their tables.
int ConvDvbSCodeRate(int code);
int ConvDvbTCodeRate(int code);
int ConvDvbTConstellation(int code);
int ConvDvbTGuard(int code);
int ConvDvbTInterleaving(int code);
int ConvDvbTMode(int code);
int ConvDvbTHierarchy(int code);
int ConvDvbTIndicators(int word);
int ConvBandwidthMhz(int code);
int ConvS2Pilots(int code);
int ConvS2RollOff(int code);
int ConvS2Framing(int code);
int ConvS2FramingPar(int code);
int ConvAtscVsbMode(int xtra0);
int ConvCmmbBandwidth(int code);
int ConvQamConstellation(int type);
int ConvQamBConstellation(int type);
int ConvQamBInterleaving(int xtra1);
int ConvIsdbtBandwidth(int word);
int ConvIsdbtSegments(int word);
int ConvIsdbtMode(int word);

} // namespace Kvapi
