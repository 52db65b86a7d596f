/*
 * Gives Xp its Linux request objects, owned by the caller.
 */
#include "Xp/Driver/XpAsyncIoCtlLinux.h"

#include "Xp/Xp.h"

namespace Kvapi {

std::unique_ptr<IXpAsyncIoCtl> Xp::CreateAsyncIoCtl()
{
    return std::make_unique<XpAsyncIoCtlLinux>();
}

} // namespace Kvapi
