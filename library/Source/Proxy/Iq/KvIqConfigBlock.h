// The command set that the demodulation front end and the decimating sample-rate
// converter share: a flag and a value, and the operational mode.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

template <KvProxyType N>
class KvIqConfigBlock : public KvProxyBase<N>
{
public:
    using KvProxyBase<N>::KvProxyBase;
    using KvProxyBase<N>::IoctlCode;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IqConfig::Command;

    /// The flag reads true for a reply word of 1.
    KVAPI_RESULT GetConfig(bool* flag, uint32_t* value)
    {
        if (flag == nullptr || value == nullptr)
            return KVAPI_E_INVALID_ARG;
        uint8_t reply[8];
        if (auto r = this->Query(IoctlCode, Cmd::GetConfig, reply, sizeof reply); r != KVAPI_OK)
            return r;
        *flag = KvFbFlagIsOne(KvFbGet<uint32_t>(reply, 0));
        *value = KvFbGet<uint32_t>(reply, 4);
        return KVAPI_OK;
    }
    KVAPI_RESULT GetOperationalMode(int* mode)
    {
        return this->GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
    }
    /// The flag as a byte (its low 8 bits).
    KVAPI_RESULT SetConfig(int flag, uint32_t value)
    {
        return this->SetWords(IoctlCode, Cmd::SetConfig, {KvFbByte(flag), value});
    }
    KVAPI_RESULT SetOperationalMode(int mode)
    {
        return this->SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
    }
};

} // namespace Kvapi
