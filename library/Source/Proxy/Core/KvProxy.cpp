/*
 * Turns typed operations on one function block into ioctls that carry the block's id and port.
 * Getters go through Query or QueryWord and then convert the reply; the setters for modes, listed
 * values and ranges check the argument first and then use SetWords. These paths and SendForData
 * meet in Send, which refuses a missing driver or a bad request before anything goes out.
 * Exclusive access takes its own path through KvFbExclusiveAccess, because it has to interpret the
 * driver's status word.
 */
#include "Proxy/Core/KvProxy.h"

#include "Xp/Driver/IXpDriver.h"

namespace Kvapi {

namespace {
// The driver's in-use status; the status word carries it as the ioctl returned it.
constexpr int32_t kInUseStatus = 0x1000A;
} // namespace

KvProxy::KvProxy(IXpDriver* driver, KvProxyType type, const std::string& fbName,
                 int32_t portIndex, uint32_t fbId)
    : m_driver(driver)
    , m_type(type)
    , m_fbName(fbName)
    , m_portIndex(portIndex)
    , m_fbId(fbId)
{
}

KvFbRequest KvProxy::Request(int32_t command, uint32_t size) const
{
    return KvFbRequest(m_fbId, m_portIndex, command, size);
}

KVAPI_RESULT KvProxy::Send(uint32_t code, KvFbRequest& request, void* reply, uint32_t replySize,
                           int32_t* status) const
{
    if (m_driver == nullptr)
        return KVAPI_E_DEV_DRIVER;
    // SetWords and SetU64 fill their request without checking it, so a failed allocation is
    // reported here.
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    if (request.Overflowed())
        return KVAPI_E_INTERNAL;  // a field past the end: the request is incomplete
    // The driver gets the address of the local replySize, so a length written there does not reach
    // the caller. Without a reply buffer the size pointer is null too.
    return m_driver->IoCtl(code, request.Data(), request.Size(), reply,
                           reply != nullptr ? &replySize : nullptr, status);
}

KVAPI_RESULT KvProxy::Command(uint32_t code, int32_t command) const
{
    KvFbRequest request = Request(command, KvFbRequest::HeaderSize);
    return Send(code, request);
}

KVAPI_RESULT KvProxy::SetWords(uint32_t code, int32_t command,
                               std::initializer_list<uint32_t> words) const
{
    // Two words give 16 + 4 * 2 = 24 bytes, with the words at offsets 16 and 20.
    KvFbRequest request = Request(command, KvFbRequest::HeaderSize + 4 * uint32_t(words.size()));
    uint32_t at = KvFbRequest::HeaderSize;
    for (uint32_t w : words) {
        request.Put<uint32_t>(at, w);
        at += 4;
    }
    return Send(code, request);
}

KVAPI_RESULT KvProxy::Query(uint32_t code, int32_t command, void* reply, uint32_t size) const
{
    KvFbRequest request = Request(command, KvFbRequest::HeaderSize);
    return Send(code, request, reply, size);
}

KVAPI_RESULT KvProxy::QueryWord(uint32_t code, int32_t command, uint32_t* word) const
{
    if (word == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The local buffer keeps *word unchanged when the driver refuses the request.
    uint8_t reply[4];
    if (auto r = Query(code, command, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *word = KvFbGet<uint32_t>(reply, 0);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxy::QueryWord(uint32_t code, int32_t command, int32_t* word) const
{
    if (word == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t w = 0;
    // The bits are kept and only the type changes: 0xFFFFFFFF comes out as -1.
    if (auto r = QueryWord(code, command, &w); r != KVAPI_OK)
        return r;
    *word = int32_t(w);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxy::QueryU64(uint32_t code, int32_t command, uint64_t* value) const
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[8];
    if (auto r = Query(code, command, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *value = KvFbGet<uint64_t>(reply, 0);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxy::SetU64(uint32_t code, int32_t command, uint64_t value) const
{
    KvFbRequest request = Request(command, KvFbRequest::HeaderSize + 8);
    // 16 is the first byte after the header, so it must stay equal to HeaderSize.
    request.Put<uint64_t>(16, value);
    return Send(code, request);
}

KVAPI_RESULT KvProxy::GetOpMode(uint32_t code, int32_t command, KvOpModes set, int* mode) const
{
    if (mode == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t word = 0;
    if (auto r = QueryWord(code, command, &word); r != KVAPI_OK)
        return r;
    // The conversion can still fail after the driver has accepted the request, so a getter's error
    // does not always come from the ioctl.
    return KvFbDecodeOpMode(set, word, mode);
}

KVAPI_RESULT KvProxy::SetOpMode(uint32_t code, int32_t command, KvOpModes set, int mode) const
{
    if (!KvFbIsOpMode(set, mode))
        return KVAPI_E_INVALID_ARG;
    return SetWords(code, command, {uint32_t(mode)});
}

// A word of 2 is an error here, whereas GetFlagIsOne accepts any word and has no conversion error.
KVAPI_RESULT KvProxy::GetStrict01(uint32_t code, int32_t command, int* value) const
{
    return GetRange(code, command, 0, 1, value);
}

KVAPI_RESULT KvProxy::GetFlagIsOne(uint32_t code, int32_t command, bool* flag) const
{
    if (flag == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t word = 0;
    if (auto r = QueryWord(code, command, &word); r != KVAPI_OK)
        return r;
    *flag = KvFbFlagIsOne(word);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxy::GetOneOf(uint32_t code, int32_t command, std::initializer_list<int> values,
                               int* value) const
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t word = 0;
    if (auto r = QueryWord(code, command, &word); r != KVAPI_OK)
        return r;
    return KvFbDecodeOneOf(word, values, value);
}

KVAPI_RESULT KvProxy::SetOneOf(uint32_t code, int32_t command, std::initializer_list<int> values,
                               int value) const
{
    if (!KvFbIsOneOf(value, values))
        return KVAPI_E_INVALID_ARG;
    return SetWords(code, command, {uint32_t(value)});
}

KVAPI_RESULT KvProxy::GetRange(uint32_t code, int32_t command, int lo, int hi, int* value) const
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t word = 0;
    if (auto r = QueryWord(code, command, &word); r != KVAPI_OK)
        return r;
    return KvFbDecodeRange(word, lo, hi, value);
}

KVAPI_RESULT KvProxy::SetRange(uint32_t code, int32_t command, int lo, int hi, int value) const
{
    // Both bounds are allowed and the comparison is signed. With lo = -1, a value of -1 passes and
    // is sent as 0xFFFFFFFF.
    if (value < lo || value > hi)
        return KVAPI_E_INVALID_ARG;
    return SetWords(code, command, {uint32_t(value)});
}

KVAPI_RESULT KvProxy::SendForData(uint32_t code, KvFbRequest& request, uint8_t* data,
                                  int capacity, int* length) const
{
    // A negative capacity must be refused before the conversion to unsigned below, where it would
    // become a huge size.
    if (capacity < 0 || length == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Null data with capacity 0 is allowed: the caller can ask for the length alone, and a
    // non-empty answer then gives KVAPI_E_OUTBUF_TOO_SMALL with *length set.
    if (data == nullptr && capacity > 0)
        return KVAPI_E_INVALID_BUF;
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    // The sum cannot wrap: the largest capacity gives 4 + 2147483647 = 2147483651, which fits in
    // 32 unsigned bits.
    const uint32_t replySize = 4 + uint32_t(capacity);
    // The nothrow form turns a failed allocation into a result code instead of an exception.
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    if (auto r = Send(code, request, reply.get(), replySize); r != KVAPI_OK)
        return r;
    const uint32_t m = KvFbGet<uint32_t>(reply.get(), 0);
    // Checked before the conversion to int, which would make such a length negative; *length is
    // left untouched in this case.
    if (m > uint32_t(INT32_MAX))
        return KVAPI_E_DEV_DRIVER;  // no caller's room is that large
    *length = int(m);
    // With capacity 100 and m = 300, *length is already 300 and data stays as it was.
    if (m > uint32_t(capacity))
        return KVAPI_E_OUTBUF_TOO_SMALL;
    // With m = 0 data may be null, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (m != 0)
        std::memcpy(data, reply.get() + 4, m);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxy::ExclusiveAccess(uint32_t accessCode)
{
    return KvFbExclusiveAccess(m_driver, m_fbId, m_portIndex, accessCode);
}

KVAPI_RESULT KvFbExclusiveAccess(IXpDriver* driver, uint32_t fbId, int32_t portIndex,
                                 uint32_t accessCode)
{
    if (driver == nullptr)
        return KVAPI_E_DEV_DRIVER;
    // The check must come before the subtraction below, where an unsigned 0 would wrap around.
    if (accessCode < 1 || accessCode > 4)
        return KVAPI_E_NOT_SUPPORTED;
    // The access code travels as the command number, one lower: acquire (1) is sent as 0, release
    // (2) as 1, code 4 as 3.
    KvFbRequest request(fbId, portIndex, static_cast<int32_t>(accessCode - 1), KvFbRequest::HeaderSize);
    // Starts at 0 so that a call that reports no status cannot match the in-use value.
    int32_t status = 0;
    // The status word separates an occupied block from other failures. For codes 1, 3 and 4, a
    // failure with status 0x1000A or its negative becomes KVAPI_E_IN_USE. KVAPI_E_COMMUNICATION is
    // returned unchanged whatever the status says.
    const KVAPI_RESULT r = driver->IoCtl(KvProxy::ExclusiveAccessCode, request.Data(), request.Size(),
                                         nullptr, nullptr, &status);
    // A release reports whatever the driver said; it is issued even after failures.
    if (r != KVAPI_OK && r != KVAPI_E_COMMUNICATION && accessCode != 2 &&
        (status == kInUseStatus || status == -kInUseStatus))
        return KVAPI_E_IN_USE;
    return r;
}

} // namespace Kvapi
