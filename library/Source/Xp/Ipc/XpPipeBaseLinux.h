#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "KvapiResult.h"

namespace Kvapi {

/// The FIFO directory, from KVAPI_PIPES_PATH ("/tmp/" when unset, empty or not there),
/// ending in '/'; and the timed transfers on non-blocking FIFO descriptors.
class XpPipeBaseLinux
{
public:
    XpPipeBaseLinux();

    const std::string& Directory() const { return m_directory; }

    /// Size of the connect request: the two FIFO paths of the client, 100 bytes each.
    static constexpr size_t PathField = 100;
    static constexpr size_t ConnectRequestSize = 2 * PathField;
    /// Waits are taken in steps of this length, so that abort flags are seen.
    static constexpr int WaitStepMs = 100;

    /// Time-out -1 waits without limit; otherwise the whole transfer must be done within
    /// the time-out rounded down to whole steps (one step for 1 to 99 ms, one attempt only
    /// for 0). Answers 0 also when the abort flag ended the transfer early.
    static KVAPI_RESULT TimedFifoWrite(int fd, const void* data, size_t size, int timeoutMs,
                                       const std::atomic<bool>* abort);
    static KVAPI_RESULT TimedFifoRead(int fd, void* buffer, size_t size, int timeoutMs,
                                      const std::atomic<bool>* abort);

protected:
    std::string m_directory;
};

} // namespace Kvapi
