/*
 * Reads the state of the synchronisation block and sets its modes, rate increment, time offset and
 * coarse delay. Modes and states are checked against a range, while the other values pass as raw
 * 32-bit words. Each call is a separate request and nothing is remembered between calls.
 */
#include "Proxy/Iq/KvProxyIQSYNC.h"

namespace Kvapi {

namespace {
constexpr int kLastState = 3;
// Limits both GetSyncMode and SetSfnMode, so the values read and written share the range 0 to 2.
constexpr int kLastSfnMode = 2;
} // namespace

KVAPI_RESULT KvProxyIQSYNC::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQSYNC::GetParams1(std::array<int32_t, 3>* words)
{
    return QueryWords(IoctlCode, Cmd::GetParams1, words);
}

KVAPI_RESULT KvProxyIQSYNC::GetStatus(int* state, std::array<int32_t, 3>* words)
{
    if (state == nullptr || words == nullptr)
        return KVAPI_E_INVALID_ARG;
    // One state word and three value words: 4 + 3 * 4 = 16 bytes.
    uint8_t reply[16];
    if (auto r = Query(IoctlCode, Cmd::GetStatus, reply, sizeof reply); r != KVAPI_OK)
        return r;
    // Decoded into a local first, so a state outside 0 to 3 returns an error before either output
    // is touched.
    int s = 0;
    if (auto r = KvFbDecodeRange(KvFbGet<uint32_t>(reply, 0), 0, kLastState, &s); r != KVAPI_OK)
        return r;
    *state = s;
    for (uint32_t i = 0; i < 3; ++i)
        (*words)[i] = KvFbGet<int32_t>(reply, 4 + 4 * i);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyIQSYNC::GetSyncMode(int* mode)
{
    return GetRange(IoctlCode, Cmd::GetSyncMode, 0, kLastSfnMode, mode);
}

KVAPI_RESULT KvProxyIQSYNC::GetParam4(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam4, value);
}

KVAPI_RESULT KvProxyIQSYNC::GetParam5(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam5, value);
}

KVAPI_RESULT KvProxyIQSYNC::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQSYNC::SetRateIncrement(const std::array<int32_t, 3>& words)
{
    // The order of the array is the order on the wire; the casts keep the bits of negative values.
    return SetWords(IoctlCode, Cmd::SetRateIncrement, {uint32_t(words[0]), uint32_t(words[1]), uint32_t(words[2])});
}

KVAPI_RESULT KvProxyIQSYNC::SetSfnMode(int mode)
{
    return SetRange(IoctlCode, Cmd::SetSfnMode, 0, kLastSfnMode, mode);
}

KVAPI_RESULT KvProxyIQSYNC::SetTimeOffset(int32_t value)
{
    return SetWords(IoctlCode, Cmd::SetTimeOffset, {uint32_t(value)});
}

KVAPI_RESULT KvProxyIQSYNC::SetCoarseDelay(int32_t value)
{
    return SetWords(IoctlCode, Cmd::SetCoarseDelay, {uint32_t(value)});
}

} // namespace Kvapi
