// Data-stream multiplexer of the 5923 satellite receiver card.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyDATASTMUX_5923 : public KvProxyBase<KvProxyType::DATASTMUX_5923>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
