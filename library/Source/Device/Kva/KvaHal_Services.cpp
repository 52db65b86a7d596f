// The card HAL's device services: I2C, the SPI block, fans and sensors, VPD, properties,
// IO configuration, the sub-device port map, genlock, block transfers, coefficient tables
// and the claim commands.
#include <cstring>
#include <memory>
#include <new>

#include "Caps/IoConfigTable.h"
#include "Device/Hal/FanBlocks.h"
#include "Device/Kva/KvaHal.h"
#include "Proxy/Core/IoConfigConvert.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Xp/Driver/IXpDriver.h"
#include "Xp/Wire/KvaRequests.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

using namespace KvWire;

namespace {

constexpr int kTypeSensorOffset = 5761;

size_t NameLength(const char* name)
{
    return name == nullptr ? 0 : std::strlen(name);
}

} // namespace

// --- I2C --------------------------------------------------------------------------------

KVAPI_RESULT KvaHal::I2cLockPort(int port, int timeoutMs)
{
    const KvaI2cRequest request{KvaI2cCmd::Lock, port, uint32_t(timeoutMs), 0};
    return Request(KvaI2c, &request, 12, nullptr, 0);
}

KVAPI_RESULT KvaHal::I2cUnlockPort(int port)
{
    const KvaHead request{KvaI2cCmd::Unlock, port};
    return Request(KvaI2c, &request, sizeof request, nullptr, 0);
}

KVAPI_RESULT KvaHal::I2cLock(int timeoutMs)
{
    return I2cLockPort(-1, timeoutMs);
}

KVAPI_RESULT KvaHal::I2cUnlock()
{
    return I2cUnlockPort(-1);
}

KVAPI_RESULT KvaHal::I2cRead(int port, int address, uint8_t* buffer, int length)
{
    if (length < 0 || uint32_t(length) > KvaMaxI2c)
        return KVAPI_E_INVALID_SIZE;
    if (buffer == nullptr && length > 0)
        return KVAPI_E_INVALID_ARG;
    const KvaI2cRequest request{KvaI2cCmd::Read, port, (uint32_t(address) & 0xFFE) | 1,
                                uint32_t(length)};
    uint8_t reply[4 + KvaMaxI2c];
    if (const KVAPI_RESULT r = Request(KvaI2c, &request, sizeof request, reply, sizeof reply);
        r != KVAPI_OK)
        return KVAPI_E_I2C;
    std::memcpy(buffer, reply + 4, size_t(length));
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::I2cWrite(int port, int address, const uint8_t* data, int length)
{
    if (length < 0 || uint32_t(length) > KvaMaxI2c)
        return KVAPI_E_INVALID_SIZE;
    if (data == nullptr && length > 0)
        return KVAPI_E_INVALID_ARG;
    uint8_t request[sizeof(KvaI2cRequest) + KvaMaxI2c];
    const KvaI2cRequest head{KvaI2cCmd::Write, port, uint32_t(address) & 0xFFE, uint32_t(length)};
    std::memcpy(request, &head, sizeof head);
    if (length > 0)
        std::memcpy(request + sizeof head, data, size_t(length));
    return I2cTransferred(Request(KvaI2c, request, uint32_t(sizeof head + size_t(length)), nullptr, 0));
}

KVAPI_RESULT KvaHal::I2cWriteRead(int port, int writeAddress, const uint8_t* data, int writeLength,
                                  int readAddress, uint8_t* buffer, int readLength)
{
    if (writeLength < 0 || uint32_t(writeLength) > KvaMaxI2c || readLength < 0 ||
        uint32_t(readLength) > KvaMaxI2c)
        return KVAPI_E_INVALID_SIZE;
    if ((data == nullptr && writeLength > 0) || (buffer == nullptr && readLength > 0))
        return KVAPI_E_INVALID_ARG;
    uint8_t request[sizeof(KvaI2cWriteRead) + KvaMaxI2c];
    const KvaI2cWriteRead head{KvaI2cCmd::WriteRead, port, uint32_t(writeAddress),
                               uint32_t(readAddress), uint32_t(writeLength), uint32_t(readLength)};
    std::memcpy(request, &head, sizeof head);
    if (writeLength > 0)
        std::memcpy(request + sizeof head, data, size_t(writeLength));
    uint8_t reply[4 + KvaMaxI2c];
    if (Request(KvaI2c, request, uint32_t(sizeof head + size_t(writeLength)), reply, sizeof reply) !=
        KVAPI_OK)
        return KVAPI_E_I2C;
    if (readLength > 0)
        std::memcpy(buffer, reply + 4, size_t(readLength));
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::I2cReadDev(int address, uint8_t* buffer, int length, int port)
{
    return port != -1 ? KVAPI_E_INVALID_ARG : I2cRead(-1, address, buffer, length);
}

KVAPI_RESULT KvaHal::I2cWriteDev(int address, const uint8_t* data, int length, int port)
{
    return port != -1 ? KVAPI_E_INVALID_ARG : I2cWrite(-1, address, data, length);
}

KVAPI_RESULT KvaHal::I2cWriteReadDev(int writeAddress, const uint8_t* data, int writeLength,
                                     int readAddress, uint8_t* buffer, int readLength, int port)
{
    return port != -1 ? KVAPI_E_INVALID_ARG
                      : I2cWriteRead(-1, writeAddress, data, writeLength, readAddress, buffer,
                                     readLength);
}

// --- SPI block --------------------------------------------------------------------------

KVAPI_RESULT KvaHal::SpiWrite(int command, uint32_t value, int count)
{
    if (count < 1 || count > 4)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = WaitBit(Block::Spi, 4, 1, false, BusyPolls); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = WriteField(Block::Spi, 8, 0xFF, 0, uint32_t(command) & 0x1F);
        r != KVAPI_OK)
        return r;
    for (int i = count - 1; i >= 0; --i) {
        if (const KVAPI_RESULT r = WaitBit(Block::Spi, 4, 1, false, BusyPolls); r != KVAPI_OK)
            return r;
        if (const KVAPI_RESULT r = WriteField(Block::Spi, 8, 0xFF, 0, (value >> (8 * i)) & 0xFF);
            r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SpiWriteCmd0(uint32_t value)
{
    return SpiWrite(0, value, 4);
}

KVAPI_RESULT KvaHal::SpiWriteCmd1(uint32_t value)
{
    return SpiWrite(1, value, 3);
}

KVAPI_RESULT KvaHal::SpiWriteCmd4(uint32_t value)
{
    return SpiWrite(4, value, 4);
}

KVAPI_RESULT KvaHal::SpiLatch()
{
    if (const KVAPI_RESULT r = WaitBit(Block::Spi, 4, 1, false, BusyPolls); r != KVAPI_OK)
        return r;
    return WriteField(Block::Spi, 0, 1u << 3, 3, 1);
}

// --- fans and sensors -------------------------------------------------------------------

KVAPI_RESULT KvaHal::LockedI2cByte(int address, uint8_t reg, uint8_t* value)
{
    // The caller holds the bus lock.
    return I2cWriteRead(-1, address, &reg, 1, address, value, 1);
}

KVAPI_RESULT KvaHal::GetFanSpeed(int fan, int* rpm)
{
    if (rpm == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (fan < 0 || fan >= m_FanCount)
        return KVAPI_E_INVALID_PORT;
    if (m_FanType == 1 || m_FanType == 2) {
        if (fan != 0 || m_FanAddr == 0)
            return KVAPI_E_INTERNAL;
        // The fan's register block sits at "FAN_ADDR" in the general window.
        if (m_FanType == 2) {
            FanTempBlock block;
            block.Init(uint32_t(m_FanAddr), this);
            return block.GetFanSpeed(rpm);
        }
        FanSpeedBlock block;
        block.Init(uint32_t(m_FanAddr), this);
        return block.GetFanSpeed(rpm);
    }
    if (m_FanType != 0)
        return KVAPI_E_NOT_SUPPORTED;
    if (fan > 1 || m_FanI2cAddr == 0)
        return KVAPI_E_INTERNAL;
    if (const KVAPI_RESULT r = I2cLock(100); r != KVAPI_OK)
        return r;
    uint8_t divisor = 0;
    uint8_t count = 0;
    KVAPI_RESULT r = LockedI2cByte(m_FanI2cAddr, fan == 0 ? 16 : 20, &divisor);
    if (r == KVAPI_OK)
        r = LockedI2cByte(m_FanI2cAddr, uint8_t(32 + fan), &count);
    I2cUnlock();
    if (r != KVAPI_OK)
        return r;
    static constexpr int clocks[4] = {1000, 2000, 4000, 8000};
    // A count of 0 would divide by zero; the controller reports a stopped fan as 255.
    *rpm = (count == 255 || count == 0) ? 0 : clocks[divisor & 3] * 60 / count;
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetTemperature(int sensor, int* degrees)
{
    if (degrees == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (sensor < 0 || sensor >= m_SensorCount)
        return KVAPI_E_INVALID_PORT;
    if (m_SensorType != 0)
        return KVAPI_E_NOT_SUPPORTED;
    if (sensor > 1 || m_SensorI2cAddr == 0)
        return KVAPI_E_INTERNAL;
    if (const KVAPI_RESULT r = I2cLock(100); r != KVAPI_OK)
        return r;
    uint8_t value = 0;
    const KVAPI_RESULT r = LockedI2cByte(m_SensorI2cAddr, uint8_t(sensor), &value);
    I2cUnlock();
    if (r != KVAPI_OK)
        return r;
    *degrees = value;
    if (m_TypeNumber == kTypeSensorOffset && sensor == 1)
        *degrees -= 24;
    return KVAPI_OK;
}

// --- VPD --------------------------------------------------------------------------------

namespace {

KVAPI_RESULT VpdHead(uint32_t command, int sections, const char* keyword, int port,
                     KvaVpdRequest* request)
{
    if (port != -1 || sections == 0)
        return KVAPI_E_INVALID_ARG;
    const size_t length = NameLength(keyword);
    if (length > KvaMaxKeyword)
        return KVAPI_E_BUF_TOO_SMALL;
    std::memset(request, 0, sizeof *request);
    request->m_command = command;
    request->m_sections = uint32_t(sections) & 7;
    request->m_keywordLength = uint32_t(length);
    if (length > 0)
        std::memcpy(request->m_keyword, keyword, length);
    return KVAPI_OK;
}

} // namespace

KVAPI_RESULT KvaHal::VpdRead(int sections, const char* keyword, uint8_t* buffer, int* length,
                             int port)
{
    if (length == nullptr || *length < 0)
        return KVAPI_E_INVALID_ARG;
    KvaVpdRequest request;
    if (const KVAPI_RESULT r = VpdHead(KvaVpdCmd::Read, sections, keyword, port, &request);
        r != KVAPI_OK)
        return r;
    request.m_sections = uint32_t(MapVpdSection(sections));
    const int in = *length;
    const uint32_t capacity = in != 0 ? uint32_t(in)
                                      : (request.m_keywordLength < 3 ? 63u : 0xFFFFu);
    request.m_length = capacity;
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[4 + size_t(capacity)]);
    if (reply == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    std::memset(reply.get(), 0, 4 + size_t(capacity));
    const KVAPI_RESULT r = Request(KvaVpd, &request, sizeof request, reply.get(), 4 + capacity);
    if (r != KVAPI_OK && r != KVAPI_E_NOT_FOUND)
        return KVAPI_E_EEPROM_READ;
    uint32_t item = 0;
    std::memcpy(&item, reply.get(), 4);
    if (in != 0 && uint32_t(in) < item)
        return KVAPI_E_EEPROM_READ;
    if (item > capacity)
        return KVAPI_E_DEV_DRIVER;  // more than the room the driver was given
    *length = int(item);
    // With an in length of 0 the caller's buffer size is unknown: report the length only.
    if (buffer != nullptr && in != 0)
        std::memcpy(buffer, reply.get() + 4, item);
    return r;
}

KVAPI_RESULT KvaHal::VpdWrite(int sections, const char* keyword, const uint8_t* data, int length,
                              int flags, int port)
{
    if (length < 0 || (data == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    KvaVpdRequest head;
    if (const KVAPI_RESULT r = VpdHead(KvaVpdCmd::Write, sections, keyword, port, &head);
        r != KVAPI_OK)
        return r;
    head.m_sections = uint32_t(MapVpdSection(sections));
    const uint32_t f = uint32_t(flags);
    head.m_flags = (f & ~3u) | ((f & 1) << 1) | ((f >> 1) & 1);
    head.m_length = uint32_t(length);
    return RequestWithData(KvaVpd, &head, sizeof head, data, length);
}

KVAPI_RESULT KvaHal::VpdDelete(int sections, const char* keyword, int port)
{
    KvaVpdRequest request;
    if (const KVAPI_RESULT r = VpdHead(KvaVpdCmd::Delete, sections, keyword, port, &request);
        r != KVAPI_OK)
        return r;
    request.m_sections = uint32_t(MapVpdSection(sections));
    return Request(KvaVpd, &request, 32, nullptr, 0);
}

KVAPI_RESULT KvaHal::VpdReadRaw(int flags, uint8_t* buffer, int offset, const int* length, int port)
{
    if (flags != 0 || port != -1 || length == nullptr || *length < 0 || offset < 0 ||
        (buffer == nullptr && *length > 0))
        return KVAPI_E_INVALID_ARG;
    const KvaVpdRawRequest request{KvaVpdCmd::RawRead, uint32_t(offset), uint32_t(*length)};
    const size_t room = 4 + size_t(*length);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[room]);
    if (reply == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r = Request(KvaVpd, &request, sizeof request, reply.get(), uint32_t(room));
        r != KVAPI_OK)
        return r;
    if (*length > 0)
        std::memcpy(buffer, reply.get() + 4, size_t(*length));
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::VpdWriteRaw(int flags, const uint8_t* data, int offset, int length, int port)
{
    if (flags != 0 || port != -1 || length < 0 || offset < 0 || (data == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    const KvaVpdRawRequest head{KvaVpdCmd::RawWrite, uint32_t(offset), uint32_t(length)};
    return RequestWithData(KvaVpd, &head, sizeof head, data, length);
}

// --- properties -------------------------------------------------------------------------

namespace {

void FillPropRequest(const char* name, const KvHalPropKey& key, int subDevice,
                     KvaPropRequest* request)
{
    std::memset(request, 0, sizeof *request);
    request->m_typeNumber = key.m_TypeNumber;
    request->m_subDevice = subDevice;
    request->m_word3 = key.m_Word3;
    request->m_word4 = key.m_Word4;
    request->m_word5 = key.m_Word5;
    request->m_port = key.m_Port;
    std::memcpy(request->m_name, name, NameLength(name));
    request->m_six = 6;
    request->m_eight = 8;
}

} // namespace

KVAPI_RESULT KvaHal::GetPropertyValue(const char* name, const KvHalPropKey& key, int,
                                      int64_t* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (NameLength(name) > KvaMaxNameLength)
        return KVAPI_E_BUF_TOO_SMALL;
    int subDevice = 0;
    if (key.m_TypeNumber != -1)
        subDevice = key.m_SubDevice != -1 ? key.m_SubDevice
                                          : GetSubDvcIndex(key.m_TypeNumber, key.m_Port);
    KvaPropRequest request;
    FillPropRequest(name, key, subDevice, &request);
    KvaPropReply reply{};
    if (const KVAPI_RESULT r = Request(KvaIntProperty, &request, sizeof request, &reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    *value = reply.m_value;
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetPropertyStr(const char* name, const KvHalPropKey& key, char* buffer,
                                    int* length)
{
    if (length == nullptr || *length < 0 || (buffer == nullptr && *length > 0))
        return KVAPI_E_INVALID_ARG;
    const int room = *length;
    *length = 0;
    if (NameLength(name) > KvaMaxNameLength)
        return KVAPI_E_BUF_TOO_SMALL;
    const int subDevice = (key.m_TypeNumber != -1 && key.m_SubDevice == -1)
                              ? GetSubDvcIndex(key.m_TypeNumber, key.m_Port)
                              : 0;
    KvaPropRequest request;
    FillPropRequest(name, key, subDevice, &request);
    KvaTextPropReply reply{};
    if (const KVAPI_RESULT r = Request(KvaTextProperty, &request, sizeof request, &reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    const void* end = std::memchr(reply.m_text, '\0', sizeof reply.m_text);
    if (end == nullptr)
        return KVAPI_E_DEV_DRIVER;
    const int text = int(static_cast<const char*>(end) - reply.m_text);
    *length = text;
    if (text + 1 > room)
        return KVAPI_E_BUF_TOO_SMALL;
    std::memcpy(buffer, reply.m_text, size_t(text) + 1);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetTableProperty(const KvHalPropKey& key, const char* name, int capacity,
                                      KvTableEntry* entries, int* count)
{
    if (count == nullptr || capacity < 0 || (entries == nullptr && capacity > 0))
        return KVAPI_E_INVALID_ARG;
    *count = 0;
    if (NameLength(name) > KvaMaxNameLength)
        return KVAPI_E_TOO_LONG;
    if (capacity > 0xFFFF)
        return KVAPI_E_INVALID_ARG;
    KvaTablePropRequest request;
    std::memset(&request, 0, sizeof request);
    request.m_typeNumber = key.m_TypeNumber;
    if (key.m_TypeNumber != -1)
        request.m_subDevice = key.m_SubDevice != -1 ? key.m_SubDevice
                                                    : GetSubDvcIndex(key.m_TypeNumber, key.m_Port);
    request.m_word5 = key.m_Word5;
    request.m_port = key.m_Port;
    std::memcpy(request.m_name, name, NameLength(name));
    request.m_capacity = uint32_t(capacity);
    request.m_six = 6;
    request.m_eight = 8;
    const size_t room = sizeof(KvaTablePropReplyHead) + sizeof(KvTableEntry) * size_t(capacity);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[room]);
    if (reply == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    std::memset(reply.get(), 0, room);
    if (const KVAPI_RESULT r =
            Request(KvaTableProperty, &request, sizeof request, reply.get(), uint32_t(room));
        r != KVAPI_OK)
        return r;
    uint32_t n = 0;
    std::memcpy(&n, reply.get(), 4);
    *count = n > 0x7FFFFFFFu ? 0x7FFFFFFF : int(n);
    if (n > uint32_t(capacity))
        return KVAPI_E_BUF_TOO_SMALL;
    if (n > 0)
        std::memcpy(entries, reply.get() + sizeof(KvaTablePropReplyHead), sizeof(KvTableEntry) * n);
    return KVAPI_OK;
}

// --- IO configuration -------------------------------------------------------------------

KVAPI_RESULT KvaHal::GetIoConfig(IoConfigRecord* records, int count)
{
    if (count < 0 || (records == nullptr && count > 0) || count > 0xFFFF)
        return KVAPI_E_INVALID_ARG;
    const size_t n = size_t(count);
    const size_t requestSize = KvWire::IoConfigQueriesAt + sizeof(IoConfigQuery) * n;
    std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[requestSize]);
    std::unique_ptr<IoConfigQuery[]> queries(new (std::nothrow) IoConfigQuery[n > 0 ? n : 1]);
    const size_t replySize = sizeof(IoConfigReply) * (n > 0 ? n : 1);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]);
    if (request == nullptr || queries == nullptr || reply == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    const uint32_t n32 = uint32_t(n);
    std::memcpy(request.get(), &n32, 4);
    const IoConfigNameMap& map = GetIoConfigNameMap();
    for (size_t i = 0; i < n; ++i) {
        IoConfigQuery& q = queries[i];
        std::memset(&q, 0, sizeof q);
        q.m_PortIndex = records[i].m_Port - 1;
        if (const KVAPI_RESULT r =
                IoConfigValueToName(map, records[i].m_Group, q.m_Group, IoConfigNameSize);
            r != KVAPI_OK)
            return r;
        std::memcpy(request.get() + KvWire::IoConfigQueriesAt + sizeof q * i, &q, sizeof q);
    }
    if (const KVAPI_RESULT r = Request(KvaIoConfigRead, request.get(), uint32_t(requestSize),
                                       reply.get(), uint32_t(sizeof(IoConfigReply) * n));
        r != KVAPI_OK)
        return r;
    for (size_t i = 0; i < n; ++i) {
        IoConfigReply a;
        std::memcpy(&a, reply.get() + sizeof a * i, sizeof a);
        if (std::memchr(a.m_Value, '\0', sizeof a.m_Value) == nullptr ||
            std::memchr(a.m_SubValue, '\0', sizeof a.m_SubValue) == nullptr)
            return KVAPI_E_DEV_DRIVER;
        const int64_t extra[2] = {a.m_ParXtra0, a.m_ParXtra1};
        if (const KVAPI_RESULT r = IoConfigFromItem(queries[i].m_PortIndex, queries[i].m_Group,
                                                    a.m_Value, a.m_SubValue, extra, &records[i]);
            r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetIoConfig(const IoConfigRecord* records, int count)
{
    if (count < 0 || (records == nullptr && count > 0) || count > 0xFFFF)
        return KVAPI_E_INVALID_ARG;
    const size_t size = KvWire::IoConfigItemsAt + sizeof(IoConfigItem) * size_t(count);
    std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[size]);
    if (request == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    std::memset(request.get(), 0, KvWire::IoConfigItemsAt);
    const uint32_t n = uint32_t(count);
    std::memcpy(request.get(), &n, 4);
    for (int i = 0; i < count; ++i) {
        IoConfigItem item;
        if (const KVAPI_RESULT r = IoConfigToItem(records[i], &item); r != KVAPI_OK)
            return r;
        item.m_OwnPort = item.m_PortIndex == m_OwnPort ? 1 : 0;
        std::memcpy(request.get() + KvWire::IoConfigItemsAt + sizeof item * size_t(i), &item, sizeof item);
    }
    return Request(KvaIoConfigWrite, request.get(), uint32_t(size), nullptr, 0);
}

// --- sub-device port map ----------------------------------------------------------------

KVAPI_RESULT KvaHal::GetSubDvcPortMapEntry(int typeNumber, int subDevice,
                                           std::vector<SubDvcPortMapEntry>* map)
{
    if (map == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvHalPropKey key;
    key.m_Port = -1;
    key.m_TypeNumber = typeNumber;
    key.m_SubDevice = subDevice;
    KvTableEntry entries[16];
    int count = 0;
    const KVAPI_RESULT r = GetTableProperty(key, "SUBDVC_PORT_MAP", 16, entries, &count);
    if (r != KVAPI_OK)
        return r;
    // Validate the whole reply before the map changes.
    for (int i = 0; i < count; ++i) {
        // Both ports are 1-based; the sub-device's own port must not underflow either.
        const uint32_t port = uint32_t(entries[i].m_word[0]);
        const uint32_t subPort = uint32_t(entries[i].m_word[2]);
        if (port == 0 || port > 1024 || subPort == 0 || subPort > 1024)
            return KVAPI_E_DEV_DRIVER;
    }
    for (int i = 0; i < count; ++i) {
        const int port = entries[i].m_word[0];
        if (map->size() < size_t(port))
            map->resize(size_t(port));
        (*map)[size_t(port - 1)] = {port - 1, entries[i].m_word[2] - 1, subDevice};
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetSubDvcPortMapOfType(int typeNumber, std::vector<SubDvcPortMapEntry>* map)
{
    if (map == nullptr)
        return KVAPI_E_INVALID_ARG;
    for (int index = 0;; ++index) {
        const KVAPI_RESULT r = GetSubDvcPortMapEntry(typeNumber, index, map);
        if (r == KVAPI_E_NOT_FOUND)
            return KVAPI_OK;
        if (r != KVAPI_OK)
            return r;
    }
}

KVAPI_RESULT KvaHal::GetSubDvcPortMap(std::vector<SubDvcPortMapEntry>* map)
{
    return GetSubDvcPortMapOfType(m_TypeNumber, map);
}

int KvaHal::GetSubDvcIndex(int typeNumber, int port)
{
    if (port < 0)
        return 0;
    std::vector<SubDvcPortMapEntry> map;
    if (GetSubDvcPortMapOfType(typeNumber, &map) != KVAPI_OK || size_t(port) >= map.size())
        return 0;
    return map[size_t(port)].m_SubDvcIndex;
}

// --- genlock ----------------------------------------------------------------------------

KVAPI_RESULT KvaHal::SetGenlock(uint8_t enable, int value, int architecture)
{
    switch (architecture) {
    case 4: {
        const int32_t request[2] = {0, enable != 0 ? value : -1};
        return Request(KvaGenlockControl, request, sizeof request, nullptr, 0);
    }
    case 1:
        if (const KVAPI_RESULT r = WriteField(Block::General, 64, 1, 0, enable != 0); r != KVAPI_OK)
            return r;
        return WriteField(Block::General, 64, 0x3FF00, 8, uint32_t(value));
    case 2: {
        if (const KVAPI_RESULT r = WriteField(Block::General, 64, 1, 0, enable != 0); r != KVAPI_OK)
            return r;
        if (const KVAPI_RESULT r = I2cLock(-1); r != KVAPI_OK)
            return r;
        const uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value & 0xFF)};
        const KVAPI_RESULT r = I2cWrite(-1, 0x18, bytes, 2);
        I2cUnlock();
        return r;
    }
    }
    return KVAPI_E_NOT_SUPPORTED;
}

// --- block transfers --------------------------------------------------------------------

KVAPI_RESULT KvaHal::SetupBlockTransfer(int offset, uint32_t mask, int count)
{
    m_BlockTransferOffset = offset & 0xFFFF;
    mask &= 0x1FF;
    if (mask == 0 || count < 1)
        return KVAPI_E_INVALID_ARG;
    uint32_t control = 0;
    if (const KVAPI_RESULT r = ReadWord(Block::General, m_BlockTransferOffset + 4, &control);
        r != KVAPI_OK)
        return r;
    control &= ~(0x1FFu << 16);
    control |= mask == 0x1FF ? (0x1FFu << 16) : (((mask & 0x7F) << 16) | (((mask >> 8) & 1) << 24));
    control = (control & ~0xFFu) | (uint32_t(count) & 0xFF);
    return WriteWord(Block::General, m_BlockTransferOffset + 4, control);
}

KVAPI_RESULT KvaHal::GetBlockTransferStatus(uint32_t* mask)
{
    if (mask == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_BlockTransferOffset < 0)
        return KVAPI_E_NOT_INITIALIZED;
    uint32_t status = 0;
    if (const KVAPI_RESULT r = ReadWord(Block::General, m_BlockTransferOffset + 8, &status);
        r != KVAPI_OK)
        return r;
    if ((status & (1u << 9)) == 0)
        *mask = 0;
    else if (((status >> 16) & 0x1FF) == 0x1FF)
        *mask = 511;
    else
        *mask = ((status >> 16) & 0x7F) | (((status >> 24) & 1) << 8);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::StartBlockTransfer()
{
    if (m_BlockTransferOffset < 0)
        return KVAPI_E_NOT_INITIALIZED;
    return WriteField(Block::General, m_BlockTransferOffset + 4, 1u << 9, 9, 1);
}

KVAPI_RESULT KvaHal::StartBlockTransfer2()
{
    if (m_BlockTransferOffset < 0)
        return KVAPI_E_NOT_INITIALIZED;
    return WriteField(Block::General, m_BlockTransferOffset + 4, 1u << 8, 8, 1);
}

KVAPI_RESULT KvaHal::WaitBlockTransfer(int timeoutMs)
{
    if (m_BlockTransferOffset < 0)
        return KVAPI_E_NOT_INITIALIZED;
    for (int elapsed = 0;; elapsed += 100) {
        uint32_t status = 0;
        if (const KVAPI_RESULT r = ReadWord(Block::General, m_BlockTransferOffset + 8, &status);
            r != KVAPI_OK)
            return r;
        if ((status & (1u << 8)) == 0)
            return KVAPI_OK;
        if (timeoutMs != -1 && elapsed >= timeoutMs)
            return KVAPI_E_TIMEOUT;
        XpSleep(100);
    }
}

// --- coefficient tables of the MOD block ------------------------------------------------

namespace {

int SignExtend(uint32_t v, int bits)
{
    const uint32_t m = 1u << (bits - 1);
    v &= (1u << bits) - 1;
    return int((v ^ m) - m);
}

} // namespace

KVAPI_RESULT KvaHal::GetModCoefTable(int bank, int* values, int count)
{
    if (count < 0 || (values == nullptr && count > 0))
        return KVAPI_E_INVALID_ARG;
    const uint32_t b = uint32_t(bank) & 7;
    for (uint32_t command : {b * 16 + 4, b * 16 + 10}) {
        if (const KVAPI_RESULT r = WaitBit(Block::Mod, 76, 1, true, BusyPolls); r != KVAPI_OK)
            return r;
        if (const KVAPI_RESULT r = WriteWord(Block::Mod, 76, command); r != KVAPI_OK)
            return r;
    }
    if (const KVAPI_RESULT r = WaitBit(Block::Mod, 76, 1, true, BusyPolls); r != KVAPI_OK)
        return r;
    const int bits = m_TypeNumber == 5394 ? 18 : 16;
    for (int i = count - 1; i >= 0; --i) {
        uint32_t word = 0;
        if (const KVAPI_RESULT r = ReadWord(Block::Mod, 80, &word); r != KVAPI_OK)
            return r;
        values[i] = SignExtend(word, bits);
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetModCoefTable(int bank, const int* values, int count)
{
    if (count < 0 || (values == nullptr && count > 0))
        return KVAPI_E_INVALID_ARG;
    const uint32_t b = uint32_t(bank) & 7;
    if (const KVAPI_RESULT r = WaitBit(Block::Mod, 76, 1, true, BusyPolls); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = WriteWord(Block::Mod, 76, b * 16 + 4); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = WaitBit(Block::Mod, 76, 1, true, BusyPolls); r != KVAPI_OK)
        return r;
    for (int i = count - 1; i >= 0; --i)
        if (const KVAPI_RESULT r = WriteWord(Block::Mod, 80, uint32_t(values[i])); r != KVAPI_OK)
            return r;
    return WriteWord(Block::Mod, 76, b * 16 + 2);
}

KVAPI_RESULT KvaHal::GetModFilterCoefs(std::pair<int, int>* pairs, int count)
{
    if (count < 0 || (pairs == nullptr && count > 0))
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = WaitBit(Block::Mod, 68, 1, true, BusyPolls); r != KVAPI_OK)
        return r;
    for (int i = 0; i < count; ++i) {
        if (const KVAPI_RESULT r = WriteWord(Block::Mod, 68, uint32_t(i) * 16 + 10); r != KVAPI_OK)
            return r;
        if (const KVAPI_RESULT r = WaitBit(Block::Mod, 68, 1, true, BusyPolls); r != KVAPI_OK)
            return r;
        uint32_t word = 0;
        if (const KVAPI_RESULT r = ReadWord(Block::Mod, 72, &word); r != KVAPI_OK)
            return r;
        pairs[i] = {SignExtend(word, 16), SignExtend(word >> 16, 16)};
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetModFilterCoefs(const std::pair<int, int>* pairs, int count)
{
    if (count < 0 || (pairs == nullptr && count > 0))
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = WaitBit(Block::Mod, 68, 1, true, BusyPolls); r != KVAPI_OK)
        return r;
    for (int i = 0; i < count; ++i) {
        const uint32_t word = (uint32_t(pairs[i].second) << 16) | (uint32_t(pairs[i].first) & 0xFFFF);
        if (const KVAPI_RESULT r = WriteWord(Block::Mod, 72, word); r != KVAPI_OK)
            return r;
        if (const KVAPI_RESULT r = WriteWord(Block::Mod, 68, uint32_t(i) * 16 + 2); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

// --- claims -----------------------------------------------------------------------------

KVAPI_RESULT KvaHal::ExclusiveAccess(int kind, int value)
{
    const int port = kind == KvaAcquirePort ? value : m_OwnPort;
    const KvaClaimRequest request{KvaPortCmd::Access, port, uint32_t(kind)};
    return Claim(KvaPort, &request, sizeof request, kind);
}

KVAPI_RESULT KvaHal::PortStdAccess(int kind, int value)
{
    const int port = kind == KvaAcquirePort ? value : m_OwnPort;
    const KvaClaimRequest request{KvaPortStdCmd::Access, port, uint32_t(kind)};
    return Claim(KvaPortStd, &request, sizeof request, kind);
}

KVAPI_RESULT KvaHal::FlashAccess(int flash, int kind)
{
    const KvaClaimRequest request{KvaFlashCmd::Access, flash, uint32_t(kind)};
    return Claim(KvaSpiFlash, &request, sizeof request, kind);
}

KVAPI_RESULT KvaHal::SetDmaOwner(int kind, int value)
{
    const KvaClaimRequest request{0, value, uint32_t(kind)};
    return Claim(KvaDmaOwner, &request, sizeof request, kind);
}

KVAPI_RESULT KvaHal::GetDmaState(int* state, int* value)
{
    uint32_t reply[2] = {};
    if (const KVAPI_RESULT r = PortRequest(KvaPortCmd::DmaState, m_OwnPort, nullptr, 0, reply,
                                           sizeof reply);
        r != KVAPI_OK)
        return r;
    if (reply[0] > 3)
        return KVAPI_E_DEV_DRIVER;
    if (state != nullptr)
        *state = int(reply[0]);
    if (value != nullptr)
        *value = int(reply[1]);
    return KVAPI_OK;
}

} // namespace Kvapi
