// What the IP inputs of both card generations keep alike: the stored parameters, the host
// side of their streams with the address refresh on network events, and the answers that
// do not depend on the card.
#pragma once

#include <mutex>

#include "Channel/Base/InpChannel.h"
#include "Channel/Ip/IpRxSupport.h"
#include "KvapiIpPars.h"

namespace Kvapi {

class IpInpBase : public InpChannel
{
public:
    static constexpr int kMaxFifoSize = 0x8000000;

    using InpChannel::InpChannel;
    ~IpInpBase() override;

    KVAPI_RESULT SetLoopBackMode(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT CheckReadSize(const void* buffer, int bytes) override;
    KVAPI_RESULT GetMaxFifoSize(int* size) override;

protected:
    /// Network-change events of the device refresh stream 1's host address.
    KVAPI_RESULT SubscribeNetworkEvents(Device* device);
    void UnsubscribeNetworkEvents();
    /// Leaves the groups both streams joined for the stored parameters.
    void LeaveGroups();
    /// Closes both streams' sockets; not configured.
    void CloseStreams();

    /// Held by SetIpPars and the address refresh, which runs on the event thread: both
    /// write the streams' host addresses and read the stored parameters.
    std::mutex m_ParsLock;
    IpPars m_Pars;
    bool m_Configured = false;
    IpRxStream m_Stream[2];
    int m_FecRows = 0;
    int m_FecColumns = 0;
    int m_RequestedFifo = 0;

private:
    static void OnNetworkEvent(void* context, uint32_t event, int64_t serial);

    void* m_EventSub = nullptr;
};

} // namespace Kvapi
