/*
 * Plays the driver's side of a network function block. Command sorts each call into interface,
 * pipe or ring handling, and the pipes it creates live in a table that the test methods share
 * under one lock. A pipe moves data once a ring is registered, its mode is run and its flags allow
 * the direction: the library's offset commands move the host offset, while Produce, ReceiveRecord
 * and Consume move the card offset. The ring is the library's own memory, used in place. Breaches
 * of the offset or descriptor rules are counted in the pipe, so a test can look at them
 * afterwards.
 */
#include "sim/SimNwBlock.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <unistd.h>
#include <utility>

#include "Proxy/Core/KvFbConventions.h"
#include "Proxy/Network/KvPalPipe_Nw.h"
#include "Xp/Wire/NwTxDesc.h"
#include "Xp/Driver/XpTrigEvtDriverLinux.h"
#include "sim/SimIpChecksum.h"

namespace KvSim {

namespace {

using NwCmd = KvWire::FbCmd::Nw::Command;
using PipeCmd = KvWire::FbCmd::NwPipe::Command;
using RingCmd = KvWire::FbCmd::NwRing::Command;

constexpr uint32_t kNwPage = 4096;
constexpr int32_t kNwRun = Kvapi::KvOpModeRun;
constexpr int32_t kFirstCode = KvWire::FbCmd::NwPipe::FirstKindCode;
constexpr int32_t kLastCode = kFirstCode + KvWire::FbCmd::NwPipe::KindCodeCount - 1;
constexpr uint32_t kIpParsSize = Kvapi::KvPalPipe_Nw::IpParsSize;
constexpr uint32_t kDescriptorSize = Kvapi::IKvPipeEventObject::DescriptorSize;

// The driver sets a registered event by queueing the real-time signal with the event's
// address (bytes 8-15 of its descriptor) to the process.
void SimSignalDriverEvent(const std::vector<uint8_t>& descriptor)
{
    // An event that was not registered leaves an empty descriptor, which ends here without a
    // signal.
    if (descriptor.size() < 16)
        return;
    uint64_t address = 0;
    std::memcpy(&address, descriptor.data() + 8, sizeof address);
    if (address == 0)
        return;
    sigval value{};
    value.sival_ptr = reinterpret_cast<void*>(uintptr_t(address));
    sigqueue(getpid(), Kvapi::XpTrigEvtDriverLinux::kSignal, value);
}

// A pipe may have no sub-kind at all, so that code is accepted beside the range of kind codes.
bool IsSubKindCode(int32_t code)
{
    return code == KvWire::FbCmd::NwPipe::NoSubKindCode || (code >= kFirstCode && code <= kLastCode);
}

} // namespace

SimNwBlock::SimNwBlock(uint32_t fbId, int32_t port, SimNwConfig config)
    : SimFunctionBlock(Code, fbId, port)
    , m_config(std::move(config))
    , m_linkState(m_config.m_linkState)
    , m_source(SimStreamPattern)
    , m_nextPipeId(m_config.m_firstPipeId)
{
}

bool SimNwBlock::Serves(uint32_t code) const
{
    return code == Code || code == PipeCode || code == RingCode;
}

// Pipe ids stand in the same field of a call as the block's own id; ring commands and ReleasePipe
// are addressed by them.
bool SimNwBlock::OwnsId(uint32_t id) const
{
    std::lock_guard lock(m_mutex);
    return m_pipes.count(int32_t(id)) != 0;
}

void SimNwBlock::SetLinkState(int32_t state)
{
    std::lock_guard lock(m_mutex);
    m_linkState = state;
}

void SimNwBlock::SetRxSource(SimPortData source)
{
    std::lock_guard lock(m_mutex);
    m_source = std::move(source);
}

// Lists the pipes in order of creation. CreatePipe and ReleasePipe must change this list together
// with the table.
std::vector<int32_t> SimNwBlock::PipeIds() const
{
    std::lock_guard lock(m_mutex);
    return m_order;
}

// Hands out a snapshot: later commands don't change its offsets and counters, but its ring pointer
// still refers to the live ring.
bool SimNwBlock::GetPipe(int32_t id, SimNwPipe* pipe) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_pipes.find(id);
    if (it == m_pipes.end())
        return false;
    *pipe = it->second;
    return true;
}

// A state of 0 or more overrides what GetStatus reports; a negative one lets it follow the
// operational mode again.
void SimNwBlock::SetPipeStatus(int32_t id, int32_t state, int32_t statusFlags, int32_t errorFlags)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_pipes.find(id);
    if (it == m_pipes.end())
        return;
    it->second.m_state = state;
    it->second.m_statusFlags = statusFlags;
    it->second.m_errorFlags = errorFlags;
}

// The offset must lie inside the ring, so after ReleaseBuffer, with a ring size of 0, the call
// changes nothing.
void SimNwBlock::SetCardOffset(int32_t id, uint32_t offset)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_pipes.find(id);
    if (it != m_pipes.end() && offset < it->second.m_ringSize)
        it->second.m_cardOffset = offset;
}

// The next count offset commands that pass their checks fail with DRV_E_DEV_DRIVER and leave the
// host offset where it was. Commands refused earlier don't use up the count.
void SimNwBlock::FailHostOffsets(int32_t id, int count)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_pipes.find(id);
    if (it != m_pipes.end())
        it->second.m_failHostOffsets = count;
}

// Turns the reserve from bits into bytes, rounded up to whole 32-bit words: 48 bits are 6 bytes
// and give 8. A reserve of zero or less gives 4.
uint32_t SimNwBlock::Gap() const
{
    // A full ring must still differ from an empty one.
    const uint32_t reserve = (uint32_t(std::max(m_config.m_reserveBits, 0)) / 8 + 3) & ~3u;
    return std::max(reserve, 4u);
}

// Acts as the card receiving a stream: fills the ring from the source and returns the bytes moved.
// Flag bit 0 marks a pipe that receives, bit 1 one that transmits. No event is signalled here,
// unlike in ReceiveRecord.
uint32_t SimNwBlock::Produce(int32_t id, uint32_t count)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_pipes.find(id);
    if (it == m_pipes.end())
        return 0;
    SimNwPipe& pipe = it->second;
    if (pipe.m_ring == nullptr || pipe.m_mode != kNwRun || (pipe.m_flags & 1) == 0)
        return 0;
    const uint32_t size = pipe.m_ringSize;
    // Bytes the host has not read yet. Adding size first keeps the unsigned difference from
    // wrapping: with size 8192, card offset 100 and host offset 8000 the load is 292.
    const uint32_t load = (pipe.m_cardOffset + size - pipe.m_hostOffset) % size;
    // The comparison comes first because the subtraction would wrap when the load already reaches
    // into the gap. An empty ring of 4096 with a gap of 4 has room for 4092.
    const uint32_t room = load + Gap() >= size ? 0 : size - Gap() - load;
    uint32_t todo = std::min(count, room) & ~3u;
    const uint32_t moved = todo;
    while (todo != 0) {
        // A block that passes the end of the ring is split there, so the source gets one
        // contiguous piece at a time.
        const uint32_t n = std::min(todo, size - pipe.m_cardOffset);
        // Without a source the ring keeps its old bytes, yet the offsets and the stream count
        // still advance.
        if (m_source)
            m_source(pipe.m_streamBytes, pipe.m_ring + pipe.m_cardOffset, n);
        pipe.m_streamBytes += n;
        pipe.m_cardOffset = (pipe.m_cardOffset + n) % size;
        todo -= n;
    }
    return moved;
}

// Puts in a whole record or nothing, then signals the pipe's first registered event. A false
// return leaves the ring and offsets untouched.
bool SimNwBlock::ReceiveRecord(int32_t id, const std::vector<uint8_t>& record)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_pipes.find(id);
    if (it == m_pipes.end())
        return false;
    SimNwPipe& pipe = it->second;
    if (pipe.m_ring == nullptr || pipe.m_mode != kNwRun || (pipe.m_flags & 1) == 0)
        return false;
    const uint32_t size = pipe.m_ringSize;
    const uint32_t load = (pipe.m_cardOffset + size - pipe.m_hostOffset) % size;
    // Stricter than Produce by one byte: an empty ring of 4096 with a gap of 4 takes a record of
    // at most 4091 bytes.
    if (load + Gap() + record.size() >= size)
        return false;
    for (const uint8_t b : record) {
        pipe.m_ring[pipe.m_cardOffset] = b;
        pipe.m_cardOffset = (pipe.m_cardOffset + 1) % size;
    }
    pipe.m_streamBytes += record.size();
    SimSignalDriverEvent(pipe.m_event);
    return true;
}

// Acts as the card sending: moves queued bytes from the ring to m_taken and returns how many. The
// card offset stops at the host offset, since beyond it nothing has been queued.
uint32_t SimNwBlock::Consume(int32_t id, uint32_t count)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_pipes.find(id);
    if (it == m_pipes.end())
        return 0;
    SimNwPipe& pipe = it->second;
    if (pipe.m_ring == nullptr || pipe.m_mode != kNwRun || (pipe.m_flags & 2) == 0)
        return 0;
    const uint32_t size = pipe.m_ringSize;
    const uint32_t queued = (pipe.m_hostOffset + size - pipe.m_cardOffset) % size;
    uint32_t todo = std::min(count, queued) & ~3u;
    const uint32_t moved = todo;
    while (todo != 0) {
        const uint32_t n = std::min(todo, size - pipe.m_cardOffset);
        const uint8_t* from = pipe.m_ring + pipe.m_cardOffset;
        pipe.m_taken.insert(pipe.m_taken.end(), from, from + n);
        pipe.m_streamBytes += n;
        pipe.m_cardOffset = (pipe.m_cardOffset + n) % size;
        todo -= n;
    }
    return moved;
}

// Consumes up to count bytes, then cuts everything taken so far into frames, each behind a
// descriptor. Bytes left by earlier Consume calls are parsed too.
std::vector<SimNwTxFrame> SimNwBlock::ConsumeFrames(int32_t id, uint32_t count)
{
    using namespace KvWire;
    // Consume takes the lock itself, so it runs before this method locks.
    Consume(id, count);
    std::lock_guard lock(m_mutex);
    std::vector<SimNwTxFrame> frames;
    const auto it = m_pipes.find(id);
    if (it == m_pipes.end())
        return frames;
    SimNwPipe& pipe = it->second;
    const std::vector<uint8_t>& taken = pipe.m_taken;
    // A reference, so the parse position carries over to the next call when the taken bytes are
    // kept.
    size_t& at = pipe.m_takenSent;
    while (taken.size() - at >= kNwTxDescSize) {
        const uint8_t* d = taken.data() + at;
        const uint32_t entry = uint32_t(d[kNwTxDescUnits]) * kNwTxDescUnit;
        // The length has 11 bits, the upper three from the low bits of the second byte: 0xEA and 5
        // give 0x5EA, 1514 bytes. The other five bits of that byte hold the source address offset
        // in 32-bit words.
        const uint32_t frame = d[kNwTxDescLengthLow] | uint32_t(d[kNwTxDescLengthHigh] & 7) << 8;
        const uint32_t source = uint32_t(d[kNwTxDescLengthHigh] >> 3) * 4;
        const uint32_t udp = uint32_t(d[kNwTxDescUdpOffset]) * 4;
        const bool ipv6 = d[kNwTxDescIpKind] == kNwTxDescIpv6;
        // The source address lies 8 bytes into an IPv6 header and 12 into an IPv4 one, so stepping
        // back finds the header. A small offset wraps here, but the check below rejects it before
        // the result is used as an index.
        const uint32_t ipStart = source - (ipv6 ? 8 : 12);
        // The entry must hold descriptor and frame, the IP header must follow a 14-byte Ethernet
        // header, and the 8-byte UDP header must end within the frame. The checksum code below
        // relies on these bounds.
        const bool valid = d[0] == uint8_t(kNwTxDescMagic) && d[1] == uint8_t(kNwTxDescMagic >> 8) &&
                           entry >= kNwTxDescSize + frame && source >= kNwTxDescSize + 14 + (ipv6 ? 8 : 12) &&
                           udp > ipStart && udp + 8 <= kNwTxDescSize + frame;
        if (!valid) {
            ++pipe.m_violations;
            // Moves on by one unit and tries again, so parsing can find the next descriptor after
            // bad data. Each skipped unit counts as a violation.
            at += std::min<size_t>(kNwTxDescUnit, taken.size() - at);
            continue;
        }
        // The rest of this entry has not been consumed yet; it stays in m_taken and is parsed on a
        // later call.
        if (taken.size() - at < entry)
            break;
        std::vector<uint8_t> bytes(d, d + kNwTxDescSize + frame);
        // The checksums go into a copy, so m_taken keeps the bytes exactly as the library queued
        // them.
        SimFillIpUdpChecksums(bytes.data() + ipStart, ipv6, bytes.data() + udp, bytes.data() + bytes.size());
        SimNwTxFrame f;
        std::memcpy(&f.m_nanoseconds, d + kNwTxDescNs, 4);
        std::memcpy(&f.m_seconds, d + kNwTxDescSeconds, 4);
        f.m_frame.assign(bytes.begin() + kNwTxDescSize, bytes.end());
        frames.push_back(std::move(f));
        at += entry;
    }
    if (!m_config.m_keepTaken) {
        // Drops just the parsed front. A partial entry moves to the start, which is why the
        // position returns to 0.
        pipe.m_taken.erase(pipe.m_taken.begin(), pipe.m_taken.begin() + std::ptrdiff_t(at));
        at = 0;
    }
    return frames;
}

int32_t SimNwBlock::Command(SimFbCall& call)
{
    std::lock_guard lock(m_mutex);
    // The call carries only the low byte of the code; whatever matches neither the interface nor
    // the pipe code is treated as a ring command.
    const uint32_t code = call.m_nr == (Code & 0xFF) ? Code : call.m_nr == (PipeCode & 0xFF) ? PipeCode : RingCode;
    // ReleasePipe has the pipe code but names the pipe itself, so it is handled here and not in
    // PipeCommand.
    if (code == RingCode || (code == PipeCode && call.m_command == PipeCmd::ReleasePipe)) {
        // Addressed to a pipe.
        const auto it = m_pipes.find(int32_t(call.m_fbId));
        if (it == m_pipes.end())
            return KvWire::DRV_E_NOT_FOUND;
        if (code == RingCode)
            return Ring(call, it->second);
        m_pipes.erase(it);  // the driver lets go of its ring with it
        m_order.erase(std::find(m_order.begin(), m_order.end(), int32_t(call.m_fbId)));
        return KvWire::DRV_OK;
    }
    if (call.m_fbId != FbId())
        return KvWire::DRV_E_NOT_FOUND;
    return code == Code ? Interface(call) : PipeCommand(call);
}

int32_t SimNwBlock::Interface(SimFbCall& call)
{
    switch (call.m_command) {
    case NwCmd::GetMacAddress:
        if (!call.HasReply(6))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.PutBytes(0, m_config.m_mac.data(), 6);
        return KvWire::DRV_OK;
    case NwCmd::GetLinkStatus:
        if (!call.HasReply(4))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<int32_t>(0, m_linkState);
        return KvWire::DRV_OK;
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

int32_t SimNwBlock::PipeCommand(SimFbCall& call)
{
    switch (call.m_command) {
    case PipeCmd::CreatePipe: {
        const int32_t kind = call.Get<int32_t>(16);
        const int32_t subKind = call.Get<int32_t>(20);
        if (!call.HasRequest(24) || kind < kFirstCode || kind > kLastCode || !IsSubKindCode(subKind))
            return KvWire::DRV_E_INVALID_ARG;
        if (!call.HasReply(4))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        // Kinds without an entry have no limit. With a limit of 2, a third open pipe of that kind
        // gets DRV_E_IN_USE until one is released.
        if (const auto limit = m_config.m_kindLimit.find(kind); limit != m_config.m_kindLimit.end()) {
            const auto open = std::count_if(m_pipes.begin(), m_pipes.end(),
                                            [kind](const auto& p) { return p.second.m_kindCode == kind; });
            if (open >= limit->second)
                return KvWire::DRV_E_IN_USE;
        }
        // The counter only moves forward here, so a released id is not given to the next pipe.
        const int32_t id = m_nextPipeId++;
        SimNwPipe& pipe = m_pipes[id];
        pipe.m_kindCode = kind;
        pipe.m_subKindCode = subKind;
        const auto flags = m_config.m_kindFlags.find(kind);
        // A kind without configured flags gets 0: its pipe can be created and can register a ring,
        // but offset commands answer DRV_E_NOT_SUPPORTED.
        pipe.m_flags = flags == m_config.m_kindFlags.end() ? 0 : flags->second;
        m_order.push_back(id);
        call.Put<int32_t>(0, id);
        return KvWire::DRV_OK;
    }
    case PipeCmd::ReadSfpEeprom: {
        const int32_t selector = call.Get<int32_t>(16);
        const int32_t length = call.Get<int32_t>(20);
        if (!call.HasRequest(24) || selector != 0 || length < 0)
            return KvWire::DRV_E_INVALID_ARG;
        // The reply must have room for the full requested length plus the 4-byte count, even if
        // the EEPROM is shorter. Asking for 256 bytes of a 128-byte EEPROM needs 260 and returns a
        // count of 128.
        if (!call.HasReply(4 + uint32_t(length)))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        const uint32_t n = std::min<uint32_t>(uint32_t(length), uint32_t(m_config.m_sfpEeprom.size()));
        call.Put<uint32_t>(0, n);
        call.PutBytes(4, m_config.m_sfpEeprom.data(), n);
        return KvWire::DRV_OK;
    }
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

int32_t SimNwBlock::RegisterRing(SimFbCall& call, SimNwPipe& pipe)
{
    if (!call.HasRequest(32))
        return KvWire::DRV_E_INVALID_ARG;
    const uint64_t address = call.Get<uint64_t>(16);
    const int32_t size = call.Get<int32_t>(24);
    // The ring size must be a multiple of this: a page multiple of 16 demands steps of 65536
    // bytes.
    const uint64_t unit = uint64_t(std::max(m_config.m_pageMultiple, 1)) * kNwPage;
    if (size <= 0 || uint64_t(size) % unit != 0)
        return KvWire::DRV_E_INVALID_ARG;
    // The driver pins the pages it is given: a mapped, page-aligned range of this process.
    if (address == 0 || address % kNwPage != 0 || address > UINTPTR_MAX ||
        !SimIsMapped(reinterpret_cast<void*>(uintptr_t(address)), size_t(size)))
        return KvWire::DRV_E_INVALID_ARG;
    // A ring can't be swapped in place; ReleaseBuffer has to come first.
    if (pipe.m_ring != nullptr)
        return KvWire::DRV_E_BUSY;
    // The pipe keeps the caller's address and owns nothing, so the memory must stay mapped until
    // ReleaseBuffer or ReleasePipe.
    pipe.m_ring = reinterpret_cast<uint8_t*>(uintptr_t(address));
    pipe.m_ringSize = uint32_t(size);
    pipe.m_cardOffset = 0;
    pipe.m_hostOffset = 0;
    call.ClearReply(4);
    return KvWire::DRV_OK;
}

// The host offset is the read offset of a receive pipe and the write offset of a transmit pipe.
int32_t SimNwBlock::SetHostOffset(SimFbCall& call, SimNwPipe& pipe, bool rx)
{
    const uint32_t offset = call.Get<uint32_t>(16);
    if (!call.HasRequest(20))
        return KvWire::DRV_E_INVALID_ARG;
    if (pipe.m_ring == nullptr)
        return KvWire::DRV_E_NOT_INITIALIZED;
    if ((pipe.m_flags & (rx ? 1 : 2)) == 0)
        return KvWire::DRV_E_NOT_SUPPORTED;
    const uint32_t size = pipe.m_ringSize;
    if (offset >= size || offset % 4 != 0)
        return KvWire::DRV_E_INVALID_ARG;
    if (pipe.m_failHostOffsets > 0) {
        --pipe.m_failHostOffsets;
        return KvWire::DRV_E_DEV_DRIVER;
    }
    const uint32_t advance = (offset + size - pipe.m_hostOffset) % size;
    // A stopped receive ring restarts empty; an idle transmit ring moves only empty, one on
    // standby queues what it is given and sends it once it runs.
    if (rx ? pipe.m_mode != kNwRun : pipe.m_mode == Kvapi::KvOpModeIdle) {
        // An idle transmit ring that still has queued bytes falls through to the ordinary checks
        // below.
        if (rx || pipe.m_cardOffset == pipe.m_hostOffset) {
            pipe.m_cardOffset = offset;
            pipe.m_hostOffset = offset;
            return KvWire::DRV_OK;
        }
    }
    if (rx) {
        const uint32_t unread = (pipe.m_cardOffset + size - pipe.m_hostOffset) % size;
        // The host claims to have read more than the card delivered, for example 200 bytes when
        // 100 were unread. The breach is counted, but the offset is still taken.
        if (advance > unread)
            ++pipe.m_violations;
    } else if (offset != pipe.m_cardOffset) {  // back to the card's offset drops what is queued
        const uint32_t queued = (pipe.m_hostOffset + size - pipe.m_cardOffset) % size;
        // At most size - 4 bytes may be queued, since equal offsets mean empty. In a ring of 4096
        // with 4000 queued, an advance of 96 makes 4096 and counts as a violation.
        if (queued + advance > size - 4)
            ++pipe.m_violations;
    }
    pipe.m_hostOffset = offset;
    return KvWire::DRV_OK;
}

int32_t SimNwBlock::Ring(SimFbCall& call, SimNwPipe& pipe)
{
    switch (call.m_command) {
    case RingCmd::RegisterBuffer:
        return RegisterRing(call, pipe);
    case RingCmd::ReleaseBuffer:
        // Only the ring and its offsets go; mode, flags and registered events stay for the next
        // RegisterBuffer.
        pipe.m_ring = nullptr;
        pipe.m_ringSize = 0;
        pipe.m_cardOffset = 0;
        pipe.m_hostOffset = 0;
        return KvWire::DRV_OK;
    case RingCmd::GetProperties:
        if (!call.HasReply(16))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<int32_t>(0, pipe.m_flags);
        call.Put<int32_t>(4, m_config.m_pageMultiple);
        call.Put<int32_t>(8, m_config.m_reserveBits);
        call.Put<int32_t>(12, pipe.m_subKindCode);
        return KvWire::DRV_OK;
    case RingCmd::GetStatus:
        if (!call.HasReply(12))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<int32_t>(0, pipe.m_state >= 0 ? pipe.m_state : pipe.m_mode);
        call.Put<int32_t>(4, pipe.m_statusFlags);
        call.Put<int32_t>(8, pipe.m_errorFlags);
        return KvWire::DRV_OK;
    case RingCmd::ClearFlags:
        // Status flags are left alone; they change through SetPipeStatus.
        pipe.m_errorFlags = 0;
        return KvWire::DRV_OK;
    case RingCmd::SetOperationalMode: {
        const int32_t mode = call.Get<int32_t>(16);
        if (!call.HasRequest(20) || !Kvapi::KvFbIsOpMode(Kvapi::KvOpModes::ThreeState, mode))
            return KvWire::DRV_E_INVALID_ARG;
        pipe.m_mode = mode;
        return KvWire::DRV_OK;
    }
    case RingCmd::SetReadOffset:
    case RingCmd::SetWriteOffset:
        return SetHostOffset(call, pipe, call.m_command == RingCmd::SetReadOffset);
    case RingCmd::GetDriverWriteOffset:
    case RingCmd::GetDriverReadOffset:
        if (!call.HasReply(4))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        if (pipe.m_ring == nullptr)
            return KvWire::DRV_E_NOT_INITIALIZED;
        // The card writes on receive pipes and reads on transmit pipes, so each query suits one
        // direction.
        if ((pipe.m_flags & (call.m_command == RingCmd::GetDriverWriteOffset ? 1 : 2)) == 0)
            return KvWire::DRV_E_NOT_SUPPORTED;
        call.Put<uint32_t>(0, pipe.m_cardOffset);
        return KvWire::DRV_OK;
    case RingCmd::RegisterEvent:
        if (!call.HasRequest(16 + kDescriptorSize + 8))
            return KvWire::DRV_E_INVALID_ARG;
        // The descriptor follows the 16-byte head of the request. A new registration replaces the
        // old one.
        pipe.m_event.assign(call.m_request + 16, call.m_request + 16 + kDescriptorSize);
        pipe.m_eventValue = call.Get<int32_t>(16 + kDescriptorSize);
        return KvWire::DRV_OK;
    case RingCmd::RegisterEvent2:
        if (!call.HasRequest(16 + kDescriptorSize))
            return KvWire::DRV_E_INVALID_ARG;
        // Stored apart from the first event; ReceiveRecord does not signal this one.
        pipe.m_event2.assign(call.m_request + 16, call.m_request + 16 + kDescriptorSize);
        return KvWire::DRV_OK;
    case RingCmd::SetIpPars:
        if (!call.HasRequest(16 + kIpParsSize))
            return KvWire::DRV_E_INVALID_ARG;
        pipe.m_ipPars.assign(call.m_request + 16, call.m_request + 16 + kIpParsSize);
        return KvWire::DRV_OK;
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

} // namespace KvSim
