/*
 * Brings up a transmit port and runs its operations through the channel HAL, guided by cached
 * values for direction, standard, rate selection and transmit control. Attach reads those values
 * and puts the output in an idle starting state; SetIoConfig updates them afterwards. The rate
 * selection decides which rate calls are accepted. A rate in bits per second or a ratio is
 * converted with the current packet size and ends up in the P register, or in P and Q together
 * where the port has that oscillator.
 */
#include "Channel/Base/NonIpOutpChannel.h"

#include "Channel/Ts/TsRateMath.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKveHal.h"
#include "IoConfigRecord.h"

namespace Kvapi {

NonIpOutpChannel::NonIpOutpChannel(int port) : OutpChannel(port)
{
    m_AlignedWrites = true;
}

// m_Exclusive is also set when Attach found no HAL, hence the second test before releasing.
NonIpOutpChannel::~NonIpOutpChannel()
{
    if (m_Exclusive && Hal() != nullptr)
        Hal()->ExclusiveAccess(2, -1);
}

// Covers more standards than GetTxMode does: a 3G-SDI port counts as SDI here, while GetTxMode
// answers KVAPI_E_INVALID_STREAMFMT for it.
bool NonIpOutpChannel::IsSdiStd(int std)
{
    switch (std) {
    case IOCONFIG_12GSDI:
    case IOCONFIG_3GSDI:
    case IOCONFIG_6GSDI:
    case IOCONFIG_HDSDI:
    case IOCONFIG_SDI:
    case IOCONFIG_SPISDI:
        return true;
    default:
        return false;
    }
}

KVAPI_RESULT NonIpOutpChannel::Attach(Device* device)
{
    if (const KVAPI_RESULT r = OutpChannel::Attach(device); KvapiFailed(r))
        return r;
    if (IKvHal* hal = Hal(); hal != nullptr) {
        if (const KVAPI_RESULT r = hal->ExclusiveAccess(1, -1); KvapiFailed(r))
            return r;
        // Set before the port is claimed, so that the destructor still releases the access when
        // the claim is refused.
        m_Exclusive = true;
        if (const KVAPI_RESULT r = hal->ClaimPort(Port(), 1); KvapiFailed(r))
            return r;
    } else {
        m_Exclusive = true;
    }
    bool pqNco = false;
    // A property that cannot be read counts as no oscillator and does not fail the attach.
    m_HasPqNco = KvapiSucceeded(device->GetProperty("HARDWARE_HAS_PQNCO", Port(), &pqNco)) &&
                 pqNco;
    int sub = -1;
    if (const KVAPI_RESULT r = device->GetIoConfigValue(Port(), IOCONFIG_IODIR, &m_IoDir);
        KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r =
            device->GetIoConfigValue(Port(), IOCONFIG_TSRATESEL, &m_TsRateSel);
        KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = device->GetIoConfigSub(Port(), IOCONFIG_IOSTD, &m_IoStd, &sub);
        KvapiFailed(r))
        return r;
    if (m_IoStd == IOCONFIG_SDI)
        m_IoStdSub = sub;
    // Tested before anything below changes the transmitter, so a port that is not an output is
    // refused without having its transmit state touched.
    if (m_IoDir != IOCONFIG_OUTPUT)
        return KVAPI_E_NO_KV_OUTPUT;
    // The results from here to SetDefaultFifoSize are not looked at, so an operation the port does
    // not support does not fail the attach.
    SetTxControl(KVAPI_TXCTRL_IDLE);
    // Skipped by default, since HasTxMode is false unless overridden and the base SetTxMode only
    // answers KVAPI_E_NOT_SUPPORTED. Of the two defaults, 17 contains the 0x10 bit that
    // SetTsRateBps requires and 0x1100 does not.
    if (HasTxMode())
        SetTxMode(IsSdiStd(m_IoStd) ? 0x1100 : 17, 0);
    Reset(0);
    SetLoopBackMode(0);
    SetDefaultFifoSize();
    m_RefClkFreq = device->RefClkFreq();
    // An external rate runs the oscillator at P equal to Q, the same setting SetIoConfig makes
    // when this selection is chosen later.
    if (m_TsRateSel == IOCONFIG_EXTTSRATE && m_HasPqNco)
        return SetPqNco(1, 1);
    return KVAPI_OK;
}

KVAPI_RESULT NonIpOutpChannel::SetIoConfig(int group, int value, int subValue, int64_t par0,
                                           int64_t par1)
{
    const KVAPI_RESULT r = OutpChannel::SetIoConfig(group, value, subValue, par0, par1);
    if (KvapiFailed(r))
        return r;
    if (group == IOCONFIG_IODIR) {
        m_IoDir = value;
    } else if (group == IOCONFIG_IOSTD) {
        m_IoStd = value;
        // GetTxMode switches on m_IoStd, so the mode is reread only after the new standard is
        // stored. If that fails, the old m_TxMode is kept.
        int mode = -1, second = 0;
        if (KvapiSucceeded(GetTxMode(&mode, &second)))
            m_TxMode = mode;
        if (IsSdiStd(value))
            m_IoStdSub = subValue;
    } else if (group == IOCONFIG_TSRATESEL) {
        m_TsRateSel = value;
        if (!m_HasPqNco)
            return r;
        uint32_t p = 0, q = 0;
        // The result matters only when neither case below applies. On an early failure q keeps its
        // 0 and the internal case is skipped.
        const KVAPI_RESULT g = GetPqNco(&p, &q);
        if (value == IOCONFIG_EXTTSRATE)
            return SetPqNco(1, 1);
        // The internal rate works with Q at 0, as SetTsRateBps also writes it. Hal() needs no test
        // here, because q can be non-zero only after GetPqNco has found a HAL.
        if (value == IOCONFIG_INTTSRATE && q != 0)
            return Hal()->SetTxRateQ(0);
        return g;
    }
    return r;
}

// Forwards to the channel HAL; without one the operation is not supported.
#define KV_FORWARD(call) return Hal() == nullptr ? KVAPI_E_NOT_SUPPORTED : Hal()->call

KVAPI_RESULT NonIpOutpChannel::SetLoopBackMode(int on)
{
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return OutpChannel::SetLoopBackMode(on);
}

KVAPI_RESULT NonIpOutpChannel::ClearFlags(int flags) { KV_FORWARD(TxClearFlags(flags)); }
KVAPI_RESULT NonIpOutpChannel::GetMaxPendingBytes(int* b) { KV_FORWARD(GetTxMaxPendingBytes(b)); }
KVAPI_RESULT NonIpOutpChannel::GetFifoLoad(int* load) { KV_FORWARD(GetTxFifoLoad(load)); }
KVAPI_RESULT NonIpOutpChannel::GetFifoSize(int* bytes) { KV_FORWARD(GetTxFifoSize(bytes)); }
KVAPI_RESULT NonIpOutpChannel::GetMaxFifoSize(int* b) { KV_FORWARD(GetTxMaxFifoSize(b)); }
// The default is the maximum size, so SetDefaultFifoSize in the base gives the port its largest
// FIFO.
KVAPI_RESULT NonIpOutpChannel::GetDefaultFifoSize(int* b) { KV_FORWARD(GetTxMaxFifoSize(b)); }
KVAPI_RESULT NonIpOutpChannel::GetFlags(int* f, int* l) { KV_FORWARD(GetTxFlags(f, l)); }
KVAPI_RESULT NonIpOutpChannel::SetFifoSize(int bytes) { KV_FORWARD(SetTxFifoSize(bytes)); }

KVAPI_RESULT NonIpOutpChannel::GetExtTsRateBps(int* bps)
{
    // Both selections with an outside rate source qualify; for the others there is no external
    // rate to report.
    if (m_TsRateSel != IOCONFIG_EXTTSRATE && m_TsRateSel != IOCONFIG_EXTRATIO)
        return KVAPI_E_INVALID_MODE;
    KV_FORWARD(GetTxExtTsRate(bps));
}

KVAPI_RESULT NonIpOutpChannel::GetTxControl(int* state)
{
    // Once known, the state comes from the cache without asking the HAL. The value -1 means it has
    // been neither set nor read yet.
    if (m_TxControl != -1) {
        *state = m_TxControl;
        return KVAPI_OK;
    }
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    const KVAPI_RESULT r = Hal()->GetTxControl(state);
    if (KvapiSucceeded(r))
        m_TxControl = *state;
    return r;
}

KVAPI_RESULT NonIpOutpChannel::SetTxControl(int state)
{
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    const KVAPI_RESULT r = Hal()->SetTxControl(state);
    // Updated only when the HAL accepted the state, so GetTxControl does not report one that was
    // refused.
    if (KvapiSucceeded(r))
        m_TxControl = state;
    return r;
}

KVAPI_RESULT NonIpOutpChannel::GetTxMode(int* mode, int* second)
{
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    switch (m_IoStd) {
    case IOCONFIG_ASI:
    case IOCONFIG_MOD:
    case IOCONFIG_SPI:
        return Hal()->GetTxMode(mode, second);
    case IOCONFIG_SDI:
    case IOCONFIG_SPISDI:
        return Hal()->GetSdiTxMode(mode, second);
    default:
        return KVAPI_E_INVALID_STREAMFMT;
    }
}

KVAPI_RESULT NonIpOutpChannel::LedControl(int state)
{
    if (!m_Link.m_Caps.Has(CAP_INPUT) || !m_Link.m_Caps.Has(CAP_OUTPUT))
        return KVAPI_E_NOT_SUPPORTED;
    KV_FORWARD(TxLedControl(state));
}

// The order matters: reset, then idle through SetTxControl so that the cached state agrees, then
// the flags, so that those raised by the first two steps are cleared as well. The first failure
// ends the sequence.
KVAPI_RESULT NonIpOutpChannel::Reset(int mode)
{
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = Hal()->TxReset(mode); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = SetTxControl(KVAPI_TXCTRL_IDLE); KvapiFailed(r))
        return r;
    return Hal()->TxClearFlags(-1);
}

KVAPI_RESULT NonIpOutpChannel::SetTxPolarity(int value)
{
    // The value 0 is passed on even without CAP_ASIPOL; only other polarities need the capability.
    if (value != 0 && !m_Link.m_Caps.Has(CAP_ASIPOL))
        return KVAPI_E_NOT_SUPPORTED;
    KV_FORWARD(SetTxPolarity(value));
}

KVAPI_RESULT NonIpOutpChannel::Write(const uint8_t* buffer, int bytes)
{
    // An empty write succeeds even without a HAL, and the buffer is not looked at.
    if (bytes == 0)
        return KVAPI_OK;
    KV_FORWARD(TxWrite(buffer, bytes, nullptr));
}

#undef KV_FORWARD

// Asks the HAL instead of using m_TxMode, so rate conversions follow the mode in force at the
// moment of the call.
int NonIpOutpChannel::PacketSize()
{
    int mode = -1, second = 0;
    return KvapiSucceeded(GetTxMode(&mode, &second)) ? TxModePacketSize(mode) : 188;
}

KVAPI_RESULT NonIpOutpChannel::GetTsRateBps(int* bps)
{
    if (m_TsRateSel != IOCONFIG_INTTSRATE)
        return KVAPI_E_INVALID_TSRATESEL;
    // Network devices keep their rate in the network HAL.
    if (m_Link.m_Category == KV_CAT_NW) {
        // A cast of a null pointer gives null, so a missing HAL and one without the network
        // interface both end in KVAPI_E_NOT_SUPPORTED.
        auto* kve = dynamic_cast<IKveHal*>(Hal());
        return kve != nullptr ? kve->GetTxTsRate(bps) : KVAPI_E_NOT_SUPPORTED;
    }
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // The register value depends on the packet size, so reading must use the same size as
    // SetTsRateBps or the rate comes out scaled.
    const int p = PacketSize();
    uint32_t reg = 0;
    const KVAPI_RESULT r = Hal()->GetTxRateP(&reg);
    if (KvapiFailed(r))
        return r;
    *bps = int(uint32_t(TsRateFromRegister(reg, p)));
    return r;
}

KVAPI_RESULT NonIpOutpChannel::SetTsRateBps(int bps)
{
    // Refuses SDI modes such as 0x1100. The initial -1 has all bits set and therefore passes.
    if ((m_TxMode & 0x10) == 0)
        return KVAPI_E_INVALID_MODE;
    if (m_TsRateSel != IOCONFIG_INTTSRATE)
        return KVAPI_E_INVALID_TSRATESEL;
    if (m_Link.m_Category == KV_CAT_NW) {
        auto* kve = dynamic_cast<IKveHal*>(Hal());
        return kve != nullptr ? kve->SetTxTsRate(bps) : KVAPI_E_NOT_SUPPORTED;
    }
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    const int p = PacketSize();
    // Multiplied in 64 bits because the product exceeds an int at ordinary rates: 80000000 times
    // 188 is 15040000000.
    if (bps < 0 || int64_t(bps) * p > kMaxTsRateBitsPerPacket)
        return KVAPI_E_INVALID_TSRATESEL;
    const uint32_t reg = TsRateToRegister(bps, p);
    return m_HasPqNco ? SetPqNco(reg, 0) : Hal()->SetTxRateP(reg);
}

KVAPI_RESULT NonIpOutpChannel::SetTsRateRatio(int a, int b)
{
    if (!m_HasPqNco || Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (m_TsRateSel != IOCONFIG_EXTRATIO)
        return KVAPI_E_INVALID_TSRATESEL;
    // Limits a/b to the range 0 to 8, so 16/2 is accepted and 17/2 refused. The 64-bit product
    // keeps 8 times b from overflowing.
    if (b < 1 || a < 0 || int64_t(a) > 8 * int64_t(b))
        return KVAPI_E_INVALID_ARG;
    int64_t sa = a, sb = b;
    ScaleRatio(&sa, &sb);
    // Adding 94, half of 188, rounds to the nearest integer. With 188-byte packets P equals sa;
    // with 204 bytes and sa 1000 it is 204094 / 188, or 1085.
    const int64_t p = (PacketSize() * sa + 94) / 188;
    // The factor 8 matches the upper limit of the ratio: with 188-byte packets, sa 8 and sb 1 give
    // P 8 and Q 8, the same proportion as for an external rate.
    return SetPqNco(uint32_t(p), uint32_t(8 * sb));
}

// P may already be written to the caller when reading Q fails, so use the pair only on success.
KVAPI_RESULT NonIpOutpChannel::GetPqNco(uint32_t* p, uint32_t* q)
{
    if (!m_HasPqNco || Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = Hal()->GetTxRateP(p); KvapiFailed(r))
        return r;
    return Hal()->GetTxRateQ(q);
}

KVAPI_RESULT NonIpOutpChannel::SetPqNco(uint32_t p, uint32_t q)
{
    if (!m_HasPqNco || Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // The pair is scaled together before either register is written. Q goes first, and if that
    // fails P is left unchanged.
    ScalePqNco(&p, &q);
    if (const KVAPI_RESULT r = Hal()->SetTxRateQ(q); KvapiFailed(r))
        return r;
    return Hal()->SetTxRateP(p);
}

} // namespace Kvapi
