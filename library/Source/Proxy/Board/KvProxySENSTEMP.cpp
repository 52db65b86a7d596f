/*
 * Reads a temperature sensor's properties and its current value. Decoding is a separate static
 * step without any driver access, so another sensor block with the same reply can use it.
 */
#include "Proxy/Board/KvProxySENSTEMP.h"

#include <cstring>

namespace Kvapi {

void KvProxySENSTEMP::DecodeProperties(const uint8_t reply[PropertiesSize],
                                       KvSensorProperties* properties)
{
    const char* name = reinterpret_cast<const char*>(reply + 8);
    properties->m_a = KvFbGet<int32_t>(reply, 0);
    properties->m_b = KvFbGet<int32_t>(reply, 4);
    // strnlen stops at the field's 96 bytes, which end exactly at the reply's 104, so an
    // unterminated name is not read past the buffer.
    properties->m_name.assign(name, strnlen(name, NameField));
}

KVAPI_RESULT KvProxySENSTEMP::GetProperties(KvSensorProperties* properties)
{
    if (properties == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[PropertiesSize];
    if (auto r = Query(IoctlCode, Cmd::GetProperties, reply, sizeof reply); r != KVAPI_OK)
        return r;
    DecodeProperties(reply, properties);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxySENSTEMP::GetTemperature(int32_t* temperature)
{
    return QueryWord(IoctlCode, Cmd::GetTemperature, temperature);
}

} // namespace Kvapi
