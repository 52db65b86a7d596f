// Client of a network device's device service (port 8000). Every operation returns the
// SOAP runtime's code of its exchange (0 success, 20 without a context) and the device's
// result through an out-parameter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KvapiResult.h"
#include "Rpc/KvRpcContext.h"
#include "Rpc/KveDeviceInfo.h"

namespace Kvapi {

class KvDeviceRpc
{
public:
    KvDeviceRpc();
    virtual ~KvDeviceRpc() = default;
    KvDeviceRpc(const KvDeviceRpc&) = delete;
    KvDeviceRpc& operator=(const KvDeviceRpc&) = delete;

    virtual int Attach(KVAPI_RESULT& result, uint32_t& deviceId);
    virtual int Detach(uint32_t deviceId, KVAPI_RESULT& result);
    virtual int FlashDisplay(uint32_t deviceId, int numFlashes, int onTime, int offTime, KVAPI_RESULT& result);
    virtual int GetDescriptor(KVAPI_RESULT& result, KveDeviceInfo& info);
    /// The name with its terminator in name[capacity]; an empty name on every failure. A
    /// name that does not fit gives result KVAPI_E_BUF_TOO_SMALL.
    virtual int GetDisplayName(uint32_t deviceId, KVAPI_RESULT& result, char* name, size_t capacity);
    virtual int GetFirmwareVersion(uint32_t deviceId, KVAPI_RESULT& result, int& version);
    virtual int GetIoConfig(uint32_t deviceId, int port, KVAPI_RESULT& result, int& ioConfig, int& parXtra);
    virtual int GetRefClkCnt(uint32_t deviceId, KVAPI_RESULT& result, int& count);
    virtual int GetRefClkFreq(uint32_t deviceId);
    /// Fills data[0..count); an answer holding fewer bytes gives result KVAPI_E_INTERNAL
    /// and leaves the buffer alone.
    virtual int I2CRead(uint32_t deviceId, int dvcAddr, int count, KVAPI_RESULT& result, uint8_t* data);
    /// The bytes travel as text: a zero byte among them gives result KVAPI_E_INVALID_ARG
    /// and nothing is sent.
    virtual int I2CWrite(uint32_t deviceId, int dvcAddr, int count, const uint8_t* data, KVAPI_RESULT& result);
    virtual int LedControl(uint32_t deviceId, int ledControl, KVAPI_RESULT& result);
    virtual int SetDisplayName(uint32_t deviceId, const char* name, KVAPI_RESULT& result);
    virtual int SetIoConfig(uint32_t deviceId, int port, int ioConfig, int parXtra, KVAPI_RESULT& result);
    virtual int VpdDelete(uint32_t deviceId, const char* keyword, KVAPI_RESULT& result);
    /// Sends size's value as the item size; size becomes the received item's length. The
    /// item lands in item[capacity]; a longer one gives result KVAPI_E_BUF_TOO_SMALL.
    virtual int VpdRead(uint32_t deviceId, const char* keyword, KVAPI_RESULT& result, uint8_t* item,
                        int capacity, int& size);
    virtual int VpdWrite(uint32_t deviceId, const char* keyword, const uint8_t* item, int length,
                         KVAPI_RESULT& result);

    void SetEndpoint(const char* endpoint) { m_endpoint = endpoint; }
    const char* Endpoint() const { return m_endpoint; }
    void SetTimeoutMs(int ms) { m_context.SetTimeoutMs(ms); }
    KvApiSoap::soap* SoapContext() const { return m_context.Get(); }

private:
    KvRpcContext m_context;
    const char* m_endpoint = KvRpcContext::DefaultEndpoint;
};

} // namespace Kvapi
