// What the burst FIFO and the data FIFO share: their configuration bytes, the FIFO status
// words, a flag and the operational mode, under the same command names.
#pragma once

#include <array>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

/// Cmd is the type's command enum; StatusWords the length of its FIFO status.
template <KvProxyType N, class Cmd, size_t StatusWords>
class KvFifoBlock : public KvProxyBase<N>
{
public:
    using KvProxyBase<N>::KvProxyBase;
    using KvProxyBase<N>::IoctlCode;

    /// Two configuration bytes (the low 8 bits of each argument).
    KVAPI_RESULT SetFifoConfig(int a, int b)
    {
        return this->SetWords(IoctlCode, Cmd::SetFifoConfig, {KvFbByte(a), KvFbByte(b)});
    }
    KVAPI_RESULT GetParam1(int* value) { return this->GetStrict01(IoctlCode, Cmd::GetParam1, value); }
    KVAPI_RESULT GetFifoStatus(std::array<int32_t, StatusWords>* words)
    {
        return this->QueryWords(IoctlCode, Cmd::GetFifoStatus, words);
    }
    KVAPI_RESULT GetOperationalMode(int* mode)
    {
        return this->GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
    }
    KVAPI_RESULT SetParam7(int value) { return this->SetRange(IoctlCode, Cmd::SetParam7, 0, 1, value); }
    KVAPI_RESULT SetOperationalMode(int mode)
    {
        return this->SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
    }
};

} // namespace Kvapi
