#pragma once

#include <atomic>

#include "Xp/IXpPipeListener.h"
#include "Xp/XpPipeBaseLinux.h"

namespace Kvapi {

/// A server's well-known FIFO, "<directory><service name>". Accepts only client FIFOs
/// that lie directly in the pipe directory.
class XpPipeListenerLinux : public IXpPipeListener, public XpPipeBaseLinux
{
public:
    XpPipeListenerLinux() = default;
    ~XpPipeListenerLinux() override;
    XpPipeListenerLinux(const XpPipeListenerLinux&) = delete;
    XpPipeListenerLinux& operator=(const XpPipeListenerLinux&) = delete;

    KVAPI_RESULT Create(const char* serviceName) override;
    KVAPI_RESULT Accept(IXpPipeConnection** connection) override;
    KVAPI_RESULT Activate() override;
    KVAPI_RESULT Cancel() override;

    /// Any local process may announce itself; only the owner reads the requests.
    static constexpr unsigned ListenFifoMode = 0622;

private:
    bool Reopen();
    // Opens one path of a connect request; -1 when it is not a FIFO in the directory.
    int OpenClientFifo(const char* field, int flags) const;

    bool m_created = false;
    std::atomic<bool> m_cancel{false};
    int m_fd = -1;
    char m_path[PathField] = {};
};

} // namespace Kvapi
