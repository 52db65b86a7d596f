/*
 * Turns the inherit choice into madvise's MADV_DOFORK or MADV_DONTFORK and a refusal's errno into
 * a result code.
 */
#include <cerrno>
#include <sys/mman.h>

#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

KVAPI_RESULT XpSetForkInheritance(void* address, size_t size, bool inherit)
{
    if (::madvise(address, size, inherit ? MADV_DOFORK : MADV_DONTFORK) != 0)
        return XpResultFromErrno(errno);
    return KVAPI_OK;
}

} // namespace Kvapi
