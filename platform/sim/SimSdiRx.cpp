/*
 * Models three kinds of SDI receiver: a plain block with rate, flag, mode and status, a channel
 * with a ring buffer and a channel without one. Driver commands arrive at Command. Frames come
 * from the Receive calls or from the clock thread of StartFrames and go into the ring at the write
 * offset, while SetReadOffset frees the space behind them. Events are queued beside the frames for
 * GetRxInfo. The node's mutex guards the shared state and has to be recursive, because methods
 * that hold it call others that lock it. A ring channel must be configured before it can run.
 */
#include "sim/SimSdiRx.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "Proxy/Core/KvFbConventions.h"
#include "Xp/Wire/FbCommands.h"
#include "sim/SimNode.h"

namespace KvSim {

namespace {

using SdiRxCmd = KvWire::FbCmd::SDIRX::Command;
using ChCmd = KvWire::FbCmd::CHSDIRX::Command;
using PhyCmd = KvWire::FbCmd::CHSDIRXPHYONLY::Command;

constexpr int32_t kIdle = Kvapi::KvOpModeIdle;
constexpr int32_t kSdiRun = Kvapi::KvOpModeRun;
// Rate codes run from 0 to this one.
constexpr int32_t kLastRate = 4;
// Room for a name of up to 64 characters and its terminator.
constexpr uint32_t kOwnerField = 65;
constexpr uint32_t kMaxPorts = 4;

} // namespace

SimSdiRx::SimSdiRx(SimNode& node, Kind kind, uint32_t fbId, int32_t port, uint32_t ringCapacity)
    : SimFunctionBlock(kind == Kind::SdiRx ? SdiRxCode : kind == Kind::ChSdiRx ? ChSdiRxCode : ChSdiRxPhyCode,
                       fbId, port)
    , m_node(node)
    , m_kind(kind)
    , m_capacity(ringCapacity)
{
    // Only this kind has a ring. Port 0 gets the region at 0x10000000 and port 1 the one at
    // 0x20000000; the port is widened first so that higher ports do not overflow the shift.
    if (kind == Kind::ChSdiRx)
        m_ring = node.AddRegion(uint64_t(int64_t(port) + 1) << 28, ringCapacity);
}

void SimSdiRx::SetStatus(const SimSdiRxStatus& status)
{
    std::lock_guard lock(m_node.Mutex());
    m_status = status;
}

void SimSdiRx::SetRxInfo(uint32_t word, int32_t value, uint32_t flag)
{
    std::lock_guard lock(m_node.Mutex());
    m_rxInfo[0] = word;
    m_rxInfo[1] = uint32_t(value);
    m_rxInfo[2] = flag;
}

void SimSdiRx::SetProperties(const std::array<uint32_t, 5>& words)
{
    std::lock_guard lock(m_node.Mutex());
    // Word 4 is the bus width in bits, which sets how ReceiveFrame pads a header.
    m_properties = words;
}

uint32_t SimSdiRx::BusBits() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_properties[4];
}

int32_t SimSdiRx::Mode() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_mode;
}

int32_t SimSdiRx::RateCode() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_rateCode;
}

int32_t SimSdiRx::Flag() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_flag;
}

bool SimSdiRx::IsOpen() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_open;
}

std::string SimSdiRx::Owner() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_owner;
}

uint32_t SimSdiRx::OpenFlag() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_openFlag;
}

std::vector<uint8_t> SimSdiRx::LastConfig() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_config;
}

int32_t SimSdiRx::LastRxInfoSelector() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_rxInfoSelector;
}

uint32_t SimSdiRx::RingSize() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_ringSize;
}

uint32_t SimSdiRx::WriteOffset() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_writeOffset;
}

uint32_t SimSdiRx::ReadOffset() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_readOffset;
}

uint64_t SimSdiRx::Violations() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_violations;
}

// Bytes written but not yet released. With a ring of 1000, write offset 100 and read offset 900 it
// is (1000 + 100 - 900) % 1000 = 200. The caller holds the lock and has made sure that the ring
// size is not 0.
uint32_t SimSdiRx::LoadLocked() const
{
    return (m_ringSize + m_writeOffset - m_readOffset) % m_ringSize;
}

// Copies in pieces around the end of the ring: 300 bytes at offset 900 of 1000 go as 100 and 200,
// and the write offset ends at 200. Null data writes zeros. There is no check for room here, so
// callers must make one first.
void SimSdiRx::WriteLocked(const uint8_t* data, size_t count)
{
    while (count > 0) {
        const uint32_t n = uint32_t(std::min<size_t>(count, m_ringSize - m_writeOffset));
        if (data != nullptr) {
            std::memcpy(m_ring + m_writeOffset, data, n);
            data += n;
        } else {
            std::memset(m_ring + m_writeOffset, 0, n);
        }
        m_writeOffset = (m_writeOffset + n) % m_ringSize;
        count -= n;
    }
}

// Takes all the bytes or none. Unlike ReceiveFrame it queues no event and does not count a refusal
// as a dropped frame.
bool SimSdiRx::Receive(const uint8_t* data, size_t count)
{
    std::lock_guard lock(m_node.Mutex());
    if (m_ring == nullptr || m_ringSize == 0 || m_mode != kSdiRun)
        return false;
    // Equal offsets mean an empty ring, so Gap bytes stay free to keep a full ring from looking
    // empty.
    if (count + LoadLocked() + Gap > m_ringSize)
        return false;
    WriteLocked(data, count);
    return true;
}

bool SimSdiRx::ReceiveFrame(const uint8_t* header, size_t headerBytes, const uint8_t* lines, size_t lineBytes)
{
    std::lock_guard lock(m_node.Mutex());
    // The bus width in bytes, or 1 when the width is below 8 bits, so the rounding never divides
    // by 0.
    const size_t unit = std::max<size_t>(1, m_properties[4] / 8);
    // Rounds the header up to whole bus words: on a 128-bit bus, 40 bytes become 48.
    const size_t padded = (headerBytes + unit - 1) / unit * unit;
    if (m_ring == nullptr || m_ringSize == 0 || m_mode != kSdiRun)
        return false;
    // Only a lack of room counts as a drop; a frame offered to a stopped receiver is refused above
    // without being counted.
    if (padded + lineBytes + LoadLocked() + Gap > m_ringSize) {
        ++m_droppedFrames;
        return false;
    }
    // Straight into the ring: header, its padding, the lines.
    WriteLocked(header, headerBytes);
    WriteLocked(nullptr, padded - headerBytes);
    WriteLocked(lines, lineBytes);
    // The frame number comes from bytes 6 and 7 of the header, and is 0 for a header too short to
    // have them.
    uint16_t sequence = 0;
    if (headerBytes >= 8)
        std::memcpy(&sequence, header + 6, 2);
    m_frameEvents.push_back({sequence, 0, 1});
    return true;
}

// Writes a frame that another part of the simulation times, and switches GetRxInfo to waiting for
// events. A written frame leaves two events with the same number, kind 0 from ReceiveFrame and
// kind 2 from here.
bool SimSdiRx::ReceiveCabledFrame(const uint8_t* header, size_t headerBytes, const uint8_t* lines,
                                  size_t lineBytes)
{
    std::lock_guard lock(m_node.Mutex());
    m_paced = true;
    const bool written = ReceiveFrame(header, headerBytes, lines, lineBytes);
    if (written) {
        const uint16_t sequence = uint16_t(m_frameEvents.back()[0]);
        m_frameEvents.push_back({sequence, 2, 1});
        ++m_framesWritten;
    }
    // Also sent when nothing was written; a waiting GetRxInfo checks its condition again and goes
    // on waiting.
    m_eventCv.notify_all();
    return written;
}

// Makes GetRxInfo wait for events before the first frame has come, without starting a clock here.
void SimSdiRx::AwaitFrames()
{
    std::lock_guard lock(m_node.Mutex());
    m_paced = true;
    m_stopFrames = false;  // a clock stopped before no longer cuts the wait short
}

bool SimSdiRx::Advance(size_t count)
{
    std::lock_guard lock(m_node.Mutex());
    if (m_ring == nullptr || m_ringSize == 0 || m_mode != kSdiRun || count + LoadLocked() + Gap > m_ringSize)
        return false;
    // Moves the write offset without touching the ring, so the reader finds whatever bytes were
    // there before.
    m_writeOffset = uint32_t((m_writeOffset + count) % m_ringSize);
    return true;
}

SimSdiRx::~SimSdiRx()
{
    // The clock thread uses this object, and destroying a std::thread that is still joinable ends
    // the program.
    StopFrames();
}

// Starts a thread that asks the source for one frame per period, with the period multiplied by
// scale. A scale of 0 or less runs without a clock, as fast as the reader makes room.
void SimSdiRx::StartFrames(SimRxFrameSource source, uint64_t periodNs, double scale)
{
    // Ends an earlier clock first. It also clears m_paced, so the flag has to be set after this
    // call.
    StopFrames();
    {
        std::lock_guard lock(m_node.Mutex());
        m_paced = true;
    }
    // Cleared only once the old thread has been joined, since that thread would otherwise carry
    // on.
    m_stopFrames = false;
    m_clock = std::thread([this, source = std::move(source), periodNs, scale] {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const auto step = std::chrono::nanoseconds(int64_t(double(periodNs) * scale));
        uint64_t index = 0;
        while (!m_stopFrames) {
            if (scale > 0) {
                // Counted from the start and not from the last frame, so delays do not add up.
                // With a period of 40 ms and a scale of 0.5 the first frame is due after 20 ms and
                // the third after 60 ms.
                const auto due = start + step * int64_t(index + 1);
                // Sleeps at most 5 ms at a time, so a stop does not have to wait out a long
                // period.
                while (!m_stopFrames && Clock::now() < due)
                    std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(5)));
            }
            if (m_stopFrames)
                break;
            bool running = false;
            {
                std::lock_guard lock(m_node.Mutex());
                running = m_mode == kSdiRun && m_ringSize != 0;
            }
            if (!running) {
                // A due frame waits for the receiver to run, without spinning on the lock.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                // The index stays where it is, so no frame is skipped. After a long pause the
                // overdue frames follow one another without a wait until the schedule is caught
                // up.
                continue;
            }
            SimRxFrame frame;
            // Called without the lock, so a slow source does not hold up driver commands. The
            // index moves on even when the source has nothing, which leaves that period empty.
            const bool sent = source(index++, frame);
            if (!sent)
                continue;
            // The frame's own lines come first; the shared ones are used when it has none, which
            // saves copying a picture that repeats.
            const std::vector<uint8_t>& lines =
                frame.m_lines.empty() && frame.m_sharedLines != nullptr ? *frame.m_sharedLines : frame.m_lines;
            if (scale <= 0) {
                // Unpaced: wait for room instead of dropping.
                for (;;) {
                    {
                        std::lock_guard lock(m_node.Mutex());
                        const size_t unit = std::max<size_t>(1, m_properties[4] / 8);
                        // The same sum as in ReceiveFrame; if the two differed, a frame let
                        // through here could still be dropped there.
                        const size_t need = (frame.m_header.size() + unit - 1) / unit * unit + lines.size();
                        // A stop or a mode change ends the wait as well, because no reader may be
                        // left to make room.
                        if (m_stopFrames || m_mode != kSdiRun || need + LoadLocked() + Gap <= m_ringSize)
                            break;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            }
            // Held from the write to the last event, so GetRxInfo cannot see the standard event
            // before it is taken back.
            std::lock_guard lock(m_node.Mutex());
            if (ReceiveFrame(frame.m_header.data(), frame.m_header.size(), lines.data(), lines.size())) {
                m_frameEvents.pop_back();  // the frame's own events follow
                ++m_framesWritten;
            }
            uint16_t sequence = 0;
            // The frame's own counter goes before the number in its header; a negative one means
            // that it has none.
            if (frame.m_counter >= 0)
                sequence = uint16_t(frame.m_counter);
            else if (frame.m_header.size() >= 8)
                std::memcpy(&sequence, frame.m_header.data() + 6, 2);
            // The events are queued whether or not the frame found room in the ring.
            for (const auto& [kind, valid] : frame.m_events)
                m_frameEvents.push_back({sequence, uint32_t(kind), valid ? 1u : 0u});
            m_eventCv.notify_all();
        }
    });
}

// Joins before taking the lock, because the clock thread needs the lock to finish. A caller that
// holds the node's mutex would wait here for ever. Calling it with no clock running does no harm.
void SimSdiRx::StopFrames()
{
    m_stopFrames = true;
    // Wakes a GetRxInfo that is waiting for an event, which then sees the stop flag.
    m_eventCv.notify_all();
    if (m_clock.joinable())
        m_clock.join();
    std::lock_guard lock(m_node.Mutex());
    // From here on GetRxInfo answers at once, even with no event queued.
    m_paced = false;
}

uint64_t SimSdiRx::DroppedFrames() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_droppedFrames;
}

void SimSdiRx::QueueFrameEvent(uint16_t counter, int32_t kind, bool valid)
{
    std::lock_guard lock(m_node.Mutex());
    m_frameEvents.push_back({counter, uint32_t(kind), valid ? 1u : 0u});
}

size_t SimSdiRx::QueuedFrameEvents() const
{
    std::lock_guard lock(m_node.Mutex());
    return m_frameEvents.size();
}

// Takes no lock itself: the caller has to hold the node's mutex, which the wait in GetRxInfo
// releases and takes again.
int32_t SimSdiRx::Command(SimFbCall& call)
{
    return m_kind == Kind::SdiRx ? SdiRxCommand(call) : ChannelCommand(call);
}

int32_t SimSdiRx::PutWord(SimFbCall& call, uint32_t word)
{
    if (!call.HasReply(4))
        return KvWire::DRV_E_BUF_TOO_SMALL;
    call.Put<uint32_t>(0, word);
    return KvWire::DRV_OK;
}

// Sends the status words from firstWord to the end, moved to the start of the reply. The room is
// checked for all of them first, so a short buffer gets none.
int32_t SimSdiRx::PutStatus(SimFbCall& call, uint32_t firstWord)
{
    const uint32_t size = 4 * uint32_t(m_status.size() - firstWord);
    if (!call.HasReply(size))
        return KvWire::DRV_E_BUF_TOO_SMALL;
    for (uint32_t w = firstWord; w < m_status.size(); ++w)
        call.Put<uint32_t>(4 * (w - firstWord), m_status[w]);
    return KvWire::DRV_OK;
}

int32_t SimSdiRx::SetMode(SimFbCall& call, bool twoState)
{
    // A 16-byte header and the mode word.
    if (!call.HasRequest(20))
        return KvWire::DRV_E_INVALID_ARG;
    const int32_t mode = call.Get<int32_t>(16);
    // The plain receiver takes the modes of a two-state block and the channels those of a
    // three-state one.
    if (!Kvapi::KvFbIsOpMode(twoState ? Kvapi::KvOpModes::TwoState : Kvapi::KvOpModes::ThreeState, mode))
        return KvWire::DRV_E_INVALID_ARG;
    // A channel receiver runs only into a configured ring.
    if (m_kind == Kind::ChSdiRx && mode == kSdiRun && m_ringSize == 0)
        return KvWire::DRV_E_NOT_INITIALIZED;
    m_mode = mode;
    return KvWire::DRV_OK;
}

int32_t SimSdiRx::SdiRxCommand(SimFbCall& call)
{
    switch (call.m_command) {
    case SdiRxCmd::GetRateCode0:
    case SdiRxCmd::GetRateCode3:
        return PutWord(call, uint32_t(m_rateCode));
    case SdiRxCmd::GetOperationalMode:
        return PutWord(call, uint32_t(m_mode));
    case SdiRxCmd::GetFlag2:
        return PutWord(call, uint32_t(m_flag));
    case SdiRxCmd::SetOperationalMode:
        return SetMode(call, true);
    case SdiRxCmd::SetFlag6:
    case SdiRxCmd::SetRateCode: {
        if (!call.HasRequest(20))
            return KvWire::DRV_E_INVALID_ARG;
        const int32_t value = call.Get<int32_t>(16);
        // The flag takes 0 or 1 and the rate code 0 to 4; a value outside leaves the old one in
        // place.
        if (value < 0 || value > (call.m_command == SdiRxCmd::SetFlag6 ? 1 : kLastRate))
            return KvWire::DRV_E_INVALID_ARG;
        (call.m_command == SdiRxCmd::SetFlag6 ? m_flag : m_rateCode) = value;
        return KvWire::DRV_OK;
    }
    case SdiRxCmd::GetStatus:
        return PutStatus(call, 0);
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

int32_t SimSdiRx::Open(SimFbCall& call)
{
    // The header, the flag word at 16 and the whole name field at 20 make 85 bytes, so the length
    // scan below stays inside the request.
    if (!call.HasRequest(20 + kOwnerField))
        return KvWire::DRV_E_INVALID_ARG;
    const auto* name = reinterpret_cast<const char*>(call.m_request + 20);
    const size_t length = ::strnlen(name, kOwnerField);
    if (length == 0 || length == kOwnerField)
        return KvWire::DRV_E_INVALID_ARG;  // no name, or no terminator in its field
    // One owner at a time: a second Open fails until Close, and the first owner's name and flag
    // stay as they were.
    if (m_open)
        return KvWire::DRV_E_IN_USE;
    m_open = true;
    m_owner.assign(name, length);
    m_openFlag = call.Get<uint32_t>(16);
    return KvWire::DRV_OK;
}

// Stores the rate, and for a ring channel the ring size as well. Each check comes before the first
// change, so a refused request leaves the old configuration in force.
int32_t SimSdiRx::Configure(SimFbCall& call)
{
    // The ring must not change its size under a running receiver, so the mode has to be idle
    // first.
    if (m_mode != kIdle)
        return KvWire::DRV_E_BUSY;
    if (m_kind == Kind::ChSdiRxPhy) {
        if (!call.HasRequest(20))
            return KvWire::DRV_E_INVALID_ARG;
        const int32_t rate = call.Get<int32_t>(16);
        if (rate < 0 || rate > kLastRate)
            return KvWire::DRV_E_INVALID_ARG;
        m_rateCode = rate;
    } else {
        if (!call.HasRequest(76))
            return KvWire::DRV_E_INVALID_ARG;
        const uint32_t ports = call.Get<uint32_t>(16);
        // Read as signed, so a size of 2^31 or more turns negative and is refused below.
        const int32_t ringSize = call.Get<int32_t>(36);
        const int32_t rate = call.Get<int32_t>(64);
        if (ports > kMaxPorts || rate < 0 || rate > kLastRate || ringSize <= 0)
            return KvWire::DRV_E_INVALID_ARG;
        // The region was made with this capacity in the constructor; a larger ring would run past
        // its end.
        if (uint32_t(ringSize) > m_capacity)
            return KvWire::DRV_E_OUT_OF_MEM;
        m_rateCode = rate;
        // A size other than 0 is also what marks the channel as configured for SetMode, the
        // Receive calls and the offset commands.
        m_ringSize = uint32_t(ringSize);
        m_writeOffset = 0;
        m_readOffset = 0;
    }
    m_config.assign(call.m_request + 16, call.m_request + call.m_requestSize);
    return KvWire::DRV_OK;
}

int32_t SimSdiRx::SetReadOffset(SimFbCall& call)
{
    if (!call.HasRequest(20))
        return KvWire::DRV_E_INVALID_ARG;
    if (m_ringSize == 0)
        return KvWire::DRV_E_NOT_INITIALIZED;
    const uint32_t offset = call.Get<uint32_t>(16);
    // An offset equal to the ring size is refused; the reader has to wrap to 0 itself.
    if (offset >= m_ringSize)
        return KvWire::DRV_E_INVALID_ARG;
    // A stopped receiver starts again on an empty ring.
    if (m_mode != kSdiRun) {
        m_readOffset = offset;
        m_writeOffset = offset;
        return KvWire::DRV_OK;
    }
    // The reader may release no more than was written. With a ring of 1000, read offset 900 and
    // write offset 100, moving to 50 releases 150 of 200 bytes, while moving to 200 would release
    // 300 and counts as a violation. The offset is taken either way.
    if ((m_ringSize + offset - m_readOffset) % m_ringSize > LoadLocked())
        ++m_violations;
    m_readOffset = offset;
    return KvWire::DRV_OK;
}

int32_t SimSdiRx::ChannelCommand(SimFbCall& call)
{
    const bool ring = m_kind == Kind::ChSdiRx;
    // These commands serve both channel kinds; those of the second switch need a ring.
    switch (call.m_command) {
    case ChCmd::Open:
        return Open(call);
    case ChCmd::SetConfig:
        return Configure(call);
    case ChCmd::Close:
        m_open = false;
        m_mode = kIdle;
        // Drops the configuration, so the next owner has to send SetConfig before the receiver
        // runs again.
        m_ringSize = 0;
        return KvWire::DRV_OK;
    case ChCmd::GetOperationalMode:
        return PutWord(call, uint32_t(m_mode));
    case ChCmd::SetOperationalMode:
        return SetMode(call, false);
    default:
        break;
    }
    if (!ring)
        return call.m_command == PhyCmd::GetStatus ? PutStatus(call, 0) : KvWire::DRV_E_NOT_SUPPORTED;
    switch (call.m_command) {
    case ChCmd::GetRxInfo:
        if (!call.HasRequest(20) || !call.HasReply(12))
            return KvWire::DRV_E_INVALID_ARG;
        // Kept for LastRxInfoSelector, and also used below as the longest wait in milliseconds.
        m_rxInfoSelector = call.Get<int32_t>(16);
        if (m_paced && m_frameEvents.empty()) {
            // Limited to 0 to 1000, so a selector of -1 does not wait and 5000 waits for one
            // second.
            const auto wait = std::chrono::milliseconds(std::clamp(m_rxInfoSelector, 0, 1000));
            // The wait gives up one hold of the node's mutex, which lets the clock thread write
            // its frame. A caller holding it twice would keep that thread out until the time is
            // up.
            m_eventCv.wait_for(m_node.Mutex(), wait, [this] { return !m_frameEvents.empty() || m_stopFrames; });
            // Reached after the time is up or the clock has stopped.
            if (m_frameEvents.empty())
                return KvWire::DRV_E_TIMEOUT;
        }
        // Queued events go out first, one per call and in the order they came.
        if (!m_frameEvents.empty()) {
            for (uint32_t i = 0; i < 3; ++i)
                call.Put<uint32_t>(4 * i, m_frameEvents.front()[i]);
            m_frameEvents.pop_front();
            return KvWire::DRV_OK;
        }
        // With no clock and no event the words of SetRxInfo are the answer, and they stay for the
        // next call.
        for (uint32_t i = 0; i < 3; ++i)
            call.Put<uint32_t>(4 * i, m_rxInfo[i]);
        return KvWire::DRV_OK;
    case ChCmd::GetWriteOffset:
        return m_ringSize == 0 ? KvWire::DRV_E_NOT_INITIALIZED : PutWord(call, m_writeOffset);
    case ChCmd::SetReadOffset:
        return SetReadOffset(call);
    case ChCmd::GetProperties:
        if (!call.HasReply(20))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        for (uint32_t i = 0; i < 5; ++i)
            call.Put<uint32_t>(4 * i, m_properties[i]);
        return KvWire::DRV_OK;
    case ChCmd::GetStatus:
        return PutStatus(call, 0);
    case ChCmd::MapBuffer:
        // The ring is mapped by the library at the port's offset: no address of its own.
        if (!call.HasReply(16))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        if (m_ringSize == 0 || m_ring == nullptr)
            return KvWire::DRV_E_NOT_INITIALIZED;
        call.Put<uint32_t>(0, 0);
        call.Put<uint32_t>(4, 0);
        call.Put<uint32_t>(8, m_ringSize);
        // The most a reader can find waiting, since the Receive calls leave Gap bytes free.
        call.Put<uint32_t>(12, m_ringSize - Gap);
        return KvWire::DRV_OK;
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

} // namespace KvSim
