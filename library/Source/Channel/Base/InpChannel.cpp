/*
 * Gives classic receive channels their port access, chunked reading and IO-standard detection.
 * Configuration and register calls go straight to the ChannelPort link, and loop-back calls to its
 * HAL. Reading and detection are built on virtual operations such as GetFifoLoad, GetStatus and
 * SetRxControl, so they work only where a derived class overrides those; with the defaults they
 * return KVAPI_E_NOT_SUPPORTED.
 */
#include "Channel/Base/InpChannel.h"

#include <algorithm>

#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvHalInt.h"
#include "IoConfigRecord.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

KVAPI_RESULT InpChannel::Attach(Device* device, bool)
{
    return m_Link.Attach(device);
}

KVAPI_RESULT InpChannel::GetIoConfig(int group, int* value, int* subValue, int64_t* par0,
                                     int64_t* par1)
{
    return m_Link.GetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT InpChannel::GetIoConfig(IoConfigRecord* records, int count)
{
    return m_Link.GetIoConfig(records, count);
}

KVAPI_RESULT InpChannel::SetIoConfig(int group, int value, int subValue, int64_t par0,
                                     int64_t par1)
{
    return m_Link.SetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT InpChannel::SetIoConfig(const IoConfigRecord* records, int count)
{
    return m_Link.SetIoConfig(records, count);
}

KVAPI_RESULT InpChannel::ReadRegister(int offset, uint32_t* value)
{
    return m_Link.ReadRegister(false, offset, value);
}

KVAPI_RESULT InpChannel::ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t* value)
{
    return m_Link.ReadRegisterField(false, offset, mask, shift, value);
}

KVAPI_RESULT InpChannel::WriteRegister(int offset, uint32_t value)
{
    return m_Link.WriteRegister(false, offset, value);
}

KVAPI_RESULT InpChannel::WriteRegisterField(int offset, uint32_t mask, int shift, uint32_t value)
{
    return m_Link.WriteRegisterField(false, offset, mask, shift, value);
}

KVAPI_RESULT InpChannel::SetLoopBackMode(int on)
{
    // Any non-zero value switches loop-back on; a port without a HAL answers
    // KVAPI_E_NOT_SUPPORTED.
    return Hal() == nullptr ? KVAPI_E_NOT_SUPPORTED : Hal()->SetRxLoopback(on != 0);
}

KVAPI_RESULT InpChannel::WriteLoopBackData(const uint8_t* data, int length)
{
    return Hal() == nullptr ? KVAPI_E_NOT_SUPPORTED : Hal()->RxLoopbackWrite(data, length);
}

KVAPI_RESULT InpChannel::CheckWordRead(const void* buffer, int bytes)
{
    // Size is judged before alignment: 6 bytes gives KVAPI_E_INVALID_SIZE whatever the buffer,
    // while 8 bytes at an address ending in 2 gives KVAPI_E_INVALID_BUF. Zero bytes passes the
    // size test.
    if (bytes < 0 || bytes % 4 != 0)
        return KVAPI_E_INVALID_SIZE;
    if (reinterpret_cast<uintptr_t>(buffer) % 4 != 0)
        return KVAPI_E_INVALID_BUF;
    return KVAPI_OK;
}

KVAPI_RESULT InpChannel::ReadInChunks(int bytes,
                                      const std::function<KVAPI_RESULT(int, int)>& take,
                                      int maxChunk)
{
    // The lower bound of 1 keeps the loop advancing. With the default limit, 2.5 MiB is taken as
    // 1, 1 and 0.5 MiB.
    const int limit = std::clamp(maxChunk, 1, 1024 * 1024);
    for (int done = 0; done < bytes;) {
        const int chunk = std::min(bytes - done, limit);
        for (;;) {
            int load = 0;
            if (const KVAPI_RESULT r = GetFifoLoad(&load); KvapiFailed(r))
                return r;
            // The load is tested before the detach flag and the receive state, so data already in
            // the FIFO is still delivered after reception stops.
            if (load >= chunk)
                break;
            if (m_Detaching != nullptr && m_Detaching->load())
                return KVAPI_E_CANCELLED;
            int control = 0;
            // A failing GetRxControl does not end the wait; only a successful answer of 0 does.
            if (KvapiSucceeded(GetRxControl(&control)) && control == 0)
                return KVAPI_E_IDLE;
            XpSleep(5);
        }
        // Chunks taken before an error stay in the caller's buffer; the return code does not tell
        // how many there were.
        if (const KVAPI_RESULT r = take(done, chunk); KvapiFailed(r))
            return r;
        done += chunk;
    }
    return KVAPI_OK;
}

KVAPI_RESULT InpChannel::DetectIoStd(int* standard, int* subValue)
{
    // Kept for the whole call, since the probes overwrite the port's configuration and these
    // values put it back at the end.
    int curStd = -1, curSub = -1;
    int64_t par0 = -1, par1 = -1;
    if (const KVAPI_RESULT r = GetIoConfig(IOCONFIG_IOSTD, &curStd, &curSub, &par0, &par1);
        KvapiFailed(r))
        return r;
    int size = 0, invalid = 0, clock = 0, lock = 0, rateOk = 0, inversion = 0;
    if (const KVAPI_RESULT r = GetStatus(&size, &invalid, &clock, &lock, &rateOk, &inversion);
        KvapiFailed(r))
        return r;

    const KvCaps caps = GetCaps();
    // First try the present configuration: if the signal already fits it, the answer comes without
    // interrupting reception. In the SDI modes the packet size tells the line standard, 1 for 525
    // lines and 2 for 625, so SDI with size 2 yields IOCONFIG_625I50.
    if (clock == 1) {
        int found = -1, foundSub = -1;
        if ((curStd == IOCONFIG_ASI || curStd == IOCONFIG_SPI) && lock == 1 && size != 0)
            found = curStd;
        else if (curStd == IOCONFIG_SDI && (size == 1 || size == 2))
            found = curStd, foundSub = size == 1 ? IOCONFIG_525I59_94 : IOCONFIG_625I50;
        else if (curStd == IOCONFIG_SPISDI && (size == 1 || size == 2))
            found = curStd, foundSub = size == 1 ? IOCONFIG_SPI525I59_94 : IOCONFIG_SPI625I50;
        if (found != -1) {
            *standard = found;
            *subValue = foundSub;
            return KVAPI_OK;
        }
    }

    // One probe: configure, restart reception, let the receiver settle, look.
    KVAPI_RESULT failure = KVAPI_OK;
    auto probe = [&](int std, int sub, unsigned waitMs) {
        // Reception is idle while the standard changes, and the FIFO is cleared before restarting
        // so that no data from the previous standard remains. GetStatus then refreshes the
        // captured size and clock, which the callers test after each probe.
        SetRxControl(KVAPI_RXCTRL_IDLE);
        if (const KVAPI_RESULT r = SetIoConfig(IOCONFIG_IOSTD, std, sub, -1, -1);
            KvapiFailed(r)) {
            failure = r;
            return false;
        }
        ClearFifo();
        SetRxControl(KVAPI_RXCTRL_RCV);
        XpSleep(waitMs);
        GetStatus(&size, &invalid, &clock, &lock, &rateOk, &inversion);
        return true;
    };

    // Stays at this code unless a probe finds a signal.
    KVAPI_RESULT result = KVAPI_E_NO_VIDSTD;
    auto found = [&](int std, int sub) {
        *standard = std;
        *subValue = sub;
        result = KVAPI_OK;
    };
    for (int std : {IOCONFIG_ASI, IOCONFIG_SPI}) {
        if (!caps.Has(std == IOCONFIG_ASI ? CAP_ASI : CAP_SPI))
            continue;
        // False means the configuration was refused, not that no signal was seen; that case
        // returns true and is judged from size and clock.
        if (!probe(std, -1, 500))
            return failure;
        if (size != 0 && clock == 1)
            found(std, -1);
    }
    struct SdiProbe
    {
        int m_Cap, m_Std, m_Sub, m_Size;
    };
    // Each row pairs a setting with the packet size that confirms it, so a 625-line signal seen
    // while probing the 525-line row does not count as a match.
    static constexpr SdiProbe kSdi[] = {
        {CAP_SDI, IOCONFIG_SDI, IOCONFIG_525I59_94, 1},
        {CAP_SDI, IOCONFIG_SDI, IOCONFIG_625I50, 2},
        {CAP_SPISDI, IOCONFIG_SPISDI, IOCONFIG_SPI525I59_94, 1},
        {CAP_SPISDI, IOCONFIG_SPISDI, IOCONFIG_SPI625I50, 2},
    };
    for (const SdiProbe& p : kSdi) {
        // The first hit, including one from the ASI and SPI loop, skips all remaining rows.
        if (result == KVAPI_OK || !caps.Has(p.m_Cap))
            continue;
        if (!probe(p.m_Std, p.m_Sub, 100))
            return failure;
        if (size == p.m_Size && clock == 1)
            found(p.m_Std, p.m_Sub);
    }
    // Puts the saved standard back even after a hit: the caller learns what was found, but has to
    // configure it itself.
    SetIoConfig(IOCONFIG_IOSTD, curStd, curSub, par0, par1);
    return result;
}

} // namespace Kvapi
