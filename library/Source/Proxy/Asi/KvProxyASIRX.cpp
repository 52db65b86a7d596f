/*
 * Reads and sets the properties of an ASI receiver block, each through one command sent with the
 * class's IoctlCode. Where a property has a limited set of codes, the method passes the limits to
 * a shared helper. GetStatus instead decodes a reply of four 32-bit words itself and rejects lock
 * and polarity codes it does not know.
 */
#include "Proxy/Asi/KvProxyASIRX.h"

namespace Kvapi {

KVAPI_RESULT KvProxyASIRX::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::TwoState, mode);
}

KVAPI_RESULT KvProxyASIRX::GetRawMode(int* raw)
{
    return GetStrict01(IoctlCode, Cmd::GetRawMode, raw);
}

KVAPI_RESULT KvProxyASIRX::GetPolarityCtrl(int* code)
{
    // The permitted codes skip 1, so they are given as a set and not a range; SetPolarityCtrl uses
    // the same set.
    return GetOneOf(IoctlCode, Cmd::GetPolarityCtrl, {0, 2, 3}, code);
}

KVAPI_RESULT KvProxyASIRX::GetStatus(int* lock, int* flag1, int* flag2, int* polarity)
{
    if (lock == nullptr || flag1 == nullptr || flag2 == nullptr || polarity == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[16];
    if (auto r = Query(IoctlCode, Cmd::GetStatus, reply, sizeof reply); r != KVAPI_OK)
        return r;
    int lockState = 0;
    // Device states 0, 1 and 2 become 0, 2 and 3, so a lock result of 1 does not occur. An unknown
    // state returns before an output is written.
    switch (KvFbGet<uint32_t>(reply, 0)) {
    case 0:
        lockState = 0;
        break;
    case 1:
        lockState = 2;
        break;
    case 2:
        lockState = 3;
        break;
    default:
        return KVAPI_E_DEV_DRIVER;
    }
    *lock = lockState;
    *flag1 = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 4)) ? 1 : 0;
    *flag2 = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 8)) ? 1 : 0;
    // Callers read the lock state and the flags even when the polarity is unknown.
    const uint32_t code = KvFbGet<uint32_t>(reply, 12);
    // Codes 1, 2 and 3 become -1, 0 and 1. For another code the polarity output keeps the caller's
    // old value.
    if (code < 1 || code > 3)
        return KVAPI_E_DEV_DRIVER;
    *polarity = int(code) - 2;
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyASIRX::GetParam4(int* code)
{
    return GetRange(IoctlCode, Cmd::GetParam4, 0, 2, code);
}

KVAPI_RESULT KvProxyASIRX::GetParam5(uint32_t* value)
{
    // No limits are passed here, unlike in GetParam4.
    return QueryWord(IoctlCode, Cmd::GetParam5, value);
}

KVAPI_RESULT KvProxyASIRX::GetParam6(uint32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam6, value);
}

KVAPI_RESULT KvProxyASIRX::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::TwoState, mode);
}

KVAPI_RESULT KvProxyASIRX::SetRawMode(int raw)
{
    return SetRange(IoctlCode, Cmd::SetRawMode, 0, 1, raw);
}

KVAPI_RESULT KvProxyASIRX::SetPolarityCtrl(int code)
{
    return SetOneOf(IoctlCode, Cmd::SetPolarityCtrl, {0, 2, 3}, code);
}

KVAPI_RESULT KvProxyASIRX::SetParam10(int code)
{
    return SetRange(IoctlCode, Cmd::SetParam10, 0, 2, code);
}

} // namespace Kvapi
