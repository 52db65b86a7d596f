/*
 * Exchanges small groups of 32-bit words with the receive framer. Single values and plain word
 * triples go through the base class helpers, while GetConfig and GetParams7 pick their replies
 * apart by byte offset. Both of these check their pointers before sending and write the outputs
 * last, so an error leaves the caller's variables untouched.
 */
#include "Proxy/Sdi/KvProxySDIRXF.h"

#include "Proxy/Sdi/KvSdiRate.h"

namespace Kvapi {

KVAPI_RESULT KvProxySDIRXF::GetParams0(std::array<int32_t, 3>* words)
{
    return QueryWords(IoctlCode, Cmd::GetParams0, words);
}

KVAPI_RESULT KvProxySDIRXF::GetConfig(std::array<int32_t, 3>* words, int* rateCode, bool* flag)
{
    if (words == nullptr || rateCode == nullptr || flag == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Five words: the three values at bytes 0, 4 and 8, the rate code at 12 and the flag at 16.
    uint8_t reply[20];
    if (auto r = Query(IoctlCode, Cmd::GetConfig, reply, sizeof reply); r != KVAPI_OK)
        return r;
    // Decoded into a local first, so that a failed decode returns before words, rateCode or flag
    // has changed.
    int rate = 0;
    if (auto r = KvFbDecodeRange(KvFbGet<uint32_t>(reply, 12), KvSdiRateFirst, KvSdiRateLast, &rate);
        r != KVAPI_OK)
        return r;
    for (uint32_t i = 0; i < 3; ++i)
        (*words)[i] = KvFbGet<int32_t>(reply, 4 * i);
    *rateCode = rate;
    *flag = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 16));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxySDIRXF::GetRateCode2(int* rateCode)
{
    return GetRange(IoctlCode, Cmd::GetRateCode2, KvSdiRateFirst, KvSdiRateLast, rateCode);
}

KVAPI_RESULT KvProxySDIRXF::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxySDIRXF::SetParams4(const std::array<int32_t, 3>& words)
{
    return SetWords(IoctlCode, Cmd::SetParams4, {uint32_t(words[0]), uint32_t(words[1]), uint32_t(words[2])});
}

KVAPI_RESULT KvProxySDIRXF::SetConfig(const std::array<int32_t, 3>& words, int rateCode, int flag)
{
    // A bad rate returns before anything is sent. The same mistake in
    // KvSdiRateConfigBlock::SetConfig gives KVAPI_E_INVALID_ARG instead.
    if (!KvSdiRateIsValid(rateCode))
        return KVAPI_E_DEV_DRIVER;
    return SetWords(IoctlCode, Cmd::SetConfig,
                    {uint32_t(words[0]), uint32_t(words[1]), uint32_t(words[2]), uint32_t(rateCode),
                     KvFbByte(flag)});
}

KVAPI_RESULT KvProxySDIRXF::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxySDIRXF::GetParams7(int32_t selector, int32_t* a, int32_t* b, bool* flag)
{
    if (a == nullptr || b == nullptr || flag == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The four bytes added to the header size hold the selector, the only payload of this request.
    KvFbRequest request = Request(Cmd::GetParams7, KvFbRequest::HeaderSize + 4);
    request.Put<int32_t>(16, selector);
    uint8_t reply[12];
    if (auto r = Send(IoctlCode, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *a = KvFbGet<int32_t>(reply, 0);
    *b = KvFbGet<int32_t>(reply, 4);
    *flag = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 8));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxySDIRXF::GetParam8(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam8, value);
}

} // namespace Kvapi
