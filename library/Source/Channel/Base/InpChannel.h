// The implementation base of every receive channel of the classic device model: one
// object per attached port, owned by the public input channel, which forwards each public
// operation to one of these. The base holds the port (ChannelPort), gives the port's
// IO-configuration access and the IO-standard detection, and answers
// KVAPI_E_NOT_SUPPORTED, touching nothing, for what a derived class does not override.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "Channel/Base/ChannelPort.h"
#include "KvCaps.h"
#include "KvChannelCodes.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class IpPars;
class KvDemodPars;
class KvPcieProxyCORE;
struct IpRxStatistics;
struct KvConstelPoint;
struct KvPar;
struct KvStatistic;
struct KvTransmitter;
struct KvAtsc3StreamSel;
struct KvDabStreamSel;
struct KvDabEnsembleStreamSel;
struct KvDvbC2StreamSel;
struct KvDvbS2StreamSel;
struct KvDvbTStreamSel;
struct KvDvbT2StreamSel;
struct KvIsdbtStreamSel;
struct KvT2MiStreamSel;
struct LnbStatus;

class InpChannel
{
public:
    explicit InpChannel(int port) : m_Link(port) {}
    virtual ~InpChannel() = default;
    InpChannel(const InpChannel&) = delete;
    InpChannel& operator=(const InpChannel&) = delete;

    virtual KvCaps GetCaps() { return m_Link.m_Caps; }
    virtual int GetCategory() { return m_Link.m_Category; }
    virtual int GetFirmwareVersion() { return m_Link.m_FirmwareVersion; }
    virtual int GetTypeNumber() { return m_Link.m_TypeNumber; }
    virtual int GetPortCount() { return m_Link.m_PortCount; }
    virtual bool HasCoreProxy() { return GetCoreProxy() != nullptr; }
    virtual KvPcieProxyCORE* GetCoreProxy() { return m_Link.m_CoreProxy.get(); }
    virtual KVAPI_RESULT ClearFifo() { return Reset(0); }
    /// Finds the IO standard of the signal at the port, probing the standards the port can
    /// take and restoring the configuration it found.
    virtual KVAPI_RESULT DetectIoStd(int* standard, int* subValue);
    virtual bool IsExclusive() { return true; }
    virtual KVAPI_RESULT QueryRxValue(int, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetIoConfig(int group, int* value, int* subValue, int64_t* par0,
                                     int64_t* par1);
    virtual KVAPI_RESULT GetIoConfig(IoConfigRecord* records, int count);
    virtual KVAPI_RESULT QueryPortState(int*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetReceiveByteCount(int64_t*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT Attach(Device* device, bool exclusive);
    virtual KVAPI_RESULT CheckNotRemoved() { return m_Link.m_Events.Check(); }
    virtual KVAPI_RESULT RefreshIoConfig() { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetAdcSampleRate(int) { return KVAPI_E_NOT_SUPPORTED; }
    /// Bandwidth in Hz.
    virtual KVAPI_RESULT SelectLpf(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetAntPower(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0,
                                     int64_t par1);
    virtual KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count);
    virtual KVAPI_RESULT ReadRegister(int offset, uint32_t* value);
    virtual KVAPI_RESULT ReadRegisterField(int offset, uint32_t mask, int shift,
                                           uint32_t* value);
    virtual KVAPI_RESULT WriteRegister(int offset, uint32_t value);
    virtual KVAPI_RESULT WriteRegisterField(int offset, uint32_t mask, int shift,
                                            uint32_t value);
    virtual KVAPI_RESULT SetLoopBackMode(int on);
    virtual KVAPI_RESULT WriteLoopBackData(const uint8_t* data, int length);
    virtual KVAPI_RESULT CheckReadSize(const void*, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT ClearFlags(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetRxOption(int) { return KVAPI_E_NOT_SUPPORTED; }
    /// Buffer start, index of the newly read words, word count in/out, complete out.
    virtual KVAPI_RESULT CheckSdiFrame(uint32_t*, int, int*, bool*)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT GetFifoLoad(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetFlags(int*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    /// Buffer, size in/out, complete out.
    virtual KVAPI_RESULT GetSdiFrameSize(uint32_t*, int*, bool*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetMaxFifoSize(int*) { return KVAPI_E_NOT_SUPPORTED; }
    /// The FIFO holds all it can before a read makes room, though possibly less than the
    /// largest FIFO size: a read larger than what it holds is delivered as the data comes.
    virtual bool FifoFull() { return false; }
    /// Puts bytes a read took from a full FIFO back in front of it, when that read ends
    /// without completing; only a FIFO that reports FifoFull is asked.
    virtual void GiveBack(const uint8_t*, int) {}
    virtual KVAPI_RESULT GetRxControl(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetRxMode(int*) { return KVAPI_E_NOT_SUPPORTED; }
    /// Packet size, invalid bytes, clock detect, lock, rate OK, inversion.
    virtual KVAPI_RESULT GetStatus(int*, int*, int*, int*, int*, int*)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT GetTsRateBps(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetSdiFrameFormat(bool*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT LedControl(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT PolarityControl(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT Read(uint8_t*, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT Reset(int) { return KVAPI_E_NOT_SUPPORTED; }
    /// 0 or 1.
    virtual KVAPI_RESULT SetOnOffOption(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetRxControl(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetRxMode(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetFifoSize(int) { return KVAPI_E_NOT_SUPPORTED; }
    // IP inputs.
    virtual KVAPI_RESULT GetIpPars(IpPars*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetIpStat(IpRxStatistics*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetIpPars(const IpPars*) { return KVAPI_E_NOT_SUPPORTED; }

    // Public receiver operations that have no demodulator counterpart below.
    /// The shape of BlindScan (room, found, transmitters; step, start and end in Hz): what
    /// was found at the frequencies from start to end.
    virtual KVAPI_RESULT FrequencyScan(int, int*, KvTransmitter*, int64_t, int64_t, int64_t)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT QueryDemodState() { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetStreamOption(bool) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTunerMode(int) { return KVAPI_E_NOT_SUPPORTED; }

    // Demodulator, tuner, LNB, I2C and stream-selection operations, which end the
    // interface. A demodulator class overrides those it offers; the defaults touch nothing.
    /// Room for transmitters, out: transmitters found, the transmitters; start, end and
    /// step in Hz.
    virtual KVAPI_RESULT BlindScan(int, int*, KvTransmitter*, int64_t, int64_t, int64_t)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    /// Progress callback, its context, the parameters to scan with; start, end and step.
    virtual KVAPI_RESULT StartBlindScan(void (*)(void*), void*, const KvDemodPars*, int64_t,
                                        int64_t, int64_t)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT CancelBlindScan() { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT CancelSpectrumScan() { return KVAPI_E_NOT_SUPPORTED; }
    /// Stream, points, count, passed on unchanged.
    virtual KVAPI_RESULT GetConstellationPoints(int, KvConstelPoint*, int)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    /// Modulation type and three extra parameters.
    virtual KVAPI_RESULT GetDemodControl(int*, int*, int*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetDemodPars(KvDemodPars*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetPars(int, KvPar*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetStatistics(int, KvStatistic*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetStreamSelection(KvAtsc3StreamSel*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetStreamSelection(KvDabStreamSel*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetStreamSelection(KvDabEnsembleStreamSel*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetStreamSelection(KvDvbC2StreamSel*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetS2StreamSelection(KvDvbS2StreamSel*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetStreamSelection(KvDvbTStreamSel*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetStreamSelection(KvDvbT2StreamSel*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetStreamSelection(KvIsdbtStreamSel*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetStreamSelection(KvT2MiStreamSel*) { return KVAPI_E_NOT_SUPPORTED; }
    /// Count in: room in the array, out: entries written.
    virtual KVAPI_RESULT GetSupportedPars(int*, KvPar*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetSupportedStatistics(int*, KvStatistic*)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    /// Out frequency in Hz, tuner index.
    virtual KVAPI_RESULT GetTunerFrequency(int64_t*, int) { return KVAPI_E_NOT_SUPPORTED; }
    /// Time-out in ms, -1 waits for ever.
    virtual KVAPI_RESULT I2cLock(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT I2cRead(int, uint8_t*, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT I2cUnlock() { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT I2cWrite(int, const uint8_t*, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT I2cWriteRead(int, const uint8_t*, int, int, uint8_t*, int)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT LnbEnable(bool) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT LnbEnableTone(bool) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT LnbGetStatus(LnbStatus*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT LnbSendBurst(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t*, int) { return KVAPI_E_NOT_SUPPORTED; }
    /// Message, its length, reply buffer, reply length in/out.
    virtual KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t*, int, uint8_t*, int*)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT LnbSetVoltage(int) { return KVAPI_E_NOT_SUPPORTED; }
    /// Callback, 64-bit context.
    virtual KVAPI_RESULT RegisterEventCallback(void*, int64_t) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetDemodControl(int, int, int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetDemodPars(const KvDemodPars*) { return KVAPI_E_NOT_SUPPORTED; }
    /// Mode and its argument.
    virtual KVAPI_RESULT SetErrorStatMode(int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetPars(int, const KvPar*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetSpectralInversion(bool) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetStreamSelection(const KvAtsc3StreamSel&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetStreamSelection(const KvDabStreamSel&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetStreamSelection(const KvDabEnsembleStreamSel&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetStreamSelection(const KvDvbC2StreamSel&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetS2StreamSelection(const KvDvbS2StreamSel&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetStreamSelection(const KvDvbTStreamSel&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetStreamSelection(const KvDvbT2StreamSel&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetStreamSelection(const KvIsdbtStreamSel&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetStreamSelection(const KvT2MiStreamSel&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetServiceFlag(bool) { return KVAPI_E_NOT_SUPPORTED; }
    /// 0 or 1.
    virtual KVAPI_RESULT SetServiceMode(int) { return KVAPI_E_NOT_SUPPORTED; }
    /// Frequency in Hz, tuner index.
    virtual KVAPI_RESULT SetTunerFrequency(int64_t, int) { return KVAPI_E_NOT_SUPPORTED; }
    /// Start, end and step in Hz, scan kind, then the progress callback and its context,
    /// passed on unchanged.
    virtual KVAPI_RESULT SpectrumScan(int64_t, int64_t, int64_t, int, void (*)(const void*, void*),
                                      void*)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    /// Frequency in Hz, modulation type and three extra parameters.
    virtual KVAPI_RESULT Tune(int64_t, int, int, int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT Tune(int64_t, const KvDemodPars*) { return KVAPI_E_NOT_SUPPORTED; }

    int Port() const { return m_Link.m_Port; }
    Device* GetDevice() const { return m_Link.m_Device; }
    /// The public channel's detaching flag, which ends waiting reads; it outlives the
    /// channel.
    void SetDetachFlag(const std::atomic<bool>* detaching) { m_Detaching = detaching; }

protected:
    IKvHal* Hal() const { return m_Link.m_Hal.get(); }
    /// A read of whole 32-bit words into a 4-byte aligned buffer: KVAPI_E_INVALID_SIZE,
    /// KVAPI_E_INVALID_BUF or KVAPI_OK.
    static KVAPI_RESULT CheckWordRead(const void* buffer, int bytes);
    /// Reads bytes in chunks of at most 1 MiB, each once GetFifoLoad reaches it (polled
    /// every 5 ms), through take (offset in the caller's buffer, count). The wait ends with
    /// KVAPI_E_CANCELLED once the channel detaches and KVAPI_E_IDLE when GetRxControl
    /// reports reception stopped. maxChunk (> 0) lowers the chunk for a FIFO that cannot
    /// hold 1 MiB.
    KVAPI_RESULT ReadInChunks(int bytes, const std::function<KVAPI_RESULT(int, int)>& take,
                              int maxChunk = 1024 * 1024);

    ChannelPort m_Link;
    const std::atomic<bool>* m_Detaching = nullptr;
};

} // namespace Kvapi
