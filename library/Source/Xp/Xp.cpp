/*
 * Passes log and network queries on to two Linux objects that one process-wide root creates in its
 * constructor and deletes in its destructor. Callers reach the root through Instance(), and a
 * namespace-scope reference makes sure it is built during start-up. The forwarders add no checks,
 * locking or state of their own, so arguments and results are exactly those of the object behind
 * them. The variadic log calls pack their arguments into a va_list first.
 */
#include "Xp/Xp.h"

#include "Xp/Base/XpLogLinux.h"
#include "Xp/Net/XpNetworkLinux.h"

namespace Kvapi {

// When this runs from Instance(), neither object's constructor may call Instance() itself: the
// static is still being initialised, and entering it again is undefined.
Xp::Xp()
    : m_log(new XpLogLinux())
    , m_network(new XpNetworkLinux())
{
}

Xp::~Xp()
{
    // The log goes first, so the network object's destructor must not log through this root.
    delete m_log;
    delete m_network;
}

Xp& Xp::Instance()
{
    // Built on first use so that other start-up code may already call it;
    // destroyed at exit.
    static Xp instance;
    return instance;
}

namespace {
// Make the root exist before main, as users of the layer expect.
[[maybe_unused]] const Xp& g_startupInstance = Xp::Instance();
} // namespace

// The format attribute in the header counts the implicit this, which makes format argument 6 and
// the first value argument 7.
void Xp::Log(int level, int threshold, const char* file, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    m_log->Log(level, threshold, file, line, format, args);
    va_end(args);
}

void Xp::LogText(const char* text)
{
    m_log->LogText(text);
}

KVAPI_RESULT Xp::OpenEventLog(const char* ident, EventTextProvider* provider)
{
    return m_log->OpenEventLog(ident, provider);
}

// Unlike Log, the declaration has no format attribute, so the compiler does not check these values
// against the event code.
void Xp::LogEvent(unsigned eventCode, ...)
{
    va_list args;
    va_start(args, eventCode);
    m_log->LogEvent(eventCode, args);
    va_end(args);
}

void Xp::CloseEventLog()
{
    m_log->CloseEventLog();
}

KVAPI_RESULT Xp::GetGateway(int ifIndex, bool ipv6, int unused1, int unused2,
                            const uint8_t* destination, uint8_t* gateway)
{
    return m_network->GetGateway(ifIndex, ipv6, unused1, unused2, destination, gateway);
}

KVAPI_RESULT Xp::GetAdapterIpAddress(const uint8_t* mac, int vlanId, int kind, uint8_t* address,
                                     uint8_t* netmask, uint8_t* gateway, int* ifIndex)
{
    return m_network->GetAdapterIpAddress(mac, vlanId, kind, address, netmask, gateway, ifIndex);
}

KVAPI_RESULT Xp::ResolveMacAddress(const uint8_t* local, const uint8_t* target, bool ipv6,
                                   int ifIndex, uint8_t* mac)
{
    return m_network->ResolveMacAddress(local, target, ipv6, ifIndex, mac);
}

KVAPI_RESULT Xp::EnumAdapters(int capacity, int* count, AdapterEntry* entries)
{
    return m_network->EnumAdapters(capacity, count, entries);
}

KVAPI_RESULT Xp::IsAdapterUp(const uint8_t* mac, int vlanId, IXpSocket* socket, bool* up,
                             void* unused)
{
    return m_network->IsAdapterUp(mac, vlanId, socket, up, unused);
}

KVAPI_RESULT Xp::IsLinkUp(const uint8_t* mac, int vlanId, IXpSocket* socket, bool* up)
{
    return m_network->IsLinkUp(mac, vlanId, socket, up);
}

bool Xp::IsIpv6Supported()
{
    return m_network->IsIpv6Supported();
}

KVAPI_RESULT Xp::CheckAdapterAddress(bool ipv6, const uint8_t* mac, int vlanId,
                                     const uint8_t* address)
{
    return m_network->CheckAdapterAddress(ipv6, mac, vlanId, address);
}

bool Xp::IsSsmSupported(bool ipv6)
{
    return m_network->IsSsmSupported(ipv6);
}

KVAPI_RESULT Xp::GetApDriverVersion(int* major, int* minor, int* bugfix, int* build)
{
    return m_network->GetApDriverVersion(major, minor, bugfix, build);
}

} // namespace Kvapi
