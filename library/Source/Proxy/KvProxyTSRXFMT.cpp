/*
 * Reads and writes the formatter's settings by command number, 0 to 3 for reading and 4 to 6 for
 * writing, and leaves the range checks to the shared helpers.
 */
#include "Proxy/KvProxyTSRXFMT.h"

namespace Kvapi {

KVAPI_RESULT KvProxyTSRXFMT::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, 0, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyTSRXFMT::GetRawMode(int* raw)
{
    return GetStrict01(IoctlCode, 1, raw);
}

KVAPI_RESULT KvProxyTSRXFMT::GetParam2(int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    int code = 0;
    if (auto r = GetRange(IoctlCode, 2, 0, 2, &code); r != KVAPI_OK)
        return r;
    // Code 1 is reported as 2 and code 2 as 3. The bounds 0 to 2 given to GetRange keep the index
    // within the three entries.
    constexpr int kMapped[] = {0, 2, 3};
    *value = kMapped[code];
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyTSRXFMT::GetParam3(int* value)
{
    return GetRange(IoctlCode, 3, 0, 2, value);
}

KVAPI_RESULT KvProxyTSRXFMT::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, 4, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyTSRXFMT::SetRawMode(int raw)
{
    return SetRange(IoctlCode, 5, 0, 1, raw);
}

KVAPI_RESULT KvProxyTSRXFMT::SetParam6(int value)
{
    return SetRange(IoctlCode, 6, 0, 2, value);
}

} // namespace Kvapi
