// The transmit FIFO: one transmit pipe of a network port, the Ethernet, IP and UDP headers
// of every packet the data interface writes into the pipe's ring, and a worker that hands
// the application's frames to the data interface.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "AvFifo/DataInterface.h"
#include "AvFifo/FifoSupport.h"

namespace Kvapi {
struct KvEventArgs;
class IXpEvent;
class IXpSocket;
class IXpThread;
}

namespace Kvapi::AvFifo {

class TxFifo::Impl : public FifoCore
{
public:
    Impl();
    ~Impl() override;

    void Attach(KvDevice* device, int portIndex, int pipeSelection);
    void Detach();
    /// Installs an interface made by make(); one that throws leaves the old one.
    template <class Make>
    void Configure(Make make)
    {
        RequireAttached();
        RequireStopped("Configure()");
        Clear();
        std::unique_ptr<TxDataInterface> next = make();
        m_Interface = std::move(next);
    }
    void SetIpPars(const IpPars& pars);
    void SetSharedBufferSize(int bytes);
    void Clear();
    bool Start();
    void Stop() override;
    bool IsVideoPipe() const;
    int GetLinkStatus();
    FrameImpl* GetFrameFromMemPool(int size);
    void Write(FrameImpl* frame);
    int GetNumFramesSent() const { return m_Interface ? m_Interface->FramesSent() : 0; }

    /// Header bytes for a packet of rtpLength; with a packet, also its descriptor and the
    /// Ethernet, IP and UDP headers.
    void BuildHeaders(int& headerBytes, uint8_t* packet, int rtpLength, int portOffset);
    /// The handler of network changes: new source address and destination MAC for the
    /// next packets.
    void OnNetworkChange();
    TxDataInterface* Interface() const { return m_Interface.get(); }
    /// Frames the interface refused with an exception.
    int FramesRefused() const { return m_Refused.load(); }

private:
    static void WorkerEntry(void* arg);
    static uint32_t EventEntry(uint32_t event, KvEventArgs* args);
    void Worker();
    /// The destination MAC of the stream; false when it cannot be resolved.
    bool ResolveDestinationMac(const uint8_t* local, const uint8_t* netmask, const uint8_t* nextHop,
                               uint8_t* mac) const;
    bool Ipv6() const { return m_Ip.IpVersion == 1; }
    bool HasVlan() const { return m_Ip.VlanId != 0 || m_Ip.VlanPriority != 0; }

    std::unique_ptr<TxDataInterface> m_Interface;
    std::unique_ptr<IXpEvent> m_FrameEvent;
    std::unique_ptr<IXpEvent> m_StartedEvent;
    std::unique_ptr<IXpThread> m_Worker;
    bool m_WorkerRunning = false;
    std::unique_ptr<IXpSocket> m_Socket;
    void* m_Subscription = nullptr;

    int m_IfIndex = 0;
    uint8_t m_Local[16] = {};
    uint8_t m_Netmask[16] = {};
    uint8_t m_NextHop[16] = {};
    uint16_t m_SrcPort = 0;
    // Header sources of the worker, and their refreshed copies from a network change:
    // the copies are written first, then the flag is set with release order.
    uint8_t m_DstMac[6] = {};
    uint8_t m_SrcIp[16] = {};
    uint8_t m_NewDstMac[6] = {};
    uint8_t m_NewSrcIp[16] = {};
    std::atomic<bool> m_Refresh{false};
    std::mutex m_RefreshLock;
    uint16_t m_IpId = 0;
    std::atomic<int> m_Refused{0};
};

} // namespace Kvapi::AvFifo
