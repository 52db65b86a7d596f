// FIR filter of the I/Q sample path running at twice the clock.
#pragma once

#include "Proxy/Iq/KvIqFirBlock.h"

namespace Kvapi {

class KvProxyIQFIR2XCLK : public KvIqFirBlock<KvProxyType::IQFIR2XCLK>
{
public:
    using KvIqFirBlock::KvIqFirBlock;
};

} // namespace Kvapi
