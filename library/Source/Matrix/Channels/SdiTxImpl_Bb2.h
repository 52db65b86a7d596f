// SDI transmission on a new-generation port: the application writes whole frames as a
// byte stream of 8-, 10- or 16-bit symbols; each frame must begin with a frame start,
// bytes before one are discarded. The frames wait in a software FIFO, and a private
// matrix process of one output row takes one per frame period through its callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KvMxProcess.h"
#include "Channel/Asi/AsiSdiTxImpl_Bb2.h"

namespace Kvapi {

class IXpCritSec;

class SdiTxImpl_Bb2 : public AsiSdiTxImpl_Bb2
{
public:
    enum TxState : int { kIdle = 1, kHold = 2, kSend = 3 };
    static constexpr int kFifoSizeTyp = 50331648;
    static constexpr int kFifoSizeMax = 67108864;
    static constexpr int kDefaultMode = 0x5100;

    SdiTxImpl_Bb2(Device* device, int port, KvPcieProxyCORE* core);
    ~SdiTxImpl_Bb2() override;

    /// 0x02 clears both underflow flags, 0x200 both frame-status flags.
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetMinFifoLoad(int& bytes) const override;
    /// While sending, the frame being sent counts by the time since it was handed over.
    KVAPI_RESULT GetFifoLoad(int& bytes) override;
    KVAPI_RESULT GetMaxFifoSize(int& bytes) const override;
    KVAPI_RESULT GetFifoSizeMax(int& bytes) const override;
    KVAPI_RESULT GetFifoSizeTyp(int& bytes) const override;
    KVAPI_RESULT GetFlags(int& flags, int& latched) override;
    KVAPI_RESULT GetTxControl(int& state) const override;
    KVAPI_RESULT GetTxMode(int& mode, int& stuffing) const override;
    KVAPI_RESULT Init() override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetFifoSize(int bytes) override;
    /// Writes the item to the port and attaches the port to the matrix row again; idle only.
    KVAPI_RESULT SetIoConfig(const IoConfigRecord& rec) override;
    KVAPI_RESULT SetTxControl(int state) override;
    KVAPI_RESULT SetTxMode(int mode, int stuffing) override;
    /// Waits for room while holding or sending: KVAPI_E_IDLE once transmission stops,
    /// KVAPI_E_CANCELLED once the owner's cancel flag is set.
    KVAPI_RESULT Write(const uint8_t* data, int length) override;
    KVAPI_RESULT PrepareIoChange(bool before) override;

private:
    struct AlignedDelete
    {
        void operator()(uint8_t* p) const;
    };

    static void FrameCallback(KvMxData* data, void* opaque);
    void OnFrame(KvMxData& data);
    KVAPI_RESULT AttachRow();
    KVAPI_RESULT ConfigureRow();
    KVAPI_RESULT Prepare();
    KVAPI_RESULT Start();
    void FreeFifo();
    int FifoBytes() const;
    int FifoFree() const;
    int Capacity() const;
    /// Copies n bytes into the FIFO once there is room for them.
    KVAPI_RESULT CopyIn(const uint8_t* data, int n);
    /// Positions the input at a frame start (true), or takes it all in the search (false).
    KVAPI_RESULT FindFrameStart(const uint8_t*& data, int& left, bool& found);
    bool Matches(const uint8_t* at);
    void NextSdState(bool matched);
    int PatternBytes() const;
    KVAPI_RESULT TimeOfDayNs(uint64_t& ns) const;

    IoConfigRecord m_ioStdRecord{-1, -1, -1, -1, -1, -1};
    std::atomic<int> m_txControl{kIdle};
    int m_txMode = kDefaultMode;
    bool m_underflow = false, m_underflowLatched = false;
    bool m_frameStatus = false, m_frameStatusLatched = false;
    std::unique_ptr<uint8_t, AlignedDelete> m_fifoBlock;
    uint8_t* m_fifo = nullptr;
    // Whole frames and the 8 bytes that keep a full FIFO apart from an empty one; a waiting
    // writer reads it while transmission stops.
    std::atomic<int> m_fifoLength{0};
    // The application moves the write position, the matrix's callback the read position.
    std::atomic<int> m_readPos{0};
    std::atomic<int> m_writePos{0};
    int m_fifoSize = kFifoSizeTyp;
    int m_bytesLeftInFrame = 0;
    int m_frameSize = 0;
    int m_frameBytes = 0;
    int m_numSymbols = 0;
    int m_rawBytes = 0;  // of the matrix's raw frame
    std::unique_ptr<IXpCritSec> m_lock;
    uint64_t m_lastFrameNs = 0;
    double m_frameRate = 0;
    int m_symbolBits = 10;
    int m_sampleFormat = 64;
    int m_rawFormat = 1;  // of the matrix row: 1 10-bit (also for 8-bit frames), 2 16-bit
    uint8_t m_carry[32] = {};
    int m_carryLength = 0;
    int m_trsState = 0;
    KvMxProcess m_matrix;
    int m_row = 0;
};

} // namespace Kvapi
