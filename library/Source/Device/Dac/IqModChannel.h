// The modulator control of the I/Q modulator ports of type 5807: a chain of FPGA blocks
// (DMA ring, burst and DDR FIFOs, unpacker, clock-domain crossings, channel FIR, gain and
// test signals, noise, up-sampler, SFN sync, JESD link), its AD9163 DAC, three 6-bit step
// attenuators and the board IO with the RF switch.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Device/Dac/Ad9163Ctrl.h"
#include "Device/Hal/IModControl.h"
#include "Device/Hal/RfCalGrid.h"
#include "KvFraction.h"

namespace Kvapi {

class Device;
class KvAf;
class KvPalBURSTFIFO_Tx;
class KvPalCDMAC_Tx;
class KvPalDDRFIFO_Tx;
class KvProxyATTNCTRL_5807;
class KvProxyDATACDC;
class KvProxyIO_5807;
class KvProxyIQFIR;
class KvProxyIQJESD;
class KvProxyIQMISC;
class KvProxyIQNOISE;
class KvProxyIQSYNC;
class KvProxyIQUNPCK;
class KvProxyIQUP;
class KvProxySPIM;

/// One table-property request: (capacity in entries, entries out, entry count out).
using IqModTableReader = std::function<KVAPI_RESULT(int capacity, std::vector<KvTableEntry>& entries, int& count)>;

/// Three attenuator steps of 0.5 dB.
struct IqModAttenSteps
{
    int m_First = 0;
    int m_Second = 0;
    int m_Third = 0;
};

/// An NCO increment rate / 250 MHz x 2^31 (x 2^32 doubled): integer part and fraction.
struct IqModNcoIncrement
{
    uint32_t m_Integer = 0;
    uint32_t m_FracNum = 0;
    uint32_t m_FracDen = 0;
};

/// What the SFN delay computation gives, in ns (coarse in 4 ns steps) and NCO phase.
struct IqModSfnDelays
{
    int64_t m_MinNs = 0;
    int64_t m_CoarseNs = 0;
    uint32_t m_Phase = 0;
};

class IqModChannel : public IModControl
{
public:
    static constexpr int MaxFifoSize = 64 * 1024 * 1024;
    static constexpr int RingSize = 0x4000000;
    static constexpr int32_t UnityGain = 0x10000;

    IqModChannel(Device* device, int port);
    ~IqModChannel() override;

    KVAPI_RESULT Init() override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetTransferSize(int& size) override;
    KVAPI_RESULT GetFirCoefs(IndexedValue* items, int count) override;
    KVAPI_RESULT GetIqPacking(int& code) override;
    KVAPI_RESULT GetIqMute(bool& first, bool& second) override;
    KVAPI_RESULT GetRfFrequency(double& hz) override;
    KVAPI_RESULT GetSampleRate(KvFraction& rate) override;
    KVAPI_RESULT GetOutputFlag(bool& flag) override;
    KVAPI_RESULT GetTable(int port, int key, const char* name, KvTableEntry*& table, int& capacity,
                          int& count) override;
    KVAPI_RESULT GetTxControl(int& state) override;
    KVAPI_RESULT GetFifoLoad(int& bytes) override;
    KVAPI_RESULT GetFifoSize(int& bytes) override;
    KVAPI_RESULT GetMaxFifoSize(int& bytes) override;
    KVAPI_RESULT GetFlags(int& status, int& latched) override;
    bool IsOutputOn() override;
    KVAPI_RESULT SetRawLevelSettings(int kind, const RawLevelSettings* settings) override;
    KVAPI_RESULT SetFirCoefs(const IndexedValue* items, int count) override;
    KVAPI_RESULT SetIqPacking(int code) override;
    KVAPI_RESULT SetIqMute(bool first, bool second) override;
    KVAPI_RESULT SetOutputLevel(double maxLevel, double level, double offset,
                                double freqMhz) override;
    KVAPI_RESULT SetRfFrequency(double hz) override;
    KVAPI_RESULT SetTestMode(int group, int mode) override;
    KVAPI_RESULT SetSampleRate(const KvFraction* rate) override;
    KVAPI_RESULT SetNoise(int mode, double level, double offset) override;
    KVAPI_RESULT SetOutputFlag(bool flag) override;
    KVAPI_RESULT SetSfnDelayOverride(int64_t delay, int64_t& fixed) override;
    KVAPI_RESULT SetTxControl(int state, int reserved) override;
    KVAPI_RESULT SetFifoSize(int bytes) override;
    KVAPI_RESULT SetTxMode(int mode, int stuffing) override;
    KVAPI_RESULT SetSfnTimeOffset(int value) override;
    KVAPI_RESULT ApplySfnDelay(int extraNs) override;
    KVAPI_RESULT SetSfnMode(int mode) override;
    KVAPI_RESULT GetSfnMinDelay(const KvFraction* rate, int& ns) override;
    KVAPI_RESULT SetSfnParams(int mode, const KvFraction* rate, int delayNs) override;
    KVAPI_RESULT ClearSfnFlags(unsigned flags) override;
    KVAPI_RESULT GetSfnStatus(int& inSync, int& errors) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT Write(const uint8_t* data, int length, int* written) override;

    /// The port's highest level (0.1 dBm) for the frequency and selector, or a failure code.
    int GetLevelMax(double freqMhz, unsigned selector);
    KVAPI_RESULT GetIoStatusFlag(int& flag);
    KVAPI_RESULT Unsupported(int, int, int) { return KVAPI_E_NOT_SUPPORTED; }
    /// Acquires (true) or releases the DAC's SPI master "DAC_CTRL" by name.
    KVAPI_RESULT DacExclusiveAccess(const char* name, bool acquire);
    /// Whether the port's DMA path is free to host a control (no object needed).
    static KVAPI_RESULT IsSupportedOnPort(Device* device, int portIndex);
    /// The table property of the port through the device's property block; the table is an
    /// array of new[] that may be replaced by a larger one.
    static KVAPI_RESULT GetTableOf(Device* device, int portIndex, const char* name,
                                   KvTableEntry*& table, int& capacity, int& count);
    /// The grow-and-retry read: a request for the capacity (1 without a table); when the
    /// table is larger, the caller's array is dropped and one request for the reported size
    /// follows. On success the entries are in the table (a new array when there was none).
    static KVAPI_RESULT ReadTable(const IqModTableReader& read, KvTableEntry*& table, int& capacity,
                                  int& count);

    /// Spreads a (0.01 dB, >= 0) over the attenuators; the steps come back as multiples of 50.
    static IqModAttenSteps SplitAttenuation(int a);
    static IqModNcoIncrement ComputeNcoIncrement(KvFraction rate, bool doubled);
    /// The filter chain's latency in ps for phase value v and NCO integer part n.
    static int64_t SfnFilterDelayPs(const KvFraction& rate, int64_t v, int64_t n);
    KVAPI_RESULT ComputeSfnDelays(int mode, const KvFraction& rate, int extraNs,
                                  int requestedNs, IqModSfnDelays& out);
    KVAPI_RESULT SetOutputLevelUncal(double maxLevel, double level);
    KVAPI_RESULT SetTestSignalPath(bool on);

    // State read back by tests and the output channel.
    bool RfCalValid() const { return m_RfCalValid; }
    bool HasDacCtrl() const { return m_DacCtrl != nullptr; }
    double SccPwr() const { return m_SccPwr; }
    double IccPwr() const { return m_IccPwr; }
    int LevelRange() const { return m_LevelRange; }
    bool TestSignal() const { return m_TestSignal; }
    int SfnDelay() const { return m_SfnDelay; }

private:
    KVAPI_RESULT CreateAfs();
    KVAPI_RESULT GetPals();
    KVAPI_RESULT ReadPowerCoefs();
    KVAPI_RESULT ReadPowerCoef(const char* stem, double& out);
    KVAPI_RESULT LoadRfCal();
    KVAPI_RESULT StartState();
    void ReleaseAfs();
    void ClearPals();
    KVAPI_RESULT FailInit(KVAPI_RESULT r);

    KVAPI_RESULT IdleToHold();
    KVAPI_RESULT HoldToSend();
    KVAPI_RESULT SendToHold();
    KVAPI_RESULT HoldToIdle();

    int m_Port;
    Device* m_Device;
    std::unique_ptr<Ad9163Ctrl> m_DacCtrl;
    std::unique_ptr<KvAf> m_AfDacSpi;
    KvProxySPIM* m_DacSpi = nullptr;
    std::unique_ptr<KvAf> m_AfSfnCtrl;
    KvProxyIQSYNC* m_IqSync = nullptr;
    KvProxyDATACDC* m_TimeStamp = nullptr;
    std::unique_ptr<KvAf> m_AfIqModChan;
    KvProxyIQFIR* m_IqFir = nullptr;
    KvProxyIQJESD* m_IqJesd = nullptr;
    KvProxyIQMISC* m_IqMisc = nullptr;
    KvProxyIQNOISE* m_IqNoise = nullptr;
    KvProxyDATACDC* m_IqDataPath = nullptr;
    KvProxyIQUNPCK* m_IqUnpck = nullptr;
    KvProxyIQUP* m_IqUp = nullptr;
    std::unique_ptr<KvAf> m_AfIo;
    KvProxyIO_5807* m_Io = nullptr;
    std::unique_ptr<KvAf> m_AfAttnCtrl;
    KvProxyATTNCTRL_5807* m_AttnCtrl = nullptr;
    std::unique_ptr<KvAf> m_AfDma;
    KvPalCDMAC_Tx* m_TxDma = nullptr;
    KvPalBURSTFIFO_Tx* m_BurstFifo = nullptr;
    KvPalDDRFIFO_Tx* m_DdrFifo = nullptr;
    int m_FifoSize = MaxFifoSize;
    int m_TxControl = KVAPI_TXCTRL_IDLE;
    KvFraction m_SampleRate{0, 1};
    int m_IqPacking = -1;
    bool m_TestSignal = false;
    double m_SccPwr = 0;
    double m_IccPwr = 0;
    bool m_RfCalValid = false;
    int m_LevelRange = 0;
    bool m_OutputOn = false;
    RfCalGrid m_RfCalLoss;
    RfCalGrid m_RfCalAttn;
    int32_t m_SfnRef2 = 0;
    int32_t m_SfnRef1 = 0;
    int32_t m_SfnRef80 = 0;
    int64_t m_SfnHwDelay = 0;
    int64_t m_SfnFwDelay = 0;
    int64_t m_SfnDelayOverride = -1;
    int m_SfnMode = 0;
    int m_SfnDelay = 0;
    KvFraction m_SfnRate{0, 1};
};

/// The port's "MOD_LEVEL_MAX" (0.1 dBm) less 70 above 1000 MHz, or the look-up's failure.
int IqModLevelMaxForFreq(const Device* device, int portIndex, double freqMhz);
/// Selector 0 or 1: IqModLevelMaxForFreq; any other selector 0.
int IqModLevelMax(const Device* device, int portIndex, double freqMhz, unsigned selector);

} // namespace Kvapi
