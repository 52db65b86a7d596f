// Feeds the carrier-ID sample buffer at 1,792,000 complex samples per second: from an input
// channel on a device port, or from an application callback at 1,792,000, 5,000,000 or
// 25,000,000 samples per second (decimated by 5 and resampled).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Demod/PolyphaseDecimator.h"
#include "Demod/RationalResampler.h"
#include "KvCidReceiver.h"
#include "KvapiResult.h"

namespace Kvapi {

class CidEventQueue;
class CidSampleBuffer;
class KvDevice;
class KvInpChannel;

class CidSampleInput
{
public:
    static constexpr int kIntermediateRate = 5000000;
    static constexpr int kHighRate = 25000000;
    static constexpr int kOutputRate = 1792000;
    static constexpr int kReadBytes = 5 * 16384;  // 20,480 I/Q pairs
    static constexpr int kWorkFloats = 5 * 16384 / 2;
    static constexpr int kCidInputPriority = 5;  // Xp level of the input thread

    CidSampleInput();
    ~CidSampleInput();
    CidSampleInput(const CidSampleInput&) = delete;
    CidSampleInput& operator=(const CidSampleInput&) = delete;

    KVAPI_RESULT ConfigureDevice(KvDevice* device, int port, bool exclusive, CidSampleBuffer* buffer,
                                 CidEventQueue* queue);
    KVAPI_RESULT ConfigureExternal(KvCidSampleCallback callback, int rate, CidSampleBuffer* buffer);
    KVAPI_RESULT Start();
    KVAPI_RESULT Stop();
    KVAPI_RESULT DetachChannel();

    void SetTuningFrequency(int64_t hz) { m_TuningFrequency = hz; }
    bool Running() const { return m_Thread.joinable(); }
    bool External() const { return m_External; }
    /// Converts one delivery of n I/Q pairs into the buffer (the thread's step).
    void Convert(const int16_t* pairs, int n);

private:
    void Run();
    bool SleepUnlessStopped(int ms);

    bool m_External = false;
    int64_t m_TuningFrequency = 0;
    int m_InputRate = 0;
    std::unique_ptr<KvInpChannel> m_Channel;
    KvCidSampleCallback m_Callback;
    CidEventQueue* m_Queue = nullptr;
    RationalResampler m_Resampler;
    PolyphaseDecimator m_Decimator;
    int m_M = kHighRate / kIntermediateRate;
    std::vector<uint8_t> m_Bytes;
    std::vector<int16_t> m_Pairs;
    std::vector<std::complex<float>> m_Work;
    std::vector<int16_t> m_Carry;  // pairs short of a whole decimation step
    std::atomic<bool> m_Stop{true};
    std::thread m_Thread;
    CidSampleBuffer* m_Buffer = nullptr;
};

} // namespace Kvapi
