/*
 * Sends the board's reboot command with one caller-supplied word.
 */
#include "Proxy/Board/KvProxyREBOOT.h"

namespace Kvapi {

KVAPI_RESULT KvProxyREBOOT::Reboot(int32_t value)
{
    return SetWords(IoctlCode, Cmd::Reboot, {uint32_t(value)});
}

} // namespace Kvapi
