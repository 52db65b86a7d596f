// RF attenuator control of the 5807 I/Q modulator card.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyATTNCTRL_5807 : public KvProxyBase<KvProxyType::ATTNCTRL_5807>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::ATTNCTRL_5807::Command;

    /// Largest attenuation step of each attenuator.
    static constexpr int MaxStep = 63;

    KVAPI_RESULT GetAttenuators(int* a, int* b, int* c);
    /// Each step is the low byte of its argument; a byte above MaxStep gives
    /// KVAPI_E_INVALID_ARG.
    KVAPI_RESULT SetAttenuators(int a, int b, int c);
};

} // namespace Kvapi
