// RF attenuator control of the 5807 I/Q modulator card.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyATTNCTRL_5807 : public KvProxyBase<KvProxyType::ATTNCTRL_5807>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
