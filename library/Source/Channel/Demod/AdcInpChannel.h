// The receive channel of a raw ADC sample port: selects the ADC sampling clock and
// receives the samples through the base receive path.
#pragma once

#include "Channel/Base/NonIpInpChannel.h"

namespace Kvapi {

class AdcInpChannel : public NonIpInpChannel
{
public:
    using NonIpInpChannel::NonIpInpChannel;

    KVAPI_RESULT Attach(Device* device, bool exclusive) override;
    /// 0, 13500000, 20647059 or 27000000 Hz; any other rate KVAPI_E_INVALID_MODE.
    KVAPI_RESULT SetAdcSampleRate(int rate) override;
};

} // namespace Kvapi
