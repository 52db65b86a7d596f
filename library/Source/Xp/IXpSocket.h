#pragma once

#include <cstdint>

#include "KvapiResult.h"
#include "Xp/IInterface.h"

namespace Kvapi {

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
};

} // namespace Kvapi
