// Transport-stream receive formatter.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyTSRXFMT : public KvProxyBase<KvProxyType::TSRXFMT>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
