/*
 * Defines the factory method that allocates a new XpAsyncIoCtlLinux per call.
 */
#include "Xp/XpAsyncIoCtlLinux.h"

#include "Xp/Xp.h"

namespace Kvapi {

IXpAsyncIoCtl* Xp::CreateAsyncIoCtl()
{
    return new XpAsyncIoCtlLinux();
}

} // namespace Kvapi
