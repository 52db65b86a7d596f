/*
 * Sends a network device's manufacturing requests over gSOAP and gives two answers to a request:
 * the runtime's code as the return value and the device's own verdict in result. Attach comes
 * first, since it yields the device id and restarts m_counter; the later requests mix that id and
 * the counter into a token and send it in the id's place. The caller keeps the id and the client
 * just the counter, so requests have to go out one at a time and in order. Received blocks are
 * copied into the caller's buffer before the method returns.
 */
#include "Rpc/KvManufRpc.h"

#include "KvApiSoapH.h"
#include "Rpc/KvManufToken.h"
#include "Rpc/KvRpcNamespaces.h"
#include "Rpc/KvRpcResult.h"

namespace Kvapi {

namespace {

// Pairs the caller's bytes with their length without copying them, so data must stay valid until
// the sending call returns. The const_cast is needed because the generated field is a non-const
// pointer. Null data goes out as an empty block whatever length says: null with length 64 gives
// size 0.
KvApiSoap::Kvapi__Buffer KvManufBuffer(const uint8_t* data, int length)
{
    KvApiSoap::Kvapi__Buffer b;
    b.__ptr = const_cast<uint8_t*>(data);
    b.__size = data ? length : 0;
    return b;
}

// Counts a block as received only with both a pointer and a positive size: a null pointer with
// size 16 gives 0, a block with size -1 gives 0, a block with size 16 gives 16.
int KvManufReceived(const unsigned char* ptr, int size)
{
    return ptr && size > 0 ? size : 0;
}

} // namespace

KvManufRpc::KvManufRpc() : m_context(KvRpcNamespaces::Manuf), m_counter(KvManufToken::CounterStart) {}

// The post-increment puts the current value into the token and then moves on, so the first request
// after a granted Attach uses 0 and the second 1. The value stays spent if the request then fails.
// A call from outside the class also shifts the tokens of the requests that follow.
uint32_t KvManufRpc::MakeRequestToken(uint32_t deviceId, uint32_t aux)
{
    return KvManufToken::Make(deviceId, m_counter++, aux);
}

// Sends the key itself and no token, as there is no device id yet to form one from.
int KvManufRpc::Attach(uint32_t key, KVAPI_RESULT& result, uint32_t& deviceId)
{
    KV_RPC_NEED_CONTEXT();
    KvApiSoap::KvManuf__AttachResponse r;
    const int rc = call(KvApiSoap::soap_call_KvManuf__Attach(s, m_endpoint, nullptr, key, &r));
    result = KvRpcResult(r.KvapiResult);
    // Both the exchange and the device must have agreed. After a refusal deviceId keeps the
    // caller's value and the counter runs on, so the token sequence of an earlier attachment is
    // not disturbed.
    if (rc == 0 && result <= KVAPI_OK_FAILSAFE) {
        deviceId = r.DeviceId;
        m_counter = KvManufToken::CounterStart;
    }
    return rc;
}

// Spends a counter value like the other tokened requests and does not reset the counter; that
// waits for the next granted Attach.
int KvManufRpc::Detach(uint32_t deviceId, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    const uint32_t token = MakeRequestToken(deviceId, KvManufToken::FixedAux());
    KvApiSoap::KvManuf__DetachResponse r;
    const int rc = call(KvApiSoap::soap_call_KvManuf__Detach(s, m_endpoint, nullptr, token, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvManufRpc::ExecuteTest(uint32_t deviceId, uint32_t cmd, uint32_t arg, uint32_t flags, KVAPI_RESULT& result,
                            uint32_t& code)
{
    KV_RPC_NEED_CONTEXT();
    const uint32_t token = MakeRequestToken(deviceId, KvManufToken::FixedAux());
    KvApiSoap::KvManuf__ExecuteTestResponse r;
    const int rc = call(KvApiSoap::soap_call_KvManuf__ExecuteTest(s, m_endpoint, nullptr, token, cmd, arg, flags, &r));
    result = KvRpcResult(r.KvapiResult);
    // Copied whatever rc and result say, so the caller has to look at both before using code.
    code = r.Code;
    return rc;
}

int KvManufRpc::GetApplication(uint32_t deviceId, KVAPI_RESULT& result, uint32_t& application)
{
    KV_RPC_NEED_CONTEXT();
    const uint32_t token = MakeRequestToken(deviceId, KvManufToken::FixedAux());
    KvApiSoap::KvManuf__GetApplicationResponse r;
    const int rc = call(KvApiSoap::soap_call_KvManuf__GetApplication(s, m_endpoint, nullptr, token, &r));
    result = KvRpcResult(r.KvapiResult);
    application = r.Application;
    return rc;
}

int KvManufRpc::SetApplication(uint32_t deviceId, uint32_t application, uint32_t flags, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    const uint32_t token = MakeRequestToken(deviceId, KvManufToken::FixedAux());
    KvApiSoap::KvManuf__SetApplicationResponse r;
    const int rc =
        call(KvApiSoap::soap_call_KvManuf__SetApplication(s, m_endpoint, nullptr, token, application, flags, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

// Takes aux from the caller, as VpdDelete does, where the other requests use FixedAux. It goes
// into the token and is not sent as an argument, so a different aux shows up as a different token.
// The data travels as one block in a single request.
int KvManufRpc::UploadFirmware(uint32_t deviceId, const uint8_t* data, int length, uint32_t flags, uint32_t aux,
                               KVAPI_RESULT& result, uint32_t& progress)
{
    KV_RPC_NEED_CONTEXT();
    const uint32_t token = MakeRequestToken(deviceId, aux);
    KvApiSoap::KvManuf__UploadFirmwareResponse r;
    const int rc = call(KvApiSoap::soap_call_KvManuf__UploadFirmware(s, m_endpoint, nullptr, token,
                                                                     KvManufBuffer(data, length), flags, &r));
    result = KvRpcResult(r.KvapiResult);
    progress = r.Progress;
    return rc;
}

int KvManufRpc::VpdDelete(uint32_t deviceId, uint32_t sectionType, uint32_t flags, const char* keyword,
                          uint32_t aux, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    const uint32_t token = MakeRequestToken(deviceId, aux);
    KvApiSoap::KvManuf__VpdDeleteResponse r;
    const int rc = call(KvApiSoap::soap_call_KvManuf__VpdDelete(s, m_endpoint, nullptr, token, sectionType, flags,
                                                                const_cast<char*>(keyword), &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvManufRpc::VpdRead(uint32_t deviceId, uint32_t sectionType, uint32_t flags, const char* keyword,
                        KVAPI_RESULT& result, uint8_t* buffer, int capacity, int& size)
{
    KV_RPC_NEED_CONTEXT();
    const uint32_t token = MakeRequestToken(deviceId, KvManufToken::FixedAux());
    KvApiSoap::KvManuf__VpdReadResponse r;
    const int rc = call(KvApiSoap::soap_call_KvManuf__VpdRead(s, m_endpoint, nullptr, token, sectionType, flags,
                                                              const_cast<char*>(keyword), size, &r));
    result = KvRpcResult(r.KvapiResult);
    // The requested size has gone out by now, so the variable can take the received length. It is
    // set before the copy and therefore also tells the room needed: 64 bytes received with
    // capacity 32 leave size 64 and result KVAPI_E_BUF_TOO_SMALL.
    size = KvManufReceived(r.VpdItem.__ptr, r.VpdItem.__size);
    // The received block is held by the soap context, not by the caller, hence the copy. With a
    // result other than KVAPI_OK the copy is skipped and the device's code stands.
    if (rc == 0 && result == KVAPI_OK)
        result = KvRpcCopyBlock(r.VpdItem.__ptr, size, buffer, capacity);
    return rc;
}

// Works as VpdRead does, but picks the bytes by offset in place of a keyword.
int KvManufRpc::VpdReadRaw(uint32_t deviceId, uint32_t sectionType, uint32_t flags, uint32_t offset,
                           KVAPI_RESULT& result, uint8_t* buffer, int capacity, int& size)
{
    KV_RPC_NEED_CONTEXT();
    const uint32_t token = MakeRequestToken(deviceId, KvManufToken::FixedAux());
    KvApiSoap::KvManuf__VpdReadRawResponse r;
    const int rc = call(KvApiSoap::soap_call_KvManuf__VpdReadRaw(s, m_endpoint, nullptr, token, sectionType, flags,
                                                                 offset, size, &r));
    result = KvRpcResult(r.KvapiResult);
    size = KvManufReceived(r.VpdData.__ptr, r.VpdData.__size);
    if (rc == 0 && result == KVAPI_OK)
        result = KvRpcCopyBlock(r.VpdData.__ptr, size, buffer, capacity);
    return rc;
}

int KvManufRpc::VpdWrite(uint32_t deviceId, uint32_t sectionType, uint32_t flags, const char* keyword,
                         const uint8_t* item, int length, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    const uint32_t token = MakeRequestToken(deviceId, KvManufToken::FixedAux());
    // An item has a wire type of its own, so KvManufBuffer cannot build it; its rule is repeated
    // here, and a null item goes out with size 0.
    KvApiSoap::Kvapi__VpdItem block;
    block.__ptr = const_cast<uint8_t*>(item);
    block.__size = item ? length : 0;
    KvApiSoap::KvManuf__VpdWriteResponse r;
    const int rc = call(KvApiSoap::soap_call_KvManuf__VpdWrite(s, m_endpoint, nullptr, token, sectionType, flags,
                                                               const_cast<char*>(keyword), block, &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

int KvManufRpc::VpdWriteRaw(uint32_t deviceId, uint32_t sectionType, uint32_t flags, uint32_t offset,
                            const uint8_t* data, int length, KVAPI_RESULT& result)
{
    KV_RPC_NEED_CONTEXT();
    const uint32_t token = MakeRequestToken(deviceId, KvManufToken::FixedAux());
    KvApiSoap::KvManuf__VpdWriteRawResponse r;
    const int rc = call(KvApiSoap::soap_call_KvManuf__VpdWriteRaw(s, m_endpoint, nullptr, token, sectionType, flags,
                                                                  offset, KvManufBuffer(data, length), &r));
    result = KvRpcResult(r.KvapiResult);
    return rc;
}

} // namespace Kvapi
