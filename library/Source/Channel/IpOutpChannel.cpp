/*
 * Sends transport stream packets, SDI frames or ready-made raw frames over an IP port by placing
 * time-stamped entries in a ring that the driver reads. SetIpPars checks the parameters, finds
 * addresses and MACs and has Rebuild size and create the ring; SetTxControl then moves from idle
 * (1) to hold (2) or send (3), which Write needs. Written data goes straight to its final place in
 * the ring; once a datagram is full, EmitDatagram adds headers and descriptor, publishes it and
 * feeds the FEC. After each published entry WaitForSpace holds the writer until the next one fits.
 * Network events arrive through a callback, so m_SourceLock guards the stream parameters shared
 * with it, and the write path applies the change.
 */
#include "Channel/IpOutpChannel.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "Channel/ChannelEvents.h"
#include "Common/IpNetwork.h"
#include "Common/IpParsFields.h"
#include "Device/Device.h"
#include "Device/IKvHal.h"
#include "Device/IKvHalInt.h"
#include "KvapiVidStd.h"
#include "Xp/IXpSocket.h"
#include "Xp/IpAddress.h"
#include "Xp/Wire/IpTxRing.h"
#include "Xp/XpFunctions.h"

namespace Kvapi {

using namespace KvWire;
namespace F = IpParsField;

namespace {

constexpr int kSubNetwork = 3;
constexpr uint32_t kRoom = 3292;  // two largest entries stay free
constexpr uint16_t kRawTag = 0x4BA0;
constexpr int kMaxRawFrame = 1614;

// Ring words are read and written with memcpy, which works at any alignment and breaks no aliasing
// rule. The byte order is the host's.
uint32_t Get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void Set32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
// Rounds up to a multiple of 4: 1501 gives 1504, and 1504 stays 1504. Entries in the ring start on
// such offsets.
uint32_t Up4(uint32_t v) { return (v + 3) & ~3u; }

bool IsZero(const uint8_t* a, int n)
{
    for (int i = 0; i < n; ++i)
        if (a[i] != 0)
            return false;
    return true;
}

// A priority alone also calls for a tag, so id 0 with priority 3 counts as tagged.
bool HasVlan(int id, int priority) { return id != 0 || priority != 0; }

} // namespace

IpOutpChannel::IpOutpChannel(int port, const std::atomic<bool>* detaching)
    : OutpChannel(port), m_Detaching(detaching)
{
}

IpOutpChannel::~IpOutpChannel()
{
    // DetachCleanUp leaves m_SourceSocket null, so the delete below then does nothing. The last
    // two lines serve a channel that is not attached.
    if (m_Attached)
        DetachCleanUp();
    ReleaseRing(false);
    delete m_SourceSocket;
}

// --- attach and detach ------------------------------------------------------------------

KVAPI_RESULT IpOutpChannel::Attach(Device* device)
{
    if (const KVAPI_RESULT r = OutpChannel::Attach(device); KvapiFailed(r))
        return r;
    // m_Link is read only after the base class has attached.
    Device* d = m_Link.m_Device;
    int clock = 0, pair = 0, macType = 0;
    if (const KVAPI_RESULT r = d->GetPropertyInt("REF_CLK_FREQ", -1, &clock); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = d->GetPropertyInt("CAP_IPPAIR", Port(), &pair); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = d->GetPropertyInt("NETWORK_MAC_TYPE", -1, &macType);
        KvapiFailed(r))
        return r;
    if (clock <= 0)
        return KVAPI_E_INTERNAL;  // every interval divides by it
    m_RefClock = uint32_t(clock);
    m_PairCapable = (pair & 1) != 0;
    // One MAC type brings both traits: filler bytes between descriptor and frame, and checksums
    // left to the card.
    m_AlignedIp = m_CardChecksums = macType == 1;
    if (KvapiFailed(Hal()->IpTxAttach(&m_Channel)))
        return KVAPI_E_DEV_DRIVER;
    // From here on the destructor runs DetachCleanUp, which gives the driver channel back.
    m_Attached = true;
    if (const KVAPI_RESULT r = GetChannelEventSource()->Subscribe(
            kSubNetwork, device, kNetworkChangeEvent, &OnEvent, this, &m_EventSub);
        KvapiFailed(r))
        return r;
    if (KvapiFailed(Hal()->GetMacAddress(Port(), m_PortMac))) {
        DetachCleanUp();
        return KVAPI_E_DEV_DRIVER;
    }
    // The RTP clock starts from the card's counter, divided as in RtpTime. It is just a starting
    // offset, so a failed read is not an error.
    uint64_t count = 0;
    if (!KvapiFailed(Hal()->GetRefClkCnt64(&count)))
        m_RtpOffset = uint32_t(count / 600);
    return KVAPI_OK;
}

// Undoes Attach in reverse order. The ring is released without the driver, because IpTxDetach has
// already ended the channel there. Clearing m_ParsSet makes OnNetworkEvent return early and
// SetTxControl ask for parameters again.
void IpOutpChannel::DetachCleanUp()
{
    if (m_EventSub != nullptr) {
        GetChannelEventSource()->Unsubscribe(m_EventSub);
        m_EventSub = nullptr;
    }
    Hal()->IpTxDetach(m_Channel);
    ReleaseRing(false);
    delete m_SourceSocket;
    m_SourceSocket = nullptr;
    m_Attached = false;
    std::lock_guard lock(m_SourceLock);
    m_ParsSet = false;
}

void IpOutpChannel::OnEvent(void* context, uint32_t event, int64_t)
{
    // The context is the channel itself, as handed to Subscribe in Attach.
    static_cast<IpOutpChannel*>(context)->OnNetworkEvent(event);
}

// Looks up the source address that fits after a network change and leaves it in m_PrimaryNext. The
// live values stay as they are: the next EmitDatagram sees m_ReResolve and takes the change over
// between two frames. When no address is found, the stream goes on with the old one.
void IpOutpChannel::OnNetworkEvent(uint32_t event)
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
        if (!m_ParsSet)
            return;
        next = m_Primary;
        std::memcpy(dst, m_Pars.m_Ip, 16);
        ipv6 = (m_Pars.Flags() & F::FlagIpv6) != 0;
        vlan = m_Pars.m_StreamPars[F::VlanId];
    }
    // The lookup runs without the lock, so a writer in EmitDatagram does not have to wait for it.
    if (KvapiFailed(IpPrepareTxAddress(ipv6, m_PortMac, vlan, next.m_Address, next.m_Netmask,
                                       next.m_Gateway, dst, nullptr, nullptr,
                                       &next.m_IfIndex)))
        return;
    std::lock_guard lock(m_SourceLock);
    m_PrimaryNext = next;
    m_ReResolve = true;
}

// --- simple operations ------------------------------------------------------------------

KVAPI_RESULT IpOutpChannel::ClearFlags(int flags)
{
    return KvapiFailed(Hal()->IpTxClearFlags(m_Channel, flags)) ? KVAPI_E_DEV_DRIVER : KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::GetFlags(int* status, int* latched)
{
    return KvapiFailed(Hal()->IpTxGetFlags(m_Channel, status, latched)) ? KVAPI_E_DEV_DRIVER
                                                                         : KVAPI_OK;
}

// A datagram goes out as soon as it is full, so one byte less is the most that can wait: 7 packets
// of 188 bytes give 1315.
KVAPI_RESULT IpOutpChannel::GetMaxPendingBytes(int* bytes)
{
    *bytes = m_TpPerIp * m_OutTp - 1;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::GetFifoSize(int* size)
{
    *size = m_FifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::GetMaxFifoSize(int* size)
{
    *size = kMaxFifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::GetDefaultFifoSize(int* size)
{
    *size = kMaxFifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::GetTsRateBps(int* bps)
{
    *bps = m_TsRate;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::GetTxControl(int* control)
{
    *control = m_TxControl;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::GetTxMode(int* mode, int*)
{
    *mode = m_TxMode;
    return KVAPI_OK;
}

// The values are stored unchecked; StampTime applies jitter when both are positive. A uniform
// random number is raised to the exponent, so a larger exponent makes long delays rarer: with 10
// ms, exponent 2 and a draw of 0.5 the delay is 2.5 ms.
KVAPI_RESULT IpOutpChannel::SetTxJitter(int maxMs, int exponent)
{
    m_JitterMs = maxMs;
    m_JitterExp = exponent;
    // The channel's own generator: other channels and the application keep theirs.
    m_Random.seed(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    return KVAPI_OK;
}

// A value n above 0 drops the packets of that kind whose sequence number divides by n, so 100
// drops about one in a hundred. Zero or less drops none.
KVAPI_RESULT IpOutpChannel::SetTxPacketDrop(int media, int rowFec, int columnFec)
{
    m_DropMedia = media;
    m_DropRow = rowFec;
    m_DropColumn = columnFec;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::SetTsRateBps(int bps)
{
    // Rate 0 is accepted and means "not set": the intervals become 0 and Write refuses data.
    if (bps < 0 || bps > 999999999)
        return KVAPI_E_INVALID_RATE;
    if (bps != m_TsRate) {
        m_TsRate = bps;
        UpdateIntervals();
    }
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::SendRawPacket(const uint8_t* buffer, int count)
{
    // This path hands the packet directly to the driver's internal interface and touches neither
    // the ring nor its bookkeeping.
    if (buffer == nullptr || count < 0 || count > int(kIpTxMaxEntry))
        return KVAPI_E_INVALID_ARG;
    IKvHalInt* hal = m_Link.HalInt();
    return hal == nullptr ? KVAPI_E_NOT_SUPPORTED : hal->IpTxWrite(buffer, count);
}

KVAPI_RESULT IpOutpChannel::SetPortOption(int value)
{
    IKvHalInt* hal = m_Link.HalInt();
    return hal == nullptr ? KVAPI_E_NOT_SUPPORTED : hal->SetNwBypass(uint8_t(value & 0xFF));
}

KVAPI_RESULT IpOutpChannel::GetIpPars(IpPars* pars)
{
    *pars = m_Pars;
    return KVAPI_OK;
}

// --- modes, FIFO size and geometry ------------------------------------------------------

KVAPI_RESULT IpOutpChannel::SetTxMode(int mode, int)
{
    if (mode == m_TxMode)
        return KVAPI_OK;
    // The mode decides packet sizes and with them the ring layout, so it can change in idle state
    // only.
    if (m_TxControl != 1)
        return KVAPI_E_IN_USE;
    // m_InTp is the packet size taken from the caller, m_OutTp the size sent. Mode 20 adds 16
    // bytes to each packet and mode 21 cuts 16 off; PackTs does the work.
    switch (mode) {
    case 17: m_InTp = 188, m_OutTp = 188; break;
    case 19: m_InTp = 204, m_OutTp = 204; break;
    case 20: m_InTp = 188, m_OutTp = 204; break;
    case 21: m_InTp = 204, m_OutTp = 188; break;
    case kModeRaw: m_InTp = 188, m_OutTp = 204; break;
    case kModeSdi: break;
    default: return KVAPI_E_NOT_SUPPORTED;
    }
    m_Sdi = mode == kModeSdi;
    if (m_Sdi)
        m_TsRate = 270000000;
    m_TxMode = mode;
    // Raw mode needs no IP parameters, so its ring is built at once. The other modes get their
    // first ring from SetIpPars, but a ring that exists has to follow the new payload size.
    if (mode == kModeRaw || m_Ring.Exists())
        return Rebuild();
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::SetFifoSize(int size)
{
    if (m_TxControl != 1)
        return KVAPI_E_IN_USE;
    if (size == m_FifoSize)
        return KVAPI_OK;
    m_FifoSize = size;
    return m_Ring.Exists() ? Rebuild() : KVAPI_OK;
}

int IpOutpChannel::PayloadBytes() const
{
    // Bytes of media in one datagram, for instance 7 * 188 = 1316.
    return m_Sdi ? IpTx::kSdiPayload : m_TpPerIp * m_OutTp;
}

KVAPI_RESULT IpOutpChannel::Rebuild()
{
    // The steps depend on each other: the geometry gives the ring size and header length, the
    // bookkeeping needs both the ring and the header length, and the intervals use the packets per
    // datagram and FEC state settled by the geometry.
    ReleaseRing(true);
    KVAPI_RESULT r = ComputeGeometry();
    if (!KvapiFailed(r))
        r = CreateRing();
    if (KvapiFailed(r)) {
        // Without a ring nothing can be sent: the parameters must be given again.
        std::lock_guard lock(m_SourceLock);
        m_ParsSet = false;
        return r;
    }
    ResetBookkeeping();
    UpdateIntervals();
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::ConfigureFec()
{
    const int mode = m_Pars.m_Pars[F::FecMode];
    if (mode == 0) {
        // Mode 0 is configured too, so that the matrix of earlier parameters does not stay in
        // force.
        m_Fec.Configure(0, 0, 0, false, 188);
        return KVAPI_OK;
    }
    // The protected length follows the transmit mode: 7 packets of 204 bytes do not fit.
    const int protectedBytes = m_Sdi ? IpTx::kSdiProtected : m_TpPerIp * m_OutTp;
    return m_Fec.Configure(mode, m_Pars.m_Pars[F::FecNumCols], m_Pars.m_Pars[F::FecNumRows],
                           m_Sdi, protectedBytes)
               ? KVAPI_OK
               : KVAPI_E_INVALID_ARG;
}

KVAPI_RESULT IpOutpChannel::ComputeGeometry()
{
    m_Payload = PayloadBytes();
    // Rounds the FIFO size up to whole datagrams and adds two spare slots: 13160 bytes at 1316
    // each give 13159 / 1316 + 3 = 12, ten plus two. The max keeps a size of 0 from wrapping to a
    // huge unsigned number.
    m_Slots = uint32_t(std::max(m_FifoSize - 1, 0)) / uint32_t(m_Payload) + 3;
    if (m_TxMode == kModeRaw) {
        {
            // Raw frames carry their own addressing: the stream's parameters are gone.
            std::lock_guard lock(m_SourceLock);
            m_Pars.Clear();
            m_ParsSet = false;
        }
        m_Fec.Configure(0, 0, 0, false, 188);
        m_TpPerIp = 7;
        // The caller's raw data already holds the whole frame, so no header space is left, and
        // each slot is sized for the largest entry.
        m_HeaderBytes = 0;
        m_FrameSize = int(kIpTxMaxEntry);
        m_EntryFill = 0;
        m_RingSize = m_Slots * kIpTxMaxEntry;
        return KVAPI_OK;
    }
    if (const KVAPI_RESULT r = ConfigureFec(); KvapiFailed(r))
        return r;
    // Distance from the start of an entry to its payload: descriptor, optional filler, protocol
    // headers. Payload is written there first, and the headers are put in front of it afterwards.
    m_HeaderBytes = int(kIpTxDescSize) + (m_AlignedIp ? int(kIpTxAlignFill) : 0) +
                    m_Format.HeaderBytes(IpTxKind::Media);
    m_FrameSize = m_HeaderBytes + m_Payload;
    // Padding that brings an entry to a multiple of 4; a frame of 1390 bytes gets 2. AdvancePast
    // rounds in the same way.
    m_EntryFill = int(Up4(uint32_t(m_FrameSize))) - m_FrameSize;
    const uint32_t filled = uint32_t(m_FrameSize + m_EntryFill);
    m_RingSize = m_Slots * filled;
    if (m_Fec.Enabled()) {
        const uint64_t L = uint64_t(m_Pars.m_Pars[F::FecNumCols]);
        const uint64_t D = uint64_t(m_Pars.m_Pars[F::FecNumRows]);
        // q is the number of media packets the D + L FEC packets are set against. With L = 10, D =
        // 10 and 100 slots that makes 100 * 20 / 100 + 1 = 21 extra entries. With one dimension 0
        // the ratio is 1, so one FEC entry per slot is reserved. SetIpPars refuses 0 by 0, which
        // would divide by zero here.
        const uint64_t q = D == 0 ? L : L == 0 ? D : D * L;
        m_RingSize += uint32_t((uint64_t(m_Slots) * (D + L) / q + 1) * (filled + 16));
    }
    // The ring always holds the room kept free and the largest entry at its end.
    m_RingSize = std::max(m_RingSize, 2 * kRoom + kIpTxMaxEntry);
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::CreateRing()
{
    if (const KVAPI_RESULT r = m_Ring.Create(Hal(), m_Channel, m_RingSize); KvapiFailed(r))
        return r;
    // Scratch space in which EmitFec builds a complete entry before copying it into the ring.
    m_FecFrame.assign(size_t(kIpTxMaxEntry) + 64, 0);
    return KVAPI_OK;
}

void IpOutpChannel::ReleaseRing(bool callDriver)
{
    // A null driver interface means that the driver is not told; detach uses it once the channel
    // is gone there.
    m_Ring.Release(callDriver ? Hal() : nullptr, m_Channel);
}

// Puts writer and time lines back to the start of the ring. A partly filled datagram and a partly
// received packet are thrown away, and the next input starts a new datagram.
void IpOutpChannel::ResetBookkeeping()
{
    m_EntryStart = 0;
    m_WritePos = uint32_t(m_HeaderBytes);
    if (m_Ring.Exists())
        m_Ring.Publish(0);
    m_DgTime.Clear();
    m_MediaTime.Clear();
    m_LastMediaTime = 0;
    m_TpInDatagram = 0;
    m_PendingBytes = 0;
    m_HaveEntryTime = false;
    m_Fec.Reset();
}

void IpOutpChannel::UpdateIntervals()
{
    // The divisions below need a rate; with 0 both time lines stand still.
    if (m_TsRate == 0) {
        m_DgInterval = m_MediaInterval = 0;
        return;
    }
    m_LastStamped = 0;
    double ticks;
    if (!m_Sdi) {
        // 1504 is 188 * 8: the rate counts 188-byte packets even when 204 bytes are sent. With a
        // 54 MHz clock, 7 packets and 10 Mb/s a datagram lasts 54000000 * 10528 / 10000000 =
        // 56851.2 ticks.
        ticks = double(m_RefClock) * (m_TpPerIp * 1504.0) / m_TsRate;
    } else {
        const int std = m_Pars.m_ExtraPars[F::VideoStandard];
        // For SDI the constant takes the place of the bits per datagram: 11000 at 270 Mb/s and a
        // 54 MHz clock make 2200 ticks.
        if (std == KVAPI_VIDSTD_525I59_94)
            ticks = 11000.0 * m_RefClock / m_TsRate;
        else if (std == KVAPI_VIDSTD_625I50)
            ticks = 10998.0 * m_RefClock / m_TsRate;
        else
            return;
    }
    // Fixed point with whole ticks in the upper 32 bits and the fraction in the lower 32. Keeping
    // the fraction, such as the .2 of 56851.2, stops rounding errors from adding up over a long
    // stream.
    m_DgInterval = uint64_t(ticks * 4294967296.0);
    // m_MediaTime also moves on for each FEC packet in modes 2 and 4, so it needs its own step
    // beside the plain datagram interval.
    m_MediaInterval = IpTxMediaInterval(m_DgInterval, m_Fec.Enabled() ? m_Pars.m_Pars[F::FecMode] : 0,
                                        m_Pars.m_Pars[F::FecNumCols], m_Pars.m_Pars[F::FecNumRows]);
}

// --- IP parameters ----------------------------------------------------------------------

KVAPI_RESULT IpOutpChannel::SetIpPars(const IpPars* in)
{
    if (in == nullptr)
        return KVAPI_E_INVALID_ARG;
    const IpPars& p = *in;
    if (m_TxControl != 1)
        return KVAPI_E_IN_USE;
    const int std = p.m_ExtraPars[F::VideoStandard];
    const int protocol = p.m_Pars[F::Protocol];
    if (std != 0 && std != KVAPI_VIDSTD_525I59_94 && std != KVAPI_VIDSTD_625I50)
        return KVAPI_E_INVALID_VIDSTD;
    // A video standard other than 0 makes this an SDI stream, which has a fixed rate and is
    // carried over RTP only. With 0 it is a transport stream over UDP or RTP.
    if (std != 0) {
        m_Sdi = true;
        m_TsRate = 270000000;
        if (protocol != F::ProtocolRtp)
            return KVAPI_E_INVALID_PROTOCOL;
    } else {
        m_Sdi = false;
        const int tps = p.m_Pars[F::NumTpPerIp];
        if (tps < 1 || tps > 7)
            return KVAPI_E_INVALID_ARG;
        if (protocol != F::ProtocolUdp && protocol != F::ProtocolRtp)
            return KVAPI_E_INVALID_PROTOCOL;
    }
    const int mode = p.m_Pars[F::Mode];
    if (mode != 0 && !(mode == 1 && m_PairCapable))
        return KVAPI_E_INVALID_MODE;
    const int flags = p.Flags();
    // The port is taken from the first filter entry further down, so the list must have one.
    if ((flags & F::FlagSourcePort) != 0 && p.m_SrcFlt.empty())
        return KVAPI_E_INVALID_FLAGS;
    const int vlanId = p.m_StreamPars[F::VlanId], vlanPrio = p.m_StreamPars[F::VlanPriority];
    if (mode == 1) {
        // The second path uses Port() + 1, so a pair starts on an even port: 2 goes with 3.
        if (Port() % 2 != 0)
            return KVAPI_E_INVALID_MODE;
        // The two paths may differ in tag values, but not in whether a tag is there at all.
        if (HasVlan(vlanId, vlanPrio) !=
            HasVlan(p.m_Pars[F::VlanId2], p.m_Pars[F::VlanPriority2]))
            return KVAPI_E_INVALID_ARG;
    }
    // Any flag bit outside these two is refused, not ignored.
    if ((flags & ~(F::FlagIpv6 | F::FlagSourcePort)) != 0)
        return KVAPI_E_INVALID_FLAGS;
    if (p.m_Pars[F::DiffServ] < 0 || p.m_Pars[F::DiffServ] > 255)
        return KVAPI_E_INVALID_DIFFSERV;
    const int fecMode = p.m_Pars[F::FecMode];
    const int cols = p.m_Pars[F::FecNumCols], rows = p.m_Pars[F::FecNumRows];
    // FEC packets refer to media packets by RTP sequence number, hence the need for RTP. One
    // dimension may be 0, so 5 by 0 and 0 by 5 pass, while 0 by 0 and one column with several rows
    // are refused.
    if (fecMode != 0) {
        if (fecMode < 1 || fecMode > 4)
            return KVAPI_E_INVALID_FECMODE;
        if (protocol != F::ProtocolRtp)
            return KVAPI_E_INVALID_PROTOCOL;
        // Columns and rows beyond what the 16-bit packet index can address are refused.
        if (cols < 0 || rows < 0 || (cols == 0 && rows == 0) || (cols == 1 && rows != 0) ||
            cols > IpTxFec::kMaxColumns || rows > IpTxFec::kMaxColumns)
            return KVAPI_E_INVALID_FEC_MATRIX;
    }
    const int ttl = p.m_Pars[F::TimeToLive];
    if (ttl < 0 || ttl > 255)
        return KVAPI_E_INVALID_ARG;
    const bool ipv6 = (flags & F::FlagIpv6) != 0;
    if (ipv6 && !NwIsIpv6Supported())
        return KVAPI_E_IPV6_NOT_SUPPORTED;
    if (p.m_ExtraPars[F::Profile] != 0)
        return KVAPI_E_INVALID_PROFILE;

    uint8_t up = 0;
    if (const KVAPI_RESULT r = Hal()->GetNwLinkStatus(Port(), &up); KvapiFailed(r))
        return r;
    if (up == 0)
        return KVAPI_E_NO_LINK;

    Source primary;
    uint16_t srcPort = 0;
    // Picks the port's own address for this destination and yields a source port along with the
    // socket kept in m_SourceSocket.
    if (const KVAPI_RESULT r = IpPrepareTxAddress(ipv6, m_PortMac, vlanId, primary.m_Address,
                                                  primary.m_Netmask, primary.m_Gateway, p.m_Ip,
                                                  &srcPort, &m_SourceSocket, &primary.m_IfIndex);
        KvapiFailed(r))
        return r;
    // A gateway from the caller replaces the one found, and ResolveDestination then skips the
    // routing table. For IPv4 the first 4 bytes decide whether one was given.
    const bool gatewayGiven = !IsZero(p.m_Gateway, ipv6 ? 16 : 4);
    if (gatewayGiven)
        std::memcpy(primary.m_Gateway, p.m_Gateway, 16);

    Source pair;
    if (mode == 1) {
        uint8_t pairUp = 0;
        if (const KVAPI_RESULT r = Hal()->GetNwLinkStatus(Port() + 1, &pairUp); KvapiFailed(r))
            return r;
        if (pairUp == 0)
            return KVAPI_E_NO_LINK;
        if (KvapiFailed(Hal()->GetMacAddress(Port() + 1, m_PairMac)))
            return KVAPI_E_DEV_DRIVER;
        // Port and socket are not asked for here: both paths send from the same source port.
        if (const KVAPI_RESULT r = IpPrepareTxAddress(
                ipv6, m_PairMac, p.m_Pars[F::VlanId2], pair.m_Address, pair.m_Netmask,
                pair.m_Gateway, p.m_Ip2, nullptr, nullptr, &pair.m_IfIndex);
            KvapiFailed(r))
            return r;
        if (!IsZero(p.m_Gateway2, ipv6 ? 16 : 4))
            std::memcpy(pair.m_Gateway, p.m_Gateway2, 16);
    }
    // The caller's port wins over the one obtained with the socket.
    if ((flags & F::FlagSourcePort) != 0)
        srcPort = p.m_SrcFlt.front().m_Port;

    // The stored copy carries the addresses and port really used in its source filter, so
    // GetIpPars reports them.
    IpPars copy = p;
    SrcFltEntry own{};
    std::memcpy(own.m_Ip, primary.m_Address, 16);
    own.m_Port = srcPort;
    copy.m_SrcFlt.assign(1, own);
    if (mode == 1) {
        SrcFltEntry second{};
        std::memcpy(second.m_Ip, pair.m_Address, 16);
        second.m_Port = srcPort;
        copy.m_SrcFlt2.assign(1, second);
    }

    // MACs are resolved before m_Pars is replaced, so a destination that cannot be reached leaves
    // the stored parameters alone.
    if (const KVAPI_RESULT r = ResolveDestination(Port(), ipv6, p.m_Ip, gatewayGiven, primary);
        KvapiFailed(r))
        return r;
    if (mode == 1) {
        const bool pairGateway = !IsZero(p.m_Gateway2, ipv6 ? 16 : 4);
        if (const KVAPI_RESULT r = ResolveDestination(Port() + 1, ipv6, p.m_Ip2, pairGateway, pair);
            KvapiFailed(r))
            return r;
    }

    const bool multicast = IpIsMulticast(ipv6, p.m_Ip);
    // The resulting TTL is stored, so that the headers built here and the driver call at the end
    // use the same value.
    copy.m_Pars[F::TimeToLive] = IpDefaultTtl(ttl, multicast);
    if (!m_Sdi)
        m_TpPerIp = p.m_Pars[F::NumTpPerIp];
    m_GatewayGiven = gatewayGiven;
    {
        // A change noted for the old stream is dropped with it. While m_ParsSet is false, a new
        // network event returns without effect.
        std::lock_guard lock(m_SourceLock);
        m_Pars = copy;
        m_Primary = primary;
        m_Pair = pair;
        m_ReResolve = false;
        m_ParsSet = false;  // set again once the frames are configured
    }

    // Describes the headers of the primary path. This has to be configured before Rebuild, since
    // the geometry asks m_Format for the header length.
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
    s.m_Ttl = uint8_t(copy.m_Pars[F::TimeToLive]);
    s.m_DiffServ = uint8_t(p.m_Pars[F::DiffServ]);
    s.m_Rtp = protocol == F::ProtocolRtp;
    s.m_Sdi = m_Sdi;
    s.m_VideoStandard = std;
    s.m_FecMode = fecMode;
    s.m_FecColumns = cols;
    s.m_FecRows = rows;
    s.m_SsrcChannel = uint16_t(m_Channel);
    s.m_CardChecksums = m_CardChecksums;
    m_Format.Configure(s);
    m_Format.ResetCounters();
    // A refused matrix returns with m_ParsSet still false, so SetTxControl will not start the
    // stream.
    if (const KVAPI_RESULT r = ConfigureFec(); KvapiFailed(r))
        return r;
    {
        std::lock_guard lock(m_SourceLock);
        m_ParsSet = true;
    }

    if (const KVAPI_RESULT r = Rebuild(); KvapiFailed(r))
        return r;
    // The frames in the ring carry the primary MACs, so the driver is given those of the second
    // path here.
    return Hal()->IpTxSetIpPars(m_Channel, m_Pars, m_PairMac, pair.m_DstMac);
}

// Finds the destination MAC by the cheapest rule that fits: computed for multicast, all ones for
// broadcast, a neighbour query for a host on the link, and otherwise the MAC of a gateway. The
// link has to be up only for the queries.
KVAPI_RESULT IpOutpChannel::ResolveDestination(int port, bool ipv6, const uint8_t* dst,
                                               bool gatewayGiven, Source& src)
{
    if (IpMulticastMac(ipv6, dst, src.m_DstMac))
        return KVAPI_OK;
    const bool onLink = IpIsOnLink(ipv6, src.m_Address, src.m_Netmask, dst);
    if (!ipv6 && IpIsBroadcastV4(dst, src.m_Netmask, onLink)) {
        std::memset(src.m_DstMac, 0xFF, 6);
        return KVAPI_OK;
    }
    uint8_t up = 0;
    if (const KVAPI_RESULT r = Hal()->GetNwLinkStatus(port, &up); KvapiFailed(r))
        return r;
    if (up == 0)
        return KVAPI_E_NO_LINK;
    if (onLink)
        return NwResolveMacAddress(src.m_Address, dst, ipv6, src.m_IfIndex, src.m_DstMac);
    // Without a gateway from the caller the routing table is asked first, as it may know a better
    // hop for this destination. If that gives no address or the hop does not answer, the source's
    // default gateway is tried.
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

// --- ring access ------------------------------------------------------------------------

uint32_t IpOutpChannel::EntryTime(uint32_t offset) const
{
    return Get32(m_Ring.Data() + offset + kIpTxDescTime);
}

KVAPI_RESULT IpOutpChannel::WaitForSpace()
{
    for (;;) {
        const uint32_t read = m_Ring.ReadOffset() % m_RingSize;
        // Bytes in use, across the wrap: with a ring of 100000, a write position of 2000 and a
        // read position of 90000 the result is 12000.
        const uint32_t used = (m_EntryStart + m_RingSize - read) % m_RingSize;
        // Because more than kRoom must stay free, the writer does not catch up with the reader,
        // and equal offsets can mean an empty ring.
        bool room = m_RingSize - used > kRoom;
        // While output is held nothing leaves the ring, so the data is also limited to the FIFO
        // size, measured as playing time. The wait then ends when sending starts or the device is
        // detached.
        if (room && m_TxControl == 2) {
            int load = 0;
            // Without the clock the load never becomes known: waiting would not end.
            if (const KVAPI_RESULT r = LoadByTime(false, &load); KvapiFailed(r))
                return r;
            room = load <= m_FifoSize;
        }
        if (room)
            return KVAPI_OK;
        if (m_Detaching != nullptr && m_Detaching->load())
            return KVAPI_E_CANCELLED;
        XpSleep(1);
    }
}

uint32_t IpOutpChannel::EntryBytes(uint32_t frameBytes) const
{
    return Up4(uint32_t(kIpTxDescSize) + frameBytes);
}

// Moves to the next entry; bytes counts what follows the descriptor, filler included. An entry is
// never split over the ring's end: if the largest one would not fit, the next starts at 0. Restamp
// walks the ring by the same rule, so the two must change together.
void IpOutpChannel::AdvancePast(uint32_t entryStart, uint32_t bytes)
{
    uint32_t next = entryStart + Up4(uint32_t(kIpTxDescSize) + bytes);
    if (next > m_RingSize - kIpTxMaxEntry)
        next = 0;
    m_EntryStart = next;
}

// --- timing -----------------------------------------------------------------------------

uint32_t IpOutpChannel::RtpTime(const TimeLine& t) const
{
    // StampTime counts 54000 ticks per ms, a 54 MHz clock. Dividing by 600 gives the 90 kHz RTP
    // clock of transport streams, dividing by 2 the 27 MHz clock used for SDI. The cast lets the
    // value wrap at 32 bits, as RTP timestamps do.
    return uint32_t(t.m_Ticks / (m_Sdi ? 2 : 600)) + m_RtpOffset;
}

// Gives the send time for the next descriptor. Works on a copy of m_MediaTime, so jitter shifts
// the sending but neither the time line nor the RTP timestamps taken from it.
uint32_t IpOutpChannel::StampTime(bool fec)
{
    TimeLine c = m_MediaTime;
    const uint64_t jitterSpan = uint64_t(m_JitterMs) * 54000;
    if (m_JitterMs > 0 && m_JitterExp > 0) {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(m_Random);
        const double delay = std::pow(u, m_JitterExp) * double(jitterSpan);
        c.Add(uint64_t(delay * 4294967296.0));
    }
    // In modes 1 and 3 a FEC packet goes out halfway between two media packets. In modes 2 and 4
    // EmitFec has already given it a slot of its own.
    if (fec) {
        const int mode = m_Pars.m_Pars[F::FecMode];
        if (mode == 1 || mode == 3)
            c.Add(m_DgInterval / 2);
    }
    if (m_JitterMs > 0) {
        const uint64_t last = m_LastStamped >> 32;
        if (c.m_Ticks < last && last - c.m_Ticks < jitterSpan + 2 * (m_DgInterval >> 32) + 2) {
            c.m_Ticks = last;
            c.m_Frac = uint32_t(m_LastStamped);
        }
        m_LastStamped = c.m_Ticks << 32 | c.m_Frac;
    }
    uint32_t t = uint32_t(c.m_Ticks);
    // Two entries in a row must not carry the same time: a repeated 5000 becomes 5001.
    if (m_HaveEntryTime && t == m_LastEntryTime)
        ++t;
    m_LastEntryTime = t;
    m_HaveEntryTime = true;
    return t;
}

void IpOutpChannel::WriteDescriptor(uint8_t* entry, uint32_t time, uint32_t bytes,
                                    bool rawOffload) const
{
    // Fields not set below, the raw mark among them, have to read as 0, whatever an earlier entry
    // left in these bytes.
    std::memset(entry, 0, kIpTxDescSize);
    Set32(entry, kIpTxDescMagic);
    entry[kIpTxDescVersion] = kIpTxDescVersionValue;
    entry[kIpTxDescChecksum] = m_CardChecksums ? kIpTxChecksumCard : kIpTxChecksumHost;
    Set32(entry + kIpTxDescTime, time);
    const uint16_t length = uint16_t(bytes & kIpTxDescLengthMask);
    std::memcpy(entry + kIpTxDescLength, &length, 2);
    if (rawOffload)
        entry[kIpTxDescRaw] = kIpTxRawOffload;
}

void IpOutpChannel::Restamp()
{
    // Rebuilds the time line from 0 and writes it into the entries still unread, so that held
    // output starts with its first entry at time 0 and new datagrams follow on from the last.
    m_DgTime.Clear();
    m_MediaTime.Clear();
    m_LastMediaTime = 0;
    if (!m_Ring.Exists())
        return;
    const int mode = m_Pars.m_Pars[F::FecMode];
    // Offset of the RTP header in an entry. For SDI the media header after it counts as header
    // bytes too and is taken off again.
    const int rtpAt = int(kIpTxDescSize) + (m_AlignedIp ? int(kIpTxAlignFill) : 0) +
                      m_Format.HeaderBytes(IpTxKind::Media) - IpTx::kRtp -
                      (m_Sdi ? IpTx::kHbrmt : 0);
    uint32_t off = m_Ring.ReadOffset();
    const uint32_t end = m_Ring.WriteOffset();
    // The guard bounds the walk, so that it ends even if the lengths do not lead exactly to the
    // write offset.
    for (int guard = 0; off != end && off < m_RingSize && guard < int(m_Slots) * 4; ++guard) {
        uint8_t* entry = m_Ring.Data() + off;
        uint16_t bytes;
        std::memcpy(&bytes, entry + kIpTxDescLength, 2);
        bytes &= kIpTxDescLengthMask;
        // The payload type is in the low 7 bits of the second RTP byte; the top bit is the marker.
        const bool fec = m_TxMode != kModeRaw && m_Format.Stream().m_Rtp && !m_Sdi &&
                         (entry[rtpAt + 1] & 0x7F) == IpTx::kPtTsFec;
        uint32_t time;
        // m_MediaTime has already moved past the media packet before this one, so half an interval
        // is taken back. With both intervals at 56850 ticks, media at 0 and 56850 get the FEC
        // packet at 28425, where StampTime would put it.
        if (fec && (mode == 1 || mode == 3)) {
            time = m_MediaTime.m_Ticks == 0 ? 0 : uint32_t(m_MediaTime.m_Ticks - (m_DgInterval >> 33));
        } else {
            time = uint32_t(m_MediaTime.m_Ticks);
            m_MediaTime.Add(m_MediaInterval);
            if (!fec) {
                m_LastMediaTime = m_DgTime.m_Ticks;
                m_DgTime.Add(m_DgInterval);
            }
        }
        Set32(entry + kIpTxDescTime, time);
        off += Up4(uint32_t(kIpTxDescSize) + bytes);
        if (off > m_RingSize - kIpTxMaxEntry)
            off = 0;
    }
}

// --- load ------------------------------------------------------------------------------

KVAPI_RESULT IpOutpChannel::LoadByTime(bool withPending, int* load)
{
    // Input not yet in a published entry: whole packets of the open datagram plus the bytes of an
    // incomplete one. Three packets of 188 and 50 bytes make 614.
    const int pending = !withPending || m_Sdi ? 0 : m_TpInDatagram * m_OutTp + m_PendingBytes;
    if (!m_Ring.Exists()) {
        *load = pending;
        return KVAPI_OK;
    }
    uint64_t now = 0;
    if (KvapiFailed(Hal()->GetRefClkCnt64(&now)))
        return KVAPI_E_DEV_DRIVER;
    const uint64_t start = m_Ring.StartCount();
    // The rate is given for 188-byte packets, so it is scaled to the bytes sent: 10 Mb/s with
    // 204-byte packets becomes 10851063.
    const double rate = m_Sdi ? double(m_TsRate) : double(int64_t(double(m_TsRate) * m_OutTp / 188.0));
    const uint64_t dg = m_DgInterval >> 32;
    uint64_t span = 0;
    const bool empty = m_Ring.ReadOffset() == m_Ring.WriteOffset();
    if (m_TxControl == 2 || (m_TxControl == 3 && now < start)) {
        if (empty) {
            *load = pending;
            return KVAPI_OK;
        }
        // Before sending starts the load is the time from the first waiting entry to the end of
        // the last datagram. The 32-bit subtraction stays right when the stamps wrap. Three
        // datagrams of 1316 bytes at 10 Mb/s and 54 MHz span 170553 ticks, which the formula below
        // turns back into 3948 bytes.
        span = uint32_t(uint32_t(m_LastMediaTime + dg) - EntryTime(m_Ring.ReadOffset()));
    } else {
        // While sending, the load falls with the clock: it is the time left until the last
        // datagram's slot ends. Once that datagram's own send time has passed, just the pending
        // input counts.
        const uint64_t end = m_LastMediaTime + start;
        if (now >= end) {
            *load = pending;
            return KVAPI_OK;
        }
        span = dg + end - now;
    }
    int64_t l = int64_t(double(span) * rate / (double(m_RefClock) * 8.0) + 0.5) + pending;
    // Only the figure reported to users is limited to the FIFO size. WaitForSpace passes false
    // because it has to see a load above that size, or its test would always succeed.
    if (withPending)
        l = std::clamp<int64_t>(l, 0, m_FifoSize);
    *load = int(std::clamp<int64_t>(l, INT32_MIN, INT32_MAX));
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::GetFifoLoad(int* load)
{
    if (m_TxControl == 1) {
        *load = 0;
        return KVAPI_OK;
    }
    // Raw frames have no stream rate to convert time into bytes, so the bytes in the ring are
    // reported, descriptors and padding included.
    if (m_TxMode == kModeRaw) {
        *load = !m_Ring.Exists()
                    ? 0
                    : int((m_Ring.WriteOffset() + m_RingSize - m_Ring.ReadOffset()) % m_RingSize);
        return KVAPI_OK;
    }
    return LoadByTime(true, load);
}

KVAPI_RESULT IpOutpChannel::GetFifoLoadByTime(int* load)
{
    return LoadByTime(false, load);
}

// --- transmit control -------------------------------------------------------------------

KVAPI_RESULT IpOutpChannel::SetTxControl(int control)
{
    if (control == m_TxControl)
        return KVAPI_OK;
    // The driver is set to idle before the offsets go back to 0, so they are not reset while it is
    // still sending.
    if (control == 1) {
        if (KvapiFailed(Hal()->IpTxSetTxControl(m_Channel, 1)))
            return KVAPI_E_DEV_DRIVER;
        m_TxControl = 1;
        ResetBookkeeping();
        return KVAPI_OK;
    }
    if (control != 2 && control != 3)
        return KVAPI_E_INVALID_ARG;
    if (m_TxMode != kModeRaw) {
        if (!m_ParsSet)
            return KVAPI_E_NO_IPPARS;
        // SetTxMode can switch between SDI and transport stream after SetIpPars, so the mode is
        // checked against the stored parameters here.
        if (m_Sdi != (m_Pars.m_ExtraPars[F::VideoStandard] != 0))
            return KVAPI_E_INVALID_VIDSTD;
    }
    if (!m_Ring.Exists())
        return KVAPI_E_NO_IPPARS;
    if (KvapiFailed(Hal()->IpTxSetTxControl(m_Channel, control)))
        return KVAPI_E_DEV_DRIVER;
    // Changed after the driver has agreed; a failure leaves the old state in force.
    m_TxControl = control;
    // Entries left over from sending carry times of the old run, so they are stamped anew for the
    // next start.
    if (control == 2)
        Restamp();
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::Reset(int)
{
    if (KvapiFailed(Hal()->IpTxSetTxControl(m_Channel, 1)) ||
        KvapiFailed(Hal()->IpTxClearFlags(m_Channel, 6)))
        return KVAPI_E_DEV_DRIVER;
    ResetBookkeeping();
    return KVAPI_OK;
}

// --- datagrams --------------------------------------------------------------------------

void IpOutpChannel::ReResolve()
{
    // Called with m_SourceLock held.
    m_ReResolve = false;
    // Takes the new source address over on the write path. The cases below try to keep the known
    // destination MAC and query the network as a last resort.
    const bool ipv6 = m_Format.Stream().m_Ipv6;
    Source& cur = m_Primary;
    Source next = m_PrimaryNext;
    const uint8_t* dst = m_Pars.m_Ip;
    const int n = ipv6 ? 16 : 4;
    const bool multicast = IpIsMulticast(ipv6, dst);
    // Copies address, mask and interface and configures the headers again. A null mac keeps the
    // destination MAC. The gateway is left as it was.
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
    // For these destinations the MAC follows from the destination address alone, so a new source
    // address does not affect it.
    if (multicast || (!ipv6 && IpIsLinkLocalBroadcastV4(dst))) {
        takeOver(nullptr);
        return;
    }
    if (std::memcmp(cur.m_Address, next.m_Address, size_t(n)) == 0 &&
        std::memcmp(cur.m_Netmask, next.m_Netmask, size_t(n)) == 0)
        return;
    const bool wasOn = IpIsOnLink(ipv6, cur.m_Address, cur.m_Netmask, dst);
    const bool isOn = IpIsOnLink(ipv6, next.m_Address, next.m_Netmask, dst);
    // A destination that stays on the link, or stays behind the gateway, is still reached through
    // the same MAC.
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
    uint8_t up = 0;
    uint8_t mac[6];
    // The destination moved on or off the link, so the frames now have to go to the host itself or
    // to the gateway.
    const uint8_t* target = isOn ? dst : cur.m_Gateway;
    if (KvapiFailed(Hal()->GetNwLinkStatus(Port(), &up)) || up == 0 ||
        KvapiFailed(NwResolveMacAddress(next.m_Address, target, ipv6, next.m_IfIndex, mac))) {
        m_ReResolve = true;  // keep the old values and try again with the next frame
        return;
    }
    takeOver(mac);
}

// Builds one FEC packet as a ring entry and publishes it. It runs inside m_Fec.Add, after the
// media packet that completed a row or column and before the time lines move past that packet.
KVAPI_RESULT IpOutpChannel::EmitFec(IpTxKind kind, const uint8_t* fecPayload, int bytes)
{
    const int mode = m_Pars.m_Pars[F::FecMode];
    // These modes give each FEC packet a full slot; the others place it between media packets in
    // StampTime.
    if (mode == 2 || mode == 4)
        m_MediaTime.Add(m_MediaInterval);
    // The payload goes behind the space for descriptor, filler and headers, the same layout as a
    // media entry.
    const uint32_t before = uint32_t(kIpTxDescSize) + (m_AlignedIp ? kIpTxAlignFill : 0);
    uint8_t* scratch = m_FecFrame.data();
    uint8_t* payload = scratch + before + uint32_t(m_Format.HeaderBytes(kind));
    std::memcpy(payload, fecPayload, size_t(bytes));
    m_Format.WriteHeaders(payload, bytes, kind, RtpTime(m_MediaTime));
    const uint32_t frameBytes = uint32_t(m_Format.HeaderBytes(kind) + bytes);
    const uint32_t afterDesc = frameBytes + (m_AlignedIp ? kIpTxAlignFill : 0);
    WriteDescriptor(scratch, StampTime(true), afterDesc, false);
    const int drop = kind == IpTxKind::Row ? m_DropRow : m_DropColumn;
    // The packet is already built and stamped, so a dropped one uses up its time slot and leaves
    // its entry free for the next packet.
    if (drop > 0 && m_Format.Sequence(kind) % uint32_t(drop) == 0)
        return KVAPI_OK;
    std::memcpy(m_Ring.Data() + m_EntryStart, scratch, kIpTxDescSize + afterDesc);
    AdvancePast(m_EntryStart, afterDesc);
    // Published after the copy: from here the driver may read the entry, so its bytes must be
    // complete.
    m_Ring.Publish(m_EntryStart);
    return WaitForSpace();
}

// Finishes the datagram whose payload already lies at m_WritePos: headers, descriptor, publishing,
// wait, FEC, then the time lines. m_WritePos ends up at the payload of the next entry.
KVAPI_RESULT IpOutpChannel::EmitDatagram()
{
    uint8_t* data = m_Ring.Data();
    const uint32_t entry = m_EntryStart;
    uint8_t* payload = data + entry + uint32_t(m_HeaderBytes);
    {
        // A pending network change is applied here, between two frames, so no frame mixes old and
        // new addresses.
        std::lock_guard lock(m_SourceLock);
        if (m_ReResolve)
            ReResolve();
        m_Format.WriteHeaders(payload, m_Payload, IpTxKind::Media, RtpTime(m_MediaTime));
    }
    const uint32_t afterDesc = uint32_t(m_FrameSize) - uint32_t(kIpTxDescSize);
    WriteDescriptor(data + entry, StampTime(false), afterDesc, false);
    m_LastMediaTime = m_DgTime.m_Ticks;
    const uint16_t seq = m_Format.Sequence(IpTxKind::Media);
    const bool dropped = m_DropMedia > 0 && seq % uint32_t(m_DropMedia) == 0;
    if (dropped) {
        // Nothing is published, so the same entry is filled again by the next packet.
        m_EntryStart = m_Ring.WriteOffset();
    } else {
        AdvancePast(entry, afterDesc);
        m_Ring.Publish(m_EntryStart);
    }
    // Waits after the entry, not before: PackTs and EmitFec then write into the next one without a
    // check of their own.
    if (const KVAPI_RESULT r = WaitForSpace(); KvapiFailed(r))
        return r;
    if (m_Fec.Enabled()) {
        // The entry's bytes stay valid until the next entry is written over them.
        const uint8_t* rtp = payload - IpTx::kRtp - (m_Sdi ? IpTx::kHbrmt : 0);
        // For SDI the FEC covers the media header behind the RTP header as well; for a transport
        // stream it covers the payload alone.
        const uint8_t* protectedData = m_Sdi ? payload - IpTx::kHbrmt : payload;
        KVAPI_RESULT fecResult = KVAPI_OK;
        std::vector<uint8_t> copy;
        if (dropped) {
            // The next FEC entry may land where the dropped packet lies.
            copy.assign(rtp, static_cast<const uint8_t*>(payload + m_Payload));
            rtp = copy.data();
            // In the copy the protected part starts right after the RTP header in both cases,
            // since the SDI media header directly follows it.
            protectedData = copy.data() + IpTx::kRtp;
        }
        m_Fec.Add(rtp, protectedData, [&](IpTxKind kind, const uint8_t* p, int n) {
            // One media packet can complete several FEC packets; after the first failure the rest
            // are skipped, and the error is returned once Add is done.
            if (!KvapiFailed(fecResult))
                fecResult = EmitFec(kind, p, n);
        });
        if (KvapiFailed(fecResult))
            return fecResult;
    }
    // The time lines move after the FEC step, because FEC stamps are relative to the media packet
    // just sent.
    m_DgTime.Add(m_DgInterval);
    m_MediaTime.Add(m_MediaInterval);
    // The FEC packets may have moved m_EntryStart, so the payload position is worked out last.
    m_WritePos = m_EntryStart + uint32_t(m_HeaderBytes);
    return KVAPI_OK;
}

// --- writing ----------------------------------------------------------------------------

KVAPI_RESULT IpOutpChannel::PackTs(const uint8_t*& in, int& count)
{
    // Consumes whole input packets and moves the caller's pointer and count along, leaving fewer
    // than m_InTp bytes. Each packet goes directly to its place in the ring.
    while (count >= m_InTp) {
        // 0x47 is the transport stream sync byte. Without it one byte is skipped at a time until a
        // packet start turns up.
        if (*in != 0x47) {
            ++in;
            --count;
            continue;
        }
        uint8_t* at = m_Ring.Data() + m_WritePos;
        // The smaller size is copied: 204 to 188 leaves out the last 16 bytes, and 188 to 204
        // leaves 16 for the memset below, since the ring still holds old data there.
        std::memcpy(at, in, size_t(std::min(m_InTp, m_OutTp)));
        if (m_TxMode == 20)
            std::memset(at + 188, 0, 16);
        in += m_InTp;
        count -= m_InTp;
        m_WritePos += uint32_t(m_OutTp);
        if (++m_TpInDatagram == m_TpPerIp) {
            m_TpInDatagram = 0;
            if (const KVAPI_RESULT r = EmitDatagram(); KvapiFailed(r))
                return r;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::Write(const uint8_t* buffer, int count)
{
    if (m_TxControl == 1)
        return KVAPI_E_IDLE;
    if (m_TxMode == kModeRaw)
        return WriteRawRecords(buffer, count);
    if (!m_Ring.Exists())
        return KVAPI_E_NO_IPPARS;
    // Without a rate no send times can be worked out.
    if (m_TsRate == 0)
        return KVAPI_E_NO_TSRATE;
    // Held output never drains: more than the FIFO holds would wait for ever.
    if (m_TxControl == 2 && count > m_FifoSize)
        return KVAPI_E_INVALID_SIZE;
    if (m_Sdi)
        return WriteSdiFrames(buffer, count);
    if (buffer == nullptr || count < 0)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = WaitForSpace(); KvapiFailed(r))
        return r;
    const uint8_t* in = buffer;
    // An incomplete packet from the last call comes first, so that the stream stays in order
    // across calls of any size.
    if (m_PendingBytes > 0) {
        const int lack = m_InTp - m_PendingBytes;
        // A packet that is just completed also waits: with 100 of 188 bytes pending, 88 more are
        // stored, and the next call with data finds lack = 0 and packs it first.
        if (count <= lack) {
            std::memcpy(m_Pending + m_PendingBytes, in, size_t(count));
            m_PendingBytes += count;
            return KVAPI_OK;
        }
        std::memcpy(m_Pending + m_PendingBytes, in, size_t(lack));
        in += lack;
        count -= lack;
        m_PendingBytes = 0;
        // PackTs moves its arguments, so it gets copies, and the position in the caller's buffer
        // is kept.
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
    // Also cleans the short rest that PackTs does not look at, so m_Pending is either empty or
    // starts with a sync byte.
    while (count > 0 && *in != 0x47) {
        ++in;
        --count;
    }
    // Fewer than m_InTp bytes are left here: 400 bytes in 188-byte packets leave 24.
    std::memcpy(m_Pending, in, size_t(count));
    m_PendingBytes = count;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::WriteSdiFrames(const uint8_t* buffer, int count)
{
    if (m_TxControl == 1)
        return KVAPI_E_IDLE;
    if (!m_ParsSet || !m_Sdi || !m_Ring.Exists())
        return KVAPI_E_NO_IPPARS;
    const int std = m_Pars.m_ExtraPars[F::VideoStandard];
    uint32_t frame = 0;
    if ((std != KVAPI_VIDSTD_525I59_94 && std != KVAPI_VIDSTD_625I50) ||
        KvapiFailed(SdiFrameBytes(std, &frame)))
        return KVAPI_E_NOT_SUPPORTED;
    // Only whole frames are taken; a rest is refused, not kept for the next call.
    if (count < 0 || uint32_t(count) % frame != 0)
        return KVAPI_E_INVALID_SIZE;
    if (buffer == nullptr && count != 0)
        return KVAPI_E_INVALID_ARG;
    for (int f = 0; f < count / int(frame); ++f) {
        const uint8_t* src = buffer + size_t(f) * frame;
        // Each frame is checked as its turn comes, so the frames before a bad one have already
        // been queued.
        if (src[0] != 0xFF || src[1] != 0x03 || src[2] != 0x00)
            return KVAPI_E_OUT_OF_SYNC;
        for (uint32_t off = 0; off < frame; off += IpTx::kSdiPayload) {
            if (const KVAPI_RESULT r = WaitForSpace(); KvapiFailed(r))
                return r;
            // Each frame is converted on its own: nothing is read past it or carried over.
            SdiRepackRange(src, frame, off, IpTx::kSdiPayload,
                           m_Ring.Data() + m_WritePos);
            // Marks the datagram that reaches the end of the frame, before EmitDatagram writes its
            // headers.
            m_Format.SetEndOfFrame(off + IpTx::kSdiPayload >= frame);
            if (const KVAPI_RESULT r = EmitDatagram(); KvapiFailed(r))
                return r;
        }
        m_Format.SetEndOfFrame(false);
        m_Format.NextFrame();
    }
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::WriteRawRecords(const uint8_t* buffer, int count)
{
    // Records are padded to 4 bytes, so a valid buffer is a multiple of 4. Records are checked one
    // by one, and those before a bad one stay queued.
    if (count < 0 || count % 4 != 0)
        return KVAPI_E_INVALID_SIZE;
    if (buffer == nullptr && count != 0)
        return KVAPI_E_INVALID_ARG;
    if (!m_Ring.Exists())
        return KVAPI_E_IDLE;
    const uint32_t fill = m_AlignedIp ? kIpTxAlignFill : 0;
    while (count > 0) {
        if (const KVAPI_RESULT r = WaitForSpace(); KvapiFailed(r))
            return r;
        // A record must lie within the caller's bytes, header and padded frame alike.
        if (count < 8)
            return KVAPI_E_INVALID_SIZE;
        // A record is a 2-byte tag, a 2-byte frame length and a 4-byte send time, then the frame
        // padded to 4 bytes.
        uint16_t tag, length;
        uint32_t time;
        std::memcpy(&tag, buffer, 2);
        std::memcpy(&length, buffer + 2, 2);
        std::memcpy(&time, buffer + 4, 4);
        if (tag != kRawTag || length > kMaxRawFrame)
            return KVAPI_E_INVALID_HEADER;
        // With the filler the entry may not outgrow the room kept at the ring's end.
        if (kIpTxDescSize + fill + length > kIpTxMaxEntry)
            return KVAPI_E_INVALID_SIZE;
        // A frame of 61 bytes takes 8 + 64 = 72 bytes of the buffer; the length itself does not
        // count the padding.
        const uint32_t record = 8 + Up4(length);
        if (record > uint32_t(count))
            return KVAPI_E_INVALID_SIZE;
        uint8_t* entry = m_Ring.Data() + m_EntryStart;
        // The caller's time goes into the descriptor unchanged, without the time line or jitter of
        // StampTime.
        WriteDescriptor(entry, time, length + fill, m_CardChecksums);
        std::memcpy(entry + kIpTxDescSize + fill, buffer + 8, length);
        AdvancePast(m_EntryStart, length + fill);
        m_Ring.Publish(m_EntryStart);
        m_LastMediaTime = 0;
        buffer += record;
        count -= int(record);
    }
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::WriteRawFrame(const uint8_t* buffer, int count)
{
    // The buffer is a complete ring entry with its descriptor in front, so it must hold at least
    // that much and at most what fits at the ring's end.
    if (buffer == nullptr || count < int(kIpTxDescSize) || count > int(kIpTxMaxEntry) ||
        count % 4 != 0)
        return KVAPI_E_INVALID_ARG;
    if (!m_Ring.Exists())
        return KVAPI_E_IDLE;
    if (const KVAPI_RESULT r = WaitForSpace(); KvapiFailed(r))
        return r;
    std::memcpy(m_Ring.Data() + m_EntryStart, buffer, size_t(count));
    // AdvancePast adds the descriptor size itself, so it is taken off here.
    AdvancePast(m_EntryStart, uint32_t(count) - uint32_t(kIpTxDescSize));
    m_Ring.Publish(m_EntryStart);
    return KVAPI_OK;
}

} // namespace Kvapi
