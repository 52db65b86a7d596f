// The receive side of the new-generation IP input: takes the network pipe's records (one
// datagram each), tells plain UDP from RTP, counts packets and losses, and unpacks
// transport packets or SMPTE 2022-6 SDI frames into a host ring in the receive mode, with
// the overflow and synchronisation flags and the bit-rate measurement. One writer thread at
// a time feeds it; the application reads the ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "KvChannelCodes.h"
#include "KvapiResult.h"

namespace Kvapi {

/// Where RTP packets go while FEC is on and reception runs.
class IpRxFecSink
{
public:
    virtual ~IpRxFecSink() = default;
    virtual void Push(const uint8_t* record, int length) = 0;
};

class IpRxUnpacker
{
public:
    static constexpr uint64_t kClock = 54000000;
    /// A pipe record is at most 255 units of 8 bytes.
    static constexpr int kMaxRecord = 255 * 8;
    static constexpr int kRingExtra = 268;

    IpRxUnpacker() = default;
    IpRxUnpacker(const IpRxUnpacker&) = delete;
    IpRxUnpacker& operator=(const IpRxUnpacker&) = delete;

    /// A new empty ring; false when it cannot be allocated.
    bool AllocateRing(int ringBytes);
    void FreeRing();
    bool HasRing() const { return !m_Ring.empty(); }
    int RingSize() const { return m_RingSize; }

    void SetRxMode(int mode) { m_RxMode = mode; }
    int RxMode() const { return m_RxMode; }
    void SetRxControl(int control) { m_RxControl = control; }
    int RxControl() const { return m_RxControl; }
    /// The FEC engine's intake, null with FEC off.
    void SetFecSink(IpRxFecSink* sink) { m_Fec = sink; }

    /// One pipe record; a record too short for what it claims is dropped.
    void OnRecord(const uint8_t* record, int length);
    /// One RTP packet in a pipe record, past the FEC engine or without it.
    void OnRtpRecord(const uint8_t* record, int length);

    /// Receive time of a record in 54 MHz ticks.
    static uint64_t RecordTicks(const uint8_t* record);

    // The application's side.
    int Load() const;
    /// KVAPI_E_INSUF_LOAD when fewer bytes wait.
    KVAPI_RESULT Read(uint8_t* buffer, int bytes);
    /// Empties the ring and clears flags, counters, frame assembly and the measurement.
    void Reset();
    int Flags() const { return m_Status; }
    int Latched() const { return m_Latched; }
    void ClearLatched(int flags) { m_Latched &= ~flags; }
    int PacketSize() const { return m_PacketSize; }
    int DetectedStandard() const { return m_Standard; }
    uint32_t PacketCount() const { return m_PacketCount; }
    uint32_t LostPackets() const { return m_Lost; }
    int64_t Rate() const { return m_Rate; }

    /// Called every 200 ms with the device's time in reference ticks; without it the host's
    /// clock tells how long no packet came.
    void UpdateRate(uint64_t nowTicks, bool haveNow);
    void ClearRate();

private:
    void TransportStream(const uint8_t* payload, int length, uint64_t ticks);
    void Sdi(const uint8_t* rtp, const uint8_t* media, const uint8_t* payload, int length,
             int standard, uint64_t ticks);
    void StartFrame(uint8_t frameCount, uint32_t rtpTimestamp, uint64_t ticks);
    int Free() const;
    /// Writes at the pending write position, wrapping at the ring end.
    void Put(const uint8_t* bytes, int count);
    void PutZeros(int count);
    void Publish();
    void SetFlag(int flag);
    void ClearFlag(int flag) { m_Status &= ~flag; }

    std::mutex m_Mutex;  // the receive and FEC threads both hand packets in
    std::vector<uint8_t> m_Ring;
    int m_RingSize = 0;
    std::atomic<uint32_t> m_Read{0};
    std::atomic<uint32_t> m_Write{0};
    uint32_t m_Pending = 0;  // write position of data not yet published

    std::atomic<int> m_RxMode{17};
    std::atomic<int> m_RxControl{0};
    IpRxFecSink* m_Fec = nullptr;

    std::atomic<int> m_Status{0};
    std::atomic<int> m_Latched{0};
    std::atomic<int> m_PacketSize{0};
    std::atomic<int> m_Standard{-1};
    int m_PacketsInDatagram = 0;
    uint32_t m_Trailer = 0;
    std::atomic<uint32_t> m_PacketCount{0};
    std::atomic<uint32_t> m_Lost{0};
    uint32_t m_LastSeq = 0;
    bool m_SeqSeen = false;

    // Frame assembly.
    int m_Collected = -1;  // -1: no frame in progress
    int m_FrameSize = 0;
    uint8_t m_FrameCount = 0;
    uint32_t m_HeaderAt = 0;  // ring position of the frame header block
    bool m_HasHeader = false;
    uint64_t m_PrevTicks = 0;
    uint8_t m_Carry[4] = {};
    int m_CarryCount = 0;

    // Rate measurement.
    static constexpr int kSamples = 50;
    uint64_t m_SampleBytes[kSamples] = {};
    uint64_t m_SampleTicks[kSamples] = {};
    std::atomic<uint64_t> m_Bytes{0};
    std::atomic<uint64_t> m_LastTicks{0};
    uint32_t m_LastHostMs = 0;
    int m_SampleCount = 0;
    int m_SampleIndex = 0;
    std::atomic<int64_t> m_Rate{0};
};

} // namespace Kvapi
