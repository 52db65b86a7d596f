#pragma once

#include <cstddef>

#include "Xp/Net/IXpSocket.h"

namespace Kvapi {

class XpSocketLinux : public IXpSocket
{
public:
    XpSocketLinux() = default;
    /// Takes over a descriptor; Create then only marks it created.
    explicit XpSocketLinux(int fd);
    ~XpSocketLinux() override;
    XpSocketLinux(const XpSocketLinux&) = delete;
    XpSocketLinux& operator=(const XpSocketLinux&) = delete;

    KVAPI_RESULT CreateInet(int type, int protocol) override;
    KVAPI_RESULT Create(int domain, int type, int protocol) override;
    void Close() override;
    KVAPI_RESULT Bind(const void* addr, uint32_t addrLen) override;
    KVAPI_RESULT Listen(int backlog) override;
    KVAPI_RESULT Accept(IXpSocket** accepted) override;
    KVAPI_RESULT Connect(const void* addr, uint32_t addrLen) override;
    KVAPI_RESULT GetSockName(void* addr, uint32_t* addrLen) override;
    KVAPI_RESULT GetOption(int level, int option, void* value, uint32_t* length) override;
    KVAPI_RESULT IoCtl(unsigned long request, void* arg) override;
    KVAPI_RESULT Receive(void* buffer, uint32_t* length, int flags) override;
    KVAPI_RESULT ReceiveTimeout(void* buffer, uint32_t* length, int flags, int timeoutMs) override;
    KVAPI_RESULT ReceiveTxTimestamp(void* buffer, uint32_t* length, int ignored, int timeoutMs,
                                    int* payloadOffset, int64_t* seconds,
                                    int64_t* nanoseconds) override;
    KVAPI_RESULT ReceiveFrom(void* buffer, uint32_t* length, int flags, void* srcAddr,
                             uint32_t* srcAddrLen) override;
    KVAPI_RESULT ReceiveFromTimeout(void* buffer, uint32_t* length, int flags, void* srcAddr,
                                    uint32_t* srcAddrLen, int timeoutMs) override;
    KVAPI_RESULT Send(const void* data, uint32_t length, int flags) override;
    KVAPI_RESULT SendTimeout(const void* data, uint32_t length, int flags, int timeoutMs) override;
    KVAPI_RESULT SendTo(const void* data, uint32_t length, int flags, const void* dstAddr,
                        uint32_t dstAddrLen) override;
    KVAPI_RESULT SendToTimeout(const void* data, uint32_t length, int flags, const void* dstAddr,
                               uint32_t dstAddrLen, int timeoutMs) override;
    KVAPI_RESULT SetBlocking(bool blocking) override;
    KVAPI_RESULT SetOption(int level, int option, const void* value, uint32_t length) override;

    /// The hardware time stamp (the third of SCM_TIMESTAMPING) in a control block as
    /// recvmsg returns it: KVAPI_E_TIMEOUT when there is none, KVAPI_E_INSUF_LOAD when
    /// the message is too short to hold it.
    static KVAPI_RESULT ParseTxTimestamp(const void* control, size_t controlLength,
                                         int64_t* seconds, int64_t* nanoseconds);
    /// Offset of the UDP payload in an Ethernet frame (IPv4, or IPv6 through hop-by-hop,
    /// destination-options and authentication headers); -1 for anything else or a frame
    /// too short to hold the headers it announces.
    static int UdpPayloadOffset(const uint8_t* frame, size_t length);

    int Descriptor() const { return m_fd; }

private:
    // Waits for readability or writability: >0 ready, 0 timed out, <0 failed (errno set).
    int WaitReady(short events, int timeoutMs) const;

    int m_fd = -1;
    bool m_created = false;
    bool m_datagram = false;
};

} // namespace Kvapi
