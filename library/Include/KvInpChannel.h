// The application's handle on one receiving port of an attached device. It owns one
// implementation, chosen at attach from the port's capabilities and the kind of device,
// and forwards each call to it inside a usage guard, so that Detach can wait for calls in
// flight. Operations that change the receiver's state or read its data need a channel
// attached with exclusive access (KVAPI_E_EXCL_ACCESS_REQD otherwise).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "HwFunctionDescriptor.h"
#include "IpRxStatistics.h"
#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvChannelCodes.h"
#include "KvDemodPars.h"
#include "KvStreamSel.h"
#include "KvTransmitter.h"
#include "KvapiIpPars.h"
#include "KvapiResult.h"

namespace Kvapi {

class IInpChannel2;
class IXpMutex;
class KvDevice;
struct KvConstelPoint;
struct KvPar;
struct KvStatistic;
struct LnbStatus;

class KvInpChannel
{
public:
    KvInpChannel();
    /// Detaches with mode 1. Should calls stay in flight, it waits for them in bounded
    /// steps before freeing anything.
    virtual ~KvInpChannel();
    KvInpChannel(const KvInpChannel&) = delete;
    KvInpChannel& operator=(const KvInpChannel&) = delete;

    /// Port 1-based. IP ports need exclusive access (KVAPI_E_EXCL_MANDATORY). probeOnly
    /// only tells whether the port could be attached; nothing is created.
    KVAPI_RESULT Attach(KvDevice* device, int port, bool exclusive, bool probeOnly = false);
    /// Mode bit 0: reset the receiver first. KVAPI_E_TIMEOUT when calls stay in flight for
    /// about 100 ms; the channel then stays attached and waiting reads end cancelled.
    KVAPI_RESULT Detach(int mode);

    bool IsExclusive();
    bool IsNewGeneration() const { return m_NewGeneration; }
    KvCaps GetCaps();
    /// The port's record, copied at attach; no guard.
    KVAPI_RESULT GetDescriptor(HwFunctionDescriptor& descriptor);
    KVAPI_RESULT EnterUse();
    KVAPI_RESULT LeaveUse();
    /// The channel lock (recursive); KVAPI_E_OUT_OF_MEM when it could not be made.
    KVAPI_RESULT Lock();
    KVAPI_RESULT Unlock();

    /// Waits for count bytes in the receive FIFO, polling every 10 ms; time-out in ms,
    /// 0 reads at once, -1 waits without limit. Count 0 answers KVAPI_OK at once. A timed
    /// read larger than a NIC input's pool takes the pool's bytes as it fills: when it then
    /// times out or is stopped, the bytes it took are lost.
    KVAPI_RESULT Read(uint8_t* buffer, int count, int timeout);
    KVAPI_RESULT Read(uint8_t* buffer, int count) { return Read(buffer, count, 0); }
    /// One SDI frame into a 4-byte aligned buffer; size in: capacity in bytes, out: bytes
    /// delivered (0 on failure). Time-out in ms, at least 1, or -1.
    KVAPI_RESULT ReadFrame(uint32_t* buffer, int* size, int timeout);

    KVAPI_RESULT ClearFifo();
    /// Clears the given KVAPI_RX_FLAG_ bits of the latched word.
    KVAPI_RESULT ClearFlags(int flags);
    KVAPI_RESULT DetectIoStd(int& standard, int& subValue);
    KVAPI_RESULT GetFifoLoad(int& bytes);
    /// KVAPI_RX_FLAG_ bits, current and latched.
    KVAPI_RESULT GetFlags(int& flags, int& latched);
    KVAPI_RESULT GetMaxFifoSize(int& bytes);
    KVAPI_RESULT GetReceiveByteCount(int64_t& count);
    /// KVAPI_RXCTRL_IDLE or KVAPI_RXCTRL_RCV.
    KVAPI_RESULT GetRxControl(int& state);
    /// A KVAPI_RXMODE_ format with its option bits.
    KVAPI_RESULT GetRxMode(int& mode);
    KVAPI_RESULT GetStatus(int& packetSize, int& invalid, int& clockDetect, int& asiLock,
                           int& rateOk, int& asiInversion);
    KVAPI_RESULT GetTsRateBps(int& bps);
    /// Group, value and sub-value are IOCONFIG_ indices (IoConfigRecord.h). Outputs preset to
    /// -1; a group the port cannot have is KVAPI_E_NOT_SUPPORTED, and so is the group IODIR
    /// while the port is an output.
    KVAPI_RESULT GetIoConfig(int group, int& value);
    KVAPI_RESULT GetIoConfig(int group, int& value, int& subValue);
    KVAPI_RESULT GetIoConfig(int group, int& value, int& subValue, int64_t& par0);
    KVAPI_RESULT GetIoConfig(int group, int& value, int& subValue, int64_t& par0,
                             int64_t& par1);
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0, int64_t par1);
    /// 0, 1, 2, 3 or 5 (back under hardware control).
    KVAPI_RESULT LedControl(int state);
    /// 0, 2 or 3.
    KVAPI_RESULT PolarityControl(int polarity);
    KVAPI_RESULT QueryRxValue(int which, int& value);
    KVAPI_RESULT QueryPortState(int& state, int& value);
    KVAPI_RESULT Reset(int mode);
    KVAPI_RESULT SetAdcSampleRate(int rate);
    KVAPI_RESULT SetAntPower(int on);
    KVAPI_RESULT SetFifoSize(int bytes);
    /// KVAPI_RXCTRL_IDLE or KVAPI_RXCTRL_RCV.
    KVAPI_RESULT SetRxControl(int state);
    /// A KVAPI_RXMODE_ format or'ed with its option bits.
    KVAPI_RESULT SetRxMode(int mode);
    KVAPI_RESULT SetRxOption(int option);

    // Tuner, demodulator and the receiver's I2C bus. The classic implementations take no
    // second word and report no state: those outputs come back 0.
    KVAPI_RESULT CancelScan();
    KVAPI_RESULT QueryDemodState(int& state);
    KVAPI_RESULT GetTunerFrequency(int64_t& hz, int& second);
    KVAPI_RESULT SetTunerFrequency(int64_t hz, int second);
    /// 0 or 1; for the few device types with a switchable tuner.
    KVAPI_RESULT SetTunerMode(int mode);
    KVAPI_RESULT SetErrorStatMode(int mode, int second);
    KVAPI_RESULT SetSpectralInversion(bool on);
    KVAPI_RESULT SetStreamOption(bool on);
    /// Time-out in ms, -1 without limit.
    KVAPI_RESULT I2cLock(int timeout);
    KVAPI_RESULT I2cUnlock();
    /// Length 0 answers KVAPI_OK without a transfer.
    KVAPI_RESULT I2cRead(int address, uint8_t* buffer, int length);
    KVAPI_RESULT I2cWrite(int address, const uint8_t* buffer, int length);
    KVAPI_RESULT I2cWriteRead(int writeAddress, const uint8_t* write, int writeLength,
                              int readAddress, uint8_t* read, int readLength);

    /// capacity: room in transmitters; found: how many the scan
    /// saw (more than capacity: KVAPI_E_BUF_TOO_SMALL with capacity entries filled); step,
    /// start and end in Hz. Classic receivers only.
    KVAPI_RESULT BlindScan(int capacity, int* found, KvTransmitter* transmitters, int64_t step,
                           int64_t start, int64_t end);
    /// The arguments of BlindScan; served by classic and new-generation receivers alike.
    KVAPI_RESULT FrequencyScan(int capacity, int* found, KvTransmitter* transmitters,
                               int64_t step, int64_t start, int64_t end);
    /// Completion callback with its opaque pointer, the result record the scan fills in,
    /// start, end and step in Hz.
    KVAPI_RESULT StartBlindScan(void (*done)(void*), void* opaque, void* result, int64_t start,
                                int64_t end, int64_t step);
    KVAPI_RESULT GetConstellationPoints(int count, KvConstelPoint* points, int stream);
    /// Modulation type (KVAPI_MOD_) and three extra parameters (their fields in KvModTypes.h).
    KVAPI_RESULT GetDemodControl(int& modType, int& parXtra0, int& parXtra1, int& parXtra2);
    KVAPI_RESULT GetDemodControl(KvDemodPars* pars);
    KVAPI_RESULT SetDemodControl(int modType, int parXtra0, int parXtra1, int parXtra2);
    KVAPI_RESULT SetDemodControl(const KvDemodPars* pars);
    KVAPI_RESULT Tune(int64_t hz, int modType, int parXtra0, int parXtra1, int parXtra2);
    KVAPI_RESULT Tune(int64_t hz, const KvDemodPars* pars);
    KVAPI_RESULT GetPars(int count, KvPar* pars);
    KVAPI_RESULT SetPars(int count, const KvPar* pars);
    /// count in: room in the array, out: entries written.
    KVAPI_RESULT GetSupportedPars(int* count, KvPar* pars);
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics);
    KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics);
    /// One statistic by id; the id's value type must fit the output (the double form also
    /// takes integer statistics), else KVAPI_E_INVALID_ARG. The statistic's own result is
    /// returned; the value is written only when it is KVAPI_OK.
    KVAPI_RESULT GetStatistic(int id, bool& value);
    KVAPI_RESULT GetStatistic(int id, double& value);
    KVAPI_RESULT GetStatistic(int id, int& value);
    /// The stream of a multi-stream signal the receiver delivers, one form per kind. A
    /// receiver delivering another kind answers KVAPI_E_INVALID_MODE to the read.
    KVAPI_RESULT GetStreamSelection(KvAtsc3StreamSel& selection);
    KVAPI_RESULT GetStreamSelection(KvDabStreamSel& selection);
    KVAPI_RESULT GetStreamSelection(KvDabEnsembleStreamSel& selection);
    KVAPI_RESULT GetStreamSelection(KvDvbC2StreamSel& selection);
    KVAPI_RESULT GetStreamSelection(KvDvbS2StreamSel& selection);
    KVAPI_RESULT GetStreamSelection(KvDvbTStreamSel& selection);
    KVAPI_RESULT GetStreamSelection(KvDvbT2StreamSel& selection);
    KVAPI_RESULT GetStreamSelection(KvIsdbtStreamSel& selection);
    KVAPI_RESULT GetStreamSelection(KvT2MiStreamSel& selection);
    KVAPI_RESULT SetStreamSelection(const KvAtsc3StreamSel& selection);
    KVAPI_RESULT SetStreamSelection(const KvDabStreamSel& selection);
    KVAPI_RESULT SetStreamSelection(const KvDabEnsembleStreamSel& selection);
    KVAPI_RESULT SetStreamSelection(const KvDvbC2StreamSel& selection);
    KVAPI_RESULT SetStreamSelection(const KvDvbS2StreamSel& selection);
    KVAPI_RESULT SetStreamSelection(const KvDvbTStreamSel& selection);
    KVAPI_RESULT SetStreamSelection(const KvDvbT2StreamSel& selection);
    KVAPI_RESULT SetStreamSelection(const KvIsdbtStreamSel& selection);
    KVAPI_RESULT SetStreamSelection(const KvT2MiStreamSel& selection);
    /// Function, opaque pointer, third word.
    KVAPI_RESULT RegisterCallback(void* function, void* opaque, int third);

    // LNB supply and DiSEqC of a satellite receiver.
    KVAPI_RESULT LnbEnable(bool on, int second);
    KVAPI_RESULT LnbEnableTone(bool on);
    KVAPI_RESULT LnbGetStatus(LnbStatus* status);
    /// 0 or 1.
    KVAPI_RESULT LnbSendBurst(int burst);
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length);
    /// replyLength in: room in reply, out: bytes received.
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length, uint8_t* reply,
                                  int* replyLength);
    /// 0 to 3.
    KVAPI_RESULT LnbSetVoltage(int voltage);

    // IP inputs; the parameter words are named in KvapiIpPars.h (KVAPI_IPPAR_ ...).
    KVAPI_RESULT GetIpPars(IpPars* pars);
    KVAPI_RESULT GetIpPars(IpParsFixed* pars);
    KVAPI_RESULT SetIpPars(const IpPars* pars);
    KVAPI_RESULT SetIpPars(const IpParsFixed* pars);
    KVAPI_RESULT GetIpStat(IpRxStatistics* statistics);

private:
    friend class KvInpChannelInt;  // the internal extension reaches the implementation
    /// Runs call on the held implementation inside the guard; exclusive: refuse without
    /// exclusive access; locked: also under the channel lock.
    template <class F>
    KVAPI_RESULT Forward(bool exclusive, bool locked, F&& call);
    /// A status query: a classic channel without exclusive access re-reads its IO
    /// configuration first.
    template <class F>
    KVAPI_RESULT ForwardStatus(F&& call);
    /// Enters the guard, needs exclusive access and takes the lock; leaves nothing held on
    /// failure.
    KVAPI_RESULT EnterLocked();
    void LeaveLocked();
    /// Under the lock: waits until count bytes are in the FIFO, then reads them. locked
    /// tells whether the lock is still held on return.
    KVAPI_RESULT WaitAndRead(uint8_t* buffer, int count, int timeout, bool& locked);
    KVAPI_RESULT ReadFrameLocked(uint32_t* buffer, int* size, int timeout, bool& locked);
    void Attached(KvDevice* device, int port);
    template <class T>
    KVAPI_RESULT GetSelection(T& selection);
    template <class T>
    KVAPI_RESULT SetSelection(const T& selection);

    HwFunctionDescriptor m_Function{};
    std::unique_ptr<IXpMutex> m_Lock;
    int32_t m_Guard = -1;  // usage guard: -1 not attached, n calls in flight
    int m_Port = 0;
    std::atomic<bool> m_Detaching{false};
    // A classic receiver is held through its adapter.
    std::unique_ptr<IInpChannel2> m_Impl;
    bool m_NewGeneration = false;
};

} // namespace Kvapi
