// The modulator control of the I/Q modulator port of a new-generation 5062: the DMA ring
// and burst FIFO of "AF_DMA", and in "AF_IQMODCHAN" the channel FIR, the gain, mute and
// test-signal block, the AD9789 interface and the SPI masters "RF_DAC" (the DAC's
// registers) and "GAIN_CTRL" (the board's 12-bit gain word).
#pragma once

#include <cstdint>

#include "Device/Dac/Ad9789Ctrl.h"
#include "Device/Hal/IModControl.h"
#include "KvFraction.h"
#include "Proxy/Af/KvAf.h"

namespace Kvapi {

// Forward declarations are enough because the class holds these types only through pointers. KvAf
// and Ad9789Ctrl are members by value, so their headers must be included.
class Device;
class KvPalBURSTFIFO_Tx;
class KvPalCDMAC_Tx;
class KvProxyAD9789ITF;
class KvProxyIQFIR;
class KvProxyIQMISC;
class KvProxySPIM;

class IqModChannel_Bb2 : public IModControl
{
public:
    // In bytes: 16 * 1024 * 1024 = 16777216, which fits an int. m_FifoSize starts at this value,
    // not at zero.
    static constexpr int MaxFifoSize = 16 * 1024 * 1024;

    IqModChannel_Bb2(Device* device, int port);
    ~IqModChannel_Bb2() override;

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
    KVAPI_RESULT SetTxControl(int state, int reserved) override;
    KVAPI_RESULT SetFifoSize(int bytes) override;
    KVAPI_RESULT SetTxMode(int mode, int stuffing) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT Write(const uint8_t* data, int length, int* written) override;

    bool TestSignal() const { return m_TestSignal; }
    // The reference points into this object, so it is valid only while the channel lives; being
    // const, it gives no way to change the DAC control.
    const Ad9789Ctrl& DacCtrl() const { return m_DacCtrl; }

private:
    KVAPI_RESULT AbortInit(KVAPI_RESULT r);
    KVAPI_RESULT Close();
    KVAPI_RESULT ClaimAfs();
    KVAPI_RESULT GetPals();
    KVAPI_RESULT SetTestSignalPath(bool on);
    KVAPI_RESULT LeaveIdle();
    KVAPI_RESULT StartSending();
    KVAPI_RESULT StopSending();
    KVAPI_RESULT EnterIdle();
    KVAPI_RESULT SetDigitalGain(double db);
    KVAPI_RESULT SetRfMode(int mode);
    // Reads only m_Initialised, which starts false, so a channel that was merely constructed is
    // not ready.
    bool Ready() const { return m_Initialised; }

    int m_Port;
    // A plain pointer: storing it takes no reference by itself, and a Device deletes itself when
    // Release brings its count to 0.
    Device* m_Device;
    bool m_ExclAccess = false;
    bool m_Initialised = false;
    // Members are destroyed in reverse order of declaration: m_DacCtrl first, then m_AfIqModChan,
    // then m_AfDma. The raw pointers between them free nothing by themselves; they start null, so
    // one that has not been fetched yet can be recognised.
    KvAf m_AfDma;
    KvPalCDMAC_Tx* m_TxDma = nullptr;
    KvPalBURSTFIFO_Tx* m_BurstFifo = nullptr;
    KvAf m_AfIqModChan;
    KvProxyIQFIR* m_IqFir = nullptr;
    KvProxyIQMISC* m_IqMisc = nullptr;
    KvProxyAD9789ITF* m_DacItf = nullptr;
    KvProxySPIM* m_DacSpi = nullptr;
    KvProxySPIM* m_GainCtrlSpi = nullptr;
    Ad9789Ctrl m_DacCtrl;
    int m_FifoSize = MaxFifoSize;
    // Starts idle, in step with m_OutputOn and m_TestSignal, which start false.
    int m_TxControl = KVAPI_TXCTRL_IDLE;
    double m_RfFreq = 0;
    // Starts as 0/1, a well-formed zero, because a denominator of 0 could not be calculated with.
    KvFraction m_SampleRate{0, 1};
    bool m_OutputOn = false;
    bool m_TestSignal = false;
};

} // namespace Kvapi
