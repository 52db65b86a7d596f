// The implementation of the I2C and SPI master controllers: the hardware function of the
// master on the device's core, its exclusive access, the access object of its block and a
// reference on the device while attached.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KvapiResult.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Board/KvProxyI2CM.h"
#include "Proxy/Board/KvProxySPIM.h"

namespace Kvapi {

class Device;
class KvDevice;

class SerialControllerBase
{
public:
    explicit SerialControllerBase(int afId) : m_AfId(afId) {}
    /// Detaches.
    ~SerialControllerBase();
    SerialControllerBase(const SerialControllerBase&) = delete;
    SerialControllerBase& operator=(const SerialControllerBase&) = delete;

    KVAPI_RESULT Detach();

protected:
    /// Builds and claims the hardware function; open finds the block's access object in it.
    /// Any failure gives back what was taken.
    template <class Open>
    KVAPI_RESULT AttachWith(KvDevice* device, int port, const char* name, Open&& open);
    /// Reads of count bytes: the vector sized for the transfer, then to what came.
    template <class Transfer>
    static KVAPI_RESULT ReadInto(int count, std::vector<uint8_t>& bytes, Transfer&& transfer);

    bool Attached() const { return m_Device != nullptr; }

private:
    KVAPI_RESULT Begin(KvDevice* device, int port, const char* name);
    KVAPI_RESULT Finish(KVAPI_RESULT opened, KvDevice* device);

    const int m_AfId;
    Device* m_Device = nullptr;
    std::unique_ptr<KvAf> m_Af;
    bool m_Exclusive = false;

protected:
    KvAf* Af() const { return m_Af.get(); }
};

class I2cControllerImpl : public SerialControllerBase
{
public:
    I2cControllerImpl();
    KVAPI_RESULT Attach(KvDevice* device, int port, const char* name);
    KVAPI_RESULT Detach();
    KVAPI_RESULT Write(int address, const std::vector<uint8_t>& bytes);
    KVAPI_RESULT Read(int address, int count, std::vector<uint8_t>& bytes);
    KVAPI_RESULT WriteRead(int address, const std::vector<uint8_t>& write, int count,
                           std::vector<uint8_t>& bytes);

private:
    KvProxyI2CM* m_Proxy = nullptr;
};

class SpiControllerImpl : public SerialControllerBase
{
public:
    SpiControllerImpl();
    KVAPI_RESULT Attach(KvDevice* device, int port, const char* name);
    KVAPI_RESULT Detach();
    KVAPI_RESULT Write(const std::vector<uint8_t>& bytes);
    KVAPI_RESULT Read(int count, std::vector<uint8_t>& bytes);
    KVAPI_RESULT WriteRead(const std::vector<uint8_t>& write, int count,
                           std::vector<uint8_t>& bytes);

private:
    KvProxySPIM* m_Proxy = nullptr;
};

} // namespace Kvapi
