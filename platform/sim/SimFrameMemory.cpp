/*
 * Simulates a card's frame buffers as a ring of packed 10-bit frames, together with the frame
 * counter that drives them. Answer dispatches the host's commands: Chunk turns a descriptor into
 * runs of symbols through MakeLayout and copies them by ReadRuns or WriteRuns, and WaitFrame
 * blocks until the counter passes the frame last seen. Once a side is cabled, recorded or fed,
 * Advance plays the ticks that have passed, moving frames from outputs to inputs. The command
 * paths expect the caller to hold the node's lock, which Chunk and WaitFrame give up for a while.
 */
#include "sim/SimFrameMemory.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "sim/SimSymbolPacking.h"
#include "VidStd/VidStdDriverCodes.h"
#include "Xp/Wire/DriverStatus.h"
#include "Xp/Wire/KvaRequests.h"

namespace KvSim {

using namespace KvWire;

namespace {

// Ticks per second of the time stamps that FrameTicks computes.
constexpr uint64_t kSimCardClockHz = 54000000;
// A descriptor with this value in m_word9 asks for lines without padding, as a stride of 0 does.
constexpr uint32_t kSimPackedLines = 0xFFFFFFFF;

// Copies the bytes because the address within a request need not be aligned for T.
template <typename T>
T SimFmGet(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void SimFmPut(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// A timing reference at s[i] of n symbols (their low ten bits): 3FF 000 000 (SD) or
// 3FF 3FF 000 000 000 000 (HD, two streams).
bool SimFmIsTrs(const uint16_t* s, size_t n, size_t i, bool hd)
{
    const int words = hd ? 6 : 3, ones = hd ? 2 : 1;
    // A timing reference cut off by the end of the data does not count as one.
    if (i + size_t(words) > n)
        return false;
    for (int k = 0; k < words; ++k)
        if ((s[i + size_t(k)] & 0x3FF) != (k < ones ? 0x3FF : 0))
            return false;
    return true;
}

} // namespace

SimFrameMemory::SimFrameMemory(int vidStd, int numFrames)
    : m_props(Kvapi::KvVideoStandard{vidStd, 0}), m_numFrames(numFrames),
      m_epoch(std::chrono::steady_clock::now())
{
    // An invalid standard leaves the store empty, so no frame may be touched then.
    if (!IsValid())
        return;
    // Every frame starts as blanking behind its timing references (HD EAVs with the line
    // number, CRC words 0): made once, then copied into every frame.
    std::vector<uint16_t> blank(SymbolsPerFrame());
    const int spl = SymbolsPerLine();
    const int eav = m_props.GetNumSymsEav(), sav = m_props.GetNumSymsSav();
    const int hancEnd = eav + m_props.GetNumSymsHanc(false);
    const bool hd = !m_props.IsSd();
    for (int line = 1; line <= m_props.GetNumLines(); ++line) {
        uint16_t* l = blank.data() + size_t(line - 1) * size_t(spl);
        for (int i = 0; i < spl; ++i)
            l[i] = i % 2 == 0 ? 0x200 : 0x040;
        // In SD the word XYZ is the fourth symbol; in HD each word is doubled, so XYZ fills the
        // seventh and eighth. The fill with 0 comes first because it covers the whole reference,
        // including the CRC places behind it.
        auto trs = [&](uint16_t* at, int words, bool isEav) {
            const uint16_t xyz = uint16_t(m_props.GetXyzWord(line, isEav));
            const int per = hd ? 2 : 1;
            std::fill_n(at, words, uint16_t(0));
            std::fill_n(at, per, uint16_t(0x3FF));
            std::fill_n(at + 3 * per, per, xyz);
        };
        trs(l, eav, true);
        trs(l + hancEnd, sav, false);
        if (hd) {
            // HD EAVs carry the line number (LN0, LN1) in both streams.
            const uint16_t ln0 = uint16_t(((line & 0x7F) << 2) | ((line & 0x40) ? 0 : 0x200));
            const uint16_t ln1 = uint16_t((((line >> 7) & 0xF) << 2) | 0x200);
            std::fill_n(l + 8, 2, ln0);
            std::fill_n(l + 10, 2, ln1);
        }
    }
    // Rounded up to a multiple of 64 bytes, so 100 would become 128; frame f starts at f *
    // m_frameBytes.
    m_frameBytes = (SimSymbolBytes(1, blank.size()) + 63) / 64 * 64;
    // The views that Frame hands out point into this storage, so resizing it later would leave
    // them dangling.
    m_store.resize(m_frameBytes * size_t(numFrames));
    SimStore10(m_store.data(), 0, blank.data(), blank.size());
    for (int f = 1; f < numFrames; ++f)
        std::memcpy(m_store.data() + size_t(f) * m_frameBytes, m_store.data(), m_frameBytes);
}

SimFrameSymbols SimFrameMemory::Frame(int64_t frame)
{
    // The second modulo brings negative numbers into range: with 4 frames, -1 gives slot 3 and 9
    // gives slot 1. The result is a view, so writing through it changes the stored frame.
    const int64_t slot = ((frame % m_numFrames) + m_numFrames) % m_numFrames;
    return SimFrameSymbols(m_store.data() + size_t(slot) * m_frameBytes, SymbolsPerFrame());
}

uint16_t SimFrameSymbols::operator[](size_t i) const
{
    return SimGet10(m_bytes, i);
}

void SimFrameSymbols::Set(size_t i, uint16_t v)
{
    SimSet10(m_bytes, i, v);
}

std::vector<uint16_t> SimFrameSymbols::Read(size_t first, size_t n) const
{
    // Clip decides the length, so the result can be shorter than n; callers must go by its size.
    std::vector<uint16_t> s(Clip(first, n));
    SimUnpackSymbols(m_bytes, first, s.size(), 1, s.data());
    return s;
}

void SimFrameSymbols::Write(size_t first, const uint16_t* s, size_t n)
{
    SimStore10(m_bytes, first, s, Clip(first, n));
}

void SimFrameSymbols::Fill(size_t first, size_t n, uint16_t v)
{
    const std::vector<uint16_t> s(Clip(first, n), v);
    SimStore10(m_bytes, first, s.data(), s.size());
}

// At 30000/1001 the period is 33366666 ns, the fraction being dropped. The scale stretches only
// this real-time period, so a scale of 2 halves the pace while the time stamps of FrameTicks stay
// the same.
std::chrono::nanoseconds SimFrameMemory::FramePeriod() const
{
    const int64_t num = std::max<int64_t>(1, m_props.GetFrameRateNum());
    const double scale = m_clockScale > 0 ? m_clockScale : 1.0;
    return std::chrono::nanoseconds(int64_t(double(int64_t(1000000000) * m_props.GetFrameRateDen() / num) * scale));
}

void SimFrameMemory::Cable(int outSide, int inSide)
{
    if (outSide < 0 || outSide > 1 || inSide < 0 || inSide > 1 || outSide == inSide)
        return;
    m_playout = true;
    m_sides[outSide].m_output = true;
    m_sides[inSide].m_cableFrom = outSide;
    // Advance starts at the tick after this one, so frames from before the cabling are not played.
    m_lastTick = Counter();
}

// Both the input side and the clock keep plain pointers to the source, which must therefore
// outlive this memory or at least its use of them.
void SimFrameMemory::CableFrom(SimFrameMemory& source, int outSide, int inSide)
{
    if (outSide < 0 || outSide > 1 || inSide < 0 || inSide > 1 || &source == this)
        return;
    source.m_playout = true;
    source.m_sides[outSide].m_output = true;
    source.m_lastTick = source.Counter();
    m_playout = true;
    m_sides[inSide].m_cableFrom = outSide;
    m_sides[inSide].m_source = &source;
    // One clock for the card: the input's ticks are the source's.
    RunOnClockOf(source);
    // Read after the clock is chosen, since Counter may now return the source's count. It is also
    // needed when RunOnClockOf returns early.
    m_lastTick = Counter();
}

void SimFrameMemory::RunOnClockOf(SimFrameMemory& clock)
{
    // Refuses a clock whose chain leads back here; with such a ring, Counter would recurse and
    // Clock would loop without end.
    for (const SimFrameMemory* c = &clock; c != nullptr; c = c->m_clock)
        if (c == this)
            return;
    m_clock = &clock;
    m_lastTick = Counter();
}

// Follows the chain to the memory that keeps its own count, whose pacing WaitFrame needs to find
// the next frame boundary.
const SimFrameMemory& SimFrameMemory::Clock() const
{
    const SimFrameMemory* c = this;
    while (c->m_clock != nullptr)
        c = c->m_clock;
    return *c;
}

void SimFrameMemory::Unplug(int inSide)
{
    if (inSide < 0 || inSide > 1 || m_sides[inSide].m_output)
        return;
    // The ticks already due are played while the cable is still in place, so frames sent before
    // the unplugging arrive.
    Advance(Counter());
    m_sides[inSide].m_cableFrom = -1;
    m_sides[inSide].m_source = nullptr;
}

// The recorder gets a view of the frame on air at each tick played, but only between the side's
// Configure and Stop.
void SimFrameMemory::RecordSide(int side, std::function<void(SimFrameSymbols)> recorder)
{
    if (side < 0 || side > 1)
        return;
    m_playout = true;
    m_sides[side].m_output = true;
    m_sides[side].m_recorder = std::move(recorder);
    m_lastTick = Counter();
}

void SimFrameMemory::Tick()
{
    Advance(Counter());
}

// The feed fills the buffer being captured and returns whether it did; on false that tick
// completes no buffer. A cable on the side takes precedence over the feed.
void SimFrameMemory::FeedSide(int side, std::function<bool(SimFrameSymbols)> feed)
{
    if (side < 0 || side > 1)
        return;
    m_playout = true;
    m_sides[side].m_feed = std::move(feed);
    m_lastTick = Counter();
}

// The list holds frame numbers as played, not reduced to ring slots, and drops its oldest 2048
// entries once it passes 4096.
std::vector<int> SimFrameMemory::Played(int side) const
{
    return side == 0 || side == 1 ? m_sides[side].m_played : std::vector<int>{};
}

// Plays each due tick in two passes, outputs before inputs, so that an input on the same memory
// copies what its output shows in that very tick. It is called again and again with the current
// count and does nothing when no new tick has passed.
void SimFrameMemory::Advance(int64_t frame)
{
    if (!m_playout)
        return;
    const size_t frameSyms = SymbolsPerFrame();
    // Catches up on at most five ticks: with m_lastTick 10 and frame 20 it plays 16 to 20, and 11
    // to 15 are skipped.
    for (int64_t t = std::max(m_lastTick + 1, frame - 4); t <= frame; ++t) {
        for (Side& o : m_sides)
            if (o.m_output) {
                // A side running by frame uses the tick number as its frame number. Otherwise it
                // takes the frame the host named last and repeats the current one while none is
                // named.
                if (o.m_byFrame)
                    o.m_current = t;
                else if (o.m_next >= 0)
                    o.m_current = o.m_next;
                o.m_played.push_back(int(o.m_current));
                if (o.m_played.size() > 4096)
                    o.m_played.erase(o.m_played.begin(), o.m_played.begin() + 2048);
                if (o.m_recorder && o.m_started && o.m_current >= 0)
                    o.m_recorder(Frame(o.m_current));
            }
        for (Side& in : m_sides) {
            if (in.m_output)
                continue;
            if (in.m_cableFrom < 0) {
                if (!in.m_feed)
                    continue;
                // The buffer finished at this tick is the one capture has been filling since the
                // last tick; m_next becomes the one being filled only after it is delivered.
                const int64_t done = in.m_byFrame ? t : in.m_current;
                if (done >= 0 && in.m_feed(Frame(done))) {
                    in.m_completed.emplace_back(t, int(done % m_numFrames));
                    // WaitFrame looks up completions by tick, so only the latest 64 are kept.
                    if (in.m_completed.size() > 64)
                        in.m_completed.erase(in.m_completed.begin());
                }
                in.m_current = in.m_next;
                continue;
            }
            SimFrameMemory& src = in.m_source != nullptr ? *in.m_source : *this;
            // The source must reach its own present first, or m_current below would still name an
            // earlier frame.
            if (&src != this)
                src.Advance(src.Counter());
            const Side& from = src.m_sides[in.m_cableFrom];
            const int64_t done = in.m_byFrame ? t : in.m_current;
            bool copied = false;
            if (&src != this) {
                // Frames of different sizes are not copied, because the copy takes m_frameBytes
                // from both.
                copied = done >= 0 && from.m_current >= 0 && src.SymbolsPerFrame() == frameSyms;
                if (copied)
                    std::memcpy(Frame(done).Bytes(), src.Frame(from.m_current).Bytes(), m_frameBytes);
            } else if (done >= 0 && from.m_current >= 0 && (done % m_numFrames) != (from.m_current % m_numFrames)) {
                // Reached only when the two numbers fall on different slots; on the same slot the
                // input already holds the output's frame.
                copied = true;
                std::memcpy(Frame(done).Bytes(), Frame(from.m_current).Bytes(), m_frameBytes);
            }
            // The identifier goes into the received copy, so the buffer played out stays as the
            // host wrote it.
            if (copied && from.m_payloadId != 0)
                InsertPayloadId(Frame(done), from.m_payloadId);
            // A cabled input completes a buffer at every tick played, even when nothing was
            // copied; a negative number is reported as buffer 0.
            in.m_completed.emplace_back(t, done >= 0 ? int(done % m_numFrames) : 0);
            if (in.m_completed.size() > 64)
                in.m_completed.erase(in.m_completed.begin());
            in.m_current = in.m_next;
        }
    }
    // The maximum keeps a smaller count from moving the mark back and playing ticks twice.
    m_lastTick = std::max(m_lastTick, frame);
}

// Writes an ancillary packet with DID 0x41, SDID 0x01 and four data words into the horizontal
// blanking of selected lines, behind the packets already there.
void SimFrameMemory::InsertPayloadId(SimFrameSymbols frame, uint32_t payloadId) const
{
    // Bit 8 makes the parity of the low nine bits even and bit 9 is its inverse: 0x41 has two bits
    // set and becomes 0x241, while 0x01 becomes 0x101.
    const auto word = [](uint32_t v) {
        v &= 0xFF;
        return uint16_t(v | (std::popcount(v) % 2 != 0 ? 0x100u : 0x200u));
    };
    // SD lines are one stream; an HD line's luma words are every second one, from the second.
    const bool sd = m_props.IsSd();
    const size_t first = size_t(m_props.GetNumSymsEav()) + (sd ? 0 : 1), step = sd ? 1 : 2;
    const size_t room = size_t(m_props.GetNumSymsHanc(false)) / step;
    uint16_t packet[11] = {0x000, 0x3FF, 0x3FF, word(0x41), word(0x01), word(4)};
    // The lowest byte goes first: 0x01020304 is sent as 04, 03, 02, 01.
    for (int b = 0; b < 4; ++b)
        packet[6 + b] = word(payloadId >> (8 * b));
    // The checksum adds the low nine bits from the DID to the last data word, again with bit 9 as
    // the inverse of bit 8. For an identifier of 0 the sum is 0x41 + 0x101 + 0x104 = 0x246, cut to
    // 0x046, and the word becomes 0x246.
    uint32_t sum = 0;
    for (int i = 3; i < 10; ++i)
        sum += packet[i] & 0x1FFu;
    sum &= 0x1FF;
    packet[10] = uint16_t(sum | (~sum & 0x100) << 1);
    const int lines = m_props.CountLines();
    for (int line = 1; line <= lines; ++line) {
        if (!m_props.IsSwitchingLine(line - 3))
            continue;
        const size_t hanc = size_t(line - 1) * size_t(SymbolsPerLine()) + first;
        const auto at = [&frame, hanc, step](size_t i) { return frame[hanc + i * step]; };
        // A payload identifier already there (a captured frame played out again) is replaced.
        size_t w = 0;
        // Steps from packet to packet: three flag words, DID, SDID, count and checksum make 7
        // words besides the data, so a count of 24 moves on by 31. It stops at the first free
        // place or at an identifier.
        while (w + 6 <= room && at(w) == 0x000 && at(w + 1) == 0x3FF && at(w + 2) == 0x3FF &&
               !((at(w + 3) & 0xFF) == 0x41 && (at(w + 4) & 0xFF) == 0x01 && (at(w + 5) & 0xFF) == 4))
            w += 7 + (at(w + 5) & 0xFF);
        // A line without space for all 11 words is left unchanged.
        if (w + 11 > room)
            continue;
        for (size_t i = 0; i < 11; ++i)
            frame.Set(hanc + (w + i) * step, packet[i]);
    }
}

// Gives the tick at which a frame begins. At 25/1 frame 1 begins at 2160000, and at 30000/1001 at
// 1001 * 54000000 / 30000 = 1801800. Negative frames count as 0.
uint64_t SimFrameMemory::FrameTicks(int64_t frame) const
{
    const uint64_t num = uint64_t(std::max<int64_t>(1, m_props.GetFrameRateNum()));
    const uint64_t den = uint64_t(m_props.GetFrameRateDen());
    const uint64_t f = uint64_t(std::max<int64_t>(0, frame));
    // Whole seconds first, so that large frame numbers do not overflow.
    return f / num * den * kSimCardClockHz + f % num * den * kSimCardClockHz / num;
}

// A memory on another's clock returns that count and ignores its own. When paced, whole periods
// since m_epoch are added to m_counter: from 100, with 40 ms periods, 90 ms later the count is
// 102.
int64_t SimFrameMemory::Counter() const
{
    if (m_clock != nullptr)
        return m_clock->Counter();
    if (!m_paced)
        return m_counter;
    return m_counter + (std::chrono::steady_clock::now() - m_epoch) / FramePeriod();
}

void SimFrameMemory::Step(int64_t frames)
{
    m_counter += frames;
    m_frameEvent.notify_all();
}

void SimFrameMemory::SetPaced(bool paced)
{
    // The count must be taken before the epoch and the pacing change, so that numbering goes on
    // from the present value.
    m_counter = Counter();
    m_epoch = std::chrono::steady_clock::now();
    m_paced = paced;
    m_frameEvent.notify_all();
}

// Tells the caller whether a command belongs to the frame memory. For chunks the type in the
// descriptor decides, so the size is checked before it is read.
bool SimFrameMemory::IsFrameCommand(uint32_t command, const uint8_t* in, uint32_t inSize)
{
    switch (command) {
    case KvaDmaCmd::Query:
    case KvaDmaCmd::Stop:
    case KvaDmaCmd::FrameCounter:
    case KvaDmaCmd::SetValueE:
    case KvaDmaCmd::Status:
    case KvaDmaCmd::Prepare:
    case KvaDmaCmd::SetValue64:
    case KvaDmaCmd::Pairs:
    case KvaDmaCmd::Configure:
    case KvaDmaCmd::QueryEx:
        return true;
    case KvaDmaCmd::ReadChunk:
    case KvaDmaCmd::WriteChunk: {
        if (inSize < sizeof(KvaDmaChunkRequest))
            return false;
        // The driver's frame types; 3 and 5 are the stream transfers.
        const uint32_t type = SimFmGet<uint32_t>(in + sizeof(KvaHead) + offsetof(KvaDmaDesc, m_type));
        // Types 0 and 4 are accepted here, but MakeLayout then answers them with
        // DRV_E_NOT_SUPPORTED.
        return type == 0 || type == 1 || type == 2 || type == 4 || type == 7;
    }
    default:
        return false;
    }
}

// With a step, one group of four symbols is kept out of every m_step groups, rounded up: 40
// symbols at step 4 are 10 groups, of which 0, 4 and 8 stay, giving 12 symbols. The loop in
// ReadRuns must pick the same number.
size_t SimFrameMemory::RunSymbols(const Run& run)
{
    if (run.m_step <= 1)
        return size_t(run.m_count);
    const size_t groups = size_t(run.m_count) / 4;
    return 4 * ((groups + size_t(run.m_step) - 1) / size_t(run.m_step));
}

// Turns a descriptor into host sizes and, on request, the places in the frame to copy. Returns 0
// or a negated driver status. Prepare and the transfers both use it, so the size announced is the
// size moved.
int SimFrameMemory::MakeLayout(const uint8_t* desc, Layout* layout, bool withRuns) const
{
    const auto d = SimFmGet<KvaDmaDesc>(desc);
    const int lines = m_props.GetNumLines();
    const int start = int32_t(d.m_word2);
    // Lines count from 1, and -1 means up to the last line: of 1125 lines, a start at 21 gives
    // 1105.
    int count = int32_t(d.m_word3);
    if (count == -1)
        count = lines - start + 1;
    if (start < 1 || start > lines || count < 0 || count > lines - start + 1 || d.m_unitCode > 3)
        return -DRV_E_INVALID_ARG;
    const int eav = m_props.GetNumSymsEav(), sav = m_props.GetNumSymsSav();
    const int hanc = m_props.GetNumSymsHanc(false), video = m_props.GetNumSymsVideo();
    int first = 0, symbols = 0;
    bool anc = true;
    layout->m_factor = 1;
    switch (d.m_type) {
    case 7:  // whole lines
        symbols = SymbolsPerLine();
        anc = false;
        break;
    case 1:  // horizontal ANC space with both timing references
        symbols = eav + hanc + sav;
        break;
    case 2:
        if (d.m_kind != 0) {  // vertical ANC: each line behind its SAV
            first = eav + hanc;
            symbols = sav + video;
        } else {
            first = eav + hanc + sav;
            symbols = video;
            anc = false;
            if (d.m_orderCode > 2)
                return -DRV_E_INVALID_ARG;
            // Codes 0, 1 and 2 give factors 1, 2 and 4, which thin out both the lines and the
            // symbol groups within a line, so code 1 leaves about a quarter of the data.
            layout->m_factor = 1 << d.m_orderCode;
        }
        break;
    default:
        return -DRV_E_NOT_SUPPORTED;
    }
    layout->m_unit = d.m_unitCode;
    // The ancillary types are always packed without padding, whatever stride the host gave.
    layout->m_stride = anc || d.m_word9 == kSimPackedLines ? 0 : d.m_word9;
    // Every run of a request has the same length: the sizes need no walk over the lines.
    const size_t numRuns = count > 0 ? size_t((count + layout->m_factor - 1) / layout->m_factor) : 0;
    const size_t perRun = RunSymbols(Run{0, symbols, layout->m_factor});
    // A stride shorter than one run would make neighbouring lines overlap in the host buffer.
    if (numRuns != 0 && layout->m_stride != 0 && layout->m_stride < SimSymbolBytes(layout->m_unit, perRun))
        return -DRV_E_INVALID_ARG;
    layout->m_symbols = numRuns * perRun;
    // Without a stride the symbols of all runs form one packed stream, so the size is worked out
    // from the total and not line by line.
    layout->m_bytes = layout->m_stride != 0 ? numRuns * layout->m_stride : SimSymbolBytes(layout->m_unit, layout->m_symbols);
    layout->m_runs.clear();
    if (withRuns && d.m_type == 7 && layout->m_stride == 0) {
        // Whole lines one after another in both places: one run.
        if (count > 0)
            layout->m_runs.push_back(Run{size_t(start - 1) * size_t(SymbolsPerLine()), int(layout->m_symbols), 1});
    } else if (withRuns) {
        layout->m_runs.reserve(numRuns);
        for (int line = start; line < start + count; line += layout->m_factor)
            layout->m_runs.push_back(
                Run{size_t(line - 1) * size_t(SymbolsPerLine()) + size_t(first), symbols, layout->m_factor});
    }
    return 0;
}

void SimFrameMemory::ReadRuns(const Layout& layout, const uint8_t* frame, uint8_t* host, size_t n) const
{
    if (n == 0)
        return;
    // Packed straight into the host buffer unless the host takes less than the whole.
    std::vector<uint8_t> part;
    uint8_t* dst = host;
    // The packers below produce the full layout, so a shorter host buffer gets its first n bytes
    // from a temporary one instead of being overrun.
    if (n < layout.m_bytes) {
        part.resize(layout.m_bytes);
        dst = part.data();
    }
    const auto put = [frame](SimSymbolPacker& packer, const Run& run) {
        if (run.m_step <= 1) {
            packer.PutFrom10(frame, run.m_at, size_t(run.m_count));
            return;
        }
        for (int g = 0; g + 4 <= run.m_count; g += 4 * run.m_step)
            packer.PutFrom10(frame, run.m_at + size_t(g), 4);
    };
    if (layout.m_stride == 0) {
        // One packer spans all the runs, so a line can start within a packing group left
        // unfinished by the line before.
        SimSymbolPacker packer(layout.m_unit, dst);
        for (const Run& run : layout.m_runs)
            put(packer, run);
        packer.Finish();
    } else {
        for (size_t i = 0; i < layout.m_runs.size(); ++i) {
            uint8_t* lineAt = dst + i * layout.m_stride;
            SimSymbolPacker packer(layout.m_unit, lineAt);
            put(packer, layout.m_runs[i]);
            uint8_t* end = packer.Finish();
            // The padding up to the next line is cleared, so the host finds no old bytes there.
            std::memset(end, 0, size_t(lineAt + layout.m_stride - end));
        }
    }
    if (dst != host)
        std::memcpy(host, dst, n);
}

// Stores host data into the runs of a frame in one of three forms: compact ancillary lines of
// varying length, a packed stream, or lines at a fixed stride. Runs are written at their full
// count without regard to m_step, which holds because Chunk refuses writes with a factor other
// than 1.
void SimFrameMemory::WriteRuns(const Layout& layout, bool compact, uint8_t* frame, const uint8_t* host,
                               size_t n) const
{
    // Only whole symbols of the bytes sent are stored.
    const size_t sent = SimSymbolsIn(layout.m_unit, n);
    if (compact) {
        // Compact lines: EAV, packets, SAV; the rest of the line's HANC becomes blanking.
        // The request's symbols (their low ten bits count): 16-bit words as the host sent
        // them, else unpacked into a buffer each thread keeps for its next request.
        thread_local std::vector<uint16_t> unpacked;
        const uint16_t* all = reinterpret_cast<const uint16_t*>(host);
        // The host's words are used in place only if they are 16-bit and suitably aligned.
        if (layout.m_unit != 2 || reinterpret_cast<uintptr_t>(host) % alignof(uint16_t) != 0) {
            unpacked.resize(sent);
            SimUnpackSymbols(host, 0, sent, layout.m_unit, unpacked.data());
            all = unpacked.data();
        }
        const size_t eav = size_t(m_props.GetNumSymsEav()), sav = size_t(m_props.GetNumSymsSav());
        const size_t hanc = size_t(m_props.GetNumSymsHanc(false));
        const bool hd = !m_props.IsSd();
        // A line's HANC blanking, copied behind the packets of each line.
        std::vector<uint16_t> blanking(eav + hanc);
        for (size_t i = 0; i < blanking.size(); ++i)
            blanking[i] = i % 2 == 0 ? 0x200 : 0x040;
        size_t at = 0;
        for (const Run& run : layout.m_runs) {
            // Without a complete EAV there is no further line, and the remaining lines keep what
            // they held.
            if (at + eav > sent)
                break;
            SimStore10(frame, run.m_at, all + at, eav);
            at += eav;
            // The next timing reference: from one 3FF word to the next.
            size_t end = at;
            // Packet headers contain 3FF words too, so each hit is tested and the search goes on
            // one symbol later if it is not a timing reference.
            for (;; ++end) {
                end = SimFind3ff(all, end, sent);
                if (end >= sent || SimFmIsTrs(all, sent, end, hd))
                    break;
            }
            // Packets beyond the HANC are dropped, yet reading resumes behind the SAV. With 280
            // symbols of HANC and 100 of packets, 180 of blanking follow.
            const size_t packets = std::min(end - at, hanc);
            SimStore10(frame, run.m_at + eav, all + at, packets);
            // Indexing the blanking by position in the line keeps its two alternating values on
            // the right symbols.
            SimStore10(frame, run.m_at + eav + packets, blanking.data() + eav + packets, hanc - packets);
            const size_t savWords = std::min(sav, sent - end);
            SimStore10(frame, run.m_at + eav + hanc, all + end, savWords);
            at = end + savWords;
        }
    } else if (layout.m_stride == 0) {
        // Straight from the host buffer into each line.
        const size_t total = std::min(layout.m_symbols, sent);
        size_t at = 0;
        for (const Run& run : layout.m_runs) {
            // When the data runs out within a line, k covers what is left and is 0 for the lines
            // after it.
            const size_t k = std::min(total - at, size_t(run.m_count));
            SimStore10FromHost(frame, run.m_at, host, at, k, layout.m_unit);
            at += k;
        }
    } else {
        for (size_t i = 0; i < layout.m_runs.size(); ++i) {
            const size_t from = i * layout.m_stride;
            const size_t avail = n > from ? std::min<size_t>(n - from, layout.m_stride) : 0;
            const size_t k = std::min(size_t(layout.m_runs[i].m_count), SimSymbolsIn(layout.m_unit, avail));
            SimStore10FromHost(frame, layout.m_runs[i].m_at, host + from, 0, k, layout.m_unit);
        }
    }
}

// Carries out one transfer and answers with the number of bytes moved. The lock must be held on
// entry and is held again on return.
int SimFrameMemory::Chunk(std::recursive_mutex& lock, const uint8_t* in, uint8_t* out, uint32_t room, uint32_t alignment,
                          bool read)
{
    const auto request = SimFmGet<KvaDmaChunkRequest>(in);
    if (room < 4)
        return -DRV_E_INVALID_ARG;
    // The host buffer is the request's address; word 0 of the descriptor the frame.
    if (alignment > 1 && (request.m_cardOffset % alignment != 0 || request.m_length % alignment != 0))
        return -DRV_E_INVALID_ARG;
    Layout layout;
    if (const int r = MakeLayout(in + sizeof(KvaHead), &layout, m_copyData); r != 0)
        return r;
    auto* host = reinterpret_cast<uint8_t*>(uintptr_t(request.m_cardOffset));
    // A short buffer gets a partial transfer, and a long one is used only up to the size of the
    // layout.
    const size_t n = std::min<size_t>(request.m_length, layout.m_bytes);
    if (n != 0 && host == nullptr)
        return -DRV_E_INVALID_ARG;
    if (!read && layout.m_factor != 1)
        return -DRV_E_NOT_SUPPORTED;
    // With copying off, the request is still checked, counted and answered with its size, but the
    // frame and the host buffer stay untouched.
    if (!m_copyData) {
        ++m_transfers;
        SimFmPut<uint32_t>(out, uint32_t(n));
        return 0;
    }
    uint8_t* frame = Frame(int64_t(request.m_desc.m_word0)).Bytes();
    const auto d = SimFmGet<KvaDmaDesc>(in + sizeof(KvaHead));
    // The symbols move without the node's lock (the storage never moves; the host does not
    // transfer a buffer that is on air or being captured into), so that the ports' transfers
    // and frame waits go on beside each other.
    {
        // A destructor takes the lock back, so the caller holds it again even if an allocation in
        // the copy throws.
        struct Relock
        {
            std::recursive_mutex& m_lock;
            ~Relock() { m_lock.lock(); }
        };
        // The mutex is recursive, so this frees it for others only if the thread holds it once.
        lock.unlock();
        const Relock relock{lock};
        if (read)
            ReadRuns(layout, frame, host, n);
        else
            WriteRuns(layout, d.m_type == 1 && d.m_kind == 2, frame, host, n);
    }
    ++m_transfers;
    SimFmPut<uint32_t>(out, uint32_t(n));
    return 0;
}

// Waits for a frame later than the one last seen, then reports its number and time stamps. Whether
// the side has a signal is decided once on entry; a cable plugged in during the wait counts from
// the next call.
int SimFrameMemory::WaitFrame(std::recursive_mutex& lock, const uint8_t* in, uint8_t* out,
                              uint32_t room, int side)
{
    // With play-out on, an input without a cable has no signal.
    const bool silent = m_playout && side >= 0 && side <= 1 && !m_sides[side].m_output && m_sides[side].m_cableFrom < 0 &&
                        !m_sides[side].m_feed;
    if (room < 40)
        return -DRV_E_INVALID_ARG;
    const auto lastSeen = SimFmGet<int64_t>(in + sizeof(KvaHead));
    const auto timeoutMs = SimFmGet<int32_t>(in + sizeof(KvaHead) + 8);
    // A negative timeout acts as 0: the call fails at once unless a newer frame is already there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    int64_t frame = Counter();
    // A silent input stays in this loop until the deadline, however far the counter moves.
    while (frame <= lastSeen || silent) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return -DRV_E_TIMEOUT;
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        const SimFrameMemory& clock = Clock();
        // With m_counter 100, the current frame 102 and 40 ms periods, the boundary lies 3
        // periods, or 120 ms, after the epoch. The extra 50 microseconds let the thread wake just
        // behind it.
        if (clock.m_paced) {
            // Up to the next frame boundary of the paced counter, not a period from now.
            const auto boundary = clock.m_epoch + clock.FramePeriod() * (frame - clock.m_counter + 1);
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(boundary - now) +
                                      std::chrono::microseconds(50));
        }
        // The host holds the node's lock once: waiting lets the test step the counter.
        std::unique_lock<std::recursive_mutex> held(lock, std::adopt_lock);
        ++m_waiting;
        m_frameEvent.wait_for(held, wait);
        --m_waiting;
        // Detaches the guard without unlocking, since the caller still owns the lock.
        held.release();
        // The count is read afresh after every wake, so a spurious or early one only goes round
        // the loop again.
        frame = Counter();
    }
    SimFmPut<int64_t>(out, frame);
    // A positive m_ticksPerFrame replaces the standard's own rate; the offsets are added in either
    // case.
    const auto stamp = [&](int64_t f) {
        const uint64_t ticks = m_ticksPerFrame > 0 ? uint64_t(std::max<int64_t>(0, f)) * uint64_t(m_ticksPerFrame)
                                                   : FrameTicks(f);
        return ticks + uint64_t(m_tickOffset) + uint64_t(side == 0 || side == 1 ? m_sideTickOffset[side] : 0);
    };
    SimFmPut<uint64_t>(out + 8, stamp(frame));
    SimFmPut<uint64_t>(out + 16, stamp(frame + 1));
    SimFmPut<int64_t>(out + 24, frame);
    // Frames that came and went since the last one seen; with play-out, an input's
    // completed buffer.
    SimFmPut<uint32_t>(out + 32, lastSeen >= 0 ? uint32_t(frame - lastSeen - 1) : 0u);
    // With play-out, byte 32 is overwritten: if 5 was seen and this is frame 8, the 2 missed
    // frames give way to a buffer index. Advance runs first so that this tick's completion is
    // recorded; without one the index is 0.
    if (m_playout && side >= 0 && side <= 1) {
        Advance(frame);
        uint32_t done = 0;
        for (const auto& [tick, buffer] : m_sides[side].m_completed)
            if (tick == frame)
                done = uint32_t(buffer);
        SimFmPut<uint32_t>(out + 32, done);
    }
    return 0;
}

int SimFrameMemory::Answer(std::recursive_mutex& lock, const uint8_t* in, uint32_t inSize,
                           uint8_t* out, uint32_t room, uint32_t alignment, int side)
{
    const bool sided = m_playout && side >= 0 && side <= 1;
    // Ticks that have already passed are played with the old settings before the command can
    // change the side's buffers.
    if (sided)
        Advance(Counter());
    const uint32_t command = SimFmGet<uint32_t>(in);
    const uint8_t* args = in + sizeof(KvaHead);
    switch (command) {
    case KvaDmaCmd::Query:
    case KvaDmaCmd::FrameCounter:
        if (room < 8)
            return -DRV_E_INVALID_ARG;
        SimFmPut<int64_t>(out, Counter());
        return 0;
    case KvaDmaCmd::QueryEx:
        return WaitFrame(lock, in, out, room, side);
    case KvaDmaCmd::Stop:
        m_running = false;
        // Ends recording on this side; its ticks go on being played.
        if (sided)
            m_sides[side].m_started = false;
        return 0;
    case KvaDmaCmd::SetValueE:
        m_bufferIndex = SimFmGet<int32_t>(args);
        return 0;
    case KvaDmaCmd::Status:
        if (room < 8)
            return -DRV_E_INVALID_ARG;
        SimFmPut<uint32_t>(out, uint32_t(Kvapi::VidStdToDriverCode(m_props.GetVidStd().m_VidStd)));
        SimFmPut<uint32_t>(out + 4, uint32_t(m_numFrames));
        return 0;
    case KvaDmaCmd::Prepare: {
        Layout layout;
        if (room < 4)
            return -DRV_E_INVALID_ARG;
        if (const int r = MakeLayout(args, &layout, false); r != 0)
            return r;
        SimFmPut<uint32_t>(out, uint32_t(layout.m_bytes));
        return 0;
    }
    // The frame only takes effect for the side at the next tick played, and not at all while the
    // side runs by frame.
    case KvaDmaCmd::SetValue64:
        m_nextFrame = SimFmGet<int64_t>(args);
        if (sided)
            m_sides[side].m_next = m_nextFrame;
        return 0;
    case KvaDmaCmd::Pairs: {
        if (room < 16)
            return -DRV_E_INVALID_ARG;
        // The frame number arrives as two halves, low one first: 5 and 1 make 0x100000005.
        const int64_t frame = int64_t(uint64_t(SimFmGet<uint32_t>(args)) |
                                      uint64_t(SimFmGet<uint32_t>(args + 4)) << 32);
        SimFmPut<uint64_t>(out, FrameTicks(frame));
        SimFmPut<uint64_t>(out + 8, FrameTicks(frame + 1));
        return 0;
    }
    case KvaDmaCmd::Configure:
        m_startFrame = SimFmGet<int64_t>(args);
        m_startFlags = SimFmGet<uint32_t>(args + 8);
        std::memcpy(m_startWords, args + 12, sizeof m_startWords);
        m_running = true;
        if (sided) {
            // One clock for both ports: a start names the port's first buffer only. The
            // first word is the payload identifier an output port sends.
            m_sides[side].m_next = m_startFrame >= 0 ? m_startFrame : m_sides[side].m_next;
            m_sides[side].m_byFrame = (m_startFlags & 1) == 0;
            m_sides[side].m_started = true;
            m_sides[side].m_payloadId = uint32_t(m_startWords[0]);
            return 0;
        }
        // Without play-out, the start frame becomes the counter itself, and the epoch is reset so
        // that a paced count begins there now.
        if (m_startFrame >= 0) {
            m_counter = m_startFrame;
            m_epoch = std::chrono::steady_clock::now();
        }
        m_frameEvent.notify_all();
        return 0;
    case KvaDmaCmd::ReadChunk:
    case KvaDmaCmd::WriteChunk:
        // Chunk copies the whole request structure, so a shorter one must be turned away first.
        if (inSize < sizeof(KvaDmaChunkRequest))
            return -DRV_E_INVALID_ARG;
        return Chunk(lock, in, out, room, alignment, command == KvaDmaCmd::ReadChunk);
    // Other commands are answered with success and leave the output unwritten.
    default:
        return 0;
    }
}

} // namespace KvSim
