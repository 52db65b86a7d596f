/*
 * Feeds queued frames to a network pipe from a worker thread. Attach, Configure and SetIpPars must
 * precede Start, which opens the pipe, resolves the destination MAC, starts the interface and then
 * the worker. Write queues a frame; the worker pops it and repeats SendFrame until it is taken,
 * while BuildHeaders, passed to the interface as a callback, writes the headers in front of the
 * payload. A network change stores new addresses behind a lock and a flag, and BuildHeaders takes
 * them over between packets.
 */
#include <cstring>
#include <stdexcept>

#include "AvFifo/St2110Audio.h"
#include "AvFifo/St2022.h"
#include "AvFifo/St2110Raw.h"
#include "AvFifo/St2110Video.h"
#include "AvFifo/TxFifoImpl.h"
#include "Common/IpNetwork.h"
#include "Device/Core/Device.h"
#include "Device/Core/KvEventWatcherRegistry.h"
#include "KvDevice.h"
#include "KvapiEvents.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Network/KvPalPipe_Nw.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Net/IXpSocket.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Net/IpAddress.h"
#include "Xp/Wire/NwPipeRecord.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi::AvFifo {

namespace {

constexpr uint32_t kTxNetworkChangeMask = 0x1000000;
constexpr int kTxNetworkSubscription = 3;
// Upper limit on the worker's sleep with an empty queue, after which it looks at m_Started again.
constexpr uint32_t kTxEmptyWaitMs = 100;
constexpr int kTxVideoPipeType = 2;

std::unique_ptr<IXpEvent> TxMakeEvent()
{
    std::unique_ptr<IXpEvent> e(Xp::Instance().CreateEvent());
    // Both failures become the same exception, so callers never get a null event.
    if (!e || e->Create(false) != KVAPI_OK)
        throw std::bad_alloc();
    return e;
}

// Network byte order; bits above the lower 16 are cut off.
void TxPut16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

bool TxAllZero(const uint8_t* p, int n)
{
    for (int i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

} // namespace

TxFifo::Impl::Impl() : FifoCore("TxFifo") {}

TxFifo::Impl::~Impl()
{
    // Stop comes first because the worker calls into m_Interface.
    Stop();
    m_Interface.reset();
}

void TxFifo::Impl::Attach(KvDevice* device, int portIndex, int pipeSelection)
{
    // Attaching again gives up the old port, which also stops a running transmission.
    if (m_Attached)
        Detach();
    AttachPort(device, portIndex, pipeSelection);
    m_FrameEvent = TxMakeEvent();
    m_StartedEvent = TxMakeEvent();
}

void TxFifo::Impl::Detach()
{
    // The order matters: Clear refuses a running fifo, and the events go last because Stop signals
    // them.
    Stop();
    Clear();
    if (m_Pipe != nullptr)
        m_Pipe->ClosePipe();
    ReleasePort();
    if (m_FrameEvent)
        m_FrameEvent->Close();
    if (m_StartedEvent)
        m_StartedEvent->Close();
    m_FrameEvent.reset();
    m_StartedEvent.reset();
}

void TxFifo::Impl::SetIpPars(const IpPars& pars)
{
    RequireAttached();
    RequireStopped("SetIpPars()");
    // The unsigned cast turns negative values into huge ones, so one comparison covers both ends
    // of the range.
    if (uint32_t(pars.RtpPayloadType) > 127)
        throw std::invalid_argument("Invalid RtpPayloadType. Range: 0..127");
    if (uint32_t(pars.DstPort) > 65535)
        throw std::invalid_argument("Invalid Port. Range: 0..65535");
    m_Ip = pars;
    m_IpParsSet = true;
}

void TxFifo::Impl::SetSharedBufferSize(int bytes)
{
    RequireStopped("SetSharedBufferSize()");
    if (bytes % kPageSizeAvFifo != 0)
        throw std::invalid_argument("SetSharedBufferSize(): Size must be a multiple of the page size (" +
                                    std::to_string(kPageSizeAvFifo) + ")");
    m_SharedSize = bytes;
    // Marks the size as the caller's choice.
    m_AutoSize = false;
}

void TxFifo::Impl::Clear()
{
    // The worker takes frames from the queue and may return them to the pool, so neither is
    // emptied while it runs.
    RequireStopped("Clear()");
    m_Queue.Clear();
    if (m_Interface)
        m_Interface->Pool().Clear();
}

// Returns false when the link is not up or no destination MAC is found, with the cause in
// m_LinkStatus; wrong use and driver failures throw.
bool TxFifo::Impl::Start()
{
    RequireAttached();
    RequireStopped("Start()");
    if (!m_Interface)
        ThrowNotConfigured();
    if (!m_IpParsSet)
        throw UsageError("Set IP parameters before starting the TxFifo");

    // m_PortIndex counts from 0, the check from 1.
    m_LinkStatus = CheckNetworkStatus(*m_Device, m_PortIndex + 1, m_Ip.IpVersion, m_Ip.VlanId);
    if (m_LinkStatus != kLinkUp)
        return false;

    // Selection 0 lets the configured interface choose, 1 to 3 force a fixed pair, and any other
    // value keeps 4 and 4.
    int type = 4, kind = 4;
    switch (m_PipeSelection) {
    case 0: m_Interface->GetPipeType(type, kind); break;
    case 1: type = 2, kind = 4; break;
    case 2: type = 2, kind = 3; break;
    case 3: type = 3, kind = 4; break;
    default: break;
    }
    OpenPipe(type, kind);
    if (const KVAPI_RESULT r = m_Pipe->GetMacAddress(m_Mac); r != KVAPI_OK)
        StopAndThrow("KvPcie: Retrieving MAC address from driver failed", r);

    // A refresh left over from an earlier run would replace the addresses resolved below.
    m_Refresh = false;
    if (Device* d = m_Device->GetDevice())
        KvEventWatcherRegistry::Instance().Subscribe(kTxNetworkSubscription, d, nullptr, &EventEntry,
                                                     kTxNetworkChangeMask, this, &m_Subscription);

    KvPipeProperties props;
    if (const KVAPI_RESULT r = m_Pipe->GetProperties(&props); r != KVAPI_OK)
        StopAndThrow("KvPcie: Getting pipe properties from driver failed", r);
    // The properties name the pipe's kind; its type is the one it was opened with.
    m_PipeType = type;
    // An eighth of m_reserve, but at least 8: 512 gives 64, 0 gives 8. BuildHeaders pads the
    // record length to this many bytes.
    m_AlignUnit = props.m_reserve / 8 < 1 ? 8 : props.m_reserve / 8;

    AllocateShared(m_Interface->GetDefaultSharedBufferSize());

    const bool ipv6 = Ipv6();
    IXpSocket* socket = nullptr;
    uint8_t gateway[16] = {};
    const KVAPI_RESULT prepared = IpPrepareTxAddress(ipv6, m_Mac, m_Ip.VlanId, m_Local, m_Netmask, gateway,
                                                     m_Ip.DstIp, &m_SrcPort, &socket, &m_IfIndex);
    // Owned before the result is checked, so a socket handed out by a failed call is not lost.
    m_Socket.reset(socket);
    if (prepared != KVAPI_OK)
        StopAndThrow("Failed to prepare the output pipe", prepared);
    std::memcpy(m_NextHop, gateway, sizeof m_NextHop);
    // A gateway of all zeros counts as not given; the one from IpPrepareTxAddress then stays.
    const bool gatewayGiven = !TxAllZero(m_Ip.Gateway, ipv6 ? 16 : 4);
    if (gatewayGiven)
        std::memcpy(m_NextHop, m_Ip.Gateway, sizeof m_NextHop);
    std::memcpy(m_SrcIp, m_Local, sizeof m_SrcIp);
    // An unresolved MAC is treated as a network state, not an error: the caller sees false and can
    // call Start again.
    if (!ResolveDestinationMac(m_Local, m_Netmask, m_NextHop, m_DstMac)) {
        Stop();
        m_LinkStatus = kLinkNoMac;
        return false;
    }

    m_Interface->ResetFramesSent();
    m_Pipe->ClearFlags();
    m_Pipe->SetOperationalMode(2);
    try {
        m_Interface->StartBase(
            m_Pipe, [this](int& h, uint8_t* p, int n, int o) { BuildHeaders(h, p, n, o); }, m_Ip.RtpPayloadType);
    } catch (...) {
        Stop();  // a configuration the interface refuses at start
        throw;
    }

    // Stop leaves this event set; without the reset a new worker would not wait for m_Started.
    m_StartedEvent->Reset();
    if (!m_Worker)
        m_Worker = Xp::Instance().CreateThread();
    if (!m_Worker || m_Worker->Start(&WorkerEntry, this) != KVAPI_OK) {
        Stop();
        throw std::bad_alloc();
    }
    // Tells Stop that there is a thread to release.
    m_WorkerRunning = true;
    m_Worker->SetPriority(kFifoThreadPriority);  // refused without the privilege
    // Set before the event: a worker woken with the flag still false would leave at once.
    m_Started = true;
    m_StartedEvent->Set();
    return true;
}

// Can be called repeatedly and on a half-finished Start, since each step tests what exists. The
// flag and the events come first so that the worker leaves its waits; the pipe and its buffer
// follow only after the worker, which writes to them.
void TxFifo::Impl::Stop()
{
    m_Started = false;
    if (m_FrameEvent)
        m_FrameEvent->Set();
    if (m_StartedEvent)
        m_StartedEvent->Set();
    if (m_Subscription != nullptr) {
        KvEventWatcherRegistry::Instance().Unsubscribe(m_Subscription);
        m_Subscription = nullptr;
    }
    if (m_WorkerRunning)
        m_Worker->Release();
    m_WorkerRunning = false;
    if (m_Pipe != nullptr) {
        m_Pipe->SetOperationalMode(0);
        if (m_Pipe->IsBufferValid())
            m_Pipe->ReleaseBuffer();
        m_Pipe->ClosePipe();
    }
    if (m_Socket)
        m_Socket->Close();
    m_Socket.reset();
}

bool TxFifo::Impl::IsVideoPipe() const
{
    if (!m_Started)
        throw UsageError("TxFifo must be started before the pipe type is known");
    return m_PipeType == kTxVideoPipeType;
}

// More than a getter: if the pipe reports the stall bit, it stops the fifo and throws.
int TxFifo::Impl::GetLinkStatus()
{
    if (m_Started && m_Pipe != nullptr) {
        int state = 0, status = 0, errors = 0;
        constexpr int kTxStalled = 0x100;
        if (m_Pipe->GetStatus(&state, &status, &errors) == KVAPI_OK && (errors & kTxStalled) != 0) {
            Stop();
            throw SchedulingError("Transmit stalled. Invalid transmit timestamp detected. Txfifo must be "
                                  "restarted to reset this error.");
        }
    }
    const int s = m_LinkStatus;
    // Only these two states follow the cable; others, such as kLinkNoMac, stay until the next
    // Start.
    if (s == kLinkUp || s == kLinkNoCable)
        m_LinkStatus = LinkFromCard();
    return m_LinkStatus;
}

FrameImpl* TxFifo::Impl::GetFrameFromMemPool(int size)
{
    if (!m_Interface)
        throw UsageError("Configure the TxFifo before calling GetFrameFromMemPool");
    FrameImpl* frame = m_Interface->Pool().Take(size);
    // A reused frame could still carry the byte count of its last use.
    frame->m_ValidBytes = 0;
    return frame;
}

// When this throws, the frame has not been queued and remains the caller's.
void TxFifo::Impl::Write(FrameImpl* frame)
{
    if (!m_Started)
        throw UsageError("TxFifo not started");
    if (!m_Queue.Push(frame))
        throw UsageError("TxFifo overflow");
    // Signalled after the push, so that a woken worker finds the frame.
    m_FrameEvent->Set();
}

void TxFifo::Impl::WorkerEntry(void* arg) { static_cast<Impl*>(arg)->Worker(); }

void TxFifo::Impl::Worker()
{
    // The thread may get here before Start has set m_Started.
    if (!m_Started)
        m_StartedEvent->Wait();
    while (m_Started) {
        FrameImpl* frame = m_Queue.Pop();
        if (frame == nullptr) {
            m_FrameEvent->WaitTimeout(kTxEmptyWaitMs);
            continue;
        }
        try {
            bool sent = m_Interface->SendFrame(frame);
            // False from SendFrame means there is no room yet, so the same frame is offered again
            // about every millisecond, which keeps the frames in order. Only a stop breaks this
            // off, and the unsent frame then goes back to the pool.
            while (!sent && m_Started) {
                XpSleep(1);
                sent = m_Interface->SendFrame(frame);
            }
            if (!sent)
                m_Interface->Pool().Return(frame);
        } catch (const std::exception& e) {
            // The interface has the frame back; the refusal is counted and logged.
            m_Refused++;
            Xp::Instance().LogText((std::string("TxFifo: frame refused: ") + e.what() + "\n").c_str());
        }
    }
}

uint32_t TxFifo::Impl::EventEntry(uint32_t event, KvEventArgs* args)
{
    // The context is the this pointer that Start gave to Subscribe.
    if ((event & kTxNetworkChangeMask) != 0 && args != nullptr && args->m_Context != nullptr)
        static_cast<Impl*>(args->m_Context)->OnNetworkChange();
    return 0;
}

// Repeats the address lookup of Start but leaves the MAC and source address in use alone: the
// results go to m_NewDstMac and m_NewSrcIp, for BuildHeaders to copy between packets.
void TxFifo::Impl::OnNetworkChange()
{
    if (!m_IpParsSet || !m_Started)
        return;
    const bool ipv6 = Ipv6();
    uint8_t local[16] = {}, netmask[16] = {}, gateway[16] = {};
    int ifIndex = 0;
    // Null for the port and the socket, as those from Start stay in use. If the lookup fails,
    // sending goes on with the old addresses.
    if (IpPrepareTxAddress(ipv6, m_Mac, m_Ip.VlanId, local, netmask, gateway, m_Ip.DstIp, nullptr, nullptr,
                           &ifIndex) != KVAPI_OK)
        return;
    // The same preference as in Start: the caller's gateway wins.
    if (!TxAllZero(m_Ip.Gateway, ipv6 ? 16 : 4))
        std::memcpy(gateway, m_Ip.Gateway, sizeof gateway);
    std::lock_guard lock(m_RefreshLock);
    m_IfIndex = ifIndex;
    std::memcpy(m_Netmask, netmask, sizeof m_Netmask);
    std::memcpy(m_NextHop, gateway, sizeof m_NextHop);
    uint8_t mac[6] = {};
    if (!ResolveDestinationMac(local, netmask, gateway, mac)) {
        // Stopped on the caller's next operation; the worker ends now.
        m_LinkStatus = kLinkNoMac;
        m_Started = false;
        m_FrameEvent->Set();
        return;
    }
    std::memcpy(m_NewDstMac, mac, sizeof m_NewDstMac);
    std::memcpy(m_NewSrcIp, local, sizeof m_NewSrcIp);
    // Stored last: the release pairs with the acquire in BuildHeaders, which then sees both copies
    // complete.
    m_Refresh.store(true, std::memory_order_release);
}

// Fills mac for the destination itself or for the gateway that leads to it, and returns false when
// no lookup answers. Multicast and broadcast MACs are computed or fixed, so only the remaining
// destinations need a lookup.
bool TxFifo::Impl::ResolveDestinationMac(const uint8_t* local, const uint8_t* netmask, const uint8_t* nextHop,
                                         uint8_t* mac) const
{
    const bool ipv6 = Ipv6();
    const uint8_t* dst = m_Ip.DstIp;
    if (!ipv6 && IpIsMulticastV4(dst)) {
        // Only the low 23 bits of the group address fit: a second octet of 129 becomes 1, and
        // several groups share one MAC.
        const uint8_t m[6] = {0x01, 0x00, 0x5E, uint8_t(dst[1] & 0x7F), dst[2], dst[3]};
        std::memcpy(mac, m, 6);
        return true;
    }
    if (ipv6 && IpIsMulticastV6(dst)) {
        // The fixed prefix 33 33 is followed by the last four bytes of the group address.
        const uint8_t m[6] = {0x33, 0x33, dst[12], dst[13], dst[14], dst[15]};
        std::memcpy(mac, m, 6);
        return true;
    }
    const int n = ipv6 ? 16 : 4;
    // On link when all bits under the mask match; link-local and IPv6 unique-local destinations
    // count as on link whatever the mask says.
    bool onLink = true;
    for (int i = 0; i < n; i++)
        if (((dst[i] ^ local[i]) & netmask[i]) != 0)
            onLink = false;
    const uint8_t linkLocalBroadcast[4] = {169, 254, 255, 255};
    if (!ipv6 && IpIsLinkLocalV4(dst))
        onLink = true;
    if (ipv6 && (IpIsLinkLocalV6(dst) || IpIsUniqueLocalV6(dst)))
        onLink = true;
    // Tested ahead of the lookup, since a broadcast address has no single owner to answer it.
    if (!ipv6 && std::memcmp(dst, linkLocalBroadcast, 4) == 0) {
        std::memset(mac, 0xFF, 6);
        return true;
    }
    if (onLink) {
        if (!ipv6 && IpIsBroadcastForMask(dst, netmask)) {
            std::memset(mac, 0xFF, 6);
            return true;
        }
        return NwResolveMacAddress(local, dst, ipv6, m_IfIndex, mac) == KVAPI_OK;
    }
    // With no gateway from the caller, the route to this very destination is asked for first;
    // nextHop is the fallback if that yields no MAC.
    if (TxAllZero(m_Ip.Gateway, n)) {
        uint8_t hop[16] = {};
        if (NwGetGateway(m_IfIndex, ipv6, 0, 0, dst, hop) == KVAPI_OK && !TxAllZero(hop, n) &&
            NwResolveMacAddress(local, hop, ipv6, m_IfIndex, mac) == KVAPI_OK)
            return true;
    }
    return NwResolveMacAddress(local, nextHop, ipv6, m_IfIndex, mac) == KVAPI_OK;
}

// Writes an 18-byte record header and the Ethernet, IP and UDP headers for rtpLength bytes to
// follow. With p null only the size is returned: 32 + 20 + 8 = 60 for IPv4, 80 for IPv6, and 4
// more with a VLAN tag.
void TxFifo::Impl::BuildHeaders(int& headerBytes, uint8_t* p, int rtpLength, int portOffset)
{
    const bool ipv6 = Ipv6();
    const bool vlan = HasVlan();
    headerBytes = (vlan ? 36 : 32) + (ipv6 ? 40 : 20) + 8;
    if (p == nullptr)
        return;
    // Taken over before any header byte is written, so a packet does not mix old and new
    // addresses.
    if (m_Refresh.load(std::memory_order_acquire)) {
        std::lock_guard lock(m_RefreshLock);
        std::memcpy(m_DstMac, m_NewDstMac, sizeof m_DstMac);
        std::memcpy(m_SrcIp, m_NewSrcIp, sizeof m_SrcIp);
        m_Refresh = false;
    }
    std::memset(p + 2, 0, 16);
    KvWire::NwRecPut16(p, 0, KvWire::NwRecordMarker);
    p[6] = ipv6 ? 5 : 3;
    const uint32_t length = uint32_t(headerBytes + rtpLength) % 65536;
    const uint32_t frame = length & 0x7FF;
    // Length in 8-byte units, padded to m_AlignUnit. A length of 1440 over IPv4 makes 1500 bytes,
    // so 188 units or 1504 bytes; with an align unit of 64, 32 bytes are missing and 4 units are
    // added, giving 192.
    uint32_t units = (frame + 7) / 8;
    const uint32_t u = uint32_t(m_AlignUnit);
    if ((units * 8) % u != 0)
        units += (u - (units * 8) % u) / 8;
    p[2] = uint8_t(units);
    // Length without the record header: 1500 - 18 = 1482.
    uint32_t word = frame - 18;

    uint8_t* eth = p + 18;
    std::memcpy(eth, m_DstMac, 6);
    std::memcpy(eth + 6, m_Mac, 6);
    uint8_t* at = eth + 12;
    if (vlan) {
        at[0] = 0x81;
        at[1] = 0x00;
        // Three bits of priority above twelve of id: priority 5 with id 100 gives 0xA064.
        TxPut16(at + 2, uint32_t(m_Ip.VlanPriority & 7) << 13 | uint32_t(m_Ip.VlanId & 0xFFF));
        at += 4;
    }
    TxPut16(at, ipv6 ? 0x86DD : 0x0800);
    uint8_t* ip = at + 2;
    // Offsets are in 4-byte words, which come out whole because 18 bytes of record header and 14
    // of Ethernet make 32. The IPv4 source address is 12 bytes into its header, so at word 8 + 3 =
    // 11.
    uint32_t sourceWord = uint32_t(ip - p) / 4;
    uint8_t* udp = nullptr;
    if (!ipv6) {
        ip[0] = 0x45;
        ip[1] = uint8_t(m_Ip.Tos);
        // IPv4 counts its own 20-byte header and the UDP header, IPv6 below just the UDP header:
        // 1440 gives 1468 and 1448.
        TxPut16(ip + 2, uint32_t(rtpLength + 28));
        TxPut16(ip + 4, m_IpId++);
        // Don't Fragment, with a fragment offset of 0.
        TxPut16(ip + 6, 0x4000);
        ip[8] = uint8_t(m_Ip.Ttl);
        ip[9] = 17;
        ip[10] = ip[11] = 0;
        std::memcpy(ip + 12, m_SrcIp, 4);
        std::memcpy(ip + 16, m_Ip.DstIp, 4);
        sourceWord += 3;
        udp = ip + 20;
    } else {
        // The traffic class straddles two bytes: 0xB8 gives 0x6B and 0x80.
        ip[0] = uint8_t(0x60 | (uint32_t(m_Ip.Tos) & 0xFF) >> 4);
        ip[1] = uint8_t((m_Ip.Tos & 0x0F) << 4);
        ip[2] = ip[3] = 0;
        TxPut16(ip + 4, uint32_t(rtpLength + 8));
        ip[6] = 17;
        ip[7] = uint8_t(m_Ip.Ttl);
        std::memcpy(ip + 8, m_SrcIp, 16);
        std::memcpy(ip + 24, m_Ip.DstIp, 16);
        sourceWord += 2;
        udp = ip + 40;
    }
    // The word offset of the source address goes above the 11 bits of length: 11 << 11 | 1482 =
    // 24010.
    word |= sourceWord << 11;
    KvWire::NwRecPut16(p, 3, uint16_t(word));
    p[5] = uint8_t((udp - p) / 4);
    TxPut16(udp, m_SrcPort);
    // The mask makes a port plus offset beyond 65535 wrap to 0.
    TxPut16(udp + 2, uint32_t(m_Ip.DstPort + portOffset) & 0xFFFF);
    TxPut16(udp + 4, uint32_t(rtpLength + 8));
    udp[6] = udp[7] = 0;
}

// ---- the public object ----------------------------------------------------------------

TxFifo::TxFifo() : m_Impl(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
TxFifo::~TxFifo() = default;

// Ports count from 1 for callers and from 0 inside.
void TxFifo::Attach(KvDevice* device, int port, int pipeSelection) { m_Impl->Attach(device, port - 1, pipeSelection); }
void TxFifo::Detach() { m_Impl->Detach(); }
void TxFifo::Configure(const VideoTxPars& pars, int alignment, int extraBytes)
{
    // The lambda holds references to the arguments, so it must be run before this call returns;
    // the same goes for the overloads below.
    m_Impl->Configure([&] { return std::make_unique<St2110::VideoTx>(pars, alignment, extraBytes); });
}
void TxFifo::Configure(const VideoTxFmtPars& pars, int alignment, int extraBytes)
{
    m_Impl->Configure([&] { return std::make_unique<St2110::VideoTx>(pars, alignment, extraBytes); });
}
void TxFifo::Configure(const AudioPars& pars, int alignment, int extraBytes)
{
    m_Impl->Configure([&] { return std::make_unique<St2110::AudioTx>(pars, alignment, extraBytes); });
}
void TxFifo::Configure(const RawPars& pars, int alignment, int extraBytes)
{
    m_Impl->Configure([&] { return std::make_unique<St2110::RawTx>(pars, alignment, extraBytes); });
}
void TxFifo::Configure(const St2022TxPars& pars, int alignment, int extraBytes)
{
    m_Impl->Configure([&] { return std::make_unique<St2022::St2022Tx>(pars, alignment, extraBytes); });
}
void TxFifo::SetIpPars(const IpPars& pars) { m_Impl->SetIpPars(pars); }
void TxFifo::SetMaxSize(int frames) { m_Impl->SetMaxSize(frames); }
void TxFifo::SetSharedBufferSize(int bytes) { m_Impl->SetSharedBufferSize(bytes); }
void TxFifo::Clear() { m_Impl->Clear(); }
bool TxFifo::Start() { return m_Impl->Start(); }
void TxFifo::Stop() { m_Impl->Stop(); }
bool TxFifo::IsStarted() const { return m_Impl->IsStarted(); }
bool TxFifo::IsVideoPipe() const { return m_Impl->IsVideoPipe(); }
int TxFifo::GetMaxSize() const { return m_Impl->GetMaxSize(); }
int TxFifo::GetLoad() const { return m_Impl->GetLoad(); }
int TxFifo::GetSharedBufferSize() const { return m_Impl->GetSharedBufferSize(); }
int TxFifo::GetLinkStatus() { return m_Impl->GetLinkStatus(); }
FrameImpl* TxFifo::GetFrameFromMemPool(int size) { return m_Impl->GetFrameFromMemPool(size); }
void TxFifo::Write(FrameImpl* frame) { m_Impl->Write(frame); }
int TxFifo::GetNumFramesSent() const { return m_Impl->GetNumFramesSent(); }

} // namespace Kvapi::AvFifo
