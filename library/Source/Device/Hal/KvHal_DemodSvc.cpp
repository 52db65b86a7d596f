// The demodulation operations: one request of the owned service client each, arguments
// and result passed through unchanged.
#include <exception>
#include <new>

#include "Device/Hal/KvHal.h"

namespace Kvapi {

// The client builds texts and lists; an exception of its own stops at the HAL boundary.
template <class Request>
KVAPI_RESULT KvHal::Forward(Request&& request)
{
    try {
        return request(*m_DemodSvc);
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    } catch (const std::exception&) {
        return KVAPI_E_INTERNAL;
    }
}

KVAPI_RESULT KvHal::DemodSvcCommand34(int value)
{
    return Forward([&](IDemodSvcClient& c) { return c.Command34(value); });
}

KVAPI_RESULT KvHal::GetSpectrum(DemodScanCallback callback, void* user, int value,
                                int64_t startHz, int64_t endHz, int64_t stepHz)
{
    return Forward([&](IDemodSvcClient& c) {
        return c.GetSpectrum(callback, user, value, startHz, endHz, stepHz);
    });
}

KVAPI_RESULT KvHal::DemodSvcCommand51()
{
    return Forward([&](IDemodSvcClient& c) { return c.Command51(); });
}

KVAPI_RESULT KvHal::GetConstellationPoints(int streamId, int count, KvConstelPoint* points)
{
    return Forward(
        [&](IDemodSvcClient& c) { return c.GetConstellationPoints(streamId, count, points); });
}

KVAPI_RESULT KvHal::GetDemodControl(int* modType, int* par0, int* par1, int* par2)
{
    return Forward(
        [&](IDemodSvcClient& c) { return c.GetDemodControl(modType, par0, par1, par2); });
}

KVAPI_RESULT KvHal::GetDemodPars(KvDemodPars* pars)
{
    return Forward([&](IDemodSvcClient& c) { return c.GetDemodControlPars(pars); });
}

KVAPI_RESULT KvHal::SetDemodControl(int modType, int par0, int par1, int par2)
{
    return Forward(
        [&](IDemodSvcClient& c) { return c.SetDemodControlValues(modType, par0, par1, par2); });
}

KVAPI_RESULT KvHal::SetDemodPars(const KvDemodPars& pars)
{
    return Forward([&](IDemodSvcClient& c) { return c.SetDemodControl(pars); });
}

KVAPI_RESULT KvHal::DemodSvcQuery20(int value)
{
    return Forward([&](IDemodSvcClient& c) { return c.Query20(value); });
}

KVAPI_RESULT KvHal::SetErrorStatMode(int mode)
{
    return Forward([&](IDemodSvcClient& c) { return c.SetErrorStatMode(mode); });
}

KVAPI_RESULT KvHal::RegisterDemodEvents(uint8_t enable, int64_t context)
{
    return Forward([&](IDemodSvcClient& c) { return c.RegisterEvents(enable, context); });
}

KVAPI_RESULT KvHal::GetStatistics(int count, KvStatistic* statistics)
{
    return Forward([&](IDemodSvcClient& c) { return c.GetStatistics(count, statistics); });
}

KVAPI_RESULT KvHal::GetSupportedStatistics(int* count, KvStatistic* statistics)
{
    return Forward(
        [&](IDemodSvcClient& c) { return c.GetSupportedStatistics(count, statistics); });
}

// Attach, then the version check; the first failure is the answer.
KVAPI_RESULT KvHal::ConnectDemodService(int64_t serial, int port, int value)
{
    return Forward([&](IDemodSvcClient& c) {
        if (const KVAPI_RESULT r = c.Attach(serial, port, value); r > 4095)
            return r;
        int major = 0, minor = 0, revision = 0, build = 0;
        if (const KVAPI_RESULT r = c.GetServiceVersion(&major, &minor, &revision, &build);
            r > 4095)
            return r;
        return c.CheckServiceVersion(major, minor, revision, build);
    });
}

KVAPI_RESULT KvHal::LnbSendBurst(int burst)
{
    return Forward([&](IDemodSvcClient& c) { return c.LnbSendBurst(burst); });
}

KVAPI_RESULT KvHal::LnbSendDiseqcMsg(const uint8_t* message, int length)
{
    return Forward([&](IDemodSvcClient& c) { return c.LnbSendDiseqcMsg(message, length); });
}

KVAPI_RESULT KvHal::LnbEnable(uint8_t enable)
{
    return Forward([&](IDemodSvcClient& c) { return c.LnbEnable(enable); });
}

KVAPI_RESULT KvHal::GetLnbStatus(LnbStatus* status)
{
    return Forward([&](IDemodSvcClient& c) { return c.GetLnbStatus(status); });
}

KVAPI_RESULT KvHal::LnbEnableTone(uint8_t enable)
{
    return Forward([&](IDemodSvcClient& c) { return c.LnbEnableTone(enable); });
}

KVAPI_RESULT KvHal::LnbSetVoltage(int level)
{
    return Forward([&](IDemodSvcClient& c) { return c.LnbSetVoltage(level); });
}

KVAPI_RESULT KvHal::GetDemodServiceVersion(int* major, int* minor, int* patch, int* build)
{
    return Forward(
        [&](IDemodSvcClient& c) { return c.GetServiceVersion(major, minor, patch, build); });
}

KVAPI_RESULT KvHal::StartSpectrumScan(DemodScanCallback callback, void* user, int scanType,
                                      int64_t startHz, int64_t endHz, int64_t stepHz)
{
    return Forward([&](IDemodSvcClient& c) {
        return c.StartSpectrumScan(callback, user, scanType, startHz, endHz, stepHz);
    });
}

KVAPI_RESULT KvHal::DemodSvcCommand53()
{
    return Forward([&](IDemodSvcClient& c) { return c.Command53(); });
}

KVAPI_RESULT KvHal::GetC2PlpSelection(std::vector<KvDvbC2StreamSel>* selections)
{
    return Forward([&](IDemodSvcClient& c) { return c.GetC2PlpSelection(selections); });
}

KVAPI_RESULT KvHal::GetT2PlpSelection(std::vector<KvDvbT2StreamSel>* selections)
{
    return Forward([&](IDemodSvcClient& c) { return c.GetT2PlpSelection(selections); });
}

KVAPI_RESULT KvHal::DemodSvcListQuery37(std::vector<int32_t>* list)
{
    return Forward([&](IDemodSvcClient& c) { return c.ListQuery37(list); });
}

KVAPI_RESULT KvHal::DemodSvcListQuery38(std::vector<int32_t>* list)
{
    return Forward([&](IDemodSvcClient& c) { return c.ListQuery38(list); });
}

KVAPI_RESULT KvHal::DemodSvcQuery32(int value)
{
    return Forward([&](IDemodSvcClient& c) { return c.Query32(value); });
}

KVAPI_RESULT KvHal::GetDemodSvcConfig(KvDemodSvcConfig* config)
{
    return Forward([&](IDemodSvcClient& c) { return c.GetConfig(config); });
}

KVAPI_RESULT KvHal::SetDemodSvcConfig(KvDemodSvcConfig* config)
{
    return Forward([&](IDemodSvcClient& c) { return c.SetConfig(config); });
}

KVAPI_RESULT KvHal::GetTunerFrequency(int64_t* hz)
{
    return Forward([&](IDemodSvcClient& c) { return c.GetTunerFrequency(hz); });
}

KVAPI_RESULT KvHal::SetTunerFrequency(int64_t hz, int tunerId)
{
    return Forward([&](IDemodSvcClient& c) { return c.SetTunerFrequency(hz, tunerId); });
}

KVAPI_RESULT KvHal::Tune(int64_t hz, int modType, int par0, int par1, int par2)
{
    return Forward([&](IDemodSvcClient& c) { return c.Tune(hz, modType, par0, par1, par2); });
}

KVAPI_RESULT KvHal::TuneWithPars(int64_t hz, const KvDemodPars& pars)
{
    return Forward([&](IDemodSvcClient& c) { return c.TuneWithPars(hz, pars); });
}

KVAPI_RESULT KvHal::DemodSvcCommand47(int value)
{
    return Forward([&](IDemodSvcClient& c) { return c.Command47(value); });
}

} // namespace Kvapi
