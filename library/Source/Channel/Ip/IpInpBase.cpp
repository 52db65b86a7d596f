/*
 * Ties the two receive streams to the stored parameters, with one lock shared by the event
 * thread's address refresh and the closing of the sockets.
 */
#include "Channel/Ip/IpInpBase.h"

#include "Channel/Base/ChannelEvents.h"

namespace Kvapi {

IpInpBase::~IpInpBase() { UnsubscribeNetworkEvents(); }

KVAPI_RESULT IpInpBase::CheckReadSize(const void*, int bytes)
{
    return bytes < 0 ? KVAPI_E_INVALID_SIZE : KVAPI_OK;
}

KVAPI_RESULT IpInpBase::GetMaxFifoSize(int* size)
{
    *size = kMaxFifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT IpInpBase::SubscribeNetworkEvents(Device* device)
{
    return GetChannelEventSource()->Subscribe(kNetworkEventType, device, kNetworkChangeEvent,
                                              &OnNetworkEvent, this, &m_EventSub);
}

void IpInpBase::UnsubscribeNetworkEvents()
{
    // The handle is cleared after use, so a second call, as from the destructor after a derived
    // teardown, does nothing.
    if (m_EventSub != nullptr) {
        GetChannelEventSource()->Unsubscribe(m_EventSub);
        m_EventSub = nullptr;
    }
}

void IpInpBase::OnNetworkEvent(void* context, uint32_t event, int64_t)
{
    auto* self = static_cast<IpInpBase*>(context);
    std::lock_guard lock(self->m_ParsLock);
    if (event != kNetworkChangeEvent || !self->m_Configured)
        return;
    self->m_Stream[0].Refresh(IpRxIsIpv6(self->m_Pars), self->m_Pars.m_StreamPars[KVAPI_IPSTREAM_VLANID]);
}

void IpInpBase::LeaveGroups()
{
    // Works from the stored parameters, so it has to run before they are replaced; otherwise the
    // old groups would stay joined.
    const bool ipv6 = IpRxIsIpv6(m_Pars);
    m_Stream[0].Leave(ipv6, m_Pars.m_Ip, m_Pars.m_SrcFlt);
    m_Stream[1].Leave(ipv6, m_Pars.m_Ip2, m_Pars.m_SrcFlt2);
}

void IpInpBase::CloseStreams()
{
    // The lock is not recursive, so the caller must not hold it.
    std::lock_guard lock(m_ParsLock);
    m_Stream[0].Close();
    m_Stream[1].Close();
    m_Configured = false;
}

} // namespace Kvapi
