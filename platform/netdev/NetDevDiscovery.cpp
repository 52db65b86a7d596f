/*
 * Answers WS-Discovery probes over UDP for one device. Start binds the port, joins the multicast
 * group on the given interfaces and starts a thread; that thread, in Run, hands each datagram to
 * Answer and sends a non-empty result back to the sender. Answer is a pure text function of the
 * probe and the device record, so it can be used without a socket. The record is copied before the
 * thread starts and not written while it runs, which is why it has no lock. Stop ends the thread
 * before it closes the socket.
 */
#include "NetDevDiscovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef KV_SOAP_NS_HOST
#error "KV_SOAP_NS_HOST comes from the build"
#endif

namespace KvSim {

namespace {

// The bind error message in Start spells this number out, so change both together.
constexpr int kDiscoveryPort = 3702;
constexpr const char* kDiscoveryGroup = "239.255.255.250";
// Longer message ids than this are not echoed.
constexpr size_t kMaxMessageId = 200;

// The text of the probe's MessageID; empty when there is none or it is not plain text.
std::string ProbeMessageId(const std::string& probe)
{
    // Plain text search, not an XML parser: with <wsa:MessageID>urn:x</wsa:MessageID> the first
    // '>' after the name and the next '<' enclose urn:x. A missing piece makes the later positions
    // npos as well, so one test at the end covers the three searches.
    const size_t open = probe.find("MessageID");
    const size_t begin = open == std::string::npos ? open : probe.find('>', open);
    const size_t end = begin == std::string::npos ? begin : probe.find('<', begin);
    // end - begin - 1 is the length of the text between the brackets; 200 characters still pass,
    // 201 do not.
    if (end == std::string::npos || end - begin - 1 > kMaxMessageId)
        return {};
    const std::string id = probe.substr(begin + 1, end - begin - 1);
    // Answer pastes the id into its XML unescaped, so characters that would need escaping are
    // refused. A '<' cannot occur here, as the text ends at the first one.
    for (const char c : id)
        if (c == '&' || c == '>' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return {};
    return id;
}

} // namespace

NetDevDiscovery::~NetDevDiscovery()
{
    Stop();
}

// The '<' that ends both search texts stops longer names from matching: a ProbeMatches action does
// not contain /discovery/Probe<, so another device's answer is not taken for a probe. The type is
// matched from its colon on, so the prefix the client chose does not matter.
std::string NetDevDiscovery::Answer(const std::string& probe, const Kvapi::KveDeviceInfo& d)
{
    // A probe for network devices names the discovery's Probe action and their type.
    if (probe.find("/discovery/Probe<") == std::string::npos || probe.find(":KVE<") == std::string::npos)
        return {};
    const std::string id = ProbeMessageId(probe);
    if (id.empty())
        return {};
    // The first byte becomes the most significant: 00:01:02:03:04:05 gives 0x000102030405, sent as
    // the decimal 4328719365.
    uint64_t mac = 0;
    for (int i = 0; i < 6; i++)
        mac = mac << 8 | d.m_Mac[i];
    char address[64];
    std::snprintf(address, sizeof address, "http://%d.%d.%d.%d:%d", d.m_Ip[0], d.m_Ip[1], d.m_Ip[2], d.m_Ip[3],
                  int(d.m_Port));
    const std::pair<const char*, std::string> fields[] = {
        {"Serial", std::to_string(d.m_Serial)},
        {"TypeNumber", std::to_string(d.m_TypeNumber)},
        {"FirmwareVersion", std::to_string(d.m_FirmwareVersion)},
        {"FirmwareVariant", std::to_string(d.m_FirmwareVariant)},
        {"Ip", "0"},  // the address is the one in XAddrs
        {"Mac", std::to_string(mac)},
        {"OpMode", std::to_string(d.m_OpMode)},
        {"Port", std::to_string(d.m_Port)},
    };
    std::string info;
    for (const auto& [name, value] : fields)
        info += std::string("<") + name + ">" + value + "</" + name + ">";
    // The leading std::string makes the following + join strings instead of adding to pointers.
    // The message id and the endpoint address are both built from the serial number, so they stay
    // the same from one answer of a device to the next.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
                       " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
                       " xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
                       " xmlns:Kvapi=\"" KV_SOAP_NS_HOST "/ws/v1/kvapi\">"
                       "<SOAP-ENV:Header><wsa:MessageID>urn:uuid:kvnetdev-") +
           std::to_string(d.m_Serial) + "</wsa:MessageID><wsa:RelatesTo>" + id +
           "</wsa:RelatesTo>"
           "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
           "</SOAP-ENV:Header><SOAP-ENV:Body><wsd:ProbeMatches><wsd:ProbeMatch>"
           "<wsa:EndpointReference><wsa:Address>urn:uuid:kvnetdev-" +
           std::to_string(d.m_Serial) +
           "</wsa:Address></wsa:EndpointReference><wsd:Types>Kvapi:KVE</wsd:Types>"
           "<wsd:XAddrs>" +
           address + "</wsd:XAddrs><wsd:MetadataVersion>1</wsd:MetadataVersion><Kvapi:DeviceInfoShort>" + info +
           "</Kvapi:DeviceInfoShort></wsd:ProbeMatch></wsd:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

bool NetDevDiscovery::Start(const std::vector<std::string>& interfaces, const Kvapi::KveDeviceInfo& device,
                            std::string* error)
{
    // Makes a second Start a restart: the old thread is gone before m_device and m_fd are
    // overwritten.
    Stop();
    m_device = device;
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Several devices of one host each take the group's datagrams.
    const int one = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kDiscoveryPort);
    // The reuse option only counts if it is set before bind. The zeroed address in any means every
    // local interface.
    if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(m_fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        *error = std::string("cannot bind UDP port 3702: ") + std::strerror(errno);
        // Comes after the message is built, because closing the socket may change errno.
        Stop();
        return false;
    }
    for (const std::string& itf : interfaces) {
        ip_mreq req{};
        inet_pton(AF_INET, kDiscoveryGroup, &req.imr_multiaddr);
        // A text that is not an IPv4 address fails the start just as a refused join does, and
        // interfaces already joined are left when Stop closes the socket.
        if (inet_pton(AF_INET, itf.c_str(), &req.imr_interface) != 1 ||
            setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
            *error = "cannot join the discovery group on " + itf + ": " + std::strerror(errno);
            Stop();
            return false;
        }
    }
    // Stop above left the flag set; it must be cleared before the thread exists, or Run would
    // return at once.
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void NetDevDiscovery::Stop()
{
    // The order matters: flag, join, then close, so that Run does not poll a descriptor that is
    // closed or already reused. Calling it again, or before any Start, does nothing, since the
    // thread is not joinable and m_fd is -1.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

void NetDevDiscovery::Run()
{
    // Larger than the biggest UDP payload, so a datagram is not cut off.
    std::vector<char> buffer(65536);
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        // The 20 ms limit is what lets the loop see m_stop while no datagrams come; it bounds how
        // long Stop waits for an idle thread.
        if (poll(&p, 1, 20) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0)
            continue;
        const std::string answer = Answer(std::string(buffer.data(), size_t(n)), m_device);
        if (answer.empty())
            continue;
        // The answer goes to the prober's own address and port, not to the group. Only one sent in
        // full is counted, and the count runs on across restarts.
        if (sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength) ==
            ssize_t(answer.size()))
            ++m_answered;
    }
}

} // namespace KvSim
