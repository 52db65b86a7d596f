/*
 * Queues TS or SDI datagrams, with their FEC packets, on a card's network pipe, each behind a
 * descriptor holding its transmit time. PlaceNextEntry picks the ring or a staging buffer, the
 * payload is filled in there, and EmitDatagram adds headers and descriptor, queues the entry,
 * waits for room, feeds the FEC and advances the time lines. Attach must open the pipe before
 * CreateRing can work, and SetTxControl starts or stops sending. m_ChainStart tracks the oldest
 * entry not fully taken by the card; WaitForSpace and Restamp both depend on it.
 */
#include "Channel/Ip/IpOutpChannel_Bb2.h"

#include <algorithm>
#include <cstring>

#include "KvChannelCodes.h"
#include "KvapiIpPars.h"
#include "Common/SecNsTime.h"
#include "KvapiVidStd.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Network/KvPalPipe_Nw.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_TOD.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "Xp/Net/IXpSocket.h"
#include "Xp/Wire/NwTxDesc.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

using namespace KvWire;

namespace {

constexpr int kNwAfId = 20;
constexpr int kPipeKind = 2;
constexpr unsigned kPipeSubKind = 3;
constexpr int kLinkDown = 6;
constexpr uint32_t kStagingBytes = 1614;
constexpr uint32_t kRingEndRoom = 1600;  // less before the ring end: build in the staging buffer
constexpr uint64_t kSendDelayNs = 40000000;
constexpr uint64_t kNsPerSecond = 1000000000;
constexpr uint32_t kMaxAlignment = 512;

// Rounds up to a multiple of unit, which need not be a power of two: UpTo(1374, 8) is 1376. A unit
// of 0 would divide by zero.
uint32_t UpTo(uint32_t v, uint32_t unit) { return (v + unit - 1) / unit * unit; }

/// The RTP clock of a time of day: 90 kHz (TS) or 27 MHz (SDI), without overflowing.
uint64_t NsToRtp(uint64_t ns, bool sdi)
{
    // Whole and remaining parts are scaled separately because a present-day nanosecond count times
    // 27 exceeds 64 bits. For 1,234,567 ns, SDI gives 1234 * 27 + 567 * 27 / 1000 = 33333 and TS
    // gives 12 * 9 + 34567 * 9 / 100000 = 111.
    return sdi ? ns / 1000 * 27 + ns % 1000 * 27 / 1000 : ns / 100000 * 9 + ns % 100000 * 9 / 100000;
}

} // namespace

IpOutpChannel_Bb2::IpOutpChannel_Bb2(int port, const std::atomic<bool>* detaching)
    : IpOutpBase(port, detaching)
{
    m_CardChecksums = true;
}

IpOutpChannel_Bb2::~IpOutpChannel_Bb2() { DetachCleanUp(); }

// --- attach and detach ------------------------------------------------------------------

KVAPI_RESULT IpOutpChannel_Bb2::Attach(Device* device)
{
    // m_Af doubles as the attached marker, so the early failure paths below reset it to let Attach
    // be tried again.
    if (m_Af)
        return KVAPI_E_ATTACHED;
    if (const KVAPI_RESULT r = OutpChannel::Attach(device); KvapiFailed(r))
        return r;
    m_PairCapable = GetCaps().Has(CAP_IPPAIR);
    m_Af = std::make_unique<KvAf>();
    if (const KVAPI_RESULT r = m_Af->Init(kNwAfId, "", GetCoreProxy(), Port()); KvapiFailed(r)) {
        m_Af.reset();
        return r;
    }
    if (const KVAPI_RESULT r = m_Af->GetPal("", &m_Pipe); KvapiFailed(r)) {
        m_Af.reset();
        // Other methods test m_Pipe for null to see whether there is a pipe, so it must not
        // outlive the group it came from.
        m_Pipe = nullptr;
        return r;
    }
    if (const KVAPI_RESULT r = m_Pipe->OpenPipe(kPipeKind, kPipeSubKind); KvapiFailed(r)) {
        DetachCleanUp();
        return r;
    }
    m_PipeOpen = true;
    KvPipeProperties props;
    if (const KVAPI_RESULT r = m_Pipe->GetProperties(&props); KvapiFailed(r)) {
        DetachCleanUp();
        return r;
    }
    // Entries are whole 8-byte units, at most 255: an alignment that is neither a divisor
    // nor a multiple of 8 fills entries the descriptor cannot describe; up to 512 bytes
    // every entry (at most 1524 bytes before its fill) still fits.
    const int alignment = props.m_reserve / 8;
    // Alignments such as 1, 4, 8 and 64 pass, while 12 is refused. The division above turns a
    // reserve below 8 into 0, which is refused too; a zero would otherwise reach UpTo as a
    // divisor.
    if (alignment < 1 || alignment > int(kMaxAlignment) || (8 % alignment != 0 && alignment % 8 != 0)) {
        DetachCleanUp();
        return KVAPI_E_NOT_SUPPORTED;
    }
    m_Alignment = uint32_t(alignment);
    // A failed subscription leaves the clean-up to the destructor.
    if (const KVAPI_RESULT r = SubscribeNetworkEvents(device); KvapiFailed(r))
        return r;
    if (KvapiFailed(m_Pipe->GetMacAddress(m_PortMac))) {
        DetachCleanUp();
        return KVAPI_E_DEV_DRIVER;
    }
    m_Pipe->ClearFlags();
    // Fixed once per attach and added to every media and FEC timestamp by RtpTime, so both kinds
    // share one RTP clock.
    m_RtpOffset = uint32_t(NsToRtp(TimeOfDayNs(), m_Sdi));
    return KVAPI_OK;
}

// The ring was created on the pipe, so it is released before m_Af takes the pipe away. The method
// may run more than once, for instance after a failed Attach and again from the destructor, so
// each step has to tolerate state that is already gone.
void IpOutpChannel_Bb2::DetachCleanUp()
{
    UnsubscribeNetworkEvents();
    if (m_Ring.Exists())
        ReleaseRing();
    m_FecFrame.clear();
    delete m_SourceSocket;
    m_SourceSocket = nullptr;
    // The network group deletes its pipe, which stops and releases it.
    m_Af.reset();
    m_Pipe = nullptr;
    m_PipeOpen = false;
    std::lock_guard lock(m_SourceLock);
    m_ParsSet = false;
}

// Gives 0 when there is no clock or it cannot be read; callers get no error and their time lines
// then count from zero.
uint64_t IpOutpChannel_Bb2::TimeOfDayNs()
{
    KvProxyCORE_TOD* tod = GetCoreProxy() != nullptr ? GetCoreProxy()->GetTod() : nullptr;
    SecNsTime t;
    if (tod == nullptr || KvapiFailed(tod->GetTime(&t)))
        return 0;
    return t.ToNs();
}

// --- simple operations ------------------------------------------------------------------

KVAPI_RESULT IpOutpChannel_Bb2::ClearFlags(int flags)
{
    // Only the latch kept here is cleared, not the pipe's own flags: a condition the pipe still
    // reports is latched again by the next GetFlags.
    m_Latched &= ~flags;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel_Bb2::GetFlags(int* status, int* latched)
{
    int state = 0, statusFlags = 0, errors = 0;
    int flags = 0;
    // Translates the pipe's error bits into API flags: errors of 0x180 becomes 0x22. If the status
    // cannot be read, the current flags are 0 and the earlier latched ones stay.
    if (m_Pipe != nullptr && !KvapiFailed(m_Pipe->GetStatus(&state, &statusFlags, &errors)))
        flags = ((errors & 0x80) != 0 ? 0x20 : 0) | ((errors & 0x100) != 0 ? 2 : 0);
    m_Latched |= flags;
    *status = flags;
    *latched = m_Latched;
    return KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel_Bb2::GetFifoLoad(int* load)
{
    *load = 0;
    if (m_TxControl == KVAPI_TXCTRL_IDLE || m_Pipe == nullptr || !m_Ring.Exists())
        return KVAPI_OK;
    return m_Pipe->GetLoad(load);
}

KVAPI_RESULT IpOutpChannel_Bb2::GetFifoLoadByTime(int* load) { return GetFifoLoad(load); }

KVAPI_RESULT IpOutpChannel_Bb2::Reset(int)
{
    // The pipe has to be stopped before the bookkeeping is reset, since that takes the ring to be
    // empty. If either call fails, the old bookkeeping is kept.
    if (m_Pipe == nullptr || KvapiFailed(m_Pipe->SetOperationalMode(0)) ||
        KvapiFailed(m_Pipe->ClearFlags()))
        return KVAPI_E_DEV_DRIVER;
    ResetBookkeeping();
    return KVAPI_OK;
}

// --- ring and geometry ------------------------------------------------------------------

uint32_t IpOutpChannel_Bb2::DescriptorBytes() const { return uint32_t(kNwTxDescSize); }

uint32_t IpOutpChannel_Bb2::FilledEntryBytes(uint32_t entryBytes) const
{
    // With an alignment of 64, 1374 bytes grow to 1376 for the descriptor unit and then to 1408.
    // With an alignment that divides 8, the second rounding changes nothing.
    return UpTo(UpTo(entryBytes, kNwTxDescUnit), m_Alignment);
}

bool IpOutpChannel_Bb2::AcceptsVideoStandard(int s) const
{
    return s == 0 || (s >= 56 && s <= 61) || (s >= 67 && s <= 89);
}

KVAPI_RESULT IpOutpChannel_Bb2::LinkStatus(int, bool* up)
{
    bool flag = false;
    // Starting from the down state makes *up false when there is no pipe to ask.
    int state = kLinkDown;
    const KVAPI_RESULT r = m_Pipe == nullptr ? KVAPI_E_NOT_ATTACHED : m_Pipe->GetLinkStatus(&flag, &state);
    *up = state != kLinkDown;
    return r;
}

KVAPI_RESULT IpOutpChannel_Bb2::CheckPair(const IpPars& p, bool ipv6)
{
    // The card sends nothing on the paired port: a group there would receive nothing.
    return IpIsMulticast(ipv6, p.m_Ip2) ? KVAPI_E_INVALID_MODE : KVAPI_OK;
}

KVAPI_RESULT IpOutpChannel_Bb2::CreateRing()
{
    if (m_Pipe == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r = m_Ring.Create(m_Pipe, m_RingSize); KvapiFailed(r))
        return r;
    // The size is read back from the ring because all wrap arithmetic here is modulo m_RingSize
    // and must match the real ring.
    m_RingSize = m_Ring.Size();
    m_HeldRingBytes = HeldRingBytes();
    uint32_t staging = kStagingBytes;
    if (m_Sdi) {
        if (m_SdiFrameBytes == 0)
            return KVAPI_E_INVALID_FORMAT;
        staging = m_SdiFrameBytes;
    }
    staging = std::max(staging, FilledEntryBytes(uint32_t(m_FrameSize)));
    // Counted in four-byte words, with one extra to cover a remainder: 1614 bytes give 404 words,
    // or 1616 bytes.
    m_Staging.assign(staging / 4 + 1, 0);
    const KVAPI_RESULT r = m_Pipe->ClearFlags();
    // KVAPI_E_IDLE is no failure here, because the ring may be created before the pipe has been
    // started.
    return r == KVAPI_E_IDLE ? KVAPI_OK : r;
}

void IpOutpChannel_Bb2::ReleaseRing()
{
    m_Ring.Release();
    m_Staging.clear();
    m_Staging.shrink_to_fit();
    m_InStaging = false;
}

// An entry built in place must be contiguous, so one that might cross the ring end is built in
// staging instead. With 1400 bytes left before the end, less than the 1600 required, staging is
// used and the entry starts at 0. The write position skips the header space, which EmitDatagram
// fills once the payload is complete.
void IpOutpChannel_Bb2::PlaceNextEntry()
{
    const uint32_t at = m_Ring.Exists() ? m_Ring.WriteOffset() : 0;
    const uint32_t room = std::max(kRingEndRoom, FilledEntryBytes(uint32_t(m_FrameSize)));
    m_InStaging = !m_Ring.Exists() || at >= m_RingSize || m_RingSize - at < room;
    m_EntryStart = m_InStaging ? 0 : at;
    m_WritePos = m_EntryStart + uint32_t(m_HeaderBytes);
}

void IpOutpChannel_Bb2::ResetBookkeeping()
{
    PlaceNextEntry();
    // The ring is empty here: the next entry starts the chain.
    m_ChainKnown = m_Ring.Exists();
    m_ChainStart = m_ChainKnown ? m_Ring.WriteOffset() : 0;
    m_QueuedBytes = 0;
    m_Latched = 0;
    m_TpInDatagram = 0;
    m_PendingBytes = 0;
    m_Fec.Reset();
    // Both time lines start from a single clock reading, so they begin in step.
    const uint64_t now = TimeOfDayNs();
    m_DgTime = {now, 0};
    m_MediaTime = {now, 0};
}

void IpOutpChannel_Bb2::UpdateIntervals()
{
    if (m_TsRate == 0) {
        m_DgInterval = m_MediaInterval = 0;
        return;
    }
    m_LastStamped.Clear();
    double ns;
    if (!m_Sdi) {
        // A TS packet has 188 * 8 = 1504 bits. Seven per datagram at 10,528,000 bit/s give
        // 1,000,000 ns between datagrams.
        ns = 1e9 * (m_TpPerIp * 1504.0) / m_TsRate;
    } else {
        KvVideoStandard standard;
        standard.m_VidStd = m_Pars.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD];
        MxVideoPropsAll props;
        if (KvapiFailed(MxVidStdPropsSdi::VideoStandardToMxVideoPropsAll(standard, &props)))
            return;
        // Ten-bit words are turned into bytes and then into datagrams per frame; the check below
        // keeps a zero count or frame rate out of the division.
        const int64_t perFrame = props.m_NumWordsPerFrame * 10 / 8 / IpTx::kSdiPayload;
        if (perFrame <= 0 || props.m_FrameRate <= 0)
            return;
        ns = 1e9 / (props.m_FrameRate * double(perFrame));
    }
    // Intervals are held in units of 2^-32 ns, so fractions of a nanosecond are not lost at every
    // datagram: 1.5 ns is stored as 0x180000000.
    m_DgInterval = uint64_t(ns * 4294967296.0);
    m_MediaInterval = IpTxMediaInterval(m_DgInterval, m_Fec.Enabled() ? m_Pars.m_Pars[KVAPI_IPPAR_FECMODE] : 0,
                                        m_Pars.m_Pars[KVAPI_IPPAR_FECNUMCOLS], m_Pars.m_Pars[KVAPI_IPPAR_FECNUMROWS]);
}

// --- transmit control -------------------------------------------------------------------

KVAPI_RESULT IpOutpChannel_Bb2::SetTxControl(int control)
{
    if (control == m_TxControl)
        return KVAPI_OK;
    if (m_Pipe == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (control == 1) {
        if (KvapiFailed(m_Pipe->SetOperationalMode(0)))
            return KVAPI_E_DEV_DRIVER;
        m_TxControl = KVAPI_TXCTRL_IDLE;
        m_Pipe->ClearFlags();
        ResetBookkeeping();
        return KVAPI_OK;
    }
    // Any other value would leave the pipe idle while writes wait for it to drain.
    if (control != 2 && control != 3)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = CheckReadyToSend(); KvapiFailed(r))
        return r;
    // Entries queued earlier carry times from when they were built, so they are re-timed before
    // the pipe is switched to mode 2.
    if (control == 3)
        Restamp();
    if (KvapiFailed(m_Pipe->SetOperationalMode(control == 2 ? 1 : 2)))
        return KVAPI_E_DEV_DRIVER;
    // Recorded only once the pipe has accepted the mode, so a failed call can be repeated without
    // being taken for no change.
    m_TxControl = control;
    return KVAPI_OK;
}

// Returns the filled size of the entry at an offset, or 0 if no plausible descriptor is there.
// Each byte is fetched modulo the ring size because an entry may wrap around the end. The frame
// length has 11 bits: a low byte of 0x78 and high bits of 5 mean 1400.
uint32_t IpOutpChannel_Bb2::EntryBytesAt(uint32_t o) const
{
    const uint8_t* data = m_Ring.Data();
    const uint32_t size = m_RingSize;
    const auto at = [&](size_t i) { return data[(o + i) % size]; };
    const uint32_t units = at(kNwTxDescUnits);
    const uint32_t frame = at(kNwTxDescLengthLow) | (at(kNwTxDescLengthHigh) & 7u) << 8;
    if ((at(0) | at(1) << 8) != kNwTxDescMagic || units <= 1 || units * kNwTxDescUnit < frame + kNwTxDescSize)
        return 0;
    return units * kNwTxDescUnit;
}

// Moves m_ChainStart over the entries the card has finished and stops at the one holding the read
// offset. With entries of 1408 bytes from offset 0 and a read offset of 3000, it stops at 2816.
// Distances wrap: in a ring of 10000 bytes, 9000 to 500 is 1500.
void IpOutpChannel_Bb2::FollowChain(uint32_t read, uint32_t write)
{
    const uint32_t size = m_RingSize;
    if (!m_ChainKnown || !m_Ring.Exists() || size == 0)
        return;
    const auto dist = [&](uint32_t from, uint32_t to) { return (to + size - from) % size; };
    // An offset outside what is queued tells nothing.
    if (read >= size || write >= size || dist(m_ChainStart, read) > dist(m_ChainStart, write))
        return;
    // No entry is shorter than one unit, so this step limit covers a full ring and still ends the
    // loop whatever the ring holds.
    for (uint32_t steps = size / kNwTxDescUnit; steps > 0 && m_ChainStart != read; --steps) {
        const uint32_t bytes = EntryBytesAt(m_ChainStart);
        if (bytes == 0 || bytes > dist(m_ChainStart, write)) {
            // Without a valid descriptor the next entry cannot be found. The chain stays unknown
            // until WaitForSpace sees an empty ring or the bookkeeping is reset.
            m_ChainKnown = false;
            return;
        }
        if (bytes > dist(m_ChainStart, read))
            return;  // the card is inside this entry
        m_ChainStart = (m_ChainStart + bytes) % size;
    }
}

void IpOutpChannel_Bb2::Restamp()
{
    const uint64_t now = TimeOfDayNs();
    // Starting 40 ms ahead leaves the first re-timed entries a send time that is still to come.
    m_MediaTime = {now + kSendDelayNs, 0};
    m_DgTime = {now, 0};
    uint8_t* data = m_Ring.Data();
    const uint32_t size = m_RingSize;
    if (data == nullptr || size < kNwTxDescUnit)
        return;
    const uint32_t read = m_Ring.ReadOffset(), end = m_Ring.WriteOffset();
    FollowChain(read, end);
    // Only entries the channel placed are re-timed: bytes inside an entry may look like a
    // descriptor.
    if (!m_ChainKnown || end >= size)
        return;
    const auto dist = [&](uint32_t from, uint32_t to) { return (to + size - from) % size; };
    const auto set32 = [&](uint32_t o, uint32_t v) {
        for (uint32_t i = 0; i < 4; ++i)
            data[(o + i) % size] = uint8_t(v >> (8 * i));
    };
    uint32_t off = m_ChainStart;
    // An entry the card has started on is left as it is.
    bool skip = read < size && off != read && dist(off, read) < dist(off, end);
    const int mode = m_Pars.m_Pars[KVAPI_IPPAR_FECMODE];
    // Offset of the RTP header within an entry, counted back from the end of the media headers;
    // for SDI the HBRMT header lies between RTP and payload.
    const uint32_t rtpAt = uint32_t(kNwTxDescSize) + uint32_t(m_Format.HeaderBytes(IpTxKind::Media)) -
                           IpTx::kRtp - (m_Sdi ? IpTx::kHbrmt : 0);
    for (uint32_t steps = size / kNwTxDescUnit; steps > 0 && off != end; --steps) {
        const uint32_t bytes = EntryBytesAt(off);
        if (bytes == 0 || bytes > dist(off, end))
            break;
        if (!skip) {
            // The second RTP byte holds the payload type under the marker bit, hence the 0x7F
            // mask.
            const bool fec = !m_Sdi && m_Format.Stream().m_Rtp &&
                             (data[(off + rtpAt + 1) % size] & 0x7F) == IpTx::kPtTsFec;
            uint64_t t;
            if (fec && (mode == KVAPI_IP_FEC_STAGGERED || mode == KVAPI_IP_FEC_ALIGNED)) {
                // A shift by 33 drops the 32 fraction bits and halves the interval: for 1 ms, the
                // FEC packet goes 500,000 ns ahead of the next media time.
                t = m_MediaTime.m_Ticks - (m_DgInterval >> 33);
            } else if (fec) {
                t = m_MediaTime.m_Ticks;
            } else {
                t = m_MediaTime.m_Ticks;
                m_MediaTime.Add(m_MediaInterval);
                m_DgTime.Add(m_DgInterval);
            }
            set32(off + kNwTxDescNs, uint32_t(t % kNsPerSecond));
            set32(off + kNwTxDescSeconds, uint32_t(t / kNsPerSecond));
        }
        skip = false;
        off = (off + bytes) % size;
    }
}

// --- datagrams --------------------------------------------------------------------------

uint32_t IpOutpChannel_Bb2::RtpTime(const TimeLine& t) const
{
    // The sum wraps at 32 bits as RTP timestamps do, after about 13 hours at 90 kHz or 159 seconds
    // at 27 MHz.
    return uint32_t(NsToRtp(t.m_Ticks, m_Sdi)) + m_RtpOffset;
}

uint32_t IpOutpChannel_Bb2::WriteDescriptor(uint8_t* entry, uint32_t frameBytes, uint64_t timeNs) const
{
    const IpTxStream& s = m_Format.Stream();
    // A priority without a VLAN ID still counts as tagged. Callers treat a returned size of 0 as a
    // frame the descriptor cannot describe.
    return WriteNwTxDescriptor(entry, {frameBytes, s.m_Ipv6, s.m_VlanId != 0 || s.m_VlanPriority != 0},
                               m_Alignment, uint32_t(timeNs / kNsPerSecond),
                               uint32_t(timeNs % kNsPerSecond));
}

KVAPI_RESULT IpOutpChannel_Bb2::Queue(uint32_t entryBytes)
{
    // A failure leaves the write offset where it was: the datagram is lost and said so.
    if (!m_InStaging)
        return m_Ring.Publish(m_EntryStart + entryBytes);
    return m_Pipe->Write(m_Staging.data(), int(entryBytes));
}

KVAPI_RESULT IpOutpChannel_Bb2::EmitFec(IpTxKind kind, const uint8_t* fecPayload, int bytes)
{
    const int mode = m_Pars.m_Pars[KVAPI_IPPAR_FECMODE];
    // In the slot modes an FEC packet takes a transmit slot of its own, so the media line moves on
    // before the packet is stamped.
    if (mode == KVAPI_IP_FEC_STAGGERED_SLOTS || mode == KVAPI_IP_FEC_ALIGNED_SLOTS)
        m_MediaTime.Add(m_MediaInterval);
    uint8_t* entry = m_FecFrame.data();
    uint8_t* payload = entry + kNwTxDescSize + uint32_t(m_Format.HeaderBytes(kind));
    std::memcpy(payload, fecPayload, size_t(bytes));
    m_Format.WriteHeaders(payload, bytes, kind, RtpTime(m_MediaTime));
    const uint32_t frameBytes = uint32_t(m_Format.HeaderBytes(kind) + bytes);
    const uint32_t entryBytes = WriteDescriptor(entry, frameBytes, JitteredTime(true, 1000000).m_Ticks);
    if (entryBytes == 0)
        return KVAPI_E_INVALID_SIZE;
    if (entryBytes > m_FecFrame.size())
        m_FecFrame.resize(entryBytes);  // the fill of a wide alignment
    // The resize may have moved the buffer, so entry is fetched again; payload must not be used
    // from here on.
    entry = m_FecFrame.data();
    const int drop = kind == IpTxKind::Row ? m_DropRow : m_DropColumn;
    if (drop > 0 && m_Format.Sequence(kind) % uint32_t(drop) == 0)
        return KVAPI_OK;
    // The entry under construction may lie where this one goes: it is placed afresh.
    if (const KVAPI_RESULT r = m_Pipe->Write(entry, int(entryBytes)); KvapiFailed(r))
        return r;
    return WaitForSpace();
}

KVAPI_RESULT IpOutpChannel_Bb2::EmitDatagram()
{
    uint8_t* entry = EntryBuffer() + m_EntryStart;
    uint8_t* payload = entry + uint32_t(m_HeaderBytes);
    {
        // Resolving and header writing share one lock, so the headers cannot mix an old and a new
        // source.
        std::lock_guard lock(m_SourceLock);
        if (m_ReResolve)
            ReResolve();
        m_Format.WriteHeaders(payload, m_Payload, IpTxKind::Media, RtpTime(m_MediaTime));
    }
    // m_FrameSize includes the descriptor, while the descriptor's own length field counts only the
    // frame behind it.
    const uint32_t frameBytes = uint32_t(m_FrameSize) - uint32_t(kNwTxDescSize);
    const uint32_t entryBytes = WriteDescriptor(entry, frameBytes, JitteredTime(false, 1000000).m_Ticks);
    if (entryBytes == 0)
        return KVAPI_E_INVALID_SIZE;
    const uint16_t seq = m_Format.Sequence(IpTxKind::Media);
    const bool dropped = m_DropMedia > 0 && seq % uint32_t(m_DropMedia) == 0;
    const KVAPI_RESULT queued = dropped ? KVAPI_OK : Queue(entryBytes);
    // A refused datagram has used its sequence number: the FEC and the time lines go on as
    // for a dropped one, and the refusal is reported after.
    const bool lost = dropped || KvapiFailed(queued);
    if (const KVAPI_RESULT r = WaitForSpace(); KvapiFailed(r))
        return r;
    // The media entry stays where it is until the next entry is built.
    if (const KVAPI_RESULT r = FeedFec(payload, lost); KvapiFailed(r))
        return r;
    m_DgTime.Add(m_DgInterval);
    m_MediaTime.Add(m_MediaInterval);
    PlaceNextEntry();
    return queued;
}

// Polls the pipe until there is room for another entry, and fails if the load cannot be read or
// the channel is being detached.
KVAPI_RESULT IpOutpChannel_Bb2::WaitForSpace()
{
    int last = -1;
    for (;;) {
        int load = 0;
        if (const KVAPI_RESULT r = m_Pipe->GetLoad(&load); KvapiFailed(r))
            return r;
        m_QueuedBytes = load;
        // An entry the card has started on stays whole until it has taken it.
        const uint32_t write = m_Ring.WriteOffset();
        const uint32_t size = std::max(m_RingSize, 1u);
        if (load == 0 && m_Ring.Exists()) {
            m_ChainStart = write;  // an empty ring starts the chain afresh
            m_ChainKnown = true;
        }
        // The read offset is derived from the load: write 500 and load 1500 in a ring of 10000
        // give 9000. Counting from m_ChainStart instead also includes the part already read of an
        // entry in progress, so that entry is not overwritten.
        FollowChain(uint32_t((write + size - uint32_t(load) % size) % size), write);
        const int64_t occupied = m_ChainKnown ? int64_t((write + size - m_ChainStart) % size) : load;
        const bool full = int64_t(m_RingSize) - std::max<int64_t>(occupied, load) <= int64_t(kRoom);
        // While held, the queue may only fill to m_HeldRingBytes; beyond that the writer waits
        // until the load falls or the control changes.
        const bool heldFull = m_TxControl == KVAPI_TXCTRL_HOLD && load > m_HeldRingBytes;
        if (!full && !heldFull)
            return KVAPI_OK;
        if (m_Detaching != nullptr && m_Detaching->load())
            return KVAPI_E_CANCELLED;
        // Sleeps only when the load has not moved since the last pass; while the card is draining,
        // it polls again at once.
        if (load == last)
            XpSleep(1);
        last = load;
    }
}

} // namespace Kvapi
