// Temperature and fan manager.
#pragma once

#include "Proxy/Board/KvProxySENSTEMP.h"

namespace Kvapi {

struct KvFanState
{
    int32_t m_w0 = 0;
    /// What the device object reports as the fan's reading.
    int32_t m_w1 = 0;
    bool m_flag2 = false;
    bool m_flag3 = false;
};

class KvProxyTEMPFANMGR : public KvProxyBase<KvProxyType::TEMPFANMGR>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::TEMPFANMGR::Command;

    /// Fans and sensors count from 0.
    KVAPI_RESULT GetFanState(int32_t fan, KvFanState* state);
    KVAPI_RESULT GetFanCount(int32_t* count);
    KVAPI_RESULT GetTempSensorCount(int32_t* count);
    KVAPI_RESULT GetTempSensorProperties(int32_t sensor, KvSensorProperties* properties);
    KVAPI_RESULT GetTemperature(int32_t sensor, int32_t* temperature);

private:
    KVAPI_RESULT QueryIndexed(int32_t command, int32_t index, uint8_t* reply, uint32_t size);
};

} // namespace Kvapi
