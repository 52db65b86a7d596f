/*
 * Supplies a factory function that ignores its arguments and returns null.
 */
#include "Channel/Base/PendingChannels.h"

namespace Kvapi {

InpChannel* CreateDemodInpChannel_Bb2(Device*, int)
{
    return nullptr;
}

} // namespace Kvapi
