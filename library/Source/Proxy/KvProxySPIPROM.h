// SPI PROM.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySPIPROM : public KvProxyBase<KvProxyType::SPIPROM>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SPIPROM::Command;

    KVAPI_RESULT SetWriteProtect(bool protect);
    /// Reply words 1 and 0, in that order.
    KVAPI_RESULT GetProperties(int32_t* w1, int32_t* w0);
    /// Reads up to capacity bytes at the address; *length as KvProxySPIM::Read reports it.
    KVAPI_RESULT Read(uint32_t address, uint8_t* data, int capacity, int* length);
    KVAPI_RESULT Write(uint32_t address, const uint8_t* data, int length);
};

} // namespace Kvapi
