// What the default HAL asks of the demodulation-service client. The library's instance
// (NewDemodSvcClient, DemodSvcClient.h) sits beside this interface, so the HAL makes it
// without reaching up; the HAL itself sees only this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Device/Hal/IKvHal.h"
#include "KvapiResult.h"

namespace Kvapi {

/// Every request sends one command to the service and returns its result, or
/// KVAPI_E_INTERNAL when no valid reply arrives. Requests are serialised by the client.
class IDemodSvcClient
{
public:
    virtual ~IDemodSvcClient() = default;

    /// Connects to the service for one port of the device with that serial number.
    virtual KVAPI_RESULT Attach(int64_t serial, int port, int value) = 0;
    virtual KVAPI_RESULT GetServiceVersion(int* major, int* minor, int* revision,
                                           int* build) = 0;
    /// Local: KVAPI_E_SERVICE_INCOMP unless the version is above 5.1.2.
    virtual KVAPI_RESULT CheckServiceVersion(int major, int minor, int revision, int build) = 0;
    virtual KVAPI_RESULT Command34(int value) = 0;
    virtual KVAPI_RESULT GetSpectrum(DemodScanCallback callback, void* user, int value,
                                     int64_t startHz, int64_t endHz, int64_t stepHz) = 0;
    virtual KVAPI_RESULT Command51() = 0;
    virtual KVAPI_RESULT GetConstellationPoints(int streamId, int count,
                                                KvConstelPoint* points) = 0;
    virtual KVAPI_RESULT GetDemodControl(int* modType, int* par0, int* par1, int* par2) = 0;
    virtual KVAPI_RESULT GetDemodControlPars(KvDemodPars* pars) = 0;
    virtual KVAPI_RESULT SetDemodControlValues(int modType, int par0, int par1, int par2) = 0;
    virtual KVAPI_RESULT SetDemodControl(const KvDemodPars& pars) = 0;
    virtual KVAPI_RESULT Query20(int value) = 0;
    virtual KVAPI_RESULT Query32(int value) = 0;
    virtual KVAPI_RESULT ListQuery37(std::vector<int32_t>* list) = 0;
    virtual KVAPI_RESULT ListQuery38(std::vector<int32_t>* list) = 0;
    virtual KVAPI_RESULT SetErrorStatMode(int mode) = 0;
    /// Enables the service's event reports with the caller's context, or disables them.
    virtual KVAPI_RESULT RegisterEvents(uint8_t enable, int64_t context) = 0;
    virtual KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) = 0;
    virtual KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics) = 0;
    virtual KVAPI_RESULT LnbSendBurst(int burst) = 0;
    virtual KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length) = 0;
    virtual KVAPI_RESULT LnbEnable(uint8_t enable) = 0;
    virtual KVAPI_RESULT GetLnbStatus(LnbStatus* status) = 0;
    virtual KVAPI_RESULT LnbEnableTone(uint8_t enable) = 0;
    virtual KVAPI_RESULT LnbSetVoltage(int level) = 0;
    virtual KVAPI_RESULT StartSpectrumScan(DemodScanCallback callback, void* user, int scanType,
                                           int64_t startHz, int64_t endHz, int64_t stepHz) = 0;
    virtual KVAPI_RESULT Command53() = 0;
    virtual KVAPI_RESULT GetC2PlpSelection(std::vector<KvDvbC2StreamSel>* selections) = 0;
    virtual KVAPI_RESULT GetT2PlpSelection(std::vector<KvDvbT2StreamSel>* selections) = 0;
    virtual KVAPI_RESULT GetConfig(KvDemodSvcConfig* config) = 0;
    virtual KVAPI_RESULT SetConfig(KvDemodSvcConfig* config) = 0;
    virtual KVAPI_RESULT GetTunerFrequency(int64_t* hz) = 0;
    virtual KVAPI_RESULT SetTunerFrequency(int64_t hz, int tunerId) = 0;
    virtual KVAPI_RESULT Tune(int64_t hz, int modType, int par0, int par1, int par2) = 0;
    virtual KVAPI_RESULT TuneWithPars(int64_t hz, const KvDemodPars& pars) = 0;
    virtual KVAPI_RESULT Command47(int value) = 0;
};

/// A new, unconnected client of the library's demodulation service.
std::unique_ptr<IDemodSvcClient> NewDemodSvcClient();

} // namespace Kvapi
