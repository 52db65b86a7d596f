// SFN timing of the 5807 I/Q modulator control: status latch and compare, and the transmit
// delay, computed in exact fractions in picoseconds against the 250 MHz clock and programmed
// as a coarse delay in 4 ns steps with an NCO phase offset.
#include <array>
#include <cmath>

#include "Device/Dac/IqModChannel.h"
#include "Device/Dac/IqModSteps.h"
#include "Proxy/Iq/KvProxyIQSYNC.h"
#include "Proxy/Iq/KvProxyIQUP.h"

namespace Kvapi {

namespace {

constexpr int64_t kSfnFixedLatencyPs = 516210;
// The mode in which the caller asks for a delay in ns and a minimum applies; other modes
// compensate the whole latency instead.
constexpr int kSfnModeMinDelay = 5;

// Floor and ceiling of n / d for d > 0.
int64_t SfnFloorDiv(int64_t n, int64_t d)
{
    // Division in C++ truncates towards zero, so negative values are rounded by hand: -7 / 4
    // becomes -((7 + 3) / 4) = -2, not -1.
    return n >= 0 ? n / d : -((-n + d - 1) / d);
}

int64_t SfnCeilDiv(int64_t n, int64_t d)
{
    return -SfnFloorDiv(-n, d);
}

KvFraction SfnFloor(const KvFraction& x)
{
    // SfnFloorDiv needs a positive denominator, hence the reduced form; 7/2 gives 3 and -7/2 gives
    // -4.
    const KvFraction r = x.Normalized();
    return KvFraction(SfnFloorDiv(r.m_num, r.m_den));
}

} // namespace

// Rate and n must not be zero; ComputeSfnDelays checks both. With 62.5 MHz and v / n = 1/2, C is
// 4, A is 15.96875 and S is 20.5. The fractions add up to more than 1, so the carry is 1 and F is
// 15.46875 clocks, or 61875 ps.
int64_t IqModChannel::SfnFilterDelayPs(const KvFraction& rate, int64_t v, int64_t n)
{
    const KvFraction c = KvFraction(250000000) / rate;
    const KvFraction s = KvFraction(17) + c - KvFraction(v, n);
    // F = (511 / 128) C + frac(S) - 1. Its whole part is found exactly; the sum of the two
    // fractions would not fit 64 bits, so the fraction of F is added as a double.
    const KvFraction a = KvFraction(511, 128) * c;
    const KvFraction fracA = a - SfnFloor(a);
    const KvFraction fracS = s - SfnFloor(s);
    const int64_t carry = fracA < KvFraction(1) - fracS ? 0 : 1;
    const int64_t whole = SfnFloor(a).m_num + carry - 1;
    const double fraction = fracA.ToDouble() + fracS.ToDouble() - double(carry);
    return int64_t(std::round((double(whole) + fraction) * 4000.0));
}

// The filter latency depends on the NCO phase and the phase on the total latency, so the sum is
// worked out twice. The first pass starts from v = 1 and gives the phase; the second uses that
// phase and gives the final coarse delay.
KVAPI_RESULT IqModChannel::ComputeSfnDelays(int mode, const KvFraction& rate, int extraNs,
                                            int requestedNs, IqModSfnDelays& out)
{
    out = {};
    // A rate of 0 (nothing set yet), a negative one or one whose NCO increment does not
    // fit 32 bits would divide by zero or wrap below.
    const KvFraction r = rate.Normalized();
    if (r.m_den == 0 || r.m_num <= 0 || !(r < KvFraction(250000000)))
        return KVAPI_E_INVALID_RATE;
    // At 125 MHz this is 2^31. A very low rate gives 0, which would be the divisor of v / n in the
    // filter delay.
    const int64_t n = ComputeNcoIncrement(r, true).m_Integer;
    if (n == 0)
        return KVAPI_E_INVALID_RATE;
    if (m_DacCtrl == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    int dac = 0;
    IQMOD_STEP(m_DacCtrl->GetLatencyPs(dac));
    // An override of 0 or more replaces all three fixed parts, while the DAC latency is still
    // added below. Negative means no override.
    int64_t fixed = m_SfnHwDelay + kSfnFixedLatencyPs + m_SfnFwDelay;
    if (m_SfnDelayOverride >= 0)
        fixed = m_SfnDelayOverride;
    // The duration of 114 samples in ps: 912000 at 125 MHz.
    const KvFraction samples = KvFraction(114000000000000LL) / r;

    int64_t v = 1;
    for (int pass = 0; pass < 2; ++pass) {
        const KvFraction sum = KvFraction(int64_t(dac) + fixed + SfnFilterDelayPs(r, v, n) +
                                          1000 * int64_t(extraNs)) +
                               samples;
        if (sum.m_den == 0)
            return KVAPI_E_INVALID_RATE;  // a rate too fine for exact 64-bit fractions
        const int64_t total = sum.Round();
        int64_t y = -total;
        if (mode == kSfnModeMinDelay) {
            // The latency rounded up to whole ns plus a margin of 20: 1430500 ps gives 1451 ns. A
            // request of 0 or less only asks for this minimum and ends here.
            out.m_MinNs = SfnCeilDiv(total, 1000) + 20;
            if (requestedNs <= 0) {
                out.m_CoarseNs = 0;
                out.m_Phase = 0;
                return KVAPI_OK;
            }
            y = 1000 * int64_t(requestedNs) - total;
        }
        // Rounding up leaves a remainder above -4000 and up to 0 ps, which the phase makes up.
        // With y = -1430500 the coarse delay is -1428 ns and the remainder -2500 ps; for n = 2^31
        // that is a phase of 1342177280, or 0.625 n.
        out.m_CoarseNs = 4 * SfnCeilDiv(y, 4000);
        const int64_t rem = y - 1000 * out.m_CoarseNs;
        // rem x N x 250 MHz / 10^12 ps
        const int64_t w = SfnFloorDiv(rem * n, 4000);
        if (pass == 0) {
            out.m_Phase = w < 0 ? uint32_t(-w) : 1;
            v = -w;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::SetSfnDelayOverride(int64_t delay, int64_t& fixed)
{
    // Reports the built-in sum in ps whatever override is set, so it can serve as the base for
    // one.
    fixed = m_SfnHwDelay + kSfnFixedLatencyPs + m_SfnFwDelay;
    m_SfnDelayOverride = delay;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::SetSfnParams(int mode, const KvFraction* rate, int delayNs)
{
    if (rate == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Only stores the values; nothing reaches the hardware before ApplySfnDelay.
    m_SfnMode = mode;
    m_SfnDelay = delayNs;
    m_SfnRate = rate->Normalized();
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::SetSfnMode(int mode)
{
    if (m_IqSync == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // Does not touch m_SfnMode, which comes from SetSfnParams, so both calls are needed to keep
    // the hardware and the computation in step.
    return m_IqSync->SetSfnMode(mode == 0 ? 0 : mode == kSfnModeMinDelay ? 2 : 1);
}

KVAPI_RESULT IqModChannel::SetSfnTimeOffset(int value)
{
    if (m_IqSync == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    return m_IqSync->SetTimeOffset(value);
}

KVAPI_RESULT IqModChannel::GetSfnMinDelay(const KvFraction* rate, int& ns)
{
    if (rate == nullptr)
        return KVAPI_E_INVALID_ARG;
    IqModSfnDelays d;
    IQMOD_STEP(ComputeSfnDelays(kSfnModeMinDelay, *rate, 0, 0, d));
    ns = int(d.m_MinNs);
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::ApplySfnDelay(int extraNs)
{
    if (m_IqSync == nullptr || m_IqUp == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    const int mode = m_SfnMode;
    const KvFraction rate = m_SfnRate;
    IqModSfnDelays d;
    // Without a requested delay the minimum is computed and kept in m_SfnDelay, and later calls
    // reuse it until SetSfnParams stores a new one.
    if (mode == kSfnModeMinDelay && m_SfnDelay <= 0) {
        IQMOD_STEP(ComputeSfnDelays(kSfnModeMinDelay, rate, extraNs, m_SfnDelay, d));
        m_SfnDelay = int(d.m_MinNs);
    }
    IQMOD_STEP(ComputeSfnDelays(mode, rate, extraNs, m_SfnDelay, d));
    // A delay below the minimum is refused before any register is written.
    if (mode == kSfnModeMinDelay && m_SfnDelay < d.m_MinNs)
        return KVAPI_E_INVALID_DELAY;
    IQMOD_STEP(m_IqSync->SetCoarseDelay(int32_t(d.m_CoarseNs)));
    int upMode = 0;
    // The up-sampler is held in mode 0 while its phase offset changes and then gets its former
    // mode back.
    IQMOD_STEP(m_IqUp->GetOperationalMode(&upMode));
    IQMOD_STEP(m_IqUp->SetOperationalMode(0));
    IQMOD_STEP(m_IqUp->SetPhaseOffset(int32_t(d.m_Phase)));
    IQMOD_STEP(m_IqUp->SetOperationalMode(upMode));
    // The undoubled increment stays below 2^31 for rates under 250 MHz and so fits int32_t; 125
    // MHz gives 2^30.
    const IqModNcoIncrement inc = ComputeNcoIncrement(rate, false);
    return m_IqSync->SetRateIncrement({int32_t(inc.m_Integer), int32_t(inc.m_FracNum), int32_t(inc.m_FracDen)});
}

// Clears nothing in the hardware: the current status words become the references that GetSfnStatus
// compares with.
KVAPI_RESULT IqModChannel::ClearSfnFlags(unsigned flags)
{
    if (m_IqSync == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    int state = 0;
    std::array<int32_t, 3> w{};
    IQMOD_STEP(m_IqSync->GetStatus(&state, &w));
    if (flags & 0x1)
        m_SfnRef1 = w[1];
    if (flags & 0x2)
        m_SfnRef2 = w[2];
    if (flags & 0x80)
        m_SfnRef80 = w[0];
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::GetSfnStatus(int& inSync, int& errors)
{
    inSync = 0;
    errors = 0;
    if (m_IqSync == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    int state = 0;
    std::array<int32_t, 3> w{};
    IQMOD_STEP(m_IqSync->GetStatus(&state, &w));
    // The mode with a requested delay ignores the first two words. Any difference counts as an
    // error, and it stays reported until ClearSfnFlags takes a new reference or the word returns
    // to the old one.
    if (m_SfnMode != kSfnModeMinDelay) {
        if (w[1] != m_SfnRef1)
            errors |= 0x1;
        if (w[2] != m_SfnRef2)
            errors |= 0x2;
    }
    if (w[0] != m_SfnRef80)
        errors |= 0x80;
    inSync = state == KvProxyIQSYNC::StateSynchronised && errors == 0 ? 1 : 0;
    return KVAPI_OK;
}

} // namespace Kvapi
