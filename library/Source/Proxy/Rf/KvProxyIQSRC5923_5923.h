// I/Q sample source of the 5923 satellite receiver card, with a serial data port.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQSRC5923_5923 : public KvProxyBase<KvProxyType::IQSRC5923_5923>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IQSRC5923_5923::Command;

    /// 0 or 1.
    KVAPI_RESULT SetParam0(int value);
    /// At least one byte.
    KVAPI_RESULT Write(const uint8_t* data, int length);
    /// Writes writeLength bytes, then reads up to *capacity bytes into reply. On an
    /// accepted request *capacity becomes the count the port delivered; a count above the
    /// capacity gives KVAPI_E_OUTBUF_TOO_SMALL and copies nothing.
    KVAPI_RESULT WriteRead(const uint8_t* data, int writeLength, uint8_t* reply, int* capacity);
    /// The value as a byte.
    KVAPI_RESULT SetParam3(int value);
};

} // namespace Kvapi
