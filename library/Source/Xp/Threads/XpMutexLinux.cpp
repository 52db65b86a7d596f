/*
 * Supplies the Linux mutex object behind the Xp factory.
 */
#include "Xp/Threads/XpMutexLinux.h"

#include "Xp/Xp.h"

namespace Kvapi {

std::unique_ptr<IXpMutex> Xp::CreateMutex()
{
    return std::make_unique<XpMutexLinux>();
}

} // namespace Kvapi
