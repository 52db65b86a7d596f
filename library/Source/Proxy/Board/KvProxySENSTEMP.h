// Temperature sensor.
#pragma once

#include <string>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

/// What a temperature sensor tells about itself: two values and its name.
struct KvSensorProperties
{
    int32_t m_a = 0;
    int32_t m_b = 0;
    std::string m_name;
};

class KvProxySENSTEMP : public KvProxyBase<KvProxyType::SENSTEMP>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SENSTEMP::Command;

    /// Size of the properties reply: two words and the name field.
    static constexpr uint32_t PropertiesSize = 104;
    static constexpr uint32_t NameField = 96;

    KVAPI_RESULT GetProperties(KvSensorProperties* properties);
    KVAPI_RESULT GetTemperature(int32_t* temperature);

    /// The properties reply as both sensor blocks send it; a name without terminator ends
    /// with its field.
    static void DecodeProperties(const uint8_t reply[PropertiesSize], KvSensorProperties* properties);
};

} // namespace Kvapi
