// L3 frames: one baseband frame of a satellite demodulator each, behind a prefix of H bytes
// (receive time) and a 4-byte L3 header {0xB8, signalling, unused, frame counter}. The parser
// cuts a byte stream of such records into frames, handing them out in place where it can,
// and finds the next valid header after an error. Beside it: the signalling-code table, the
// estimate of dummy frames the demodulator dropped, and the transport packets of a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "KvapiResult.h"

namespace Kvapi {

inline constexpr uint8_t kL3SyncByte = 0xB8;
/// L3 header (4) plus BBHEADER (10): the fixed part in front of the data field.
inline constexpr int kL3FixedBytes = 14;
/// Largest data field a header may announce, in bits.
inline constexpr int kL3MaxDflBits = 58112;

/// Decoded signalling byte; -1 in all but `pilots` for an unknown code.
struct L3Signalling {
    int modulation;
    int codeRate;
    int frameSize;  ///< 0 normal, 1 short
    int kbchBytes;  ///< Kbch / 8, BBHEADER included
    bool pilots;
};

/// MATYPE fields of a frame's BBHEADER.
struct L3Matype {
    int tsGs;      ///< 0 packetized, 1 continuous, 2 high efficiency, 3 transport
    bool sis;      ///< single input stream
    bool ccm;
    bool issyi;
    bool npd;
    int streamId;  ///< MATYPE-2 for multiple streams, else 0
};

/// CRC-8 of the BBHEADER and of user packets (0xD5, MSB first, initial 0).
uint8_t L3Crc8(const uint8_t* bytes, size_t length);
L3Signalling L3DecodeSignalling(uint8_t signalling);
/// Symbols of the physical-layer frame, pilots included; 3330 for a dummy frame
/// (signalling below 8); -1 when unknown.
int L3PlFrameSymbols(uint8_t signalling);
/// From an L3 frame at its sync byte.
L3Matype L3DecodeMatype(const uint8_t* l3);
/// True when the 10 BBHEADER bytes of the L3 frame at its sync byte are all 0.
bool L3IsEmptyFrame(const uint8_t* l3);
/// Header check of the record at `record` (H prefix bytes, then 14 header bytes).
bool L3IsValidHeader(const uint8_t* record, int headerOffset);

/// BBHEADER fields (offsets from the L3 sync byte).
inline int L3Upl(const uint8_t* l3) { return (l3[6] << 8) | l3[7]; }
inline int L3Dfl(const uint8_t* l3) { return (l3[8] << 8) | l3[9]; }
inline int L3Syncd(const uint8_t* l3) { return (l3[11] << 8) | l3[12]; }

class L3FrameParser {
public:
    static constexpr size_t kInputSize = 1048576;
    static constexpr size_t kStagingSize = 7288;

    L3FrameParser();
    /// False when the input buffer could not be allocated.
    bool IsValid() const { return m_input != nullptr; }

    /// 0..8 prefix bytes (larger values are taken as 8: the staging area holds no more).
    void SetHeaderOffset(int h) { m_h = h < 0 ? 0 : (h > 8 ? 8 : h); }
    int HeaderOffset() const { return m_h; }
    void SetPadding(bool on) { m_padding = on; }
    /// Padding bytes at the end of the frame last handed out.
    int FramePadding() const { return m_framePadding; }

    void Reset();
    void GetWriteSpace(uint8_t** ptr, size_t* bytes);
    void CommitWritten(size_t bytes);
    /// The next record (prefix included); length 0 when more input is needed,
    /// KVAPI_E_OUT_OF_SYNC on a bad header.
    KVAPI_RESULT NextFrame(const uint8_t** frame, size_t* length);
    void FrameDone();
    /// Looks for the next valid header; true when one is found.
    bool Resync();

private:
    const uint8_t* GetBytes(size_t n);
    void TakeInput(size_t n);

    std::unique_ptr<uint8_t[]> m_input;
    // Room for a staged partial frame plus one header behind it during a resync.
    uint8_t m_staging[kStagingSize + 32] = {};
    size_t m_staged = 0;
    size_t m_read = 0;
    size_t m_fill = 0;
    size_t m_handedOut = 0;
    bool m_handedFromStaging = false;
    int m_h = 4;
    bool m_padding = false;
    int m_framePadding = 0;
};

/// Dummy frames the demodulator dropped between two frames, from the counter step and
/// the time gap at the symbol rate seen so far.
struct L3DummyEstimate {
    int count;              ///< may be 0 or below: nothing missing
    uint8_t firstCounter;   ///< frame counter of the first missing frame
    uint32_t step;          ///< 54 MHz ticks between missing frames
    uint32_t firstTime;     ///< time of the first missing frame
};

class L3DummyFrameEstimator {
public:
    static constexpr int kHistory = 20;
    /// `l3` at its sync byte; `t` the frame's time in 54 MHz ticks (low 32 bits).
    L3DummyEstimate Estimate(const uint8_t* l3, uint32_t t, bool firstFrame);

private:
    uint32_t m_prevTime = 0;
    uint8_t m_prevCounter = 0;
    double m_history[kHistory] = {};
    int m_count = 0;
    int m_newest = -1;
};

/// Transport packets of the data fields of consecutive frames (normal mode adaptation).
class L3TsExtractor {
public:
    using Sink = void (*)(void* context, const uint8_t* packet188, uint32_t time);
    struct Counts {
        int packets;      ///< user packets delivered
        int nullPackets;  ///< deleted null packets restored
    };

    /// Drops the partial packet; the next frame starts afresh.
    void Reset() { m_partial = 0; }
    /// `l3` at its sync byte, `usable` its bytes without padding. `firstFrame` drops the
    /// partial packet of the previous frame.
    Counts Extract(const uint8_t* l3, size_t usable, bool npd, bool issyi, uint32_t time, bool firstFrame, Sink sink,
                   void* context);

private:
    void Deliver(const uint8_t* packet, int upl, bool npd, uint32_t time, Sink sink, void* context, Counts& counts);

    uint8_t m_packet[192] = {};
    int m_partial = 0;
};

} // namespace Kvapi
