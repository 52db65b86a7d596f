// What the transmit and the receive FIFO share: the usage checks and their messages, the
// attachment to a port's network block, the network check and the shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "AvFifo.h"
#include "AvFifo/FramePool.h"
#include "KvapiResult.h"

namespace Kvapi {
class KvAf;
class KvDevice;
class KvPalPipe_Nw;
}

namespace Kvapi::AvFifo {

inline constexpr int kLinkUp = 0;
inline constexpr int kLinkNoMac = 1;
inline constexpr int kLinkDown = 2;
inline constexpr int kLinkNoMulticast = 3;
inline constexpr int kLinkNoCable = 4;
/// What the device answers when the adapter or its link is down; it has no name.
inline constexpr KVAPI_RESULT kNetworkLinkDownResult = 0x111B;
inline constexpr int kPipeTypeUnknown = 4;
inline constexpr int kFifoThreadPriority = 5;
inline constexpr int kNwAfIdAvFifo = 20;
inline constexpr int kPageSizeAvFifo = 4096;

/// Link status 0, 2 or 4 from the device's network status; std::bad_alloc or DriverError
/// for the failures.
int CheckNetworkStatus(KvDevice& device, int port, int ipVersion, int vlanId);

class FifoCore
{
public:
    explicit FifoCore(const char* name);
    virtual ~FifoCore();
    FifoCore(const FifoCore&) = delete;
    FifoCore& operator=(const FifoCore&) = delete;

    virtual void Stop() = 0;

    void RequireAttached() const;
    /// A started FIFO is stopped, then UsageError "<op> not allowed: <name> already started".
    void RequireStopped(const char* op);
    [[noreturn]] void ThrowNotConfigured() const;

    /// The device check, then the network function of the port and its access objects;
    /// what an earlier attachment held is released first.
    void AttachPort(KvDevice* device, int portIndex, int pipeSelection);
    /// The FIFO's own resources let go of; the hardware function and access objects go.
    void ReleasePort();

    void SetMaxSize(int frames);
    int GetMaxSize() const { return m_Queue.MaxSize(); }
    int GetLoad() const { return m_Queue.Size(); }
    int GetSharedBufferSize() const { return m_SharedSize; }
    bool IsStarted() const { return m_Started.load(); }

    /// The link status from the card's link: 0 up, 4 otherwise.
    int LinkFromCard() const;
    /// Opens the pipe of the type and kind; HardwarePipeUnavailable or DriverError after
    /// stopping the FIFO.
    void OpenPipe(int type, int kind);
    /// The shared buffer, automatically sized from the interface's default when asked.
    void AllocateShared(int defaultSize);
    [[noreturn]] void StopAndThrow(const std::string& text, KVAPI_RESULT r);

    const char* m_Name;
    KvDevice* m_Device = nullptr;
    int m_PortIndex = 0;
    int m_PipeSelection = 0;
    std::unique_ptr<KvAf> m_Af;
    KvPalPipe_Nw* m_Pipe = nullptr;  // owned by m_Af
    bool m_Attached = false;
    std::atomic<bool> m_Started{false};
    bool m_IpParsSet = false;
    FrameQueue m_Queue;
    int m_SharedSize = -1;
    bool m_AutoSize = true;
    IpPars m_Ip;
    std::atomic<int> m_LinkStatus{kLinkUp};
    int m_PipeType = kPipeTypeUnknown;
    int m_AlignUnit = 8;
    uint8_t m_Mac[6] = {};
};

} // namespace Kvapi::AvFifo
