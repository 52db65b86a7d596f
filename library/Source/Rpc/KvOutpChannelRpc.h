// Client of a network device's output-channel service (port 8000). Every operation returns
// the SOAP runtime's code of its exchange (0 success, 20 without a context) and the
// device's result through an out-parameter; out-parameters mean something only after 0.
// Calls on one client must not overlap.
#pragma once

#include <cstdint>

#include "KvapiIpPars.h"
#include "KvapiResult.h"
#include "Rpc/KvRpcContext.h"

namespace Kvapi {

// Keeps one SOAP context and one endpoint pointer, and offers the service's operations as virtual
// methods, so a derived class can replace single calls. Attach yields the channel id that the
// other operations take as their first argument. Endpoint and time-outs are settings that last
// from one call to the next. The context is made when the client is constructed and freed with it;
// when that fails the client still exists, but it cannot reach a device.
class KvOutpChannelRpc
{
public:
    KvOutpChannelRpc();
    virtual ~KvOutpChannelRpc() = default;
    KvOutpChannelRpc(const KvOutpChannelRpc&) = delete;
    KvOutpChannelRpc& operator=(const KvOutpChannelRpc&) = delete;

    virtual int Attach(int portIdx, bool probeOnly, KVAPI_RESULT& result, uint32_t& channelId);
    virtual int ClearFifo(uint32_t channelId, KVAPI_RESULT& result);
    virtual int ClearFlags(uint32_t channelId, int latched, KVAPI_RESULT& result);
    virtual int Detach(uint32_t channelId, KVAPI_RESULT& result);
    virtual int GetConnectionParams(uint32_t channelId, KVAPI_RESULT& result, int& maxRxIdleTime, int& maxRxTime,
                                    int& maxRxErrorBurst);
    virtual int GetFifoLoad(uint32_t channelId, KVAPI_RESULT& result, int& fifoLoad);
    virtual int GetFifoSize(uint32_t channelId, KVAPI_RESULT& result, int& fifoSize);
    virtual int GetFlags(uint32_t channelId, KVAPI_RESULT& result, int& flags, int& latched);
    /// An answer without the parameter record gives KVAPI_E_INTERNAL, pars untouched.
    virtual int GetIpPars(uint32_t channelId, KVAPI_RESULT& result, IpParsFixed& pars);
    virtual int GetMaxFifoSize(uint32_t channelId, KVAPI_RESULT& result, int& maxFifoSize);
    virtual int GetTransmitByteCount(uint32_t channelId, KVAPI_RESULT& result, int& byteCount);
    virtual int GetTsRateBps(uint32_t channelId, KVAPI_RESULT& result, int& tsRate);
    virtual int GetTxControl(uint32_t channelId, KVAPI_RESULT& result, int& txControl);
    virtual int GetTxMode(uint32_t channelId, KVAPI_RESULT& result, int& txMode, int& stuffMode);
    virtual int Reset(uint32_t channelId, int resetMode, KVAPI_RESULT& result);
    virtual int SetConnectionParams(uint32_t channelId, int maxRxIdleTime, int maxRxTime, int maxRxErrorBurst,
                                    KVAPI_RESULT& result);
    virtual int SetFifoSize(uint32_t channelId, int fifoSize, KVAPI_RESULT& result);
    // The result comes before the value here, while the other setters take it last.
    virtual int SetIpPars(uint32_t channelId, KVAPI_RESULT& result, const IpParsFixed& pars);
    virtual int SetTsRateBps(uint32_t channelId, int tsRate, KVAPI_RESULT& result);
    virtual int SetTxControl(uint32_t channelId, int txControl, KVAPI_RESULT& result);
    virtual int SetTxMode(uint32_t channelId, int txPacketMode, int txStuffMode, KVAPI_RESULT& result);
    virtual int SetTxPolarity(uint32_t channelId, int polarity, KVAPI_RESULT& result);

    // Keeps the pointer, not a copy: the caller's text must outlive its use by the client, and
    // rewriting that buffer changes the endpoint without another call.
    void SetEndpoint(const char* endpoint) { m_endpoint = endpoint; }
    const char* Endpoint() const { return m_endpoint; }
    // Does nothing without a context. Whole seconds and other values are stored in different
    // units: 5000 becomes 5, 1500 becomes -1500000.
    void SetTimeoutMs(int ms) { m_context.SetTimeoutMs(ms); }
    // Null when the context could not be created. The client keeps ownership, so the caller must
    // not free it.
    KvApiSoap::soap* SoapContext() const { return m_context.Get(); }

private:
    KvRpcContext m_context;
    const char* m_endpoint = KvRpcContext::DefaultEndpoint;
};

} // namespace Kvapi
