/*
 * Packs transport stream packets or SDI frames into network datagrams, written in place into a
 * transmit ring. SetIpPars checks the parameters, finds source address and destination MAC,
 * configures headers and FEC, and lets Rebuild size and create the ring; Write then fills payloads
 * at the ring's cursor and emits a datagram whenever one is full. Mode, FIFO size and parameters
 * change only while transmit control is idle. Network changes arrive on their own, so
 * OnNetworkEvent just leaves a new source address and a flag under m_SourceLock, and ReResolve
 * takes them over later.
 */
#include "Channel/Ip/IpOutpBase.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "Channel/Base/ChannelEvents.h"
#include "Common/IpNetwork.h"
#include "KvChannelCodes.h"
#include "KvapiIpPars.h"
#include "Xp/Net/IXpSocket.h"
#include "Xp/Net/IpAddress.h"
#include "Xp/Wire/IpTxRing.h"

namespace Kvapi {

using namespace KvWire;

namespace {

// An all-zero address means "not given", which is how SetIpPars recognises an absent gateway.
bool IsZero(const uint8_t* a, int n)
{
    for (int i = 0; i < n; ++i)
        if (a[i] != 0)
            return false;
    return true;
}

// A priority alone also makes a tag: id 0 with priority 3 counts as tagged.
bool HasVlan(int id, int priority) { return id != 0 || priority != 0; }

} // namespace

IpOutpBase::IpOutpBase(int port, const std::atomic<bool>* detaching)
    : OutpChannel(port), m_Detaching(detaching)
{
}

// SetIpPars has IpPrepareTxAddress store the socket in this member, and the channel owns it from
// then on.
IpOutpBase::~IpOutpBase() { delete m_SourceSocket; }

// The event source keeps a pointer to this object, so the subscription has to end before the
// object does; the destructor here does not end it.
KVAPI_RESULT IpOutpBase::SubscribeNetworkEvents(Device* device)
{
    constexpr int kNetworkSubscription = 3;
    return GetChannelEventSource()->Subscribe(kNetworkSubscription, device, kNetworkChangeEvent,
                                              &OnEvent, this, &m_EventSub);
}

void IpOutpBase::UnsubscribeNetworkEvents()
{
    if (m_EventSub != nullptr) {
        GetChannelEventSource()->Unsubscribe(m_EventSub);
        m_EventSub = nullptr;
    }
}

void IpOutpBase::OnEvent(void* context, uint32_t event, int64_t)
{
    static_cast<IpOutpBase*>(context)->OnNetworkEvent(event);
}

// Selects the source address again for the current destination. If that fails, the source in use
// stays as it is.
void IpOutpBase::OnNetworkEvent(uint32_t event)
{
    if ((event & kNetworkChangeEvent) == 0)
        return;
    // What the selection needs is copied under the lock: SetIpPars may run meanwhile.
    Source next;
    uint8_t dst[16];
    bool ipv6;
    int vlan;
    {
        std::lock_guard lock(m_SourceLock);
        // Without parameters there is no destination to select a source for.
        if (!m_ParsSet)
            return;
        next = m_Primary;
        std::memcpy(dst, m_Pars.m_Ip, 16);
        ipv6 = (m_Pars.Flags() & KVAPI_IP_FLAG_IPV6) != 0;
        vlan = m_Pars.m_StreamPars[KVAPI_IPSTREAM_VLANID];
    }
    // The selection runs without the lock. Port and socket are passed as null: the source port
    // chosen by SetIpPars stays, only address, mask, gateway and interface are looked up.
    if (KvapiFailed(IpPrepareTxAddress(ipv6, m_PortMac, vlan, next.m_Address, next.m_Netmask,
                                       next.m_Gateway, dst, nullptr, nullptr,
                                       &next.m_IfIndex)))
        return;
    std::lock_guard lock(m_SourceLock);
    m_PrimaryNext = next;
    m_ReResolve = true;
}

// --- simple operations ------------------------------------------------------------------

KVAPI_RESULT IpOutpBase::GetMaxPendingBytes(int* bytes)
{
    *bytes = m_TpPerIp * m_OutTp - 1;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpBase::GetFifoSize(int* size)
{
    *size = m_FifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpBase::GetMaxFifoSize(int* size)
{
    *size = kMaxFifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpBase::GetDefaultFifoSize(int* size)
{
    *size = kMaxFifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpBase::GetTsRateBps(int* bps)
{
    *bps = m_TsRate;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpBase::GetTxControl(int* control)
{
    *control = m_TxControl;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpBase::GetTxMode(int* mode, int*)
{
    *mode = m_TxMode;
    return KVAPI_OK;
}

// Takes effect in JitteredTime, and only when both values are above 0. A higher exponent crowds
// the delays towards zero.
KVAPI_RESULT IpOutpBase::SetTxJitter(int maxMs, int exponent)
{
    m_JitterMs = maxMs;
    m_JitterExp = exponent;
    // The channel's own generator: other channels and the application keep theirs.
    m_Random.seed(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpBase::SetTxPacketDrop(int media, int rowFec, int columnFec)
{
    m_DropMedia = media;
    m_DropRow = rowFec;
    m_DropColumn = columnFec;
    return KVAPI_OK;
}

// 0 is accepted here, but Write then refuses transport streams and SDI with KVAPI_E_NO_TSRATE. The
// intervals are recomputed only when the rate changes.
KVAPI_RESULT IpOutpBase::SetTsRateBps(int bps)
{
    if (bps < 0 || bps > 999999999)
        return KVAPI_E_INVALID_RATE;
    if (bps != m_TsRate) {
        m_TsRate = bps;
        UpdateIntervals();
    }
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpBase::GetIpPars(IpPars* pars)
{
    *pars = m_Pars;
    return KVAPI_OK;
}

// --- modes, FIFO size and geometry ------------------------------------------------------

KVAPI_RESULT IpOutpBase::SetTxMode(int mode, int)
{
    // Setting the current mode again succeeds even while sending; a real change needs idle
    // transmit control.
    if (mode == m_TxMode)
        return KVAPI_OK;
    if (m_TxControl != KVAPI_TXCTRL_IDLE)
        return KVAPI_E_IN_USE;
    // m_InTp is the packet size taken from the caller, m_OutTp the size put into the datagram, and
    // PackTs copies the smaller of the two. SDI is not cut into packets, so its mode leaves both
    // alone.
    switch (mode) {
    case KVAPI_TXMODE_188: m_InTp = 188, m_OutTp = 188; break;
    case KVAPI_TXMODE_204: m_InTp = 204, m_OutTp = 204; break;
    case KVAPI_TXMODE_ADD16: m_InTp = 188, m_OutTp = 204; break;
    case KVAPI_TXMODE_MIN16: m_InTp = 204, m_OutTp = 188; break;
    case KVAPI_TXMODE_RAWETH: m_InTp = 188, m_OutTp = 204; break;
    case KVAPI_TXMODE_ST2022_6: break;
    default: return KVAPI_E_NOT_SUPPORTED;
    }
    m_Sdi = mode == KVAPI_TXMODE_ST2022_6;
    if (m_Sdi)
        m_TsRate = 270000000;
    m_TxMode = mode;
    // Raw mode needs no IP parameters, so its ring is made right here. The other modes rebuild an
    // existing ring, or wait for SetIpPars to make the first one.
    if (mode == KVAPI_TXMODE_RAWETH || RingExists())
        return Rebuild();
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpBase::SetFifoSize(int size)
{
    if (m_TxControl != KVAPI_TXCTRL_IDLE)
        return KVAPI_E_IN_USE;
    if (size == m_FifoSize)
        return KVAPI_OK;
    m_FifoSize = size;
    return RingExists() ? Rebuild() : KVAPI_OK;
}

// Seven packets of 188 bytes give 1316; an SDI datagram has a fixed payload.
int IpOutpBase::PayloadBytes() const
{
    return m_Sdi ? IpTx::kSdiPayload : m_TpPerIp * m_OutTp;
}

// Replaces the ring after a change of mode, size or parameters. The callers here have checked that
// transmit control is idle, as the old ring is released before the new one exists.
KVAPI_RESULT IpOutpBase::Rebuild()
{
    ReleaseRing();
    KVAPI_RESULT r = ComputeGeometry();
    if (!KvapiFailed(r))
        r = CreateRing();
    if (KvapiFailed(r)) {
        // Without a ring nothing can be sent: the parameters must be given again.
        std::lock_guard lock(m_SourceLock);
        m_ParsSet = false;
        return r;
    }
    m_FecFrame.assign(size_t(kIpTxMaxEntry) + 64, 0);
    ResetBookkeeping();
    UpdateIntervals();
    return KVAPI_OK;
}

// Needs m_Sdi, m_TpPerIp and m_OutTp in their new state, because the protected length is derived
// from them. A matrix that m_Fec refuses ends as KVAPI_E_INVALID_ARG.
KVAPI_RESULT IpOutpBase::ConfigureFec()
{
    const int mode = m_Pars.m_Pars[KVAPI_IPPAR_FECMODE];
    if (mode == KVAPI_IP_FEC_OFF) {
        m_Fec.Configure(0, 0, 0, false, 188);
        return KVAPI_OK;
    }
    // The protected length follows the transmit mode: 7 packets of 204 bytes do not fit.
    const int protectedBytes = m_Sdi ? IpTx::kSdiProtected : m_TpPerIp * m_OutTp;
    return m_Fec.Configure(mode, m_Pars.m_Pars[KVAPI_IPPAR_FECNUMCOLS], m_Pars.m_Pars[KVAPI_IPPAR_FECNUMROWS],
                           m_Sdi, protectedBytes)
               ? KVAPI_OK
               : KVAPI_E_INVALID_ARG;
}

// Derives slots, frame size and ring size from FIFO size, mode and parameters. m_Format must be
// configured already, since the header length comes from it.
KVAPI_RESULT IpOutpBase::ComputeGeometry()
{
    m_Payload = PayloadBytes();
    // The FIFO size in payloads, rounded up, plus two: 1316000 bytes at 1316 each give 1315999 /
    // 1316 = 999, plus 3 = 1002 slots. A size of 0 still gives 3.
    m_Slots = uint32_t(std::max(m_FifoSize - 1, 0)) / uint32_t(m_Payload) + 3;
    if (m_TxMode == KVAPI_TXMODE_RAWETH) {
        {
            // Raw frames carry their own addressing: the stream's parameters are gone.
            std::lock_guard lock(m_SourceLock);
            m_Pars.Clear();
            m_ParsSet = false;
        }
        m_Fec.Configure(0, 0, 0, false, 188);
        m_TpPerIp = 7;
        m_HeaderBytes = 0;
        // Raw frames differ in length, so a slot is counted with the largest entry.
        m_FrameSize = int(kIpTxMaxEntry);
        m_EntryFill = 0;
        m_RingSize = m_Slots * kIpTxMaxEntry;
        return KVAPI_OK;
    }
    if (const KVAPI_RESULT r = ConfigureFec(); KvapiFailed(r))
        return r;
    m_HeaderBytes = int(DescriptorBytes()) + m_Format.HeaderBytes(IpTxKind::Media);
    m_FrameSize = m_HeaderBytes + m_Payload;
    // The bytes that bring an entry from its frame size up to the size FilledEntryBytes gives for
    // it.
    m_EntryFill = int(FilledEntryBytes(uint32_t(m_FrameSize))) - m_FrameSize;
    const uint32_t filled = uint32_t(m_FrameSize + m_EntryFill);
    m_RingSize = m_Slots * filled;
    if (m_Fec.Enabled()) {
        const uint64_t L = uint64_t(m_Pars.m_Pars[KVAPI_IPPAR_FECNUMCOLS]);
        const uint64_t D = uint64_t(m_Pars.m_Pars[KVAPI_IPPAR_FECNUMROWS]);
        // A matrix of D * L media packets adds D row and L column packets. With L = 10, D = 5 and
        // 1002 slots that is 1002 * 15 / 50 + 1 = 301 FEC entries. q cannot be 0, because
        // SetIpPars refuses FEC with both dimensions 0.
        const uint64_t q = D == 0 ? L : L == 0 ? D : D * L;
        m_RingSize += uint32_t((uint64_t(m_Slots) * (D + L) / q + 1) * (filled + 16));
    }
    // The ring always holds the room kept free and the largest entry at its end. Held
    // output never drains: a write of the FIFO size must fit beside them, or it would wait
    // for room for ever.
    m_RingSize = std::max(m_RingSize, 2 * kRoom + kIpTxMaxEntry);
    m_RingSize = uint32_t(std::max<int64_t>(m_RingSize, HeldRingBytes() + kRoom + kIpTxMaxEntry + 8));
    return KVAPI_OK;
}

// Takes the longer of the row and column headers, so the result covers both kinds.
uint32_t IpOutpBase::FecEntryBytes() const
{
    const int header = std::max(m_Format.HeaderBytes(IpTxKind::Row), m_Format.HeaderBytes(IpTxKind::Column));
    const int protectedBytes = m_Sdi ? IpTx::kSdiProtected : m_Payload;
    return FilledEntryBytes(DescriptorBytes() + uint32_t(header + IpTx::kFecHeader + protectedBytes));
}

// Ring bytes that one full FIFO takes up while output is held and nothing leaves the ring.
int64_t IpOutpBase::HeldRingBytes() const
{
    // The ring holds descriptors, headers, fill and FEC entries, the FIFO size counts the
    // caller's bytes: TS packets of the input size, packed into datagrams.
    int64_t media;
    if (m_Sdi || m_TxMode == KVAPI_TXMODE_RAWETH) {
        const int64_t payload = std::max(m_Payload, 1);
        media = (int64_t(m_FifoSize) + payload - 1) / payload;
    } else {
        // Both divisions round up: 100000 bytes at 188 are 532 packets, and at seven per datagram
        // 76 datagrams. m_InTp is used because the FIFO size counts the bytes before packets are
        // shortened or lengthened.
        const int64_t packets = (int64_t(m_FifoSize) + m_InTp - 1) / m_InTp;
        const int64_t perDatagram = std::max(m_TpPerIp, 1);
        media = (packets + perDatagram - 1) / perDatagram;
    }
    int64_t bytes = media * (m_FrameSize + m_EntryFill);
    if (m_Fec.Enabled()) {
        const int64_t L = m_Pars.m_Pars[KVAPI_IPPAR_FECNUMCOLS], D = m_Pars.m_Pars[KVAPI_IPPAR_FECNUMROWS];
        // 76 datagrams with L = 10 and D = 5 count as 8 plus 16 FEC entries; the added ones cover
        // a matrix that is not complete.
        const int64_t fec = (L > 0 ? media / L + 1 : 0) + (D > 0 ? media / D + 1 : 0);
        bytes += fec * FecEntryBytes();
    }
    return bytes;
}

// --- IP parameters ----------------------------------------------------------------------

KVAPI_RESULT IpOutpBase::SetIpPars(const IpPars* in)
{
    // Checks come first, then the lookups of addresses, then storing and building. Addresses are
    // collected in local sources, so a failed lookup leaves the stored parameters and sources as
    // they were.
    if (in == nullptr)
        return KVAPI_E_INVALID_ARG;
    const IpPars& p = *in;
    if (m_TxControl != KVAPI_TXCTRL_IDLE)
        return KVAPI_E_IN_USE;
    const int std = p.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD];
    const int protocol = p.m_Pars[KVAPI_IPPAR_PROTOCOL];
    if (!AcceptsVideoStandard(std))
        return KVAPI_E_INVALID_VIDSTD;
    uint32_t sdiFrame = 0;
    if (std != 0) {
        // m_Sdi and the rate change before the remaining checks. If a later one refuses the call,
        // CheckReadyToSend compares m_Sdi with the stored standard.
        m_Sdi = true;
        m_TsRate = 270000000;
        if (protocol != KVAPI_IP_PROTO_RTP)
            return KVAPI_E_INVALID_PROTOCOL;
        if (const KVAPI_RESULT r = SdiFrameBytes(std, &sdiFrame); KvapiFailed(r))
            return r;
    } else {
        m_Sdi = false;
        const int tps = p.m_Pars[KVAPI_IPPAR_NUMTPPERIP];
        if (tps < 1 || tps > 7)
            return KVAPI_E_INVALID_ARG;
        if (protocol != KVAPI_IP_PROTO_UDP && protocol != KVAPI_IP_PROTO_RTP)
            return KVAPI_E_INVALID_PROTOCOL;
    }
    const int mode = p.m_Pars[KVAPI_IPPAR_MODE];
    if (mode != KVAPI_IP_MODE_SINGLE && !(mode == KVAPI_IP_MODE_PAIR && m_PairCapable))
        return KVAPI_E_INVALID_MODE;
    const int flags = p.Flags();
    if ((flags & KVAPI_IP_FLAG_SRCPORT) != 0 && p.m_SrcFlt.empty())
        return KVAPI_E_INVALID_FLAGS;
    const int vlanId = p.m_StreamPars[KVAPI_IPSTREAM_VLANID], vlanPrio = p.m_StreamPars[KVAPI_IPSTREAM_VLANPRIORITY];
    const bool ipv6 = (flags & KVAPI_IP_FLAG_IPV6) != 0;
    if (mode == KVAPI_IP_MODE_PAIR) {
        // The second stream of a pair goes out on Port() + 1, so a pair starts at an even port,
        // for example 2 with 3.
        if (Port() % 2 != 0)
            return KVAPI_E_INVALID_MODE;
        if (const KVAPI_RESULT r = CheckPair(p, ipv6); KvapiFailed(r))
            return r;
        // Both streams are tagged or neither is; their ids and priorities may differ.
        if (HasVlan(vlanId, vlanPrio) !=
            HasVlan(p.m_Pars[KVAPI_IPPAR_VLANID2], p.m_Pars[KVAPI_IPPAR_VLANPRIORITY2]))
            return KVAPI_E_INVALID_ARG;
    }
    if ((flags & ~(KVAPI_IP_FLAG_IPV6 | KVAPI_IP_FLAG_SRCPORT)) != 0)
        return KVAPI_E_INVALID_FLAGS;
    if (p.m_Pars[KVAPI_IPPAR_DIFFSERV] < 0 || p.m_Pars[KVAPI_IPPAR_DIFFSERV] > 255)
        return KVAPI_E_INVALID_DIFFSERV;
    const int fecMode = p.m_Pars[KVAPI_IPPAR_FECMODE];
    const int cols = p.m_Pars[KVAPI_IPPAR_FECNUMCOLS], rows = p.m_Pars[KVAPI_IPPAR_FECNUMROWS];
    if (fecMode != 0) {
        if (fecMode < 1 || fecMode > 4)
            return KVAPI_E_INVALID_FECMODE;
        if (protocol != KVAPI_IP_PROTO_RTP)
            return KVAPI_E_INVALID_PROTOCOL;
        // Columns and rows beyond what the 16-bit packet index can address are refused.
        if (cols < 0 || rows < 0 || (cols == 0 && rows == 0) || (cols == 1 && rows != 0) ||
            cols > IpTxFec::kMaxColumns || rows > IpTxFec::kMaxColumns)
            return KVAPI_E_INVALID_FEC_MATRIX;
    }
    const int ttl = p.m_Pars[KVAPI_IPPAR_TIMETOLIVE];
    if (ttl < 0 || ttl > 255)
        return KVAPI_E_INVALID_ARG;
    if (ipv6 && !NwIsIpv6Supported())
        return KVAPI_E_IPV6_NOT_SUPPORTED;
    if (p.m_ExtraPars[KVAPI_IPPROFILE_PROFILE] != 0)
        return KVAPI_E_INVALID_PROFILE;

    bool up = false;
    if (const KVAPI_RESULT r = LinkStatus(Port(), &up); KvapiFailed(r))
        return r;
    if (!up)
        return KVAPI_E_NO_LINK;

    Source primary;
    uint16_t srcPort = 0;
    if (const KVAPI_RESULT r = IpPrepareTxAddress(ipv6, m_PortMac, vlanId, primary.m_Address,
                                                  primary.m_Netmask, primary.m_Gateway, p.m_Ip,
                                                  &srcPort, &m_SourceSocket, &primary.m_IfIndex);
        KvapiFailed(r))
        return r;
    // A gateway from the caller replaces the one found on the host, and also keeps
    // ResolveDestination from asking the routing table.
    const bool gatewayGiven = !IsZero(p.m_Gateway, ipv6 ? 16 : 4);
    if (gatewayGiven)
        std::memcpy(primary.m_Gateway, p.m_Gateway, 16);

    Source pair;
    if (mode == KVAPI_IP_MODE_PAIR) {
        if (const KVAPI_RESULT r = PreparePair(p, ipv6, pair); KvapiFailed(r))
            return r;
        if (!IsZero(p.m_Gateway2, ipv6 ? 16 : 4))
            std::memcpy(pair.m_Gateway, p.m_Gateway2, 16);
    }
    // The list has an entry here: the flag with an empty list was refused above.
    if ((flags & KVAPI_IP_FLAG_SRCPORT) != 0)
        srcPort = p.m_SrcFlt.front().m_Port;

    IpPars copy = p;
    SrcFltEntry own{};
    std::memcpy(own.m_Ip, primary.m_Address, 16);
    own.m_Port = srcPort;
    // The stored filter list is replaced by the address and port really sent from, so GetIpPars
    // reports those.
    copy.m_SrcFlt.assign(1, own);
    if (mode == KVAPI_IP_MODE_PAIR) {
        SrcFltEntry second{};
        std::memcpy(second.m_Ip, pair.m_Address, 16);
        second.m_Port = srcPort;
        copy.m_SrcFlt2.assign(1, second);
    }

    if (const KVAPI_RESULT r = ResolveDestination(Port(), ipv6, p.m_Ip, gatewayGiven, primary);
        KvapiFailed(r))
        return r;
    if (mode == KVAPI_IP_MODE_PAIR) {
        const bool pairGateway = !IsZero(p.m_Gateway2, ipv6 ? 16 : 4);
        if (const KVAPI_RESULT r = ResolveDestination(Port() + 1, ipv6, p.m_Ip2, pairGateway, pair);
            KvapiFailed(r))
            return r;
    }

    const bool multicast = IpIsMulticast(ipv6, p.m_Ip);
    copy.m_Pars[KVAPI_IPPAR_TIMETOLIVE] = IpDefaultTtl(ttl, multicast);
    if (!m_Sdi)
        m_TpPerIp = p.m_Pars[KVAPI_IPPAR_NUMTPPERIP];
    m_SdiFrameBytes = sdiFrame;
    m_GatewayGiven = gatewayGiven;
    {
        // OnNetworkEvent reads these fields under the same lock. Clearing m_ReResolve discards an
        // address change that was worked out for the previous destination.
        std::lock_guard lock(m_SourceLock);
        m_Pars = copy;
        m_Primary = primary;
        m_Pair = pair;
        m_ReResolve = false;
        m_ParsSet = false;  // set again once the frames are configured
    }

    IpTxStream s;
    std::memcpy(s.m_DstMac, primary.m_DstMac, 6);
    std::memcpy(s.m_SrcMac, m_PortMac, 6);
    s.m_VlanId = vlanId;
    s.m_VlanPriority = vlanPrio;
    s.m_Ipv6 = ipv6;
    std::memcpy(s.m_SrcIp, primary.m_Address, 16);
    std::memcpy(s.m_DstIp, p.m_Ip, 16);
    s.m_SrcPort = srcPort;
    s.m_DstPort = p.m_Port;
    s.m_Ttl = uint8_t(copy.m_Pars[KVAPI_IPPAR_TIMETOLIVE]);
    s.m_DiffServ = uint8_t(p.m_Pars[KVAPI_IPPAR_DIFFSERV]);
    s.m_Rtp = protocol == KVAPI_IP_PROTO_RTP;
    s.m_Sdi = m_Sdi;
    s.m_VideoStandard = std;
    s.m_FecMode = fecMode;
    s.m_FecColumns = cols;
    s.m_FecRows = rows;
    s.m_SsrcChannel = SsrcChannel();
    s.m_CardChecksums = m_CardChecksums;
    m_Format.Configure(s);
    m_Format.ResetCounters();
    if (const KVAPI_RESULT r = ConfigureFec(); KvapiFailed(r))
        return r;
    {
        std::lock_guard lock(m_SourceLock);
        // Set before Rebuild, because Rebuild clears it again when no ring can be made.
        m_ParsSet = true;
    }

    if (const KVAPI_RESULT r = Rebuild(); KvapiFailed(r))
        return r;
    return CommitIpPars(pair);
}

// Finds the destination MAC in the order multicast, broadcast, host on the same network, gateway.
// The first two follow from the address alone, so they need neither a link nor an answer from the
// network.
KVAPI_RESULT IpOutpBase::ResolveDestination(int port, bool ipv6, const uint8_t* dst,
                                            bool gatewayGiven, Source& src)
{
    if (IpMulticastMac(ipv6, dst, src.m_DstMac))
        return KVAPI_OK;
    const bool onLink = IpIsOnLink(ipv6, src.m_Address, src.m_Netmask, dst);
    if (!ipv6 && IpIsBroadcastV4(dst, src.m_Netmask, onLink)) {
        std::memset(src.m_DstMac, 0xFF, 6);
        return KVAPI_OK;
    }
    bool up = false;
    if (const KVAPI_RESULT r = LinkStatus(port, &up); KvapiFailed(r))
        return r;
    if (!up)
        return KVAPI_E_NO_LINK;
    if (onLink)
        return NwResolveMacAddress(src.m_Address, dst, ipv6, src.m_IfIndex, src.m_DstMac);
    // Without a gateway from the caller, the route to this very destination is tried first. If
    // there is none, or its gateway does not answer, the gateway already in src is used.
    if (!gatewayGiven) {
        uint8_t routed[16] = {};
        if (!KvapiFailed(NwGetGateway(src.m_IfIndex, ipv6, 0, 0, dst, routed)) &&
            !IsZero(routed, ipv6 ? 16 : 4) &&
            !KvapiFailed(NwResolveMacAddress(src.m_Address, routed, ipv6, src.m_IfIndex,
                                             src.m_DstMac)))
            return KVAPI_OK;
    }
    return NwResolveMacAddress(src.m_Address, src.m_Gateway, ipv6, src.m_IfIndex, src.m_DstMac);
}

// Takes over the source that OnNetworkEvent left in m_PrimaryNext and asks for a new destination
// MAC only where the old one may no longer fit.
void IpOutpBase::ReResolve()
{
    m_ReResolve = false;
    const bool ipv6 = m_Format.Stream().m_Ipv6;
    Source& cur = m_Primary;
    Source next = m_PrimaryNext;
    const uint8_t* dst = m_Pars.m_Ip;
    const int n = ipv6 ? 16 : 4;
    const bool multicast = IpIsMulticast(ipv6, dst);
    // A null mac keeps the present destination MAC. The gateway is not taken over, so m_Primary
    // keeps the one it has; the format is configured again so that the headers carry the new
    // values.
    auto takeOver = [&](const uint8_t* mac) {
        std::memcpy(cur.m_Address, next.m_Address, 16);
        std::memcpy(cur.m_Netmask, next.m_Netmask, 16);
        cur.m_IfIndex = next.m_IfIndex;
        if (mac != nullptr)
            std::memcpy(cur.m_DstMac, mac, 6);
        IpTxStream& s = m_Format.MutableStream();
        std::memcpy(s.m_SrcIp, cur.m_Address, 16);
        std::memcpy(s.m_DstMac, cur.m_DstMac, 6);
        m_Format.Configure(s);
    };
    // This MAC depends on the destination alone, so a new source address does not change it.
    if (multicast || (!ipv6 && IpIsLinkLocalBroadcastV4(dst))) {
        takeOver(nullptr);
        return;
    }
    if (std::memcmp(cur.m_Address, next.m_Address, size_t(n)) == 0 &&
        std::memcmp(cur.m_Netmask, next.m_Netmask, size_t(n)) == 0)
        return;
    const bool wasOn = IpIsOnLink(ipv6, cur.m_Address, cur.m_Netmask, dst);
    const bool isOn = IpIsOnLink(ipv6, next.m_Address, next.m_Netmask, dst);
    // The destination is still reached the same way, directly or through the gateway, so the MAC
    // in use stays right.
    if (wasOn == isOn) {
        takeOver(nullptr);
        return;
    }
    if (!ipv6 && isOn && std::memcmp(cur.m_Netmask, next.m_Netmask, 4) != 0 &&
        IpIsBroadcastForMask(dst, cur.m_Netmask)) {
        const uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        takeOver(all);
        return;
    }
    bool up = false;
    uint8_t mac[6];
    // A destination that has come onto the link is asked for itself; one that has left it is
    // reached through the gateway.
    const uint8_t* target = isOn ? dst : cur.m_Gateway;
    if (KvapiFailed(LinkStatus(Port(), &up)) || !up ||
        KvapiFailed(NwResolveMacAddress(next.m_Address, target, ipv6, next.m_IfIndex, mac))) {
        m_ReResolve = true;  // keep the old values and try again with the next frame
        return;
    }
    takeOver(mac);
}

// --- timing -----------------------------------------------------------------------------

IpOutpBase::TimeLine IpOutpBase::JitteredTime(bool fec, uint64_t unitsPerMs)
{
    // Time stamp of a datagram: the media time plus a random delay, plus half an interval for some
    // FEC packets, then kept from running backwards. Times are whole ticks with a 32-bit fraction.
    TimeLine c = m_MediaTime;
    const uint64_t jitterSpan = uint64_t(m_JitterMs) * unitsPerMs;
    if (m_JitterMs > 0 && m_JitterExp > 0) {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(m_Random);
        // With 10 ms, 1000 units per ms and exponent 2, a draw of 0.5 gives 0.25 * 10000 = 2500
        // units.
        const double delay = std::pow(u, m_JitterExp) * double(jitterSpan);
        // A delay of 2^32 time units or more has no 32.32 form: it is dropped.
        if (delay < 4294967296.0)
            c.Add(uint64_t(delay * 4294967296.0));
    }
    if (fec) {
        const int mode = m_Pars.m_Pars[KVAPI_IPPAR_FECMODE];
        // In these two modes FEC packets are sent halfway between two media datagrams.
        if (mode == KVAPI_IP_FEC_STAGGERED || mode == KVAPI_IP_FEC_ALIGNED)
            c.Add(m_DgInterval / 2);
    }
    if (m_JitterMs > 0) {
        const TimeLine& last = m_LastStamped;
        const bool earlier = c.m_Ticks < last.m_Ticks || (c.m_Ticks == last.m_Ticks && c.m_Frac < last.m_Frac);
        // A datagram drawn earlier than the one before it gets that one's time, so order is kept:
        // after 5000, a time of 4200 becomes 5000. A step back larger than jitter and two
        // intervals can explain is let through unchanged. The shift takes the whole units out of
        // the 32.32 interval.
        if (earlier && last.m_Ticks - c.m_Ticks < jitterSpan + 2 * (m_DgInterval >> 32) + 2)
            c = last;
        m_LastStamped = c;
    }
    return c;
}

// --- datagrams --------------------------------------------------------------------------

KVAPI_RESULT IpOutpBase::FeedFec(const uint8_t* payload, bool dropped)
{
    // Hands a datagram to the FEC calculation and emits the FEC packets it completes. The headers
    // lie directly in front of the payload in the ring, so they are found by stepping back; for
    // SDI the protected data begins with the HBRMT header.
    if (!m_Fec.Enabled())
        return KVAPI_OK;
    const uint8_t* rtp = payload - IpTx::kRtp - (m_Sdi ? IpTx::kHbrmt : 0);
    const uint8_t* protectedData = m_Sdi ? payload - IpTx::kHbrmt : payload;
    KVAPI_RESULT fecResult = KVAPI_OK;
    std::vector<uint8_t> copy;
    if (dropped) {
        // The next FEC entry may land where the dropped packet lies.
        copy.assign(rtp, payload + m_Payload);
        rtp = copy.data();
        // What follows the RTP header is the HBRMT header for SDI and the payload otherwise, so
        // one offset serves both.
        protectedData = copy.data() + IpTx::kRtp;
    }
    m_Fec.Add(rtp, protectedData, [&](IpTxKind kind, const uint8_t* p, int n) {
        // The callback cannot stop Add, so the first error is kept and further packets are not
        // emitted.
        if (!KvapiFailed(fecResult))
            fecResult = EmitFec(kind, p, n);
    });
    return fecResult;
}

// Moves in and count past what it has used and leaves fewer than m_InTp bytes to the caller. Bytes
// that do not start with 0x47 are skipped one at a time until a packet start is found.
KVAPI_RESULT IpOutpBase::PackTs(const uint8_t*& in, int& count)
{
    while (count >= m_InTp) {
        if (*in != 0x47) {
            ++in;
            --count;
            continue;
        }
        uint8_t* at = PayloadCursor();
        // From 204 to 188 this leaves out the last 16 bytes; the input pointer still moves by the
        // full m_InTp.
        std::memcpy(at, in, size_t(std::min(m_InTp, m_OutTp)));
        if (m_TxMode == 20)
            std::memset(at + 188, 0, 16);
        in += m_InTp;
        count -= m_InTp;
        m_WritePos += uint32_t(m_OutTp);
        // Packets are written straight into the datagram being built, which may stay partly filled
        // between calls until m_TpPerIp packets are in.
        if (++m_TpInDatagram == m_TpPerIp) {
            m_TpInDatagram = 0;
            if (const KVAPI_RESULT r = EmitDatagram(); KvapiFailed(r))
                return r;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpBase::CheckReadyToSend()
{
    if (m_TxMode != KVAPI_TXMODE_RAWETH) {
        if (!ParsSet())
            return KVAPI_E_NO_IPPARS;
        // SetTxMode, or a SetIpPars call that was refused, can change m_Sdi while the stored
        // parameters stay. Sending is refused until both agree again.
        if (m_Sdi != (m_Pars.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD] != 0))
            return KVAPI_E_INVALID_VIDSTD;
    }
    return RingExists() ? KVAPI_OK : KVAPI_E_NO_IPPARS;
}

KVAPI_RESULT IpOutpBase::Write(const uint8_t* buffer, int count)
{
    if (m_TxControl == KVAPI_TXCTRL_IDLE)
        return KVAPI_E_IDLE;
    // Raw frames branch off before the checks for ring and rate, which apply to the other modes.
    if (m_TxMode == KVAPI_TXMODE_RAWETH)
        return WriteRaw(buffer, count);
    if (!RingExists())
        return KVAPI_E_NO_IPPARS;
    if (m_TsRate == 0)
        return KVAPI_E_NO_TSRATE;
    // Held output never drains: more than the FIFO holds would wait for ever.
    if (m_TxControl == KVAPI_TXCTRL_HOLD && count > m_FifoSize)
        return KVAPI_E_INVALID_SIZE;
    if (m_Sdi)
        return WriteSdiFrames(buffer, count);
    return WriteTs(buffer, count);
}

KVAPI_RESULT IpOutpBase::WriteSdiFrames(const uint8_t* buffer, int count)
{
    if (m_TxControl == KVAPI_TXCTRL_IDLE)
        return KVAPI_E_IDLE;
    if (!ParsSet() || !m_Sdi || !RingExists())
        return KVAPI_E_NO_IPPARS;
    return SendSdiFrames(buffer, count, m_SdiFrameBytes, SdiSyncBytes());
}

// Cuts the caller's bytes into packets whatever the size of the writes, and keeps an incomplete
// last packet in m_Pending for the next call.
KVAPI_RESULT IpOutpBase::WriteTs(const uint8_t* buffer, int count)
{
    if (buffer == nullptr || count < 0)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = WaitForSpace(); KvapiFailed(r))
        return r;
    const uint8_t* in = buffer;
    if (m_PendingBytes > 0) {
        const int lack = m_InTp - m_PendingBytes;
        // A packet completed exactly here waits too: 100 bytes pending and 88 written make 188,
        // which go out with the next write, where lack is 0.
        if (count <= lack) {
            std::memcpy(m_Pending + m_PendingBytes, in, size_t(count));
            m_PendingBytes += count;
            return KVAPI_OK;
        }
        std::memcpy(m_Pending + m_PendingBytes, in, size_t(lack));
        in += lack;
        count -= lack;
        m_PendingBytes = 0;
        // PackTs moves the pointer and count it is given, so it gets local ones. m_Pending starts
        // with 0x47, so the packet is used up whole.
        const uint8_t* p = m_Pending;
        int n = m_InTp;
        if (const KVAPI_RESULT r = PackTs(p, n); KvapiFailed(r))
            return r;
    }
    while (count > 0 && *in != 0x47) {
        ++in;
        --count;
    }
    if (const KVAPI_RESULT r = PackTs(in, count); KvapiFailed(r))
        return r;
    // PackTs stops below one packet and does not search that rest. Trimming it to a 0x47 makes
    // m_Pending start with a packet: 1000 bytes at 188 leave 60 pending.
    while (count > 0 && *in != 0x47) {
        ++in;
        --count;
    }
    std::memcpy(m_Pending, in, size_t(count));
    m_PendingBytes = count;
    return KVAPI_OK;
}

// Takes whole frames only. They are checked one after the other, so when a later frame has a bad
// start, the frames before it have already been emitted.
KVAPI_RESULT IpOutpBase::SendSdiFrames(const uint8_t* buffer, int count, uint32_t frame,
                                       int syncBytes)
{
    static constexpr uint8_t kSync[3] = {0xFF, 0x03, 0x00};
    if (count < 0 || frame == 0 || uint32_t(count) % frame != 0)
        return KVAPI_E_INVALID_SIZE;
    if (buffer == nullptr && count != 0)
        return KVAPI_E_INVALID_ARG;
    for (int f = 0; f < count / int(frame); ++f) {
        const uint8_t* src = buffer + size_t(f) * frame;
        // At most 3 bytes are compared, and with syncBytes 0 none are.
        if (std::memcmp(src, kSync, size_t(std::min(syncBytes, 3))) != 0)
            return KVAPI_E_OUT_OF_SYNC;
        for (uint32_t off = 0; off < frame; off += IpTx::kSdiPayload) {
            // Room is waited for before each datagram, as a frame is spread over several of them.
            if (const KVAPI_RESULT r = WaitForSpace(); KvapiFailed(r))
                return r;
            // Each frame is converted on its own: nothing is read past it or carried over.
            SdiRepackRange(src, frame, off, IpTx::kSdiPayload, PayloadCursor());
            // Set before the datagram is emitted, so that it applies to this one. A frame of 2.5
            // payloads has three datagrams, and only the third reaches the end. The mark is
            // cleared after the loop, before the next frame begins.
            m_Format.SetEndOfFrame(off + IpTx::kSdiPayload >= frame);
            if (const KVAPI_RESULT r = EmitDatagram(); KvapiFailed(r))
                return r;
        }
        m_Format.SetEndOfFrame(false);
        m_Format.NextFrame();
    }
    return KVAPI_OK;
}

} // namespace Kvapi
