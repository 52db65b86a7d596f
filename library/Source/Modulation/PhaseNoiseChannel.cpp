/*
 * Runs an output channel whose sample rate is set as a ratio to the hardware's sample clock.
 * Attach reads the generator type and the rate limits. SetSampleRate only stores the rate while
 * the channel is idle; leaving idle through SetTxControl checks and programs it. Write compares
 * the clock with the one last used and programs the rate again if it changed.
 */
#include "Modulation/PhaseNoiseChannel.h"

#include <new>

#include "Device/Core/Device.h"
#include "Device/Core/DevicePortLimits.h"
#include "Device/Hal/IKvHal.h"

namespace Kvapi {

OutpChannel* CreatePhaseNoiseChannel(int port) { return new (std::nothrow) PhaseNoiseChannel(port); }

KVAPI_RESULT PhaseNoiseChannel::Attach(Device* device)
{
    if (const KVAPI_RESULT r = NonIpOutpChannel::Attach(device); KvapiFailed(r))
        return r;
    IKvHal* hal = Hal();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    m_SampleRate = KvFraction(-1, 1);
    int64_t v = 0;
    if (const KVAPI_RESULT r = hal->GetPropertyValue("MOD_HW_SYM_SAMP_GEN", KvHalPropKey{Port(), -1, -1, 0, 0, -1},
                                                     PROP_INT, &v);
        KvapiFailed(r))
        return r;
    m_SymSampGen = int32_t(uint32_t(uint64_t(v)));
    // Matches no real clock, so the first comparison in CheckSampleClock leads to programming.
    m_ClockMhz = -1;
    if (const KVAPI_RESULT r = GetModLimit(15, &m_SampRateSrcMax); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = GetModLimit(16, &m_SampRateSrcMin); KvapiFailed(r))
        return r;
    return hal->SetTxOutputEnable(0);
}

KVAPI_RESULT PhaseNoiseChannel::GetModLimit(int id, int* value)
{
    return GetPhaseNoiseSampleRateLimits(Hal(), Port(), id, value);
}

KVAPI_RESULT PhaseNoiseChannel::ApplySampleRate()
{
    // A rate over 0 is no rate.
    if (m_SampleRate.m_den == 0)
        return KVAPI_E_INVALID_SAMPRATE;
    const KvFraction r = m_SampleRate.Normalized();
    if (r > KvFraction(m_SampRateSrcMax, 1) || r < KvFraction(m_SampRateSrcMin, 1))
        return KVAPI_E_INVALID_SAMPRATE;
    return ProgramRateNco(r);
}

KVAPI_RESULT PhaseNoiseChannel::ProgramRateNco(KvFraction r)
{
    // Other generators have no rate to program here, which counts as success.
    if (m_SymSampGen != 5394)
        return KVAPI_OK;
    IKvHal* hal = Hal();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    r.LimitPrecision(32);
    int mhz = 0;
    if (const KVAPI_RESULT res = hal->GetSampleClockMhz(&mhz); KvapiFailed(res))
        return res;
    if (mhz <= 0)
        return KVAPI_E_DEV_DRIVER;
    m_ClockMhz = mhz;
    // The rate word is rate / clock * 16 * 2^31, split into a whole part and a fraction. 10 MHz on
    // a 100 MHz clock gives 3435973836.8, so i = 3435973836 and f = 4/5. The whole part fits 32
    // bits only while the rate is below an eighth of the clock.
    KvFraction q = r / KvFraction(int64_t(mhz) * 1000000, 1);
    q = (KvFraction(16, 1) * q).Normalized();
    q.LimitPrecision(32);
    q = (q * KvFraction(int64_t(0x80000000), 1)).Normalized();
    if (q.m_den == 0)
        return KVAPI_E_INVALID_SAMPRATE;
    const int64_t i = q.m_num / q.m_den;
    KvFraction f = (q - KvFraction(i, 1)).Normalized();
    f.LimitPrecision(32);
    const KVAPI_RESULT res =
        hal->SetRateNco(0, uint32_t(uint64_t(i)), uint32_t(uint64_t(f.m_num)), uint32_t(uint64_t(f.m_den)));
    return KvapiFailed(res) ? res : KVAPI_OK;
}

KVAPI_RESULT PhaseNoiseChannel::CheckSampleClock()
{
    int mhz = 0;
    if (const KVAPI_RESULT r = Hal()->GetSampleClockMhz(&mhz); KvapiFailed(r))
        return r;
    if (mhz == m_ClockMhz)
        return KVAPI_OK;
    return ApplySampleRate();
}

KVAPI_RESULT PhaseNoiseChannel::SetSampleRate(const KvFraction& rate)
{
    m_SampleRate = rate;
    // While idle the rate is not checked, so a bad one is reported only on leaving idle.
    if (m_TxControl == KVAPI_TXCTRL_IDLE)
        return KVAPI_OK;
    const KVAPI_RESULT r = ApplySampleRate();
    return KvapiFailed(r) ? r : KVAPI_OK;
}

KVAPI_RESULT PhaseNoiseChannel::SetTxControl(int state)
{
    IKvHal* hal = Hal();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // Sending from idle goes through hold first, so that the rate is programmed before the output
    // is enabled.
    if (state == 3 && m_TxControl == KVAPI_TXCTRL_IDLE) {
        if (const KVAPI_RESULT r = SetTxControl(KVAPI_TXCTRL_HOLD); KvapiFailed(r))
            return r;
        if (m_TxControl == KVAPI_TXCTRL_IDLE)
            if (const KVAPI_RESULT r = SetTxControl(KVAPI_TXCTRL_HOLD); KvapiFailed(r))
                return r;
    }
    // Done before the hardware changes state, so a refused rate leaves the channel idle.
    if (state == 2 && m_TxControl == KVAPI_TXCTRL_IDLE)
        if (const KVAPI_RESULT r = ApplySampleRate(); KvapiFailed(r))
            return r;
    if (const KVAPI_RESULT r = hal->SetTxOutputEnable(state == 3 ? 1 : 0); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = hal->SetTxControl(state); KvapiFailed(r))
        return r;
    // Stored only after both hardware calls succeeded; on an error the earlier state stands.
    m_TxControl = state;
    return KVAPI_OK;
}

KVAPI_RESULT PhaseNoiseChannel::Write(const uint8_t* data, int bytes)
{
    if (m_SymSampGen == 5394 && Hal() != nullptr)
        if (const KVAPI_RESULT r = CheckSampleClock(); KvapiFailed(r))
            return r;
    return NonIpOutpChannel::Write(data, bytes);
}

} // namespace Kvapi
