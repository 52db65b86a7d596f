// What the SPI memories (the firmware flash and the PROM) share: write protection and
// reads and writes at an address, under the same command names with other numbers.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

/// Cmd is the type's command enum.
template <KvProxyType N, class Cmd>
class KvSpiMemoryBlock : public KvProxyBase<N>
{
public:
    using KvProxyBase<N>::KvProxyBase;
    using KvProxyBase<N>::IoctlCode;

    KVAPI_RESULT SetWriteProtect(bool protect)
    {
        // The driver takes the inverse flag in the reserved header word, with no arguments.
        KvFbRequest request = this->Request(Cmd::SetWriteProtect, KvFbRequest::HeaderSize);
        request.template Put<int32_t>(offsetof(KvWire::FbHeader, m_reserved), protect ? 0 : 1);
        return this->Send(IoctlCode, request);
    }

    /// Reads up to capacity bytes at the address; *length as KvProxySPIM::Read reports it.
    KVAPI_RESULT Read(uint32_t address, uint8_t* data, int capacity, int* length)
    {
        if (capacity < 0)
            return KVAPI_E_INVALID_ARG;
        KvFbRequest request = this->Request(Cmd::Read, KvFbRequest::HeaderSize + 8);
        request.template Put<uint32_t>(16, address);
        request.template Put<uint32_t>(20, uint32_t(capacity));
        return this->SendForData(IoctlCode, request, data, capacity, length);
    }

    KVAPI_RESULT Write(uint32_t address, const uint8_t* data, int length)
    {
        if (length < 0)
            return KVAPI_E_INVALID_ARG;
        if (data == nullptr && length > 0)
            return KVAPI_E_INVALID_BUF;
        KvFbRequest request = this->Request(Cmd::Write, KvFbRequest::HeaderSize + 8 + uint32_t(length));
        if (!request.IsValid())
            return KVAPI_E_OUT_OF_MEM;
        request.template Put<uint32_t>(16, address);
        request.template Put<uint32_t>(20, uint32_t(length));
        request.PutBytes(24, data, uint32_t(length));
        return this->Send(IoctlCode, request);
    }
};

} // namespace Kvapi
