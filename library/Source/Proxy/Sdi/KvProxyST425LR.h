// Quad-link mapping block of the SDI receivers.
#pragma once

#include <vector>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyST425LR : public KvProxyBase<KvProxyType::ST425LR>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::ST425LR::Command;

    static constexpr size_t Links = 4;

    /// One entry per link, each the low byte of the block's word.
    KVAPI_RESULT GetMapping(std::vector<int>* mapping);
    /// Exactly four entries; each goes as its low byte.
    KVAPI_RESULT SetMapping(const std::vector<int>& mapping);
    KVAPI_RESULT SetOperationalMode(int mode);
};

} // namespace Kvapi
