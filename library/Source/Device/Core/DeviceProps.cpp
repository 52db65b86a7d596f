// Driver properties, VPD items and the IO configuration of a device, on either route.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvHalInt.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_IOCONFIG.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Proxy/Core/KvProxyCORE_VPD.h"

namespace Kvapi {

namespace {

// Gives a device's driver properties, VPD items and IO configuration one interface over two
// routes: the HAL, and the core proxies when there is no HAL. The property getters funnel through
// GetPropertyValue, and the VPD helpers for text and wide strings narrow or measure their
// arguments before calling the byte versions. IO configuration reads go through GetIoConfig and
// writes through SendIoConfig. SetIoConfig adds the follow-up work for linked ports and genlock
// after the plain write. The size limits for wide VPD strings are set by InitPorts, so that must
// have run first.
constexpr size_t kMinKeyword = 2;
constexpr size_t kMaxKeyword = 15;
constexpr int kVpdStrSize = 64;
constexpr int kVpdWorkSize = 65536;
constexpr int kVpdBothItemSections = VPD_SECTION_RO | VPD_SECTION_RW;

KvHalPropKey HalKey(int port, const PropQualifiers& q)
{
    // The sub-device word is the multi-device HAL's: always -1 from here.
    return KvHalPropKey{port, q.m_Q1, -1, q.m_Q3, q.m_Q4, q.m_Q5};
}

// The port isn't part of these qualifiers and is passed separately on the core route. m_Q2 travels
// only this way, cut to 16 bits.
KvPropertyQualifiers CoreQualifiers(const PropQualifiers& q)
{
    return KvPropertyQualifiers{q.m_Q1, uint16_t(q.m_Q2), q.m_Q3, q.m_Q4, q.m_Q5};
}

bool KeywordOk(const char* keyword)
{
    if (keyword == nullptr)
        return false;
    // Looks at no more than 16 characters, so an overlong or unterminated keyword is refused
    // without reading on.
    const size_t n = strnlen(keyword, kMaxKeyword + 1);
    return n >= kMinKeyword && n <= kMaxKeyword;
}

// The wide keyword cut to its low bytes; false outside 2 to 15 characters.
bool NarrowKeyword(const wchar_t* keyword, char out[kMaxKeyword + 1])
{
    if (keyword == nullptr)
        return false;
    size_t n = 0;
    // Stops at 16 characters at the latest, which the check below refuses. At most 15 characters
    // and the terminator are written, exactly the size of the caller's array.
    while (n <= kMaxKeyword && keyword[n] != 0)
        n++;
    if (n < kMinKeyword || n > kMaxKeyword)
        return false;
    for (size_t i = 0; i < n; i++)
        out[i] = char(keyword[i] & 0xFF);
    out[n] = 0;
    return true;
}

// The core route's raw VPD: the device's area 0 only, with a buffer.
KVAPI_RESULT CheckCoreRaw(int area, int port, const void* bytes)
{
    // Area and port are checked before the buffer, so a call wrong in both ways answers
    // KVAPI_E_INVALID_ARG.
    if (area != 0 || port != -1)
        return KVAPI_E_INVALID_ARG;
    return bytes == nullptr ? KVAPI_E_INVALID_BUF : KVAPI_OK;
}

int WriteFlags(bool flag)
{
    // Bit 1 is set either way and the caller's flag goes into bit 0.
    return flag ? 3 : 2;
}

} // namespace

// The common path of the typed getters. The type code reaches just the HAL; the core route is
// asked without it, and the getter narrows the 64-bit answer itself.
KVAPI_RESULT Device::GetPropertyValue(const char* name, int port, int type, int64_t* value,
                                      const PropQualifiers& q)
{
    if (m_Hal != nullptr)
        return m_Hal->GetPropertyValue(name, HalKey(port, q), type, value);
    if (m_Core != nullptr && m_Core->GetProps() != nullptr)
        return m_Core->GetProps()->GetProperty(name, port, CoreQualifiers(q), value);
    return KVAPI_E_NOT_SUPPORTED;
}

// Each getter clears its output and writes the value at its own width on success.
#define KV_PROPERTY_GETTER(Name, T, code, convert)                                                 \
    KVAPI_RESULT Device::Name(const char* name, int port, T* value, const PropQualifiers& q)      \
    {                                                                                              \
        *value = T{};                                                                              \
        int64_t v = 0;                                                                             \
        const KVAPI_RESULT r = GetPropertyValue(name, port, code, &v, q);                          \
        if (KvapiSucceeded(r))                                                                     \
            *value = convert;                                                                      \
        return r;                                                                                  \
    }

// The output pointer must not be null, as it is cleared before the driver is asked. Narrowing
// drops high bits without an error: a driver value of 300 read through GetPropertyUInt8 gives 44.
KV_PROPERTY_GETTER(GetProperty, bool, PROP_BOOL, v != 0)
KV_PROPERTY_GETTER(GetPropertyUInt, unsigned, PROP_UINT, unsigned(v))
KV_PROPERTY_GETTER(GetPropertyUInt8, uint8_t, PROP_UINT8, uint8_t(v))
KV_PROPERTY_GETTER(GetPropertyUInt16, uint16_t, PROP_UINT16, uint16_t(v))
KV_PROPERTY_GETTER(GetPropertyUInt32, uint32_t, PROP_UINT32, uint32_t(v))
KV_PROPERTY_GETTER(GetPropertyUInt64, uint64_t, PROP_UINT64, uint64_t(v))
KV_PROPERTY_GETTER(GetPropertyInt, int, PROP_INT, int(v))
KV_PROPERTY_GETTER(GetPropertyInt8, int8_t, PROP_INT8, int8_t(v))
KV_PROPERTY_GETTER(GetPropertyInt16, int16_t, PROP_INT16, int16_t(v))
KV_PROPERTY_GETTER(GetPropertyInt32, int32_t, PROP_INT32, int32_t(v))
KV_PROPERTY_GETTER(GetPropertyInt64, int64_t, PROP_INT64, v)

#undef KV_PROPERTY_GETTER

KVAPI_RESULT Device::GetPropertyStr(const char* name, int port, char* buffer, int* size,
                                    const PropQualifiers& q)
{
    if (buffer == nullptr || size == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (m_Hal != nullptr)
        return m_Hal->GetPropertyStr(name, HalKey(port, q), buffer, size);
    if (m_Core == nullptr || m_Core->GetProps() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // On entry the size is the room including the terminator; on return it is the text length
    // without it. It is zeroed first so that a failed read reports no length.
    const int room = *size;
    *size = 0;
    std::string text;
    if (const KVAPI_RESULT r = m_Core->GetProps()->GetStringProperty(name, port, CoreQualifiers(q),
                                                                      &text);
        KvapiFailed(r))
        return r;
    *size = int(text.size());
    // Five characters need a room of 6. With 5 the call fails, leaves the buffer untouched and
    // reports 5, so the caller can retry with one more than that.
    if (room < 0 || text.size() + 1 > size_t(room))
        return KVAPI_E_BUF_TOO_SMALL;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return KVAPI_OK;
}

// Shorthand for a lookup by port alone, with the other qualifiers at their defaults on both
// routes.
KVAPI_RESULT Device::GetTableProperty(int port, const char* name, int capacity,
                                      KvTableEntry* entries, int* count)
{
    return GetTableProperty(KvHalPropKey{port, -1, -1, 0, 0, -1}, PropQualifiers{}, name,
                            capacity, entries, count);
}

// The HAL is addressed by the key and the core route by the qualifiers, so a caller must fill both
// consistently. Only the port is shared: it is taken from the key in either case.
KVAPI_RESULT Device::GetTableProperty(const KvHalPropKey& key, const PropQualifiers& q,
                                      const char* name, int capacity, KvTableEntry* entries,
                                      int* count)
{
    const int port = key.m_Port;
    if (capacity < 0)
        return KVAPI_E_INVALID_ARG;
    // A null array is allowed with capacity 0, which makes the call a size query: if the table has
    // entries, it answers KVAPI_E_BUF_TOO_SMALL with their number in count.
    if (entries == nullptr && capacity > 0)
        return KVAPI_E_INVALID_BUF;
    // The answer lands in a buffer of our own first: a count beyond the capacity never
    // reaches past the caller's entries.
    std::vector<KvTableEntry> got(size_t(capacity) + 1);
    int n = 0;
    KVAPI_RESULT r = KVAPI_E_NOT_SUPPORTED;
    if (IKvHalInt* hal = HalInt()) {
        r = hal->GetTableProperty(key, name, capacity, got.data(), &n);
    } else if (m_Core != nullptr && m_Core->GetProps() != nullptr) {
        // The core proxy receives the vector itself rather than a raw array, so it starts empty
        // and its size afterwards shows what was delivered.
        got.clear();
        r = m_Core->GetProps()->GetTableProperty(name, port, CoreQualifiers(q), capacity, &got, &n);
    } else {
        return KVAPI_E_NOT_SUPPORTED;
    }
    // A negative count would become a huge size in the copy below.
    if (n < 0)
        n = 0;
    *count = n;
    if (KvapiFailed(r))
        return r;
    // The count has been stored by now, so the caller learns the capacity needed although no entry
    // is copied.
    if (n > capacity)
        return KVAPI_E_BUF_TOO_SMALL;
    // Bounded by what the vector really holds, because the core route may leave it shorter than
    // the count.
    const size_t copied = std::min(size_t(n), got.size());
    std::copy(got.begin(), got.begin() + std::ptrdiff_t(copied), entries);
    return r;
}

// Reads an item from the read-only or read-write section. The length is the buffer size on entry
// and must not be null or negative. A missing route is reported before a bad keyword, and a bad
// keyword before a bad length.
KVAPI_RESULT Device::VpdRead(const char* keyword, uint8_t* buffer, int* length)
{
    if (m_Hal == nullptr && (m_Core == nullptr || m_Core->GetVpd() == nullptr))
        return KVAPI_E_NOT_SUPPORTED;
    if (!KeywordOk(keyword))
        return KVAPI_E_KEYWORD;
    if (length == nullptr || *length < 0)
        return KVAPI_E_INVALID_SIZE;
    if (m_Hal != nullptr) {
        // The HAL keeps the identification string in its own section, where it is addressed
        // without a keyword.
        if (std::strcmp(keyword, "VPDID") == 0)
            return m_Hal->VpdRead(VPD_SECTION_ID, nullptr, buffer, length, -1);
        return m_Hal->VpdRead(kVpdBothItemSections, keyword, buffer, length, -1);
    }
    return m_Core->GetVpd()->ReadItem(kVpdBothItemSections, keyword, buffer, length, -1);
}

KVAPI_RESULT Device::VpdReadStr(const char* keyword, char* buffer)
{
    // No size is passed in, so the caller's buffer must have at least 64 bytes.
    int length = kVpdStrSize;
    const KVAPI_RESULT r = VpdRead(keyword, reinterpret_cast<uint8_t*>(buffer), &length);
    // The clamp keeps the terminator inside the buffer. An item of 10 bytes is ended at index 10,
    // while one of 64 bytes loses its last byte to the terminator at index 63.
    if (KvapiSucceeded(r))
        buffer[std::clamp(length, 0, kVpdStrSize - 1)] = 0;
    return r;
}

KVAPI_RESULT Device::VpdReadW(const wchar_t* keyword, uint8_t* buffer, int* length)
{
    char narrow[kMaxKeyword + 1];
    // The keyword is narrowed before the route is looked at, so a bad one answers KVAPI_E_KEYWORD
    // even on a device without VPD access.
    if (!NarrowKeyword(keyword, narrow))
        return KVAPI_E_KEYWORD;
    return VpdRead(narrow, buffer, length);
}

KVAPI_RESULT Device::VpdReadStrW(const wchar_t* keyword, wchar_t* buffer)
{
    char narrow[kMaxKeyword + 1];
    if (!NarrowKeyword(keyword, narrow))
        return KVAPI_E_KEYWORD;
    // The item is read into a large buffer first, so its length can be checked before anything is
    // written to the caller's.
    std::vector<uint8_t> work(kVpdWorkSize);
    int length = kVpdWorkSize;
    if (const KVAPI_RESULT r = VpdRead(narrow, work.data(), &length); KvapiFailed(r))
        return r;
    // Two-character keywords have their own limit; longer ones use the long-item limit.
    const int limit = std::strlen(narrow) == kMinKeyword ? m_VpdMaxItemSize : m_VpdMaxLongItemSize;
    // The length must stay below the limit to leave room for the terminator: with a limit of 100,
    // 99 characters pass and 100 fail. The caller's buffer must therefore hold as many wide
    // characters as the limit.
    if (length < 0 || length >= limit || length > kVpdWorkSize)
        return KVAPI_E_EEPROM_FORMAT;
    // Each byte becomes one wide character of the same value, with no code page applied, mirroring
    // VpdWriteStrW.
    for (int i = 0; i < length; i++)
        buffer[i] = wchar_t(work[size_t(i)]);
    buffer[length] = 0;
    return KVAPI_OK;
}

// Writes to the read-write section only; read-only items go through VpdWriteRo. Data and length
// are passed on unchecked.
KVAPI_RESULT Device::VpdWrite(const char* keyword, const uint8_t* data, int length)
{
    if (m_Hal == nullptr && (m_Core == nullptr || m_Core->GetVpd() == nullptr))
        return KVAPI_E_NOT_SUPPORTED;
    if (!KeywordOk(keyword))
        return KVAPI_E_KEYWORD;
    if (m_Hal != nullptr)
        return m_Hal->VpdWrite(VPD_SECTION_RW, keyword, data, length, 1, -1);
    return m_Core->GetVpd()->WriteItem(VPD_SECTION_RW, keyword, data, length, 1, -1);
}

KVAPI_RESULT Device::VpdWriteStr(const char* keyword, const char* text)
{
    if (text == nullptr)
        return KVAPI_E_INVALID_BUF;
    // The terminator is not stored; VpdReadStr adds one when reading.
    return VpdWrite(keyword, reinterpret_cast<const uint8_t*>(text), int(std::strlen(text)));
}

KVAPI_RESULT Device::VpdWriteW(const wchar_t* keyword, const uint8_t* data, int length)
{
    char narrow[kMaxKeyword + 1];
    if (!NarrowKeyword(keyword, narrow))
        return KVAPI_E_KEYWORD;
    return VpdWrite(narrow, data, length);
}

KVAPI_RESULT Device::VpdWriteStrW(const wchar_t* keyword, const wchar_t* text)
{
    char narrow[kMaxKeyword + 1];
    // A null text gives the keyword error here, whereas VpdWriteStr answers KVAPI_E_INVALID_BUF.
    if (!NarrowKeyword(keyword, narrow) || text == nullptr)
        return KVAPI_E_KEYWORD;
    // A negative limit would turn into a huge unsigned one; raised to 0 it refuses any text, even
    // an empty one.
    const size_t limit = size_t(std::max(
        0, std::strlen(narrow) == kMinKeyword ? m_VpdMaxItemSize : m_VpdMaxLongItemSize));
    const size_t n = std::wcslen(text);
    // The same bound as in VpdReadStrW, so a text accepted here isn't too long to be read back.
    if (n >= limit)
        return KVAPI_E_KEYWORD;
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i++)
        bytes[i] = uint8_t(text[i] & 0xFF);
    return VpdWrite(narrow, bytes.data(), int(n));
}

// Deletes from the read-write section, whereas VpdDeleteRo handles the read-only one and also
// takes a port. The two pass different flags on the core route, 0 here and 2 there.
KVAPI_RESULT Device::VpdDelete(const char* keyword)
{
    if (m_Hal == nullptr && (m_Core == nullptr || m_Core->GetVpd() == nullptr))
        return KVAPI_E_NOT_SUPPORTED;
    if (!KeywordOk(keyword))
        return KVAPI_E_KEYWORD;
    if (m_Hal != nullptr)
        return m_Hal->VpdDelete(VPD_SECTION_RW, keyword, -1);
    return m_Core->GetVpd()->DeleteItem(VPD_SECTION_RW, keyword, 0, -1);
}

KVAPI_RESULT Device::VpdDeleteRo(const char* keyword, int port)
{
    if (m_Hal == nullptr && (m_Core == nullptr || m_Core->GetVpd() == nullptr))
        return KVAPI_E_NOT_SUPPORTED;
    if (!KeywordOk(keyword))
        return KVAPI_E_KEYWORD;
    if (m_Hal != nullptr)
        return m_Hal->VpdDelete(VPD_SECTION_RO, keyword, port);
    return m_Core->GetVpd()->DeleteItem(VPD_SECTION_RO, keyword, 2, port);
}

// The caller picks the sections, and the keyword is checked only for null, not for the 2 to 15
// characters VpdRead demands. The length isn't checked here either.
KVAPI_RESULT Device::VpdReadSection(int sections, const char* keyword, uint8_t* buffer,
                                    int* length)
{
    if (m_Hal == nullptr && (m_Core == nullptr || m_Core->GetVpd() == nullptr))
        return KVAPI_E_NOT_SUPPORTED;
    if (keyword == nullptr)
        return KVAPI_E_KEYWORD;
    if (m_Hal != nullptr)
        return m_Hal->VpdRead(sections, keyword, buffer, length, -1);
    return m_Core->GetVpd()->ReadItem(sections, keyword, buffer, length, -1);
}

// The caller supplies the sections and the raw flags, which VpdWrite fixes at the read-write
// section and 1.
KVAPI_RESULT Device::VpdWriteSection(int sections, const char* keyword, const uint8_t* data,
                                     int length, int flags)
{
    if (m_Hal == nullptr && (m_Core == nullptr || m_Core->GetVpd() == nullptr))
        return KVAPI_E_NOT_SUPPORTED;
    if (keyword == nullptr)
        return KVAPI_E_KEYWORD;
    if (m_Hal != nullptr)
        return m_Hal->VpdWrite(sections, keyword, data, length, flags, -1);
    return m_Core->GetVpd()->WriteItem(sections, keyword, data, length, flags, -1);
}

// Works on the HAL route alone; a device with just the core proxies answers KVAPI_E_NOT_SUPPORTED.
KVAPI_RESULT Device::VpdWriteId(const char* text, bool flag, int port)
{
    if (m_Hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (text == nullptr)
        return KVAPI_E_INVALID_BUF;
    return m_Hal->VpdWrite(VPD_SECTION_ID, "VPDID", reinterpret_cast<const uint8_t*>(text),
                           int(std::strlen(text)), WriteFlags(flag), port);
}

KVAPI_RESULT Device::VpdWriteRoStr(const char* keyword, const char* text, bool flag, int port)
{
    if (text == nullptr)
        return KVAPI_E_INVALID_BUF;
    return VpdWriteRo(keyword, reinterpret_cast<const uint8_t*>(text), int(std::strlen(text)),
                      flag, port);
}

// The keyword isn't checked on either route: a null one goes to the HAL as it is and becomes an
// empty string for the core proxy.
KVAPI_RESULT Device::VpdWriteRo(const char* keyword, const uint8_t* data, int length, bool flag,
                                int port)
{
    if (m_Hal != nullptr)
        return m_Hal->VpdWrite(VPD_SECTION_RO, keyword, data, length, WriteFlags(flag), port);
    if (m_Core == nullptr || m_Core->GetVpd() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Core->GetVpd()->WriteItem(VPD_SECTION_RO, keyword != nullptr ? keyword : "", data,
                                       length, WriteFlags(flag), port);
}

KVAPI_RESULT Device::VpdReadRaw(int area, uint8_t* buffer, int offset, int* length, int port)
{
    // Raw access goes through HalInt rather than m_Hal; when that gives null, the core proxy is
    // tried.
    if (IKvHalInt* hal = HalInt())
        return hal->VpdReadRaw(area, buffer, offset, length, port);
    if (m_Core == nullptr || m_Core->GetVpd() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = CheckCoreRaw(area, port, buffer); KvapiFailed(r))
        return r;
    // CheckCoreRaw has just made sure that area and port equal the constants passed here.
    return m_Core->GetVpd()->ReadRaw(0, buffer, offset, length, -1);
}

KVAPI_RESULT Device::VpdWriteRaw(int area, const uint8_t* data, int offset, int length, int port)
{
    if (IKvHalInt* hal = HalInt())
        return hal->VpdWriteRaw(area, data, offset, length, port);
    if (m_Core == nullptr || m_Core->GetVpd() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = CheckCoreRaw(area, port, data); KvapiFailed(r))
        return r;
    return m_Core->GetVpd()->WriteRaw(0, data, offset, length, -1);
}

// Reads one setting of a port. The four outputs must not be null and are written only on success,
// so callers should not use them after a failure.
KVAPI_RESULT Device::GetIoConfig(int port, int group, int* value, int* subValue, int64_t* extra0,
                                 int64_t* extra1)
{
    // The record numbers ports from 1, hence the shift from the 0-based argument.
    IoConfigRecord record{port + 1, group, -1, -1, -1, -1};
    if (m_Hal != nullptr) {
        if (const KVAPI_RESULT r = m_Hal->GetIoConfig(&record, 1); KvapiFailed(r))
            return r;
    } else if (m_Core != nullptr && m_Core->GetIoConfig() != nullptr) {
        std::vector<IoConfigRecord> records{record};
        if (const KVAPI_RESULT r = m_Core->GetIoConfig()->GetIoConfig(&records); KvapiFailed(r))
            return r;
        // The proxy may change the vector, so anything but one record back is treated as a driver
        // error.
        if (records.size() != 1)
            return KVAPI_E_DEV_DRIVER;
        record = records[0];
    } else {
        return KVAPI_E_NOT_SUPPORTED;
    }
    *value = record.m_Value;
    *subValue = record.m_SubValue;
    *extra0 = record.m_ParXtra0;
    *extra1 = record.m_ParXtra1;
    return KVAPI_OK;
}

KVAPI_RESULT Device::GetIoConfigValue(int port, int group, int* value)
{
    int subValue;
    int64_t extra0, extra1;
    return GetIoConfig(port, group, value, &subValue, &extra0, &extra1);
}

KVAPI_RESULT Device::GetIoConfigSub(int port, int group, int* value, int* subValue)
{
    int64_t extra0, extra1;
    return GetIoConfig(port, group, value, subValue, &extra0, &extra1);
}

KVAPI_RESULT Device::GetIoConfigPar(int port, int group, int* value, int* subValue,
                                    int64_t* extra0)
{
    int64_t extra1;
    return GetIoConfig(port, group, value, subValue, extra0, &extra1);
}

// The plain write, without follow-up. SetIoConfig uses it for the caller's records and
// ApplyLinkedPortIoConfig for its copies, so sending those copies doesn't start another round of
// linking.
KVAPI_RESULT Device::SendIoConfig(const IoConfigRecord* records, int count)
{
    if (m_Hal != nullptr)
        return m_Hal->SetIoConfig(records, count);
    if (m_Core != nullptr && m_Core->GetIoConfig() != nullptr)
        return m_Core->GetIoConfig()->SetIoConfig(
            std::vector<IoConfigRecord>(records, records + count));
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::SetIoConfig(const IoConfigRecord* records, int count)
{
    if (records == nullptr && count > 0)
        return KVAPI_E_INVALID_ARG;
    // A negative count is sent as zero records, and the loops further down then do nothing.
    if (const KVAPI_RESULT r = SendIoConfig(records, std::max(count, 0)); KvapiFailed(r))
        return r;
    // There is no rollback: if this or a later step fails, the caller's records have already been
    // sent.
    if (const KVAPI_RESULT r = ApplyLinkedPortIoConfig(records, count); KvapiFailed(r))
        return r;
    bool genref = false;
    // One matching record is enough to need the genlock update. The record's port counts from 1,
    // and a number out of range has no capabilities, so it never matches.
    for (int i = 0; i < count && !genref; i++)
        genref = GetPortCaps(records[i].m_Port - 1).Has(CAP_GENREF) &&
                 (records[i].m_Group == IOCONFIG_GENREF || records[i].m_Group == IOCONFIG_IOSTD);
    if (!genref)
        return KVAPI_OK;
    // The genlock reference is propagated before the timing is applied, and a failure here skips
    // the timing.
    if (const KVAPI_RESULT r = PropagateGenref(); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = ApplyGenlockTiming(-1); KvapiFailed(r))
        return r;
    return KVAPI_OK;
}

// Repeats a 12G or 6G SDI standard on the sub-ports of the port it was set on. If port 1 is set to
// 12G and its sub-ports are 2, 3 and 4, three copies of the record go out for those ports.
KVAPI_RESULT Device::ApplyLinkedPortIoConfig(const IoConfigRecord* records, int count)
{
    if (m_Hal == nullptr && m_Core == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (count < 1)
        return KVAPI_OK;
    std::vector<IoConfigRecord> copies;
    for (int i = 0; i < count; i++) {
        const IoConfigRecord& r = records[i];
        if (r.m_Group != IOCONFIG_IOSTD ||
            (r.m_Value != IOCONFIG_12GSDI && r.m_Value != IOCONFIG_6GSDI))
            continue;
        for (int sub : GetSubPorts(r.m_Port - 1)) {
            copies.push_back(r);
            // Just the port changes; value, sub-value and extra parameters stay those of the
            // original record.
            copies.back().m_Port = sub;
        }
    }
    if (copies.empty())
        return KVAPI_OK;
    // The copies go out in one call, after the original records. Sub-ports of a sub-port are not
    // followed.
    return SendIoConfig(copies.data(), int(copies.size()));
}

} // namespace Kvapi
