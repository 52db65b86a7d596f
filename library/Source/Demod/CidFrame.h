// Carrier-ID frames out of one bit per code period: differential decoding, the 22-bit
// sync word (which also tells the polarity), descrambling, two CRC- and BCH-checked
// codewords per 244-bit frame and a majority vote over repeated frames.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "KvCidEvents.h"
#include "KvapiResult.h"

namespace Kvapi {

class BchCodec;
class CidEventQueue;

constexpr int kCidFrameBits = 244;
constexpr int kCidSyncBits = 22;
constexpr int kCidCodewordBits = 111;
constexpr int32_t kCidSyncValue = 1339719;
constexpr int32_t kCidSyncInverted = 2854584;

/// Bits packed most significant first into a fixed byte vector; reads and writes past
/// its end see zeros and change nothing.
class CidBitBuffer
{
public:
    explicit CidBitBuffer(int bytes = 0) : m_Bytes(size_t(bytes > 0 ? bytes : 0), 0) {}
    void Resize(int bytes);
    /// The low n bits of value (n <= 64), first bit most significant.
    void Write(uint64_t value, int n);
    uint64_t Read(int pos, int n) const;
    int Bit(int pos) const { return int(Read(pos, 1)); }
    void Clear();
    int Count() const { return m_Count; }
    int Capacity() const { return int(m_Bytes.size()) * m_BitsPerByte; }
    const std::vector<uint8_t>& Bytes() const { return m_Bytes; }

private:
    int32_t m_BitsPerByte = 8;
    int32_t m_Count = 0;
    std::vector<uint8_t> m_Bytes;
};

struct CidFrameRecord
{
    int32_t m_SyncValue = 0;
    CidBitBuffer m_A{14};
    CidBitBuffer m_B{14};
    uint8_t m_CrcA = 0;
    uint8_t m_CrcB = 0;
    int32_t m_Reserved = 0;
    int32_t m_BchStatus = 0;
};

CidFrameFields CidFieldsOf(const CidFrameRecord& frame);

class CidFrameSync
{
public:
    struct Result
    {
        bool m_MatchNow = false;
        int32_t m_SyncValue = 0;
        bool m_Lock = false;
    };
    CidFrameSync();
    /// window: the 22 newest bits, newest first.
    Result Step(const std::deque<uint8_t>& window);
    void Reset();

private:
    bool Match(const std::deque<uint8_t>& window);

    bool m_Locked = false;
    std::array<uint8_t, kCidSyncBits> m_Pattern{};
    bool m_LockFlag = false;
    int32_t m_Counter = 0;
    int32_t m_SyncValue = 0;
};

class CidDescrambler
{
public:
    uint8_t Step(uint8_t x, bool reset);

private:
    int32_t m_State = 0;
    int32_t m_Counter = 0;
    std::deque<uint8_t> m_Register = std::deque<uint8_t>(9, 0);
};

class CidFrameDecoder
{
public:
    CidFrameDecoder();
    ~CidFrameDecoder();
    CidFrameDecoder(const CidFrameDecoder&) = delete;
    CidFrameDecoder& operator=(const CidFrameDecoder&) = delete;

    /// Remainder over bits 0..68; 0 for an intact codeword.
    uint8_t Crc(const CidBitBuffer& codeword) const;
    /// Corrected errors of a copy, 0 clean, -1 uncorrectable; dataCorrected (when set)
    /// tells whether a correction fell on bits 0..68.
    int Bch(const CidBitBuffer& codeword, bool* dataCorrected = nullptr) const;
    /// Fills the remainders and the BCH status (the second codeword's when it is not
    /// intact, else the first's); true when both codewords are intact.
    bool Check(CidFrameRecord& frame) const;

private:
    std::array<uint8_t, 256> m_Table{};
    BchCodec* m_Bch = nullptr;
};

/// The frame path of one demodulator, from bit decisions to KvCidDemodNewFrame events.
class CidFramePath
{
public:
    CidFramePath();

    /// Steps 1 to 4 for one decision; the lock flag.
    bool PushDecision(int d);
    /// Hands the oldest window bit to the assembler; a complete frame is checked and
    /// posted to queue (when set) under signalId.
    void HandOldest(bool inDeliveredState, CidEventQueue* queue, int32_t signalId);
    /// Loss of lock: sync to search, previous bit 1, assembler and history cleared.
    void Reset();

    bool FrameDelivered() const { return m_FrameDelivered; }
    bool Locked() const { return m_LastSync.m_Lock; }
    int HistoryLength() const { return int(m_History.size()); }

private:
    void OnFrame(bool inDeliveredState, CidEventQueue* queue, int32_t signalId);

    int m_PrevDecision = 1;
    std::deque<uint8_t> m_Window = std::deque<uint8_t>(kCidSyncBits, 0);
    CidFrameSync m_Sync;
    CidFrameSync::Result m_LastSync;
    CidDescrambler m_Descrambler;
    CidBitBuffer m_Assembler{31};
    CidFrameDecoder m_Decoder;
    std::vector<CidFrameRecord> m_History;
    int32_t m_HistorySync = 0;
    bool m_FrameDelivered = false;
};

/// One bit decision through the demodulator states 5 (searching sync), 6 (locked) and 7
/// (frames delivered); the next state.
int CidFrameStep(CidFramePath& path, int state, int d, CidEventQueue* queue, int32_t signalId);

} // namespace Kvapi
