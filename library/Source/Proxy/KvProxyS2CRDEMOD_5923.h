// Receiver block of the 5923 with an operational mode, a status and a table.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyS2CRDEMOD_5923 : public KvProxyBase<KvProxyType::S2CRDEMOD_5923>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
