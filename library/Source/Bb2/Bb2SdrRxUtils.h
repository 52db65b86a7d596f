// What an SDR receiver port can do, from its three traits (RF frequencies, tuner bandwidths,
// I/Q sample rates), and the tuning plan for a set of demodulation parameters: the tuner
// standard and bandwidth the demodulation service programs, and the I/Q bandwidth, data
// type and sample rate of the sample path.
#pragma once

#include <cstdint>

#include "Bb2/KvBb2DescRecords.h"
#include "KvapiResult.h"

namespace Kvapi {

class KvBb2Description;
class KvDemodPars;

/// "RX_RFFREQ", "RX_BANDWIDTH" and "RX_SAMPLRATE" of a port.
struct SdrRxTraits
{
    KvBb2TraitValue m_RfFreq;
    KvBb2TraitValue m_Bandwidth;
    KvBb2TraitValue m_SampleRate;
};

struct SdrIqSettings
{
    int32_t m_IqBandwidth = 0;
    int32_t m_IqDataType = 0;
    int32_t m_IqSampleRate = 0;
};

struct SdrTunerSettings
{
    int32_t m_TunerStandard = 0;
    int32_t m_TunerBandwidth = 0;
};

/// KVAPI_E_NOT_SUPPORTED at the first trait the port lacks.
KVAPI_RESULT ReadSdrRxTraits(const KvBb2Description& description, int port, SdrRxTraits* traits);

class Bb2SdrRxUtils
{
public:
    explicit Bb2SdrRxUtils(const SdrRxTraits& traits) : m_Traits(traits) {}
    virtual ~Bb2SdrRxUtils() = default;

    bool IsFrequencySupported(int64_t frequency) const;
    bool IsBandwidthSupported(int bandwidth) const;
    bool IsSampleRateSupported(int rate) const;
    KVAPI_RESULT ChooseTunerBandwidth(int required, int* chosen) const;
    KVAPI_RESULT ChooseSampleRate(int required, int* chosen) const;
    /// The outputs are left as they are on a failure.
    KVAPI_RESULT MakeTuningPlan(const KvDemodPars& pars, SdrIqSettings* iq, SdrTunerSettings* tuner) const;

private:
    SdrRxTraits m_Traits;
};

} // namespace Kvapi
