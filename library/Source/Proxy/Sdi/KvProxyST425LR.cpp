/*
 * Reads and writes the quad-link mapping, one byte per link on the wire and one int per link for
 * the caller, and sets the operating mode.
 */
#include "Proxy/Sdi/KvProxyST425LR.h"

namespace Kvapi {

KVAPI_RESULT KvProxyST425LR::GetMapping(std::vector<int>* mapping)
{
    if (mapping == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[Links];
    if (auto r = Query(IoctlCode, Cmd::GetMapping, reply, sizeof reply); r != KVAPI_OK)
        return r;
    mapping->assign(reply, reply + Links);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyST425LR::SetMapping(const std::vector<int>& mapping)
{
    if (mapping.size() != Links)
        return KVAPI_E_INVALID_ARG;
    // Entry i lands at bits 8i to 8i+7, so {0, 1, 2, 3} packs to 0x03020100.
    uint32_t word = 0;
    for (size_t i = 0; i < Links; ++i)
        word |= KvFbByte(mapping[i]) << (8 * i);
    return SetWords(IoctlCode, Cmd::SetMapping, {word});
}

KVAPI_RESULT KvProxyST425LR::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

} // namespace Kvapi
