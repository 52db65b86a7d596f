/*
 * Reads, writes and deletes stored items named by a section mask and a keyword, erases sections,
 * and reads or writes raw byte ranges. The item methods share one path: CheckItemArgs refuses bad
 * arguments, PutItemHeader writes mask and keyword, and the method adds its own fields from byte
 * 40 on. The raw methods bypass both helpers and address the data by offset. Replies to ReadItem
 * and ReadRaw begin with a 4-byte length word, which is tested before data is copied to the
 * caller.
 */
#include "Proxy/Core/KvProxyCORE_VPD.h"

#include <cstring>
#include <memory>
#include <new>

namespace Kvapi {

namespace {
constexpr uint32_t kKeywordField = 16;
constexpr uint32_t kLengthWord = 4;
} // namespace

KVAPI_RESULT KvProxyCORE_VPD::EraseSections(int sections, int flags)
{
    KvFbRequest request = Request(Cmd::EraseSections, 24);
    // Just the low three bits select sections, so a mask of 9 is sent as 1.
    request.Put<int32_t>(16, sections & 7);
    request.Put<int32_t>(20, SwapFlags(flags));
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyCORE_VPD::GetProperties(int32_t values[6])
{
    if (values == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::GetProperties, KvFbRequest::HeaderSize);
    uint8_t reply[24];
    if (auto r = Send(IoctlCode, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    for (int i = 0; i < 6; ++i)
        values[i] = KvFbGet<int32_t>(reply, 4 * i);
    return KVAPI_OK;
}

// The null test must come before strlen. The order also decides the result: a keyword that is too
// long gives KVAPI_E_BUF_TOO_SMALL even if the port is wrong too. The one port index accepted is
// -1.
KVAPI_RESULT KvProxyCORE_VPD::CheckItemArgs(int sections, const char* keyword, int portIndex) const
{
    if ((sections & 7) == 0 || keyword == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (std::strlen(keyword) > MaxKeywordLength)
        return KVAPI_E_BUF_TOO_SMALL;
    if (portIndex != -1)
        return KVAPI_E_INVALID_ARG;
    return KVAPI_OK;
}

// Call CheckItemArgs first: the keyword is not tested here, and a null one would crash strlen
// while a long one would run into the fields behind it. The mask goes to 16, the length to 20 and
// the keyword to the field from 24 to 39.
void KvProxyCORE_VPD::PutItemHeader(KvFbRequest& request, int sections, const char* keyword) const
{
    const uint32_t length = uint32_t(std::strlen(keyword));
    request.Put<int32_t>(16, sections & 7);
    request.Put<int32_t>(20, int32_t(length));
    request.PutBytes(24, keyword, length);  // the rest of the 16-byte field stays zero
    // Leaves at least one zero byte after the longest keyword in its field.
    static_assert(MaxKeywordLength < kKeywordField);
}

// On entry size is the room in the buffer, on success the item's length. A size of 0 asks for the
// length alone, and the buffer is then not touched.
KVAPI_RESULT KvProxyCORE_VPD::ReadItem(int sections, const char* keyword, uint8_t* buffer,
                                       int* size, int portIndex)
{
    if (auto r = CheckItemArgs(sections, keyword, portIndex); r != KVAPI_OK)
        return r;
    if (size == nullptr || *size < 0)
        return KVAPI_E_INVALID_ARG;
    const bool lengthQuery = *size == 0;
    // A length query has no caller size to go by, so it offers the driver room for the longest
    // item.
    const uint32_t room = lengthQuery ? MaxItemSize : uint32_t(*size);
    KvFbRequest request = Request(Cmd::ReadItem, 48);
    PutItemHeader(request, sections, keyword);
    request.Put<int32_t>(40, 0);
    request.Put<uint32_t>(44, room);
    const uint64_t replySize = uint64_t(room) + kLengthWord;
    if (replySize > 0xFFFFFFFFu)
        return KVAPI_E_INVALID_ARG;
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    // A missing item keeps its own result so that callers can tell it apart; other failures of the
    // request are reported as a read error.
    if (auto r = Send(IoctlCode, request, reply.get(), uint32_t(replySize)); r != KVAPI_OK)
        return r == KVAPI_E_NOT_FOUND ? r : KVAPI_E_EEPROM_READ;
    const uint32_t itemLength = KvFbGet<uint32_t>(reply.get(), 0);
    if (lengthQuery) {
        if (itemLength > MaxItemSize)
            return KVAPI_E_DEV_DRIVER;  // no item can be that long
        *size = int(itemLength);
        return KVAPI_OK;
    }
    // This bounds the copy below for both the reply and the caller's buffer, and must run while
    // size still holds the room. With room for 8 and an item of 12 the call fails and size stays
    // 8.
    if (uint64_t(*size) < itemLength)
        return KVAPI_E_EEPROM_READ;
    *size = int(itemLength);
    // A null buffer with a size above 0 is accepted and yields just the length.
    if (buffer != nullptr)
        std::memcpy(buffer, reply.get() + kLengthWord, itemLength);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCORE_VPD::WriteItem(int sections, const char* keyword, const uint8_t* data,
                                        int length, int flags, int portIndex)
{
    if (auto r = CheckItemArgs(sections, keyword, portIndex); r != KVAPI_OK)
        return r;
    // Null data is allowed for an empty item. Since length is not negative from here on, 48 +
    // length cannot wrap 32 bits.
    if (length < 0 || (data == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::WriteItem, 48 + uint32_t(length));
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    PutItemHeader(request, sections, keyword);
    request.Put<int32_t>(40, SwapFlags(flags));
    request.Put<int32_t>(44, length);
    request.PutBytes(48, data, uint32_t(length));
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyCORE_VPD::DeleteItem(int sections, const char* keyword, int flags, int portIndex)
{
    if (auto r = CheckItemArgs(sections, keyword, portIndex); r != KVAPI_OK)
        return r;
    // Ends after the flags word at 40, as no length or data follows.
    KvFbRequest request = Request(Cmd::DeleteItem, 44);
    PutItemHeader(request, sections, keyword);
    request.Put<int32_t>(40, SwapFlags(flags));
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyCORE_VPD::ReadRaw(int sections, uint8_t* buffer, int offset, int* size,
                                      int portIndex)
{
    if (sections != 0)
        return KVAPI_E_INVALID_ARG;
    // Tested before port and size, so a null buffer gives KVAPI_E_INVALID_BUF even if those are
    // wrong as well.
    if (buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (portIndex != -1 || size == nullptr || *size < 0)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::ReadRaw, 24);
    request.Put<int32_t>(16, offset);
    request.Put<int32_t>(20, *size);
    // A non-negative int is at most 2147483647, so adding the length word cannot wrap.
    const uint32_t replySize = uint32_t(*size) + kLengthWord;
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    if (auto r = Send(IoctlCode, request, reply.get(), replySize); r != KVAPI_OK)
        return r;
    // A raw read is all or nothing: if 256 bytes were asked for and the driver reports 128, the
    // call fails and the buffer stays unchanged. Unlike in ReadItem, size is never rewritten.
    if (KvFbGet<uint32_t>(reply.get(), 0) != uint32_t(*size))
        return KVAPI_E_EEPROM_READ;
    std::memcpy(buffer, reply.get() + kLengthWord, size_t(*size));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCORE_VPD::WriteRaw(int sections, const uint8_t* data, int offset, int size,
                                       int portIndex)
{
    if (sections != 0)
        return KVAPI_E_INVALID_ARG;
    // Null data is refused here even for a size of 0, unlike in WriteItem.
    if (data == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (portIndex != -1 || size < 0)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::WriteRaw, 24 + uint32_t(size));
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    // Offset and size sit at 16 and 20 as in ReadRaw, and the data follows directly at 24.
    request.Put<int32_t>(16, offset);
    request.Put<int32_t>(20, size);
    request.PutBytes(24, data, uint32_t(size));
    return Send(IoctlCode, request);
}

} // namespace Kvapi
