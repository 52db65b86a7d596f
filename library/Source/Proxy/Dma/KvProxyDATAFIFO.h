// Data FIFO of a port's stream path.
#pragma once

#include "Proxy/Dma/KvFifoBlock.h"

namespace Kvapi {

class KvProxyDATAFIFO : public KvFifoBlock<KvProxyType::DATAFIFO, KvWire::FbCmd::DATAFIFO::Command, 3>
{
public:
    using KvFifoBlock::KvFifoBlock;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::DATAFIFO::Command;

    KVAPI_RESULT GetParam4(int32_t* value);
    KVAPI_RESULT GetEventCount(int32_t* count);
    /// Capability bits 0 and 1 and four words.
    KVAPI_RESULT GetProperties(int* flags, std::array<int32_t, 4>* words);
};

} // namespace Kvapi
