// Interface to the AD9789 modulator DAC of the I/Q modulator cards.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyAD9789ITF : public KvProxyBase<KvProxyType::AD9789ITF>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
