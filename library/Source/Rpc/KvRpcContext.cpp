#include "Rpc/KvRpcContext.h"

#include <atomic>
#include <cstring>

#include "Xp/Net/IXpSocket.h"
#include "envH.h"

namespace Kvapi {

namespace {
std::atomic<bool> g_kvRpcCreationFails{false};
}

void KvRpcContext::SetCreationFails(bool fail)
{
    g_kvRpcCreationFails = fail;
}

KvRpcContext::KvRpcContext(const Namespace* table)
{
    if (g_kvRpcCreationFails)
        return;
    m_soap = soap_new();
    if (!m_soap)
        return;
    soap_set_namespaces(m_soap, table);
    // A device that drops the connection must not end the process.
    m_soap->socket_flags = IXpSocket::NoSignalFlag();
    SetTimeoutMs(DefaultTimeoutMs);
}

KvRpcContext::~KvRpcContext()
{
    if (!m_soap)
        return;
    soap_destroy(m_soap);
    soap_end(m_soap);
    soap_free(m_soap);
}

void KvRpcContext::SetTimeoutMs(int ms)
{
    if (!m_soap)
        return;
    // The runtime reads a negative time-out as microseconds.
    const int t = ms % 1000 == 0 ? ms / 1000 : -ms * 1000;
    m_soap->connect_timeout = t;
    m_soap->send_timeout = t;
    m_soap->recv_timeout = t;
}

void KvRpcContext::BeginCall()
{
    m_soap->header = nullptr;
}

void KvRpcContext::Release()
{
    if (!m_soap)
        return;
    soap_destroy(m_soap);
    soap_end(m_soap);
    m_soap->header = nullptr;
    m_soap->fault = nullptr;
}

int KvRpcContext::EndCall(int rc)
{
    // The runtime answers an HTTP 200 body without response or fault with the status code.
    if (rc == 200)
        return SOAP_TAG_MISMATCH;
    if (rc != SOAP_FAULT && rc != SOAP_CLI_FAULT && rc != SOAP_SVR_FAULT)
        return rc;
    if (!m_soap->fault)
        return rc;
    // The code was read as a qualified name, so its prefix is already ours for the
    // envelope namespace, whatever the device called it.
    const char** code = soap_faultcode(m_soap);
    const char* c = code ? *code : nullptr;
    if (!c || !*c || !strcmp(c, "SOAP-ENV:Server") || !strcmp(c, "SOAP-ENV:Receiver"))
        return SOAP_SVR_FAULT;
    if (!strcmp(c, "SOAP-ENV:Client") || !strcmp(c, "SOAP-ENV:Sender"))
        return SOAP_CLI_FAULT;
    if (!strcmp(c, "SOAP-ENV:MustUnderstand"))
        return SOAP_MUSTUNDERSTAND;
    if (!strcmp(c, "SOAP-ENV:VersionMismatch"))
        return SOAP_VERSIONMISMATCH;
    return SOAP_FAULT;
}

} // namespace Kvapi
