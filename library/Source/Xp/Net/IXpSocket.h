#pragma once

#include <cstdint>

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

/// A socket address of either IP family, in the form Bind, Connect and SendTo take.
class XpSockAddr
{
public:
    /// address: 4 bytes for IPv4, 16 for IPv6 (with its scope); port in host order.
    static XpSockAddr Ip(bool ipv6, const uint8_t* address, uint16_t port, uint32_t scopeId = 0);

    const void* Data() const { return m_Bytes; }
    uint32_t Length() const { return m_Length; }
    /// The port (host order) of an IPv4 or IPv6 address; 0 for any other family.
    uint16_t Port() const;
    /// Copies the 4 bytes of an IPv4 address; false for any other family.
    bool CopyV4(uint8_t* out) const;

private:
    friend class IXpSocket;
    alignas(8) uint8_t m_Bytes[128] = {};
    uint32_t m_Length = sizeof m_Bytes;
};

/// One BSD socket. Every operation but Create, CreateInet and Close answers
/// KVAPI_E_NOT_INITIALIZED until the socket is created. Time-outs are milliseconds;
/// addresses are the system's socket addresses.
class IXpSocket : public IInterface
{
public:
    virtual KVAPI_RESULT CreateInet(int type, int protocol) = 0;
    virtual KVAPI_RESULT Create(int domain, int type, int protocol) = 0;
    virtual void Close() = 0;
    virtual KVAPI_RESULT Bind(const void* addr, uint32_t addrLen) = 0;
    virtual KVAPI_RESULT Listen(int backlog) = 0;
    virtual KVAPI_RESULT Accept(IXpSocket** accepted) = 0;
    virtual KVAPI_RESULT Connect(const void* addr, uint32_t addrLen) = 0;
    virtual KVAPI_RESULT GetSockName(void* addr, uint32_t* addrLen) = 0;
    /// The receive and send time-outs of level SOL_SOCKET are exchanged as milliseconds.
    virtual KVAPI_RESULT GetOption(int level, int option, void* value, uint32_t* length) = 0;
    virtual KVAPI_RESULT IoCtl(unsigned long request, void* arg) = 0;
    /// length: in the room, out the bytes received.
    virtual KVAPI_RESULT Receive(void* buffer, uint32_t* length, int flags) = 0;
    /// Nothing within the time-out is a success with length 0.
    virtual KVAPI_RESULT ReceiveTimeout(void* buffer, uint32_t* length, int flags, int timeoutMs) = 0;
    /// Reads the hardware transmit time stamp of a sent frame from the error queue;
    /// payloadOffset is where the UDP payload starts in the returned frame, or -1.
    virtual KVAPI_RESULT ReceiveTxTimestamp(void* buffer, uint32_t* length, int ignored,
                                            int timeoutMs, int* payloadOffset, int64_t* seconds,
                                            int64_t* nanoseconds) = 0;
    virtual KVAPI_RESULT ReceiveFrom(void* buffer, uint32_t* length, int flags, void* srcAddr,
                                     uint32_t* srcAddrLen) = 0;
    virtual KVAPI_RESULT ReceiveFromTimeout(void* buffer, uint32_t* length, int flags,
                                            void* srcAddr, uint32_t* srcAddrLen, int timeoutMs) = 0;
    virtual KVAPI_RESULT Send(const void* data, uint32_t length, int flags) = 0;
    /// Nothing sent within the time-out is KVAPI_E_TIMEOUT.
    virtual KVAPI_RESULT SendTimeout(const void* data, uint32_t length, int flags, int timeoutMs) = 0;
    virtual KVAPI_RESULT SendTo(const void* data, uint32_t length, int flags, const void* dstAddr,
                                uint32_t dstAddrLen) = 0;
    virtual KVAPI_RESULT SendToTimeout(const void* data, uint32_t length, int flags,
                                       const void* dstAddr, uint32_t dstAddrLen, int timeoutMs) = 0;
    virtual KVAPI_RESULT SetBlocking(bool blocking) = 0;
    virtual KVAPI_RESULT SetOption(int level, int option, const void* value, uint32_t length) = 0;

    // Typed forms of the operations above, so their callers need no system header.

    /// A UDP socket of the family.
    KVAPI_RESULT CreateUdp(bool ipv6);
    KVAPI_RESULT BindTo(const XpSockAddr& address) { return Bind(address.Data(), address.Length()); }
    KVAPI_RESULT ConnectTo(const XpSockAddr& address)
    {
        return Connect(address.Data(), address.Length());
    }
    /// The address the socket is bound to.
    KVAPI_RESULT LocalAddress(XpSockAddr* address);
    /// Takes a datagram only if one is queued (KVAPI_E_INSUF_LOAD when none is).
    KVAPI_RESULT ReceiveQueued(void* buffer, uint32_t* length);
    KVAPI_RESULT SetReuseAddress(bool on);
    KVAPI_RESULT SetReceiveBuffer(int bytes);
    KVAPI_RESULT SetSendBuffer(int bytes);
    KVAPI_RESULT SetReceiveTimeoutMs(int ms);
    /// Time to live (IPv4) or hop limit (IPv6) of sent multicast datagrams.
    KVAPI_RESULT SetMulticastTtl(bool ipv6, int ttl);
    /// The interface sent multicast datagrams leave by: its index for IPv6, its 4-byte
    /// address for IPv4.
    KVAPI_RESULT SetMulticastInterface(bool ipv6, int ifIndex, const uint8_t* ipv4Address);
    /// Joins or leaves a group (4 or 16 bytes) on the interface: its index for IPv6, its
    /// 4-byte address for IPv4; with a source, the membership of that source only.
    KVAPI_RESULT SetMembership(bool ipv6, bool join, int ifIndex, const uint8_t* ipv4Interface,
                               const uint8_t* group, const uint8_t* source = nullptr);

    /// The send flag that keeps a closed peer from raising a signal.
    static int NoSignalFlag();
};

/// Sends the multicast datagrams of a descriptor that another library opened (the SOAP
/// toolkit's) out of the interface with that IPv4 address (network order).
KVAPI_RESULT XpSetMulticastInterfaceOf(int descriptor, const uint8_t* ipv4Address);

} // namespace Kvapi
