/*
 * Reads a chosen number of value pairs with one driver request and widens each 16-bit half to 32
 * bits. The count sizes the reply buffer, so it is bounded before any arithmetic, and the vector
 * is filled only after the driver has succeeded.
 */
#include "Proxy/Rf/KvProxyS2STATS_5923.h"

namespace Kvapi {

namespace {
constexpr uint32_t kPairSize = 4;
// This is 1073741822 pairs, whose reply of 4294967292 bytes still fits 32 bits.
constexpr int kMaxPairs = int((UINT32_MAX - 4) / kPairSize);
} // namespace

KVAPI_RESULT KvProxyS2STATS_5923::GetPairs(int32_t selector, int count, std::vector<KvS2Pair>* pairs)
{
    if (pairs == nullptr)
        return KVAPI_E_INVALID_ARG;
    pairs->clear();
    if (count < 0 || count > kMaxPairs)
        return KVAPI_E_INVALID_ARG;
    const uint32_t replySize = 4 + kPairSize * uint32_t(count);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    KvFbRequest request = Request(Cmd::GetPairs, KvFbRequest::HeaderSize + 8);
    request.Put<int32_t>(16, selector);
    request.Put<int32_t>(20, count);
    if (auto r = Send(IoctlCode, request, reply.get(), replySize); r != KVAPI_OK)
        return r;
    pairs->resize(size_t(count));
    for (uint32_t i = 0; i < uint32_t(count); ++i) {
        // Pair 2 starts at byte 12, with m_x there and m_y at 14; negative values keep their sign.
        const uint32_t at = 4 + kPairSize * i;
        (*pairs)[i].m_x = KvFbGet<int16_t>(reply.get(), at);
        (*pairs)[i].m_y = KvFbGet<int16_t>(reply.get(), at + 2);
    }
    return KVAPI_OK;
}

} // namespace Kvapi
