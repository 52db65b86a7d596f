/*
 * Supplies the Linux critical section object behind the Xp factory.
 */
#include "Xp/Threads/XpCritSecLinux.h"

#include "Xp/Xp.h"

namespace Kvapi {

std::unique_ptr<IXpCritSec> Xp::CreateCritSec()
{
    return std::make_unique<XpCritSecLinux>();
}

} // namespace Kvapi
