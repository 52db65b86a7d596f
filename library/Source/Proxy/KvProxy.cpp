/*
 * Carries the requests of the function-block proxies to the driver. Request addresses a command to
 * this block by its id and port, and Send passes it on as a single ioctl. Exclusive access goes
 * through a free function instead, so that it can be used without a proxy object; it also turns
 * the driver's in-use status into KVAPI_E_IN_USE.
 */
#include "Proxy/KvProxy.h"

#include "Xp/IXpDriver.h"

namespace Kvapi {

namespace {
// The driver's in-use status; the status word carries it as the ioctl returned it.
constexpr int32_t kInUseStatus = 0x1000A;
} // namespace

KvProxy::KvProxy(IXpDriver* driver, KvProxyType type, const std::string& fbName,
                 int32_t portIndex, uint32_t fbId)
    : m_driver(driver)
    , m_type(type)
    , m_fbName(fbName)
    , m_portIndex(portIndex)
    , m_fbId(fbId)
{
}

KvFbRequest KvProxy::Request(int32_t command, uint32_t size) const
{
    return KvFbRequest(m_fbId, m_portIndex, command, size);
}

KVAPI_RESULT KvProxy::Send(uint32_t code, KvFbRequest& request, void* reply, uint32_t replySize,
                           int32_t* status) const
{
    if (m_driver == nullptr)
        return KVAPI_E_DEV_DRIVER;
    // An invalid request is reported as out of memory and never reaches the driver.
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    // The size pointer refers to the local parameter, so a length written back by the driver is
    // not seen by the caller.
    return m_driver->IoCtl(code, request.Data(), request.Size(), reply,
                           reply != nullptr ? &replySize : nullptr, status);
}

KVAPI_RESULT KvProxy::ExclusiveAccess(uint32_t accessCode)
{
    return KvFbExclusiveAccess(m_driver, m_fbId, m_portIndex, accessCode);
}

KVAPI_RESULT KvFbExclusiveAccess(IXpDriver* driver, uint32_t fbId, int32_t portIndex,
                                 uint32_t accessCode)
{
    if (driver == nullptr)
        return KVAPI_E_DEV_DRIVER;
    if (accessCode < 1 || accessCode > 4)
        return KVAPI_E_NOT_SUPPORTED;
    // Access codes 1 to 4 travel as commands 0 to 3, so a release, code 2, is sent as command 1.
    KvFbRequest request(fbId, portIndex, static_cast<int32_t>(accessCode - 1), KvFbRequest::HeaderSize);
    int32_t status = 0;
    const KVAPI_RESULT r = driver->IoCtl(KvProxy::ExclusiveAccessCode, request.Data(), request.Size(),
                                         nullptr, nullptr, &status);
    // A release reports whatever the driver said; it is issued even after failures.
    if (r != KVAPI_OK && r != KVAPI_E_COMMUNICATION && accessCode != 2 &&
        (status == kInUseStatus || status == -kInUseStatus))
        return KVAPI_E_IN_USE;
    return r;
}

} // namespace Kvapi
