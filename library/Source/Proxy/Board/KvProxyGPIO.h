// Named general-purpose IO of the board.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyGPIO : public KvProxyBase<KvProxyType::GPIO>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::GPIO::Command;

    /// Longest name the request's 36-byte name field holds.
    static constexpr size_t MaxNameLength = 32;

    /// A longer name gives KVAPI_E_INVALID_ARG.
    KVAPI_RESULT GetValue(const std::string& name, int32_t* value);
    KVAPI_RESULT SetValue(const std::string& name, int32_t value);
};

} // namespace Kvapi
