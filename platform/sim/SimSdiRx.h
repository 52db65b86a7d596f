// SDI receivers: the SDI receiver of an input, the channel receiver that writes what it
// receives into a ring the library maps, and the channel receiver's physical layer. Each
// keeps what its commands set and reports the status the test scripts.
#pragma once

#include <array>
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "sim/SimFunctionBlock.h"

namespace KvSim {

class SimNode;

/// Status words w0 to w11: four detection flags, four measured geometry values, the
/// geometry flag, the payload identifier, the frame period in ns and the rate code.
using SimSdiRxStatus = std::array<uint32_t, 12>;

/// One frame of a paced source: the header bytes, the frame's lines, and the events the
/// frame start raises (kind, valid flag), each with the header's sequence number.
struct SimRxFrame
{
    std::vector<uint8_t> m_header;
    std::vector<uint8_t> m_lines;
    /// Lines the source shares between its frames (a large frame is not copied per frame
    /// time); used when m_lines is empty.
    std::shared_ptr<const std::vector<uint8_t>> m_sharedLines;
    std::vector<std::pair<int32_t, bool>> m_events{{0, true}, {2, true}};
    /// The events' counter; -1: the header's sequence number.
    int32_t m_counter = -1;
};
/// Fills the frame of the given index; false: silence for this frame time.
using SimRxFrameSource = std::function<bool(uint64_t index, SimRxFrame& frame)>;

class SimSdiRx : public SimFunctionBlock
{
public:
    enum class Kind { SdiRx, ChSdiRx, ChSdiRxPhy };
    static constexpr uint32_t SdiRxCode = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::SDIRX);
    static constexpr uint32_t ChSdiRxCode = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::CHSDIRX);
    static constexpr uint32_t ChSdiRxPhyCode = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::CHSDIRXPHYONLY);
    /// The host never fills the ring up to its read offset, so full and empty differ.
    static constexpr uint32_t Gap = 4;

    /// A channel receiver's ring becomes a region of the node at the port's offset
    /// ((port + 1) << 28), ringCapacity bytes (a page multiple).
    SimSdiRx(SimNode& node, Kind kind, uint32_t fbId, int32_t port, uint32_t ringCapacity = 1 << 16);

    void SetStatus(const SimSdiRxStatus& status);
    /// What GetRxInfo answers: a word, a value and a flag word.
    void SetRxInfo(uint32_t word, int32_t value, uint32_t flag);
    /// The flag word and four words of the channel receiver's properties.
    void SetProperties(const std::array<uint32_t, 5>& words);
    /// The channel receiver's bus width in bits (the fourth property word).
    uint32_t BusBits() const;

    int32_t Mode() const;
    int32_t RateCode() const;
    /// The SDI receiver's 0/1 setting.
    int32_t Flag() const;
    bool IsOpen() const;
    std::string Owner() const;
    uint32_t OpenFlag() const;
    /// The words after the header of the last configuration.
    std::vector<uint8_t> LastConfig() const;
    int32_t LastRxInfoSelector() const;

    /// The ring as the model sees it; RingSize is 0 until the receiver is configured.
    uint8_t* RingView() const { return m_ring; }
    uint32_t RingSize() const;
    uint32_t WriteOffset() const;
    uint32_t ReadOffset() const;
    /// Writes the bytes at the card's write offset, wrapping at the end, and moves it;
    /// false, with nothing written, when the receiver is not running or the bytes do not
    /// fit before the host's read offset.
    bool Receive(const uint8_t* data, size_t count);
    /// Read offsets that claimed bytes the card had not written.
    uint64_t Violations() const;

    /// One frame as the channel receiver writes it: its header padded to the bus unit
    /// (bus width from the fourth property word), then the frame's lines. A frame that does
    /// not fit before the host's read offset is dropped whole and counted; a written frame
    /// queues its frame event (counter = sequence, kind 0, valid).
    bool ReceiveFrame(const uint8_t* header, size_t headerBytes, const uint8_t* lines, size_t lineBytes);
    uint64_t DroppedFrames() const;
    /// A frame from a cable: written as ReceiveFrame does, with the events a paced frame
    /// raises (kind 0, then kind 2); from then on the frame-status query waits for events.
    bool ReceiveCabledFrame(const uint8_t* header, size_t headerBytes, const uint8_t* lines, size_t lineBytes);
    /// A cable is plugged in: from now on the frame-status query waits for the frames' events
    /// (as long as its argument says) instead of answering the words of SetRxInfo at once.
    void AwaitFrames();
    /// Moves the write offset as a receive of count bytes would, leaving the bytes as
    /// they are; false when they would not fit.
    bool Advance(size_t count);
    /// Frame events answer the frame-status query oldest first; without one it answers
    /// the words of SetRxInfo.
    void QueueFrameEvent(uint16_t counter, int32_t kind, bool valid);
    size_t QueuedFrameEvents() const;
    /// A clock that writes one frame of the source each period x scale while the receiver
    /// runs (scale 0: as fast as the ring takes them). From then on the frame-status query
    /// waits for the next event as long as its argument (milliseconds) says.
    void StartFrames(SimRxFrameSource source, uint64_t periodNs, double scale = 1.0);
    void StopFrames();
    uint64_t FramesWritten() const { return m_framesWritten.load(); }
    ~SimSdiRx() override;

    int32_t Command(SimFbCall& call) override;

private:
    int32_t SdiRxCommand(SimFbCall& call);
    int32_t ChannelCommand(SimFbCall& call);
    int32_t Open(SimFbCall& call);
    int32_t Configure(SimFbCall& call);
    int32_t SetMode(SimFbCall& call, bool twoState);
    int32_t SetReadOffset(SimFbCall& call);
    int32_t PutStatus(SimFbCall& call, uint32_t firstWord);
    int32_t PutWord(SimFbCall& call, uint32_t word);
    uint32_t LoadLocked() const;
    // Copies the bytes (zeros for a null data) to the write offset, wrapping at the end.
    void WriteLocked(const uint8_t* data, size_t count);

    SimNode& m_node;
    const Kind m_kind;
    const uint32_t m_capacity;
    uint8_t* m_ring = nullptr;  // the node's region; only channel receivers have one

    // Guarded by the node's lock: commands run under it and the test's accessors take it.
    SimSdiRxStatus m_status{};
    uint32_t m_rxInfo[3] = {};
    std::array<uint32_t, 5> m_properties{};
    int32_t m_mode = 0;
    int32_t m_rateCode = 0;
    int32_t m_flag = 0;
    bool m_open = false;
    std::string m_owner;
    uint32_t m_openFlag = 0;
    std::vector<uint8_t> m_config;
    int32_t m_rxInfoSelector = -1;
    uint32_t m_ringSize = 0;
    uint32_t m_writeOffset = 0;
    uint32_t m_readOffset = 0;
    uint64_t m_violations = 0;
    uint64_t m_droppedFrames = 0;
    std::deque<std::array<uint32_t, 3>> m_frameEvents;
    // Waits on the node's lock, which a command holds exactly once while it runs.
    std::condition_variable_any m_eventCv;
    bool m_paced = false;
    std::atomic<bool> m_stopFrames{false};
    std::atomic<uint64_t> m_framesWritten{0};
    std::thread m_clock;
};

} // namespace KvSim
