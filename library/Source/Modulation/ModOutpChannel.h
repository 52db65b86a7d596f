// The output channel of a modulator port: the modulation parameters of the port, the
// choice between the port's own modulator and host modulation, and the programming of
// rates, RF, level and SFN through the port's modulator control, its DACs or the HAL.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Channel/Base/NonIpOutpChannel.h"
#include "Device/Dac/Ad9129Ctrl.h"
#include "Device/Dac/Ad9789Ctrl.h"
#include "Device/Hal/IModControl.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvFraction.h"
#include "Modulation/ModChannelCreate.h"
#include "Modulation/ModPars.h"
#include "Modulation/SwModEngine.h"

namespace Kvapi {

class Device;
class IqModChannel;
class Kvu742ModControl;

/// One level-calibration curve: (MHz, correction in 0.01 dB) points and the curve's offset.
struct FreqCompTable
{
    struct Point
    {
        int32_t m_Freq;
        int32_t m_Corr;
    };
    std::vector<Point> m_Points;
    int32_t m_Offset = 0;

    /// The low words of each entry's key and value.
    void Set(const KvTableEntry* entries, int count, int offset);
};

class ModOutpChannel : public NonIpOutpChannel
{
public:
    explicit ModOutpChannel(int port);
    ~ModOutpChannel() override;

    KVAPI_RESULT Attach(Device* device) override;

    // Capabilities.
    bool IsModTypeSupported() const;
    bool IsSfnIqSupported() const;

    // Port operations.
    using NonIpOutpChannel::SetIoConfig;
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0, int64_t par1) override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetTxHalValue(int* value);
    KVAPI_RESULT GetFifoSize(int* bytes) override;
    KVAPI_RESULT GetMaxFifoSize(int* bytes) override;
    KVAPI_RESULT GetDefaultFifoSize(int* bytes) override;
    KVAPI_RESULT GetFlags(int* status, int* latched) override;
    KVAPI_RESULT SetFifoSize(int bytes) override;
    KVAPI_RESULT SetTsRateRatio(int a, int b) override;
    KVAPI_RESULT GetModLimit(int id, int* value) override;
    KVAPI_RESULT GetModLimitForPars(int id, const ModParsData& pars, int* value) override;
    /// With a HAL its property request, else the built-in table.
    KVAPI_RESULT GetModProperty(const char* name, int64_t& value);

    // Modulation parameters.
    KVAPI_RESULT SetModControl(int type, int xtra0, int xtra1, int xtra2) override;
    KVAPI_RESULT SetModControlWithPars(int type, int xtra0, int xtra1, int xtra2, const void* record);
    KVAPI_RESULT SetModControlIsdbs(const KvIsdbsPars& p) override;
    KVAPI_RESULT SetModControlIsdbs3(const KvIsdbs3Pars& p) override;
    KVAPI_RESULT SetModControlIsdbt(const KvIsdbtPars& p) override;
    KVAPI_RESULT SetModControlType72(const KvAtsc3StltpPars& p) override;
    KVAPI_RESULT SetModControlCmmb(const KvCmmbPars& p) override;
    KVAPI_RESULT SetModControlDrm(const KvDrmPars& p) override;
    KVAPI_RESULT SetModControlDvbC2(const KvDvbC2Pars& p) override;
    KVAPI_RESULT SetModControlDvbS2Mis(const KvDvbS2MisPars& p) override;
    KVAPI_RESULT SetModControlDvbS2(const KvDvbS2ModPars& p) override;
    KVAPI_RESULT SetModControlDvbT(const KvDvbTPars& p) override;
    KVAPI_RESULT SetModControlDvbT2(const KvDvbT2Pars& p) override;
    KVAPI_RESULT SetModControlIq(const KvIqDirectPars& p) override;
    KVAPI_RESULT GetModControl(int* type, int* xtra0, int* xtra1, int* xtra2, const void** record) override;
    KVAPI_RESULT SetCidPars(KvCidPars& cid) override;
    KVAPI_RESULT SetMultiModConfig(int channels, int spacing) override;
    KVAPI_RESULT SetModTag(const uint8_t* tag) override;
    KVAPI_RESULT SetChannelModelling(bool enable, const KvCmPars& set) override;
    KVAPI_RESULT SetChannelModellingNoise(bool enable, double db);
    KVAPI_RESULT SetCustomRollOff(bool enable, const std::vector<KvRollOffCoef>& coefs) override;
    /// The engine's raw-sample dump (null: none).
    KVAPI_RESULT SetChannelOption(std::FILE* dump);
    /// The dump of the engine's ISDB-T multiplexer on stream 0 (null: none).
    KVAPI_RESULT SetSwModOption(std::FILE* dump);

    // Transmit control.
    KVAPI_RESULT SetTxControl(int state) override;
    KVAPI_RESULT GetTxControl(int* state) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetTxMode(int mode, int stuffing) override;
    KVAPI_RESULT GetTxMode(int* mode, int* stuffing) override;
    KVAPI_RESULT SetTxPolarity(int) override { return KVAPI_E_NOT_SUPPORTED; }

    // Rates and RF.
    using NonIpOutpChannel::SetTsRateBps;
    using NonIpOutpChannel::GetTsRateBps;
    KVAPI_RESULT SetTsRateBps(const KvFraction& rate) override;
    KVAPI_RESULT SetTsRateBps(int bps) override;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    KVAPI_RESULT SetRfControl(double hz) override;
    KVAPI_RESULT GetRfControl(double* hz, int* locked) override;
    KVAPI_RESULT CheckSampleRate(KvFraction& rate);
    KVAPI_RESULT ProgramSampleRate(const KvFraction& rate, bool twice);
    KVAPI_RESULT ApplyRates();
    KVAPI_RESULT ProgramRfFrequency(double hz);

    // Level, noise and RF modes.
    KVAPI_RESULT SetOutputLevel(int level) override;
    KVAPI_RESULT GetOutputLevel(int* level) override;
    KVAPI_RESULT SetSnr(int mode, int snr) override;
    KVAPI_RESULT SetRfMode(int value) override;
    KVAPI_RESULT SetRfModeItem(int selector, int value) override;
    int GetMaxOutputLevel(ModPars& pars);
    KVAPI_RESULT ApplyOutputLevel(bool clamp);

    // Data path and status.
    using NonIpOutpChannel::GetFifoLoad;
    using NonIpOutpChannel::Write;
    KVAPI_RESULT Write(const uint8_t* data, int bytes) override;
    KVAPI_RESULT GetFifoLoad(int* load) override;
    KVAPI_RESULT WriteStream(const uint8_t* data, int bytes, int stream);
    KVAPI_RESULT WriteTimed(const uint8_t* data, int bytes, int num, int den);
    KVAPI_RESULT GetStreamFifoLoad(int* load, int stream);
    KVAPI_RESULT GetSwModBufferStatus(bool* engine, int* a, int* b, int* c) override;
    KVAPI_RESULT GetSwModBufferStatusNow(bool* engine, int* a, int* b, int* c, int* d) override;

    // Internal operations (the public channel's internal extension).
    KVAPI_RESULT SetRfControlInt(int64_t hz, int mode) override;
    KVAPI_RESULT SetAttenuators(int count, const int* values) override;
    KVAPI_RESULT SetAttenuators2(int first, int second) override;
    KVAPI_RESULT SetIqCorrection(bool enable, int a, int b, int c, int d) override;
    KVAPI_RESULT SetHwSelect(bool flag, int value) override;
    KVAPI_RESULT GetHwInfo(int selector, int* value) override;
    KVAPI_RESULT IqModQuery(int a, int b, int c) override;
    KVAPI_RESULT IqModSetData(const uint8_t* data, int value) override;
    KVAPI_RESULT IqModExchange(int a, int b, int c) override;
    KVAPI_RESULT SetTxControlNoFlush(int state) override;

    // Filters and data path.
    KVAPI_RESULT LoadFilterTables();
    KVAPI_RESULT ProgramRollOffFilter();
    KVAPI_RESULT ProgramDataPath();
    KVAPI_RESULT LoadFilter(int n, const std::vector<IndexedValue>& items);
    KVAPI_RESULT LoadShapingFilter(int format, int extra, double gain, bool invert, bool apsk);
    /// The mapper's constellation gain and inversion for the settings and device type.
    void MapperGain(double& gain, bool& invert) const;
    const std::map<int, std::vector<IndexedValue>>& RollOffFilters() const { return m_RollOffFilters; }

    // SFN and status.
    KVAPI_RESULT SetSfnControl(int mode, int offset) override;
    KVAPI_RESULT GetSfnControl(int* mode, int* offset) override;
    KVAPI_RESULT SetSfnAllowedTimeDiff(int value) override;
    KVAPI_RESULT GetSfnTimeDiff(int* value) override;
    KVAPI_RESULT GetSfnInfo(const KvFraction& time, int* value) override;
    KVAPI_RESULT GetSfnDelay(int* delay) override;
    KVAPI_RESULT GetSfnStatus(int* status, int* errors) override;
    KVAPI_RESULT ClearSfnFlags() override;
    KVAPI_RESULT ComputeSfnDelay();
    /// The 742's hardware-modulator answer for the OFDM family, else the IQ flag.
    bool GetModHwStatus() const;

    // Read by tests and the public layer.
    ModPars& Pars() { return m_ModPars; }
    const ModPars& Pars() const { return m_ModPars; }
    SwModEngine& Engine() { return m_SwMod; }
    IModControl* Control() const { return m_ModControl.get(); }
    int ModPath() const { return m_ModPath; }
    int RfPllKind() const { return m_RfPllKind; }
    int SymSampGen() const { return m_SymSampGen; }
    bool Attached() const { return m_Attached; }
    int FreqLimit(int id) const;
    const std::vector<FreqCompTable>& CompTables() const { return m_CompTables; }
    const FreqCompTable& MainCompTable() const { return m_MainCompTable; }
    KvFraction HwSampleRate() const { return m_HwSampleRate; }
    int RfClkSel() const { return m_RfClkSel; }

protected:
    bool Cap(int index) const { return m_Link.m_Caps.Has(index); }
    bool IsIdle() const { return m_TxControl == KVAPI_TXCTRL_IDLE; }
    /// TX_SFN and SFN switched on.
    KVAPI_RESULT SfnOnChecks() const;
    /// The path, deciding an undecided one from the parameters.
    bool OnEnginePath();
    KVAPI_RESULT ReadPortLimit(int id, int32_t& value);
    KVAPI_RESULT ReadCompTables();
    KVAPI_RESULT ReadPropertyTable(const char* name, int& count);
    KVAPI_RESULT ProgramDataPathHal(bool skipExtra);
    /// The 5394's RF made by its DAC's NCO; mode -2 chooses the DAC mode for the frequency.
    KVAPI_RESULT ProgramDacRf(double hz, int mode);
    KVAPI_RESULT ApplyTxControl(int state);
    KVAPI_RESULT StartModulation();
    KVAPI_RESULT HwSetTxControl(int state);
    KVAPI_RESULT HwClearFlags(int flags);
    KVAPI_RESULT HwSetFifoSize(int bytes);
    KVAPI_RESULT ProgramOutputLevel(int level, int max, double factor, double freqMhz);
    KVAPI_RESULT ProgramNoise(int mode, int snr);
    int LevelOffset(const ModParsData& pars) const;
    /// The two-dimensional calibration at a frequency and level key; lo and hi (MHz, -1
    /// none) keep the interpolation window inside a DAC band.
    double Calibration(double freqMhz, double key, double lo = -1, double hi = -1) const;
    /// The level through the 5394's own DAC: three attenuators and a digital gain, or the
    /// fine-level setting of firmware variant 1.
    KVAPI_RESULT ProgramDacLevel(int level, int max, double factor, double freqMhz);

    ModPars m_ModPars;
    int32_t m_ModPath = 0;
    SwModEngine m_SwMod;
    int32_t m_FifoSize = -1;
    Ad9789Ctrl m_Ad9789;
    Ad9129Ctrl m_Ad9129;
    bool m_HasAdjLevel = false;
    bool m_UseAd9129 = false;
    bool m_HasAd9789 = false;
    bool m_HasSelIntpol = false;
    bool m_HasProgIntpol = false;
    bool m_HasSymIqMapping = false;
    int32_t m_SymSampGen = 0;
    int32_t m_FreqAbsMax = 0, m_FreqAbsMin = 0, m_FreqMax = 0, m_FreqMin = 0;
    int32_t m_RfPllKind = 0;
    bool m_HasHwSelect = false;
    bool m_OneAttn = false, m_TwoAttn = false, m_ThreeAttn = false;
    bool m_FwVariant1Level = false;
    bool m_HasVga = false;
    bool m_IqCapable = false;
    int32_t m_RfClkSel = IOCONFIG_RFCLKINT;
    bool m_CalFromVpd = false;
    std::vector<KvTableEntry> m_TableBuf;
    std::vector<FreqCompTable> m_CompTables;
    FreqCompTable m_MainCompTable;
    std::unique_ptr<IModControl> m_ModControl;
    IqModChannel* m_IqMod = nullptr;        // m_ModControl as the 5807's control
    Kvu742ModControl* m_Kvu742 = nullptr;   // m_ModControl as the 742's control
    bool m_Attached = false;
    std::map<int, std::vector<IndexedValue>> m_RollOffFilters;
    int32_t m_NoiseMode = 0;
    int32_t m_Snr = 0;
    int32_t m_RfMode = 0;
    int32_t m_SpecInv = 0;
    KvFraction m_HwSampleRate{6875000, 1};
    bool m_HwFifo = false;
    bool m_Is5062Bb2 = false;
    std::unique_ptr<SwModDeviceClock> m_Clock;
};

} // namespace Kvapi
