// The ASI/SDI input of a classic card, driven through the channel HAL: the non-IP receive
// channel plus the port's genlock-reference setting, the fail-safe report at attach, the
// 188/204 correction of the measured rate and the receiver's auxiliary value.
#pragma once

#include "Channel/Base/NonIpInpChannel.h"
#include "IoConfigRecord.h"

namespace Kvapi {

class AsiSdiInpChannel : public NonIpInpChannel
{
public:
    explicit AsiSdiInpChannel(int port);

    /// KVAPI_OK_FAILSAFE when a fail-safe capable port of the device has FAILSAFE TRUE.
    KVAPI_RESULT Attach(Device* device, bool exclusive) override;
    KVAPI_RESULT RefreshIoConfig() override;
    KVAPI_RESULT GetStatus(int* packetSize, int* invalid, int* clock, int* lock, int* rateOk,
                           int* inversion) override;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    KVAPI_RESULT SetRxMode(int mode) override;
    KVAPI_RESULT GetRxAuxValue(int* value);

    const IoConfigRecord& GenRefConfig() const { return m_GenRefConfig; }

private:
    bool IsGenRef() const { return m_GenRefConfig.m_Value == IOCONFIG_TRUE; }
    KVAPI_RESULT ReadGenRef();

    IoConfigRecord m_GenRefConfig;
};

} // namespace Kvapi
