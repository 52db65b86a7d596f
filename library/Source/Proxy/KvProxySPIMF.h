// SPI master of the firmware flash.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxySPIMF : public KvProxyBase<KvProxyType::SPIMF>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SPIMF::Command;

    KVAPI_RESULT SetWriteProtect(bool protect);
    /// Reply words 4, 3 and 2, in that order.
    KVAPI_RESULT GetProperties(int32_t* w4, int32_t* w3, int32_t* w2);
    KVAPI_RESULT Erase(uint32_t start, uint32_t length);
    /// Reads up to capacity bytes at the address; *length as KvProxySPIM::Read reports it.
    KVAPI_RESULT Read(uint32_t address, uint8_t* data, int capacity, int* length);
    KVAPI_RESULT Write(uint32_t address, const uint8_t* data, int length);
};

} // namespace Kvapi
