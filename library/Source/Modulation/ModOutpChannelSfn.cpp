// SFN operations, the SFN delay at start and the limit and status queries of the
// modulator channel.
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IModControl.h"
#include "Device/Kvu/Kvu742ModControl.h"
#include "Modulation/ModOutpChannel.h"

namespace Kvapi {

// Shared entry check of the SFN queries that make sense only with SFN switched on. It tells a port
// without SFN apart from one where SFN is merely disabled.
KVAPI_RESULT ModOutpChannel::SfnOnChecks() const
{
    if (!Cap(CAP_TX_SFN))
        return KVAPI_E_SFN_NOT_SUPPORTED;
    if (!m_ModPars.m_Data.IsSfnEnabled())
        return KVAPI_E_SFN_DISABLED;
    return KVAPI_OK;
}

// The values are only stored here. StartModulation hands them to the hardware, which is why the
// channel must be idle.
KVAPI_RESULT ModOutpChannel::SetSfnControl(int mode, int offset)
{
    if (!Cap(CAP_TX_SFN))
        return KVAPI_E_NOT_SUPPORTED;
    if (!IsIdle())
        return KVAPI_E_NOT_IDLE;
    return m_ModPars.SetSfnControl(mode, offset);
}

// Reads the stored settings, so it works in any state and also while SFN is disabled.
KVAPI_RESULT ModOutpChannel::GetSfnControl(int* mode, int* offset)
{
    if (!Cap(CAP_TX_SFN))
        return KVAPI_E_NOT_SUPPORTED;
    if (mode == nullptr || offset == nullptr)
        return KVAPI_E_INVALID_ARG;
    m_ModPars.GetSfnControl(mode, offset);
    return KVAPI_OK;
}

KVAPI_RESULT ModOutpChannel::SetSfnAllowedTimeDiff(int value)
{
    if (!Cap(CAP_TX_SFN))
        return KVAPI_E_NOT_SUPPORTED;
    if (!IsIdle())
        return KVAPI_E_NOT_IDLE;
    return m_ModPars.SetSfnAllowedTimeDiff(value);
}

KVAPI_RESULT ModOutpChannel::GetSfnTimeDiff(int* value)
{
    if (const KVAPI_RESULT r = SfnOnChecks(); KvapiFailed(r))
        return r;
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Mode 5 runs without the GPS checks in StartModulation, and no time difference is offered for
    // it.
    if (m_ModPars.IsSfnMode5())
        return KVAPI_E_NOT_SUPPORTED;
    if (m_ModControl)
        return m_ModControl->Reserved40(*value);
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return Hal()->GetSfnTimeDiff(value);
}

// Only a control object can answer this. SFN need not be enabled, so the minimum delay can be
// asked before a mode is chosen.
KVAPI_RESULT ModOutpChannel::GetSfnInfo(const KvFraction& time, int* value)
{
    if (!Cap(CAP_TX_SFN))
        return KVAPI_E_SFN_NOT_SUPPORTED;
    if (!m_ModControl)
        return KVAPI_E_NOT_SUPPORTED;
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_ModControl->GetSfnMinDelay(&time, *value);
}

KVAPI_RESULT ModOutpChannel::GetSfnDelay(int* delay)
{
    if (const KVAPI_RESULT r = SfnOnChecks(); KvapiFailed(r))
        return r;
    if (delay == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The delay is worked out on the way to hold, so an idle channel has no valid one.
    if (IsIdle())
        return KVAPI_E_IDLE;
    // On the engine path the engine knows the delay; otherwise the value left by ComputeSfnDelay
    // is returned.
    if (m_ModPath == 1)
        return m_SwMod.GetSfnDelay(*delay);
    *delay = m_ModPars.m_SfnModDelay;
    return KVAPI_OK;
}

// Flags of the engine and the hardware are joined with OR, so a bit raised by either one shows.
// Engine status 1 and hardware status 4 give 5. When a query fails, both results stay 0.
KVAPI_RESULT ModOutpChannel::GetSfnStatus(int* status, int* errors)
{
    if (const KVAPI_RESULT r = SfnOnChecks(); KvapiFailed(r))
        return r;
    if (status == nullptr || errors == nullptr)
        return KVAPI_E_INVALID_ARG;
    *status = 0;
    *errors = 0;
    int s = 0, e = 0;
    if (m_ModPath == 1) {
        if (const KVAPI_RESULT r = m_SwMod.GetSfnFlags(s, e); KvapiFailed(r))
            return r;
    }
    int hs = 0, he = 0;
    KVAPI_RESULT r = KVAPI_OK;
    if (m_ModControl)
        r = m_ModControl->GetSfnStatus(hs, he);
    else if (Hal() != nullptr)
        r = Hal()->GetSfnStatus(&hs, &he);
    if (KvapiFailed(r))
        return r;
    *status = s | hs;
    *errors = e | he;
    return KVAPI_OK;
}

// Both sources that GetSfnStatus joins must be cleared, or an old flag would show up again. The
// engine goes first, and its failure leaves the hardware flags as they are.
KVAPI_RESULT ModOutpChannel::ClearSfnFlags()
{
    if (const KVAPI_RESULT r = SfnOnChecks(); KvapiFailed(r))
        return r;
    if (m_ModPath == 1)
        if (const KVAPI_RESULT r = m_SwMod.ClearSfnFlags(); KvapiFailed(r))
            return r;
    if (m_ModControl)
        return m_ModControl->ClearSfnFlags(~0u);
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    const KVAPI_RESULT r = Hal()->ClearSfnFlags(-1);
    return KvapiFailed(r) ? r : KVAPI_OK;
}

// StartModulation calls this before SFN is switched on. Kind 5 gets a computed delay; kind 7
// passes rate, mode and offset to the control object and records a delay of 0. A failure leaves
// the previously recorded delay in place.
KVAPI_RESULT ModOutpChannel::ComputeSfnDelay()
{
    const ModParsData& d = m_ModPars.m_Data;
    int delay = 0;
    if (m_RfPllKind == 5) {
        int c = 0;
        if (const KVAPI_RESULT r = m_Ad9129.GetDacClockMhz(c); KvapiFailed(r))
            return r;
        KvFraction rate;
        if (const KVAPI_RESULT r = CheckSampleRate(rate); KvapiFailed(r))
            return r;
        // A rate of 0 or none, or a DAC clock below 8 MHz, gives no delay to divide by.
        const KvFraction n = rate.Normalized();
        if (n.m_den == 0 || n.m_num <= 0 || c / 8 <= 0)
            return KVAPI_E_INVALID_RATE;
        // The sum is kept in fractions and rounded once at the end. With a DAC clock of 2400 MHz
        // and a rate of 10000000 the terms are 41, 67000 / 300 = 223.33, 12300 and 50, so the
        // delay is 12614.
        const KvFraction sum = KvFraction(41, 1) + KvFraction(67000, c / 8) +
                               KvFraction(123000000000LL, 1) / n + KvFraction(500000000, 1) / n;
        if (sum.m_den == 0)
            return KVAPI_E_INVALID_RATE;
        delay = int(sum.Round());
    } else if (m_RfPllKind == 7 && m_ModControl) {
        KvFraction rate;
        if (const KVAPI_RESULT r = CheckSampleRate(rate); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = m_ModControl->SetSfnParams(d.m_SfnMode, &rate, d.m_SfnTimeOffset);
            KvapiFailed(r))
            return r;
        // The reset for modes 2 and 5 comes after the new parameters have been set.
        if (d.m_SfnMode == 2 || d.m_SfnMode == 5)
            if (const KVAPI_RESULT r = m_ModControl->Reset(0); KvapiFailed(r))
                return r;
    } else {
        // Any other synthesiser kind has no delay calculation, so starting with SFN fails on such
        // a channel.
        return KVAPI_E_INTERNAL;
    }
    m_ModPars.m_SfnModDelay = delay;
    return KVAPI_OK;
}

// With a 742 the answer is its roll-off ability for the OFDM case, the same question
// StartModulation asks for OFDM types. Without one it is the stored IQ ability.
bool ModOutpChannel::GetModHwStatus() const
{
    if (m_Kvu742 != nullptr)
        return m_Kvu742->HasRollOffFor(true);
    return m_IqCapable;
}

} // namespace Kvapi
