/*
 * Forwards receive and port queries to the hardware layer and keeps a copy of the port's SPI mode
 * and standard, read from the device in Attach and kept current by SetIoConfig.
 */
#include "Channel/Ts/SpiInpChannel.h"

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"

namespace Kvapi {

KVAPI_RESULT SpiInpChannel::QueryRxValue(int which, int* value)
{
    return Hal() == nullptr ? KVAPI_E_NOT_SUPPORTED : Hal()->QueryRxValue(which, value);
}

KVAPI_RESULT SpiInpChannel::QueryPortState(int* state, int* value)
{
    return Hal() == nullptr ? KVAPI_E_NOT_SUPPORTED : Hal()->QueryPortState(state, value);
}

KVAPI_RESULT SpiInpChannel::Attach(Device* device, bool exclusive)
{
    if (const KVAPI_RESULT r = NonIpInpChannel::Attach(device, exclusive); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = device->GetIoConfigValue(Port(), IOCONFIG_SPIMODE, &m_SpiMode);
        KvapiFailed(r))
        return r;
    return device->GetIoConfigValue(Port(), IOCONFIG_SPISTD, &m_SpiStd);
}

KVAPI_RESULT SpiInpChannel::SetIoConfig(int group, int value, int subValue, int64_t par0,
                                        int64_t par1)
{
    // The base class goes first so that a refused setting leaves the cached mode and standard as
    // they were; groups other than these two pass through without touching the cache.
    const KVAPI_RESULT r = NonIpInpChannel::SetIoConfig(group, value, subValue, par0, par1);
    if (KvapiFailed(r))
        return r;
    if (group == IOCONFIG_SPIMODE)
        m_SpiMode = value;
    else if (group == IOCONFIG_SPISTD)
        m_SpiStd = value;
    return KVAPI_OK;
}

} // namespace Kvapi
