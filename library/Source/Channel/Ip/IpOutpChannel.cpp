/*
 * Queues Ethernet frames in a transmit ring, each behind a descriptor that carries its due time in
 * reference clock ticks. The base class packs payload straight into the entry at m_EntryStart;
 * EmitDatagram then adds headers and descriptor, publishes the new write offset, waits for space
 * and feeds the FEC, whose packets come back through EmitFec. Two time lines advance with the
 * datagrams: one gives the stamps, the other lets the FIFO load be computed from time instead of
 * bytes. Raw writes use the same ring but bring their own frames and times.
 */
#include "Channel/Ip/IpOutpChannel.h"

#include <algorithm>
#include <cstring>

#include "Common/IpNetwork.h"
#include "KvapiIpPars.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvHalInt.h"
#include "KvapiVidStd.h"
#include "Xp/Net/IXpSocket.h"
#include "Xp/Wire/IpTxRing.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

using namespace KvWire;

namespace {

constexpr uint16_t kRawTag = 0x4BA0;
constexpr int kMaxRawFrame = 1614;

// Goes through memcpy because the address need not be aligned for a uint32_t; the byte order is
// the host's.
uint32_t Get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void Set32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
// Rounds up to a multiple of 4: 1370 becomes 1372, and 1372 stays.
uint32_t Up4(uint32_t v) { return (v + 3) & ~3u; }

} // namespace

IpOutpChannel::IpOutpChannel(int port, const std::atomic<bool>* detaching)
    : IpOutpBase(port, detaching)
{
}

IpOutpChannel::~IpOutpChannel()
{
    // Also covers an Attach that failed after the driver attach, since m_Attached is already set
    // by then.
    if (m_Attached)
        DetachCleanUp();
    ReleaseRing(false);
}

// --- attach and detach ------------------------------------------------------------------

KVAPI_RESULT IpOutpChannel::Attach(Device* device)
{
    if (const KVAPI_RESULT r = OutpChannel::Attach(device); KvapiFailed(r))
        return r;
    Device* d = m_Link.m_Device;
    int clock = 0, pair = 0, macType = 0;
    if (const KVAPI_RESULT r = d->GetPropertyInt("REF_CLK_FREQ", -1, &clock); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = d->GetPropertyInt("CAP_IPPAIR", Port(), &pair); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = d->GetPropertyInt("NETWORK_MAC_TYPE", -1, &macType);
        KvapiFailed(r))
        return r;
    // A zero clock would also break the tick to byte conversion in LoadByTime.
    if (clock <= 0)
        return KVAPI_E_INTERNAL;  // every interval divides by it
    m_RefClock = uint32_t(clock);
    m_PairCapable = (pair & 1) != 0;
    // One property decides both: whether filler bytes stand between descriptor and Ethernet frame,
    // and whether the descriptor leaves the checksums to the card.
    m_AlignedIp = m_CardChecksums = macType == 1;
    if (KvapiFailed(Hal()->IpTxAttach(&m_Channel)))
        return KVAPI_E_DEV_DRIVER;
    // Set before the subscription, so that if that fails the destructor still detaches the driver
    // channel.
    m_Attached = true;
    if (const KVAPI_RESULT r = SubscribeNetworkEvents(device); KvapiFailed(r))
        return r;
    if (KvapiFailed(Hal()->GetMacAddress(Port(), m_PortMac))) {
        DetachCleanUp();
        return KVAPI_E_DEV_DRIVER;
    }
    // Starts the RTP time from the running clock; at 54 MHz a division by 600 gives 90 kHz units.
    // A failed read is not an error, as the offset only shifts the time stamps.
    uint64_t count = 0;
    if (!KvapiFailed(Hal()->GetRefClkCnt64(&count)))
        m_RtpOffset = uint32_t(count / 600);
    return KVAPI_OK;
}

// Unsubscribes first, so that no new network event is taken up while the channel, ring and socket
// go away. m_ParsSet is cleared under m_SourceLock because ParsSet reads it under that lock.
void IpOutpChannel::DetachCleanUp()
{
    UnsubscribeNetworkEvents();
    Hal()->IpTxDetach(m_Channel);
    ReleaseRing(false);
    delete m_SourceSocket;
    m_SourceSocket = nullptr;
    m_Attached = false;
    std::lock_guard lock(m_SourceLock);
    m_ParsSet = false;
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

// Bypasses the ring and its timing: the bytes go directly to the internal HAL interface, and
// without that interface the call is not supported.
KVAPI_RESULT IpOutpChannel::SendRawPacket(const uint8_t* buffer, int count)
{
    if (buffer == nullptr || count < 0 || count > int(kIpTxMaxEntry))
        return KVAPI_E_INVALID_ARG;
    IKvHalInt* hal = m_Link.HalInt();
    return hal == nullptr ? KVAPI_E_NOT_SUPPORTED : hal->IpTxWrite(buffer, count);
}

KVAPI_RESULT IpOutpChannel::SetPortOption(int value)
{
    IKvHalInt* hal = m_Link.HalInt();
    // Only the low 8 bits count, so 0x101 acts as 1.
    return hal == nullptr ? KVAPI_E_NOT_SUPPORTED : hal->SetNwBypass(uint8_t(value & 0xFF));
}

// --- modes, FIFO size and geometry ------------------------------------------------------

KVAPI_RESULT IpOutpChannel::CreateRing()
{
    return m_Ring.Create(Hal(), m_Channel, m_RingSize);
}

// With callDriver false the ring gets no HAL, so it is dropped without a driver call through it;
// the detach path uses this after the channel has been detached.
void IpOutpChannel::ReleaseRing(bool callDriver)
{
    m_Ring.Release(callDriver ? Hal() : nullptr, m_Channel);
}

// Puts the writer back to the start of an empty ring. A partly filled datagram and a pending
// partial packet are discarded, and the payload cursor is set behind the room for descriptor and
// headers. SetTxControl and Reset first have the driver accept control 1, because the write offset
// is rewound here.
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
    if (m_TsRate == 0) {
        m_DgInterval = m_MediaInterval = 0;
        return;
    }
    m_LastStamped.Clear();
    double ticks;
    if (!m_Sdi) {
        // Clock ticks per datagram: a 188-byte packet has 1504 bits. With 7 packets, a 54 MHz
        // clock and 10528000 bps, 10528 bits last 1 ms, which is 54000 ticks.
        ticks = double(m_RefClock) * (m_TpPerIp * 1504.0) / m_TsRate;
    } else {
        // The constants take the place of the bits per datagram. At 270 Mbit/s and 54 MHz, 11000
        // gives 2200 ticks and 10998 gives 2199.6, whose fraction the fixed-point interval keeps.
        const int std = m_Pars.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD];
        if (std == KVAPI_VIDSTD_525I59_94)
            ticks = 11000.0 * m_RefClock / m_TsRate;
        else if (std == KVAPI_VIDSTD_625I50)
            ticks = 10998.0 * m_RefClock / m_TsRate;
        else
            return;
    }
    // Multiplying by 2 to the power 32 gives the 32.32 format of TimeLine, so the rounding error
    // does not build up as whole ticks.
    m_DgInterval = uint64_t(ticks * 4294967296.0);
    // While no FEC runs, mode 0 is passed even if the parameters hold other values.
    m_MediaInterval = IpTxMediaInterval(m_DgInterval, m_Fec.Enabled() ? m_Pars.m_Pars[KVAPI_IPPAR_FECMODE] : 0,
                                        m_Pars.m_Pars[KVAPI_IPPAR_FECNUMCOLS], m_Pars.m_Pars[KVAPI_IPPAR_FECNUMROWS]);
}

// --- IP parameters ----------------------------------------------------------------------

uint32_t IpOutpChannel::DescriptorBytes() const
{
    return uint32_t(kIpTxDescSize) + (m_AlignedIp ? kIpTxAlignFill : 0);
}

// Must round as AdvancePast does, or the ring size computed from it would not match what entries
// really take.
uint32_t IpOutpChannel::FilledEntryBytes(uint32_t entryBytes) const { return Up4(entryBytes); }

bool IpOutpChannel::AcceptsVideoStandard(int standard) const
{
    return standard == 0 || standard == KVAPI_VIDSTD_525I59_94 || standard == KVAPI_VIDSTD_625I50;
}

KVAPI_RESULT IpOutpChannel::LinkStatus(int port, bool* up)
{
    uint8_t state = 0;
    const KVAPI_RESULT r = Hal()->GetNwLinkStatus(port, &state);
    *up = state != 0;
    return r;
}

// The paired stream leaves through the next port, so link and MAC address are taken from Port() +
// 1. The MAC address is kept in m_PairMac because CommitIpPars hands it to the driver later,
// together with the resolved destination.
KVAPI_RESULT IpOutpChannel::PreparePair(const IpPars& p, bool ipv6, Source& pair)
{
    bool up = false;
    if (const KVAPI_RESULT r = LinkStatus(Port() + 1, &up); KvapiFailed(r))
        return r;
    if (!up)
        return KVAPI_E_NO_LINK;
    if (KvapiFailed(Hal()->GetMacAddress(Port() + 1, m_PairMac)))
        return KVAPI_E_DEV_DRIVER;
    return IpPrepareTxAddress(ipv6, m_PairMac, p.m_Pars[KVAPI_IPPAR_VLANID2], pair.m_Address,
                              pair.m_Netmask, pair.m_Gateway, p.m_Ip2, nullptr, nullptr,
                              &pair.m_IfIndex);
}

KVAPI_RESULT IpOutpChannel::CommitIpPars(const Source& pair)
{
    return Hal()->IpTxSetIpPars(m_Channel, m_Pars, m_PairMac, pair.m_DstMac);
}

// --- ring access ------------------------------------------------------------------------

uint32_t IpOutpChannel::EntryTime(uint32_t offset) const
{
    return Get32(m_Ring.Data() + offset + kIpTxDescTime);
}

// Returns once more than kRoom bytes are free, so the next entry can be built in place. The
// writers call it after publishing or before writing; skipping it could overwrite entries not yet
// sent. It blocks the caller, in 1 ms steps, until there is room, the device detaches or the clock
// cannot be read.
KVAPI_RESULT IpOutpChannel::WaitForSpace()
{
    for (;;) {
        const uint32_t read = m_Ring.ReadOffset() % m_RingSize;
        // Adding the ring size first keeps the unsigned difference from wrapping: with size 65536,
        // start 1000 and read 60000, 6536 bytes are in use.
        const uint32_t used = (m_EntryStart + m_RingSize - read) % m_RingSize;
        bool room = m_RingSize - used > kRoom;
        if (room && m_TxControl == KVAPI_TXCTRL_HOLD) {
            int load = 0;
            // Without the clock the load never becomes known: waiting would not end.
            if (const KVAPI_RESULT r = LoadByTime(false, &load); KvapiFailed(r))
                return r;
            // While holding, the FIFO size is a second limit on top of the ring space. The load is
            // taken without clamping, otherwise it could not exceed m_FifoSize here.
            room = load <= m_FifoSize;
        }
        if (room)
            return KVAPI_OK;
        if (m_Detaching != nullptr && m_Detaching->load())
            return KVAPI_E_CANCELLED;
        XpSleep(1);
    }
}

// Guards offsets that are used to read descriptors in the ring. The ring size is tested before the
// subtraction, which would wrap for a smaller ring.
bool IpOutpChannel::IsEntryOffset(uint32_t offset) const
{
    // Entries start on 4-byte boundaries and never closer than the largest entry to the end.
    return offset % 4 == 0 && m_RingSize >= kIpTxMaxEntry && offset <= m_RingSize - kIpTxMaxEntry;
}

// Moves the writer's start only; the entry becomes visible with Publish. An entry is not split at
// the ring's end: if the largest one would no longer fit behind the new start, the rest is left
// unused and the next entry begins at 0. Restamp walks by the same rule, so the two must change
// together.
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
    // At 54 MHz, 600 gives the 90 kHz RTP clock of TS and 2 gives 27 MHz for SDI, so 54000 ticks
    // are 90 or 27000 units. The cast lets the value wrap at 32 bits, as RTP times do.
    return uint32_t(t.m_Ticks / (m_Sdi ? 2 : 600)) + m_RtpOffset;
}

// Takes the jittered time, with 54000 ticks to the millisecond, and keeps its low 32 bits. Two
// entries stamped in succession do not get the same time: if both come out as 5000, the second
// gets 5001.
uint32_t IpOutpChannel::StampTime(bool fec)
{
    const TimeLine c = JitteredTime(fec, 54000);
    uint32_t t = uint32_t(c.m_Ticks);
    if (m_HaveEntryTime && t == m_LastEntryTime)
        ++t;
    m_LastEntryTime = t;
    m_HaveEntryTime = true;
    return t;
}

// Clears the descriptor first, so that the fields not set here are zero instead of remains of an
// older entry. The bytes argument counts everything behind the descriptor, filler included, which
// is also what Restamp needs to find the next entry.
void IpOutpChannel::WriteDescriptor(uint8_t* entry, uint32_t time, uint32_t bytes,
                                    bool rawOffload) const
{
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

// Gives the entries still queued new times, as if the oldest were the first datagram at time 0.
// The time lines end up behind the last entry, so the next write continues from there.
void IpOutpChannel::Restamp()
{
    m_DgTime.Clear();
    m_MediaTime.Clear();
    m_LastMediaTime = 0;
    if (!m_Ring.Exists())
        return;
    const int mode = m_Pars.m_Pars[KVAPI_IPPAR_FECMODE];
    // Finds the RTP header by going back from the end of the media headers, past the SDI payload
    // header where there is one.
    const int rtpAt = int(kIpTxDescSize) + (m_AlignedIp ? int(kIpTxAlignFill) : 0) +
                      m_Format.HeaderBytes(IpTxKind::Media) - IpTx::kRtp -
                      (m_Sdi ? IpTx::kHbrmt : 0);
    uint32_t off = m_Ring.ReadOffset();
    const uint32_t end = m_Ring.WriteOffset();
    // The walk stops at an offset where no entry can start, and the guard ends it if damaged
    // lengths keep it from meeting the write offset.
    for (int guard = 0; off != end && IsEntryOffset(off) && guard < int(m_Slots) * 4; ++guard) {
        uint8_t* entry = m_Ring.Data() + off;
        uint16_t bytes;
        std::memcpy(&bytes, entry + kIpTxDescLength, 2);
        bytes &= kIpTxDescLengthMask;
        // The payload type is the low 7 bits of the second RTP byte, the top bit being the marker.
        // Without RTP that byte means something else, hence the conditions before it.
        const bool fec = m_TxMode != KVAPI_TXMODE_RAWETH && m_Format.Stream().m_Rtp && !m_Sdi &&
                         (entry[rtpAt + 1] & 0x7F) == IpTx::kPtTsFec;
        uint32_t time;
        if (fec && (mode == KVAPI_IP_FEC_STAGGERED || mode == KVAPI_IP_FEC_ALIGNED)) {
            // In these modes a FEC packet takes no slot of its own but goes half a datagram
            // interval ahead of the next media packet. A shift by 33 drops the fraction and
            // halves: with media time 108000 and an interval of 54000 the stamp is 81000. At time
            // 0 there is nothing earlier, so it stays 0.
            time = m_MediaTime.m_Ticks == 0 ? 0 : uint32_t(m_MediaTime.m_Ticks - (m_DgInterval >> 33));
        } else {
            time = uint32_t(m_MediaTime.m_Ticks);
            m_MediaTime.Add(m_MediaInterval);
            if (!fec) {
                // Read before the time line advances, so it is the time of the last media datagram
                // itself, from which LoadByTime measures.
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
    // Data accepted but not yet published: with 3 packets of 188 bytes in the open datagram and
    // 100 bytes of a partial packet this is 664.
    const int pending = !withPending || m_Sdi ? 0 : m_TpInDatagram * m_OutTp + m_PendingBytes;
    if (!m_Ring.Exists()) {
        *load = pending;
        return KVAPI_OK;
    }
    uint64_t now = 0;
    if (KvapiFailed(Hal()->GetRefClkCnt64(&now)))
        return KVAPI_E_DEV_DRIVER;
    const uint64_t start = m_Ring.StartCount();
    // m_TsRate counts 188-byte packets. With 204-byte output, 18800000 bps become 20400000 bps of
    // bytes really queued.
    const double rate = m_Sdi ? double(m_TsRate) : double(int64_t(double(m_TsRate) * m_OutTp / 188.0));
    const uint64_t dg = m_DgInterval >> 32;
    uint64_t span = 0;
    const uint32_t read = m_Ring.ReadOffset();
    // A read offset where no entry can start tells nothing: the ring counts as empty.
    const bool empty = read == m_Ring.WriteOffset() || !IsEntryOffset(read);
    if (m_TxControl == KVAPI_TXCTRL_HOLD || (m_TxControl == KVAPI_TXCTRL_SEND && now < start)) {
        if (empty) {
            *load = pending;
            return KVAPI_OK;
        }
        // Nothing has left yet, so the load reaches from the oldest entry to the end of the last
        // datagram. Entry times have 32 bits only; the unsigned difference stays right across
        // their wrap: an end at 0x10 and an entry at 0xFFFFFFF0 give 32 ticks.
        span = uint32_t(uint32_t(m_LastMediaTime + dg) - EntryTime(read));
    } else {
        // Entry times count from the start count, so the sum is when the last datagram is due on
        // the running clock. Once that has passed, only pending bytes remain.
        const uint64_t end = m_LastMediaTime + start;
        if (now >= end) {
            *load = pending;
            return KVAPI_OK;
        }
        // The last datagram's own interval is added, as its data stands for that much time too.
        span = dg + end - now;
    }
    // Ticks to bytes, rounded: 54000 ticks at 54 MHz and 10528000 bps make 1316 bytes, or 7
    // packets of 188.
    int64_t l = int64_t(double(span) * rate / (double(m_RefClock) * 8.0) + 0.5) + pending;
    // Only the load reported by GetFifoLoad is limited to the FIFO size; WaitForSpace must see
    // when it is exceeded.
    if (withPending)
        l = std::clamp<int64_t>(l, 0, m_FifoSize);
    *load = int(std::clamp<int64_t>(l, INT32_MIN, INT32_MAX));
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel::GetFifoLoad(int* load)
{
    if (m_TxControl == KVAPI_TXCTRL_IDLE) {
        *load = 0;
        return KVAPI_OK;
    }
    // Raw entries carry the caller's times, so the load is counted in ring bytes, descriptors and
    // padding included.
    if (m_TxMode == KVAPI_TXMODE_RAWETH) {
        *load = !m_Ring.Exists()
                    ? 0
                    : int((m_Ring.WriteOffset() + m_RingSize - m_Ring.ReadOffset()) % m_RingSize);
        return KVAPI_OK;
    }
    return LoadByTime(true, load);
}

// Leaves out pending bytes and the limit to the FIFO size, so the result can be larger than
// GetFifoLoad's.
KVAPI_RESULT IpOutpChannel::GetFifoLoadByTime(int* load)
{
    return LoadByTime(false, load);
}

// --- transmit control -------------------------------------------------------------------

KVAPI_RESULT IpOutpChannel::SetTxControl(int control)
{
    // Repeating the present state changes nothing; in particular it does not discard or restamp
    // queued data.
    if (control == m_TxControl)
        return KVAPI_OK;
    if (control == 1) {
        // The driver goes first: if it refuses, the state and the queued entries stay as they are.
        if (KvapiFailed(Hal()->IpTxSetTxControl(m_Channel, 1)))
            return KVAPI_E_DEV_DRIVER;
        m_TxControl = KVAPI_TXCTRL_IDLE;
        ResetBookkeeping();
        return KVAPI_OK;
    }
    if (control != 2 && control != 3)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = CheckReadyToSend(); KvapiFailed(r))
        return r;
    if (KvapiFailed(Hal()->IpTxSetTxControl(m_Channel, control)))
        return KVAPI_E_DEV_DRIVER;
    m_TxControl = control;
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

KVAPI_RESULT IpOutpChannel::EmitFec(IpTxKind kind, const uint8_t* fecPayload, int bytes)
{
    const int mode = m_Pars.m_Pars[KVAPI_IPPAR_FECMODE];
    // In the slot modes a FEC packet uses up a media interval. EmitDatagram advances m_MediaTime
    // only after feeding the FEC, so with an interval of 100 and media at 0, the FEC packet goes
    // at 100 and the next media packet at 200.
    if (mode == KVAPI_IP_FEC_STAGGERED_SLOTS || mode == KVAPI_IP_FEC_ALIGNED_SLOTS)
        m_MediaTime.Add(m_MediaInterval);
    const uint32_t before = uint32_t(kIpTxDescSize) + (m_AlignedIp ? kIpTxAlignFill : 0);
    // Built outside the ring and copied in only when it is really sent, so a dropped packet leaves
    // the ring untouched.
    uint8_t* scratch = m_FecFrame.data();
    uint8_t* payload = scratch + before + uint32_t(m_Format.HeaderBytes(kind));
    std::memcpy(payload, fecPayload, size_t(bytes));
    m_Format.WriteHeaders(payload, bytes, kind, RtpTime(m_MediaTime));
    const uint32_t frameBytes = uint32_t(m_Format.HeaderBytes(kind) + bytes);
    const uint32_t afterDesc = frameBytes + (m_AlignedIp ? kIpTxAlignFill : 0);
    WriteDescriptor(scratch, StampTime(true), afterDesc, false);
    const int drop = kind == IpTxKind::Row ? m_DropRow : m_DropColumn;
    // With a drop value of 10, sequence numbers 0, 10, 20 and so on are left out.
    if (drop > 0 && m_Format.Sequence(kind) % uint32_t(drop) == 0)
        return KVAPI_OK;
    std::memcpy(m_Ring.Data() + m_EntryStart, scratch, kIpTxDescSize + afterDesc);
    AdvancePast(m_EntryStart, afterDesc);
    m_Ring.Publish(m_EntryStart);
    return WaitForSpace();
}

// Expects a full payload already in the ring behind the header room, with enough free space
// secured by an earlier WaitForSpace.
KVAPI_RESULT IpOutpChannel::EmitDatagram()
{
    uint8_t* data = m_Ring.Data();
    const uint32_t entry = m_EntryStart;
    uint8_t* payload = data + entry + uint32_t(m_HeaderBytes);
    {
        // The event thread refreshes the addressing under this lock, so the headers must not be
        // written while it changes.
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
        // Nothing was published, so the next entry is built over the dropped one.
        m_EntryStart = m_Ring.WriteOffset();
    } else {
        AdvancePast(entry, afterDesc);
        m_Ring.Publish(m_EntryStart);
    }
    // The FEC may write entries of its own at m_EntryStart, so there must be room before it is
    // fed.
    if (const KVAPI_RESULT r = WaitForSpace(); KvapiFailed(r))
        return r;
    // The entry's bytes stay valid until the next entry is written over them.
    if (const KVAPI_RESULT r = FeedFec(payload, dropped); KvapiFailed(r))
        return r;
    // Advanced only after the FEC, because EmitFec stamps relative to the datagram just written.
    m_DgTime.Add(m_DgInterval);
    m_MediaTime.Add(m_MediaInterval);
    // Computed last, since FEC entries may have moved m_EntryStart.
    m_WritePos = m_EntryStart + uint32_t(m_HeaderBytes);
    return KVAPI_OK;
}

// --- writing ----------------------------------------------------------------------------

KVAPI_RESULT IpOutpChannel::WriteRaw(const uint8_t* buffer, int count)
{
    // Records are checked and published one by one, so an error in a later record leaves the
    // earlier ones queued.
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
        // Tag, length and time take 8 bytes, and the frame is padded to 4: a length of 61 gives a
        // record of 72 bytes.
        const uint32_t record = 8 + Up4(length);
        if (record > uint32_t(count))
            return KVAPI_E_INVALID_SIZE;
        uint8_t* entry = m_Ring.Data() + m_EntryStart;
        // The caller's time goes in unchanged, without jitter or a time line.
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

// The buffer brings its own descriptor, which is copied as it is. Its length field has to agree
// with count, because Restamp finds the following entry by that field.
KVAPI_RESULT IpOutpChannel::WriteRawFrame(const uint8_t* buffer, int count)
{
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
