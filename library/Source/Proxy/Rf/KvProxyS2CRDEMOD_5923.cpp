/*
 * Turns calls on the block into driver commands and unpacks the replies. Plain commands go through
 * the base class's helpers, while the table read builds its own request and heap buffer because
 * the reply's length depends on the caller's count. The status outputs are written only after the
 * driver has succeeded, whereas the table's vector is emptied as soon as its pointer has been
 * checked, so a failed read leaves no old entries in it.
 */
#include "Proxy/Rf/KvProxyS2CRDEMOD_5923.h"

namespace Kvapi {

namespace {
// The reply's count word and the entries must fit the driver's 32-bit reply length.
constexpr int kS2crMaxEntries = int((UINT32_MAX - 4) / KvProxyS2CRDEMOD_5923::EntrySize);
} // namespace

KVAPI_RESULT KvProxyS2CRDEMOD_5923::Command0()
{
    return Command(IoctlCode, Cmd::Command0);
}

KVAPI_RESULT KvProxyS2CRDEMOD_5923::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::TwoState, mode);
}

KVAPI_RESULT KvProxyS2CRDEMOD_5923::GetStatus(int32_t* a, int32_t* b, bool* flag)
{
    if (a == nullptr || b == nullptr || flag == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::array<int32_t, 3> words{};
    if (auto r = QueryWords(IoctlCode, Cmd::GetStatus, &words); r != KVAPI_OK)
        return r;
    *a = words[0];
    *b = words[1];
    *flag = KvFbFlagNonZero(uint32_t(words[2]));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyS2CRDEMOD_5923::GetTable(int count, std::vector<KvS2TableEntry>* entries)
{
    if (entries == nullptr)
        return KVAPI_E_INVALID_ARG;
    entries->clear();
    if (count < 0 || count > kS2crMaxEntries)
        return KVAPI_E_INVALID_ARG;
    // A count of 2 gives 4 + 12 x 2 = 28 bytes. The bound on count above keeps this 32-bit sum
    // from wrapping to a buffer that is too small.
    const uint32_t replySize = 4 + EntrySize * uint32_t(count);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    KvFbRequest request = Request(Cmd::GetTable, KvFbRequest::HeaderSize + 4);
    request.Put<int32_t>(16, count);
    if (auto r = Send(IoctlCode, request, reply.get(), replySize); r != KVAPI_OK)
        return r;
    if (KvFbGet<uint32_t>(reply.get(), 0) != uint32_t(count))
        return KVAPI_E_DEV_DRIVER;
    entries->resize(size_t(count));
    for (uint32_t i = 0; i < uint32_t(count); ++i) {
        // Entry i lies behind the count word, so entry 1 starts at byte 16 of the reply. Bytes 5
        // to 7 of an entry are not read.
        const uint8_t* e = reply.get() + 4 + EntrySize * i;
        KvS2TableEntry& entry = (*entries)[i];
        entry.m_e0 = e[0];
        entry.m_e1 = e[1];
        entry.m_e2 = e[2] != 0;
        entry.m_e3 = e[3] != 0;
        entry.m_e4 = e[4] == 1 ? 1 : 0;
        entry.m_e8 = KvFbGet<int32_t>(e, 8);
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyS2CRDEMOD_5923::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::TwoState, mode);
}

} // namespace Kvapi
