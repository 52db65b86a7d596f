/*
 * Carries out the operations on a network device's output channel as single gSOAP exchanges.
 * Attach yields the channel id, which the caller keeps and passes to the later calls; the client
 * itself holds the soap context and endpoint but no channel state. A method fills a response
 * structure through the generated call, turns its KvapiResult into result, copies the answer's
 * other fields out and returns the runtime's code. That code tells whether the exchange worked and
 * result what the device said, so callers need to check both, in that order. The IP parameters
 * also pass through KvRpcIpPars, which converts between the library's structure and the wire
 * record.
 */
#include "Rpc/KvOutpChannelRpc.h"

#include "KvApiSoapH.h"
#include "Rpc/KvRpcIpPars.h"
#include "Rpc/KvRpcNamespaces.h"
#include "Rpc/KvRpcResult.h"

namespace Kvapi {

// Gives the context the namespace table of the output-channel service; gSOAP uses such a table to
// match the XML prefixes of its messages, so another service's table would not suit these calls.
KvOutpChannelRpc::KvOutpChannelRpc() : m_context(KvRpcNamespaces::OutpChannel) {}

int KvOutpChannelRpc::Attach(int portIdx, bool probeOnly, KVAPI_RESULT& result, uint32_t& channelId)
{
    KV_RPC_NEED_CONTEXT();
    // Value-initialized because the fields below are read without a look at rc; after a failed
    // exchange they then still have a defined value. The other methods here start their responses
    // the same way.
    KvApiSoap::KvOutp__AttachResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__Attach(s, m_endpoint, nullptr, portIdx, probeOnly, &r));
    result = KvRpcResult(r.KvapiResult);
    // Assigned even when the device refused the attach, so channelId is overwritten in that case
    // too and is no sign of success.
    channelId = r.ChannelId;
    return rc;
}

int KvOutpChannelRpc::ClearFifo(uint32_t channelId, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__ClearFifoResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__ClearFifo(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

// Passes latched on unchanged, with no mask or check on this side.
int KvOutpChannelRpc::ClearFlags(uint32_t channelId, int latched, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__ClearFlagsResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__ClearFlags(s, m_endpoint, nullptr, channelId, latched, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvOutpChannelRpc::Detach(uint32_t channelId, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__DetachResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__Detach(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvOutpChannelRpc::GetConnectionParams(uint32_t channelId, KVAPI_RESULT& result, int& maxRxIdleTime, int& maxRxTime, int& maxRxErrorBurst)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__GetConnectionParamsResponse r{};
    // The generated call takes a signed id here, unlike most of its neighbours. The cast keeps the
    // bit pattern, so an id of 0x80000001 travels as -2147483647; SetConnectionParams does the
    // same, and both therefore name the same channel.
    const int rc = call(KvApiSoap::soap_call_KvOutp__GetConnectionParams(s, m_endpoint, nullptr, static_cast<int>(channelId), &r));
    result = KvRpcResult(r.KvapiResult);
    maxRxIdleTime = r.MaxRxIdleTime;
    maxRxTime = r.MaxRxTime;
    maxRxErrorBurst = r.MaxRxErrorBurst;
    return rc;
}

int KvOutpChannelRpc::GetFifoLoad(uint32_t channelId, KVAPI_RESULT& result, int& fifoLoad)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__GetFifoLoadResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__GetFifoLoad(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    fifoLoad = r.FifoLoad;
    return rc;
}

int KvOutpChannelRpc::GetFifoSize(uint32_t channelId, KVAPI_RESULT& result, int& fifoSize)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__GetFifoSizeResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__GetFifoSize(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    fifoSize = r.FifoSize;
    return rc;
}

// Both values come from one answer and so belong to the same exchange; fetching them in two calls
// would allow a change in between.
int KvOutpChannelRpc::GetFlags(uint32_t channelId, KVAPI_RESULT& result, int& flags, int& latched)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__GetFlagsResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__GetFlags(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    flags = r.Flags;
    latched = r.Latched;
    return rc;
}

int KvOutpChannelRpc::GetMaxFifoSize(uint32_t channelId, KVAPI_RESULT& result, int& maxFifoSize)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__GetMaxFifoSizeResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__GetMaxFifoSize(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    maxFifoSize = r.MaxFifoSize;
    return rc;
}

int KvOutpChannelRpc::GetTransmitByteCount(uint32_t channelId, KVAPI_RESULT& result, int& byteCount)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__GetTransmitByteCountResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__GetTransmitByteCount(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    byteCount = r.ByteCount;
    return rc;
}

// The rate is an int in bits per second, which limits it to 2147483647, about 2.1 Gbit/s;
// SetTsRateBps has the same limit.
int KvOutpChannelRpc::GetTsRateBps(uint32_t channelId, KVAPI_RESULT& result, int& tsRate)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__GetTsRateBpsResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__GetTsRateBps(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    tsRate = r.TsRate;
    return rc;
}

int KvOutpChannelRpc::GetTxControl(uint32_t channelId, KVAPI_RESULT& result, int& txControl)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__GetTxControlResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__GetTxControl(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    txControl = r.TxControl;
    return rc;
}

// Returns the pair that SetTxMode writes. To change one of the two, read both here and send the
// other back as it was.
int KvOutpChannelRpc::GetTxMode(uint32_t channelId, KVAPI_RESULT& result, int& txMode, int& stuffMode)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__GetTxModeResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__GetTxMode(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    txMode = r.TxMode;
    stuffMode = r.StuffMode;
    return rc;
}

int KvOutpChannelRpc::Reset(uint32_t channelId, int resetMode, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__ResetResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__Reset(s, m_endpoint, nullptr, channelId, resetMode, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

// Sends the three limits together, with no way to leave one out. To change a single one, take the
// others from GetConnectionParams first, whose outputs stand in the same order.
int KvOutpChannelRpc::SetConnectionParams(uint32_t channelId, int maxRxIdleTime, int maxRxTime, int maxRxErrorBurst, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__SetConnectionParamsResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__SetConnectionParams(s, m_endpoint, nullptr, static_cast<int>(channelId), maxRxIdleTime, maxRxTime, maxRxErrorBurst, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

// Does not compare fifoSize with GetMaxFifoSize or reject zero or negative values; the request
// goes out as given and the device's answer to it is in result.
int KvOutpChannelRpc::SetFifoSize(uint32_t channelId, int fifoSize, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__SetFifoSizeResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__SetFifoSize(s, m_endpoint, nullptr, channelId, fifoSize, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvOutpChannelRpc::SetTsRateBps(uint32_t channelId, int tsRate, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__SetTsRateBpsResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__SetTsRateBps(s, m_endpoint, nullptr, channelId, tsRate, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvOutpChannelRpc::SetTxControl(uint32_t channelId, int txControl, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__SetTxControlResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__SetTxControl(s, m_endpoint, nullptr, channelId, txControl, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvOutpChannelRpc::SetTxMode(uint32_t channelId, int txPacketMode, int txStuffMode, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__SetTxModeResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__SetTxMode(s, m_endpoint, nullptr, channelId, txPacketMode, txStuffMode, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvOutpChannelRpc::SetTxPolarity(uint32_t channelId, int polarity, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__SetTxPolarityResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__SetTxPolarity(s, m_endpoint, nullptr, channelId, polarity, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

// Differs from the other getters in that pars is written only when the answer holds a record;
// otherwise the caller's values stay. The conversion follows the record and not the result, so
// pars may also change when the device reports an error along with a record.
int KvOutpChannelRpc::GetIpPars(uint32_t channelId, KVAPI_RESULT& result, IpParsFixed& pars)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvOutp__GetIpParsResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__GetIpPars(s, m_endpoint, nullptr, channelId, &r));
    result = KvRpcResult(r.KvapiResult);
    // Without a completed exchange a missing record means nothing, so this return keeps it from
    // being reported as KVAPI_E_INTERNAL.
    if (rc != 0)
        return rc;
    // Three outcomes: a record is converted and result kept; no record with KVAPI_OK becomes
    // KVAPI_E_INTERNAL; no record with an error keeps the device's error, which says more about
    // the cause.
    if (r.TsIpPars)
        KvRpcIpPars::FromWire(*r.TsIpPars, pars);
    else if (result == KVAPI_OK)
        result = KVAPI_E_INTERNAL;  // success without the record it was asked for
    return rc;
}

int KvOutpChannelRpc::SetIpPars(uint32_t channelId, KVAPI_RESULT& result, const IpParsFixed& pars)
{
    KV_RPC_NEED_CONTEXT();
    // The request takes the record by pointer. This local lives until the method returns, and so
    // through the whole blocking exchange. It starts value-initialized, so a field that ToWire
    // might not set still has a defined value.
    KvApiSoap::Kvapi__KvTsIpPars wire{};
    KvRpcIpPars::ToWire(pars, wire);
    // The response type has Channel in its name although the call does not; the generated names
    // differ here from the pattern of the other methods.
    KvApiSoap::KvOutp__ChannelSetIpParsResponse r{};
    const int rc = call(KvApiSoap::soap_call_KvOutp__SetIpPars(s, m_endpoint, nullptr, channelId, &wire, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

} // namespace Kvapi
