// The input channel of a matrix-capable port of a classic card. On an SDI standard a
// worker copies every received frame from the port's frame memory into a host ring of
// whole frames that Read drains; on ASI the port is an ordinary ASI input.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Channel/Base/NonIpInpChannel.h"
#include "Channel/Sdi/FrameBufImpl.h"

namespace Kvapi {

class IKvaHal;
class IXpThread;

/// Frame size and ring stride of one SDI frame of a standard in a data format.
struct FrmBufFrameGeometry
{
    int m_FrameSize = 0;  ///< bits raised to 64, in bytes
    int m_Stride = 0;     ///< bits raised to 256, in bytes
};
FrmBufFrameGeometry FrmBufGeometry(const MxFramePropsSdi& props, int dataFormat);
/// Data format of an SDI receive or transmit mode word.
int FrmBufDataFormat(int mode);

/// A page-aligned ring of whole frames shared by one producer and one consumer.
class FrmBufRing
{
public:
    /// KVAPI_E_OUT_OF_MEM (and no ring) when the block cannot be had.
    KVAPI_RESULT Make(int stride, int frames);
    void Free();
    void Clear() { m_Read = 0, m_Write = 0; }
    uint8_t* At(int offset) const { return m_Base + offset; }
    int Size() const { return m_Size; }
    bool Empty() const { return m_Size == 0; }
    /// Bytes between the read and the write position.
    int Used() const;
    int Free4() const { return m_Size - Used() - 4; }
    std::atomic<int> m_Read{0};
    std::atomic<int> m_Write{0};

private:
    std::vector<uint8_t> m_Block;
    uint8_t* m_Base = nullptr;
    int m_Size = 0;
};

class FrmBufInpChannel : public NonIpInpChannel
{
public:
    static constexpr int kFifoBytes = 0x3000000;
    static constexpr int kDefaultSdiMode = 0x5100;
    static constexpr int kAsiMode = 17;
    static constexpr int kFrameBufRxMode = 0x10002;
    /// The newest frames one pass of the worker reads.
    static constexpr int64_t kMaxFramesPerPass = 5;

    explicit FrmBufInpChannel(int port);
    ~FrmBufInpChannel() override;

    KVAPI_RESULT Attach(Device* device, bool exclusive) override;
    using NonIpInpChannel::SetIoConfig;
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0,
                             int64_t par1) override;
    KVAPI_RESULT DetectIoStd(int* value, int* subValue) override;
    KVAPI_RESULT ClearFlags(int mask) override;
    KVAPI_RESULT GetFlags(int* flags, int* latched) override;
    KVAPI_RESULT GetFifoLoad(int* load) override;
    KVAPI_RESULT GetMaxFifoSize(int* bytes) override;
    KVAPI_RESULT GetRxControl(int* state) override;
    KVAPI_RESULT GetRxMode(int* mode) override;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    KVAPI_RESULT GetStatus(int* packetSize, int* invalid, int* clock, int* lock, int* rateOk,
                           int* inversion) override;
    KVAPI_RESULT PolarityControl(int value) override;
    KVAPI_RESULT Read(uint8_t* buffer, int bytes) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetRxControl(int state) override;
    KVAPI_RESULT SetRxMode(int mode) override;
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) override;
    KVAPI_RESULT GetSdiFrameSize(uint32_t* buffer, int* words, bool* flag) override;
    KVAPI_RESULT CheckSdiFrame(uint32_t* buffer, int newPos, int* words, bool* valid) override;
    KVAPI_RESULT SetRxOption(int flag) override { return flag == 0 ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED; }

    bool IsAsi() const { return m_IoStdConfig.m_Value == IOCONFIG_ASI; }
    FrameBufImpl& GetFrameBuffer() { return m_FrameBuf; }
    int FrameSize() const { return m_Geometry.m_FrameSize; }
    int FrameStride() const { return m_Geometry.m_Stride; }
    int RingSize() const { return m_Ring.Size(); }
    int DataFormat() const { return m_DataFormat; }
    int DmaAlignment() const { return m_DmaAlignment; }
    int TailBytes() const { return m_TailBytes; }

private:
    static void WorkerEntry(void* channel);
    void Worker();
    KVAPI_RESULT StopWorker();
    void WakeReader();
    KVAPI_RESULT AttachSdi();
    KVAPI_RESULT MakeRing();
    /// Whole frames of the ring's used bytes, less the spare tail of each slot.
    int LoadOf(int used) const;
    IKvaHal* Kva() const;
    KVAPI_RESULT ReadAsi(uint8_t* buffer, int bytes);
    /// Transfers move whole units of 64 bytes, or of the DMA alignment when that is larger.
    int DmaUnit() const;
    /// Room for the last short DMA of a read: two units, so the remainder that an
    /// unaligned buffer leaves (under one unit plus the alignment) always fits.
    void SizeTail();

    FrameBufImpl m_FrameBuf;
    std::unique_ptr<IXpThread> m_Thread;
    std::atomic<bool> m_Stop{false};
    FrmBufRing m_Ring;
    int m_FifoSize = kFifoBytes;
    int m_FrameLeft = 0;
    FrmBufFrameGeometry m_Geometry;
    int m_DmaAlignment = 32;
    /// Receive control and the ring's read side; Read waits for data without it.
    std::recursive_mutex m_Lock;
    std::atomic<int> m_RxControl{0};
    int m_DataFormat = 64;
    std::atomic<bool> m_Overflow{false};
    std::atomic<bool> m_OverflowLatched{false};
    /// The worker wakes a waiting Read as soon as a frame is in the ring.
    std::mutex m_DataMutex;
    std::condition_variable m_DataReady;
    std::vector<uint8_t> m_TailBlock;
    uint8_t* m_Tail = nullptr;
    int m_TailSize = 0;
    int m_TailBytes = 0;
};

} // namespace Kvapi
