#pragma once

#include <atomic>
#include <sys/types.h>

#include "Xp/Ipc/IXpPipeListener.h"
#include "Xp/Ipc/XpPipeBaseLinux.h"

namespace Kvapi {

/// A server's well-known FIFO, "<directory><service name>". Accepts only client FIFOs
/// as clients make them: FIFOs directly in the pipe directory, named after the service,
/// the process id and a number, both of one owner. Connect requests that are out of step
/// (a stray write in front of them) are found again where the next request begins.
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
    // The next connect request, in step; false when reading failed or was cancelled.
    bool ReadRequest(char* request);
    bool IsClientFifoName(const char* field) const;
    // Opens one path of a connect request and gives its owner; -1 when it is not a
    // client's FIFO.
    int OpenClientFifo(const char* field, int flags, uid_t* owner) const;

    bool m_created = false;
    std::atomic<bool> m_cancel{false};
    int m_fd = -1;
    char m_path[PathField] = {};
};

} // namespace Kvapi
