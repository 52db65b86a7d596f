/*
 * Defines the factory method that allocates a new XpCritSecLinux per call.
 */
#include "Xp/XpCritSecLinux.h"

#include "Xp/Xp.h"

namespace Kvapi {

IXpCritSec* Xp::CreateCritSec()
{
    return new XpCritSecLinux();
}

} // namespace Kvapi
