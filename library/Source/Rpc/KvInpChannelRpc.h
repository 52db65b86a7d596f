// Client of a network device's input-channel service (port 8000). Every operation returns
// the SOAP runtime's code of its exchange (0 success, 20 without a context) and the
// device's result through an out-parameter; out-parameters mean something only after 0.
// Calls on one client must not overlap.
#pragma once

#include <cstdint>

#include "KvConstelPoint.h"
#include "KvStatistic.h"
#include "KvTransmitter.h"
#include "KvapiIpPars.h"
#include "KvapiResult.h"
#include "Rpc/KvRpcContext.h"

namespace Kvapi {

class KvInpChannelRpc
{
public:
    /// Requests BlindScan sends while the device answers KVAPI_E_IN_USE, and the pause
    /// after each of them.
    static constexpr int BlindScanMaxRequests = 600;
    static constexpr unsigned BlindScanPauseMs = 200;
    using SleepFn = void (*)(unsigned ms);

    KvInpChannelRpc();
    virtual ~KvInpChannelRpc() = default;
    KvInpChannelRpc(const KvInpChannelRpc&) = delete;
    KvInpChannelRpc& operator=(const KvInpChannelRpc&) = delete;

    virtual int Attach(int portIdx, bool probeOnly, KVAPI_RESULT& result, uint32_t& channelId);
    /// Repeats while the device answers KVAPI_E_IN_USE (at most BlindScanMaxRequests
    /// requests, a pause after each); the last answer's result stands. numFound is the
    /// number of transmitters the device found; entries[0..numEntries) takes the first
    /// of them, and more than numEntries give KVAPI_E_BUF_TOO_SMALL.
    virtual int BlindScan(uint32_t channelId, int numEntries, KVAPI_RESULT& result, int& numFound,
                          KvTransmitter* entries, int64_t freqHzSteps, int64_t startFreqHz, int64_t endFreqHz);
    virtual int ClearFifo(uint32_t channelId, KVAPI_RESULT& result);
    virtual int ClearFlags(uint32_t channelId, int latched, KVAPI_RESULT& result);
    virtual int Detach(uint32_t channelId, KVAPI_RESULT& result);
    virtual int GetConnectionParams(uint32_t channelId, KVAPI_RESULT& result, int& maxTxIdleTime, int& maxRxTime,
                                    int& maxTxErrorBurst);
    /// Fills points[0..) with the points received, numPoints at most; the rest stay.
    virtual int GetConstellationPoints(uint32_t channelId, int numPoints, KVAPI_RESULT& result,
                                       KvConstelPoint* points);
    virtual int GetDemodControl(uint32_t channelId, KVAPI_RESULT& result, int& modType, int& parXtra0,
                                int& parXtra1, int& parXtra2);
    virtual int GetDemodStatus(uint32_t channelId, KVAPI_RESULT& result, int& fLock, int& rLock, int& mer);
    /// An answer without the parameter record gives KVAPI_E_INTERNAL, pars untouched.
    virtual int GetIpPars(uint32_t channelId, KVAPI_RESULT& result, IpParsFixed& pars);
    virtual int GetFifoLoad(uint32_t channelId, KVAPI_RESULT& result, int& fifoLoad);
    virtual int GetFlags(uint32_t channelId, KVAPI_RESULT& result, int& flags, int& latched);
    virtual int GetMaxFifoSize(uint32_t channelId, KVAPI_RESULT& result, int& maxFifoSize);
    virtual int GetReceiveByteCount(uint32_t channelId, KVAPI_RESULT& result, int& byteCount);
    virtual int GetRfLevel(uint32_t channelId, uint32_t bandwidth, KVAPI_RESULT& result, int& leveldBmV);
    virtual int GetRxControl(uint32_t channelId, KVAPI_RESULT& result, int& rxControl);
    virtual int GetRxMode(uint32_t channelId, KVAPI_RESULT& result, int& rxMode);
    virtual int GetStatisticsI(uint32_t channelId, int type, bool useCache, KVAPI_RESULT& result, int& statistic);
    virtual int GetStatisticsD(uint32_t channelId, int type, bool useCache, KVAPI_RESULT& result,
                               double& statistic);
    /// The n-th record of the answer answers stats[n]; value types other than bool, double
    /// and int get KVAPI_E_NOT_SUPPORTED, entries the answer has no record for get
    /// KVAPI_E_INTERNAL. A negative count (or no memory for the request) gives result
    /// KVAPI_E_INVALID_ARG (KVAPI_E_OUT_OF_MEM) with return 0, and nothing is sent.
    virtual int GetStatistics(uint32_t channelId, int count, KVAPI_RESULT& result, KvStatistic* stats);
    /// count: the room of stats on entry, the records copied on success (ids, extra
    /// indices, value types); kept as passed otherwise.
    virtual int GetSupportedStatistics(uint32_t channelId, int& count, KVAPI_RESULT& result, KvStatistic* stats);
    virtual int GetStatus(uint32_t channelId, KVAPI_RESULT& result, int& packetSize, int& numInv, int& clkDet,
                          int& asiLock, int& rateOk, int& asiInv);
    virtual int GetTsRateBps(uint32_t channelId, KVAPI_RESULT& result, int& tsRate);
    virtual int GetTunerFrequency(uint32_t channelId, KVAPI_RESULT& result, int64_t& freqHz);
    virtual int LedControl(uint32_t channelId, int ledControl, KVAPI_RESULT& result);
    virtual int LnbEnable(uint32_t channelId, bool enable, KVAPI_RESULT& result);
    virtual int LnbEnableTone(uint32_t channelId, bool enable, KVAPI_RESULT& result);
    virtual int LnbSetVoltage(uint32_t channelId, uint32_t level, KVAPI_RESULT& result);
    virtual int LnbSendBurst(uint32_t channelId, uint32_t burstType, KVAPI_RESULT& result);
    /// replyLength: the room of reply on entry, the received reply's length after the call
    /// (0 without a reply buffer). A reply longer than the room gives KVAPI_E_BUF_TOO_SMALL
    /// and nothing is copied.
    virtual int LnbSendDiseqcMsg(uint32_t channelId, const uint8_t* msg, int msgLength, KVAPI_RESULT& result,
                                 uint8_t* reply, int& replyLength);
    virtual int PolarityControl(uint32_t channelId, int polarity, KVAPI_RESULT& result);
    virtual int Reset(uint32_t channelId, int resetMode, KVAPI_RESULT& result);
    virtual int SetAntPower(uint32_t channelId, int antPower, KVAPI_RESULT& result);
    virtual int SetConnectionParams(uint32_t channelId, int maxTxIdleTime, int maxRxTime, int maxTxErrorBurst,
                                    KVAPI_RESULT& result);
    virtual int SetDemodControl(uint32_t channelId, int modType, int parXtra0, int parXtra1, int parXtra2,
                                KVAPI_RESULT& result);
    virtual int SetErrorStatMode(uint32_t channelId, int modType, int mode, KVAPI_RESULT& result);
    virtual int SetIpPars(uint32_t channelId, KVAPI_RESULT& result, const IpParsFixed& pars);
    virtual int SetRxControl(uint32_t channelId, int rxControl, KVAPI_RESULT& result);
    virtual int SetRxMode(uint32_t channelId, int rxMode, KVAPI_RESULT& result);
    virtual int SetTunerFrequency(uint32_t channelId, int64_t freqHz, KVAPI_RESULT& result);
    virtual int Tune(uint32_t channelId, int64_t freqHz, int modType, int parXtra0, int parXtra1, int parXtra2,
                     KVAPI_RESULT& result);

    void SetEndpoint(const char* endpoint) { m_endpoint = endpoint; }
    const char* Endpoint() const { return m_endpoint; }
    void SetTimeoutMs(int ms) { m_context.SetTimeoutMs(ms); }
    /// The pause of BlindScan (tests give their own clock).
    void SetSleep(SleepFn sleep) { m_sleep = sleep; }
    KvApiSoap::soap* SoapContext() const { return m_context.Get(); }

private:
    KvRpcContext m_context;
    const char* m_endpoint = KvRpcContext::DefaultEndpoint;
    SleepFn m_sleep;
};

} // namespace Kvapi
