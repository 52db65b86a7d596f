// Decimating sample-rate converter of the I/Q receive path.
#pragma once

#include "Proxy/Iq/KvIqConfigBlock.h"

namespace Kvapi {

class KvProxyIQDOWNSRC : public KvIqConfigBlock<KvProxyType::IQDOWNSRC>
{
public:
    using KvIqConfigBlock::KvIqConfigBlock;
};

} // namespace Kvapi
