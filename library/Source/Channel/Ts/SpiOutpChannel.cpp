/*
 * Programs the port's SPI clock and ties the TS rate to it. Requests in hertz or bits per second
 * become a clock in 0.1 Hz, which SetSpiClockFreq writes to the hardware; the value actually
 * reached is kept in m_SpiClock10, and the rate methods calculate from that. In DVB mode a rate
 * request moves the clock; in the other modes the clock stays and the P/Q ratio sets the share of
 * it that is used. Attach must come first, since it loads the SPI mode, standard and clock
 * selection that these choices depend on.
 */
#include "Channel/Ts/SpiOutpChannel.h"

#include "Channel/Ts/TsRateMath.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "IoConfigRecord.h"

namespace Kvapi {

namespace {
constexpr uint64_t kAccumulatorClock10 = 3780000000ULL;  // 378 MHz in 0.1 Hz
constexpr uint64_t kMaxClock10 = 1890000000ULL;
constexpr uint64_t kSdiClock10 = 270000000ULL;
} // namespace

bool SpiOutpChannel::HasSpiClock() const
{
    return m_Link.m_Caps.Has(CAP_SPICLKEXT) || m_Link.m_Caps.Has(CAP_SPICLKINT);
}

KVAPI_RESULT SpiOutpChannel::GetSpiClock(int* hz)
{
    *hz = int(m_SpiClock10 / 10);
    return KVAPI_OK;
}

KVAPI_RESULT SpiOutpChannel::QueryPortState(int* state, int* value)
{
    return Hal() == nullptr ? KVAPI_E_NOT_SUPPORTED : Hal()->QueryPortState(state, value);
}

KVAPI_RESULT SpiOutpChannel::SetSpiOption(int option)
{
    return Hal() == nullptr ? KVAPI_E_NOT_SUPPORTED : Hal()->SetSpiOption(option);
}

KVAPI_RESULT SpiOutpChannel::ApplySdiClock()
{
    if (m_SpiClkSel != IOCONFIG_SPICLKINT)
        return KVAPI_E_INVALID_SPICLKSEL;
    if (m_SpiMode != IOCONFIG_SPIDVBMODE)
        return KVAPI_E_INVALID_SPIMODE;
    return SetSpiClockFreq(kSdiClock10);
}

KVAPI_RESULT SpiOutpChannel::Attach(Device* device)
{
    m_SpiClock10 = 0;
    if (const KVAPI_RESULT r = NonIpOutpChannel::Attach(device); KvapiFailed(r))
        return r;
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    for (const auto& [group, field] : {std::pair{IOCONFIG_SPIMODE, &m_SpiMode},
                                       std::pair{IOCONFIG_SPISTD, &m_SpiStd},
                                       std::pair{IOCONFIG_SPICLKSEL, &m_SpiClkSel}}) {
        if (const KVAPI_RESULT r = device->GetIoConfigValue(Port(), group, field); KvapiFailed(r))
            return r;
    }
    if (const KVAPI_RESULT r = Hal()->SetSpiClkCtrl0(514); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = Hal()->SetSpiClkCtrl1(116); KvapiFailed(r))
        return r;
    // A zero request gives a zero increment and leaves m_SpiClock10 at 0, which GetTsRateBps
    // reports as rate 0. SDI-type standards then get their fixed clock at once, so Attach fails if
    // the clock selection or mode does not suit them.
    const KVAPI_RESULT r = SetSpiClockFreq(0);
    if (KvapiFailed(r) || (m_IoStd != IOCONFIG_SDI && m_IoStd != IOCONFIG_SPISDI))
        return r;
    return ApplySdiClock();
}

KVAPI_RESULT SpiOutpChannel::SetIoConfig(int group, int value, int subValue, int64_t par0,
                                         int64_t par1)
{
    if (const KVAPI_RESULT r =
            NonIpOutpChannel::SetIoConfig(group, value, subValue, par0, par1);
        KvapiFailed(r))
        return r;
    if (group == IOCONFIG_SPIMODE)
        m_SpiMode = value;
    else if (group == IOCONFIG_SPISTD)
        m_SpiStd = value;
    else if (group == IOCONFIG_SPICLKSEL)
        m_SpiClkSel = value;
    // Runs after a change in whichever group, so with an SDI-type standard the call can return a
    // clock selection or mode error although the new value is already cached.
    if (m_IoStd == IOCONFIG_SDI || m_IoStd == IOCONFIG_SPISDI)
        return ApplySdiClock();
    return KVAPI_OK;
}

KVAPI_RESULT SpiOutpChannel::SetSpiClock(int hz)
{
    // In DVB mode SetTsRateBps derives the clock from the rate, so a clock set by hand is refused.
    if (m_SpiMode == IOCONFIG_SPIDVBMODE)
        return KVAPI_E_INVALID_MODE;
    if (hz < 0 || hz > 108000000 || (m_SpiStd == IOCONFIG_SPILVTTL && hz > 27000000))
        return KVAPI_E_INVALID_ARG;
    return SetSpiClockFreq(uint64_t(hz) * 10);
}

KVAPI_RESULT SpiOutpChannel::SpiClockToBitRate(uint64_t clock10, uint64_t* bps)
{
    // Fixed-clock and DVB modes move 8 bits per clock, the serial modes one, and the 10-bit serial
    // mode carries 8 data bits in 10. A 27 MHz clock (270000000) thus gives 216000000, 27000000 or
    // 21600000 bps; the added constants round to nearest.
    switch (m_SpiMode) {
    case IOCONFIG_SPIFIXEDCLK:
    case IOCONFIG_SPIDVBMODE:
        *bps = (clock10 * 8 + 5) / 10;
        return KVAPI_OK;
    case IOCONFIG_SPISER8B:
        *bps = (clock10 + 5) / 10;
        return KVAPI_OK;
    case IOCONFIG_SPISER10B:
        *bps = (clock10 * 8 + 50) / 100;
        return KVAPI_OK;
    default:
        return KVAPI_E_INVALID_MODE;
    }
}

KVAPI_RESULT SpiOutpChannel::SetSpiClockFreq(uint64_t clock10)
{
    if (clock10 > kMaxClock10)
        return KVAPI_E_INVALID_ARG;
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // The phase increment is clock10 x 2^32 / 3780000000, calculated at double scale and halved to
    // round. For 27 MHz that is 2^32 / 14, or 306783378. The limit checked above keeps 2 x clock10
    // below 2^32, so the shift cannot overflow.
    const uint64_t d = ((2 * clock10 << 32) / kAccumulatorClock10 + 1) / 2;
    if (const KVAPI_RESULT r = Hal()->SetSpiClkNco(uint32_t(d)); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = Hal()->ApplySpiClk(); KvapiFailed(r))
        return r;
    // Converts the rounded increment back into the clock it produces. 3265032704 is 2 x 3780000000
    // - 2^32, so d plus the shifted product is twice the clock; 306783378 gives 539999999, then
    // 270000000 after rounding.
    m_SpiClock10 = uint32_t((d + ((d * 3265032704ULL) >> 32) + 1) / 2);
    return KVAPI_OK;
}

KVAPI_RESULT SpiOutpChannel::GetTsRateBps(int* bps)
{
    if (!HasSpiClock())
        return NonIpOutpChannel::GetTsRateBps(bps);
    if (m_IoStd != IOCONFIG_SPI)
        return KVAPI_E_INVALID_MODE;
    if (m_TsRateSel != IOCONFIG_INTTSRATE)
        return KVAPI_E_INVALID_TSRATESEL;
    if (m_SpiClock10 == 0) {
        *bps = 0;
        return KVAPI_OK;
    }
    uint64_t bitRate = 0;
    if (const KVAPI_RESULT r = SpiClockToBitRate(m_SpiClock10, &bitRate); KvapiFailed(r))
        return r;
    uint32_t p = 0, q = 0;
    if (const KVAPI_RESULT r = GetPqNco(&p, &q); KvapiFailed(r))
        return r;
    // A zero Q (the oscillator not in use) passes every bit.
    *bps = int(q == 0 ? bitRate : bitRate * p / q);
    return KVAPI_OK;
}

KVAPI_RESULT SpiOutpChannel::SetTsRateBps(int bps)
{
    if (!HasSpiClock())
        return NonIpOutpChannel::SetTsRateBps(bps);
    if (m_IoStd != IOCONFIG_SPI)
        return KVAPI_E_INVALID_MODE;
    if (m_TsRateSel != IOCONFIG_INTTSRATE)
        return KVAPI_E_INVALID_TSRATESEL;
    // These tops are 8 bits times the 27 MHz and 108 MHz limits of SetSpiClock.
    const int64_t top = m_SpiStd == IOCONFIG_SPILVTTL ? 216000000 : 864000000;
    if (bps < 0 || bps > top)
        return KVAPI_E_INVALID_RATE;
    // Scales the rate from 188-byte packets to the size actually sent, rounded to nearest: 188000
    // bps becomes 204000 for 204-byte packets.
    const uint64_t c = (uint64_t(TxModePacketSize(m_TxMode)) * uint64_t(bps) + 94) / 188;
    if (m_SpiMode != IOCONFIG_SPIDVBMODE) {
        uint64_t bitRate = 0;
        if (const KVAPI_RESULT r = SpiClockToBitRate(m_SpiClock10, &bitRate); KvapiFailed(r))
            return r;
        if (bitRate > 0xFFFFFFFFu)
            return KVAPI_E_INVALID_RATE;
        return SetPqNco(uint32_t(c), uint32_t(bitRate));
    }
    // Eight bits per clock in units of 0.1 Hz make the factor 10/8: 216000000 bps needs 270000000,
    // or 27 MHz.
    const uint64_t clock10 = (5 * c + 2) / 4;
    if (clock10 > 0xFFFFFFFFu)
        return KVAPI_E_INVALID_RATE;
    if (const KVAPI_RESULT r = SetSpiClockFreq(clock10); KvapiFailed(r))
        return r;
    return SetPqNco(1, 1);
}

KVAPI_RESULT SpiOutpChannel::SetTxMode(int mode, int second)
{
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    KVAPI_RESULT r;
    if (mode & 0x10) {
        if (m_IoStd != IOCONFIG_SPI)
            return KVAPI_E_INVALID_STREAMFMT;
        const int low = mode & 0x1F;
        if (!((low >= 17 && low <= 21) || low == 23))
            return KVAPI_E_INVALID_MODE;
        if ((mode & 0x40) && !m_Link.m_Caps.Has(CAP_TXONTIME))
            return KVAPI_E_INVALID_MODE;
        // The rate has to be read before m_TxMode changes, because SetTsRateBps takes the packet
        // size from m_TxMode. If setting the rate again fails, the new mode is already in force
        // and the error is returned.
        int bps = 0;
        const bool keepRate = m_TsRateSel == IOCONFIG_INTTSRATE;
        if (keepRate) {
            if (const KVAPI_RESULT g = GetTsRateBps(&bps); KvapiFailed(g))
                return g;
        }
        r = Hal()->SetTxMode(mode, second);
        if (KvapiFailed(r))
            return r;
        m_TxMode = mode;
        // The same rate under the new packet size.
        if (keepRate)
            r = SetTsRateBps(bps);
    } else {
        if ((mode & 0x1000) == 0)
            return KVAPI_E_INVALID_MODE;
        if (m_IoStd != IOCONFIG_SPISDI)
            return KVAPI_E_INVALID_STREAMFMT;
        if (((mode & 0x1F00) != 0x1100 && (mode & 0x1F00) != 0x1200) || (mode & 0x40))
            return KVAPI_E_INVALID_MODE;
        r = Hal()->SetSdiTxMode(mode, second);
        if (KvapiFailed(r))
            return r;
        m_TxMode = mode;
    }
    return r;
}

} // namespace Kvapi
