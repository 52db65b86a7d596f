#include "Caps/IoConfigTable.h"

#include <cstring>

#include "Caps/CapabilityTable.h"

namespace Kvapi {

namespace {

constexpr const char* kIoConfigNames[IoConfigCount] = {
    "IODIR", "IOSTD", "IODOWNSCALE", "PWRMODE", "RFCLKSEL", "SPICLKSEL", "SPIMODE", "SPISTD",
    "TSRATESEL", "TODREFSEL", "AUTOBFGEN", "BW", "DMATESTMODE", "FAILSAFE", "FRACMODE",
    "GENLOCKED", "GENREF", "SWS2APSK", "TRUE", "FALSE", "DISABLED", "INPUT", "INTINPUT",
    "INTOUTPUT", "MONITOR", "OUTPUT", "SHAREDANT", "DBLBUF", "LOOPS2L3", "LOOPS2TS", "LOOPTHR",
    "12GSDI", "3GSDI", "6GSDI", "ASI", "AVENC", "VORLEXST", "DEMOD", "GPSTIME", "HDMI", "HDSDI",
    "IFADC", "IP", "MOD", "PHASENOISE", "RS422", "SDIRX", "SDI", "SPI", "SPISDI", "2160P50",
    "2160P50B", "2160P59_94", "2160P59_94B", "2160P60", "2160P60B", "1080P50", "1080P50B",
    "1080P59_94", "1080P59_94B", "1080P60", "1080P60B", "2160P23_98", "2160P24", "2160P25",
    "2160P29_97", "2160P30", "1080I50", "1080I59_94", "1080I60", "1080P23_98", "1080P24",
    "1080P25", "1080P29_97", "1080P30", "1080PSF23_98", "1080PSF24", "1080PSF25",
    "1080PSF29_97", "1080PSF30", "720P23_98", "720P24", "720P25", "720P29_97", "720P30",
    "720P50", "720P59_94", "720P60", "525I59_94", "625I50", "SPI525I59_94", "SPI625I50",
    "SCALE_12GTO3G", "SCALE_BYPASS", "MODHQ", "LOWPWR", "RFCLKEXT", "RFCLKINT", "SPICLKEXT",
    "SPICLKINT", "SPIFIXEDCLK", "SPIDVBMODE", "SPISER8B", "SPISER10B", "SPILVDS1", "SPILVDS2",
    "SPILVTTL", "EXTTSRATE", "EXTRATIO", "INTTSRATE", "LOCK2INP", "TODREF_INTERNAL",
    "TODREF_STEADYCLOCK",
};

constexpr bool EveryRowNamed()
{
    for (const char* n : kIoConfigNames)
        if (n == nullptr)
            return false;
    return true;
}
static_assert(EveryRowNamed());

constexpr KvCaps Members(int first, int last)
{
    KvCaps c;
    for (int i = first; i <= last; ++i)
        c.OrAssign(KvCaps::FromIndex(i));
    return c;
}

constexpr int kTrue = 18;
constexpr int kFalse = 19;

// The rows by range; capability indices run in the same order as the rows.
constexpr IoConfigInfo Row(int i)
{
    IoConfigInfo r{kIoConfigNames[i], -1, false, false, false, false, KvCaps{}};
    auto capFrom = [i](int firstRow, int firstCap) { return firstCap + (i - firstRow); };
    if (i <= 9) {
        r.m_Group = true;
        switch (i) {
        case 0: r.m_Members = Members(20, 25); break;    // IODIR
        case 1: r.m_Members = Members(31, 49); break;    // IOSTD
        case 2: r.m_Members = Members(92, 93); break;    // IODOWNSCALE
        case 3: r.m_Members = Members(94, 95); break;    // PWRMODE
        case 4: r.m_Members = Members(96, 97); break;    // RFCLKSEL
        case 5: r.m_Members = Members(98, 99); break;    // SPICLKSEL
        case 6: r.m_Members = Members(100, 103); break;  // SPIMODE
        case 7: r.m_Members = Members(104, 106); break;  // SPISTD
        case 8: r.m_Members = Members(107, 110); break;  // TSRATESEL
        default: r.m_Members = Members(111, 112); break; // TODREFSEL
        }
    } else if (i <= 17) {
        r.m_Capability = capFrom(10, CAP_AUTOBFGEN);
        r.m_Boolean = r.m_Value = true;
        r.m_Members = Members(kTrue, kFalse);
    } else if (i <= 19) {
        r.m_Boolean = r.m_Value = r.m_SubValue = true;
    } else if (i == 20) {
        r.m_Capability = CAP_DISABLED;
        r.m_Value = true;
    } else if (i <= 25) {
        r.m_Capability = capFrom(21, CAP_INPUT);
        r.m_Value = r.m_SubValue = true;
        switch (i) {
        case 21: r.m_Members = KvCaps::Or(KvCaps::FromIndex(21), KvCaps::FromIndex(26)); break;
        case 22: r.m_Members = KvCaps::FromIndex(22); break;
        case 23: r.m_Members = KvCaps::Or(KvCaps::FromIndex(23), Members(27, 30)); break;
        case 24: r.m_Members = KvCaps::FromIndex(24); break;
        default: r.m_Members = KvCaps::Or(KvCaps::FromIndex(25), Members(27, 30)); break;
        }
    } else if (i <= 30) {
        r.m_Capability = capFrom(26, CAP_SHAREDANT);
        r.m_SubValue = true;
    } else if (i <= 49) {
        r.m_Capability = capFrom(31, CAP_12GSDI);
        r.m_Value = true;
        switch (i) {
        case 31: r.m_Members = Members(50, 55); break;  // 12GSDI
        case 32: r.m_Members = Members(56, 61); break;  // 3GSDI
        case 33: r.m_Members = Members(62, 66); break;  // 6GSDI
        case 40: r.m_Members = Members(67, 87); break;  // HDSDI
        case 47: r.m_Members = Members(88, 89); break;  // SDI
        case 49: r.m_Members = Members(90, 91); break;  // SPISDI
        default: break;
        }
    } else if (i <= 91) {
        r.m_Capability = capFrom(50, CAP_2160P50);
        r.m_SubValue = true;
    } else if (i <= 95) {
        r.m_Capability = capFrom(92, CAP_SCALE_12GTO3G);
        r.m_Value = true;
    } else if (i <= 97) {
        r.m_Capability = capFrom(96, CAP_RFCLKEXT);
        r.m_Value = true;
    } else {
        r.m_Capability = capFrom(98, CAP_SPICLKEXT);
        r.m_Value = true;
    }
    return r;
}

struct IoConfigRows
{
    IoConfigInfo m_Rows[IoConfigCount];
};

constexpr IoConfigRows BuildIoConfigRows()
{
    IoConfigRows t{};
    for (int i = 0; i < IoConfigCount; ++i)
        t.m_Rows[i] = Row(i);
    return t;
}

constexpr IoConfigRows kIoConfigRows = BuildIoConfigRows();

bool InTable(int index)
{
    return index >= 0 && index < IoConfigCount;
}

bool Contains(const KvCaps& set, int index)
{
    return KvCaps::And(set, KvCaps::FromIndex(index)).IsNotEmpty();
}

} // namespace

const char* IoConfigName(int index)
{
    return index >= 0 && index < IoConfigCount ? kIoConfigNames[index] : nullptr;
}

const IoConfigInfo& IoConfigRow(int index)
{
    return kIoConfigRows.m_Rows[index];
}

IoConfigNameMap::IoConfigNameMap()
{
    for (int i = 0; i < IoConfigCount; ++i)
        m_map.emplace(kIoConfigNames[i], i);
}

KVAPI_RESULT IoConfigNameMap::GetIoConfigCapabilityIndex(int code, int* capability) const
{
    if (capability == nullptr)
        return KVAPI_E_INVALID_ARG;
    *capability = -1;
    if (code < 0 || code >= IoConfigCount)
        return KVAPI_E_INVALID_ARG;
    *capability = IoConfigRow(code).m_Capability;
    return KVAPI_OK;
}

int IoConfigNameMap::Find(const std::string& name) const
{
    const auto it = m_map.find(name);
    return it == m_map.end() ? -1 : it->second;
}

const IoConfigNameMap& GetIoConfigNameMap()
{
    static const IoConfigNameMap map;
    return map;
}

KVAPI_RESULT IoConfigNameToIndex(const IoConfigNameMap& map, const char* name, int* index)
{
    if (index == nullptr)
        return KVAPI_E_INVALID_ARG;
    *index = -1;
    if (name == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (name[0] == '\0')
        return KVAPI_OK;
    const int i = map.Find(name);
    if (i < 0)
        return KVAPI_E_INVALID_ARG;
    *index = i;
    return KVAPI_OK;
}

KVAPI_RESULT IoConfigValueToName(const IoConfigNameMap&, int index, char* buffer, unsigned size)
{
    if (buffer == nullptr || size == 0)
        return KVAPI_E_BUF_TOO_SMALL;
    buffer[0] = '\0';
    if (index == -1)
        return KVAPI_OK;
    const char* name = IoConfigName(index);
    if (name == nullptr)
        return KVAPI_E_INVALID_ARG;
    const size_t len = std::strlen(name);
    if (len + 1 > size)
        return KVAPI_E_BUF_TOO_SMALL;
    std::memcpy(buffer, name, len + 1);
    return KVAPI_OK;
}

KVAPI_RESULT CheckIoConfig(const IoConfigNameMap&, int group, int value, int subValue)
{
    if (!InTable(group) || !(kIoConfigRows.m_Rows[group].m_Group || kIoConfigRows.m_Rows[group].m_Boolean))
        return KVAPI_E_INVALID_ARG;
    if (!InTable(value) || !kIoConfigRows.m_Rows[value].m_Value)
        return KVAPI_E_INVALID_ARG;
    if (!Contains(kIoConfigRows.m_Rows[group].m_Members, value))
        return KVAPI_E_INVALID_ARG;
    if (subValue == -1)
        return kIoConfigRows.m_Rows[value].m_Members.IsEmpty() ? KVAPI_OK : KVAPI_E_INVALID_ARG;
    if (!InTable(subValue) || kIoConfigRows.m_Rows[group].m_Boolean || !kIoConfigRows.m_Rows[subValue].m_SubValue ||
        !Contains(kIoConfigRows.m_Rows[value].m_Members, subValue))
        return KVAPI_E_INVALID_ARG;
    return KVAPI_OK;
}

KVAPI_RESULT GetIoConfigValueCaps(const IoConfigNameMap&, int group, int value, int subValue,
                                  KvCaps* caps)
{
    if (caps == nullptr)
        return KVAPI_E_INVALID_ARG;
    caps->Clear();
    for (int index : {group, value, subValue}) {
        if (index == -1)
            continue;
        if (!InTable(index))
            return KVAPI_E_INVALID_ARG;
        if (kIoConfigRows.m_Rows[index].m_Capability != -1)
            caps->OrAssign(KvCaps::FromIndex(kIoConfigRows.m_Rows[index].m_Capability));
    }
    return KVAPI_OK;
}

KVAPI_RESULT GetIoConfigGroupCaps(const IoConfigNameMap&, int group, KvCaps* caps)
{
    if (caps == nullptr)
        return KVAPI_E_INVALID_ARG;
    caps->Clear();
    if (!InTable(group))
        return KVAPI_E_INVALID_ARG;
    const IoConfigInfo& row = kIoConfigRows.m_Rows[group];
    if (row.m_Boolean) {
        *caps = KvCaps::FromIndex(row.m_Capability);
        return KVAPI_OK;
    }
    if (!row.m_Group)
        return KVAPI_E_INVALID_ARG;
    for (int i = 0; i < IoConfigCount; ++i)
        if (Contains(row.m_Members, i) && kIoConfigRows.m_Rows[i].m_Capability != -1)
            caps->OrAssign(KvCaps::FromIndex(kIoConfigRows.m_Rows[i].m_Capability));
    return KVAPI_OK;
}

} // namespace Kvapi
