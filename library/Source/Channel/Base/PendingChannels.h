// Channel classes whose work belongs to other parts of the library and is not built yet:
// IP inputs. Each answers KVAPI_E_NOT_IMPLEMENTED to Attach, so the public objects refuse
// such ports cleanly. The real classes replace these one by one.
#pragma once

#include "Channel/Base/InpChannel.h"
#include "Channel/Ip/IpInpChannel.h"
#include "Channel/Base/OutpChannel.h"
#include "Channel/Asi/AsiSdiInpChannel_Bb2.h"
#include "Channel/Asi/AsiSdiOutpChannel_Bb2.h"

namespace Kvapi {

/// The input base with an attach that is not built yet.
class PendingInpChannel : public InpChannel
{
public:
    using InpChannel::InpChannel;
    KVAPI_RESULT Attach(Device*, bool) override { return KVAPI_E_NOT_IMPLEMENTED; }
};


/// The IP input of a device with a function-block core (Channel/Ip/IpInpChannel_Bb2.h).
InpChannel* CreateIpInpChannel_Bb2(int port);

} // namespace Kvapi
