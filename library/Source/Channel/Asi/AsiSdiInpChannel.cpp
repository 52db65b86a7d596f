/*
 * Runs the classic ASI/SDI input on top of NonIpInpChannel. Attach, GetStatus and GetTsRateBps let
 * the base class go first and add their own step only once it has succeeded. The shared state is
 * m_GenRefConfig: Attach and RefreshIoConfig fill it through ReadGenRef, and GetStatus and
 * SetRxMode branch on it.
 */
#include "Channel/Asi/AsiSdiInpChannel.h"

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"

namespace Kvapi {

namespace {
constexpr int kAsiSdiNetworkCategory = 3;   // rate corrected at its source
constexpr int kAsiSdi204Packets = 3;        // packet-size code of 204-byte packets
} // namespace

AsiSdiInpChannel::AsiSdiInpChannel(int port)
    : NonIpInpChannel(port)
    , m_GenRefConfig{port + 1, IOCONFIG_GENREF, -1, -1, -1, -1}
{
}

KVAPI_RESULT AsiSdiInpChannel::ReadGenRef()
{
    // Read into a local record, so that a failed read leaves the last known setting in place.
    // Records count ports from 1, Port() from 0.
    IoConfigRecord rec{Port() + 1, IOCONFIG_GENREF, -1, -1, -1, -1};
    if (const KVAPI_RESULT r = GetIoConfig(&rec, 1); KvapiFailed(r))
        return r;
    m_GenRefConfig = rec;
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiInpChannel::Attach(Device* device, bool exclusive)
{
    if (const KVAPI_RESULT r = NonIpInpChannel::Attach(device, exclusive); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = ReadGenRef(); KvapiFailed(r))
        return r;
    bool failsafe = false;
    for (int i = 0; i < device->PortCount(); ++i) {
        if (!device->GetPortCaps(i).Has(CAP_FAILSAFE))
            continue;
        int value = -1;
        if (const KVAPI_RESULT r = device->GetIoConfigValue(i, IOCONFIG_FAILSAFE, &value);
            KvapiFailed(r))
            return r;
        // One port set to TRUE is enough, and it need not be this channel's. The loop still runs
        // on, so a failed read on a later port fails the attach.
        failsafe = failsafe || value == IOCONFIG_TRUE;
    }
    return failsafe ? KVAPI_OK_FAILSAFE : KVAPI_OK;
}

KVAPI_RESULT AsiSdiInpChannel::RefreshIoConfig()
{
    const KVAPI_RESULT base = NonIpInpChannel::RefreshIoConfig();
    // Read even when the base refresh failed; if both fail, the base's error is the one returned.
    const KVAPI_RESULT genRef = ReadGenRef();
    return KvapiFailed(base) ? base : genRef;
}

KVAPI_RESULT AsiSdiInpChannel::GetStatus(int* packetSize, int* invalid, int* clock, int* lock,
                                         int* rateOk, int* inversion)
{
    if (const KVAPI_RESULT r =
            NonIpInpChannel::GetStatus(packetSize, invalid, clock, lock, rateOk, inversion);
        KvapiFailed(r))
        return r;
    // For a reference input outside SDI mode only the lock is replaced; the other values stay as
    // the base reported them.
    if (IsGenRef() && !SdiMode()) {
        int locked = 0, second = 0;
        if (const KVAPI_RESULT r = Hal()->GetGenRefStatus(Port(), &locked, &second);
            KvapiFailed(r))
            return r;
        *lock = locked;
        return KVAPI_OK;
    }
    return Hal()->GetRxStatus(lock, rateOk, inversion);
}

KVAPI_RESULT AsiSdiInpChannel::GetTsRateBps(int* bps)
{
    if (const KVAPI_RESULT r = NonIpInpChannel::GetTsRateBps(bps); KvapiFailed(r))
        return r;
    if (GetCategory() == kAsiSdiNetworkCategory || m_IoStdConfig.m_Value != IOCONFIG_ASI)
        return KVAPI_OK;
    int mode = -1;
    if (const KVAPI_RESULT r = GetRxMode(&mode); KvapiFailed(r))
        return r;
    // The rate stays as measured in this mode, but only for an exclusive channel; a shared one
    // goes on to the packet-size check.
    if ((mode & 0x1F) == KVAPI_RXMODE_STRAW && IsExclusive())
        return KVAPI_OK;
    int size = 0, invalid = 0, clock = 0, lock = 0, rateOk = 0, inversion = 0;
    // Scales the rate to the 188 bytes that count in each 204-byte packet: 40,800,000 becomes
    // 37,600,000. The product passes the 32-bit range, hence int64_t. A failed status query is no
    // error here: the rate is returned uncorrected.
    if (!KvapiFailed(GetStatus(&size, &invalid, &clock, &lock, &rateOk, &inversion)) &&
        size == kAsiSdi204Packets)
        *bps = int(int64_t(*bps) * 188 / 204);
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiInpChannel::SetRxMode(int mode)
{
    // Refused before the base class sees the mode, so the current mode stays in force.
    if (IsGenRef() && (mode & 0x1000) == 0)
        return KVAPI_E_INVALID_MODE;
    return NonIpInpChannel::SetRxMode(mode);
}

KVAPI_RESULT AsiSdiInpChannel::GetRxAuxValue(int* value)
{
    return Hal() == nullptr ? KVAPI_E_NOT_SUPPORTED : Hal()->GetRxAuxValue(value);
}

} // namespace Kvapi
