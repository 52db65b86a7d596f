/*
 * Converts an I/O configuration between the library's numeric record and the named form the
 * drivers exchange. Both directions translate group, value and sub-value through the same name map
 * and shift the port between counting from 1 and from 0. CarriesPortNumber tells both whether the
 * first extra parameter is a port number as well and needs the same shift, so a change to it
 * affects both directions alike.
 */
#include "Proxy/Core/IoConfigConvert.h"

#include <cstring>

#include "Caps/IoConfigTable.h"

namespace Kvapi {

namespace {

// IO-direction choices whose first extra parameter is another port's number, which the
// drivers count from 0 and the library from 1.
bool CarriesPortNumber(int group, int value, int subValue)
{
    if (group != IOCONFIG_IODIR)
        return false;
    if (value == IOCONFIG_INTOUTPUT || value == IOCONFIG_OUTPUT)
        return subValue == IOCONFIG_DBLBUF || subValue == IOCONFIG_LOOPS2L3 ||
               subValue == IOCONFIG_LOOPS2TS || subValue == IOCONFIG_LOOPTHR;
    // MONITOR carries a port whatever its sub-value is, INPUT only with SHAREDANT.
    return (value == IOCONFIG_INPUT && subValue == IOCONFIG_SHAREDANT) || value == IOCONFIG_MONITOR;
}

} // namespace

KVAPI_RESULT IoConfigToItem(const IoConfigRecord& record, IoConfigItem* item)
{
    if (item == nullptr)
        return KVAPI_E_INVALID_ARG;
    // An error return from here on leaves the item partly filled, so its contents count only with
    // KVAPI_OK.
    std::memset(item, 0, sizeof *item);
    item->m_PortIndex = record.m_Port - 1;
    item->m_OwnPort = 0;
    const IoConfigNameMap& map = GetIoConfigNameMap();
    if (auto r = IoConfigValueToName(map, record.m_Group, item->m_Group, IoConfigNameSize); r != KVAPI_OK)
        return r;
    if (auto r = IoConfigValueToName(map, record.m_Value, item->m_Value, IoConfigNameSize); r != KVAPI_OK)
        return r;
    if (auto r = IoConfigValueToName(map, record.m_SubValue, item->m_SubValue, IoConfigNameSize);
        r != KVAPI_OK)
        return r;
    item->m_ParXtra0 = record.m_ParXtra0;
    item->m_ParXtra1 = record.m_ParXtra1;
    for (int32_t& w : item->m_Trailing)
        w = -1;
    if (CarriesPortNumber(record.m_Group, record.m_Value, record.m_SubValue)) {
        // Port 3 becomes 2. The subtraction is done unsigned because a signed one would overflow,
        // which is undefined, for the smallest int64_t.
        item->m_ParXtra0 = static_cast<int64_t>(static_cast<uint64_t>(record.m_ParXtra0) - 1);
        if (record.m_SubValue == IOCONFIG_LOOPS2TS &&
            (record.m_ParXtra1 < 0 || record.m_ParXtra1 > 255))
            return KVAPI_E_INVALID_ISI;
    }
    return KVAPI_OK;
}

KVAPI_RESULT IoConfigFromItem(int portIndex, const char* group, const char* value,
                              const char* subValue, const int64_t extra[2], IoConfigRecord* record)
{
    if (record == nullptr || extra == nullptr)
        return KVAPI_E_INVALID_ARG;
    const IoConfigNameMap& map = GetIoConfigNameMap();
    // All three names are resolved before the record is touched, so an unknown name leaves it as
    // it was.
    int g, v, s;
    if (auto r = IoConfigNameToIndex(map, group, &g); r != KVAPI_OK)
        return r;
    if (auto r = IoConfigNameToIndex(map, value, &v); r != KVAPI_OK)
        return r;
    if (auto r = IoConfigNameToIndex(map, subValue, &s); r != KVAPI_OK)
        return r;
    record->m_Port = portIndex + 1;
    record->m_Group = g;
    record->m_Value = v;
    record->m_SubValue = s;
    record->m_ParXtra0 = extra[0];
    record->m_ParXtra1 = extra[1];
    if (CarriesPortNumber(g, v, s))
        record->m_ParXtra0 = static_cast<int64_t>(static_cast<uint64_t>(extra[0]) + 1);
    return KVAPI_OK;
}

} // namespace Kvapi
