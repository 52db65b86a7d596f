#pragma once

#include <atomic>

#include "Xp/Ipc/IXpPipeConnection.h"
#include "Xp/Ipc/XpPipeBaseLinux.h"

namespace Kvapi {

/// One end of a FIFO pair: writes on the send FIFO, reads on the receive FIFO. Both
/// descriptors are non-blocking; every wait is taken in 100 ms steps.
class XpPipeConnectionLinux : public IXpPipeConnection, public XpPipeBaseLinux
{
public:
    XpPipeConnectionLinux() = default;
    /// A connection the listener accepted.
    XpPipeConnectionLinux(int receiveFd, int sendFd);
    ~XpPipeConnectionLinux() override;
    XpPipeConnectionLinux(const XpPipeConnectionLinux&) = delete;
    XpPipeConnectionLinux& operator=(const XpPipeConnectionLinux&) = delete;

    KVAPI_RESULT Create() override;
    KVAPI_RESULT Connect(const char* serviceName) override;
    KVAPI_RESULT Flush() override;
    KVAPI_RESULT Write(const void* data, size_t size, int timeoutMs) override;
    KVAPI_RESULT Read(void* buffer, size_t size, int timeoutMs) override;
    KVAPI_RESULT CancelIo() override;
    KVAPI_RESULT ResumeIo() override;
    void Disconnect() override;
    bool RemoveIfOwnerGone(const char* serviceName, int processId) override;

    /// Client FIFOs are readable and writable by their owner only.
    static constexpr unsigned ClientFifoMode = 0600;
    /// How long the client waits for the listener to answer.
    static constexpr int HandshakeTimeoutMs = 500;

private:
    KVAPI_RESULT MakeUniqueFifo(const char* serviceName, char* path);
    bool IsOpen() const { return m_sendFd >= 0 && m_receiveFd >= 0; }

    std::atomic<bool> m_abort{false};
    int m_sendFd = -1;
    int m_receiveFd = -1;
    char m_receivePath[PathField] = {};
    char m_sendPath[PathField] = {};
};

} // namespace Kvapi
