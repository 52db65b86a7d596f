/*
 * Packs register reads and writes into function-block requests and unpacks the replies. The
 * methods check for a driver first, and those with a variable length then bound their sizes in
 * 64-bit arithmetic before building anything. Their own fields start at byte 16 of the request,
 * and Send carries it out. The two reads touch the caller's vector only after Send has succeeded,
 * so a failed request leaves it as it was.
 */
#include "Proxy/Core/KvProxyCORE_DEBUG.h"

#include <memory>
#include <new>

namespace Kvapi {

namespace {
// Request and reply sizes travel as 32-bit lengths.
constexpr uint64_t kMaxLength = 0xFFFFFFFFu;
} // namespace

KVAPI_RESULT KvProxyCORE_DEBUG::ReadRegisterBlock(uint32_t address, int count,
                                                  std::vector<uint32_t>* values)
{
    if (GetDriver() == nullptr)
        return KVAPI_E_DEV_DRIVER;
    // Widening count before the multiplication keeps the sum from wrapping. The largest count that
    // passes is 1073741819, which gives 4294967292 bytes.
    if (values == nullptr || count < 0 || 16 + 4 * uint64_t(count) > kMaxLength)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::ReadRegisterBlock, 24);
    request.Put<int32_t>(16, count);
    request.Put<uint32_t>(20, address);
    const uint32_t replySize = 16 + 4 * uint32_t(count);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    if (auto r = Send(IoctlCode, request, reply.get(), replySize); r != KVAPI_OK)
        return r;
    values->resize(count);
    // The values follow 16 leading bytes: for a count of 2 the reply has 24 bytes and the
    // registers sit at 16 and 20.
    for (int i = 0; i < count; ++i)
        (*values)[i] = KvFbGet<uint32_t>(reply.get(), 16 + 4 * i);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCORE_DEBUG::ReadRegisters(const std::vector<uint32_t>& addresses,
                                              std::vector<KvRegisterValue>* values)
{
    if (GetDriver() == nullptr)
        return KVAPI_E_DEV_DRIVER;
    const uint64_t n = addresses.size();
    // The request grows by 4 bytes per register and the reply by 8, so both are tested; beyond 4
    // registers the reply is the larger one.
    if (values == nullptr || 20 + 4 * n > kMaxLength || 4 + 8 * n > kMaxLength)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::ReadRegisters, uint32_t(20 + 4 * n));
    request.Put<uint32_t>(16, uint32_t(n));
    for (uint64_t i = 0; i < n; ++i)
        request.Put<uint32_t>(uint32_t(20 + 4 * i), addresses[i]);
    const uint32_t replySize = uint32_t(4 + 8 * n);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    if (auto r = Send(IoctlCode, request, reply.get(), replySize); r != KVAPI_OK)
        return r;
    values->resize(n);
    // Address and value alternate after a 4-byte lead, so entry 1 has its address at 12 and its
    // value at 16. The address is taken from the reply, not from the caller's list.
    for (uint64_t i = 0; i < n; ++i) {
        (*values)[i].m_address = KvFbGet<uint32_t>(reply.get(), uint32_t(4 + 8 * i));
        (*values)[i].m_value = KvFbGet<uint32_t>(reply.get(), uint32_t(8 + 8 * i));
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCORE_DEBUG::WriteRegisters(const std::vector<KvRegisterValue>& pairs)
{
    if (GetDriver() == nullptr)
        return KVAPI_E_DEV_DRIVER;
    const uint64_t n = pairs.size();
    if (20 + 8 * n > kMaxLength)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::WriteRegisters, uint32_t(20 + 8 * n));
    request.Put<uint32_t>(16, uint32_t(n));
    // Pair 1 occupies bytes 28 to 35, and two pairs make a 36-byte request. An empty list still
    // sends 20 bytes with a count of 0.
    for (uint64_t i = 0; i < n; ++i) {
        request.Put<uint32_t>(uint32_t(20 + 8 * i), pairs[i].m_address);
        request.Put<uint32_t>(uint32_t(24 + 8 * i), pairs[i].m_value);
    }
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyCORE_DEBUG::PortCommand(int portIndex)
{
    if (GetDriver() == nullptr)
        return KVAPI_E_DEV_DRIVER;
    KvFbRequest request = Request(Cmd::PortCommand, 20);
    request.Put<int32_t>(16, portIndex);
    return Send(IoctlCode, request);
}

} // namespace Kvapi
