// The input-channel interface of new-generation devices, and the one implementation
// interface of the public input channel: a classic InpChannel reaches it through
// ClassicInpAdapter. Operations the receiver does not have answer KVAPI_E_NOT_IMPLEMENTED
// and do nothing else; the classic receivers' own operations, KVAPI_E_NOT_SUPPORTED.
#pragma once

#include <atomic>
#include <cstdint>
#include <variant>
#include <vector>

#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvStreamSel.h"
#include "KvapiResult.h"

namespace Kvapi {

class IpPars;
class KvBb2Device;
class KvDemodPars;
struct IpRxStatistics;
struct KvConstelPoint;
struct KvPar;
struct KvStatistic;
struct KvTransmitter;
struct LnbStatus;

/// One per-kind stream-selection record of the public input channel.
using StreamSelOut = std::variant<KvAtsc3StreamSel*, KvDabStreamSel*, KvDabEnsembleStreamSel*,
                                  KvDvbC2StreamSel*, KvDvbS2StreamSel*, KvDvbTStreamSel*,
                                  KvDvbT2StreamSel*, KvIsdbtStreamSel*, KvT2MiStreamSel*>;
using StreamSelIn =
    std::variant<const KvAtsc3StreamSel*, const KvDabStreamSel*, const KvDabEnsembleStreamSel*,
                 const KvDvbC2StreamSel*, const KvDvbS2StreamSel*, const KvDvbTStreamSel*,
                 const KvDvbT2StreamSel*, const KvIsdbtStreamSel*, const KvT2MiStreamSel*>;

class IInpChannel2
{
public:
    virtual ~IInpChannel2() = default;

    virtual KvCaps GetCaps() = 0;
    virtual KVAPI_RESULT CheckReadSize(const void* buffer, int bytes) = 0;
    virtual KVAPI_RESULT ClearFifo() = 0;
    virtual KVAPI_RESULT ClearFlags(int flags) = 0;
    virtual KvBb2Device* GetDevice() = 0;
    virtual bool IsExclusive() = 0;
    virtual KVAPI_RESULT GetFifoLoad(int* bytes) = 0;
    virtual KVAPI_RESULT GetFlags(int* flags, int* latched) = 0;
    virtual KVAPI_RESULT GetIoConfig(IoConfigRecord* records, int count) = 0;
    virtual KVAPI_RESULT GetMaxFifoSize(int* bytes) = 0;
    virtual KVAPI_RESULT GetRxControl(int* state) = 0;
    virtual KVAPI_RESULT GetRxMode(int* mode) = 0;
    virtual KVAPI_RESULT GetStatus(int* packetSize, int* invalid, int* clock, int* lock,
                                   int* rateOk, int* inversion) = 0;
    virtual KVAPI_RESULT GetTsRateBps(int* bps) = 0;
    /// Port number from 1; KVAPI_E_INIT_ERROR when already attached.
    virtual KVAPI_RESULT Attach(KvBb2Device* device, int port, bool exclusive) = 0;
    virtual KVAPI_RESULT CheckNotRemoved() = 0;
    virtual KVAPI_RESULT LedControl(int state) = 0;
    virtual KVAPI_RESULT Read(uint8_t* buffer, int bytes) = 0;
    /// Whether the port can run the receiver, without attaching.
    virtual KVAPI_RESULT ProbePort(KvBb2Device* device, int port) = 0;
    virtual KVAPI_RESULT Reset(int mode) = 0;
    virtual KVAPI_RESULT SetIoConfig(const std::vector<IoConfigRecord>& records) = 0;
    virtual KVAPI_RESULT SetRxControl(int state) = 0;
    virtual KVAPI_RESULT SetRxMode(int mode) = 0;
    /// The public channel's flag, set while it detaches, for waits to end on.
    virtual void SetDetachFlag(const std::atomic<bool>*) {}

    virtual KVAPI_RESULT DetectIoStd(int*, int*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT CheckSdiFrame(uint32_t*, int, int*, bool*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetSdiFrameSize(uint32_t*, int*, bool*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetReceiveByteCount(int64_t*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT PolarityControl(int) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetIpPars(IpPars*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetIpStat(IpRxStatistics*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetFifoSize(int) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetIpPars(const IpPars*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT StartBlindScan(void (*)(void*), void*, void*, int64_t, int64_t, int64_t)
    {
        return KVAPI_E_NOT_IMPLEMENTED;
    }
    virtual KVAPI_RESULT CancelScan() { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT QueryDemodState(int*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetConstellationPoints(int, int, KvConstelPoint*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetDemodControl(KvDemodPars*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetPars(int, KvPar*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetStatistics(int, KvStatistic*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetStreamSelection(KvStreamSelPars*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetSupportedPars(int*, KvPar*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetSupportedStatistics(int*, KvStatistic*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetTunerFrequency(int64_t*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT LnbEnable(bool) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT LnbEnableTone(bool) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT LnbGetStatus(LnbStatus*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT LnbSendBurst(int) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t*, int) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t*, int, uint8_t*, int*)
    {
        return KVAPI_E_NOT_IMPLEMENTED;
    }
    virtual KVAPI_RESULT LnbSetVoltage(int) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT RegisterCallback(void*, void*, int) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetAntPower(int) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetDemodControl(const KvDemodPars*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetErrorStatMode(int) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetPars(int, const KvPar*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetSpectralInversion(int) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetStreamSelection(const KvStreamSelPars*) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetTunerFrequency(int64_t) { return KVAPI_E_NOT_IMPLEMENTED; }
    /// As InpChannel::FrequencyScan.
    virtual KVAPI_RESULT FrequencyScan(int, int*, KvTransmitter*, int64_t, int64_t, int64_t)
    {
        return KVAPI_E_NOT_IMPLEMENTED;
    }
    virtual KVAPI_RESULT SetStreamOption(int, int) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT Tune(int64_t, const KvDemodPars*) { return KVAPI_E_NOT_IMPLEMENTED; }
    // What the public input channel needs beyond the receiver's own operations: its
    // forms of a few operations above (defaulting to them), and the classic receivers'
    // operations, which a new-generation receiver does not have.
    /// Whether the receive modes that need a function-block core are open to the port.
    virtual bool HasCoreProxy() { return true; }
    /// Ports of the device; 0 without one.
    virtual int GetPortCount();
    /// Re-reads a shared port's IO configuration before a status query; a receiver that
    /// keeps none has nothing to refresh.
    virtual KVAPI_RESULT RefreshIoConfig() { return KVAPI_OK; }
    /// As InpChannel::FifoFull and InpChannel::GiveBack.
    virtual bool FifoFull() { return false; }
    virtual void GiveBack(const uint8_t*, int) {}
    /// Modulation type and three extra parameters, through a KvDemodPars.
    virtual KVAPI_RESULT GetModControl(int* modType, int* parXtra0, int* parXtra1, int* parXtra2);
    virtual KVAPI_RESULT SetModControl(int modType, int parXtra0, int parXtra1, int parXtra2);
    virtual KVAPI_RESULT TuneModControl(int64_t hz, int modType, int parXtra0, int parXtra1,
                                        int parXtra2);
    /// A per-kind record through the general one (GetStreamSelection, SetStreamSelection):
    /// a record of another kind gives KVAPI_E_INVALID_MODE, the DVB-S2 kind takes the
    /// frame type while the receive mode stores L3 frames.
    virtual KVAPI_RESULT GetKindSelection(StreamSelOut selection);
    virtual KVAPI_RESULT SetKindSelection(StreamSelIn selection);
    /// The argument and the tuner index are the classic receivers'.
    virtual KVAPI_RESULT SetErrorStatModeWithArg(int mode, int) { return SetErrorStatMode(mode); }
    virtual KVAPI_RESULT SetTunerFrequencyOfTuner(int64_t hz, int) { return SetTunerFrequency(hz); }
    /// Room, out found, transmitters; start, end and step in Hz.
    virtual KVAPI_RESULT BlindScan(int, int*, KvTransmitter*, int64_t, int64_t, int64_t)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT QueryRxValue(int, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT QueryPortState(int*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetAdcSampleRate(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetRxOption(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTunerMode(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT I2cLock(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT I2cUnlock() { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT I2cRead(int, uint8_t*, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT I2cWrite(int, const uint8_t*, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT I2cWriteRead(int, const uint8_t*, int, int, uint8_t*, int)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    // Register and loop-back access of the internal extension.
    virtual KVAPI_RESULT ReadRegister(int, uint32_t*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT ReadRegisterField(int, uint32_t, int, uint32_t*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT WriteRegister(int, uint32_t) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT WriteRegisterField(int, uint32_t, int, uint32_t) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetLoopBackMode(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT WriteLoopBackData(const uint8_t*, int) { return KVAPI_E_NOT_SUPPORTED; }
};

} // namespace Kvapi
