/*
 * Looks up properties by name and returns them as a 64-bit integer, a text or a table of four-word
 * entries. The three getters check their arguments, create a request and let BuildRequest fill the
 * part they share; they differ in command number and reply layout. BuildRequest also reports a
 * missing driver or a failed request allocation, so the getters do not test for these themselves.
 * No output is written before Send has succeeded.
 */
#include "Proxy/Core/KvProxyCORE_PROPS.h"

#include <cstring>
#include <memory>
#include <new>

namespace Kvapi {

namespace {
// The last common field is a word at 100, so the common part ends at 104. The table form puts its
// capacity there and ends at 108.
constexpr uint32_t kRequestSize = 104;
constexpr uint32_t kTableRequestSize = 108;
constexpr uint32_t kValueReplySize = 16;
constexpr uint32_t kTableEntriesAt = 8;
} // namespace

KVAPI_RESULT KvProxyCORE_PROPS::BuildRequest(KvFbRequest& request, const std::string& name,
                                             int portIndex, const KvPropertyQualifiers& q) const
{
    // Counts up to the first zero byte, so a name with an embedded zero is measured and sent as
    // the part before it.
    const size_t length = std::strlen(name.c_str());
    if (length + 1 > NameFieldSize)
        return KVAPI_E_BUF_TOO_SMALL;
    // Because the name is tested first, one that is too long gives KVAPI_E_BUF_TOO_SMALL even
    // without a driver.
    if (GetDriver() == nullptr)
        return KVAPI_E_DEV_DRIVER;
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    request.Put<int32_t>(16, q.m_q1);
    request.Put<uint16_t>(20, 0xFFFF);
    request.Put<uint16_t>(22, q.m_q2);
    request.Put<int32_t>(24, q.m_q3);
    request.Put<int32_t>(28, q.m_q4);
    request.Put<int32_t>(32, q.m_q5);
    request.Put<int32_t>(36, portIndex);
    request.PutBytes(40, name.c_str(), uint32_t(length + 1));
    request.Put<int32_t>(92, 6);
    request.Put<int32_t>(96, 8);
    request.Put<int32_t>(100, 0);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCORE_PROPS::GetProperty(const std::string& name, int portIndex,
                                            const KvPropertyQualifiers& q, int64_t* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::GetProperty, kRequestSize);
    if (auto r = BuildRequest(request, name, portIndex, q); r != KVAPI_OK)
        return r;
    uint8_t reply[kValueReplySize];
    if (auto r = Send(IoctlCode, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *value = KvFbGet<int64_t>(reply, 8);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCORE_PROPS::GetStringProperty(const std::string& name, int portIndex,
                                                  const KvPropertyQualifiers& q, std::string* text)
{
    if (text == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::GetStringProperty, kRequestSize);
    if (auto r = BuildRequest(request, name, portIndex, q); r != KVAPI_OK)
        return r;
    uint8_t reply[StringReplySize];
    if (auto r = Send(IoctlCode, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    const char* begin = reinterpret_cast<const char*>(reply + 4);
    // The text starts at byte 4 of the 100-byte reply, which leaves 96 bytes and so at most 95
    // characters before the terminator. The bounded search never reads past the reply.
    const void* end = std::memchr(begin, '\0', StringReplySize - 4);
    if (end == nullptr)
        return KVAPI_E_DEV_DRIVER;  // no terminator inside the reply
    text->assign(begin, static_cast<const char*>(end));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCORE_PROPS::GetTableProperty(const std::string& name, int portIndex,
                                                 const KvPropertyQualifiers& q, int capacity,
                                                 std::vector<KvTableEntry>* entries, int* count)
{
    // The sign is tested before the cast, which would turn a negative capacity into a huge one. At
    // 16 bytes per entry the largest capacity that passes is 268435455.
    if (entries == nullptr || count == nullptr || capacity < 0 ||
        kTableEntriesAt + 16 * uint64_t(capacity) > 0xFFFFFFFFu)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::GetTableProperty, kTableRequestSize);
    if (auto r = BuildRequest(request, name, portIndex, q); r != KVAPI_OK)
        return r;
    request.Put<int32_t>(104, capacity);
    const uint32_t replySize = kTableEntriesAt + 16 * uint32_t(capacity);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    if (auto r = Send(IoctlCode, request, reply.get(), replySize); r != KVAPI_OK)
        return r;
    const uint32_t n = KvFbGet<uint32_t>(reply.get(), 0);
    // The count is handed out as an int, and a larger number would turn negative.
    if (n > 0x7FFFFFFFu)
        return KVAPI_E_DEV_DRIVER;
    *count = static_cast<int>(n);
    // The reply has room for capacity entries, so copying more would read past its end. With a
    // capacity of 4 and n of 6, the caller finds 6 in count and can ask again with that capacity.
    if (n > uint32_t(capacity))
        return KVAPI_E_BUF_TOO_SMALL;
    entries->resize(n);
    // An empty vector may return a null data pointer, which must not be passed to memcpy.
    if (n != 0)
        std::memcpy(entries->data(), reply.get() + kTableEntriesAt, 16 * size_t(n));
    return KVAPI_OK;
}

} // namespace Kvapi
