// The network block of a port: MAC address, link state and the pluggable module's EEPROM,
// and the network pipes made on it. Each pipe has a ring in host memory that the library
// registers; the test plays the card's side of a running pipe, producing stream bytes into
// a receive ring and taking queued bytes out of a transmit ring, so it can place the
// card's offset exactly where it wants it.
//
// Requests come in three codes: the interface commands, the pipe and module commands,
// and the ring requests of a pipe, which carry the pipe's id in place of the FB id.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/SimCdmac.h"
#include "sim/SimFunctionBlock.h"

namespace KvSim {

/// 512 bytes, each a function of its position.
inline std::vector<uint8_t> SimModuleMemory()
{
    std::vector<uint8_t> bytes(512);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = uint8_t(i * 7 + 3);
    return bytes;
}

struct SimNwConfig
{
    std::array<uint8_t, 6> m_mac{0x00, 0x14, 0xF4, 0x5A, 0x01, 0x02};
    int32_t m_linkState = 1;
    /// The module's memory (selector 0): page 0x50, then page 0x51; a read of more
    /// delivers what there is.
    std::vector<uint8_t> m_sfpEeprom = SimModuleMemory();
    int32_t m_pageMultiple = 1;  ///< ring unit of every pipe, in 4096-byte pages
    int32_t m_reserveBits = 32;
    int32_t m_firstPipeId = 0x70000001;
    /// Property flags of a pipe by its kind code: 1 receive, 2 transmit.
    std::map<int32_t, int32_t> m_kindFlags{{3, 1}, {4, 2}, {5, 2}, {6, 2}};
    /// Pipes a kind code may have open at once; a kind not listed has no limit. One more
    /// is refused as in use.
    std::map<int32_t, int> m_kindLimit;
    /// False: ConsumeFrames drops the bytes of the frames it sent from m_taken, so that a
    /// long run stays bounded.
    bool m_keepTaken = true;
};

/// One pipe as the card sees it.
struct SimNwPipe
{
    int32_t m_kindCode = 0;
    int32_t m_subKindCode = 0;
    int32_t m_flags = 0;
    int32_t m_mode = 0;
    uint8_t* m_ring = nullptr;
    uint32_t m_ringSize = 0;
    /// The card's offset (write offset of a receive ring, read offset of a transmit ring)
    /// and the host's.
    uint32_t m_cardOffset = 0;
    uint32_t m_hostOffset = 0;
    /// Status words; the state follows the operational mode until a test sets one.
    int32_t m_state = -1;
    int32_t m_statusFlags = 0;
    int32_t m_errorFlags = 0;
    std::vector<uint8_t> m_ipPars;       ///< the last IP parameter block, 56 bytes
    std::vector<uint8_t> m_event;        ///< the last event descriptor, 32 bytes
    int32_t m_eventValue = 0;
    std::vector<uint8_t> m_event2;       ///< the last descriptor of the second form
    uint64_t m_streamBytes = 0;          ///< produced (receive) or taken (transmit)
    std::vector<uint8_t> m_taken;        ///< what the card took from a transmit ring
    size_t m_takenSent = 0;              ///< bytes of m_taken already sent as frames
    /// Host offsets that claimed data not yet written (receive), or overwrote data not yet
    /// taken or closed the 4-byte gap (transmit). A transmit offset set back to the card's
    /// drops what was queued and is no violation.
    uint64_t m_violations = 0;
    /// Host offsets still to refuse with a driver error.
    int m_failHostOffsets = 0;
};

/// A frame a transmit pipe sent, with the checksums the card filled and the time its
/// descriptor asked for.
struct SimNwTxFrame
{
    uint32_t m_seconds = 0;
    uint32_t m_nanoseconds = 0;
    std::vector<uint8_t> m_frame;
};

class SimNwBlock : public SimFunctionBlock
{
public:
    static constexpr uint32_t Code  = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::Nw);
    static constexpr uint32_t PipeCode = KvWire::FbNwPipeCode;
    static constexpr uint32_t RingCode = KvWire::FbNwRingCode;

    SimNwBlock(uint32_t fbId, int32_t port, SimNwConfig config = {});

    bool Serves(uint32_t code) const override;
    bool OwnsId(uint32_t id) const override;
    int32_t Command(SimFbCall& call) override;

    void SetLinkState(int32_t state);
    /// The stream a receive pipe carries (default SimStreamPattern).
    void SetRxSource(SimPortData source);

    /// The pipes' ids in order of creation.
    std::vector<int32_t> PipeIds() const;
    /// A copy of the pipe's state; false when no pipe has the id.
    bool GetPipe(int32_t id, SimNwPipe* pipe) const;
    void SetPipeStatus(int32_t id, int32_t state, int32_t statusFlags, int32_t errorFlags);
    /// Puts the card's offset of a pipe anywhere below its ring size, as a card that has
    /// taken part of an entry or misreports its offset would.
    void SetCardOffset(int32_t id, uint32_t offset);
    /// The next count host offsets given for the pipe fail as a driver error would.
    void FailHostOffsets(int32_t id, int count);

    /// A running receive pipe: the card writes up to count stream bytes behind its write
    /// offset, never closer than the gap to the host's read offset. Returns the bytes written.
    uint32_t Produce(int32_t id, uint32_t count);
    /// A running receive pipe: the card writes one whole record (SimNwRxRecord) behind its
    /// write offset, wrapping at the ring end, and sets the pipe's registered event; false
    /// when the ring has no room for it.
    bool ReceiveRecord(int32_t id, const std::vector<uint8_t>& record);
    /// A running transmit pipe: the card takes up to count queued bytes. Returns the bytes
    /// taken.
    uint32_t Consume(int32_t id, uint32_t count);
    /// Consume, then sends every whole entry taken so far (Xp/Wire/NwTxDesc.h): the frame
    /// behind its descriptor with the IPv4 and UDP checksums filled. Bytes that start no
    /// valid entry are skipped 8 at a time and counted in m_violations.
    std::vector<SimNwTxFrame> ConsumeFrames(int32_t id, uint32_t count);

private:
    int32_t Interface(SimFbCall& call);
    int32_t PipeCommand(SimFbCall& call);
    int32_t Ring(SimFbCall& call, SimNwPipe& pipe);
    int32_t RegisterRing(SimFbCall& call, SimNwPipe& pipe);
    int32_t SetHostOffset(SimFbCall& call, SimNwPipe& pipe, bool rx);
    uint32_t Gap() const;

    const SimNwConfig m_config;
    mutable std::mutex m_mutex;
    int32_t m_linkState;
    SimPortData m_source;
    int32_t m_nextPipeId;
    std::map<int32_t, SimNwPipe> m_pipes;
    std::vector<int32_t> m_order;
};

} // namespace KvSim
