/*
 * Keeps one manufacturing attachment to a device and sends operations through it. Attach writes
 * the endpoint text, derives a key from the address and stores the device id that later calls pass
 * along. Run guards the operations with the attached flag and folds two outcomes into one: a
 * failed exchange gives KVAPI_E_COMMUNICATION, otherwise the device's own result is returned.
 */
#include "Rpc/KveManufSession.h"

#include "Rpc/KvManufToken.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

KveManufSession::KveManufSession() : m_client(std::make_unique<KvManufRpc>()) {}

// Detaches while the client still exists; the result is dropped because a destructor cannot report
// it.
KveManufSession::~KveManufSession()
{
    if (m_attached)
        DetachNow();
    m_client.reset();  // before the endpoint buffer it points into
}

KVAPI_RESULT KveManufSession::Attach(const uint8_t ip[4])
{
    // Tested first, so a second attach cannot overwrite the endpoint and device id of the live
    // one.
    if (m_attached)
        return KVAPI_E_ATTACHED;
    XpSnprintf(m_endpoint, sizeof m_endpoint, "http://%d.%d.%d.%d:%d", ip[0], ip[1], ip[2], ip[3], Port);
    m_client->SetEndpoint(m_endpoint);
    // Octets 1, 2, 3, 4 give 0x04030201. The casts come before the shifts so that a last octet of
    // 128 or more does not reach the sign bit of an int.
    const uint32_t key = static_cast<uint32_t>(ip[0]) | static_cast<uint32_t>(ip[1]) << 8 |
                         static_cast<uint32_t>(ip[2]) << 16 | static_cast<uint32_t>(ip[3]) << 24;
    KVAPI_RESULT result = KVAPI_OK;
    if (m_client->Attach(key, result, m_deviceId) != 0)
        return KVAPI_E_COMMUNICATION;
    // With an error result the session stays detached, and Attach may be tried again.
    if (result <= KVAPI_OK_FAILSAFE)
        m_attached = true;
    return result;
}

KVAPI_RESULT KveManufSession::Detach()
{
    return m_attached ? DetachNow() : KVAPI_OK;
}

// Clears the flag before the call, so the session counts as detached even when the exchange fails,
// and the destructor does not send a second detach. It does not test the flag itself; Detach does
// that.
KVAPI_RESULT KveManufSession::DetachNow()
{
    m_attached = false;
    KVAPI_RESULT result = KVAPI_OK;
    if (m_client->Detach(m_deviceId, result) != 0)
        return KVAPI_E_COMMUNICATION;
    return result;
}

// op makes one client call: it returns the exchange code and writes the device's result into its
// argument. It runs before Run returns, which is why the callers' lambdas may capture by
// reference.
template <class Op>
KVAPI_RESULT KveManufSession::Run(Op op)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    KVAPI_RESULT result = KVAPI_OK;
    if (op(result) != 0)
        return KVAPI_E_COMMUNICATION;
    return result;
}

KVAPI_RESULT KveManufSession::ExecuteTest(uint32_t cmd, uint32_t arg, uint32_t flags, uint32_t& code)
{
    return Run([&](KVAPI_RESULT& r) { return m_client->ExecuteTest(m_deviceId, cmd, arg, flags, r, code); });
}

KVAPI_RESULT KveManufSession::GetApplication(uint32_t& application)
{
    return Run([&](KVAPI_RESULT& r) { return m_client->GetApplication(m_deviceId, r, application); });
}

KVAPI_RESULT KveManufSession::SetApplication(uint32_t application, uint32_t flags)
{
    return Run([&](KVAPI_RESULT& r) { return m_client->SetApplication(m_deviceId, application, flags, r); });
}

KVAPI_RESULT KveManufSession::UploadFirmware(const uint8_t* data, int length, uint32_t flags, uint32_t& progress)
{
    return Run([&](KVAPI_RESULT& r) {
        return m_client->UploadFirmware(m_deviceId, data, length, flags, KvManufToken::FixedAux(), r, progress);
    });
}

KVAPI_RESULT KveManufSession::VpdDelete(uint32_t sectionType, const char* keyword)
{
    return Run([&](KVAPI_RESULT& r) {
        return m_client->VpdDelete(m_deviceId, sectionType, 0, keyword, KvManufToken::FixedAux(), r);
    });
}

KVAPI_RESULT KveManufSession::VpdRead(uint32_t sectionType, const char* keyword, uint8_t* buffer, int capacity,
                                      int& size)
{
    return Run([&](KVAPI_RESULT& r) {
        return m_client->VpdRead(m_deviceId, sectionType, 0, keyword, r, buffer, capacity, size);
    });
}

KVAPI_RESULT KveManufSession::VpdReadRaw(uint32_t sectionType, uint32_t offset, uint8_t* buffer, int capacity,
                                         int& size)
{
    return Run([&](KVAPI_RESULT& r) {
        return m_client->VpdReadRaw(m_deviceId, sectionType, 0, offset, r, buffer, capacity, size);
    });
}

KVAPI_RESULT KveManufSession::VpdWrite(uint32_t sectionType, const char* keyword, const uint8_t* item, int length)
{
    return Run([&](KVAPI_RESULT& r) {
        return m_client->VpdWrite(m_deviceId, sectionType, 0, keyword, item, length, r);
    });
}

KVAPI_RESULT KveManufSession::VpdWriteRaw(uint32_t sectionType, uint32_t offset, const uint8_t* data, int length)
{
    return Run([&](KVAPI_RESULT& r) {
        return m_client->VpdWriteRaw(m_deviceId, sectionType, 0, offset, data, length, r);
    });
}

} // namespace Kvapi
