// The client of the local demodulation service. Created unconnected; Attach binds it to
// one port of one device.
#pragma once

#include <cstdint>
#include <vector>

#include "Device/Hal/IDemodSvcClient.h"
#include "KvapiResult.h"

namespace Kvapi {

class DemodSvcClient : public IDemodSvcClient
{
public:
    DemodSvcClient() = default;
    ~DemodSvcClient() override = default;
    DemodSvcClient(const DemodSvcClient&) = delete;
    DemodSvcClient& operator=(const DemodSvcClient&) = delete;

    KVAPI_RESULT Attach(int64_t serial, int port, int value) override;
    KVAPI_RESULT GetServiceVersion(int* major, int* minor, int* revision, int* build) override;
    KVAPI_RESULT CheckServiceVersion(int major, int minor, int revision, int build) override;
    KVAPI_RESULT Command34(int value) override;
    KVAPI_RESULT GetSpectrum(DemodScanCallback callback, void* user, int value, int64_t startHz,
                             int64_t endHz, int64_t stepHz) override;
    KVAPI_RESULT Command51() override;
    KVAPI_RESULT GetConstellationPoints(int streamId, int count, KvConstelPoint* points) override;
    KVAPI_RESULT GetDemodControl(int* modType, int* par0, int* par1, int* par2) override;
    KVAPI_RESULT GetDemodControlPars(KvDemodPars* pars) override;
    KVAPI_RESULT SetDemodControlValues(int modType, int par0, int par1, int par2) override;
    KVAPI_RESULT SetDemodControl(const KvDemodPars& pars) override;
    KVAPI_RESULT Query20(int value) override;
    KVAPI_RESULT Query32(int value) override;
    KVAPI_RESULT ListQuery37(std::vector<int32_t>* list) override;
    KVAPI_RESULT ListQuery38(std::vector<int32_t>* list) override;
    KVAPI_RESULT SetErrorStatMode(int mode) override;
    KVAPI_RESULT RegisterEvents(uint8_t enable, int64_t context) override;
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) override;
    KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics) override;
    KVAPI_RESULT LnbSendBurst(int burst) override;
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length) override;
    KVAPI_RESULT LnbEnable(uint8_t enable) override;
    KVAPI_RESULT GetLnbStatus(LnbStatus* status) override;
    KVAPI_RESULT LnbEnableTone(uint8_t enable) override;
    KVAPI_RESULT LnbSetVoltage(int level) override;
    KVAPI_RESULT StartSpectrumScan(DemodScanCallback callback, void* user, int scanType,
                                   int64_t startHz, int64_t endHz, int64_t stepHz) override;
    KVAPI_RESULT Command53() override;
    KVAPI_RESULT GetC2PlpSelection(std::vector<KvDvbC2StreamSel>* selections) override;
    KVAPI_RESULT GetT2PlpSelection(std::vector<KvDvbT2StreamSel>* selections) override;
    KVAPI_RESULT GetConfig(KvDemodSvcConfig* config) override;
    KVAPI_RESULT SetConfig(KvDemodSvcConfig* config) override;
    KVAPI_RESULT GetTunerFrequency(int64_t* hz) override;
    KVAPI_RESULT SetTunerFrequency(int64_t hz, int tunerId) override;
    KVAPI_RESULT Tune(int64_t hz, int modType, int par0, int par1, int par2) override;
    KVAPI_RESULT TuneWithPars(int64_t hz, const KvDemodPars& pars) override;
    KVAPI_RESULT Command47(int value) override;
};

} // namespace Kvapi
