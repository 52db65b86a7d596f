// The carrier-ID receiver: finds carrier-ID transmitters in the I/Q samples of a device
// port or of an application callback, follows each with a demodulator and reports
// findings and frames as events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "HwFunctionDescriptor.h"
#include "KvCidEvents.h"
#include "KvapiResult.h"

namespace Kvapi {

class CidReceiver;
class KvDevice;

/// Fills up to size bytes of 16-bit I/Q pairs and sets delivered to the bytes written:
/// 0 waits, a count that is not whole pairs is ignored.
using KvCidSampleCallback = std::function<void(uint8_t* buffer, int size, int& delivered)>;

/// KvCidDemodStatus::m_State.
enum : int32_t {
    KVAPI_CID_DEMOD_ACQUIRING = 0,  ///< acquiring the signal
    KVAPI_CID_DEMOD_SYNCING = 1,    ///< looking for the frame start
    KVAPI_CID_DEMOD_FRAMES = 2,     ///< frames are delivered
    KVAPI_CID_DEMOD_STOPPED = 3,    ///< not running
};

/// KvCidDemodStatus::m_Quality.
enum : int32_t {
    KVAPI_CID_QUALITY_GOOD = 0,       ///< a steady signal
    KVAPI_CID_QUALITY_UNSTEADY = 1,   ///< the tracking steps more than 2 on average
    KVAPI_CID_QUALITY_NO_SIGNAL = 2,  ///< no level, or -24 dB or less
};

struct KvCidDemodStatus
{
    int32_t m_State = KVAPI_CID_DEMOD_STOPPED;       ///< KVAPI_CID_DEMOD_
    double m_Frequency = 0.0;
    int32_t m_ChipRate = 0;
    double m_MeanStep = 0.0;
    int32_t m_Quality = KVAPI_CID_QUALITY_NO_SIGNAL;  ///< KVAPI_CID_QUALITY_
    double m_Level = 0.0;                             ///< dB
    double m_LevelPlus24 = 0.0;                       ///< m_Level + 24 dB
};

struct KvCidSpectrum
{
    std::vector<float> m_Values;  ///< dB
    float m_StartFrequency = 0.0f;
    float m_StopFrequency = 0.0f;
    float m_Step = 0.0f;
};

/// One application thread at a time. StartDemod and StopDemod throw std::out_of_range
/// ("map::at") for a signal id that was never found.
class KvCidReceiver
{
public:
    KvCidReceiver();
    ~KvCidReceiver();
    KvCidReceiver(KvCidReceiver&& other) noexcept;
    KvCidReceiver& operator=(KvCidReceiver&& other) noexcept;
    KvCidReceiver(const KvCidReceiver&) = delete;
    KvCidReceiver& operator=(const KvCidReceiver&) = delete;

    /// A receive port with "RX_CID"; exclusive access is required.
    KVAPI_RESULT Attach(KvDevice* device, int port, bool exclusive);
    /// Samples from callback at 1,792,000, 5,000,000 or 25,000,000 per second; the device
    /// vouches for the capability.
    KVAPI_RESULT Attach(KvDevice* device, KvCidSampleCallback callback, int sampleRate);
    KVAPI_RESULT Detach();

    KVAPI_RESULT StartAcquisition(int64_t frequency = 0);
    KVAPI_RESULT StopAcquisition();
    KVAPI_RESULT GetAcquisitionProgress(int& percent);
    KVAPI_RESULT GetSignals(std::vector<int>& ids);
    KVAPI_RESULT StartDemod(int id);
    KVAPI_RESULT StopDemod(int id);
    KVAPI_RESULT GetDemodStatus(int id, KvCidDemodStatus& status);
    KVAPI_RESULT GetDemodulators(std::vector<int>& ids);
    KVAPI_RESULT GetSpectrum(int id, bool& available, KvCidSpectrum& spectrum);

    KvCidEventQueue* Events() { return m_Events.get(); }
    const HwFunctionDescriptor& Descriptor() const { return m_Descriptor; }
    bool IsAttached() const { return m_Impl != nullptr; }

private:
    void Release();

    HwFunctionDescriptor m_Descriptor{};
    std::unique_ptr<KvCidEventQueue> m_Events;
    std::unique_ptr<CidReceiver> m_Impl;
    bool m_External = false;
    bool m_Second = false;
    int32_t m_Usage = -1;  // usage guard: -1 until a device attach, 0 attached to a port
};

} // namespace Kvapi
