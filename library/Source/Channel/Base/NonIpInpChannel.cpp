/*
 * Brings up a receive port and then hands most operations straight to the channel HAL. Attach
 * fills the two cached IO records, SetIoConfig and RefreshIoConfig keep them in step with the
 * device, and GetRxMode and SetRxMode use the cached standard to choose between the plain and the
 * SDI calls of the HAL. SetRxMode also creates or drops the carry buffer, so the mode and the
 * buffer change together. Exclusive access taken in Attach is given back in the destructor.
 */
#include "Channel/Base/NonIpInpChannel.h"

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"

namespace Kvapi {

namespace {
// Lies outside the 0x1F1F mask of SetRxMode, so it never affects whether a mode is accepted:
// 0x3100 is checked as 0x1100.
constexpr int kCarryBit = 0x2000;  // compressed SDI: frames assembled in the carry buffer
}

// The records number the port one higher than Port(), which the device calls take. The -1 values
// stand until Attach reads the real configuration.
NonIpInpChannel::NonIpInpChannel(int port)
    : InpChannel(port)
    , m_IoDirConfig{port + 1, IOCONFIG_IODIR, -1, -1, -1, -1}
    , m_IoStdConfig{port + 1, IOCONFIG_IOSTD, -1, -1, -1, -1}
{
}

// Gives back only what Attach obtained. An attach that failed after exclusive access was granted
// leaves m_Exclusive set, so that access is also released here.
NonIpInpChannel::~NonIpInpChannel()
{
    if (m_Exclusive && Hal() != nullptr)
        Hal()->ExclusiveAccess(2, -1);
}

KVAPI_RESULT NonIpInpChannel::Attach(Device* device, bool exclusive)
{
    if (const KVAPI_RESULT r = InpChannel::Attach(device, exclusive); KvapiFailed(r))
        return r;
    IKvHal* hal = Hal();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // Cleared before the request, so that a refused one does not make the destructor release
    // access that was never granted.
    m_Exclusive = false;
    if (exclusive) {
        if (const KVAPI_RESULT r = hal->ExclusiveAccess(1, -1); KvapiFailed(r))
            return r;
        m_Exclusive = true;
    }
    if (const KVAPI_RESULT r = hal->ClaimPort(Port(), exclusive ? 1 : 0); KvapiFailed(r))
        return r;
    // Both records must be read before the direction test below. The standard is also what
    // SetRxMode and GetRxMode choose by.
    for (IoConfigRecord* rec : {&m_IoDirConfig, &m_IoStdConfig}) {
        if (const KVAPI_RESULT r = device->GetIoConfig(Port(), rec->m_Group, &rec->m_Value,
                                                       &rec->m_SubValue, &rec->m_ParXtra0,
                                                       &rec->m_ParXtra1);
            KvapiFailed(r))
            return r;
    }
    if (m_IoDirConfig.m_Value != IOCONFIG_INPUT)
        return KVAPI_E_NO_KV_INPUT;
    // A shared attach stops here and leaves the receiver's state and flags alone. IsExclusive is
    // virtual, so a derived class can decide this differently from m_Exclusive.
    if (!IsExclusive())
        return KVAPI_OK;
    if (const KVAPI_RESULT r = Reset(0); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = SetLoopBackMode(0); KvapiFailed(r))
        return r;
    return hal->RxClearFlags(-1);
}

KVAPI_RESULT NonIpInpChannel::RefreshIoConfig()
{
    // Read into local records first, so a failed read leaves the cached configuration as it was.
    IoConfigRecord recs[2] = {{Port() + 1, IOCONFIG_IODIR, -1, -1, -1, -1},
                              {Port() + 1, IOCONFIG_IOSTD, -1, -1, -1, -1}};
    if (const KVAPI_RESULT r = GetIoConfig(recs, 2); KvapiFailed(r))
        return r;
    // Must precede GetRxMode, which picks its HAL call from m_IoStdConfig.
    m_IoDirConfig = recs[0];
    m_IoStdConfig = recs[1];
    int mode = -1;
    const KVAPI_RESULT r = GetRxMode(&mode);
    // If the mode cannot be read, the old m_RxMode stays beside the new records and the caller
    // gets the error.
    if (!KvapiFailed(r))
        m_RxMode = mode;
    return r;
}

KVAPI_RESULT NonIpInpChannel::SetIoConfig(int group, int value, int subValue, int64_t par0,
                                          int64_t par1)
{
    if (const KVAPI_RESULT r = InpChannel::SetIoConfig(group, value, subValue, par0, par1);
        KvapiFailed(r))
        return r;
    // Reached only once the base has accepted the change, so the cache never holds a refused
    // value. Groups other than direction and standard are not cached.
    const IoConfigRecord rec{Port() + 1, group, value, subValue, par0, par1};
    if (group == IOCONFIG_IODIR)
        m_IoDirConfig = rec;
    else if (group == IOCONFIG_IOSTD)
        m_IoStdConfig = rec;
    return KVAPI_OK;
}

KVAPI_RESULT NonIpInpChannel::CheckReadSize(const void* buffer, int bytes)
{
    return CheckWordRead(buffer, bytes);
}

// Forwards to the channel HAL; a channel that is attached has one.
#define KV_FORWARD(call) return Hal() == nullptr ? KVAPI_E_NOT_SUPPORTED : Hal()->call

KVAPI_RESULT NonIpInpChannel::ClearFlags(int flags) { KV_FORWARD(RxClearFlags(flags)); }
KVAPI_RESULT NonIpInpChannel::SetRxOption(int option) { KV_FORWARD(SetRxOption(option)); }
KVAPI_RESULT NonIpInpChannel::GetFifoLoad(int* load) { KV_FORWARD(GetRxFifoLoad(load)); }
KVAPI_RESULT NonIpInpChannel::GetFlags(int* f, int* l) { KV_FORWARD(GetRxFlags(f, l)); }
KVAPI_RESULT NonIpInpChannel::GetMaxFifoSize(int* b) { KV_FORWARD(GetRxMaxFifoSize(b)); }
KVAPI_RESULT NonIpInpChannel::GetRxControl(int* state) { KV_FORWARD(GetRxControl(state)); }
KVAPI_RESULT NonIpInpChannel::GetTsRateBps(int* bps) { KV_FORWARD(GetRxTsRateBps(bps)); }
KVAPI_RESULT NonIpInpChannel::PolarityControl(int v) { KV_FORWARD(RxPolarityControl(v)); }
KVAPI_RESULT NonIpInpChannel::SetRxControl(int state) { KV_FORWARD(SetRxControl(state)); }

KVAPI_RESULT NonIpInpChannel::Read(uint8_t* buffer, int bytes)
{
    KV_FORWARD(RxRead(buffer, bytes, nullptr));
}

KVAPI_RESULT NonIpInpChannel::GetRxMode(int* mode)
{
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    switch (m_IoStdConfig.m_Value) {
    case IOCONFIG_ASI:
    case IOCONFIG_DEMOD:
    case IOCONFIG_SPI:
        return Hal()->GetRxMode(mode);
    case IOCONFIG_SDI:
    case IOCONFIG_SPISDI:
        return Hal()->GetSdiRxMode(mode);
    default:
        return KVAPI_E_INVALID_STREAMFMT;
    }
}

// lock, rateOk and inversion become -1 before the HAL is tried, so they are defined even without
// one. The other three outputs get no such default.
KVAPI_RESULT NonIpInpChannel::GetStatus(int* packetSize, int* invalid, int* clock, int* lock,
                                        int* rateOk, int* inversion)
{
    *lock = *rateOk = *inversion = -1;
    KV_FORWARD(GetRxLinkStatus(packetSize, invalid, clock, lock, rateOk, inversion));
}

KVAPI_RESULT NonIpInpChannel::LedControl(int state)
{
    if (m_Link.m_Caps.Has(CAP_IFADC))
        return KVAPI_E_NOT_SUPPORTED;
    KV_FORWARD(RxLedControl(state));
}

KVAPI_RESULT NonIpInpChannel::Reset(int mode)
{
    if (mode > 1)
        return KVAPI_E_INVALID_MODE;
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = Hal()->RxReset(mode); KvapiFailed(r))
        return r;
    // Has to follow the reset, so that flags raised up to that point are cleared too. The value -1
    // has every bit set and so names all flags.
    return Hal()->RxClearFlags(-1);
}

#undef KV_FORWARD

KVAPI_RESULT NonIpInpChannel::SetRxMode(int mode)
{
    const KvCaps& caps = m_Link.m_Caps;
    if (caps.Has(CAP_IFADC))
        return KVAPI_E_NOT_SUPPORTED;
    // Keeps the low five bits of each of the two low bytes, so option bits such as 0x2000 and
    // 0x3000000 do not disturb the lookup. Combining both families fails: 0x1111 stays 0x1111,
    // which is not in the list.
    const int m = mode & 0x1F1F;
    switch (m) {
    case 17: case 18: case 19: case 20: case 21: case 24: case 25: case 0x1100: case 0x1200:
        break;
    default:
        return KVAPI_E_INVALID_MODE;
    }
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    KVAPI_RESULT r;
    switch (m_IoStdConfig.m_Value) {
    case IOCONFIG_ASI:
    case IOCONFIG_DEMOD:
    case IOCONFIG_SPI:
        // After the list above, a mode without 0x10 can only be 0x1100 or 0x1200, an SDI mode that
        // does not fit these standards.
        if ((mode & 0x10) == 0)
            return KVAPI_E_INVALID_STREAMFMT;
        if ((mode & 0x1F) == 24 && !caps.Has(CAP_RAWASI))
            return KVAPI_E_INVALID_MODE;
        r = Hal()->SetRxMode(mode);
        break;
    case IOCONFIG_SDI:
    case IOCONFIG_SPISDI:
        // The reverse case: mode 17 has no 0x1000 bit and is refused on an SDI port.
        if ((mode & 0x1000) == 0)
            return KVAPI_E_INVALID_STREAMFMT;
        if ((mode & 0x3000000) != 0 && !caps.Has(CAP_SDITIME))
            return KVAPI_E_INVALID_MODE;
        r = Hal()->SetSdiRxMode(mode);
        break;
    default:
        return KVAPI_E_INVALID_STREAMFMT;
    }
    // A refusal by the HAL leaves m_RxMode and the carry buffer as they were.
    if (KvapiFailed(r))
        return r;
    if ((mode & kCarryBit) != 0) {
        // Setting a carry mode again keeps the buffer and the words already gathered in it. The
        // count restarts only with a new buffer.
        if (m_FrameCarry == nullptr) {
            m_FrameCarry = std::make_unique<uint32_t[]>(kCarryWords);
            m_CarryWords = 0;
        }
        r = KVAPI_OK;
    } else {
        m_FrameCarry.reset();
        m_CarryWords = 0;
    }
    // Stores the full value with its option bits, not the masked one, because SdiMode and
    // Compressed test bits of m_RxMode.
    m_RxMode = mode;
    return r;
}

} // namespace Kvapi
