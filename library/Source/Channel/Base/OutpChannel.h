// The implementation base of every transmit channel of the classic device model, the
// output counterpart of InpChannel: the port (ChannelPort), an implementation lock that the
// public output channel takes around FIFO and configuration changes, the port's IO
// configuration, and KVAPI_E_NOT_SUPPORTED, touching nothing, for what a derived class does
// not override.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Channel/Base/ChannelPort.h"
#include "KvCaps.h"
#include "KvChannelCodes.h"
#include "KvFraction.h"
#include "KvModRecords.h"
#include "KvapiResult.h"
#include "Xp/Threads/IXpMutex.h"

namespace Kvapi {

class Device;
class IpPars;
class KvPcieProxyCORE;

class OutpChannel
{
public:
    explicit OutpChannel(int port) : m_Link(port) {}
    virtual ~OutpChannel();
    OutpChannel(const OutpChannel&) = delete;
    OutpChannel& operator=(const OutpChannel&) = delete;

    virtual KvCaps GetCaps() { return m_Link.m_Caps; }
    virtual int GetPortCount() { return m_Link.m_PortCount; }
    virtual bool HasCoreProxy() { return GetCoreProxy() != nullptr; }
    virtual KvPcieProxyCORE* GetCoreProxy() { return m_Link.m_CoreProxy.get(); }
    virtual KVAPI_RESULT GetFailsafeAlive(bool*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetFailsafeConfig(bool*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    /// A non-zero second argument is refused.
    virtual KVAPI_RESULT GetFifoLoad(int* load, int second);
    virtual KVAPI_RESULT GetIoConfig(int group, int* value, int* subValue, int64_t* par0,
                                     int64_t* par1);
    virtual KVAPI_RESULT GetIoConfig(IoConfigRecord* records, int count);
    virtual KVAPI_RESULT GetSpiClock(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT QueryPortState(int*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    /// The integer rate over 1; 0/1 when it cannot be read.
    virtual KVAPI_RESULT GetTsRateBps(KvFraction* rate);
    virtual KVAPI_RESULT Attach(Device* device);
    virtual KVAPI_RESULT CheckNotRemoved() { return m_Link.m_Events.Check(); }
    virtual KVAPI_RESULT SetFailsafeAlive() { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetFailsafeConfig(bool, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetDefaultFifoSize();
    virtual KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0,
                                     int64_t par1);
    virtual KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count);
    virtual KVAPI_RESULT SetSpiClock(int) { return KVAPI_E_NOT_SUPPORTED; }
    /// The rate rounded to the nearest integer, halves away from zero.
    virtual KVAPI_RESULT SetTsRateBps(const KvFraction& rate);
    /// Polls the FIFO load every 10 ms until it is at most the pending-bytes threshold.
    virtual KVAPI_RESULT WaitFifoEmpty();
    /// The length as low and high word; a high word is refused.
    virtual KVAPI_RESULT Write(const uint8_t* buffer, uint32_t low, uint32_t high);
    virtual KVAPI_RESULT WriteEx(const uint8_t*, int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT ReadRegister(int offset, uint32_t* value);
    virtual KVAPI_RESULT ReadRegisterField(int offset, uint32_t mask, int shift,
                                           uint32_t* value);
    virtual KVAPI_RESULT WriteRegister(int offset, uint32_t value);
    virtual KVAPI_RESULT WriteRegisterField(int offset, uint32_t mask, int shift,
                                            uint32_t value);
    virtual KVAPI_RESULT ReadLoopBackData(uint8_t* buffer, int length);
    virtual KVAPI_RESULT SetLoopBackMode(int on);
    virtual KVAPI_RESULT ClearFlags(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetMaxPendingBytes(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetExtTsRateBps(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetFifoLoad(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetFifoSize(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetMaxFifoSize(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetDefaultFifoSize(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetFlags(int*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetTsRateBps(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetTxControl(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetTxMode(int*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT LedControl(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT Reset(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetFifoSize(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTxJitter(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTxPacketDrop(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetSpiOption(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTsRateBps(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTsRateRatio(int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetInternalTxOption(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTxSignalOption(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTxControl(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTxMode(int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTxPolarity(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT Write(const uint8_t*, int) { return KVAPI_E_NOT_SUPPORTED; }
    // IP outputs; the modulator operations come with the modulation channels.
    virtual KVAPI_RESULT GetIpPars(IpPars*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetIpPars(const IpPars*) { return KVAPI_E_NOT_SUPPORTED; }
    /// Impairment emulation of the IP outputs: a random delay of up to maxMs, and every
    /// n-th media, row-FEC and column-FEC packet dropped (0: off).
    virtual KVAPI_RESULT SetTxJitter(int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTxPacketDrop(int, int, int) { return KVAPI_E_NOT_SUPPORTED; }
    /// Raw entries and frames of the network outputs, and their port switch.
    virtual KVAPI_RESULT WriteRawFrame(const uint8_t*, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SendRawPacket(const uint8_t*, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetPortOption(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetFifoLoadByTime(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT WriteSdiFrames(const uint8_t*, int) { return KVAPI_E_NOT_SUPPORTED; }

    // Modulator outputs: modulation parameters, RF, level and sample rate.
    virtual KVAPI_RESULT SetSampleRate(const KvFraction&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetModLimit(int, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetModLimitForPars(int, const ModParsData&, int*) { return KVAPI_E_NOT_SUPPORTED; }
    /// Engine in use, then three (four for the Now form) buffer values.
    virtual KVAPI_RESULT GetSwModBufferStatus(bool*, int*, int*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetSwModBufferStatusNow(bool*, int*, int*, int*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    /// Type, three extra parameters and the standard record held.
    virtual KVAPI_RESULT GetModControl(int*, int*, int*, int*, const void**) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetOutputLevel(int*) { return KVAPI_E_NOT_SUPPORTED; }
    /// RF frequency in Hz and lock state.
    virtual KVAPI_RESULT GetRfControl(double*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetChannelModelling(bool, const KvCmPars&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetCustomRollOff(bool, const std::vector<KvRollOffCoef>&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetModControlIsdbs(const KvIsdbsPars&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetModControlIsdbs3(const KvIsdbs3Pars&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetModControlIsdbt(const KvIsdbtPars&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetModControlType72(const KvAtsc3StltpPars&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetModControlCmmb(const KvCmmbPars&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetModControlDrm(const KvDrmPars&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetModControlDvbC2(const KvDvbC2Pars&) { return KVAPI_E_NOT_SUPPORTED; }
    /// The record is completed in place with the device's identity words when it gives none.
    virtual KVAPI_RESULT SetCidPars(KvCidPars&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetModControlDvbS2Mis(const KvDvbS2MisPars&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetModControlDvbS2(const KvDvbS2ModPars&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetModControlDvbT(const KvDvbTPars&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetModControlDvbT2(const KvDvbT2Pars&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetModControlIq(const KvIqDirectPars&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetModControl(int, int, int, int) { return KVAPI_E_NOT_SUPPORTED; }
    /// 12 bytes.
    virtual KVAPI_RESULT SetModTag(const uint8_t*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetMultiModConfig(int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetOutputLevel(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetRfControl(double) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetRfMode(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetRfModeItem(int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetSnr(int, int) { return KVAPI_E_NOT_SUPPORTED; }
    // Single-frequency network timing of a modulator (ports with TX_SFN).
    virtual KVAPI_RESULT ClearSfnFlags() { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetSfnControl(int*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetSfnTimeDiff(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetSfnInfo(const KvFraction&, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetSfnDelay(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetSfnStatus(int*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetSfnAllowedTimeDiff(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetSfnControl(int, int) { return KVAPI_E_NOT_SUPPORTED; }
    // Modulator-internal operations (KvOutpChannelInt): transmit control without the send
    // flush, the IQ modulator's query, data and exchange, the hardware information word,
    // raw attenuators, IQ correction, RF with a DAC mode, and the hardware select.
    virtual KVAPI_RESULT SetTxControlNoFlush(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT IqModQuery(int, int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT IqModSetData(const uint8_t*, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetHwInfo(int, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetAttenuators2(int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetAttenuators(int, const int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetIqCorrection(bool, int, int, int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetRfControlInt(int64_t, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT IqModExchange(int, int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetHwSelect(bool, int) { return KVAPI_E_NOT_SUPPORTED; }

    /// KVAPI_E_OUT_OF_MEM before attach made the lock.
    KVAPI_RESULT Lock();
    KVAPI_RESULT Unlock();
    int Port() const { return m_Link.m_Port; }
    Device* GetDevice() const { return m_Link.m_Device; }
    /// The public Write wants 4-byte aligned buffers and sizes.
    bool AlignedWrites() const { return m_AlignedWrites; }

protected:
    IKvHal* Hal() const { return m_Link.m_Hal.get(); }

    ChannelPort m_Link;
    std::unique_ptr<IXpMutex> m_Lock;
    bool m_AlignedWrites = false;
};

} // namespace Kvapi
