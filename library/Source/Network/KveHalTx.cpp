// Output-channel operations of a network device's HAL.
#include <cstring>

#include "KvapiIpPars.h"
#include "Network/KveHal.h"
#include "Network/KveOutpHandler.h"
#include "Rpc/KvOutpChannelRpc.h"

namespace Kvapi {

namespace {

// Opens an output path, sends data through it and sets up the channel on the device. Bytes given
// to TxWrite go to m_TxHandler, the host's end, while m_TxRpc carries settings to the device.
// Control, mode, stuffing, rate and polarity are remembered once set, with -1 for unknown, so that
// repeated settings cost no call. When the handler reports a pending underflow,
// RestartAfterUnderflow idles the channel and empties both FIFOs before sending goes on.
// AttachChannel must have supplied the channel id before the path is opened.
constexpr int kKveTxModeFlagA = 0x20;   // library bit; device bit 0x10
constexpr int kKveTxModeFlagB = 0x40;   // library bit; device bit 0x400

} // namespace

// Sets up the host's end first, because the device has to be told the local address and port that
// Attach returns. The handler is started last, when the device knows where its peer is.
KVAPI_RESULT KveHal::OpenOutputPath(int portNumber)
{
    uint8_t localIp[4] = {};
    int localPort = 0;
    KVAPI_RESULT r = m_TxHandler->Attach(m_Ip, portNumber, TxMaxFifoSize, 100, 250, 100, localIp,
                                         &localPort);
    KVAPI_RESULT result = KVAPI_OK;
    // 100 and 250 repeat the numbers given to the handler's Attach and must change together with
    // them.
    if (r == KVAPI_OK)
        r = Rpc(m_TxRpc->SetConnectionParams(m_TxChannelId, 100, 250, 16, result), result);
    if (r == KVAPI_OK) {
        IpParsFixed pars;
        std::memset(static_cast<void*>(&pars), 0, sizeof pars);
        std::memcpy(pars.m_Ip, localIp, 4);
        pars.m_Port = uint16_t(localPort);
        r = Rpc(m_TxRpc->SetIpPars(m_TxChannelId, result, pars), result);
    }
    if (r == KVAPI_OK)
        r = m_TxHandler->Start();
    // A failure releases the channel too, so the port must be attached again before another try.
    if (r != KVAPI_OK) {
        KVAPI_RESULT ignored = KVAPI_OK;
        m_TxRpc->Detach(m_TxChannelId, ignored);
        m_TxHandler->Detach();
        m_TxPathOpen = m_TxAttached = false;
        return r;
    }
    m_TxPathOpen = true;
    // With the old values forgotten, the first setting of each kind reaches the device even if it
    // equals one from an earlier path.
    m_TxControl = m_TxMode = m_TxStuffMode = m_TxTsRate = m_TxPolarity = -1;
    return KVAPI_OK;
}

// Idling needs both the handler and the channel id, so it comes before either is released. Its
// result is ignored to let the release finish.
void KveHal::CloseOutput()
{
    if (m_TxPathOpen) {
        SetTxControl(KveOutpHandler::kTxIdle);
        m_TxHandler->Detach();
    }
    if (m_TxAttached) {
        KVAPI_RESULT ignored = KVAPI_OK;
        m_TxRpc->Detach(m_TxChannelId, ignored);
    }
    m_TxPathOpen = m_TxAttached = false;
}

// Idles the channel, then empties the device's FIFO, the host's FIFO and the related flags,
// stopping at the first error. It leaves the control idle, so callers that want to resume must
// save the earlier value first.
KVAPI_RESULT KveHal::RestartAfterUnderflow()
{
    // Asking for idle skips the underflow test in SetTxControl; another value would call this
    // method again.
    KVAPI_RESULT r = SetTxControl(KveOutpHandler::kTxIdle);
    KVAPI_RESULT result = KVAPI_OK;
    if (r == KVAPI_OK)
        r = Rpc(m_TxRpc->ClearFifo(m_TxChannelId, result), result);
    if (r == KVAPI_OK)
        r = m_TxHandler->ClearFifo();
    if (r == KVAPI_OK)
        r = m_TxHandler->ClearFlags(0x86);
    // Cleared even after an error, so that a failed restart is not repeated by each later write.
    m_TxHandler->ClearUnderflowPending();
    return r;
}

KVAPI_RESULT KveHal::TxClearFlags(int mask)
{
    return m_TxHandler->ClearFlags(mask);
}

KVAPI_RESULT KveHal::GetTxControl(int* control)
{
    if (control == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_TxControl != -1) {
        *control = m_TxControl;
        return KVAPI_OK;
    }
    return m_TxHandler->GetTxControl(control);
}

// Brings host and device to the same control state and remembers it once both have accepted.
// Asking for the remembered value returns before the underflow test, which is why TxWrite does its
// own restart.
KVAPI_RESULT KveHal::SetTxControl(int value)
{
    if (value == m_TxControl)
        return KVAPI_OK;
    if (m_TxHandler->IsUnderflowPending() && value != KveOutpHandler::kTxIdle)
        RestartAfterUnderflow();
    KVAPI_RESULT r;
    KVAPI_RESULT result = KVAPI_OK;
    if (value == KveOutpHandler::kTxSend) {
        // The device runs before the host starts pacing.
        r = Rpc(m_TxRpc->SetTxControl(m_TxChannelId, 3, result), result);
        if (r == KVAPI_OK)
            r = m_TxHandler->SetTxControl(value);
    } else {
        // When sending stops or pauses, the host goes first so that it no longer feeds a device
        // that is being halted. The device's codes are 0 for idle, 1 for hold and 3 for send.
        if (const KVAPI_RESULT h = m_TxHandler->SetTxControl(value); h != KVAPI_OK)
            return h;
        if (value == KveOutpHandler::kTxIdle)
            r = Rpc(m_TxRpc->SetTxControl(m_TxChannelId, 0, result), result);
        else if (value == KveOutpHandler::kTxHold)
            r = Rpc(m_TxRpc->SetTxControl(m_TxChannelId, 1, result), result);
        else
            r = KVAPI_E_DEV_DRIVER;
    }
    if (r == KVAPI_OK)
        m_TxControl = value;
    return r;
}

// A fixed size, answered without the device.
KVAPI_RESULT KveHal::GetTxPacketOverhead(int* size)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    *size = TxPacketSize;
    return KVAPI_OK;
}

KVAPI_RESULT KveHal::GetTxFifoLoad(int* load)
{
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    // After an underflow the FIFO counts as empty, since the next TxWrite clears it before adding
    // data.
    if (m_TxHandler->IsUnderflowPending()) {
        *load = 0;
        return KVAPI_OK;
    }
    return m_TxHandler->GetFifoLoad(load);
}

KVAPI_RESULT KveHal::GetTxFifoSize(int* size) { return m_TxHandler->GetFifoSize(size); }
KVAPI_RESULT KveHal::GetTxMaxFifoSize(int* size) { return m_TxHandler->GetMaxFifoSize(size); }
KVAPI_RESULT KveHal::SetTxFifoSize(int size) { return m_TxHandler->SetFifoSize(size); }
KVAPI_RESULT KveHal::GetTxFlags(int* s, int* l) { return m_TxHandler->GetFlags(s, l); }

KVAPI_RESULT KveHal::GetTxMode(int* mode, int* stuffMode)
{
    if (mode == nullptr || stuffMode == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Both values must be known. What the device answers below is not remembered, so it is asked
    // again until SetTxMode succeeds.
    if (m_TxMode != -1 && m_TxStuffMode != -1) {
        *mode = m_TxMode;
        *stuffMode = m_TxStuffMode;
        return KVAPI_OK;
    }
    KVAPI_RESULT result = KVAPI_OK;
    int code = 0, stuff = 0;
    const KVAPI_RESULT r = Rpc(m_TxRpc->GetTxMode(m_TxChannelId, result, code, stuff), result);
    if (r > 4095)
        return r;
    int m;
    // Inverse of the switch in SetTxMode. Code 0x412 has low bits 2, which give mode 20; bits 0x10
    // and 0x400 then add 0x20 and 0x40, making 116.
    switch (code & 0x0F) {
    case 0: m = 17; break;
    case 4: m = 18; break;
    case 1: m = 19; break;
    case 2: m = 20; break;
    case 6: m = 21; break;
    case 3: m = 23; break;
    default: return KVAPI_E_DEV_DRIVER;
    }
    // Any bit outside 0x41F has no library counterpart, so the mode is refused rather than
    // reported in part.
    if ((code & ~0x41F) != 0 || (stuff != 0 && stuff != 1))
        return KVAPI_E_DEV_DRIVER;
    if ((code & 0x10) != 0)
        m |= kKveTxModeFlagA;
    if ((code & 0x400) != 0)
        m |= kKveTxModeFlagB;
    *mode = m;
    *stuffMode = stuff;
    return r;
}

KVAPI_RESULT KveHal::SetTxMode(int mode, int stuffMode)
{
    if (mode == m_TxMode && stuffMode == m_TxStuffMode)
        return KVAPI_OK;
    // Saved because the steps below leave m_TxControl at idle; -1 means nothing was set and
    // nothing is brought back.
    const int storedControl = m_TxControl;
    if (storedControl != -1)
        if (const KVAPI_RESULT r = SetTxControl(KveOutpHandler::kTxIdle); r != KVAPI_OK)
            return r;
    // Every mode change empties the device's and the host's FIFO.
    if (const KVAPI_RESULT r = RestartAfterUnderflow(); r != KVAPI_OK)
        return r;
    int code;
    // Mode 50 is 18 plus flag 0x20: the low five bits give code 4, and the flag adds 0x10, making
    // 0x14.
    switch (mode & 0x1F) {
    case 17: code = 0; break;
    case 18: code = 4; break;
    case 19: code = 1; break;
    case 20: code = 2; break;
    case 21: code = 6; break;
    case 23: code = 3; break;
    default: return KVAPI_E_DEV_DRIVER;
    }
    if ((mode & kKveTxModeFlagA) != 0)
        code |= 0x10;
    if ((mode & kKveTxModeFlagB) != 0) {
        // Type 8100 takes this flag only with firmware versions above 12.
        if (m_TypeNumber == 8100 && m_FirmwareVersion <= 12)
            return KVAPI_E_NOT_SUPPORTED;
        code |= 0x400;
    }
    if (stuffMode != 0 && stuffMode != 1)
        return KVAPI_E_DEV_DRIVER;
    KVAPI_RESULT result = KVAPI_OK;
    if (const KVAPI_RESULT r = Rpc(m_TxRpc->SetTxMode(m_TxChannelId, code, stuffMode, result), result);
        r != KVAPI_OK)
        return r;
    if (storedControl != -1)
        if (const KVAPI_RESULT r = SetTxControl(storedControl); r != KVAPI_OK)
            return r;
    // Stored only after the control value is back, so a call that failed halfway is not taken for
    // unchanged the next time.
    m_TxMode = mode;
    m_TxStuffMode = stuffMode;
    return KVAPI_OK;
}

// Polarity concerns the device alone, so the handler is not told. It is remembered only after the
// device accepts it.
KVAPI_RESULT KveHal::SetTxPolarity(int polarity)
{
    if (polarity == m_TxPolarity)
        return KVAPI_OK;
    if (polarity != 0 && polarity != 1)
        return KVAPI_E_DEV_DRIVER;
    KVAPI_RESULT result = KVAPI_OK;
    const KVAPI_RESULT r = Rpc(m_TxRpc->SetTxPolarity(m_TxChannelId, polarity, result), result);
    if (r == KVAPI_OK)
        m_TxPolarity = polarity;
    return r;
}

KVAPI_RESULT KveHal::TxReset(int mode)
{
    if (const KVAPI_RESULT r = SetTxControl(KveOutpHandler::kTxIdle); r != KVAPI_OK) {
        m_TxHandler->ClearUnderflowPending();
        return r;
    }
    KVAPI_RESULT r = m_TxHandler->ClearFifo();
    // Mode 1 clears every flag through -1; otherwise only 0x02 is cleared.
    if (r == KVAPI_OK)
        r = m_TxHandler->ClearFlags(mode == 1 ? -1 : 0x02);
    if (r == KVAPI_OK) {
        if (mode != 0 && mode != 1)
            return KVAPI_E_DEV_DRIVER;
        KVAPI_RESULT result = KVAPI_OK;
        r = Rpc(m_TxRpc->Reset(m_TxChannelId, mode, result), result);
    }
    m_TxHandler->ClearUnderflowPending();
    return r;
}

// Normally passes the data straight to the handler. After an underflow it restarts the channel,
// holds it, writes the data and returns to the control value from before.
KVAPI_RESULT KveHal::TxWrite(const uint8_t* data, int length, int* count)
{
    if (!m_TxHandler->IsUnderflowPending()) {
        const KVAPI_RESULT r = m_TxHandler->Write(data, length);
        if (r == KVAPI_OK && count != nullptr)
            *count = length;
        return r;
    }
    // Read before the restart, which sets the control to idle.
    const int remembered = m_TxControl;
    KVAPI_RESULT r = RestartAfterUnderflow();
    // Hold first, so the FIFO refills before sending resumes.
    if (r == KVAPI_OK && remembered != -1)
        r = SetTxControl(KveOutpHandler::kTxHold);
    bool written = false;
    if (r == KVAPI_OK) {
        r = m_TxHandler->Write(data, length);
        written = r == KVAPI_OK;
    }
    // The earlier control value is brought back even if the restart or the write failed. An
    // earlier error wins over one from this step.
    if (remembered != -1)
        if (const KVAPI_RESULT back = SetTxControl(remembered); r == KVAPI_OK)
            r = back;
    // The count is set only if the data was written and the control value came back too.
    if (written && r == KVAPI_OK && count != nullptr)
        *count = length;
    return r;
}

KVAPI_RESULT KveHal::GetTxTsRate(int* bps)
{
    if (bps == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The device is asked once; its answer is remembered until SetTxTsRate or a newly opened path
    // replaces it.
    if (m_TxTsRate != -1) {
        *bps = m_TxTsRate;
        return KVAPI_OK;
    }
    KVAPI_RESULT result = KVAPI_OK;
    int rate = 0;
    const KVAPI_RESULT r = Rpc(m_TxRpc->GetTsRateBps(m_TxChannelId, result, rate), result);
    if (r != KVAPI_OK)
        return r;
    m_TxTsRate = rate;
    *bps = rate;
    return r;
}

KVAPI_RESULT KveHal::SetTxTsRate(int bps)
{
    if (bps == m_TxTsRate)
        return KVAPI_OK;
    KVAPI_RESULT result = KVAPI_OK;
    if (const KVAPI_RESULT r = Rpc(m_TxRpc->SetTsRateBps(m_TxChannelId, bps, result), result);
        r != KVAPI_OK)
        return r;
    // The host's rate must follow the device's. If this step fails the old value stays remembered,
    // so setting the new rate again repeats both steps.
    const KVAPI_RESULT r = m_TxHandler->SetTsRate(bps);
    if (r == KVAPI_OK)
        m_TxTsRate = bps;
    return r;
}

KVAPI_RESULT KveHal::SetOutputSwitch(int on)
{
    return on == 0 ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED;
}

} // namespace Kvapi
