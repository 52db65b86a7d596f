// I2C master.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyI2CM : public KvProxyBase<KvProxyType::I2CM>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::I2CM::Command;

    /// Reads up to length bytes; *readLength is what the device delivered. More than
    /// length gives KVAPI_E_OUTBUF_TOO_SMALL and copies nothing.
    KVAPI_RESULT Read(int address, int length, uint8_t* data, int* readLength);
    KVAPI_RESULT Write(int address, int length, const uint8_t* data);
    /// Writes, then reads up to readLength bytes, as Read.
    KVAPI_RESULT WriteRead(int address, int writeLength, const uint8_t* writeData, int readLength,
                           uint8_t* readData, int* n);

private:
    KVAPI_RESULT SendAndRead(KvFbRequest& request, int readLength, uint8_t* readData, int* n);
};

} // namespace Kvapi
