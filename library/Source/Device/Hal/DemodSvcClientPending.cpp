// Requests not yet carried to the service: each fails with the transport error and writes
// nothing. The session, the transaction and the version request are in DemodSvcClient.cpp.
#include "Device/Hal/DemodSvcClient.h"

namespace Kvapi {

namespace {

// Answers every request in this group with one shared constant, without looking at the arguments
// or starting an exchange with the service. Some names also exist as overloads with other
// parameters that do send a request, so the argument list decides which behaviour a caller gets.
constexpr KVAPI_RESULT kNoService = KVAPI_E_INTERNAL;

} // namespace

KVAPI_RESULT DemodSvcClient::GetSpectrum(DemodScanCallback, void*, int, int64_t, int64_t, int64_t)
{
    return kNoService;
}

KVAPI_RESULT DemodSvcClient::GetConstellationPoints(int, int, KvConstelPoint*)
{
    return kNoService;
}

KVAPI_RESULT DemodSvcClient::Query20(int)
{
    return kNoService;
}

KVAPI_RESULT DemodSvcClient::Query32(int)
{
    return kNoService;
}

// The vector is not even cleared, so a caller must test the result and not the size of the list.
KVAPI_RESULT DemodSvcClient::ListQuery37(std::vector<int32_t>*)
{
    return kNoService;
}

KVAPI_RESULT DemodSvcClient::ListQuery38(std::vector<int32_t>*)
{
    return kNoService;
}

// The overload with two values is the one that sends a request.
KVAPI_RESULT DemodSvcClient::SetErrorStatMode(int)
{
    return kNoService;
}

KVAPI_RESULT DemodSvcClient::RegisterEvents(uint8_t, int64_t)
{
    return kNoService;
}

KVAPI_RESULT DemodSvcClient::GetStatistics(int, KvStatistic*)
{
    return kNoService;
}

KVAPI_RESULT DemodSvcClient::GetSupportedStatistics(int*, KvStatistic*)
{
    return kNoService;
}

// The overload that also takes a power value goes to the service.
KVAPI_RESULT DemodSvcClient::LnbEnable(uint8_t)
{
    return kNoService;
}

KVAPI_RESULT DemodSvcClient::GetLnbStatus(LnbStatus*)
{
    return kNoService;
}

// The callback is neither stored nor called, so its user data is not needed after the return.
KVAPI_RESULT DemodSvcClient::StartSpectrumScan(DemodScanCallback, void*, int, int64_t, int64_t,
                                               int64_t)
{
    return kNoService;
}

KVAPI_RESULT DemodSvcClient::GetC2PlpSelection(std::vector<KvDvbC2StreamSel>*)
{
    return kNoService;
}

KVAPI_RESULT DemodSvcClient::GetT2PlpSelection(std::vector<KvDvbT2StreamSel>*)
{
    return kNoService;
}

// GetParameterBlock fills the same structure from the service.
KVAPI_RESULT DemodSvcClient::GetConfig(KvDemodSvcConfig*)
{
    return kNoService;
}

KVAPI_RESULT DemodSvcClient::SetConfig(KvDemodSvcConfig*)
{
    return kNoService;
}

// The overload that also takes a tuner id asks the service.
KVAPI_RESULT DemodSvcClient::GetTunerFrequency(int64_t*)
{
    return kNoService;
}

KVAPI_RESULT DemodSvcClient::SetTunerFrequency(int64_t, int)
{
    return kNoService;
}

KVAPI_RESULT DemodSvcClient::TuneWithPars(int64_t, const KvDemodPars&)
{
    return kNoService;
}

} // namespace Kvapi
