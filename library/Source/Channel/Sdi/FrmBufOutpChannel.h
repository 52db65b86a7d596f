// The output channel of a matrix-capable port of a classic card. On an SDI standard Write
// cuts the caller's stream into whole frames, found by their first timing reference, into
// a host ring; a worker plays them into consecutive slots of the port's frame memory. On
// ASI the port is an ordinary ASI output.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Channel/Base/NonIpOutpChannel.h"
#include "Channel/Sdi/FrameBufImpl.h"
#include "Channel/Sdi/FrmBufInpChannel.h"

namespace Kvapi {

class IKvaHal;
class IXpThread;

class FrmBufOutpChannel : public NonIpOutpChannel
{
public:
    static constexpr int kFifoMax = 0x4000000;
    static constexpr int kFifoTyp = 0x3000000;
    static constexpr int kDefaultSdiMode = 0x9100;
    static constexpr int kStartWaitMs = 5000;
    static constexpr int kMaxPreload = 8;
    static constexpr int kStagingBytes = 256 * 1024;

    explicit FrmBufOutpChannel(int port);
    ~FrmBufOutpChannel() override;

    KVAPI_RESULT Attach(Device* device) override;
    using NonIpOutpChannel::SetIoConfig;
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0,
                             int64_t par1) override;
    KVAPI_RESULT ClearFlags(int mask) override;
    KVAPI_RESULT GetFlags(int* flags, int* latched) override;
    using NonIpOutpChannel::GetFifoLoad;
    KVAPI_RESULT GetFifoLoad(int* load) override;
    KVAPI_RESULT GetMaxFifoSize(int* bytes) override;
    KVAPI_RESULT GetDefaultFifoSize(int* bytes) override;
    KVAPI_RESULT GetFifoSize(int* bytes) override;
    using NonIpOutpChannel::GetTsRateBps;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    using NonIpOutpChannel::SetTsRateBps;
    KVAPI_RESULT SetTsRateBps(int bps) override;
    KVAPI_RESULT GetTxControl(int* state) override;
    KVAPI_RESULT GetTxMode(int* mode, int* second) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetFifoSize(int bytes) override;
    KVAPI_RESULT SetTxControl(int state) override;
    KVAPI_RESULT SetTxMode(int mode, int second) override;
    using NonIpOutpChannel::Write;
    KVAPI_RESULT Write(const uint8_t* buffer, int bytes) override;

    bool IsAsi() const { return m_IoStd == IOCONFIG_ASI; }
    FrameBufImpl& GetFrameBuffer() { return m_FrameBuf; }
    int FrameSize() const { return m_Geometry.m_FrameSize; }
    int FrameStride() const { return m_Geometry.m_Stride; }
    int DataFormat() const { return m_DataFormat; }
    int StagedBytes() const { return m_StagingCount; }

    /// Offset of the first frame start in data[0, n) at 4-byte steps, or -1; an SD search
    /// goes through the sync states (0 frame start by field 1's first EAV; 1 looking for
    /// field 2's blanking; 2 the next field 1 after it).
    static int FindFrameStart(const uint8_t* data, int n, int format, bool hd, int& sdState);
    /// Bytes a frame-start pattern takes in a format.
    static int PatternBytes(int format, bool hd);

protected:
    bool HasTxMode() const override { return true; }

private:
    static void WorkerEntry(void* channel);
    void Worker();
    KVAPI_RESULT StopWorker();
    KVAPI_RESULT AttachSdi();
    /// Waits for room, then copies bytes at the write position.
    KVAPI_RESULT StorePiece(const uint8_t* data, int bytes);
    KVAPI_RESULT SkipSpare();
    void Snapshot(int64_t queuedFrames);
    int RingLoad() const;
    KVAPI_RESULT WaitEnded() const;
    IKvaHal* Kva() const;
    KVAPI_RESULT WriteAsi(const uint8_t* buffer, int bytes);
    /// Packets of the caller's bytes into the staging buffer, sent in whole DMA units.
    KVAPI_RESULT FrameAsi(const uint8_t* data, int bytes);
    /// Sends the staged bytes down to what is short of one DMA unit.
    KVAPI_RESULT SendStaged();

    FrameBufImpl m_FrameBuf;
    std::unique_ptr<IXpThread> m_Thread;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Started{false};
    std::atomic<bool> m_Closing{false};
    FrmBufRing m_Ring;
    int m_FifoSize = kFifoTyp;
    int m_FrameLeft = 0;
    FrmBufFrameGeometry m_Geometry;
    /// Ring positions, the load counters and the flags.
    std::recursive_mutex m_Lock;
    uint64_t m_ClockAtSnapshot = 0;
    int64_t m_BytesAtSnapshot = 0;
    int64_t m_BytesSinceSnapshot = 0;
    double m_FrameRate = 25.0;
    int m_DataFormat = 128;
    std::atomic<int> m_State{1};
    std::atomic<bool> m_Underflow{false}, m_UnderflowLatched{false};
    std::atomic<bool> m_Late{false}, m_LateLatched{false};
    std::vector<uint8_t> m_Carry;
    int m_SdState = 0;
    bool m_InFrame = false;
    std::vector<uint8_t> m_StagingBlock;
    uint8_t* m_Staging = nullptr;
    int m_StagingCount = 0;
    /// Bytes of the current packet still to copy; negative: bytes still to skip.
    int m_PacketLeft = 0;
    /// Zero bytes still to append behind a packet (mode 20).
    int m_PadLeft = 0;
    int m_SendUnit = 64;
};

} // namespace Kvapi
