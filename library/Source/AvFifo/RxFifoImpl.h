// The receive FIFO: one receive pipe of a network port with the card's IP filter set for
// the stream, the multicast membership, and a reader that walks the records the card
// writes into the shared buffer and hands each to the data interface.
#pragma once

#include <functional>
#include <memory>

#include "AvFifo/DataInterface.h"
#include "AvFifo/FifoSupport.h"

namespace Kvapi {
class IXpEvent;
class IXpSocket;
class IXpThread;
}

namespace Kvapi::AvFifo {

/// What one pass over a receive ring did: bytes of whole records consumed, or a record
/// with a bad start met (nothing is then committed).
struct RecordWalk
{
    int m_Consumed = 0;
    bool m_Resync = false;
};

/// Hands every whole record from at on to onRecord, in place, or through the 2048-byte
/// bounce buffer when it wraps the ring end; available bytes, contiguous of them before
/// the end. A throwing onRecord consumes its record.
RecordWalk WalkRecords(const uint8_t* start, const uint8_t* at, int available, int contiguous, uint8_t* bounce,
                       const std::function<void(const uint8_t*, int)>& onRecord);

class RxFifo::Impl : public FifoCore
{
public:
    static constexpr int kBounceBytes = 2048;

    Impl();
    ~Impl() override;

    void Attach(KvDevice* device, int portIndex, int pipeSelection, int overflowReporting);
    void Detach();
    template <class Make>
    void Configure(Make make)
    {
        RequireAttached();
        RequireStopped("Configure()");
        Clear();
        std::unique_ptr<RxDataInterface> next = make();
        m_Interface = std::move(next);
    }
    void SetIpPars(const IpPars& pars);
    void SetSharedBufferSize(int bytes);
    void Clear();
    bool Start();
    void Stop() override;
    bool IsVideoPipe() const;
    int GetLinkStatus();
    FrameImpl* Read();
    void ReleaseFrame(FrameImpl* frame);
    RxFifoStats GetStatistics() const;

    /// One pass over the records the pipe holds; false when it ended in a resync.
    bool ReadPass();
    RxDataInterface* Interface() const { return m_Interface.get(); }
    bool MulticastJoined() const { return m_Joined; }

private:
    static void ReaderEntry(void* arg);
    void Reader();
    bool PushFrame(FrameImpl* frame) { return m_Queue.Push(frame); }
    void ProgramIpFilter(bool enable);
    bool Ipv6() const { return m_Ip.IpVersion == 1; }

    std::unique_ptr<RxDataInterface> m_Interface;
    int m_OverflowReporting = 0;
    std::unique_ptr<IXpEvent> m_StartedEvent;
    std::unique_ptr<IXpThread> m_Reader;
    bool m_ReaderRunning = false;
    std::unique_ptr<IXpSocket> m_Socket;
    bool m_Joined = false;
    int m_IfIndex = 0;
    uint8_t m_Local[16] = {};
    uint8_t m_Netmask[16] = {};
    uint8_t m_Bounce[kBounceBytes] = {};
};

} // namespace Kvapi::AvFifo
