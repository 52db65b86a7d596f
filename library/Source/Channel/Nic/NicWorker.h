// What the NIC input and output channels share: their one worker thread, stopped by a
// flag and joined, the parameter checks and the RTP header fields the input reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KvapiIpPars.h"
#include "KvapiResult.h"
#include "Xp/Threads/IXpThread.h"

namespace Kvapi {

class IpPars;

/// The redundant-pair mode of the IP parameter record, which the NIC channels do not carry.

/// The parameter checks both channels make before a socket is opened: FEC and the
/// redundant pair are not carried, and no flag beyond IPv6.
KVAPI_RESULT NicCheckIpPars(const IpPars& pars);

/// RTP as the NIC input takes it: version 2, payload type 33 (MPEG-2 TS). The output
/// writes its header with IpTxWriteRtpHeader.
struct NicRtp
{
    /// The payload offset of an RTP datagram of version 2 and payload type 33 with its CSRC
    /// list and extension; -1 when it is not one or its headers run past the datagram.
    static int PayloadOffset(const uint8_t* datagram, int length);
    static uint16_t Sequence(const uint8_t* datagram)
    {
        return uint16_t(datagram[2] << 8 | datagram[3]);
    }
};

/// One worker thread of a channel: Start runs routine(arg) until the stop flag it reads
/// is set; Stop sets it, joins and frees the thread.
class NicWorker
{
public:
    NicWorker() = default;
    ~NicWorker() { Stop(); }
    NicWorker(const NicWorker&) = delete;
    NicWorker& operator=(const NicWorker&) = delete;

    KVAPI_RESULT Start(IXpThread::ThreadFunction routine, void* arg);
    /// The join's result; OK when nothing runs.
    KVAPI_RESULT Stop();
    bool Running() const { return m_Thread != nullptr; }
    bool StopRequested() const { return m_Stop.load(std::memory_order_acquire); }

private:
    std::unique_ptr<IXpThread> m_Thread;
    std::atomic<bool> m_Stop{false};
};

} // namespace Kvapi
