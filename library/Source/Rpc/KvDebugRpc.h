// Client of a network device's register-debug service (port 8001).
#pragma once

#include <cstdint>

#include "Rpc/KvRpcContext.h"

namespace Kvapi {

class KvDebugRpc
{
public:
    KvDebugRpc();
    virtual ~KvDebugRpc() = default;
    KvDebugRpc(const KvDebugRpc&) = delete;
    KvDebugRpc& operator=(const KvDebugRpc&) = delete;

    virtual int ReadRegister(uint32_t type, uint32_t offset, uint32_t& result, uint32_t& value);
    virtual int WriteRegister(uint32_t type, uint32_t offset, uint32_t value, uint32_t& result);
    /// The answer block goes to answer, which may be the command block itself; it has room
    /// for as many bytes as the command block. A longer answer gives result
    /// KVAPI_E_BUF_TOO_SMALL and answerSize 0.
    virtual int RegisterCmd(uint32_t type, const uint8_t* cmd, int cmdSize, uint32_t& result, uint8_t* answer,
                            int& answerSize);

    void SetEndpoint(const char* endpoint) { m_endpoint = endpoint; }
    const char* Endpoint() const { return m_endpoint; }
    void SetTimeoutMs(int ms) { m_context.SetTimeoutMs(ms); }
    KvApiSoap::soap* SoapContext() const { return m_context.Get(); }

private:
    KvRpcContext m_context;
    const char* m_endpoint = KvRpcContext::DefaultEndpoint;
};

} // namespace Kvapi
