// The receive channel of transport-stream ports without on-board buffering: the receive
// block writes each packet as a 212-byte record into a buffer shared with the driver and
// advances a byte counter; this channel converts the records into the packet format of the
// receive mode and serves the FIFO, flag, status and read operations from an 8 MiB ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Channel/Base/InpChannel.h"
#include "Device/Kvu/TsRxMemless.h"

namespace Kvapi {

class MemlessTsInpChannel : public InpChannel
{
public:
    static constexpr int kRecordBytes = 212;
    static constexpr int kSharedBytes = 39568 * kRecordBytes;  // 8,388,416
    static constexpr int kRingBytes = 8 * 1024 * 1024;

    /// What converting one record did.
    enum class RecordResult { Stored, Dropped, Invalid };

    /// Converts one record by the receive mode into out (room for 212 bytes); the stored
    /// size is 0 for a dropped record. syncLost is set when the record is out of sync (not
    /// in raw mode).
    static RecordResult ConvertRecord(const uint8_t* record, int rxMode, uint8_t* out,
                                      int* size, bool* syncLost);

    explicit MemlessTsInpChannel(int port);
    ~MemlessTsInpChannel() override;

    /// Only with exclusive access.
    KVAPI_RESULT Attach(Device* device, bool exclusive) override;
    KVAPI_RESULT SetLoopBackMode(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT WriteLoopBackData(const uint8_t*, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT CheckReadSize(const void* buffer, int bytes) override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetFifoLoad(int* bytes) override;
    KVAPI_RESULT GetFlags(int* flags, int* latched) override;
    KVAPI_RESULT GetMaxFifoSize(int* bytes) override;
    KVAPI_RESULT GetRxControl(int* state) override;
    KVAPI_RESULT GetRxMode(int* mode) override;
    KVAPI_RESULT GetStatus(int* packetSize, int* invalid, int* clock, int* lock, int* rateOk,
                           int* inversion) override;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    /// Waits for the data in chunks of at most 1 MiB; ends with KVAPI_E_CANCELLED once the
    /// detaching flag is set and with KVAPI_E_IDLE when reception stops.
    KVAPI_RESULT Read(uint8_t* buffer, int bytes) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetRxControl(int state) override;
    KVAPI_RESULT SetRxMode(int mode) override;

private:
    /// Converts the records the hardware wrote since the last call.
    KVAPI_RESULT ConvertNew();
    int Used() const;
    void Append(const uint8_t* data, int size);

    bool m_Exclusive = false;
    TsRxMemless m_RxMemless;
    std::atomic<int> m_RxControl{0};
    int m_RxMode = 17;
    std::unique_ptr<uint8_t[]> m_Ring;
    std::atomic<int> m_ReadPos{0};
    std::atomic<int> m_WritePos{0};
    std::mutex m_Lock;
    std::unique_ptr<uint8_t[]> m_Shared;
    uint32_t m_LastHwCount = 0;
    int64_t m_HwTotal = -1024;
    int64_t m_Consumed = 0;
    std::atomic<bool> m_Overflow{false}, m_OverflowLatched{false};
    std::atomic<bool> m_SyncLoss{false}, m_SyncLossLatched{false};
    std::atomic<bool> m_StreamError{false};
};

} // namespace Kvapi
