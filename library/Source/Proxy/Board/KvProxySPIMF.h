// SPI master of the firmware flash.
#pragma once

#include "Proxy/Board/KvSpiMemoryBlock.h"

namespace Kvapi {

class KvProxySPIMF : public KvSpiMemoryBlock<KvProxyType::SPIMF, KvWire::FbCmd::SPIMF::Command>
{
public:
    using KvSpiMemoryBlock::KvSpiMemoryBlock;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SPIMF::Command;

    /// Reply words 4, 3 and 2, in that order.
    KVAPI_RESULT GetProperties(int32_t* w4, int32_t* w3, int32_t* w2);
    KVAPI_RESULT Erase(uint32_t start, uint32_t length);
};

} // namespace Kvapi
