// I/O block of the 5807 I/Q modulator card.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyIO_5807 : public KvProxyBase<KvProxyType::IO_5807>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
