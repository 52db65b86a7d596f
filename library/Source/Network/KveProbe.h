// One WS-Discovery probe out of one host interface, and the ProbeMatches answers that come
// back to its socket, read with strict validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct soap;
namespace KvApiSoap {
struct __wsd__ProbeMatches;
}

namespace Kvapi {

struct KveDeviceInfo;

class KveProbe
{
public:
    enum class Answer {
        Device,       ///< a valid ProbeMatches message, converted
        Timeout,      ///< no datagram within the receive time-out
        SocketError,  ///< the socket reported an error
        Invalid,      ///< not well-formed, not ProbeMatches, or not valid
        Foreign,      ///< its RelatesTo names another message
    };

    /// interfaceIp: the interface's IPv4 address, network order.
    KveProbe(const uint8_t* interfaceIp, int receiveTimeoutMs);
    ~KveProbe();
    KveProbe(const KveProbe&) = delete;
    KveProbe& operator=(const KveProbe&) = delete;

    /// Sends the probe once to the discovery group; the toolkit's status (0 = sent).
    int Send(const char* messageId);
    Answer Receive(KveDeviceInfo* info);
    /// One datagram from memory, read as Receive reads one from the socket.
    Answer ReadDatagram(const void* data, size_t size, KveDeviceInfo* info);

    /// The address and port of a ProbeMatch's XAddrs ("http://a.b.c.d:port..."): the
    /// numbers the text supplies, each address byte cut to 8 bits, the rest 0.
    static void ReadXAddrs(const char* xaddrs, uint8_t* ip, int32_t* port);
    /// The id answers must relate to, as Send sets it (tests and fuzzing read without sending).
    void SetMessageIdForTest(const char* messageId) { m_messageId = messageId; }

private:
    Answer Take(int status, KveDeviceInfo* info);
    static int OpenSocket(struct soap* soap, const char* endpoint, const char* host, int port);

    struct soap* m_soap = nullptr;
    // What the socket-open hook reaches through the context's user data.
    struct ContextData
    {
        int (*savedOpen)(struct soap*, const char*, const char*, int) = nullptr;
        uint8_t interfaceIp[4] = {};
    } m_data;
    std::string m_messageId;
    KvApiSoap::__wsd__ProbeMatches* m_answer = nullptr;
};

} // namespace Kvapi
