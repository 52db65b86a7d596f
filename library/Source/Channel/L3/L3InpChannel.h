// Input channels that turn the L3-frame output of a satellite demodulator port into the
// byte stream an application reads: whole frames (optionally time-stamped, with records for
// dropped dummy frames), transport packets out of the baseband frames, or GSE packets. The
// base holds the 8 MiB ring and the flags; L3InpChannel_Bb2 polls a receive DMA ring on a
// thread of its own, L3InpChannel_Hal reads a classic receive channel when asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Channel/Base/BitrateMeas.h"
#include "Channel/L3/GseReassembly.h"
#include "Channel/L3/L3FrameParser.h"
#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

class IKvHal;
class IXpCritSec;
class IXpEvent;
class IXpThread;
class KvPalBURSTFIFO_Rx;
class KvPalCDMAC_Rx;

class L3InpChannel
{
public:
    static constexpr size_t kRingSize = 0x800000;
    static constexpr int kOverflow = 2;
    static constexpr int kSyncError = 4;
    /// Receive-mode bit: a 4-byte time stamp in front of each record.
    static constexpr int kTimeStampBit = 0x1000000;

    /// False when the ring or the parser's input could not be allocated: such a channel
    /// must not be used (the factories refuse to hand it out).
    bool IsValid() const { return m_ring != nullptr && m_parser.IsValid(); }
    /// A receive mode of its own (21 or 22) is set.
    bool IsActive() const { return m_active; }

    /// Where rings come from (AlignedAlloc); tests make it fail to see a channel refused.
    using RingAllocator = void* (*)(size_t alignment, size_t size);
    static RingAllocator s_ringAllocator;

    KVAPI_RESULT ClearFlags(int flags);
    KVAPI_RESULT GetFifoLoad(int* load);
    KVAPI_RESULT GetFlags(int* flags, int* latched);
    KVAPI_RESULT GetMaxFifoSize(int* size);
    KVAPI_RESULT GetRxControl(int* control);
    KVAPI_RESULT GetRxMode(int* mode);
    virtual KVAPI_RESULT GetTsRateBps(int64_t* bps);
    KVAPI_RESULT Read(void* buffer, int bytes);
    KVAPI_RESULT Reset(int mode);
    virtual KVAPI_RESULT SetRxMode(int mode);
    KVAPI_RESULT SetRxControl(int value);

protected:
    explicit L3InpChannel(const KvCaps& caps);
    // Owners destroy the concrete class.
    ~L3InpChannel();
    L3InpChannel(const L3InpChannel&) = delete;
    L3InpChannel& operator=(const L3InpChannel&) = delete;

    virtual KVAPI_RESULT HwClearFlags(int flags) = 0;
    virtual void Poll() = 0;
    virtual KVAPI_RESULT HwGetFlags(int* flags, int* latched) = 0;
    virtual KVAPI_RESULT HwReset(int mode) = 0;
    virtual KVAPI_RESULT HwSetRxControl(int value) = 0;
    // Around the state a started reception sets up (the polling thread may be running).
    virtual void LockState() {}
    virtual void UnlockState() {}

    struct Part {
        const uint8_t* bytes;
        size_t length;
    };
    /// One record of up to three parts, or none (overflow) when the ring lacks room.
    bool AppendRecord(std::initializer_list<Part> parts);
    size_t RingLoad() const;
    void EmptyRing();
    /// One dummy record per frame the demodulator dropped before this one.
    void WriteDummyRecords(const uint8_t* l3, uint32_t time, bool withTime);
    /// After a bad header: look for the next one, flag the loss (not at the start).
    void HandleOutOfSync();
    /// Frames out of the parser, refilled from the hardware, while receiving.
    void PollFrames();
    virtual KVAPI_RESULT HwRxLoad(int* load) = 0;
    virtual KVAPI_RESULT HwRxRead(uint8_t* buffer, size_t length, size_t* got) = 0;
    virtual void OnFrame(const uint8_t* record, size_t length) = 0;
    void SetActive(bool active) { m_active = active; }

    KvCaps m_caps;
    bool m_firstFrame = true;
    std::atomic<bool> m_running{false};
    std::atomic<int> m_status{0};
    std::atomic<int> m_latched{0};
    bool m_active = false;
    L3FrameParser m_parser;
    int m_rxControl = 0;
    int m_rxMode = -1;
    L3DummyFrameEstimator m_dummies;

private:
    KVAPI_RESULT AnswerInt(int* out, int value) const;
    /// One read into the parser; true when it stored bytes to parse.
    bool Refill();

    uint8_t* m_ring = nullptr;
    // One writer (Poll) and one reader (Read): each moves its own position only.
    std::atomic<size_t> m_readPos{0};
    std::atomic<size_t> m_writePos{0};
};

class L3InpChannel_Bb2 final : public L3InpChannel
{
public:
    /// With `initialise` false the channel stays inactive. Null when memory is short.
    static std::unique_ptr<L3InpChannel_Bb2> Create(KvPalCDMAC_Rx* cdmac, KvPalBURSTFIFO_Rx* burstFifo, int unused1,
                                                    int unused2, const KvCaps& caps, bool initialise,
                                                    KVAPI_RESULT* result);
    ~L3InpChannel_Bb2();

    KVAPI_RESULT GetTsRateBps(int64_t* bps) override;
    KVAPI_RESULT SetRxMode(int mode) override;
    KVAPI_RESULT GetStreamId(int* id);
    KVAPI_RESULT SetStreamId(int id);

private:
    L3InpChannel_Bb2(KvPalCDMAC_Rx* cdmac, KvPalBURSTFIFO_Rx* burstFifo, const KvCaps& caps, bool initialise);

    KVAPI_RESULT HwClearFlags(int flags) override;
    void Poll() override;
    KVAPI_RESULT HwGetFlags(int* flags, int* latched) override;
    KVAPI_RESULT HwReset(int mode) override;
    KVAPI_RESULT HwSetRxControl(int value) override;
    void LockState() override;
    void UnlockState() override;

    KVAPI_RESULT HwRxLoad(int* load) override;
    KVAPI_RESULT HwRxRead(uint8_t* buffer, size_t length, size_t* got) override;
    void OnFrame(const uint8_t* record, size_t length) override;

    static void ThreadEntry(void* self);
    void StopThread();
    void FormatPacket(const uint8_t* packet, uint32_t frameTime);
    static void OnTsPacket(void* self, const uint8_t* packet, uint32_t time);
    static void OnGsePacket(void* self, const std::vector<uint8_t>& packet);

    KvPalCDMAC_Rx* m_cdmac;
    KvPalBURSTFIFO_Rx* m_burstFifo;
    std::unique_ptr<IXpThread> m_thread;
    std::unique_ptr<IXpEvent> m_stopEvent;
    std::unique_ptr<IXpCritSec> m_lock;
    bool m_threadRunning = false;
    uint32_t m_frameSeconds = 0;
    uint32_t m_frameNanoseconds = 0;
    BitrateMeas m_meas{10000000000, 250};
    int64_t m_rate = 0;
    uint64_t m_packetTime = 0;
    uint64_t m_packetTimeRemainder = 0;
    L3TsExtractor m_ts;
    int m_streamId = 0;
    uint64_t m_trailerCounter = 0;
    GseReassembler m_gse;
    uint32_t m_gseTime = 0;
};

class L3InpChannel_Hal final : public L3InpChannel
{
public:
    /// Null when memory is short.
    static std::unique_ptr<L3InpChannel_Hal> Create(IKvHal* hal, const KvCaps& caps, int typeNumber,
                                                    int firmwareVersion, KVAPI_RESULT* result);
    ~L3InpChannel_Hal() = default;

    KVAPI_RESULT SetRxMode(int mode) override;

private:
    L3InpChannel_Hal(IKvHal* hal, const KvCaps& caps, int typeNumber, int firmwareVersion);

    KVAPI_RESULT HwClearFlags(int flags) override;
    void Poll() override;
    KVAPI_RESULT HwGetFlags(int* flags, int* latched) override;
    KVAPI_RESULT HwReset(int mode) override;
    KVAPI_RESULT HwSetRxControl(int value) override;
    KVAPI_RESULT HwRxLoad(int* load) override;
    KVAPI_RESULT HwRxRead(uint8_t* buffer, size_t length, size_t* got) override;
    void OnFrame(const uint8_t* record, size_t length) override;

    IKvHal* m_hal;
    bool m_counterRewrite;
    uint8_t m_counter = 0;
};

} // namespace Kvapi
