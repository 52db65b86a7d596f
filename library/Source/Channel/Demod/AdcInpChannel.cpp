/*
 * Adds a serial-dependent register write to the base attach, and passes only listed sampling rates
 * on to the hardware layer.
 */
#include "Channel/Demod/AdcInpChannel.h"

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"

namespace Kvapi {

KVAPI_RESULT AdcInpChannel::Attach(Device* device, bool exclusive)
{
    if (const KVAPI_RESULT r = NonIpInpChannel::Attach(device, exclusive); KvapiFailed(r))
        return r;
    // Matches serials whose last five decimal digits are 00000 to 00999.
    if (device->Serial() % 100000 < 1000)
        Hal()->SetRxReg4Bit25(1);
    return KVAPI_OK;
}

KVAPI_RESULT AdcInpChannel::SetAdcSampleRate(int rate)
{
    if (rate != 0 && rate != 13500000 && rate != 20647059 && rate != 27000000)
        return KVAPI_E_INVALID_MODE;
    return Hal()->SetRxIfAdcClock(rate);
}

} // namespace Kvapi
