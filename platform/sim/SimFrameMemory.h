// The frame memory of a pair of SDI ports on a classic card: N frames of one video
// standard, each kept as the 10-bit symbols of its lines packed as the card packs them, the
// frame counter, and the frame-buffer requests of the DMA group that transfer between it
// and host buffers.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "VidStd/MxFramePropsSdi.h"

namespace KvSim {

/// The symbols of one stored frame: 10-bit values packed least significant bit first, four
/// in five bytes, read and written here one at a time or by ranges (ranges are clipped to
/// the frame).
class SimFrameSymbols
{
public:
    SimFrameSymbols(uint8_t* bytes, size_t count) : m_bytes(bytes), m_count(count) {}

    size_t size() const { return m_count; }
    uint16_t operator[](size_t i) const;
    /// Stores the low ten bits of v.
    void Set(size_t i, uint16_t v);
    std::vector<uint16_t> Read(size_t first = 0, size_t n = SIZE_MAX) const;
    void Write(size_t first, const uint16_t* s, size_t n);
    void Fill(size_t first, size_t n, uint16_t v);
    /// The packed bytes, symbol 0 at bit 0 of byte 0.
    uint8_t* Bytes() const { return m_bytes; }

private:
    size_t Clip(size_t first, size_t n) const { return first < m_count ? std::min(n, m_count - first) : 0; }

    uint8_t* m_bytes;
    size_t m_count;
};

class SimFrameMemory
{
public:
    /// A library video-standard code (50..89) and the number of frames.
    SimFrameMemory(int vidStd, int numFrames);

    bool IsValid() const { return m_props.IsValid() && m_numFrames > 0; }
    const Kvapi::MxFramePropsSdi& Props() const { return m_props; }
    int NumFrames() const { return m_numFrames; }
    /// Symbols of one line and one frame; lines are stored one after another, each as EAV,
    /// HANC, SAV and active video.
    int SymbolsPerLine() const { return m_props.GetNumSymsPerLine(); }
    size_t SymbolsPerFrame() const { return size_t(m_props.GetNumSymsPerFrame()); }
    /// The stored frame of a frame number (slot number modulo the frame count).
    SimFrameSymbols Frame(int64_t frame);

    /// The frame counter: stepped by a test or, when paced, running at the frame rate.
    int64_t Counter() const;
    void Step(int64_t frames);
    void SetPaced(bool paced);
    /// Frame waits in progress (read under the node's lock).
    int Waiting() const { return m_waiting; }

    /// Answers one DMA-group request of a port of the pair (the request without its size
    /// header). The caller holds the node's lock once; a frame wait releases it while it
    /// waits. alignment is the port's DMA alignment in bytes.
    int Answer(std::recursive_mutex& lock, const uint8_t* in, uint32_t inSize, uint8_t* out,
               uint32_t room, uint32_t alignment, int side = -1);

    /// Play-out and a cable between the pair's two ports (sides 0 and 1): from then on the
    /// output side puts on air, at each frame tick, the buffer its start and next-frame
    /// requests named last (and keeps it while none is named); the input side completes,
    /// at the same tick, the buffer it was capturing into with a copy of the frame on air,
    /// reports that buffer's index with the frame and starts on the one it named next. An
    /// input side without a cable then has no signal: its frame waits time out.
    void Cable(int outSide, int inSide);
    /// The same with the output side on another pair's frame memory (of the same size); the
    /// input's frame ticks are then the other memory's.
    void CableFrom(SimFrameMemory& source, int outSide, int inSide);
    /// Runs the frame ticks on another memory's clock, the card's one clock for the ports of
    /// a quad link cabled link by link (refused when that clock runs on this one).
    void RunOnClockOf(SimFrameMemory& clock);
    /// Pulls the cable out of an input side: it has no signal from the next tick on (it
    /// keeps the clock it ran on).
    void Unplug(int inSide);
    /// Signals through files. An output side plays out without a cable and hands each
    /// frame it puts on air while its port is started to the recorder; an input side without a cable takes each
    /// tick's frame from the feed, which fills the capture buffer and returns false when it
    /// has no frame (the side then captures nothing on that tick). Frames move only while
    /// the port's requests come (a tick older than five frames behind is skipped).
    void RecordSide(int side, std::function<void(SimFrameSymbols)> recorder);
    void FeedSide(int side, std::function<bool(SimFrameSymbols)> feed);
    /// Plays out and captures every tick up to the counter (the card's own thread calls it
    /// for memories with files, under the node's lock).
    void Tick();
    /// The buffers an output side put on air, one per tick, eldest first.
    std::vector<int> Played(int side) const;
    /// Whether a DMA-group command is one of the frame-buffer requests answered here.
    static bool IsFrameCommand(uint32_t command, const uint8_t* in, uint32_t inSize);

    // What the requests set.
    bool m_running = false;
    int64_t m_startFrame = -1;
    uint32_t m_startFlags = 0;
    int32_t m_startWords[3] = {};
    int64_t m_nextFrame = -1;
    /// Test knobs of the frame interrupts: ticks added to both time stamps (a link's lag),
    /// a frame period in ticks other than the standard's (0: the standard's), and the
    /// standard the port reports as detected (unset: the memory's; -1: no signal).
    int64_t m_tickOffset = 0;
    /// Ticks added to the time stamps of one side only (one link of a quad link lagging).
    int64_t m_sideTickOffset[2] = {};
    int64_t m_ticksPerFrame = 0;
    std::optional<int> m_detectedVidStd;
    /// False: chunk transfers answer their sizes without moving any symbol (to time the
    /// host's side alone).
    bool m_copyData = true;
    int32_t m_bufferIndex = -1;
    int m_transfers = 0;
    /// The paced clock runs this many times slower than real time (1: real time).
    double m_clockScale = 1.0;

private:
    /// One selected piece of a line: first symbol in the frame, symbols, decimation step
    /// in groups of four symbols (1 for none).
    struct Run
    {
        size_t m_at;
        int m_count;
        int m_step;
    };
    struct Layout
    {
        std::vector<Run> m_runs;  ///< one per line
        uint32_t m_unit = 0;      ///< 0 8-bit, 1 10-bit, 2 16-bit, 3 10-bit network order
        uint32_t m_stride = 0;    ///< bytes per line in the host buffer, 0 for packed lines
        size_t m_symbols = 0;
        size_t m_bytes = 0;
        int m_factor = 1;
    };
    /// The runs are listed only when asked for (the sizes need none).
    int MakeLayout(const uint8_t* desc, Layout* layout, bool withRuns) const;
    static size_t RunSymbols(const Run& run);
    std::chrono::nanoseconds FramePeriod() const;
    /// The memory whose clock the ticks finally run on (this one without a cable or a
    /// shared clock).
    const SimFrameMemory& Clock() const;
    uint64_t FrameTicks(int64_t frame) const;
    int Chunk(std::recursive_mutex& lock, const uint8_t* in, uint8_t* out, uint32_t room, uint32_t alignment,
              bool read);
    void ReadRuns(const Layout& layout, const uint8_t* frame, uint8_t* host, size_t n) const;
    void WriteRuns(const Layout& layout, bool compact, uint8_t* frame, const uint8_t* host, size_t n) const;
    int WaitFrame(std::recursive_mutex& lock, const uint8_t* in, uint8_t* out, uint32_t room, int side);
    /// Play-out and capture of every tick up to the frame.
    void Advance(int64_t frame);
    /// What an output port adds on air: its payload identifier packet (DID 0x41, SDID 0x01)
    /// in the horizontal ANC of the luma stream, behind the packets already there (or in
    /// the place of one it sent before), on the lines three after each switching line.
    void InsertPayloadId(SimFrameSymbols frame, uint32_t payloadId) const;

    struct Side
    {
        bool m_output = false;
        int m_cableFrom = -1;
        SimFrameMemory* m_source = nullptr;  ///< another memory the cable comes from
        int64_t m_next = -1;  ///< buffer named by the last start or next-frame request
        int64_t m_current = -1;  ///< on air (output) or being captured into (input)
        uint32_t m_payloadId = 0;  ///< of the last start of an output side; 0 none
        std::vector<int> m_played;
        std::vector<std::pair<int64_t, int>> m_completed;  ///< tick, buffer
        /// Started without the host naming each buffer (start flag bit 0 clear, as a frame
        /// buffer starts): frame number t is on air, or captured, at tick t.
        bool m_byFrame = false;
        bool m_started = false;  ///< between a start and a stop of the side's port
        std::function<void(SimFrameSymbols)> m_recorder;
        std::function<bool(SimFrameSymbols)> m_feed;
    };
    bool m_playout = false;
    Side m_sides[2];
    /// The memory whose frame clock this one runs on (a cable from another pair), or null.
    SimFrameMemory* m_clock = nullptr;
    int64_t m_lastTick = -1;

    Kvapi::MxFramePropsSdi m_props;
    int m_numFrames;
    /// Bytes of one stored frame: its packed symbols, padded to a 64-byte boundary.
    size_t m_frameBytes = 0;
    std::vector<uint8_t> m_store;
    int64_t m_counter = 0;
    bool m_paced = false;
    int m_waiting = 0;
    std::chrono::steady_clock::time_point m_epoch;
    std::condition_variable_any m_frameEvent;
};

} // namespace KvSim
