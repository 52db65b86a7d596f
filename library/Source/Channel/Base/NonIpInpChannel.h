// The base of the non-IP receive channels (ASI/SDI, SPI, IF-ADC, demodulator and
// frame-buffer inputs): claims the port, checks that it is an input, caches its IO
// direction and standard, keeps the receive mode and forwards the receive operations to
// the channel HAL.
#pragma once

#include <cstdint>
#include <memory>

#include "Channel/Base/InpChannel.h"
#include "Channel/Base/KvSdiUtility.h"
#include "IoConfigRecord.h"

namespace Kvapi {

class NonIpInpChannel : public InpChannel
{
public:
    /// Words the SDI carry buffer holds: the largest compressed frame and two time-stamp
    /// words.
    static constexpr int kCarryWords = 675000 + 2;

    explicit NonIpInpChannel(int port);
    ~NonIpInpChannel() override;

    bool IsExclusive() override { return m_Exclusive; }
    /// Without a channel HAL the attach fails with KVAPI_E_NOT_SUPPORTED.
    KVAPI_RESULT Attach(Device* device, bool exclusive) override;
    KVAPI_RESULT RefreshIoConfig() override;
    using InpChannel::SetIoConfig;
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0,
                             int64_t par1) override;
    KVAPI_RESULT CheckReadSize(const void* buffer, int bytes) override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT SetRxOption(int option) override;
    KVAPI_RESULT GetFifoLoad(int* load) override;
    KVAPI_RESULT GetFlags(int* flags, int* latched) override;
    KVAPI_RESULT GetMaxFifoSize(int* bytes) override;
    KVAPI_RESULT GetRxControl(int* state) override;
    KVAPI_RESULT GetRxMode(int* mode) override;
    KVAPI_RESULT GetStatus(int* packetSize, int* invalid, int* clock, int* lock, int* rateOk,
                           int* inversion) override;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    KVAPI_RESULT LedControl(int state) override;
    KVAPI_RESULT PolarityControl(int value) override;
    KVAPI_RESULT Read(uint8_t* buffer, int bytes) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetRxControl(int state) override;
    KVAPI_RESULT SetRxMode(int mode) override;
    KVAPI_RESULT GetSdiFrameFormat(bool* valid, int* code) override;
    /// Sizes in 32-bit words.
    KVAPI_RESULT GetSdiFrameSize(uint32_t* buffer, int* size, bool* complete) override;
    KVAPI_RESULT CheckSdiFrame(uint32_t* buffer, int newPos, int* count, bool* complete) override;

    // For the SDI frame reading and the tests.
    int CachedRxMode() const { return m_RxMode; }
    const IoConfigRecord& IoStdConfig() const { return m_IoStdConfig; }
    bool HasCarry() const { return m_FrameCarry != nullptr; }
    int CarryWords() const { return m_CarryWords; }

    /// The frame scan of compressed SDI over words [pos, n): the frame start (its first
    /// time-stamp word) and end (the next frame's marker), -1 when absent. A marker counts
    /// only with its h time-stamp words inside the data.
    static void ScanFrame(const uint32_t* words, int pos, int n, int h, bool continuing,
                          int* start, int* end);

protected:
    /// Time-stamp words before each frame (0, 1 or 2).
    int TimeStampWords() const;
    /// The validator's format flags for the receive mode and the port's video standard.
    uint32_t FrameFormat() const;
    bool SdiMode() const { return m_RxMode != -1 && (m_RxMode & KVAPI_RXMODE_SDI) != 0; }
    bool Compressed() const { return (m_RxMode & KVAPI_RXMODE_SDI_HUFFMAN) != 0; }
    uint32_t* Carry();

    bool m_Exclusive = false;
    IoConfigRecord m_IoDirConfig;
    IoConfigRecord m_IoStdConfig;
    int m_RxMode = -1;
    std::unique_ptr<uint32_t[]> m_FrameCarry;
    int m_CarryWords = 0;
    /// Words at the buffer start kept by the last check as possible time stamps of a frame
    /// whose marker has not been read yet.
    int m_PendingWords = 0;
    KvSdiUtility m_SdiUtility;
};

} // namespace Kvapi
