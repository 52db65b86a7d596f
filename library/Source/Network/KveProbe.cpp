/*
 * Sends a discovery probe through a chosen host interface and turns the replies into device
 * records. Send stores the message id that Take later compares with a reply's RelatesTo, so it has
 * to come before Receive. Receive and ReadDatagram both end in Take, which sorts the toolkit's
 * status into an Answer, fills the caller's record only for a device, and then releases what the
 * toolkit allocated. If the context could not be created, these calls return an error at once.
 */
#include "Network/KveProbe.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "envH.h"  // before the services layer, which hides the envelope's header record
#include "KvApiSoapH.h"
#include "Network/KveProbeHeader.h"
#include "Rpc/KvRpcNamespaces.h"
#include "Rpc/KveDeviceInfo.h"
#include "Xp/Net/IXpSocket.h"

namespace Kvapi {

namespace {

constexpr const char* kKveDiscoveryEndpoint = "soap.udp://239.255.255.250:3702";

// The record is reset first, so nothing of an earlier device stays in it.
void KveProbeToInfo(const KvApiSoap::wsd__ProbeMatchType& match, KveDeviceInfo* info)
{
    *info = KveDeviceInfo{};
    KveProbe::ReadXAddrs(match.XAddrs, info->m_Ip, &info->m_Port);
    const KvApiSoap::Kvapi__KveDeviceInfoShort& d = match.Kvapi__DeviceInfoShort;
    info->m_Serial = d.Serial;
    info->m_TypeNumber = d.TypeNumber;
    info->m_FirmwareVersion = d.FirmwareVersion;
    info->m_FirmwareVariant = d.FirmwareVariant;
    // The low 48 bits hold the address, most significant byte first: 0x112233445566 gives 11 22 33
    // 44 55 66.
    const uint64_t mac = static_cast<uint64_t>(d.Mac);
    for (int i = 0; i < 6; i++)
        info->m_Mac[i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
    info->m_OpMode = d.OpMode;
}

} // namespace

// A receive time-out of 2000 ms is stored as 2, one of 250 ms as -250000.
KveProbe::KveProbe(const uint8_t* interfaceIp, int receiveTimeoutMs)
{
    m_soap = soap_new1(SOAP_IO_UDP);
    if (m_soap == nullptr)
        return;
    soap_set_imode(m_soap, SOAP_XML_STRICT);
    soap_set_namespaces(m_soap, KveDiscoveryNamespaces);
    KveProbeRegisterWsa(m_soap);
    m_soap->connect_flags = SO_BROADCAST;
    // Whole seconds as positive values, finer steps as negative microseconds.
    m_soap->recv_timeout = receiveTimeoutMs % 1000 == 0 ? receiveTimeoutMs / 1000 : -1000 * receiveTimeoutMs;
    m_soap->send_timeout = 1;
    std::memcpy(m_data.interfaceIp, interfaceIp, 4);
    // The toolkit's own open function is saved before the hook replaces it, because OpenSocket
    // still needs it to make the socket.
    m_data.savedOpen = m_soap->fopen;
    m_soap->user = &m_data;
    m_soap->fopen = &KveProbe::OpenSocket;
}

KveProbe::~KveProbe()
{
    if (m_soap == nullptr)
        return;
    // The order matters: deserialised objects first, then the toolkit's temporary data, and the
    // context that owns both last.
    soap_destroy(m_soap);
    soap_end(m_soap);
    // Out of UDP output mode, closing the context closes the socket.
    m_soap->omode &= ~SOAP_IO_UDP;
    soap_free(m_soap);
}

// The toolkit calls this while it opens the socket, which is before the probe leaves. Setting the
// interface later would let the system's routing choose where the multicast goes.
int KveProbe::OpenSocket(struct soap* soap, const char* endpoint, const char* host, int port)
{
    auto* data = static_cast<ContextData*>(soap->user);
    const int socket = data->savedOpen(soap, endpoint, host, port);
    if (soap_valid_socket(socket))
        XpSetMulticastInterfaceOf(socket, data->interfaceIp);
    return socket;
}

int KveProbe::Send(const char* messageId)
{
    if (m_soap == nullptr)
        return SOAP_EOM;
    m_messageId = messageId;
    if (const int rc = KveProbeSetHeader(m_soap, messageId); rc != SOAP_OK)
        return rc;
    KvApiSoap::wsd__ProbeBody probe;
    KvApiSoap::soap_default_wsd__ProbeBody(m_soap, &probe);
    probe.wsd__ProbeType.Types = const_cast<char*>("Kvapi:KVE");
    return KvApiSoap::soap_send___wsd__Probe(m_soap, kKveDiscoveryEndpoint, nullptr, &probe);
}

// m_answer must point to the structure just received. It lives on the caller's stack, so the
// pointer is good only during this call.
KveProbe::Answer KveProbe::Take(int status, KveDeviceInfo* info)
{
    Answer result = Answer::Invalid;
    // End of input with no socket error number means that the wait simply ran out.
    if (status == SOAP_EOF)
        result = m_soap->errnum == 0 ? Answer::Timeout : Answer::SocketError;
    else if (status == SOAP_UDP_ERROR || status == SOAP_TCP_ERROR)
        result = Answer::SocketError;
    else if (status == SOAP_OK && m_answer->wsd__ProbeMatches != nullptr) {
        // Devices may leave RelatesTo out; one that names another message is not ours.
        const char* relatesTo = KveProbeRelatesTo(m_soap);
        if (relatesTo != nullptr && m_messageId != relatesTo) {
            result = Answer::Foreign;
        } else {
            KveProbeToInfo(m_answer->wsd__ProbeMatches->wsd__ProbeMatch, info);
            result = Answer::Device;
        }
    }
    // Nothing of one answer stays for the next.
    soap_destroy(m_soap);
    soap_end(m_soap);
    return result;
}

KveProbe::Answer KveProbe::Receive(KveDeviceInfo* info)
{
    if (m_soap == nullptr)
        return Answer::SocketError;
    KvApiSoap::__wsd__ProbeMatches answer;
    m_answer = &answer;
    return Take(KvApiSoap::soap_recv___wsd__ProbeMatches(m_soap, &answer), info);
}

KveProbe::Answer KveProbe::ReadDatagram(const void* data, size_t size, KveDeviceInfo* info)
{
    if (m_soap == nullptr)
        return Answer::SocketError;
    std::istringstream in(std::string(static_cast<const char*>(data), size));
    const soap_mode mode = m_soap->imode;
    // With the UDP flag off and a stream set, the same parser reads from memory. Both settings are
    // put back before Take, so a later Receive reads from the socket again.
    m_soap->imode &= ~SOAP_IO_UDP;
    m_soap->is = &in;
    KvApiSoap::__wsd__ProbeMatches answer;
    m_answer = &answer;
    int status = KvApiSoap::soap_recv___wsd__ProbeMatches(m_soap, &answer);
    m_soap->is = nullptr;
    m_soap->imode = mode;
    // Memory has no socket: its end is not a time-out.
    if (status == SOAP_EOF)
        status = SOAP_SYNTAX_ERROR;
    return Take(status, info);
}

// Scanning stops at the first mismatch, so text without a port gives port 0 and null gives zeros
// throughout. An octet of 300 is cut to 44.
void KveProbe::ReadXAddrs(const char* xaddrs, uint8_t* ip, int32_t* port)
{
    unsigned v[5] = {0, 0, 0, 0, 0};
    if (xaddrs != nullptr)
        std::sscanf(xaddrs, "http://%u.%u.%u.%u:%u", &v[0], &v[1], &v[2], &v[3], &v[4]);
    for (int i = 0; i < 4; i++)
        ip[i] = static_cast<uint8_t>(v[i]);
    *port = static_cast<int32_t>(v[4]);
}

} // namespace Kvapi
