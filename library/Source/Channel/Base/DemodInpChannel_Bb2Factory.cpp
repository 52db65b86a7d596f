// The variant of the demodulator channel that serves a port, chosen by the port's data
// types.
#include <memory>

#include "Channel/Base/DemodInpChannel_Bb2.h"
#include "Channel/Demod/DemodInpChannelTrp_Bb2.h"
#include "Channel/L3/DemodInpChannelL3_Bb2.h"
#include "Channel/L3/DemodInpChannelPs_Bb2.h"
#include "Channel/Sdr/DemodInpChannelCid_Bb2.h"
#include "Device/Core/DemodPortProbe.h"

namespace Kvapi {

namespace {

// Picks the channel class for a port from the data type ChooseDemodDataType reports, and builds it
// through one helper that hands out only channels whose IsValid holds. When it does not hold, the
// unique_ptr deletes the object and the caller gets null; otherwise release passes ownership to
// the caller.
template <class Channel>
DemodInpChannel_Bb2* MakeDemodVariant(int port)
{
    auto channel = std::make_unique<Channel>(port);
    return channel->IsValid() ? channel.release() : nullptr;
}

} // namespace

DemodInpChannel_Bb2* CreateDemodInpChannel_Bb2(Device* device, int port)
{
    switch (ChooseDemodDataType(device, port)) {
    case kDemodDataL3: return MakeDemodVariant<DemodInpChannelL3_Bb2>(port);
    case kDemodDataTrp: return MakeDemodVariant<DemodInpChannelTrp_Bb2>(port);
    case kDemodDataIq:
        // An I/Q port with CAP_RX_CID gets the carrier-ID variant, so this test must come before
        // the plain I/Q return.
        if (device->GetPortCaps(port).Has(CAP_RX_CID))
            return MakeDemodVariant<DemodInpChannelCid_Bb2>(port);
        return MakeDemodVariant<DemodInpChannelIq_Bb2>(port);
    case kDemodDataPs: return MakeDemodVariant<DemodInpChannelPs_Bb2>(port);
    default: return nullptr;
    }
}

} // namespace Kvapi
