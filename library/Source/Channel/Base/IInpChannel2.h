// The input-channel interface of new-generation devices, held by the public input channel
// instead of an InpChannel for SDR I/Q reception. Operations the receiver does not have
// answer KVAPI_E_NOT_IMPLEMENTED and do nothing else.
#pragma once

#include <atomic>
#include <cstdint>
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
};

} // namespace Kvapi
