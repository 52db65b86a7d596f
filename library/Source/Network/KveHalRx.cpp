// Channel HALs, the port claim and the receive operations of a network device's HAL.
#include <cstring>

#include "Device/Hal/KveSvcClient.h"
#include "IoConfigRecord.h"
#include "KvChannelCodes.h"
#include "KvapiIpPars.h"
#include "Network/KveHal.h"
#include "Network/KveInpHandler.h"
#include "Network/KveOutpHandler.h"
#include "Rpc/KvInpChannelRpc.h"
#include "Rpc/KvOutpChannelRpc.h"

namespace Kvapi {

// Builds a HAL for one port of a network device, then attaches, opens, runs and closes that port's
// receive path. Commands reach the device through m_RxRpc, while m_RxHandler holds the host's end
// and hands out the received bytes. AttachChannel obtains the channel id, ClaimPort then opens the
// path if exclusive access is asked for, and CloseInput undoes both. m_RxPathOpen decides whether
// an operation runs on the handler, asks the device instead or is refused. m_RxControl and
// m_RxMode remember the last values set in full, with -1 for none yet.
KVAPI_RESULT KveHal::CreateChannelHal(std::unique_ptr<IKvHal>* hal, int port, uint8_t flags)
{
    if (hal == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (flags != 0)
        return KVAPI_E_NOT_SUPPORTED;
    auto channel = std::make_unique<KveHal>();
    channel->m_TypeNumber = m_TypeNumber;
    channel->m_FirmwareVersion = m_FirmwareVersion;
    channel->m_Serial = m_Serial;
    // Emptied before the first step that can fail, so a caller never finds an old HAL in the
    // pointer after a failed connect or attach.
    hal->reset();
    if (const KVAPI_RESULT r = channel->Connect(m_Ip); r != KVAPI_OK)
        return r;
    int direction = -1;
    if (const KVAPI_RESULT r = channel->ReadIoDir(port, &direction); r != KVAPI_OK)
        return r;
    const KVAPI_RESULT r = channel->AttachChannel(port, 0, direction);
    // Codes up to 4095 do not stop the creation: the caller gets both the HAL and the code. Only a
    // higher code drops the new channel.
    if (r > 4095)
        return r;
    *hal = std::move(channel);
    return r;
}

// Gets a channel id for the port and marks the direction attached. Ports count from 0 here but
// from 1 in the RPC calls, so port 0 is attached as 1. With probeOnly an output is given back
// before the return, while an input stays attached until the caller runs CloseInput.
KVAPI_RESULT KveHal::AttachChannel(int port, uint8_t probeOnly, int direction)
{
    // DetachInputChannel and most ExclusiveAccess commands take the port from here, so it is set
    // before anything is attached.
    m_PortIndex = port;
    KVAPI_RESULT result = KVAPI_OK;
    if (direction == IOCONFIG_INPUT) {
        FormatEndpoint(m_RxEndpoint, DevicePort);
        m_RxRpc->SetEndpoint(m_RxEndpoint);
        int64_t demod = 0;
        // A failed lookup fails the attach: nothing is known about the port.
        if (const KVAPI_RESULT r = CapabilityOf("CAP_DEMOD", port, &demod); r != KVAPI_OK)
            return r;
        // Kept because DetachInputChannel must release the port by the same way it was attached,
        // service or RPC.
        m_DemodPort = demod != 0;
        if (m_DemodPort) {
            int channelId = 0, attachId = 0;
            // The service attaches these ports. Its attach id is needed later for DetachDemodPort
            // and ExclusiveAccess, while the channel id serves the RPC calls as for other inputs.
            result = m_Svc->AttachDemodPort(m_Ip, m_Serial, port, &channelId, &attachId);
            if (result == KVAPI_OK) {
                m_RxChannelId = uint32_t(channelId);
                m_SvcAttachId = attachId;
            }
        } else {
            uint32_t id = 0;
            // Two outcomes are kept apart: a nonzero return means the call itself failed, while
            // result carries the device's answer.
            if (m_RxRpc->Attach(port + 1, probeOnly != 0, result, id) != 0)
                return KVAPI_E_COMMUNICATION;
            if (result == KVAPI_OK)
                m_RxChannelId = id;
        }
        if (result == KVAPI_OK)
            m_RxAttached = true;
        return result;
    }
    if (direction == IOCONFIG_OUTPUT) {
        FormatEndpoint(m_TxEndpoint, DevicePort);
        m_TxRpc->SetEndpoint(m_TxEndpoint);
        uint32_t id = 0;
        if (m_TxRpc->Attach(port + 1, probeOnly != 0, result, id) != 0)
            return KVAPI_E_COMMUNICATION;
        if (result != KVAPI_OK)
            return result;
        m_TxChannelId = id;
        m_TxAttached = true;
        if (probeOnly != 0) {
            KVAPI_RESULT ignored = KVAPI_OK;
            m_TxRpc->Detach(m_TxChannelId, ignored);
            m_TxAttached = false;
        }
        return result;
    }
    return KVAPI_E_NOT_SUPPORTED;
}

// Command 3 tries out the port passed in; the other commands ignore that argument and act on the
// attached port. Without CAP_DEMOD, commands 1 and 2 succeed with nothing done, and command 3
// makes a trial attach on a temporary HAL.
KVAPI_RESULT KveHal::ExclusiveAccess(int command, int port)
{
    if (command != 3) {
        port = m_PortIndex;
        int64_t demod = 0;
        if (const KVAPI_RESULT r = CapabilityOf("CAP_DEMOD", port, &demod); r != KVAPI_OK)
            return r;
        if (demod == 0)
            return command == 1 || command == 2 ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED;
        return m_Svc->ExclusiveAccess(m_Serial, port, command, m_SvcAttachId);
    }
    int64_t demod = 0;
    if (const KVAPI_RESULT r = CapabilityOf("CAP_DEMOD", port, &demod); r != KVAPI_OK)
        return r;
    if (demod != 0) {
        // A service connection that is already open is used and left open. Otherwise one is opened
        // for this single call and closed again, so the connection ends as it was found.
        if (m_Svc->IsConnected())
            return m_Svc->ExclusiveAccess(m_Serial, port, 3, m_SvcAttachId);
        if (const KVAPI_RESULT r = m_Svc->Open(); r > 4095)
            return r;
        const KVAPI_RESULT r = m_Svc->ExclusiveAccess(m_Serial, port, 3, m_SvcAttachId);
        m_Svc->Close();
        return r;
    }
    int direction = -1;
    if (const KVAPI_RESULT r = ReadIoDir(port, &direction); r != KVAPI_OK)
        return r;
    if (direction != IOCONFIG_INPUT && direction != IOCONFIG_OUTPUT)
        return KVAPI_E_NOT_SUPPORTED;
    // The trial attach runs on a separate object because AttachChannel overwrites the port index,
    // channel ids and attach flags, which this HAL may be using.
    KveHal probe;
    std::memcpy(probe.m_Ip, m_Ip, sizeof m_Ip);
    probe.m_Serial = m_Serial;
    probe.m_TypeNumber = m_TypeNumber;
    probe.m_FirmwareVersion = m_FirmwareVersion;
    if (const KVAPI_RESULT r = probe.m_Svc->Open(); r > 4095)
        return r;
    const KVAPI_RESULT r = probe.AttachChannel(port, 1, direction);
    // The probe detaches what it attached when it goes; its service connection too.
    probe.CloseInput();
    probe.m_Svc->Close();
    return r;
}

// Needs a successful AttachChannel first, since both paths address the device by the channel id
// obtained there. The exclusive flag matters for inputs only; an output path is opened either way.
KVAPI_RESULT KveHal::ClaimPort(int port, uint8_t exclusive)
{
    int direction = -1;
    if (const KVAPI_RESULT r = ReadIoDir(port, &direction); r != KVAPI_OK)
        return r;
    if (direction == IOCONFIG_INPUT)
        return OpenInputPath(port + 1, exclusive);
    if (direction == IOCONFIG_OUTPUT)
        return OpenOutputPath(port + 1);
    return KVAPI_E_NOT_SUPPORTED;
}

// Results are dropped because both callers are already tearing down. They also clear m_RxAttached
// themselves.
void KveHal::DetachInputChannel()
{
    if (m_DemodPort) {
        m_Svc->DetachDemodPort(m_Serial, m_PortIndex, m_SvcAttachId);
    } else {
        KVAPI_RESULT ignored = KVAPI_OK;
        m_RxRpc->Detach(m_RxChannelId, ignored);
    }
}

// The host's end is set up first, because its Attach yields the local address and port that the
// device must be told. Each step runs only if the ones before it returned KVAPI_OK, so the first
// error reaches the cleanup unchanged.
KVAPI_RESULT KveHal::OpenInputPath(int portNumber, uint8_t exclusive)
{
    // Without exclusive access no path is opened. Status, mode and rate can still be asked of the
    // device by RPC, but reading and control return KVAPI_E_EXCL_MANDATORY.
    if (exclusive == 0)
        return KVAPI_OK;
    uint8_t localIp[4] = {};
    int localPort = 0;
    KVAPI_RESULT r = m_RxHandler->Attach(m_Ip, portNumber, RxFifoSize, 100, 200, 16, 100, localIp,
                                         &localPort);
    KVAPI_RESULT result = KVAPI_OK;
    // The numbers 100, 200 and 16 repeat those given to the handler's Attach, so change them in
    // both places.
    if (r == KVAPI_OK)
        r = Rpc(m_RxRpc->SetConnectionParams(m_RxChannelId, 100, 200, 16, result), result);
    if (r == KVAPI_OK) {
        IpParsFixed pars;
        // Fields not filled in below go to the device as zero rather than as stack contents.
        std::memset(static_cast<void*>(&pars), 0, sizeof pars);
        std::memcpy(pars.m_Ip, localIp, 4);
        pars.m_Port = uint16_t(localPort);
        r = Rpc(m_RxRpc->SetIpPars(m_RxChannelId, result, pars), result);
    }
    if (r == KVAPI_OK)
        r = m_RxHandler->Start();
    // Host and device are idled directly, since the SetRxControl method refuses to work until
    // m_RxPathOpen is set.
    if (r == KVAPI_OK)
        r = m_RxHandler->SetRxControl(KVAPI_RXCTRL_IDLE);
    if (r == KVAPI_OK)
        r = Rpc(m_RxRpc->SetRxControl(m_RxChannelId, 0, result), result);
    // A failure gives up the channel as well as the path, so AttachChannel has to run again before
    // another try. CloseInput then finds nothing left to release.
    if (r != KVAPI_OK) {
        DetachInputChannel();
        m_RxHandler->Detach();
        m_RxPathOpen = m_RxAttached = false;
        return r;
    }
    m_RxPathOpen = true;
    // Forgetting the old values makes the first SetRxControl and SetRxMode do their work instead
    // of returning early as unchanged.
    m_RxControl = m_RxMode = -1;
    return KVAPI_OK;
}

// Idling comes first because it needs both the handler and the channel id. Its result is ignored
// so that the release goes on regardless. A second call finds both flags cleared and releases
// nothing.
void KveHal::CloseInput()
{
    if (m_RxPathOpen) {
        SetRxControl(KVAPI_RXCTRL_IDLE);
        m_RxHandler->Detach();
    }
    if (m_RxAttached)
        DetachInputChannel();
    m_RxPathOpen = m_RxAttached = false;
}

// On KVAPI_OK the count is the full length asked for; on an error it is left untouched.
KVAPI_RESULT KveHal::RxRead(uint8_t* buffer, int length, int* count)
{
    if (!m_RxPathOpen)
        return KVAPI_E_EXCL_MANDATORY;
    const KVAPI_RESULT r = m_RxHandler->Read(buffer, length, -1);
    if (r == KVAPI_OK && count != nullptr)
        *count = length;
    return r;
}

// One status query yields six values; this method hands out the first three and GetRxStatus the
// last three. An open path answers from the handler, otherwise the device is asked. Null pointers
// are skipped, so a caller can ask for a single value.
KVAPI_RESULT KveHal::GetRxStatusEx(int* packetSize, int* numInv, int* clkDet)
{
    int v[6] = {};
    KVAPI_RESULT r;
    if (m_RxPathOpen) {
        r = m_RxHandler->GetStatus(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    } else {
        KVAPI_RESULT result = KVAPI_OK;
        r = Rpc(m_RxRpc->GetStatus(m_RxChannelId, result, v[0], v[1], v[2], v[3], v[4], v[5]),
                result);
    }
    // Codes up to 4095 still deliver the values, and the caller sees the code as well.
    if (r > 4095)
        return r;
    if (packetSize) *packetSize = v[0];
    if (numInv) *numInv = v[1];
    if (clkDet) *clkDet = v[2];
    return r;
}

// Makes the same query as GetRxStatusEx, so the order of the six values must stay alike in both.
KVAPI_RESULT KveHal::GetRxStatus(int* asiLock, int* rateOk, int* asiInv)
{
    int v[6] = {};
    KVAPI_RESULT r;
    if (m_RxPathOpen) {
        r = m_RxHandler->GetStatus(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    } else {
        KVAPI_RESULT result = KVAPI_OK;
        r = Rpc(m_RxRpc->GetStatus(m_RxChannelId, result, v[0], v[1], v[2], v[3], v[4], v[5]),
                result);
    }
    if (r > 4095)
        return r;
    if (asiLock) *asiLock = v[3];
    if (rateOk) *rateOk = v[4];
    if (asiInv) *asiInv = v[5];
    return r;
}

KVAPI_RESULT KveHal::RxClearFlags(int mask)
{
    return m_RxPathOpen ? m_RxHandler->ClearFlags(mask) : KVAPI_E_EXCL_MANDATORY;
}

// Keeps host and device in step, with an order that depends on the direction of the change. The
// value is remembered only once both sides have accepted it, so a failed change is tried again on
// the next call.
KVAPI_RESULT KveHal::SetRxControl(int value)
{
    if (!m_RxPathOpen)
        return KVAPI_E_EXCL_MANDATORY;
    if (value == m_RxControl)
        return KVAPI_OK;
    KVAPI_RESULT r;
    KVAPI_RESULT result = KVAPI_OK;
    if (value != 0) {
        // The host is ready before the device starts sending.
        r = m_RxHandler->SetRxControl(value);
        // Only value 1 starts the device. Another nonzero value changes the host side alone.
        if (r == KVAPI_OK && value == 1)
            r = Rpc(m_RxRpc->SetRxControl(m_RxChannelId, 1, result), result);
    } else {
        // The device stops before the host stops accepting.
        r = Rpc(m_RxRpc->SetRxControl(m_RxChannelId, 0, result), result);
        if (r != KVAPI_OK)
            return r;
        r = m_RxHandler->SetRxControl(KVAPI_RXCTRL_IDLE);
    }
    if (r == KVAPI_OK)
        m_RxControl = value;
    return r;
}

KVAPI_RESULT KveHal::GetRxControl(int* control)
{
    if (!m_RxPathOpen)
        return KVAPI_E_EXCL_MANDATORY;
    if (control == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The handler is asked only while no control value has been set since the path was opened.
    if (m_RxControl != -1) {
        *control = m_RxControl;
        return KVAPI_OK;
    }
    return m_RxHandler->GetRxControl(control);
}

// The FIFO belongs to the host's handler, so unlike the status there is no device to ask when the
// path is closed.
KVAPI_RESULT KveHal::GetRxFifoLoad(int* load)
{
    return m_RxPathOpen ? m_RxHandler->GetFifoLoad(load) : KVAPI_E_EXCL_MANDATORY;
}

KVAPI_RESULT KveHal::GetRxMaxFifoSize(int* size)
{
    return m_RxPathOpen ? m_RxHandler->GetFifoSize(size) : KVAPI_E_EXCL_MANDATORY;
}

KVAPI_RESULT KveHal::GetRxFlags(int* status, int* latched)
{
    return m_RxPathOpen ? m_RxHandler->GetFlags(status, latched) : KVAPI_E_EXCL_MANDATORY;
}

KVAPI_RESULT KveHal::GetRxMode(int* mode)
{
    if (mode == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_RxPathOpen) {
        if (m_RxMode != -1) {
            *mode = m_RxMode;
            return KVAPI_OK;
        }
        return m_RxHandler->GetRxMode(mode);
    }
    KVAPI_RESULT result = KVAPI_OK;
    int code = 0;
    const KVAPI_RESULT r = Rpc(m_RxRpc->GetRxMode(m_RxChannelId, result, code), result);
    if (r > 4095)
        return r;
    // Indexed by the device's code; codes 4 and 6 have no library mode. The switch in SetRxMode is
    // the inverse, so the two must change together.
    static constexpr int kRxModeOfCode[8] = {17, 18, 19, 20, -1, 23, -1, 25};
    // The low three bits choose the mode and bit 3 moves to bit 24. Code 9 gives entry 1, which is
    // 18, and the flag makes it 18 + 16777216 = 16777234.
    const int m = kRxModeOfCode[code & 7];
    if (m < 0)
        return KVAPI_E_DEV_DRIVER;
    *mode = m | ((code & 8) != 0 ? (1 << 24) : 0);
    return r;
}

// Stops reception, empties both FIFOs, sets the mode on host and device, then brings back the
// earlier control value. m_RxMode changes only after the last step succeeds.
KVAPI_RESULT KveHal::SetRxMode(int mode)
{
    if (!m_RxPathOpen)
        return KVAPI_E_EXCL_MANDATORY;
    if (mode == m_RxMode)
        return KVAPI_OK;
    // Saved now because idling overwrites m_RxControl; -1 means there is nothing to bring back.
    const int storedControl = m_RxControl;
    if (storedControl != -1)
        if (const KVAPI_RESULT r = SetRxControl(KVAPI_RXCTRL_IDLE); r != KVAPI_OK)
            return r;
    KVAPI_RESULT result = KVAPI_OK;
    // Covers the case where no control value was known. After the idling above, it finds the value
    // unchanged and returns at once.
    if (const KVAPI_RESULT r = SetRxControl(KVAPI_RXCTRL_IDLE); r != KVAPI_OK)
        return r;
    // The device's FIFO is emptied before the host's, and both while idle, so that data of the old
    // mode does not get mixed with the new.
    if (const KVAPI_RESULT r = Rpc(m_RxRpc->ClearFifo(m_RxChannelId, result), result); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_RxHandler->ResetFifo(); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_RxHandler->ClearFlags(0x82); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_RxHandler->SetRxMode(mode); r != KVAPI_OK)
        return r;
    int code;
    // Turns the library mode into the device's code: mode 20 gives 3, and with bit 24 set it gives
    // 3 + 8 = 11.
    switch (mode & 0x1F) {
    case 17: code = 0; break;
    case 18: code = 1; break;
    case 19: code = 2; break;
    case 20: code = 3; break;
    case 23: code = 5; break;
    case 25: code = 7; break;
    default: return KVAPI_E_DEV_DRIVER;
    }
    if ((mode & (1 << 24)) != 0)
        code += 8;
    KVAPI_RESULT r = Rpc(m_RxRpc->SetRxMode(m_RxChannelId, code, result), result);
    if (r == KVAPI_OK && storedControl != -1)
        r = SetRxControl(storedControl);
    if (r == KVAPI_OK)
        m_RxMode = mode;
    return r;
}

// Accepts 0, 2 and 3, but not 3 on type 8163 with firmware version 12 or lower. Nothing is
// remembered, so a repeated value goes to the device again.
KVAPI_RESULT KveHal::RxPolarityControl(int polarity)
{
    if (!m_RxPathOpen)
        return KVAPI_E_EXCL_MANDATORY;
    if (polarity != 0 && polarity != 2 && polarity != 3)
        return KVAPI_E_DEV_DRIVER;
    if (polarity == 3 && m_TypeNumber == 8163 && m_FirmwareVersion <= 12)
        return KVAPI_E_NOT_SUPPORTED;
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_RxRpc->PolarityControl(m_RxChannelId, polarity, result), result);
}

KVAPI_RESULT KveHal::RxReset(int mode)
{
    if (!m_RxPathOpen)
        return KVAPI_E_EXCL_MANDATORY;
    if (const KVAPI_RESULT r = SetRxControl(KVAPI_RXCTRL_IDLE); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_RxHandler->ResetFifo(); r != KVAPI_OK)
        return r;
    // Mode 1 clears every flag, as -1 has all bits set; otherwise only flag 0x02 is cleared.
    if (const KVAPI_RESULT r = m_RxHandler->ClearFlags(mode == 1 ? -1 : 0x02); r != KVAPI_OK)
        return r;
    if (mode != 0 && mode != 1)
        return KVAPI_E_DEV_DRIVER;
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_RxRpc->Reset(m_RxChannelId, mode, result), result);
}

// An open path answers from the handler. Otherwise the device is asked, and the output is written
// only for codes up to 4095.
KVAPI_RESULT KveHal::GetRxTsRateBps(int* bps)
{
    if (bps == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_RxPathOpen)
        return m_RxHandler->GetTsRateBps(bps);
    KVAPI_RESULT result = KVAPI_OK;
    int rate = 0;
    const KVAPI_RESULT r = Rpc(m_RxRpc->GetTsRateBps(m_RxChannelId, result, rate), result);
    if (r <= 4095)
        *bps = rate;
    return r;
}

KVAPI_RESULT KveHal::GetRxAuxValue(int* word)
{
    return m_RxPathOpen ? m_RxHandler->GetAuxWord(word) : KVAPI_E_EXCL_MANDATORY;
}

// Switching off succeeds with nothing to do; any other value is refused.
KVAPI_RESULT KveHal::SetInputSwitch(int on)
{
    return on == 0 ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED;
}

} // namespace Kvapi
