/*
 * Turns each VPD operation into one request on the driver's VPD area: a command code, then the
 * section byte with a keyword, or an offset with a length, then any content. Sizes are checked
 * before the message is built, because they are cast down to the width of their wire field. The
 * class holds only the driver reference, so calls share no state of its own. Both reads fill a
 * local buffer first and hand over data only on success.
 */
#include "Bb2/KvBb2Dal_Vpd.h"

#include <new>

#include "Bb2/KvBb2Message.h"

namespace Kvapi {

// Flags 1 and 2 share one driver bit: 1, 2 and 3 all give 2, while 4 gives 4 and 5 gives 6. Other
// flags are dropped, so 8 gives 0.
uint8_t KvBb2Dal_Vpd::SectionByte(int sections)
{
    return uint8_t(((sections & 3) != 0 ? 2 : 0) + ((sections & 4) != 0 ? 4 : 0));
}

KVAPI_RESULT KvBb2Dal_Vpd::Delete(int sections, const std::string& keyword)
{
    if (keyword.size() > MaxLength)
        return KVAPI_E_INVALID_ARG;
    KvBb2Message request;
    request.Cmd(KvWire::Bb2VpdCmd::Delete)
        .U8(SectionByte(sections))
        .U8(uint8_t(keyword.size()))
        .Bytes(keyword.data(), keyword.size());
    return KvBb2Send(m_driver, KvWire::Bb2VpdArea, request);
}

KVAPI_RESULT KvBb2Dal_Vpd::Read(int sections, const std::string& keyword, std::vector<uint8_t>& data,
                                int maxLength)
{
    if (keyword.size() > MaxLength || maxLength < -1 || maxLength > int(MaxLength))
        return KVAPI_E_INVALID_ARG;
    // Without a wanted length the driver still gets room for any item, which is discarded.
    const bool discard = maxLength == -1;
    const uint8_t max = uint8_t(discard ? MaxLength : maxLength);
    KvBb2Message request;
    request.Cmd(KvWire::Bb2VpdCmd::Read)
        .U8(SectionByte(sections))
        .U8(uint8_t(keyword.size()))
        .Bytes(keyword.data(), keyword.size())
        .U8(max);
    // One length byte comes ahead of the data, so a maximum of 16 asks for 17 bytes and the
    // largest needs all 256.
    uint8_t reply[MaxLength + 1] = {};
    if (auto r = KvBb2Send(m_driver, KvWire::Bb2VpdArea, request, reply, uint32_t(max) + 1); r != KVAPI_OK)
        return r;
    if (discard)
        return KVAPI_OK;
    if (reply[0] > max)
        return KVAPI_E_DEV_DRIVER;  // more than the room the driver was given
    data.assign(reply + 1, reply + 1 + reply[0]);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal_Vpd::Write(int sections, const std::string& keyword,
                                 const std::vector<uint8_t>& data)
{
    if (keyword.size() > MaxLength || data.size() > MaxLength)
        return KVAPI_E_INVALID_ARG;
    KvBb2Message request;
    request.Cmd(KvWire::Bb2VpdCmd::Write)
        .U8(SectionByte(sections))
        .U8(uint8_t(keyword.size()))
        .Bytes(keyword.data(), keyword.size())
        .U8(uint8_t(data.size()))
        .Bytes(data.data(), data.size());
    return KvBb2Send(m_driver, KvWire::Bb2VpdArea, request);
}

KVAPI_RESULT KvBb2Dal_Vpd::ReadRaw(std::vector<uint8_t>& data, int offset, int length)
{
    if (length < 0)
        return KVAPI_E_INVALID_ARG;
    // Filled apart from data so that a failed send leaves the caller's vector as it was; the swap
    // at the end costs no copy.
    std::vector<uint8_t> reply;
    try {
        reply.assign(size_t(length), 0);
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    KvBb2Message request;
    request.Cmd(KvWire::Bb2VpdCmd::ReadRaw).I32(offset).I32(length);
    if (auto r = KvBb2Send(m_driver, KvWire::Bb2VpdArea, request, reply.data(), uint32_t(length));
        r != KVAPI_OK)
        return r;
    data.swap(reply);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal_Vpd::WriteRaw(const std::vector<uint8_t>& data, int offset)
{
    // The size goes out as a signed 32-bit number, which a larger vector would overflow.
    if (data.size() > size_t(INT32_MAX))
        return KVAPI_E_INVALID_ARG;
    try {
        KvBb2Message request;
        request.Cmd(KvWire::Bb2VpdCmd::WriteRaw)
            .I32(offset)
            .I32(int32_t(data.size()))
            .Bytes(data.data(), data.size());
        return KvBb2Send(m_driver, KvWire::Bb2VpdArea, request);
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
}

} // namespace Kvapi
