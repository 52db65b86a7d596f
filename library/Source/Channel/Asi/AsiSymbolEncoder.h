// Turns a transport stream into the 8b/10b symbols of an ASI link running at 27 Msym/s:
// K28.5 commas before each packet and K28.5 stuffing paced so that the packets leave at
// the set rate. One symbol per 16-bit word, bit 0 first on the line. A plain state record:
// the owner serialises the calls.
#pragma once

#include <cstdint>
#include <deque>

#include "KvFraction.h"
#include "KvapiResult.h"
#include "Channel/Asi/AsiSymbolTable.h"

namespace Kvapi {

class AsiSymbolEncoder
{
public:
    /// Pacing units per second of line time: 27,000,000 symbols x 1504.
    static constexpr int64_t kLineUnits = 40608000000;

    AsiSymbolEncoder() = default;
    virtual ~AsiSymbolEncoder() = default;

    /// Packet mode in bits 0-4 (17, 19, 20, 21, 23), 0x20 burst pacing, 0x40 time stamps.
    /// KVAPI_E_INVALID_ARG or KVAPI_E_NOT_IMPLEMENTED leave the encoder unchanged; while
    /// running, a mode whose sizes the rate does not fit is refused with the rate's error.
    KVAPI_RESULT SetTxMode(int mode);
    /// Bit/s counted in 188-byte packets; KVAPI_E_INVALID_RATE leaves the encoder unchanged.
    KVAPI_RESULT SetTsRate(const KvFraction& bps);
    /// Prepares a new transmission.
    KVAPI_RESULT Restart();
    /// Encodes as much as fits; may stop anywhere and the next call goes on there.
    KVAPI_RESULT Encode(const uint8_t* in, int inLength, uint16_t* out, int outBytes, int& consumed,
                        int& producedBytes);
    /// Forgets the time-stamped packets that have left a buffer still holding queuedBytes.
    void ReleaseSentPackets(int queuedBytes);

    bool IsRunning() const { return m_running; }
    void Stop() { m_running = false; }
    bool SyncLost() const { return m_syncLost; }
    bool SyncLostLatched() const { return m_syncLostLatched; }
    void ClearSyncLost() { m_syncLost = m_syncLostLatched = false; }
    int Disparity() const { return m_disparity; }
    /// The comma of the current disparity; EmitComma also moves the disparity on.
    uint16_t CommaSymbol() const { return kAsiSymbolTable[m_disparity & 1].symbol; }
    uint16_t EmitComma();
    int64_t Increment() const { return m_increment; }
    int64_t Decrement() const { return m_decrement; }
    int LeadingCommas() const { return m_leadingCommas; }
    uint32_t Clock() const { return m_clock; }
    std::deque<int32_t> SentQueue() const { return m_sentQueue; }
    const KvFraction& Rate() const { return m_rate; }
    int InPacketSize() const { return m_inPacketSize; }
    int OutPacketSize() const { return m_outPacketSize; }
    bool IsBurst() const { return m_burst; }
    bool IsRaw() const { return m_raw; }
    bool IsTimeStamped() const { return m_timeStamped; }

private:
    struct Cursor
    {
        const uint8_t* in;
        int inLeft;
        uint16_t* out;
        int outLeft;
    };

    void EmitData(Cursor& c, uint8_t byte);
    void EmitCommas(Cursor& c, int64_t n);
    /// Skip, sync search and leading commas; false when input or output ran out first.
    bool PacketStart(Cursor& c);
    void EndPacket();
    /// Paced slots until count bytes of data (read with the step) are sent or the output is
    /// full; the bytes sent.
    int PacedRun(Cursor& c, const uint8_t* data, int step, int count);
    void EncodeBytes(Cursor& c);
    void EncodeBurst(Cursor& c);
    void EncodeTimeStamped(Cursor& c);

    int32_t m_inPacketSize = -1;
    int32_t m_outPacketSize = -1;
    int32_t m_copySize = -1;
    int32_t m_skipCount = 0;
    int32_t m_packetPos = -1;
    bool m_running = false;
    bool m_burst = true;
    bool m_raw = false;
    bool m_timeStamped = false;
    bool m_syncLost = false;
    bool m_syncLostLatched = false;
    int32_t m_leadingCommas = -1;
    int32_t m_commasEmitted = -1;
    int32_t m_disparity = -1;
    int32_t m_tsState = 0;
    uint8_t m_tsBytes[4] = {};
    int32_t m_tsCollected = 0;
    uint32_t m_clock = 0;
    int32_t m_packetTime = 0;
    bool m_firstPacket = true;
    std::deque<int32_t> m_sentQueue;
    KvFraction m_rate{-1, 1};
    int64_t m_increment = -1;
    int64_t m_decrement = -1;
    int64_t m_accumulator = -1;
};

} // namespace Kvapi
