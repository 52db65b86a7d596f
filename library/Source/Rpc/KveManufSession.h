// One network device's manufacturing access: attach state, device id and the client.
#pragma once

#include <cstdint>
#include <memory>

#include "KvapiResult.h"
#include "Rpc/KvManufRpc.h"

namespace Kvapi {

class KveManufSession
{
public:
    static constexpr int Port = 8001;

    KveManufSession();
    ~KveManufSession();
    KveManufSession(const KveManufSession&) = delete;
    KveManufSession& operator=(const KveManufSession&) = delete;

    /// Attaches at port 8001 of ip (dotted order); the key is the address read least
    /// significant byte first. Results 0 and 1 attach; every device result is returned.
    KVAPI_RESULT Attach(const uint8_t ip[4]);
    bool IsAttached() const { return m_attached; }
    KVAPI_RESULT Detach();
    KVAPI_RESULT DetachNow();

    KVAPI_RESULT ExecuteTest(uint32_t cmd, uint32_t arg, uint32_t flags, uint32_t& code);
    KVAPI_RESULT GetApplication(uint32_t& application);
    KVAPI_RESULT SetApplication(uint32_t application, uint32_t flags);
    KVAPI_RESULT UploadFirmware(const uint8_t* data, int length, uint32_t flags, uint32_t& progress);
    KVAPI_RESULT VpdDelete(uint32_t sectionType, const char* keyword);
    KVAPI_RESULT VpdRead(uint32_t sectionType, const char* keyword, uint8_t* buffer, int capacity, int& size);
    KVAPI_RESULT VpdReadRaw(uint32_t sectionType, uint32_t offset, uint8_t* buffer, int capacity, int& size);
    KVAPI_RESULT VpdWrite(uint32_t sectionType, const char* keyword, const uint8_t* item, int length);
    KVAPI_RESULT VpdWriteRaw(uint32_t sectionType, uint32_t offset, const uint8_t* data, int length);

    KvManufRpc& Client() { return *m_client; }
    uint32_t DeviceId() const { return m_deviceId; }

private:
    template <class Op>
    KVAPI_RESULT Run(Op op);

    bool m_attached = false;
    uint32_t m_deviceId = 0;
    std::unique_ptr<KvManufRpc> m_client;
    char m_endpoint[1000] = {};
};

} // namespace Kvapi
