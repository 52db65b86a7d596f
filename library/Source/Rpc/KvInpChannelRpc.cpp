/*
 * Drives one input channel of a network device through SOAP exchanges: reception, demodulation,
 * LNB, IP parameters and statistics. Attach yields the channel id that the other operations send
 * along. The simple operations share one shape: obtain the context, make one exchange, convert the
 * device's result, copy the outputs. The later ones add argument checks, repeated requests or
 * array copying bounded by the caller's room. A return of 0 only speaks for the exchange, or for a
 * call refused before sending, so result has to be checked as well.
 */
#include "Rpc/KvInpChannelRpc.h"

#include <algorithm>
#include <memory>
#include <new>

#include "KvApiSoapH.h"
#include "Rpc/KvRpcIpPars.h"
#include "Rpc/KvRpcNamespaces.h"
#include "Rpc/KvRpcResult.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// Turns a received pointer and length into a usable element count: a null pointer or a negative
// length gives 0. So (null, 5) and (p, -1) both give 0, while (p, 5) gives 5. The array copies
// below rely on it and need no checks of their own.
int InpArraySize(const void* ptr, int size)
{
    return ptr ? std::max(size, 0) : 0;
}

} // namespace

// BlindScan waits through m_sleep, which starts out as XpSleep.
KvInpChannelRpc::KvInpChannelRpc() : m_context(KvRpcNamespaces::InpChannel), m_sleep(XpSleep) {}

int KvInpChannelRpc::Attach(int portIdx, bool probeOnly, KVAPI_RESULT& result, uint32_t& channelId)
{
    KV_RPC_NEED_CONTEXT();
    // The braces zero the response, here and in the other methods. Outputs are read from it even
    // after a failed exchange, and without the braces they could pick up indeterminate values.
    KvApiSoap::KvInp__AttachResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__Attach(s, m_endpoint, nullptr, portIdx, probeOnly, &r));
    result = KvRpcResult(r.KvapiResult);
    // Assigned on failure too, so an id is usable only when the return is 0 and result is good.
    channelId = r.ChannelId;
    return rc;
}

int KvInpChannelRpc::ClearFifo(uint32_t channelId, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__ClearFifoResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__ClearFifo(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvInpChannelRpc::ClearFlags(uint32_t channelId, int latched, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__ClearFlagsResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__ClearFlags(s, m_endpoint, nullptr, channelId, latched, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvInpChannelRpc::Detach(uint32_t channelId, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__DetachResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__Detach(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvInpChannelRpc::GetConnectionParams(uint32_t channelId, KVAPI_RESULT& result, int& maxTxIdleTime, int& maxRxTime, int& maxTxErrorBurst)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetConnectionParamsResponse r{};
    // This call and the one in SetConnectionParams pass the id as a signed int, unlike the rest.
    // An id above 2147483647 turns negative but keeps its bits: 0x80000001 goes out as
    // -2147483647.
    const int rc = call(KvApiSoap::soap_call_KvInp__GetConnectionParams(s, m_endpoint, nullptr, static_cast<int>(channelId), &r));
    result = KvRpcResult(r.KvapiResult);
    maxTxIdleTime = r.MaxTxIdleTime;
    maxRxTime = r.MaxRxTime;
    maxTxErrorBurst = r.MaxTxErrorBurst;
    return rc;
}

int KvInpChannelRpc::GetDemodControl(uint32_t channelId, KVAPI_RESULT& result, int& modType, int& parXtra0, int& parXtra1, int& parXtra2)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetDemodControlResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetDemodControl(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    modType = r.ModType;
    parXtra0 = r.ParXtra0;
    parXtra1 = r.ParXtra1;
    parXtra2 = r.ParXtra2;
    return rc;
}

int KvInpChannelRpc::GetDemodStatus(uint32_t channelId, KVAPI_RESULT& result, int& fLock, int& rLock, int& mer)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetDemodStatusResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetDemodStatus(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    // A zero here may come from the zeroed response and not from the demodulator, so a lock value
    // says something only after rc and result have been checked.
    fLock = r.FLock;
    rLock = r.RLock;
    mer = r.MER;
    return rc;
}

int KvInpChannelRpc::GetFifoLoad(uint32_t channelId, KVAPI_RESULT& result, int& fifoLoad)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetFifoLoadResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetFifoLoad(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    fifoLoad = r.FifoLoad;
    return rc;
}

int KvInpChannelRpc::GetFlags(uint32_t channelId, KVAPI_RESULT& result, int& flags, int& latched)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetFlagsResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetFlags(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    flags = r.Flags;
    latched = r.Latched;
    return rc;
}

int KvInpChannelRpc::GetMaxFifoSize(uint32_t channelId, KVAPI_RESULT& result, int& maxFifoSize)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetMaxFifoSizeResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetMaxFifoSize(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    maxFifoSize = r.MaxFifoSize;
    return rc;
}

int KvInpChannelRpc::GetReceiveByteCount(uint32_t channelId, KVAPI_RESULT& result, int& byteCount)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetReceiveByteCountResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetReceiveByteCount(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    byteCount = r.ByteCount;
    return rc;
}

int KvInpChannelRpc::GetRfLevel(uint32_t channelId, uint32_t bandwidth, KVAPI_RESULT& result, int& leveldBmV)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetRfLevelResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetRfLevel(s, m_endpoint, nullptr, channelId, bandwidth, &r));
    result = KvRpcResult(r.KvapiResult);
    leveldBmV = r.LeveldBmV;
    return rc;
}

int KvInpChannelRpc::GetRxControl(uint32_t channelId, KVAPI_RESULT& result, int& rxControl)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetRxControlResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetRxControl(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    rxControl = r.RxControl;
    return rc;
}

int KvInpChannelRpc::GetRxMode(uint32_t channelId, KVAPI_RESULT& result, int& rxMode)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetRxModeResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetRxMode(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    rxMode = r.RxMode;
    return rc;
}

// Fetches a single integer statistic; GetStatisticsD is its twin for doubles, and GetStatistics
// handles many at once with a result for each. The flag is sent as the number 1 or 0.
int KvInpChannelRpc::GetStatisticsI(uint32_t channelId, int type, bool useCache, KVAPI_RESULT& result, int& statistic)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetStatisticsIResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetStatisticsI(s, m_endpoint, nullptr, channelId, type, useCache ? 1 : 0, &r));
    result = KvRpcResult(r.KvapiResult);
    statistic = r.Statistic;
    return rc;
}

int KvInpChannelRpc::GetStatisticsD(uint32_t channelId, int type, bool useCache, KVAPI_RESULT& result, double& statistic)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetStatisticsDResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetStatisticsD(s, m_endpoint, nullptr, channelId, type, useCache ? 1 : 0, &r));
    result = KvRpcResult(r.KvapiResult);
    statistic = r.Statistic;
    return rc;
}

int KvInpChannelRpc::GetStatus(uint32_t channelId, KVAPI_RESULT& result, int& packetSize, int& numInv, int& clkDet, int& asiLock, int& rateOk, int& asiInv)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetStatusResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetStatus(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    // All six values are written whatever the outcome. After a failed exchange a 0 in asiLock or
    // clkDet need not describe the signal.
    packetSize = r.PacketSize;
    numInv = r.NumInv;
    clkDet = r.ClkDet;
    asiLock = r.AsiLock;
    rateOk = r.RateOk;
    asiInv = r.AsiInv;
    return rc;
}

int KvInpChannelRpc::GetTsRateBps(uint32_t channelId, KVAPI_RESULT& result, int& tsRate)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetTsRateBpsResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetTsRateBps(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    tsRate = r.TsRate;
    return rc;
}

// The frequency is 64 bits wide because hertz values soon outgrow an int: 10.7 GHz is 10700000000,
// while an int ends at 2147483647. SetTunerFrequency, Tune and BlindScan use the same width.
int KvInpChannelRpc::GetTunerFrequency(uint32_t channelId, KVAPI_RESULT& result, int64_t& freqHz)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetTunerFrequencyResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetTunerFrequency(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    freqHz = r.FreqHz;
    return rc;
}

int KvInpChannelRpc::LedControl(uint32_t channelId, int ledControl, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__LedControlResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__LedControl(s, m_endpoint, nullptr, channelId, ledControl, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvInpChannelRpc::LnbEnable(uint32_t channelId, bool enable, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__LnbEnableResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__LnbEnable(s, m_endpoint, nullptr, channelId, enable, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvInpChannelRpc::LnbEnableTone(uint32_t channelId, bool enable, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__LnbEnableToneResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__LnbEnableTone(s, m_endpoint, nullptr, channelId, enable, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvInpChannelRpc::LnbSetVoltage(uint32_t channelId, uint32_t level, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__LnbSetVoltageResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__LnbSetVoltage(s, m_endpoint, nullptr, channelId, level, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvInpChannelRpc::LnbSendBurst(uint32_t channelId, uint32_t burstType, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__LnbSendBurstResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__LnbSendBurst(s, m_endpoint, nullptr, channelId, burstType, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvInpChannelRpc::PolarityControl(uint32_t channelId, int polarity, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__PolarityControlResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__PolarityControl(s, m_endpoint, nullptr, channelId, polarity, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvInpChannelRpc::Reset(uint32_t channelId, int resetMode, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__ResetResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__Reset(s, m_endpoint, nullptr, channelId, resetMode, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvInpChannelRpc::SetAntPower(uint32_t channelId, int antPower, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__SetAntPowerResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__SetAntPower(s, m_endpoint, nullptr, channelId, antPower, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

// Counterpart of GetConnectionParams, with the three values in the same order. They are all sent
// together, so changing one means reading the current set first and sending the other two back.
int KvInpChannelRpc::SetConnectionParams(uint32_t channelId, int maxTxIdleTime, int maxRxTime, int maxTxErrorBurst, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__SetConnectionParamsResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__SetConnectionParams(s, m_endpoint, nullptr, static_cast<int>(channelId), maxTxIdleTime, maxRxTime, maxTxErrorBurst, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

// modType and its three extra parameters form one set in the request, matching what
// GetDemodControl reads back. No value is checked here; judging the combination is left to the
// device.
int KvInpChannelRpc::SetDemodControl(uint32_t channelId, int modType, int parXtra0, int parXtra1, int parXtra2, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__SetDemodControlResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__SetDemodControl(s, m_endpoint, nullptr, channelId, modType, parXtra0, parXtra1, parXtra2, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvInpChannelRpc::SetErrorStatMode(uint32_t channelId, int modType, int mode, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__SetErrorStatModeResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__SetErrorStatMode(s, m_endpoint, nullptr, channelId, modType, mode, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvInpChannelRpc::SetRxControl(uint32_t channelId, int rxControl, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__SetRxControlResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__SetRxControl(s, m_endpoint, nullptr, channelId, rxControl, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvInpChannelRpc::SetRxMode(uint32_t channelId, int rxMode, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__SetRxModeResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__SetRxMode(s, m_endpoint, nullptr, channelId, rxMode, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvInpChannelRpc::SetTunerFrequency(uint32_t channelId, int64_t freqHz, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__SetTunerFrequencyResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__SetTunerFrequency(s, m_endpoint, nullptr, channelId, freqHz, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

// Sends in one request what SetTunerFrequency and SetDemodControl send in two, so there is a
// single result for frequency and modulation together.
int KvInpChannelRpc::Tune(uint32_t channelId, int64_t freqHz, int modType, int parXtra0, int parXtra1, int parXtra2, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__TuneResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__Tune(s, m_endpoint, nullptr, channelId, freqHz, modType, parXtra0, parXtra1, parXtra2, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

// Repeats the scan request while the device answers that it is in use, then copies what was found.
// The call blocks for all exchanges and pauses together, which can be long. numEntries is the room
// in entries; numFound reports how many the device returned, even when they do not all fit.
int KvInpChannelRpc::BlindScan(uint32_t channelId, int numEntries, KVAPI_RESULT& result, int& numFound,
                               KvTransmitter* entries, int64_t freqHzSteps, int64_t startFreqHz, int64_t endFreqHz)
{
    // Leaves before the loop, so that without a context there is neither a request nor a pause.
    if (!m_context.Get())
        return KvRpcContext::NoContext;
    // sent counts requests, starting at 1 for the first. If the limit were 3, a device that stays
    // busy would get three requests, and the third busy answer would go back to the caller.
    for (int sent = 1;; ++sent) {
        KV_RPC_NEED_CONTEXT();
        KvApiSoap::KvInp__BlindScanResponse r{};
        const int rc = call(KvApiSoap::soap_call_KvInp__BlindScan(s, m_endpoint, nullptr, channelId, numEntries,
                                                                  freqHzSteps, startFreqHz, endFreqHz, &r));
        result = KvRpcResult(r.KvapiResult);
        // The pause follows every request, not only a busy one, so a scan that succeeds at once
        // still returns after BlindScanPauseMs.
        m_sleep(BlindScanPauseMs);
        // A device busy for good gets its busy answer handed back in the end.
        if (rc == 0 && result == KVAPI_E_IN_USE && sent < BlindScanMaxRequests)
            continue;
        // Set only when the loop is left; busy rounds do not touch it.
        numFound = InpArraySize(r.Transmitter.__ptr, r.Transmitter.__size);
        // n is what may be written: with room for 10 and 14 found, 10 are copied. Null entries
        // make it 0, and a negative numEntries makes it negative, which the copy loop treats as
        // nothing to do.
        const int n = entries ? std::min(numEntries, numFound) : 0;
        if (rc == 0 && result == KVAPI_OK)
            for (int i = 0; i < n; ++i) {
                const KvApiSoap::Kvapi__KvTransmitter& t = r.Transmitter.__ptr[i];
                entries[i].m_FreqHz = t.m_FreqHz;
                entries[i].m_ModType = t.m_ModType;
                entries[i].m_SymbolRate = t.m_SymbolRate;
            }
        // Reports transmitters that were left out: 14 found with 10 copied gives this result, with
        // numFound still 14. The max keeps a negative n from counting as a shortage: with n at -1
        // and nothing found, 0 > -1 would otherwise raise the error.
        if (numFound > std::max(n, 0))
            result = KVAPI_E_BUF_TOO_SMALL;
        return rc;
    }
}

int KvInpChannelRpc::GetConstellationPoints(uint32_t channelId, int numPoints, KVAPI_RESULT& result,
                                            KvConstelPoint* points)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetConstellationPointsResponse r{};
    const int rc =
        call(KvApiSoap::soap_call_KvInp__GetConstellationPoints(s, m_endpoint, nullptr, channelId, numPoints, &r));
    result = KvRpcResult(r.KvapiResult);
    if (rc != 0 || result != KVAPI_OK || !points)
        return rc;
    // The smaller of request and answer bounds the copy. If 256 points are asked for and 200
    // arrive, points[200] to points[255] keep what the caller had there, and the shortfall is not
    // reported.
    const int n = std::min(numPoints, InpArraySize(r.Points.__ptr, r.Points.__size));
    for (int i = 0; i < n; ++i) {
        points[i].m_X = r.Points.__ptr[i].m_X;
        points[i].m_Y = r.Points.__ptr[i].m_Y;
    }
    return rc;
}

int KvInpChannelRpc::GetIpPars(uint32_t channelId, KVAPI_RESULT& result, IpParsFixed& pars)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetIpParsResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__GetIpPars(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    // No answer means no record to convert, so pars keeps the caller's values.
    if (rc != 0)
        return rc;
    // A record is converted whenever one came, even beside a device error, so changed pars are no
    // proof of success. Without a record, an error from the device is kept and only a claimed
    // success is replaced.
    if (r.TsIpPars)
        KvRpcIpPars::FromWire(*r.TsIpPars, pars);
    else if (result == KVAPI_OK)
        result = KVAPI_E_INTERNAL;  // success without the record it was asked for
    return rc;
}

// Queries many statistics in one exchange. The caller fills in identifier, extra identifiers and
// value type; the answer fills in m_Result and the value of each entry. After a good overall
// result every entry still has its own m_Result to check.
int KvInpChannelRpc::GetStatistics(uint32_t channelId, int count, KVAPI_RESULT& result, KvStatistic* stats)
{
    if (!m_context.Get())
        return KvRpcContext::NoContext;
    // Null stats are fine as long as count is 0. Nothing has been sent when this returns 0, so the
    // refusal shows only in result.
    if (count < 0 || (count > 0 && !stats)) {
        result = KVAPI_E_INVALID_ARG;
        return 0;
    }
    // The records go out in a block of our own; Count 0 still sends an (empty) array.
    KvApiSoap::Kvapi__KvStatistic none{};
    // Owns the records until the method ends, which covers every return below. The array must
    // outlive the exchange, because request only points to it.
    std::unique_ptr<KvApiSoap::Kvapi__KvStatistic[]> block;
    if (count > 0) {
        // The nothrow form turns a failed allocation into a result code instead of an exception.
        // The trailing parentheses zero the records, so value fields that are not filled below go
        // out as zeros.
        block.reset(new (std::nothrow) KvApiSoap::Kvapi__KvStatistic[static_cast<size_t>(count)]());
        if (!block) {
            result = KVAPI_E_OUT_OF_MEM;
            return 0;
        }
    }
    for (int i = 0; i < count; ++i) {
        KvApiSoap::Kvapi__KvStatistic& w = block[static_cast<size_t>(i)];
        const KvStatistic& st = stats[i];
        w.m_StatisticId = st.m_StatisticId;
        std::copy(st.m_IdXtra, st.m_IdXtra + 4, w.m_IdXtra);
        w.m_ValueType = st.m_ValueType;
        // An entry of another type is marked but still sent, since dropping it would shift the
        // records behind it and break the pairing by position. Marking it here also makes the mark
        // hold when the exchange fails later.
        switch (st.m_ValueType) {
        case KvStatistic::kBool: w.m_Data.m_ValueBool = st.m_Value.m_Bool; break;
        case KvStatistic::kDouble: w.m_Data.m_ValueDouble = st.m_Value.m_Double; break;
        case KvStatistic::kInt: w.m_Data.m_ValueInt = st.m_Value.m_Int; break;
        default: stats[i].m_Result = KVAPI_E_NOT_SUPPORTED; break;
        }
    }
    KvApiSoap::Kvapi__KvStatisticAr request{};
    // For count 0 the pointer refers to the one dummy record, so it is not null while the size
    // says there are no elements.
    request.__ptr = count > 0 ? block.get() : &none;
    request.__size = count;

    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetStatisticsResponse r{};
    const int rc =
        call(KvApiSoap::soap_call_KvInp__GetStatistics(s, m_endpoint, nullptr, channelId, count, request, &r));
    result = KvRpcResult(r.KvapiResult);
    // On this path the entries with a supported type keep the m_Result and value they had before
    // the call, so the overall codes must be looked at first.
    if (rc != 0 || result != KVAPI_OK)
        return rc;
    // Identifiers are not compared: the n-th record answers the n-th statistic.
    const int received = InpArraySize(r.Statistics.__ptr, r.Statistics.__size);
    for (int i = 0; i < count; ++i) {
        KvStatistic& st = stats[i];
        const bool held = st.m_ValueType == KvStatistic::kBool || st.m_ValueType == KvStatistic::kDouble ||
                          st.m_ValueType == KvStatistic::kInt;
        // Tested before the record count, so an unsupported entry gets this code even when the
        // answer is too short to reach it.
        if (!held) {
            st.m_Result = KVAPI_E_NOT_SUPPORTED;
            continue;
        }
        // With 3 statistics asked and 2 records received, the entry at index 2 ends here and the
        // first two are filled normally. Records beyond count are ignored.
        if (i >= received) {
            st.m_Result = KVAPI_E_INTERNAL;  // the answer holds no record for it
            continue;
        }
        const KvApiSoap::Kvapi__KvStatistic& w = r.Statistics.__ptr[i];
        st.m_Result = KvRpcResult(w.m_KvapiResult);
        // The caller's type picks the field to read; the type in the received record is not
        // compared with it. The value is copied even if the entry's own m_Result is an error.
        if (st.m_ValueType == KvStatistic::kBool)
            st.m_Value.m_Bool = w.m_Data.m_ValueBool;
        else if (st.m_ValueType == KvStatistic::kDouble)
            st.m_Value.m_Double = w.m_Data.m_ValueDouble;
        else
            st.m_Value.m_Int = w.m_Data.m_ValueInt;
    }
    return rc;
}

// count works both ways: it goes in as the room in stats, and is also sent to the device, and
// comes out as the number of entries filled. If the exchange or the device fails, it keeps the
// incoming value, so it must not be read as a number of valid entries then.
int KvInpChannelRpc::GetSupportedStatistics(uint32_t channelId, int& count, KVAPI_RESULT& result,
                                            KvStatistic* stats)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvInp__GetSupportedStatisticsResponse r{};
    const int rc =
        call(KvApiSoap::soap_call_KvInp__GetSupportedStatistics(s, m_endpoint, nullptr, channelId, count, &r));
    result = KvRpcResult(r.KvapiResult);
    if (rc != 0 || result != KVAPI_OK)
        return rc;
    // With room for 50 and 32 received, 32 are copied; with room for 10, only 10, and unlike
    // BlindScan this gives no error. Null stats or a negative count give 0.
    const int n = stats ? std::min(std::max(count, 0), InpArraySize(r.Statistics.__ptr, r.Statistics.__size)) : 0;
    for (int i = 0; i < n; ++i) {
        const KvApiSoap::Kvapi__KvStatistic& w = r.Statistics.__ptr[i];
        // Only the description of a statistic is taken over, not a value. The identifiers and the
        // type set here are the fields GetStatistics needs as its input.
        stats[i].m_Result = KvRpcResult(w.m_KvapiResult);
        stats[i].m_StatisticId = w.m_StatisticId;
        std::copy(w.m_IdXtra, w.m_IdXtra + 4, stats[i].m_IdXtra);
        stats[i].m_ValueType = w.m_ValueType;
    }
    count = n;
    return rc;
}

int KvInpChannelRpc::LnbSendDiseqcMsg(uint32_t channelId, const uint8_t* msg, int msgLength, KVAPI_RESULT& result,
                                      uint8_t* reply, int& replyLength)
{
    if (!m_context.Get())
        return KvRpcContext::NoContext;
    // replyLength brings the size of the reply buffer and later carries the received length. The
    // room has to be saved before the zero is stored, or every reply would seem too long.
    const int capacity = replyLength;
    replyLength = 0;
    if (msgLength < 0) {
        result = KVAPI_E_INVALID_ARG;
        return 0;
    }
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::Kvapi__Buffer out{};
    out.__ptr = const_cast<uint8_t*>(msg);
    out.__size = msg ? msgLength : 0;
    KvApiSoap::KvInp__LnbSendDiseqcMsgResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__LnbSendDiseqcMsg(s, m_endpoint, nullptr, channelId, out, &r));
    result = KvRpcResult(r.KvapiResult);
    // A caller that wants no reply passes null; the message has been sent all the same, and
    // replyLength stays 0.
    if (!reply)
        return rc;
    const int size = InpArraySize(r.MsgIn.__ptr, r.MsgIn.__size);
    if (rc == 0 && result == KVAPI_OK)
        result = KvRpcCopyBlock(r.MsgIn.__ptr, size, reply, capacity);
    // This is the length received, not the length copied: a 3-byte reply for a 2-byte buffer gives
    // 3 along with the error. It may therefore exceed the buffer, and is a valid index limit only
    // when result is good.
    replyLength = size;
    return rc;
}

int KvInpChannelRpc::SetIpPars(uint32_t channelId, KVAPI_RESULT& result, const IpParsFixed& pars)
{
    KV_RPC_NEED_CONTEXT();
    // The wire record lives on the stack for the length of the exchange, and pars must be
    // converted into it before the call.
    KvApiSoap::Kvapi__KvTsIpPars wire{};
    KvRpcIpPars::ToWire(pars, wire);
    // The generated name departs from the pattern of the other responses: it has ChannelSetIpPars
    // where the call has SetIpPars.
    KvApiSoap::KvInp__ChannelSetIpParsResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvInp__SetIpPars(s, m_endpoint, nullptr, channelId, &wire, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

} // namespace Kvapi
