// The output channel of a phase-noise generator port: sample data written like any non-IP
// output, and a rational sample rate checked against the port's limits and, on the 5394
// generator design, programmed into the rate NCO from the device's sample clock.
#pragma once

#include <cstdint>

#include "Channel/Base/NonIpOutpChannel.h"
#include "KvFraction.h"
#include "Modulation/ModChannelCreate.h"

namespace Kvapi {

class PhaseNoiseChannel : public NonIpOutpChannel
{
public:
    explicit PhaseNoiseChannel(int port) : NonIpOutpChannel(port) {}

    KVAPI_RESULT Attach(Device* device) override;
    using NonIpOutpChannel::GetTsRateBps;
    using NonIpOutpChannel::SetTsRateBps;
    KVAPI_RESULT GetTsRateBps(int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetTxMode(int*, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetSampleRate(const KvFraction& rate) override;
    KVAPI_RESULT SetTsRateBps(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetTsRateRatio(int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetTxControl(int state) override;
    KVAPI_RESULT SetTxPolarity(int) override { return KVAPI_E_NOT_SUPPORTED; }
    using NonIpOutpChannel::Write;
    KVAPI_RESULT Write(const uint8_t* data, int bytes) override;
    KVAPI_RESULT GetModLimit(int id, int* value) override;

    int SymSampGen() const { return m_SymSampGen; }
    int ClockMhz() const { return m_ClockMhz; }
    KvFraction SampleRate() const { return m_SampleRate; }

protected:
    KVAPI_RESULT ApplySampleRate();
    KVAPI_RESULT ProgramRateNco(KvFraction r);
    KVAPI_RESULT CheckSampleClock();

    int32_t m_SymSampGen = 0;
    int32_t m_ClockMhz = -1;
    int32_t m_SampRateSrcMax = 0;
    int32_t m_SampRateSrcMin = 0;
    KvFraction m_SampleRate{0, 1};
};

} // namespace Kvapi
