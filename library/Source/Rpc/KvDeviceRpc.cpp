/*
 * Turns device-level operations into SOAP exchanges and unpacks the answers into plain C++
 * outputs. Attach yields the device id that the other operations, GetDescriptor aside, send along.
 * They share one context and one endpoint, and SetEndpoint keeps only the pointer, so the endpoint
 * string has to outlive its use here. Outputs are often assigned before success is known, so a
 * caller checks both the returned code and result before using them.
 */
#include "Rpc/KvDeviceRpc.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "KvApiSoapH.h"
#include "Rpc/KvRpcNamespaces.h"
#include "Rpc/KvRpcResult.h"

namespace Kvapi {

KvDeviceRpc::KvDeviceRpc() : m_context(KvRpcNamespaces::Device) {}

// Takes no id, since this is where the id comes from. deviceId is overwritten even when the
// exchange or the device fails, so a caller must not keep an earlier id in the same variable
// across a retry.
int KvDeviceRpc::Attach(KVAPI_RESULT& result, uint32_t& deviceId)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__AttachResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__Attach(s, m_endpoint, nullptr, &r));
    result = KvRpcResult(r.KvapiResult);
    deviceId = r.DeviceId;
    return rc;
}

int KvDeviceRpc::Detach(uint32_t deviceId, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__DetachResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__Detach(s, m_endpoint, nullptr, deviceId, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvDeviceRpc::FlashDisplay(uint32_t deviceId, int numFlashes, int onTime, int offTime, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__FlashDisplayResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__FlashDisplay(s, m_endpoint, nullptr, deviceId, numFlashes, onTime,
                                                      offTime, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvDeviceRpc::GetDescriptor(KVAPI_RESULT& result, KveDeviceInfo& info)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__GetDescriptorResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__GetDescriptor(s, m_endpoint, nullptr, &r));
    result = KvRpcResult(r.KvapiResult);
    // The fields are copied one by one from the generated SOAP type, so a field added to
    // KveDeviceInfo also needs a line here. Nothing is skipped on failure: info is meaningful only
    // with a return of 0 and a good result.
    const KvApiSoap::Kvapi__KveDeviceInfo& d = r.KveDeviceInfo;
    info.m_Serial = d.m_Serial;
    info.m_TypeNumber = d.m_TypeNumber;
    info.m_FirmwareVersion = d.m_FirmwareVersion;
    info.m_FirmwareVariant = d.m_FirmwareVariant;
    std::copy(d.m_Ip, d.m_Ip + 4, info.m_Ip);
    std::copy(d.m_Mac, d.m_Mac + 6, info.m_Mac);
    info.m_OpMode = d.m_OpMode;
    info.m_Port = d.m_Port;
    return rc;
}

int KvDeviceRpc::GetDisplayName(uint32_t deviceId, KVAPI_RESULT& result, char* name, size_t capacity)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__GetDisplayNameResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__GetDisplayName(s, m_endpoint, nullptr, deviceId, &r));
    result = KvRpcResult(r.KvapiResult);
    // Done before the early returns below, so that a failed exchange, a device error or an answer
    // without a name leaves an empty string and not old text.
    if (name && capacity > 0)
        name[0] = 0;
    if (rc != 0 || result != KVAPI_OK || !r.Name)
        return rc;
    const size_t length = strlen(r.Name);
    // The terminator needs a place too, hence >= and not >: a name of 6 characters needs a
    // capacity of 7. A null name ends here as well, after a successful exchange.
    if (!name || length >= capacity) {
        result = KVAPI_E_BUF_TOO_SMALL;
        return rc;
    }
    memcpy(name, r.Name, length + 1);
    return rc;
}

int KvDeviceRpc::GetFirmwareVersion(uint32_t deviceId, KVAPI_RESULT& result, int& version)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__GetFirmwareVersionResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__GetFirmwareVersion(s, m_endpoint, nullptr, deviceId, &r));
    result = KvRpcResult(r.KvapiResult);
    version = r.Version;
    return rc;
}

int KvDeviceRpc::GetIoConfig(uint32_t deviceId, int port, KVAPI_RESULT& result, int& ioConfig, int& parXtra)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__GetIoConfigResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__GetIoConfig(s, m_endpoint, nullptr, deviceId, port, &r));
    result = KvRpcResult(r.KvapiResult);
    ioConfig = r.IoConfig;
    parXtra = r.ParXtra;
    return rc;
}

int KvDeviceRpc::GetRefClkCnt(uint32_t deviceId, KVAPI_RESULT& result, int& count)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__GetRefClkCntResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__GetRefClkCnt(s, m_endpoint, nullptr, deviceId, &r));
    result = KvRpcResult(r.KvapiResult);
    count = r.RefClkCnt;
    return rc;
}

int KvDeviceRpc::GetRefClkFreq(uint32_t deviceId)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__GetRefClkFreqResponse r;
    return call(KvApiSoap::soap_call_KvDev__GetRefClkFreq(s, m_endpoint, nullptr, deviceId, &r));
}

int KvDeviceRpc::I2CRead(uint32_t deviceId, int dvcAddr, int count, KVAPI_RESULT& result, uint8_t* data)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__I2CReadResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__I2CRead(s, m_endpoint, nullptr, deviceId, dvcAddr, count, &r));
    result = KvRpcResult(r.KvapiResult);
    // With a count of 0 or less there is nothing to copy, and the device's result stands as it
    // came.
    if (rc != 0 || result != KVAPI_OK || count <= 0)
        return rc;
    // The answer arrives as a C string, so strlen is the only measure of how many bytes it holds,
    // and it stops at the first zero byte. With count 4 and the bytes 12 00 34 56 it gives 1,
    // which is reported as a short answer.
    if (!r.Buffer || !data || strlen(r.Buffer) < static_cast<size_t>(count)) {
        result = KVAPI_E_INTERNAL;
        return rc;
    }
    memcpy(data, r.Buffer, static_cast<size_t>(count));
    return rc;
}

int KvDeviceRpc::I2CWrite(uint32_t deviceId, int dvcAddr, int count, const uint8_t* data, KVAPI_RESULT& result)
{
    // Tested ahead of the arguments so that a missing context is reported as such, whatever the
    // arguments are.
    if (!m_context.Get())
        return KvRpcContext::NoContext;
    // The order of the tests matters: memchr runs only for a positive count and non-null data. The
    // return value is 0 although nothing was exchanged, so only result tells the caller of the
    // refusal.
    if (count < 0 || (count > 0 && (!data || memchr(data, 0, static_cast<size_t>(count))))) {
        result = KVAPI_E_INVALID_ARG;
        return 0;
    }
    KV_RPC_NEED_CONTEXT();
    // The caller's bytes carry no terminator, and the generated call takes a C string without a
    // separate length for it; the copy adds the terminator and lives until the exchange is over.
    std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
    KvApiSoap::KvDev__I2CWriteResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__I2CWrite(s, m_endpoint, nullptr, deviceId, dvcAddr, count,
                                                  const_cast<char*>(text.c_str()), &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvDeviceRpc::LedControl(uint32_t deviceId, int ledControl, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__LedControlResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__LedControl(s, m_endpoint, nullptr, deviceId, ledControl, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvDeviceRpc::SetDisplayName(uint32_t deviceId, const char* name, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__SetDisplayNameResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__SetDisplayName(s, m_endpoint, nullptr, deviceId, const_cast<char*>(name), &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvDeviceRpc::SetIoConfig(uint32_t deviceId, int port, int ioConfig, int parXtra, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__SetIoConfigResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__SetIoConfig(s, m_endpoint, nullptr, deviceId, port, ioConfig, parXtra, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvDeviceRpc::VpdDelete(uint32_t deviceId, const char* keyword, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__VpdDeleteResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__VpdDelete(s, m_endpoint, nullptr, deviceId, const_cast<char*>(keyword), &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvDeviceRpc::VpdRead(uint32_t deviceId, const char* keyword, KVAPI_RESULT& result, uint8_t* item, int capacity,
                         int& size)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvDev__VpdReadResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__VpdRead(s, m_endpoint, nullptr, deviceId, const_cast<char*>(keyword), size, &r));
    result = KvRpcResult(r.KvapiResult);
    // From here on size is the received length, no longer the requested one. It is set before the
    // copy and kept when the copy is refused: a 20-byte item with a capacity of 16 leaves size at
    // 20, which tells the caller how much room to bring.
    size = r.VpdItem.__ptr ? std::max(r.VpdItem.__size, 0) : 0;
    if (rc == 0 && result == KVAPI_OK)
        result = KvRpcCopyBlock(r.VpdItem.__ptr, size, item, capacity);
    return rc;
}

int KvDeviceRpc::VpdWrite(uint32_t deviceId, const char* keyword, const uint8_t* item, int length,
                          KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::Kvapi__VpdItem block;
    block.__ptr = const_cast<uint8_t*>(item);
    // A null item goes out as an empty block, whatever length says. The cast above is needed
    // because the generated type holds a non-const pointer.
    block.__size = item ? length : 0;
    KvApiSoap::KvDev__VpdWriteResponse r;
    const int rc = call(KvApiSoap::soap_call_KvDev__VpdWrite(s, m_endpoint, nullptr, deviceId, const_cast<char*>(keyword), block, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

} // namespace Kvapi
