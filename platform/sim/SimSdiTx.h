// The SDI transmitter of a memoryless output port: the formatter (SDITXF) that answers the
// frame-status query, the PHY (SDITXPHY) whose run mode starts the transmitter, and the
// transmitter itself, which takes the port's DMA controller's FIFO at the line rate of the
// port's IOSTD, checks each frame's header, stamps and counts the frame and hands it to a
// recorder or, over a cable, to the channel receiver of another port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/SimStateBlock.h"

namespace KvSim {

class SimCdmac;
class SimPcieCard;
class SimSdiRx;

/// How a standard's frames lie in the transmit FIFO, as the transmitter expects them.
struct SimTxGeometry
{
    bool m_valid = false;
    int32_t m_vidStd = 0;
    int32_t m_linkStd = -1;
    bool m_is2160 = false;
    int32_t m_rateCode = 0;  ///< from the IOSTD's line rate: SD 0 .. 12G 4
    uint32_t m_unit = 16;    ///< DMA unit in bytes
    uint32_t m_hdrBytes = 0;
    uint32_t m_lines = 0;
    uint32_t m_lineHdrBytes = 0;
    uint32_t m_hancPlanes = 1;
    uint32_t m_hancBytes = 0;  ///< each HANC plane
    uint32_t m_hancSyms = 0;
    uint32_t m_videoBytes = 0;
    uint32_t m_videoSyms = 0;
    uint32_t m_stride = 0;
    uint64_t m_frameBytes = 0;
    uint64_t m_periodNs = 0;
};

/// The geometry of a standard on a bus of busBits; invalid for an unknown standard.
SimTxGeometry SimTxGeometryOf(int vidStd, int linkStd, int rateCode, uint32_t busBits);

/// Why a frame header is refused.
enum class SimTxHeaderFault { None, Short, Marker, Flags, Rate, Lines, Sizes };
/// Checks the bytes at a frame's start against the geometry; the frame number is free.
SimTxHeaderFault SimCheckTxHeader(const uint8_t* bytes, size_t size, const SimTxGeometry& geometry);

/// One frame the transmitter sent: its header's frame number, its stamp and its bytes as
/// they were in the FIFO (header padded to the unit, then the lines).
struct SimTxFrame
{
    uint16_t m_frameNo = 0;
    uint64_t m_index = 0;  ///< frames sent before it since the PHY started
    uint32_t m_seconds = 0;
    uint32_t m_nanoseconds = 0;
    std::vector<uint8_t> m_bytes;
};
using SimTxRecorder = std::function<void(const SimTxFrame& frame, const SimTxGeometry& geometry)>;

class SimSdiTxPhy;

class SimSdiTx : public SimStateBlock
{
public:
    /// Events not taken by a status query are kept up to this many, oldest dropped.
    static constexpr size_t kMaxEvents = 64;
    /// The longest wait a status query may ask for, in milliseconds.
    static constexpr int32_t kMaxWaitMs = 1000;
    /// Steps per frame time at which the transmitter takes lines.
    static constexpr int kStepsPerFrame = 16;

    /// The formatter of the card's port; the transmitter drains the controller's FIFO. The
    /// card drops its blocks from the highest id down, so fbId lies above the controller's
    /// (std::invalid_argument otherwise).
    SimSdiTx(SimPcieCard& card, uint32_t fbId, int32_t port, SimCdmac& dma);
    ~SimSdiTx() override;

    /// The word the formatter reports as its bus width (bits).
    void SetBusWidth(uint32_t bits);
    /// The card's clock runs this many times slower than the standard's frame rate.
    void SetClockScale(double scale);
    /// Held, the transmitter's clock stands still: it takes no bytes and raises no frame
    /// events (the controller's stream limit is the test's to move meanwhile); released, it
    /// goes on with the step it was at.
    void Hold(bool held);
    /// Each sent frame goes here (on the transmitter's thread). Once this returns, the
    /// recorder set before is no longer being called.
    void SetRecorder(SimTxRecorder recorder);
    /// Each sent frame goes to the receiver, re-laid for its bus, words unchanged.
    void Cable(SimSdiRx& receiver);
    /// The cable is pulled: frames reach the receiver no more, which instead raises a frame
    /// event without a valid signal each frame time (kind 0, not valid).
    void Unplug();
    /// The quad-link port's "SDI_DEMUX_IN" switch: set to four links (position (0, 1)), the
    /// port sends the 2160-line frames whose links its IOSTD names, at the 12G rate code.
    void SetQuadLinkSwitch(SimScriptedBlock& demuxIn);

    bool Running() const { return m_running.load(); }
    uint64_t FramesSent() const { return m_framesSent.load(); }
    uint64_t BadHeaders() const { return m_badHeaders.load(); }
    uint64_t Underflows() const { return m_underflows.load(); }
    /// The geometry of the current (or last) run.
    SimTxGeometry Geometry() const;
    /// Frame configuration words (SetParams2) as the library sent them.
    std::pair<int32_t, int32_t> FrameConfig() const;

    int32_t Command(SimFbCall& call) override;

private:
    friend class SimSdiTxPhy;
    struct Event
    {
        uint16_t m_counter;
        uint32_t m_count;
        bool m_underflow;
        uint32_t m_seconds;
        uint32_t m_nanoseconds;
    };

    /// The PHY's mode changed (under the node's lock).
    void PhyMode(int32_t mode);
    /// The PHY's status flag: an underflow since the PHY last reported it.
    bool TakeStatusFlag();
    void Sink(uint64_t streamOffset, const uint8_t* bytes, size_t count);
    void Run();
    void PushEvent(const Event& event);
    int32_t Status(SimFbCall& call);

    SimPcieCard& m_card;
    SimCdmac& m_dma;

    // Guarded by the node's lock (commands hold it; the wait releases it).
    std::deque<Event> m_events;
    uint32_t m_droppedEvents = 0;
    std::condition_variable_any m_eventCv;
    uint32_t m_busBits = 128;
    int32_t m_frameConfig[2] = {0, 0};
    bool m_statusFlag = false;

    // Guarded by m_mutex: the run and the bytes of the frame being taken.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_quit = false;
    uint64_t m_generation = 0;
    SimTxGeometry m_geometry;
    double m_scale = 1.0;
    uint64_t m_frameStart = 0;  // stream offset of the frame being taken
    std::vector<uint8_t> m_assembly;
    SimTxRecorder m_recorder;
    SimSdiRx* m_receiver = nullptr;
    bool m_unplugged = false;
    bool m_held = false;
    SimScriptedBlock* m_demuxIn = nullptr;  // under the node's lock
    // Held while a frame is handed on: a recorder or cable being replaced waits for it.
    std::mutex m_deliverMutex;
    uint16_t m_lastCounter = 0;

    std::atomic<bool> m_running{false};
    std::atomic<uint64_t> m_framesSent{0};
    std::atomic<uint64_t> m_badHeaders{0};
    std::atomic<uint64_t> m_underflows{0};
    std::thread m_thread;
};

/// The PHY of a transmit port: keeps its mode and settings as its model says, starts and
/// stops the transmitter and reports its underflow flag as the status flag.
class SimSdiTxPhy : public SimStateBlock
{
public:
    SimSdiTxPhy(SimSdiTx& transmitter, uint32_t fbId, int32_t port);
    int32_t Command(SimFbCall& call) override;

private:
    SimSdiTx& m_tx;
};

/// A frame re-laid for a receiver: the receive header and the lines on the receiver's bus.
/// False for a frame shorter than its geometry or a receiver layout of other lines or areas.
bool SimRelayTxFrame(const SimTxFrame& frame, const SimTxGeometry& geometry, uint32_t rxBusBits,
                     std::vector<uint8_t>& header, std::vector<uint8_t>& lines);

} // namespace KvSim
