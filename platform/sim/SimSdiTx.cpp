/*
 * Models an SDI transmitter that takes its frames from the byte stream of a DMA controller. The
 * controller hands bytes to Sink, which assembles them, while a clock thread in Run raises the
 * controller's stream limit line by line, cuts one frame per frame time, checks its header and
 * passes it to a recorder and a cabled receiver. PhyMode starts and stops this by deriving the
 * frame geometry from the port's configuration. Events travel back through a bounded queue that
 * the status command empties. The card's lock guards the events and command settings, m_mutex the
 * assembly and clock state; the card's lock is taken before m_mutex, not after.
 */
#include "sim/SimSdiTx.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "Caps/IoConfigTable.h"
#include "Device/Core/Device.h"
#include "KvapiVidStd.h"
#include "Matrix/MxChannelMemlessRx.h"
#include "Matrix/MxChannelMemlessTx.h"
#include "Proxy/Core/KvFbConventions.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "Xp/Wire/FbCommands.h"
#include "Xp/Wire/MxRxFrameHeader.h"
#include "Xp/Wire/MxTxFrameHeader.h"
#include "sim/SimCdmac.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSdiRx.h"

namespace KvSim {

namespace {

using TxfCmd = KvWire::FbCmd::SDITXF::Command;
using TxPhyCmd = KvWire::FbCmd::SDITXPHY::Command;

constexpr int32_t kSimTxRun = Kvapi::KvOpModeRun;
// Exclusive bound of the search in PhyMode, which tries the codes 1 to 127.
constexpr int kSimTxMaxVidStd = 128;
// A frame that is in the ring at its time but still on its way through the controller.
constexpr auto kSimTxLateBytesWait = std::chrono::milliseconds(20);

/// The line rate of an IOSTD value: SD 0, HD 1, 3G 2, 6G 3, 12G 4; -1 for another.
int SimTxRateOfIoStd(const std::string& value)
{
    static const char* const kNames[] = {"SDI", "HDSDI", "3GSDI", "6GSDI", "12GSDI"};
    for (int i = 0; i < 5; ++i)
        if (value == kNames[i])
            return i;
    return -1;
}

// Low byte first: the bytes 0x34 0x12 give 0x1234.
uint16_t SimTxGet16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

// The offset of the next frame marker after the start, at whole units; the size when none.
size_t SimTxNextMarker(const std::vector<uint8_t>& bytes, uint32_t unit)
{
    // The search starts one step in because the caller has just rejected the header at offset 0;
    // finding that marker again would erase nothing and the clock would stay on the same bad
    // header. The fallback of 4 keeps a zero unit from looping forever.
    const size_t step = unit == 0 ? 4 : unit;
    for (size_t at = step; at + 4 <= bytes.size(); at += step) {
        uint32_t word = 0;
        std::memcpy(&word, bytes.data() + at, 4);
        if (word == KvWire::MxTxFrameMarker)
            return at;
    }
    // With this result the caller discards everything assembled so far.
    return bytes.size();
}

// Symbols are 10 bits wide and packed, and a partly used last byte counts whole: 4 symbols take 5
// bytes, 5 symbols take 50 bits and so 7 bytes.
uint32_t SimTxAreaBytes(uint32_t syms)
{
    return (syms * 10 + 7) / 8;
}

} // namespace

// Works out the sizes of one transmitted frame from the line layout the channel code builds for
// the same standard. An early return hands back the geometry as constructed, so callers must test
// m_valid before using any size.
SimTxGeometry SimTxGeometryOf(int vidStd, int linkStd, int rateCode, uint32_t busBits)
{
    SimTxGeometry g;
    const Kvapi::MxVidStdPropsSdi props(Kvapi::KvVideoStandard{vidStd, 0}, linkStd);
    Kvapi::MxTxLayout layout;
    // The bus must be a whole number of 32-bit words, at most 4096 bits; 48 is refused because 16
    // bits are left over.
    if (busBits < 32 || busBits % 32 != 0 || busBits > 4096 ||
        Kvapi::MxChannelMemlessTx::BuildTxLineLayout(props, int(busBits), layout) != KVAPI_OK)
        return g;
    // The rate is a fraction, frames over seconds. Both parts must be positive, since the first
    // becomes a divisor and the second a factor of the unsigned period below.
    const auto rate = props.GetFrameRate();
    if (rate.first <= 0 || rate.second <= 0)
        return g;
    const Kvapi::MxSdiLineLayout& l = layout.m_Line;
    g.m_vidStd = vidStd;
    g.m_linkStd = linkStd;
    g.m_is2160 = props.Is4k();
    g.m_rateCode = rateCode;
    g.m_unit = uint32_t(layout.m_Unit);
    g.m_hdrBytes = uint32_t(layout.m_HdrBytes);
    g.m_lines = uint32_t(layout.m_Lines);
    g.m_lineHdrBytes = uint32_t(l.m_LineHdrBytes);
    g.m_hancPlanes = uint32_t(l.m_NumHancPlanes);
    g.m_hancBytes = uint32_t(l.m_HancBytes0);
    g.m_hancSyms = uint32_t(l.m_HancSyms0);
    g.m_videoBytes = uint32_t(l.m_VideoBytes);
    g.m_videoSyms = uint32_t(l.m_VideoSyms);
    g.m_stride = uint32_t(l.m_Stride);
    // Widened before multiplying, so that lines times stride cannot overflow 32 bits.
    g.m_frameBytes = uint64_t(g.m_hdrBytes) + uint64_t(g.m_lines) * g.m_stride;
    // A rate of 30000/1001 gives 1001 * 1000000000 / 30000 = 33366666 ns, with the fraction cut
    // off.
    g.m_periodNs = uint64_t(rate.second) * 1000000000ull / uint64_t(rate.first);
    g.m_valid = g.m_stride > 0 && g.m_lines > 0 && g.m_periodNs > 0;
    return g;
}

// Compares a header with the geometry and reports the first mismatch, so a header with several
// faults shows the earliest check. Short also stands for null bytes and for a geometry that is not
// valid.
SimTxHeaderFault SimCheckTxHeader(const uint8_t* bytes, size_t size, const SimTxGeometry& g)
{
    if (bytes == nullptr || size < KvWire::MxTxFrameHeaderBytes || !g.m_valid || g.m_unit == 0)
        return SimTxHeaderFault::Short;
    const KvWire::MxTxFrameHeader h = KvWire::ReadMxTxFrameHeader(bytes);
    if (h.m_marker != KvWire::MxTxFrameMarker)
        return SimTxHeaderFault::Marker;
    // The whole byte is compared, so any additional flag bit is a fault too.
    if (h.m_flags != uint8_t(g.m_is2160 ? 0x10 : 0))
        return SimTxHeaderFault::Flags;
    // Bit 0 is set and the rate code sits above it: code 0 gives 1, code 3 gives 7 and code 4
    // gives 9.
    if (h.m_rate != uint8_t(1 + (g.m_rateCode << 1)))
        return SimTxHeaderFault::Rate;
    if (h.m_lines != g.m_lines)
        return SimTxHeaderFault::Lines;
    // The header counts areas in bus units, the geometry in bytes: with a 32-byte unit, 10 units
    // must match 320 bytes. The symbol counts are compared as they are.
    if (uint32_t(h.m_hancUnits) * g.m_unit != g.m_hancBytes || h.m_hancSyms != g.m_hancSyms ||
        uint32_t(h.m_videoUnits) * g.m_unit != g.m_videoBytes || h.m_videoSyms != g.m_videoSyms)
        return SimTxHeaderFault::Sizes;
    return SimTxHeaderFault::None;
}

// Rewrites a transmitted frame in the receiver's line layout, with a new receive header that
// carries the frame number and time. All checks come before the first write, so on false both
// output vectors keep their contents.
bool SimRelayTxFrame(const SimTxFrame& frame, const SimTxGeometry& g, uint32_t rxBusBits,
                     std::vector<uint8_t>& header, std::vector<uint8_t>& lines)
{
    // The size check keeps every line read below inside the frame.
    if (!g.m_valid || frame.m_bytes.size() < g.m_frameBytes)
        return false;
    const Kvapi::MxVidStdPropsSdi props(Kvapi::KvVideoStandard{g.m_vidStd, 0}, g.m_linkStd);
    Kvapi::MxRxLayout rx;
    // Lines and HANC planes are copied one to one, so both layouts must agree on their numbers;
    // strides and area sizes may differ.
    if (Kvapi::MxChannelMemlessRx::BuildRxLineLayout(props, int(rxBusBits), rx) != KVAPI_OK ||
        uint32_t(rx.m_Lines) != g.m_lines || uint32_t(rx.m_Line.m_NumHancPlanes) != g.m_hancPlanes)
        return false;
    const Kvapi::MxSdiLineLayout& r = rx.m_Line;
    const uint64_t ns = uint64_t(frame.m_seconds) * 1000000000ull + frame.m_nanoseconds;
    const KvWire::MxRxFrameHeader h = KvWire::MakeMxRxFrameHeader(g.m_is2160, frame.m_frameNo, ns);
    header.assign(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
    // The zero fill supplies what the copy leaves out: the receiver's line headers and the padding
    // behind each area.
    lines.assign(size_t(g.m_lines) * size_t(r.m_Stride), 0);
    // The areas in line order: each HANC plane, then the active video.
    struct Area
    {
        uint32_t m_txAt, m_rxAt, m_bytes;
    };
    std::vector<Area> areas;
    uint32_t txAt = g.m_lineHdrBytes, rxAt = uint32_t(r.m_LineHdrBytes);
    const uint32_t rxHanc[2] = {uint32_t(r.m_HancBytes0), uint32_t(r.m_HancBytes1)};
    // The bound of 2 is the size of rxHanc.
    for (uint32_t p = 0; p < g.m_hancPlanes && p < 2; ++p) {
        // The smallest of the three sizes is copied: the bytes that hold symbols, the transmit
        // area and the receive area. That keeps the copy inside both areas, while the offsets
        // below advance by the full area sizes, padding included.
        areas.push_back({txAt, rxAt, std::min({SimTxAreaBytes(g.m_hancSyms), g.m_hancBytes, rxHanc[p]})});
        txAt += g.m_hancBytes;
        rxAt += rxHanc[p];
    }
    areas.push_back({txAt, rxAt, std::min({SimTxAreaBytes(g.m_videoSyms), g.m_videoBytes, uint32_t(r.m_VideoBytes)})});
    for (uint32_t n = 0; n < g.m_lines; ++n) {
        const uint8_t* from = frame.m_bytes.data() + g.m_hdrBytes + size_t(n) * g.m_stride;
        uint8_t* to = lines.data() + size_t(n) * size_t(r.m_Stride);
        for (const Area& a : areas)
            std::memcpy(to + a.m_rxAt, from + a.m_txAt, a.m_bytes);
    }
    return true;
}

SimSdiTx::SimSdiTx(SimPcieCard& card, uint32_t fbId, int32_t port, SimCdmac& dma)
    : SimStateBlock(*SimFindBlockModel(Kvapi::KvProxyType::SDITXF), fbId, port)
    , m_card(card)
    , m_dma(dma)
{
    // The card drops its blocks from the highest id down: the transmitter has to go first.
    if (fbId <= dma.FbId())
        throw std::invalid_argument("SimSdiTx: the FB id must lie above the controller's");
    // Nothing leaves the FIFO before the PHY runs.
    m_dma.SetStreamLimit(0);
    m_dma.SetTxSink([this](uint64_t offset, uint8_t* bytes, size_t count) { Sink(offset, bytes, count); });
    // Started last, once the limit and the sink are set. An exception before this point therefore
    // leaves no running thread behind.
    m_thread = std::thread([this] { Run(); });
}

// Ends the clock thread before taking the sink away, because the thread still uses the controller.
// The thread takes the card's lock in PushEvent, so a caller that holds that lock here could wait
// forever in the join.
SimSdiTx::~SimSdiTx()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    m_dma.SetTxSink(nullptr);
}

// Takes effect at the next start of the PHY; a running geometry is not rebuilt.
void SimSdiTx::SetBusWidth(uint32_t bits)
{
    std::lock_guard lock(m_card.Mutex());
    m_busBits = bits;
}

// Run reads the scale when a run begins, so a change does not alter the pace of the current one. A
// scale of 0.5 sends a 40 ms frame in 20 ms.
void SimSdiTx::SetClockScale(double scale)
{
    std::lock_guard lock(m_mutex);
    m_scale = scale;
}

void SimSdiTx::Hold(bool held)
{
    {
        std::lock_guard lock(m_mutex);
        m_held = held;
    }
    // Wakes the clock in both cases: a hold interrupts its timed wait, a release ends its wait for
    // the hold to be over.
    m_wake.notify_all();
}

// Waits for a delivery in progress, then swaps the recorder. The delivery lock comes before
// m_mutex, the order Run uses as well.
void SimSdiTx::SetRecorder(SimTxRecorder recorder)
{
    std::lock_guard deliver(m_deliverMutex);
    std::lock_guard lock(m_mutex);
    m_recorder = std::move(recorder);
}

// The receiver is told first, so its status query already waits when the first frame arrives. The
// pointer is kept, so the receiver must outlive its use by the clock thread.
void SimSdiTx::Cable(SimSdiRx& receiver)
{
    receiver.AwaitFrames();
    std::lock_guard deliver(m_deliverMutex);
    std::lock_guard lock(m_mutex);
    m_receiver = &receiver;
    m_unplugged = false;
}

void SimSdiTx::Unplug()
{
    std::lock_guard deliver(m_deliverMutex);
    std::lock_guard lock(m_mutex);
    // The receiver pointer stays, because Run goes on sending it an invalid frame event each frame
    // time.
    m_unplugged = true;
}

void SimSdiTx::SetQuadLinkSwitch(SimScriptedBlock& demuxIn)
{
    std::lock_guard lock(m_card.Mutex());
    m_demuxIn = &demuxIn;
}

SimTxGeometry SimSdiTx::Geometry() const
{
    std::lock_guard lock(m_mutex);
    return m_geometry;
}

std::pair<int32_t, int32_t> SimSdiTx::FrameConfig() const
{
    std::lock_guard lock(m_card.Mutex());
    return {m_frameConfig[0], m_frameConfig[1]};
}

// Acts on changes between running and not running; every mode other than run counts as stopped. It
// reads the bus width and the switch without locking, so the caller must hold the card's lock, as
// a command does.
void SimSdiTx::PhyMode(int32_t mode)
{
    const bool run = mode == kSimTxRun;
    if (run == m_running.load())
        return;
    // The bytes streamed so far mark both where the first frame of a new run begins and where the
    // stream stops when a run ends.
    uint64_t limit = m_dma.StreamBytes();
    if (run) {
        // The port's IOSTD says what the transmitter sends.
        SimTxGeometry g;
        // If a lookup below fails, the geometry stays invalid; the transmitter then counts as
        // running, but the clock waits and sends nothing.
        SimIoConfigEntry e;
        int value = -1, subValue = -1, linkStd = -1;
        Kvapi::KvVideoStandard standard;
        bool quadLink = false;
        if (m_demuxIn != nullptr) {
            const std::vector<uint8_t> position = m_demuxIn->LastArguments(KvWire::FbCmd::SWITCH::SetPosition);
            int32_t output = 0;
            if (position.size() >= 8)
                std::memcpy(&output, position.data() + 4, 4);
            // The second word of the switch's last position command decides. Without such a
            // command, or with fewer than 8 bytes, output stays 0 and the port is a single link.
            quadLink = output == 1;
        }
        if (m_card.GetIoConfig(Port(), "IOSTD", &e) &&
            Kvapi::IoConfigNameToIndex(Kvapi::GetIoConfigNameMap(), e.m_value.c_str(), &value) == KVAPI_OK &&
            Kvapi::IoConfigNameToIndex(Kvapi::GetIoConfigNameMap(), e.m_subValue.c_str(), &subValue) == KVAPI_OK) {
            if (quadLink) {
                // The 2160-line standard whose four links carry the port's IOSTD.
                for (int code = 1; code < kSimTxMaxVidStd && !g.m_valid; ++code) {
                    // The search ends at the first standard that matches and also gives a valid
                    // geometry. The fixed rate code 4 is the one for 12G.
                    int v = -1, sv = -1;
                    if (Kvapi::MxVidStdPropsSdi(Kvapi::KvVideoStandard{code, 0}, 0).Is4k() &&
                        Kvapi::KvapiVidStdToIoStd(Kvapi::KvVideoStandard{code, 0}, 0, &v, &sv) == KVAPI_OK && v == value && sv == subValue)
                        g = SimTxGeometryOf(code, 0, 4, m_busBits);
                }
            } else if (Kvapi::KvapiIoStdToVidStd(value, subValue, &standard, &linkStd) == KVAPI_OK) {
                g = SimTxGeometryOf(standard.m_VidStd, linkStd, SimTxRateOfIoStd(e.m_value), m_busBits);
            }
        }
        std::lock_guard lock(m_mutex);
        m_geometry = g;
        // m_frameStart is the stream offset of the first byte in m_assembly. Whatever removes
        // bytes from the front must advance it by the same amount.
        m_frameStart = limit;
        m_assembly.clear();
        // The new number makes the clock abandon its current frame time, even if a stop and a
        // start both happen before it wakes.
        ++m_generation;
        m_running = true;
    } else {
        std::lock_guard lock(m_mutex);
        m_assembly.clear();
        ++m_generation;
        m_running = false;
    }
    m_wake.notify_all();
    // Called after m_mutex is released, since the controller may call Sink, which needs that lock.
    // At a start the limit lets nothing new through until the clock raises it.
    m_dma.SetStreamLimit(limit);
}

// Reading clears the flag, so each underflow report is seen once. The caller holds the card's
// lock, under which PushEvent sets it.
bool SimSdiTx::TakeStatusFlag()
{
    const bool flag = m_statusFlag;
    m_statusFlag = false;
    return flag;
}

// Appends stream bytes to the assembly, dropping any part it already has.
void SimSdiTx::Sink(uint64_t streamOffset, const uint8_t* bytes, size_t count)
{
    std::lock_guard lock(m_mutex);
    if (!m_running)
        return;
    const uint64_t have = m_frameStart + m_assembly.size();
    if (streamOffset + count <= have || streamOffset > have)
        return;  // bytes of an earlier run, or a gap (the stream is contiguous)
    // With a frame start of 1000 and 200 bytes assembled, the next offset is 1200; 300 bytes from
    // offset 1100 lose their first 100 and add 200.
    const size_t skip = size_t(have - streamOffset);
    m_assembly.insert(m_assembly.end(), bytes + skip, bytes + count);
}

// A full queue gives up its oldest event, and the loss is counted for the next status answer. The
// notification wakes a status command that waits with the card's lock released.
void SimSdiTx::PushEvent(const Event& event)
{
    std::lock_guard lock(m_card.Mutex());
    if (m_events.size() >= kMaxEvents) {
        m_events.pop_front();
        ++m_droppedEvents;
    }
    m_events.push_back(event);
    if (event.m_underflow)
        m_statusFlag = true;
    m_eventCv.notify_all();
}

// The clock thread. It holds m_mutex except while it waits, calls the controller, queues an event
// or delivers a frame; after each such gap it tests same() before it relies on the run being
// unchanged.
void SimSdiTx::Run()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(m_mutex);
    while (!m_quit) {
        if (!m_running || !m_geometry.m_valid) {
            // No predicate is needed: the outer loop tests all conditions again after any wakeup.
            m_wake.wait(lock);
            continue;
        }
        const uint64_t generation = m_generation;
        const SimTxGeometry g = m_geometry;
        const auto step = std::chrono::nanoseconds(int64_t(double(g.m_periodNs) * m_scale / kStepsPerFrame));
        // Due times add up from one starting point, so the time spent on work does not accumulate
        // as drift.
        auto due = Clock::now();
        uint64_t index = 0;
        auto same = [&] { return m_quit || m_generation != generation; };
        while (!same()) {
            // The lines of one frame time, step by step; the last step only looks.
            for (int s = 1; s <= kStepsPerFrame && !same(); ++s) {
                if (m_held) {
                    // The clock stands still while held and goes on from the release.
                    m_wake.wait(lock, [&] { return same() || !m_held; });
                    due = Clock::now();
                    if (same())
                        break;
                }
                due += step;
                m_wake.wait_until(lock, due, [&] { return same() || m_held; });
                if (same())
                    break;
                if (m_held) {
                    --s;  // this step again after the release
                    continue;
                }
                const int taken = std::min(s, kStepsPerFrame - 1);
                // Dividing before multiplying by the stride keeps the limit on whole lines. With 8
                // steps and 1125 lines, step 1 allows 1125 * 1 / 7 = 160 lines; steps 7 and 8 both
                // allow all 1125, which leaves the last step for bytes to arrive.
                const uint64_t limit = m_frameStart + g.m_hdrBytes +
                                       uint64_t(g.m_lines) * uint64_t(taken) / (kStepsPerFrame - 1) * g.m_stride;
                lock.unlock();
                m_dma.SetStreamLimit(limit);
                lock.lock();
            }
            if (same())
                break;
            if (m_assembly.size() < g.m_frameBytes) {
                // Queued in the ring but still on its way: not an underflow. The controller
                // calls the sink under its own lock, so it is asked without this one.
                const uint64_t missing = g.m_frameBytes - m_assembly.size();
                lock.unlock();
                const uint32_t size = m_dma.RingSize();
                // The ring's fill level across the wrap: size 4096, host offset 100 and card
                // offset 4000 give 196 bytes. A size of 0 must not reach the remainder.
                const uint64_t queued =
                    (size == 0 ? 0 : (m_dma.HostOffset() + size - m_dma.CardOffset()) % size) + m_dma.FifoLoad();
                lock.lock();
                if (queued >= missing)
                    m_wake.wait_for(lock, kSimTxLateBytesWait, [&] { return same() || m_assembly.size() >= g.m_frameBytes; });
                if (same())
                    break;
            }
            // This counter serves an underflow or a bad header, and wraps from 65535 to 0. A sent
            // frame replaces it with its own number.
            Event event{uint16_t(m_lastCounter + 1), 0, false, 0, 0};
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            const auto ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
            event.m_seconds = uint32_t(ns / 1000000000ull);
            event.m_nanoseconds = uint32_t(ns % 1000000000ull);
            SimTxFrame frame;
            SimTxRecorder recorder;
            SimSdiRx* receiver = nullptr;
            bool send = false;
            // An underflow leaves the assembly and the frame start alone, so the same frame is
            // tried again at the next frame time.
            if (m_assembly.size() < g.m_frameBytes) {
                // The frame is not in the FIFO at its time.
                ++m_underflows;
                event.m_underflow = true;
            } else if (SimCheckTxHeader(m_assembly.data(), m_assembly.size(), g) != SimTxHeaderFault::None) {
                // Counted and dropped; the transmitter then looks for the next header one unit
                // on at a time, so a cut frame (a restart in the middle of one) costs one frame.
                ++m_badHeaders;
                const size_t skip = SimTxNextMarker(m_assembly, g.m_unit);
                m_assembly.erase(m_assembly.begin(), m_assembly.begin() + ptrdiff_t(skip));
                m_frameStart += skip;
            } else {
                frame.m_bytes.assign(m_assembly.begin(), m_assembly.begin() + ptrdiff_t(g.m_frameBytes));
                m_assembly.erase(m_assembly.begin(), m_assembly.begin() + ptrdiff_t(g.m_frameBytes));
                m_frameStart += g.m_frameBytes;
                {
                    frame.m_frameNo = SimTxGet16(frame.m_bytes.data() + KvWire::MxTxFrameNoOffset);
                    // Counts sent frames and restarts at 0 with each run.
                    frame.m_index = index++;
                    frame.m_seconds = event.m_seconds;
                    frame.m_nanoseconds = event.m_nanoseconds;
                    event.m_counter = frame.m_frameNo;
                    send = true;
                    ++m_framesSent;
                }
            }
            m_lastCounter = event.m_counter;
            // PushEvent takes the card's lock. PhyMode takes m_mutex while that lock is held, so
            // keeping m_mutex here could deadlock.
            lock.unlock();
            PushEvent(event);
            {
                // Taken again under the delivery lock, so that a replaced recorder or cable
                // is never called once its replacement returned.
                std::lock_guard deliver(m_deliverMutex);
                SimSdiRx* silent = nullptr;
                {
                    std::lock_guard again(m_mutex);
                    recorder = send ? m_recorder : SimTxRecorder{};
                    receiver = send && !m_unplugged ? m_receiver : nullptr;
                    silent = m_unplugged ? m_receiver : nullptr;
                }
                if (silent != nullptr)
                    silent->QueueFrameEvent(event.m_counter, 0, false);
                if (recorder)
                    recorder(frame, g);
                if (receiver != nullptr) {
                    std::vector<uint8_t> header, lines;
                    // The receiver's bus width is read for each frame. If its layout does not fit
                    // the geometry, the receiver gets nothing for this frame.
                    if (SimRelayTxFrame(frame, g, receiver->BusBits(), header, lines))
                        receiver->ReceiveCabledFrame(header.data(), header.size(), lines.data(), lines.size());
                }
            }
            lock.lock();
        }
    }
}

// Answers with the oldest event, waiting for one if need be. The card's lock must be held exactly
// once: the wait releases it one time, and PushEvent needs it to deliver.
int32_t SimSdiTx::Status(SimFbCall& call)
{
    if (!call.HasRequest(20))
        return KvWire::DRV_E_INVALID_ARG;
    if (!call.HasReply(24))
        return KvWire::DRV_E_BUF_TOO_SMALL;
    // The caller's value bounds the wait, whatever it says.
    const int32_t waitMs = std::clamp(call.Get<int32_t>(16), 0, kMaxWaitMs);
    if (m_events.empty())
        m_eventCv.wait_for(m_card.Mutex(), std::chrono::milliseconds(waitMs), [this] { return !m_events.empty(); });
    if (m_events.empty())
        return KvWire::DRV_E_TIMEOUT;
    const Event e = m_events.front();
    m_events.pop_front();
    call.Put<uint32_t>(0, e.m_counter);
    // Losses are added to the next answered event and then cleared: after three dropped events one
    // answer includes the 3, and the following one does not.
    call.Put<uint32_t>(4, e.m_count + m_droppedEvents);
    call.Put<uint32_t>(8, e.m_underflow ? 1 : 0);
    call.Put<uint32_t>(12, 1);
    call.Put<uint32_t>(16, e.m_seconds);
    call.Put<uint32_t>(20, e.m_nanoseconds);
    m_droppedEvents = 0;
    return KvWire::DRV_OK;
}

// Handles the commands that touch events, bus width or frame settings and leaves the rest to the
// state block. Arguments begin at byte 16, so a request with one word needs 20 bytes and one with
// two needs 24.
int32_t SimSdiTx::Command(SimFbCall& call)
{
    switch (call.m_command) {
    case TxfCmd::GetStatus:
        return Status(call);
    case TxfCmd::GetParam6:
        if (!call.HasReply(4))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<uint32_t>(0, m_busBits);
        return KvWire::DRV_OK;
    case TxfCmd::SetOperationalMode: {
        // The state block decides first, so a refused mode change keeps the queued events.
        const int32_t status = SimStateBlock::Command(call);
        if (status == KvWire::DRV_OK && call.HasRequest(20) && call.Get<int32_t>(16) == Kvapi::KvOpModeIdle) {
            // An idle formatter forgets the events of its last run.
            m_events.clear();
            m_droppedEvents = 0;
            m_statusFlag = false;
        }
        return status;
    }
    case TxfCmd::SetParams2:
        if (!call.HasRequest(24))
            return KvWire::DRV_E_INVALID_ARG;
        m_frameConfig[0] = call.Get<int32_t>(16);
        m_frameConfig[1] = call.Get<int32_t>(20);
        return SimStateBlock::Command(call);
    default:
        return SimStateBlock::Command(call);
    }
}

SimSdiTxPhy::SimSdiTxPhy(SimSdiTx& transmitter, uint32_t fbId, int32_t port)
    : SimStateBlock(*SimFindBlockModel(Kvapi::KvProxyType::SDITXPHY), fbId, port)
    , m_tx(transmitter)
{
}

// Passes mode changes on to the transmitter, which does the work; the state block keeps the rest.
int32_t SimSdiTxPhy::Command(SimFbCall& call)
{
    if (call.m_command == TxPhyCmd::GetFlag2) {
        // Checked before the flag is taken, so a reply that is too small does not clear it.
        if (!call.HasReply(4))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<uint32_t>(0, m_tx.TakeStatusFlag() ? 1 : 0);
        return KvWire::DRV_OK;
    }
    const int32_t status = SimStateBlock::Command(call);
    // The transmitter follows a mode once the state block has accepted it, so the two do not
    // diverge on a refused command.
    if (status == KvWire::DRV_OK && call.m_command == TxPhyCmd::SetOperationalMode && call.HasRequest(20))
        m_tx.PhyMode(call.Get<int32_t>(16));
    return status;
}

} // namespace KvSim
