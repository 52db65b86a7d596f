/*
 * Reads and sets the receive formatter's modes and parameters, one driver command per method. The
 * base-class helpers get the permitted range with each call; only GetParam2 translates the code it
 * receives.
 */
#include "Proxy/Asi/KvProxyTSRXFMT.h"

namespace Kvapi {

KVAPI_RESULT KvProxyTSRXFMT::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyTSRXFMT::GetRawMode(int* raw)
{
    return GetStrict01(IoctlCode, Cmd::GetRawMode, raw);
}

KVAPI_RESULT KvProxyTSRXFMT::GetParam2(int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    int code = 0;
    // The upper limit of 2 must match the last index of kMapped, because the code is used as the
    // index.
    if (auto r = GetRange(IoctlCode, Cmd::GetParam2, 0, 2, &code); r != KVAPI_OK)
        return r;
    // Driver code 1 is reported as 2 and code 2 as 3.
    constexpr int kMapped[] = {0, 2, 3};
    *value = kMapped[code];
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyTSRXFMT::GetParam3(int* value)
{
    return GetRange(IoctlCode, Cmd::GetParam3, 0, 2, value);
}

KVAPI_RESULT KvProxyTSRXFMT::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyTSRXFMT::SetRawMode(int raw)
{
    return SetRange(IoctlCode, Cmd::SetRawMode, 0, 1, raw);
}

KVAPI_RESULT KvProxyTSRXFMT::SetParam6(int value)
{
    return SetRange(IoctlCode, Cmd::SetParam6, 0, 2, value);
}

} // namespace Kvapi
