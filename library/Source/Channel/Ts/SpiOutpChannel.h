// The transmit channel of SPI ports: owns the port's SPI clock (a 32-bit phase accumulator
// at 378 MHz), converts between clock, bit rate and TS rate, and couples the TS rate to the
// P/Q oscillator; in DVB mode the clock follows the rate.
#pragma once

#include <cstdint>

#include "Channel/Base/NonIpOutpChannel.h"

namespace Kvapi {

class SpiOutpChannel : public NonIpOutpChannel
{
public:
    using NonIpOutpChannel::NonIpOutpChannel;

    KVAPI_RESULT GetSpiClock(int* hz) override;
    KVAPI_RESULT QueryPortState(int* state, int* value) override;
    KVAPI_RESULT Attach(Device* device) override;
    using NonIpOutpChannel::SetIoConfig;
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0,
                             int64_t par1) override;
    KVAPI_RESULT SetSpiClock(int hz) override;
    using NonIpOutpChannel::GetTsRateBps;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    using NonIpOutpChannel::SetTsRateBps;
    KVAPI_RESULT SetTsRateBps(int bps) override;
    KVAPI_RESULT SetTxMode(int mode, int second) override;
    KVAPI_RESULT SetSpiOption(int option) override;
    /// Clock in 0.1 Hz to bits per second by the SPI mode.
    virtual KVAPI_RESULT SpiClockToBitRate(uint64_t clock10, uint64_t* bps);
    /// Programs the clock nearest to clock10 (0.1 Hz, at most 189 MHz).
    virtual KVAPI_RESULT SetSpiClockFreq(uint64_t clock10);

    uint32_t SpiClock10() const { return m_SpiClock10; }

protected:
    bool HasTxMode() const override { return true; }

private:
    bool HasSpiClock() const;
    /// The SDI-type standards want the internal clock in DVB mode at 27 MHz.
    KVAPI_RESULT ApplySdiClock();

    uint32_t m_SpiClock10 = 0;
    int m_SpiMode = -1;
    int m_SpiStd = -1;
    int m_SpiClkSel = -1;
};

} // namespace Kvapi
