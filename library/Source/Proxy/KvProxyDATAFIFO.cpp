/*
 * Sends one FIFO command per method through the base-class helpers, which take the command number
 * and, for modes and ranges, the permitted values. GetProperties alone unpacks its reply here.
 */
#include "Proxy/KvProxyDATAFIFO.h"

namespace Kvapi {

KVAPI_RESULT KvProxyDATAFIFO::SetFifoConfig(int a, int b)
{
    return SetWords(IoctlCode, Cmd::SetFifoConfig, {KvFbByte(a), KvFbByte(b)});
}

KVAPI_RESULT KvProxyDATAFIFO::GetParam1(int* value)
{
    return GetStrict01(IoctlCode, Cmd::GetParam1, value);
}

KVAPI_RESULT KvProxyDATAFIFO::GetFifoStatus(std::array<int32_t, 3>* words)
{
    return QueryWords(IoctlCode, Cmd::GetFifoStatus, words);
}

KVAPI_RESULT KvProxyDATAFIFO::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyDATAFIFO::GetParam4(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam4, value);
}

KVAPI_RESULT KvProxyDATAFIFO::GetEventCount(int32_t* count)
{
    return QueryWord(IoctlCode, Cmd::GetEventCount, count);
}

KVAPI_RESULT KvProxyDATAFIFO::GetProperties(int* flags, std::array<int32_t, 4>* words)
{
    // Both outputs are checked before the query, so a null pointer costs no driver call.
    if (flags == nullptr || words == nullptr)
        return KVAPI_E_INVALID_ARG;
    // One flag word plus four data words, 4 + 4 * 4 = 20 bytes.
    uint8_t reply[20];
    // A failed query returns before either output is written.
    if (auto r = Query(IoctlCode, Cmd::GetProperties, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *flags = KvFbFlags01(KvFbGet<uint32_t>(reply, 0));
    // The words follow the flag word, at offsets 4, 8, 12 and 16.
    for (uint32_t i = 0; i < 4; ++i)
        (*words)[i] = KvFbGet<int32_t>(reply, 4 + 4 * i);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyDATAFIFO::SetParam7(int value)
{
    // Only 0 and 1 are passed as the permitted range.
    return SetRange(IoctlCode, Cmd::SetParam7, 0, 1, value);
}

KVAPI_RESULT KvProxyDATAFIFO::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
