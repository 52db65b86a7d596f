// SPI PROM.
#pragma once

#include "Proxy/Board/KvSpiMemoryBlock.h"

namespace Kvapi {

class KvProxySPIPROM : public KvSpiMemoryBlock<KvProxyType::SPIPROM, KvWire::FbCmd::SPIPROM::Command>
{
public:
    using KvSpiMemoryBlock::KvSpiMemoryBlock;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SPIPROM::Command;

    /// Reply words 1 and 0, in that order.
    KVAPI_RESULT GetProperties(int32_t* w1, int32_t* w0);
};

} // namespace Kvapi
