// FIR filter of the I/Q sample path.
#pragma once

#include "Proxy/Iq/KvIqFirBlock.h"

namespace Kvapi {

class KvProxyIQFIR : public KvIqFirBlock<KvProxyType::IQFIR>
{
public:
    using KvIqFirBlock::KvIqFirBlock;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IQFIR::Command;

    KVAPI_RESULT SetScale(int32_t value) { return SetWords(IoctlCode, Cmd::SetScale, {uint32_t(value)}); }
};

} // namespace Kvapi
