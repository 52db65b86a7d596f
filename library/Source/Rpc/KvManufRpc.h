// Client of a network device's manufacturing service (port 8001). Every request after
// Attach carries a token in place of the device id (KvManufToken).
#pragma once

#include <cstdint>

#include "KvapiResult.h"
#include "Rpc/KvRpcContext.h"

namespace Kvapi {

class KvManufRpc
{
public:
    KvManufRpc();
    virtual ~KvManufRpc() = default;
    KvManufRpc(const KvManufRpc&) = delete;
    KvManufRpc& operator=(const KvManufRpc&) = delete;

    /// A granted attach (result 0 or 1) hands out the device id and restarts the counter.
    virtual int Attach(uint32_t key, KVAPI_RESULT& result, uint32_t& deviceId);
    virtual int Detach(uint32_t deviceId, KVAPI_RESULT& result);
    virtual int ExecuteTest(uint32_t deviceId, uint32_t cmd, uint32_t arg, uint32_t flags, KVAPI_RESULT& result,
                            uint32_t& code);
    virtual int GetApplication(uint32_t deviceId, KVAPI_RESULT& result, uint32_t& application);
    virtual int SetApplication(uint32_t deviceId, uint32_t application, uint32_t flags, KVAPI_RESULT& result);
    virtual int UploadFirmware(uint32_t deviceId, const uint8_t* data, int length, uint32_t flags, uint32_t aux,
                               KVAPI_RESULT& result, uint32_t& progress);
    virtual int VpdDelete(uint32_t deviceId, uint32_t sectionType, uint32_t flags, const char* keyword,
                          uint32_t aux, KVAPI_RESULT& result);
    /// size's value goes out as the item size and comes back as the received length; the
    /// bytes land in buffer[capacity] (KVAPI_E_BUF_TOO_SMALL when they do not fit).
    virtual int VpdRead(uint32_t deviceId, uint32_t sectionType, uint32_t flags, const char* keyword,
                        KVAPI_RESULT& result, uint8_t* buffer, int capacity, int& size);
    virtual int VpdReadRaw(uint32_t deviceId, uint32_t sectionType, uint32_t flags, uint32_t offset,
                           KVAPI_RESULT& result, uint8_t* buffer, int capacity, int& size);
    virtual int VpdWrite(uint32_t deviceId, uint32_t sectionType, uint32_t flags, const char* keyword,
                         const uint8_t* item, int length, KVAPI_RESULT& result);
    virtual int VpdWriteRaw(uint32_t deviceId, uint32_t sectionType, uint32_t flags, uint32_t offset,
                            const uint8_t* data, int length, KVAPI_RESULT& result);

    /// The token of the next request; uses up one counter value.
    uint32_t MakeRequestToken(uint32_t deviceId, uint32_t aux);
    uint32_t Counter() const { return m_counter; }

    void SetEndpoint(const char* endpoint) { m_endpoint = endpoint; }
    const char* Endpoint() const { return m_endpoint; }
    void SetTimeoutMs(int ms) { m_context.SetTimeoutMs(ms); }
    KvApiSoap::soap* SoapContext() const { return m_context.Get(); }

private:
    KvRpcContext m_context;
    uint32_t m_counter;
    const char* m_endpoint = KvRpcContext::DefaultEndpoint;
};

} // namespace Kvapi
