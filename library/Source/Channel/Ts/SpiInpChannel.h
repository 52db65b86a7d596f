// The receive channel of SPI ports (transport streams or SDI over the parallel or serial
// synchronous interface): the non-IP input with the port's SPI mode and standard.
#pragma once

#include "Channel/Base/NonIpInpChannel.h"

namespace Kvapi {

class SpiInpChannel : public NonIpInpChannel
{
public:
    using NonIpInpChannel::NonIpInpChannel;

    KVAPI_RESULT QueryRxValue(int which, int* value) override;
    KVAPI_RESULT QueryPortState(int* state, int* value) override;
    KVAPI_RESULT Attach(Device* device, bool exclusive) override;
    using NonIpInpChannel::SetIoConfig;
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0,
                             int64_t par1) override;

    int SpiMode() const { return m_SpiMode; }
    int SpiStd() const { return m_SpiStd; }

private:
    int m_SpiMode = -1;
    int m_SpiStd = -1;
};

} // namespace Kvapi
