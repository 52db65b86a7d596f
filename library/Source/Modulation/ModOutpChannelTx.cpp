// Transmit control of the modulator channel: the state machine between idle, hold and
// send, the start of modulation on the way to hold, and the choice between the port's own
// modulator and the software modulation engine.
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IModControl.h"
#include "Device/Kvu/Kvu742ModControl.h"
#include "KvModRecords.h"
#include "Modulation/ModOutpChannel.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

// Drives the hardware only and leaves m_TxControl alone, so StartModulation can force the port to
// idle in the middle of a transition.
KVAPI_RESULT ModOutpChannel::HwSetTxControl(int state)
{
    if (m_ModControl)
        return m_ModControl->SetTxControl(state, -1);
    return NonIpOutpChannel::SetTxControl(state);
}

// ApplyTxControl first moves the channel's own state, and the engine if there is one. The hardware
// is driven here only when the port's own modulator is in use, because on the engine path the
// engine has already made the change.
KVAPI_RESULT ModOutpChannel::SetTxControl(int state)
{
    if (state == m_TxControl)
        return KVAPI_OK;
    if (const KVAPI_RESULT r = ApplyTxControl(state); KvapiFailed(r))
        return r;
    if (m_ModPath == 1)
        return KVAPI_OK;
    // Flags are cleared before sending starts, so that what is read later belongs to this
    // transmission.
    if (state == 3)
        ClearFlags(-1);
    if (const KVAPI_RESULT r = HwSetTxControl(state); KvapiFailed(r))
        return r;
    // On the 5394, flags raised in the first 10 ms of sending are dropped too.
    if (state == 3 && m_Link.m_TypeNumber == 5394) {
        XpSleep(10);
        ClearFlags(-1);
    }
    return KVAPI_OK;
}

// Differs from SetTxControl at send: the state moves on, but the flags are kept and the hardware
// does not get the send command here.
KVAPI_RESULT ModOutpChannel::SetTxControlNoFlush(int state)
{
    if (state == m_TxControl)
        return KVAPI_OK;
    if (const KVAPI_RESULT r = ApplyTxControl(state); KvapiFailed(r))
        return r;
    if (m_ModPath == 1 || state == 3)
        return KVAPI_OK;
    return HwSetTxControl(state);
}

KVAPI_RESULT ModOutpChannel::GetTxControl(int* state)
{
    if (state == nullptr)
        return KVAPI_E_INVALID_ARG;
    *state = m_TxControl;
    return KVAPI_OK;
}

// States are 1 idle, 2 hold and 3 send. Idle and send are reached from each other through hold,
// one recursive step at a time. Each step stores its state only after its work succeeded, so if
// idle to send fails in the second step, the channel stays in hold.
KVAPI_RESULT ModOutpChannel::ApplyTxControl(int state)
{
    auto toIdle = [this] {
        m_TxControl = KVAPI_TXCTRL_IDLE;
        m_ModPath = 0;
    };
    switch (m_TxControl) {
    case 1:
        if (state == 3) {
            if (const KVAPI_RESULT r = ApplyTxControl(2); KvapiFailed(r))
                return r;
            return ApplyTxControl(3);
        }
        if (state == 2) {
            if (const KVAPI_RESULT r = StartModulation(); KvapiFailed(r))
                return r;
            m_TxControl = KVAPI_TXCTRL_HOLD;
            break;
        }
        m_TxControl = state;
        if (state == 1) {
            m_ModPath = 0;
            return KVAPI_OK;
        }
        break;
    case 3:
        if (state == 1) {
            // Going through hold lets the engine stop sending before it is closed.
            if (const KVAPI_RESULT r = ApplyTxControl(2); KvapiFailed(r))
                return r;
            return ApplyTxControl(1);
        }
        if (state == 2) {
            if (m_ModPath == 1)
                if (const KVAPI_RESULT r = m_SwMod.Hold(); KvapiFailed(r))
                    return r;
            // Item 0 is 1 in hold and goes back to 0 when sending starts.
            SetRfModeItem(0, 1);
            m_TxControl = KVAPI_TXCTRL_HOLD;
            break;
        }
        m_TxControl = state;
        break;
    case 2:
        if (state == 3) {
            // A test mode chosen before gives way to the signal.
            SetRfModeItem(0, 0);
            if (m_ModPath == 1)
                if (const KVAPI_RESULT r = m_SwMod.Send(); KvapiFailed(r))
                    return r;
            m_TxControl = KVAPI_TXCTRL_SEND;
            break;
        }
        if (state == 1) {
            // The engine must be closed before toIdle clears m_ModPath, since the path is what
            // tells that there is an engine to close.
            if (m_ModPath == 1)
                if (const KVAPI_RESULT r = m_SwMod.Close(); KvapiFailed(r))
                    return r;
            toIdle();
            return KVAPI_OK;
        }
        m_TxControl = state;
        break;
    default:
        m_TxControl = state;
        if (state == 1) {
            m_ModPath = 0;
            return KVAPI_OK;
        }
        break;
    }
    // A start has already set the path; this covers states stored without one. 1 stands for the
    // engine and 2 for the port's own modulator. The idle cases return earlier, so an idle channel
    // keeps path 0.
    if (m_ModPath == 0)
        m_ModPath = m_ModPars.UsesSwModEngine(KvFraction(-1, 1)) ? 1 : 2;
    return KVAPI_OK;
}

// Takes the channel from idle to hold. Settings are checked first, then the hardware is reset, SFN
// set up, the path chosen, and data path, filter, frequency, rate and level programmed. The caller
// stores the hold state only when all of this succeeds.
KVAPI_RESULT ModOutpChannel::StartModulation()
{
    ModParsData& d = m_ModPars.m_Data;
    if (!d.IsModTypeSet())
        return KVAPI_E_MODPARS_NOT_SET;
    if (!IsModTypeSupported() || d.NeedsMultiStreamPath())
        return KVAPI_E_MODTYPE_UNSUP;
    if (const KVAPI_RESULT r = m_ModPars.CheckMultiChannel(); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = d.CheckValidity(); KvapiFailed(r))
        return r;
    // The roll-off ability takes part in deciding who shapes the signal, so it must be known
    // before the library block is prepared.
    if (m_Kvu742 != nullptr) {
        m_ModPars.m_HwHasRollOff = m_Kvu742->HasRollOffFor(d.IsOfdmType());
        m_ModPars.m_HwIqFormats = 8;
    }
    if (m_ModPars.GetLibPars() == nullptr)
        return KVAPI_E_INVALID_MODPARS;
    KvFraction rate;
    if (const KVAPI_RESULT r = CheckSampleRate(rate); KvapiFailed(r))
        return r;
    if (m_Kvu742 != nullptr) {
        if (const KVAPI_RESULT r = m_Kvu742->SelectMode(d.IsOfdmType() ? 1 : 0, rate); KvapiFailed(r))
            return r;
        // Now that a mode is selected, its real abilities replace the expected ones set above.
        m_ModPars.m_HwHasRollOff = m_Kvu742->HasRollOff();
        m_IqCapable = m_Kvu742->IsMode2Or3();
        m_ModPars.m_HwIqFormats = m_Kvu742->GetModeParam();
        if (const KVAPI_RESULT r = m_Kvu742->SetSampleRate(&rate); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = LoadFilterTables(); KvapiFailed(r))
            return r;
    }
    // Several channels in one output cannot be combined with rate conversion. The error names the
    // kind of rate the modulation type is driven by.
    if (m_ModPars.NumChannels() > 1 && m_ModPars.NeedsRateConversion(KvFraction(-1, 1)))
        return d.HasSymbolRate() ? KVAPI_E_INVALID_SYMRATE : KVAPI_E_INVALID_SAMPRATE;

    const bool sfn = d.IsSfnEnabled();
    if (m_ModControl)
        m_ModControl->Reset(0);
    else if (Hal() != nullptr)
        Hal()->TxReset(Cap(CAP_TX_SFN) && sfn ? 1 : 0);
    // The port is put in idle directly after the reset, before SFN and the data path are set up.
    HwSetTxControl(1);
    // SFN is switched off and its flags cleared even when it is not wanted now, so that nothing
    // from an earlier run remains.
    if (Cap(CAP_TX_SFN)) {
        if (m_ModControl) {
            m_ModControl->SetSfnMode(0);
            m_ModControl->ClearSfnFlags(~0u);
        } else if (Hal() != nullptr) {
            Hal()->SetSfnMode(0);
            Hal()->ClearSfnFlags(-1);
        }
    }
    if (sfn) {
        // Except in mode 5, SFN needs the external RF clock and a synchronised GPS receiver. Both
        // low status bits must be set, so a status of 1 is refused with KVAPI_E_NO_GPSSYNC.
        if (!m_ModPars.IsSfnMode5()) {
            if (m_RfClkSel != IOCONFIG_RFCLKEXT)
                return KVAPI_E_NO_GPSCLKREF;
            int status = 0, errors = 0;
            if (GetDevice() == nullptr || KvapiFailed(GetDevice()->GetGpsStatus(&status, &errors)) ||
                (status & 3) != 3)
                return KVAPI_E_NO_GPSSYNC;
            if (!m_ModControl && Hal() != nullptr)
                if (const KVAPI_RESULT r = Hal()->SetSfnAllowedTimeDiff(d.m_SfnAllowedTimeDiff); KvapiFailed(r))
                    return r;
        }
        if (const KVAPI_RESULT r = ComputeSfnDelay(); KvapiFailed(r))
            return r;
        // The control object receives the actual mode, whereas the HAL is only told that SFN is
        // on.
        const KVAPI_RESULT r = m_ModControl ? m_ModControl->SetSfnMode(d.m_SfnMode)
                                            : Hal() != nullptr ? Hal()->SetSfnMode(1) : KVAPI_E_NOT_SUPPORTED;
        if (KvapiFailed(r))
            return r;
    }
    SetSnr(m_NoiseMode, m_Snr);

    // A path that is already set wins; from idle it is 0 and the stored settings decide.
    const bool engine = m_ModPath != 0 ? m_ModPath == 1 : m_ModPars.UsesSwModEngine(KvFraction(-1, 1));
    if (!engine) {
        m_HwFifo = true;
        if (const KVAPI_RESULT r = HwSetFifoSize(m_FifoSize); KvapiFailed(r))
            return r;
    } else {
        // On the engine path m_FifoSize is the size of the engine's FIFO. The hardware FIFO behind
        // it gets the size that GetFifoSize reports once m_HwFifo is cleared.
        m_HwFifo = false;
        int hwFifo = 0;
        if (const KVAPI_RESULT r = GetFifoSize(&hwFifo); KvapiFailed(r))
            return r;
        HwSetFifoSize(hwFifo);
        // The clock is created once and kept by the channel, because the engine receives only a
        // plain pointer to it.
        if (!m_Clock)
            m_Clock = std::make_unique<SwModDeviceClock>(GetDevice());
        if (const KVAPI_RESULT r = m_SwMod.Open(m_Clock.get(), m_ModControl ? nullptr : Hal(),
                                                m_ModControl.get(), &m_ModPars,
                                                m_Link.m_Category == 1, m_FifoSize, hwFifo);
            KvapiFailed(r))
            return r;
    }
    m_ModPars.SetHwDataPath(engine);
    KVAPI_RESULT r = ProgramDataPath();
    // From here on each step runs only if the ones before succeeded, and the failure is handled in
    // one place below.
    if (KvapiSucceeded(r))
        r = ProgramRollOffFilter();
    if (KvapiSucceeded(r) && m_HasSelIntpol && Hal() != nullptr) {
        const auto* iq = d.IsIqDirect() ? d.Rec<KvIqDirectPars>() : nullptr;
        const bool zero = (d.IsQamJ83() && !m_ModPars.NeedsLibModulation(KvFraction(-1, 1))) ||
                          (iq != nullptr && iq->m_IqMode == 2);
        r = Hal()->SelectIntpolFilter(zero ? 0 : 1);
    }
    if (KvapiSucceeded(r))
        r = ProgramRfFrequency(d.m_RfFreqHz);
    if (KvapiSucceeded(r)) {
        // The path is set before ApplyRates, which depends on it for the doubled clock and for
        // refreshing the engine.
        m_ModPath = engine ? 1 : 2;
        r = ApplyRates();
    }
    if (KvapiSucceeded(r))
        r = ApplyOutputLevel(true);
    SetRfModeItem(0, m_RfMode);
    SetRfModeItem(256, m_SpecInv);
    // A failed start must leave no open engine and no path, so that the next start chooses afresh.
    if (KvapiFailed(r)) {
        if (engine)
            m_SwMod.Abort();
        m_ModPath = 0;
        return r;
    }
    // The port's own modulator gets its transmit mode last, when everything else is in place. On
    // the engine path EnterHold takes this role.
    if (!engine) {
        if (m_ModControl)
            return m_ModControl->SetTxMode(d.m_TxMode, d.m_StuffMode);
        if (Hal() != nullptr)
            return Hal()->SetTxMode(d.m_TxMode, d.m_StuffMode);
        return KVAPI_OK;
    }
    if (const KVAPI_RESULT e = m_SwMod.EnterHold(); KvapiFailed(e)) {
        m_SwMod.Abort();
        m_ModPath = 0;
        return e;
    }
    return KVAPI_OK;
}

// Brings engine, state and hardware back to idle. A channel that is not attached has nothing to
// reset and reports success.
KVAPI_RESULT ModOutpChannel::Reset(int mode)
{
    if (!m_Attached)
        return KVAPI_OK;
    if (m_ModPath == 1)
        SetTxControl(KVAPI_TXCTRL_IDLE);
    // Catches an engine that is still open after the orderly way to idle, for instance because
    // that way failed.
    if (m_SwMod.IsOpen())
        m_SwMod.Abort();
    ClearFlags(-1);
    m_TxControl = KVAPI_TXCTRL_IDLE;
    m_ModPath = 0;
    KVAPI_RESULT first = KVAPI_OK;
    // Remembers the first error while the later steps still run, so a failing reset does not keep
    // the flags from being cleared.
    auto keep = [&first](KVAPI_RESULT r) {
        if (KvapiFailed(r) && KvapiSucceeded(first))
            first = r;
    };
    if (m_ModControl) {
        keep(m_ModControl->Reset(mode));
        keep(m_ModControl->SetTxControl(1, -1));
        keep(m_ModControl->ClearFlags(-1));
    } else if (Hal() != nullptr) {
        keep(Hal()->TxReset(mode));
        keep(Hal()->SetTxControl(KVAPI_TXCTRL_IDLE));
        keep(Hal()->TxClearFlags(-1));
    }
    return first;
}

KVAPI_RESULT ModOutpChannel::SetTxMode(int mode, int stuffing)
{
    // Only the low five bits select the mode, and any higher bits are stored along with it. 0x51
    // is accepted because its low bits give 17.
    switch (mode & 0x1F) {
    case 17: case 19: case 20: case 21: case 23: break;
    default: return KVAPI_E_INVALID_MODE;
    }
    if (!IsIdle())
        return KVAPI_E_NOT_IDLE;
    // Stored only; StartModulation writes it to the hardware.
    m_ModPars.m_Data.m_TxMode = mode;
    m_ModPars.m_Data.m_StuffMode = stuffing;
    return KVAPI_OK;
}

KVAPI_RESULT ModOutpChannel::GetTxMode(int* mode, int* stuffing)
{
    if (mode == nullptr || stuffing == nullptr)
        return KVAPI_E_INVALID_ARG;
    *mode = m_ModPars.m_Data.m_TxMode;
    *stuffing = m_ModPars.m_Data.m_StuffMode;
    return KVAPI_OK;
}

} // namespace Kvapi
