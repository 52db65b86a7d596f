// What the default HAL and the demodulator channels ask of the demodulation-service
// client. The library's instance (NewDemodSvcClient, DemodSvcClient.h) sits beside this
// interface, so the HAL makes it without reaching up; the HAL itself sees only this
// interface.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Device/Hal/IKvHal.h"
#include "KvapiResult.h"

namespace Kvapi {

struct KvDvbS2StreamSel;
struct KvStreamSelPars;

/// Receives the service's status events of an attached port, on the client's event
/// thread, one at a time. The client does not own it.
class IDemodEventHandler
{
public:
    virtual ~IDemodEventHandler() = default;
    virtual void OnType0Event(uint64_t, uint64_t) {}
    virtual void OnType1Event(uint64_t, int32_t, const uint8_t (&)[12], uint64_t, int32_t,
                              const uint8_t (&)[12])
    {
    }
    virtual void OnLnbStatus(const LnbStatus&) {}
};

/// Every request sends one command to the service and returns its result, or
/// KVAPI_E_INTERNAL when no valid reply arrives. Requests are serialised by the client.
/// The scan callbacks get a KvBlindScanProgress or KvSpectrumScanProgress record.
class IDemodSvcClient
{
public:
    virtual ~IDemodSvcClient() = default;

    virtual KVAPI_RESULT SetAntPower(int32_t value) = 0;
    virtual KVAPI_RESULT BlindScan(DemodScanCallback callback, void* user,
                                   const KvDemodPars& pars, int64_t stepHz, int64_t startHz,
                                   int64_t endHz) = 0;
    virtual KVAPI_RESULT CancelBlindScan() = 0;
    /// Drops the blind-scan callback; returns once no delivery to it is in flight.
    virtual void ClearBlindScanCallback() = 0;
    /// Local: KVAPI_E_SERVICE_INCOMP unless the version is above 5.1.2.
    virtual KVAPI_RESULT CheckServiceVersion(int major, int minor, int revision, int build) = 0;
    virtual KVAPI_RESULT SetStreamId(int32_t streamId) = 0;
    virtual KVAPI_RESULT GetConstellationPoints(int32_t numPoints, KvConstelPoint* points,
                                                int32_t streamId) = 0;
    virtual KVAPI_RESULT GetDemodControl(int32_t* modType, int32_t* parXtra0, int32_t* parXtra1,
                                         int32_t* parXtra2) = 0;
    virtual KVAPI_RESULT GetDemodPars(KvDemodPars* pars) = 0;
    virtual KVAPI_RESULT SetDemodControl(int32_t modType, int32_t parXtra0, int32_t parXtra1,
                                         int32_t parXtra2) = 0;
    virtual KVAPI_RESULT SetDemodPars(const KvDemodPars& pars) = 0;
    /// Replaces the event receiver and the event mask (a null handler: mask 0).
    virtual KVAPI_RESULT RegisterEventHandler(IDemodEventHandler* handler, uint64_t mask) = 0;
    virtual KVAPI_RESULT SetEqualiserSetting(int32_t setting) = 0;
    virtual KVAPI_RESULT GetAttribute(int32_t attributeId, int32_t* value) = 0;
    virtual KVAPI_RESULT GetStatistics(int32_t count, KvStatistic* statistics) = 0;
    virtual KVAPI_RESULT GetSupportedStatistics(int32_t* count, KvStatistic* statistics) = 0;
    /// Connects to the service for one port (0-based) of the device with that serial
    /// number, and brings up the event channel.
    virtual KVAPI_RESULT Attach(int64_t serial, int port, int deviceType) = 0;
    virtual KVAPI_RESULT LnbSendBurst(int32_t value) = 0;
    /// `answerLength` holds the capacity of `answer` on entry and the answer's length on
    /// return.
    virtual KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, uint32_t messageLength,
                                          uint8_t* answer, int32_t* answerLength) = 0;
    virtual KVAPI_RESULT LnbEnable(bool enable, int32_t power) = 0;
    virtual KVAPI_RESULT LnbGetStatus(LnbStatus* status) = 0;
    virtual KVAPI_RESULT LnbEnableTone(int32_t value) = 0;
    virtual KVAPI_RESULT LnbSetVoltage(int32_t value) = 0;
    virtual KVAPI_RESULT SetStreamSelection(const KvStreamSelPars& selection) = 0;
    virtual KVAPI_RESULT SetEnable(bool enable) = 0;
    virtual KVAPI_RESULT GetC2Selection(KvDvbC2StreamSel* selection) = 0;
    virtual KVAPI_RESULT GetT2Selection(KvDvbT2StreamSel* selection) = 0;
    virtual KVAPI_RESULT GetS2Selection(KvDvbS2StreamSel* selection) = 0;
    virtual KVAPI_RESULT GetStreamSelections(std::vector<KvStreamSelPars>* selections) = 0;
    virtual KVAPI_RESULT SetC2Selection(const KvDvbC2StreamSel& selection) = 0;
    virtual KVAPI_RESULT SetT2Selection(const KvDvbT2StreamSel& selection) = 0;
    virtual KVAPI_RESULT SetS2Selection(const KvDvbS2StreamSel& selection) = 0;
    virtual KVAPI_RESULT SpectrumScan(DemodScanCallback callback, void* user, int32_t scanType,
                                      int64_t stepHz, int64_t startHz, int64_t endHz) = 0;
    virtual KVAPI_RESULT CancelSpectrumScan() = 0;
    virtual KVAPI_RESULT Tune(uint64_t frequencyHz, int32_t modType, int32_t parXtra0,
                              int32_t parXtra1, int32_t parXtra2) = 0;
    virtual KVAPI_RESULT Tune(int64_t frequencyHz, const KvDemodPars& pars) = 0;
    virtual KVAPI_RESULT GetTunerFrequency(int64_t* frequencyHz, int32_t tunerId) = 0;
    virtual KVAPI_RESULT SetTunerFrequency(int64_t frequencyHz, int32_t tunerId) = 0;
    virtual KVAPI_RESULT SetModeSwitch(int32_t value) = 0;
    virtual KVAPI_RESULT GetParameterBlock(KvDemodSvcConfig* block) = 0;
    virtual KVAPI_RESULT SetParameterBlock(KvDemodSvcConfig* block) = 0;
    virtual KVAPI_RESULT SetDemodOption(int32_t value) = 0;
    virtual KVAPI_RESULT GetServiceVersion(int* major, int* minor, int* revision,
                                           int* build) = 0;
    virtual KVAPI_RESULT SetErrorStatMode(int32_t a, int32_t b) = 0;
    virtual KVAPI_RESULT ConfigureTuner(int64_t frequencyHz, int32_t tunerBandwidth,
                                        int32_t tunerStandard, int32_t iqBandwidth,
                                        int32_t iqSampleRate, int32_t* frontEndRate,
                                        bool flag) = 0;
};

/// A new, unconnected client of the library's demodulation service.
std::unique_ptr<IDemodSvcClient> NewDemodSvcClient();

} // namespace Kvapi
