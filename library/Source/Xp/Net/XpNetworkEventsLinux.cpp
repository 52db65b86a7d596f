/*
 * Reports new IPv4 addresses and up or down changes of watched adapters to a caller that blocks in
 * Wait. Start opens two sockets, a netlink one for addresses and a datagram one for the interface
 * queries, and has to succeed before Wait; AddWatch supplies the adapters. Each round of Wait
 * looks at the address socket first and the watches second, and returns after a single event, so
 * the caller calls it again for the next. Stop only raises m_stop, which ends Wait, and keeps
 * sockets and watches for a later Start.
 */
#include "Xp/Net/XpNetworkEventsLinux.h"

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "Xp/Net/IXpSocket.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

std::unique_ptr<IXpNetworkEvents> Xp::CreateNetworkEvents()
{
    return std::make_unique<XpNetworkEventsLinux>();
}

XpNetworkEventsLinux::~XpNetworkEventsLinux()
{
    m_stop = true;
    ReleaseMonitor();
}

// Goes back to the state before Start. A null m_monitor marks that state, so a failing Start must
// come through here, or the next Start would report success without its sockets. The watches go
// too and have to be added again.
void XpNetworkEventsLinux::ReleaseMonitor()
{
    m_watches.clear();
    m_monitor.reset();
    m_probe.reset();
    m_buffer.clear();
    m_buffer.shrink_to_fit();
}

KVAPI_RESULT XpNetworkEventsLinux::OpenAddressMonitor()
{
    if (m_monitor->Create(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE) != KVAPI_OK)
        return KVAPI_E_INTERNAL;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_IFADDR;
    if (m_monitor->Bind(&address, sizeof address) != KVAPI_OK)
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

KVAPI_RESULT XpNetworkEventsLinux::Start()
{
    // Started before: the sockets stay, a Stop since then is undone.
    if (m_monitor != nullptr) {
        m_stop = false;
        return KVAPI_OK;
    }
    m_monitor = Xp::Instance().CreateSocket();
    if (m_monitor == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (OpenAddressMonitor() != KVAPI_OK) {
        ReleaseMonitor();
        return KVAPI_E_INTERNAL;
    }
    m_probe = Xp::Instance().CreateSocket();
    if (m_probe == nullptr) {
        ReleaseMonitor();
        return KVAPI_E_OUT_OF_MEM;
    }
    if (m_probe->CreateInet(SOCK_DGRAM, 0) != KVAPI_OK) {
        ReleaseMonitor();
        return KVAPI_E_INTERNAL;
    }
    m_buffer.assign(ReceiveBufferSize, 0);
    m_stop = false;
    return KVAPI_OK;
}

KVAPI_RESULT XpNetworkEventsLinux::Stop()
{
    m_stop = true;
    return KVAPI_OK;
}

KVAPI_RESULT XpNetworkEventsLinux::AddWatch(int32_t id, const uint8_t* mac, bool up)
{
    if (mac == nullptr)
        return KVAPI_E_INVALID_ARG;
    WatchEntry e{};
    e.id = id;
    std::memcpy(e.mac, mac, 6);
    // The caller's state is the baseline: where the adapter already differs, the first poll
    // reports it.
    e.lastUp = up ? 1 : 0;
    m_watches.push_back(e);
    return KVAPI_OK;
}

bool XpNetworkEventsLinux::HasNewAddress(const uint8_t* data, size_t length)
{
    size_t offset = 0;
    while (length - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        // A length of zero would keep the walk on the same message forever, and one beyond the
        // rest would lead past the data.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset)
            return false;
        if (header.nlmsg_type == NLMSG_DONE)
            return false;
        if (header.nlmsg_type == RTM_NEWADDR)
            return true;
        offset += NLMSG_ALIGN(header.nlmsg_len);
        // Padding can be absent after the last message: with 17 bytes in all, a message of 17
        // moves offset to 20, and length - offset would wrap to a huge value.
        if (offset > length)
            return false;
    }
    return false;
}

bool XpNetworkEventsLinux::CheckAddressChange()
{
    uint32_t length = static_cast<uint32_t>(m_buffer.size());
    if (m_monitor->ReceiveTimeout(m_buffer.data(), &length, 0, 0) != KVAPI_OK || length == 0)
        return false;
    return HasNewAddress(m_buffer.data(), length);
}

bool XpNetworkEventsLinux::CheckLinkChange(int32_t& id, int32_t& state)
{
    state = 0;
    id = -1;
    for (WatchEntry& e : m_watches) {
        bool up = false;
        if (Xp::Instance().IsAdapterUp(e.mac, 0, m_probe.get(), &up, &e.unused) != KVAPI_OK)
            continue;  // not found now: keeps its last state
        if (up == (e.lastUp != 0))
            continue;
        // Stored before returning, so a change is reported once; adapters further down the list
        // are compared in a later call.
        e.lastUp = up ? 1 : 0;
        state = up ? 1 : 0;
        id = e.id;
        return true;
    }
    return false;
}

KVAPI_RESULT XpNetworkEventsLinux::Wait(uint32_t* event, XpEventArgs* args)
{
    if (event == nullptr || args == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_monitor == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    while (!m_stop) {
        if (CheckAddressChange()) {
            *event = EventAddressAdded;
            // m_Value1 and m_Value2 keep what the caller had in them for this event.
            args->m_Category = 2;
            return KVAPI_OK;
        }
        int32_t id, state;
        if (CheckLinkChange(id, state)) {
            *event = EventAdapterUpDown;
            args->m_Category = 2;
            args->m_Value1 = id;
            args->m_Value2 = state;
            return KVAPI_OK;
        }
        // The next poll comes after the whole step; a Stop ends the pause within a slice.
        for (unsigned slept = 0; slept < WaitStepMs && !m_stop; slept += StopSliceMs)
            XpSleep(StopSliceMs);
    }
    return KVAPI_E_CANCELLED;
}

} // namespace Kvapi
