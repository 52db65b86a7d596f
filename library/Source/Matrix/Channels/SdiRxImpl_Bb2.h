// SDI reception on a new-generation port: a private matrix process of one input row hands
// each received frame as raw symbols to a callback, which appends it, padded to whole
// 64-bit words, to a 48 MiB FIFO of whole frames from which the application reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "KvMxProcess.h"
#include "Channel/Asi/AsiSdiRxImpl_Bb2.h"

namespace Kvapi {

class KvAf;
class KvPalSDIRX;

class SdiRxImpl_Bb2 : public AsiSdiRxImpl_Bb2
{
public:
    static constexpr int kFifoBytes = 50331648;
    static constexpr int kDefaultMode = 0x5100;

    SdiRxImpl_Bb2(Device* device, int port, KvPcieProxyCORE* core);
    ~SdiRxImpl_Bb2() override;

    /// Bit 0x2 clears the latched overflow.
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT DetectIoStd(int& value, int& subValue) override;
    /// Checks the frame just read; a frame that fails restarts reception (words 0, not done).
    KVAPI_RESULT ReadFrameEnd(uint32_t* buffer, int start, int& numWords, bool& done) override;
    KVAPI_RESULT GetFifoLoad(int& bytes) override;
    KVAPI_RESULT GetFlags(int& flags, int& latched) override;
    /// The padded size of a frame in 32-bit words.
    KVAPI_RESULT ReadFrameBegin(uint32_t* buffer, int& numWords, bool& done) override;
    KVAPI_RESULT GetMaxFifoSize(int& bytes) override;
    KVAPI_RESULT GetRxControl(int& state) override;
    KVAPI_RESULT GetRxMode(int& mode) override;
    KVAPI_RESULT GetStatistics() override { return KVAPI_E_NOT_SUPPORTED; }
    /// Detected standard (first output) and lock (third); the others -1.
    KVAPI_RESULT GetStatus(int& vidStd, int& out2, int& lock, int& out4, int& out5, int& out6) override;
    /// Without exclusive access only the status and the detected standard can be asked for.
    KVAPI_RESULT Attach(bool exclusive) override;
    KVAPI_RESULT QuerySdiFormat(bool& known, int& format) override;
    /// Waits for the data while reception runs: KVAPI_E_IDLE once it stops, and
    /// KVAPI_E_CANCELLED once the owner's cancel flag is set.
    KVAPI_RESULT Read(uint8_t* buffer, int numBytes) override;
    KVAPI_RESULT Reset(int mode) override;
    /// Writes the item to the port and attaches the port to the matrix row again.
    KVAPI_RESULT SetIoConfig(const IoConfigRecord& rec) override;
    KVAPI_RESULT SetRxControl(int state) override;
    KVAPI_RESULT SetRxMode(int mode) override;

    /// Frames the matrix called back with since reception started.
    int64_t GetFrameCount() const { return m_frameCount.load(); }

private:
    struct AlignedDelete
    {
        void operator()(uint8_t* p) const;
    };

    static void FrameCallback(KvMxData* data, void* opaque);
    void OnFrame(const KvMxData& data);
    KVAPI_RESULT Start();
    KVAPI_RESULT Stop();
    KVAPI_RESULT AttachRow();
    int FifoLoad() const;
    void FreeFifo();
    void CloseAf();

    std::atomic<bool> m_attached{false};
    std::atomic<int> m_rxControl{0};
    std::atomic<int> m_rxMode{kDefaultMode};
    IoConfigRecord m_ioStdRecord{-1, -1, -1, -1, -1, -1};
    bool m_downscale = false;
    int m_fifoCapacity = kFifoBytes;
    // Read holds it while it copies; stopping frees the FIFO under it (the matrix, the
    // only writer, is stopped before).
    std::mutex m_fifoLock;
    std::unique_ptr<uint8_t, AlignedDelete> m_fifoBlock;
    uint8_t* m_fifo = nullptr;
    int m_fifoSize = 0;
    // One producer (the matrix's callback thread), one consumer (Read).
    std::atomic<int> m_readPos{0};
    std::atomic<int> m_writePos{0};
    int m_frameSize = 0;
    int m_frameBytes = 0;
    int m_numSymbols = 0;
    int m_rawBytes = 0;  // of the matrix's raw frame
    int m_bytesLeftInFrame = 0;
    uint32_t m_formatWord = 0x40;
    int m_rawFormat = 1;  // of the matrix row: 1 10-bit (also for 8-bit frames), 2 16-bit
    int m_symbolBits = 10;
    std::atomic<bool> m_overflow{false};
    std::atomic<bool> m_overflowLatched{false};
    std::atomic<int64_t> m_frameCount{0};
    std::unique_ptr<KvAf> m_af;
    KvPalSDIRX* m_sdiRxPal = nullptr;  // owned by m_af's collection
    KvMxProcess m_matrix;
    int m_row = 0;
};

} // namespace Kvapi
