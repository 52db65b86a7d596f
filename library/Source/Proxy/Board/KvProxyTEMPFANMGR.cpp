/*
 * Asks the driver for fan and temperature sensor readings. Commands about one fan or sensor go
 * through QueryIndexed, which puts the index behind the request header, and the caller then
 * decodes a reply of fixed size. The two counts take no index and come back as a single word. The
 * indexed getters write their output only after the driver call has succeeded.
 */
#include "Proxy/Board/KvProxyTEMPFANMGR.h"

namespace Kvapi {

KVAPI_RESULT KvProxyTEMPFANMGR::QueryIndexed(int32_t command, int32_t index, uint8_t* reply,
                                             uint32_t size)
{
    // The index is the only argument: 4 bytes at offset 16, right behind the 16-byte header, so
    // the request is 20 bytes.
    KvFbRequest request = Request(command, KvFbRequest::HeaderSize + 4);
    request.Put<int32_t>(16, index);
    return Send(IoctlCode, request, reply, size);
}

KVAPI_RESULT KvProxyTEMPFANMGR::GetFanState(int32_t fan, KvFanState* state)
{
    if (state == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[16];
    if (auto r = QueryIndexed(Cmd::GetFanState, fan, reply, sizeof reply); r != KVAPI_OK)
        return r;
    state->m_w0 = KvFbGet<int32_t>(reply, 0);
    state->m_w1 = KvFbGet<int32_t>(reply, 4);
    // Any nonzero flag word reads as true, so 2 counts as much as 1.
    state->m_flag2 = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 8));
    state->m_flag3 = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 12));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyTEMPFANMGR::GetFanCount(int32_t* count)
{
    return QueryWord(IoctlCode, Cmd::GetFanCount, count);
}

KVAPI_RESULT KvProxyTEMPFANMGR::GetTempSensorCount(int32_t* count)
{
    return QueryWord(IoctlCode, Cmd::GetTempSensorCount, count);
}

KVAPI_RESULT KvProxyTEMPFANMGR::GetTempSensorProperties(int32_t sensor,
                                                        KvSensorProperties* properties)
{
    if (properties == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The reply is laid out like the properties of a SENSTEMP block, so that proxy's size and
    // decoder serve here too.
    uint8_t reply[KvProxySENSTEMP::PropertiesSize];
    if (auto r = QueryIndexed(Cmd::GetTempSensorProperties, sensor, reply, sizeof reply); r != KVAPI_OK)
        return r;
    KvProxySENSTEMP::DecodeProperties(reply, properties);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyTEMPFANMGR::GetTemperature(int32_t sensor, int32_t* temperature)
{
    if (temperature == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[4];
    if (auto r = QueryIndexed(Cmd::GetTemperature, sensor, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *temperature = KvFbGet<int32_t>(reply, 0);
    return KVAPI_OK;
}

} // namespace Kvapi
