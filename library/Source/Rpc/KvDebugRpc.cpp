/*
 * Carries register reads, writes and raw command blocks to a device over SOAP. Each operation
 * makes one exchange through the shared m_context and returns that exchange's code, while the
 * device's own verdict goes to result. Output values count only when both report success.
 */
#include "Rpc/KvDebugRpc.h"

#include <cstring>

#include "KvApiSoapH.h"
#include "Rpc/KvRpcNamespaces.h"
#include "Rpc/KvRpcResult.h"

namespace Kvapi {

// The same bounded time-outs as the other clients: a device that accepts and never
// answers must not hold the caller for good.
KvDebugRpc::KvDebugRpc() : m_context(KvRpcNamespaces::Debug) {}

int KvDebugRpc::ReadRegister(uint32_t type, uint32_t offset, uint32_t& result, uint32_t& value)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDbg__ReadRegisterResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDbg__ReadRegister(s, m_endpoint, nullptr, type, offset, &r));
    result = KvRpcResult(r.KvapiResult);
    value = r.Value;
    return rc;
}

int KvDebugRpc::WriteRegister(uint32_t type, uint32_t offset, uint32_t value, uint32_t& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDbg__WriteRegisterResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDbg__WriteRegister(s, m_endpoint, nullptr, type, offset, value, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvDebugRpc::RegisterCmd(uint32_t type, const uint8_t* cmd, int cmdSize, uint32_t& result, uint8_t* answer,
                            int& answerSize)
{
    KV_RPC_NEED_CONTEXT();
    answerSize = 0;
    KvApiSoap::KvDbg__RegisterAr block;
    block.__ptr = const_cast<uint8_t*>(cmd);
    block.__size = cmd ? cmdSize : 0;
    KvApiSoap::KvDbg__RegisterCmdResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDbg__RegisterCmd(s, m_endpoint, nullptr, type, block, &r));
    result = KvRpcResult(r.KvapiResult);
    // Codes up to and including KVAPI_OK_FAILSAFE count as success, not just KVAPI_OK. An absent
    // or empty answer is no error either: answerSize simply stays 0.
    if (rc != 0 || result > KVAPI_OK_FAILSAFE || !r.CmdOut.__ptr || r.CmdOut.__size <= 0)
        return rc;
    // For an 8-byte command a 4-byte answer is copied and a 12-byte one refused; a null cmd leaves
    // room for 0 bytes.
    if (!answer || r.CmdOut.__size > (cmd ? cmdSize : 0)) {
        result = KVAPI_E_BUF_TOO_SMALL;
        return rc;
    }
    memcpy(answer, r.CmdOut.__ptr, static_cast<size_t>(r.CmdOut.__size));
    answerSize = r.CmdOut.__size;
    return rc;
}

} // namespace Kvapi
