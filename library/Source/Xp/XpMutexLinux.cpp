/*
 * Defines the factory method that allocates a new XpMutexLinux per call.
 */
#include "Xp/XpMutexLinux.h"

#include "Xp/Xp.h"

namespace Kvapi {

IXpMutex* Xp::CreateMutex()
{
    return new XpMutexLinux();
}

} // namespace Kvapi
