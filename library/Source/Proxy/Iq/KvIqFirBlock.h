// The command set of the I/Q FIR filters: configuration, coefficients and the
// operational mode.
#pragma once

#include <vector>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

template <KvProxyType N>
class KvIqFirBlock : public KvProxyBase<N>
{
public:
    using KvProxyBase<N>::KvProxyBase;
    using KvProxyBase<N>::IoctlCode;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IqFir::Command;

    KVAPI_RESULT GetConfig(uint32_t* a, uint32_t* b)
    {
        if (a == nullptr || b == nullptr)
            return KVAPI_E_INVALID_ARG;
        uint8_t reply[8];
        if (auto r = this->Query(IoctlCode, Cmd::GetConfig, reply, sizeof reply); r != KVAPI_OK)
            return r;
        *a = KvFbGet<uint32_t>(reply, 0);
        *b = KvFbGet<uint32_t>(reply, 4);
        return KVAPI_OK;
    }
    /// count coefficients; the vector is emptied first.
    KVAPI_RESULT GetCoefficients(int count, std::vector<int32_t>* coefficients)
    {
        return this->ReadList(IoctlCode, Cmd::GetCoefficients, count, coefficients);
    }
    KVAPI_RESULT GetOperationalMode(int* mode)
    {
        return this->GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
    }
    KVAPI_RESULT SetCoefficients(const std::vector<int32_t>& coefficients)
    {
        return this->WriteList(IoctlCode, Cmd::SetCoefficients, coefficients);
    }
    KVAPI_RESULT SetOperationalMode(int mode)
    {
        return this->SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
    }
};

} // namespace Kvapi
