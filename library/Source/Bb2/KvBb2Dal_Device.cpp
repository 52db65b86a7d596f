/*
 * Turns queries and commands for the driver and device areas into request messages, sends them
 * with KvBb2Send and unpacks the replies at fixed byte offsets. Where the driver decides the
 * length, as for the device list and items, one request asks for the size and a second fetches the
 * bytes into a buffer made in between. A sub-device block takes one request, because its size
 * comes from a device list entry read earlier. Nothing is kept between calls but the driver
 * reference.
 */
#include "Bb2/KvBb2Dal_Device.h"

#include <algorithm>
#include <new>

#include "Bb2/KvBb2Message.h"

namespace Kvapi {

namespace {

constexpr size_t kListEntrySize = KvWire::Bb2DeviceListEntrySize;
constexpr size_t kListHeader = KvWire::Bb2DeviceListHeaderSize;
constexpr uint32_t kInfoReply = KvWire::Bb2DeviceInfoReplySize;
constexpr uint32_t kTemperatureReply = KvWire::Bb2TemperatureReplySize;

// Zero-terminated text of at most max bytes from a reply.
std::string Text(const uint8_t* p, size_t max)
{
    // Without a zero byte, find returns p + max, so text that fills its whole field is taken
    // complete and nothing beyond the field is read.
    const auto* end = std::find(p, p + max, uint8_t(0));
    return std::string(reinterpret_cast<const char*>(p), size_t(end - p));
}

// A reply buffer the driver's own numbers size: refused when negative or beyond what one
// request can carry, and an allocation failure is a result, not an exception.
KVAPI_RESULT MakeReply(int64_t size, std::vector<uint8_t>& buffer)
{
    // The upper bound matches the 32-bit reply length given to KvBb2Send, so the callers' casts to
    // uint32_t lose nothing. Zero passes and gives an empty buffer.
    if (size < 0 || size > int64_t(UINT32_MAX))
        return KVAPI_E_DEV_DRIVER;
    try {
        buffer.assign(size_t(size), 0);
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    return KVAPI_OK;
}

} // namespace

// Entries are appended; what the list already holds stays. A size of 0, or a reply too short for
// the list header, is a success that adds nothing.
KVAPI_RESULT KvBb2Dal_Device::GetDeviceList(std::vector<KvBb2DeviceListEntry>& list)
{
    KvBb2Message sizeQuery;
    sizeQuery.Cmd(KvWire::Bb2DriverCmd::DeviceListSize);
    uint8_t sizeReply[4] = {};
    if (auto r = KvBb2Send(m_driver, KvWire::Bb2DriverArea, sizeQuery, sizeReply, sizeof sizeReply);
        r != KVAPI_OK)
        return r;
    const int32_t size = KvBb2GetI32(sizeReply);
    std::vector<uint8_t> reply;
    if (auto r = MakeReply(size, reply); r != KVAPI_OK)
        return r;
    if (size == 0)
        return KVAPI_OK;
    KvBb2Message query;
    query.Cmd(KvWire::Bb2DriverCmd::DeviceList).I32(size);
    if (auto r = KvBb2Send(m_driver, KvWire::Bb2DriverArea, query, reply.data(), uint32_t(size));
        r != KVAPI_OK)
        return r;
    if (reply.size() < kListHeader)
        return KVAPI_OK;
    const int count = KvBb2GetI16(reply.data());
    for (int i = 0; i < count; ++i) {
        // If the header counts 3 entries but the reply holds only 2 whole ones, the entry at i = 2
        // would end past the reply, so the loop stops with 2 added. A count of zero or less adds
        // none.
        const size_t at = kListHeader + kListEntrySize * size_t(i);
        if (at + kListEntrySize > reply.size())
            break;  // the driver counted more than it sent
        const uint8_t* e = reply.data() + at;
        KvBb2DeviceListEntry entry;
        entry.m_TypeNumber = KvBb2GetI16(e);
        entry.m_SubType = e[2];
        entry.m_SubDevice = KvBb2GetI16(e + 3);
        entry.m_Word3 = KvBb2GetI16(e + 5);
        entry.m_Word4 = e[7];
        entry.m_Word5 = KvBb2GetI16(e + 8);
        entry.m_BlockSize = KvBb2GetI64(e + 10);
        list.push_back(entry);
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal_Device::GetDeviceInfo(KvBb2DeviceInfo& info)
{
    KvBb2Message query;
    query.Cmd(KvWire::Bb2DeviceCmd::DeviceInfo);
    uint8_t reply[kInfoReply] = {};
    if (auto r = KvBb2Send(m_driver, KvWire::Bb2DeviceArea, query, reply, sizeof reply); r != KVAPI_OK)
        return r;
    info.m_Serial = KvBb2GetI64(reply + 1);
    info.m_TypeNumber = KvBb2GetI16(reply + 9);
    info.m_SubType = reply[11];
    info.m_Revision = KvBb2GetI16(reply + 12);
    // The name, when flagged, overlays the firmware words.
    if (reply[14] == 1)
        info.m_Name = Text(reply + 15, sizeof reply - 15);
    info.m_FirmwareVariant = KvBb2GetI16(reply + 15);
    info.m_FirmwareVersion = KvBb2GetI16(reply + 17);
    // Tested only after the fields above are stored, so that they reach the caller even with the
    // error. For another category m_Category, both ids and the USB fields keep the values they
    // came in with.
    if (reply[0] != 1)
        return KVAPI_E_DEV_DRIVER;
    info.m_Category = 1;
    info.m_IdA = KvBb2GetI16(reply + 19);
    info.m_IdB = KvBb2GetI16(reply + 21);
    info.m_UsbAddress = reply[23];
    info.m_UsbInfoCode = reply[24] <= 3 ? reply[24] : -1;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal_Device::GetTemperatureInfo(KvBb2TemperatureInfo& info)
{
    KvBb2Message query;
    query.Cmd(KvWire::Bb2DeviceCmd::TemperatureInfo);
    uint8_t reply[kTemperatureReply] = {};
    if (auto r = KvBb2Send(m_driver, KvWire::Bb2DeviceArea, query, reply, sizeof reply); r != KVAPI_OK)
        return r;
    info.m_ValueA = KvBb2GetI32(reply);
    info.m_ValueB = KvBb2GetI32(reply + 4);
    info.m_ValueC = KvBb2GetI32(reply + 8);
    info.m_Flag = reply[12] != 0;
    info.m_Current = KvBb2GetI32(reply + 13);
    // Codes 0 to 3 pass unchanged; a 4, for example, becomes -1.
    info.m_State = reply[17] <= 3 ? reply[17] : -1;
    // The name field covers bytes 18 to 81, so the reply has to be at least 82 bytes long.
    info.m_Name = Text(reply + 18, 64);
    return KVAPI_OK;
}

// Unlike the claim in ExclusiveAccess, a release carries only the block instance, without the
// requester key.
KVAPI_RESULT KvBb2Dal_Device::ReleaseExclusiveAccess(int blockInstance)
{
    KvBb2Message request;
    request.Cmd(KvWire::Bb2DeviceCmd::ReleaseExclusiveAccess).I32(blockInstance);
    return KvBb2Send(m_driver, KvWire::Bb2DeviceArea, request);
}

KVAPI_RESULT KvBb2Dal_Device::ExclusiveAccess(int subCommand, int blockInstance)
{
    KvBb2Message request;
    // The sub-command travels as one byte, so only values 0 to 255 arrive unchanged.
    request.Cmd(KvWire::Bb2DeviceCmd::ExclusiveAccess)
        .U8(uint8_t(subCommand))
        .I32(blockInstance)
        .I64(RequesterKey);
    return KvBb2Send(m_driver, KvWire::Bb2DeviceArea, request);
}

KVAPI_RESULT KvBb2Dal_Device::ReadItem(int item, std::vector<uint8_t>& bytes)
{
    KvBb2Message sizeQuery;
    sizeQuery.Cmd(KvWire::Bb2DeviceCmd::ItemSize).I32(item);
    uint8_t sizeReply[4];
    const int32_t unknown = -1;
    // Starting from -1 means that a send which succeeds without writing the size is refused by
    // MakeReply as a driver error, instead of passing for an empty item.
    std::memcpy(sizeReply, &unknown, sizeof sizeReply);
    if (auto r = KvBb2Send(m_driver, KvWire::Bb2DeviceArea, sizeQuery, sizeReply, sizeof sizeReply);
        r != KVAPI_OK)
        return r;
    const int32_t size = KvBb2GetI32(sizeReply);
    std::vector<uint8_t> data;
    if (auto r = MakeReply(size, data); r != KVAPI_OK)
        return r;
    // An item of size 0 needs no second request and gives the caller an empty vector.
    if (size != 0) {
        KvBb2Message query;
        query.Cmd(KvWire::Bb2DeviceCmd::ItemData).I32(item).I32(size);
        if (auto r = KvBb2Send(m_driver, KvWire::Bb2DeviceArea, query, data.data(), uint32_t(size));
            r != KVAPI_OK)
            return r;
    }
    // Swapped in only at the end, so a failed read leaves the caller's bytes as they were.
    bytes.swap(data);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal_Device::ReadSubDeviceBlock(const KvBb2DeviceListEntry& entry,
                                                 std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> block;
    // The size was reported by the driver in the device list, so it gets the same check as a size
    // just queried.
    if (auto r = MakeReply(entry.m_BlockSize, block); r != KVAPI_OK)
        return r;
    KvBb2Message query;
    query.Cmd(KvWire::Bb2DriverCmd::SubDeviceBlock)
        .I16(int16_t(entry.m_TypeNumber))
        .U8(uint8_t(entry.m_SubType))
        .U8(uint8_t(entry.m_SubDevice))
        .I16(int16_t(entry.m_Word3))
        .I64(entry.m_BlockSize);
    if (auto r = KvBb2Send(m_driver, KvWire::Bb2DriverArea, query, block.data(), uint32_t(block.size()));
        r != KVAPI_OK)
        return r;
    bytes.swap(block);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal_Device::SetLeds(const std::vector<KvBb2LedEntry>& entries)
{
    if (entries.size() > MaxLedEntries)
        return KVAPI_E_INVALID_ARG;
    KvBb2Message request;
    // The entry count goes out ahead of the values as one byte. A full set of 16 entries is
    // followed by 16 * 5 = 80 value bytes; an empty vector still sends a request, with count 0.
    request.Cmd(KvWire::Bb2DeviceCmd::SetLeds).U8(0x00).U8(uint8_t(entries.size()));
    for (const KvBb2LedEntry& e : entries)
        for (int v : e.m_Values)
            request.U8(uint8_t(v));
    return KvBb2Send(m_driver, KvWire::Bb2DeviceArea, request);
}

KVAPI_RESULT KvBb2Dal_Device::SendCommand11(int value)
{
    KvBb2Message request;
    request.Cmd(KvWire::Bb2DeviceCmd::Command11).I32(value);
    return KvBb2Send(m_driver, KvWire::Bb2DeviceArea, request);
}

} // namespace Kvapi
