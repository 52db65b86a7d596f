// SPI master.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

struct KvSpimProperties
{
    /// The library's code of the SPI device behind the master.
    int m_device = 0;
    int32_t m_w1 = 0;
    int32_t m_w2 = 0;
    /// SPI mode 0..2.
    int m_mode = 0;
    int32_t m_w4 = 0;
};

class KvProxySPIM : public KvProxyBase<KvProxyType::SPIM>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SPIM::Command;

    /// An unknown device code or a mode beyond 2 gives KVAPI_E_DEV_DRIVER.
    KVAPI_RESULT GetProperties(KvSpimProperties* properties);
    /// Reads up to capacity bytes. *length is the count the device delivered, also when it
    /// exceeds the capacity (KVAPI_E_OUTBUF_TOO_SMALL, nothing copied).
    KVAPI_RESULT Read(uint8_t* data, int capacity, int* length);
    KVAPI_RESULT Write(const uint8_t* data, int length);
    /// Writes, then reads as Read does.
    KVAPI_RESULT WriteRead(const uint8_t* writeData, int writeLength, uint8_t* readData,
                           int readCapacity, int* readLength);

    /// The driver's device code as the library numbers it.
    static KVAPI_RESULT DecodeDevice(uint32_t driverCode, int* device);
};

} // namespace Kvapi
