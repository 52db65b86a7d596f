// The DAC behind the modulator output of the HAL modulators and of the 5062: its start-up
// register set, output enable, gain word, rate converter, NCO words, full scale, roll-off,
// test modes and the data path per modulation class. It reaches the chip through the
// port's HAL or through an SPI master, both borrowed; the HAL wins when both are given.
#pragma once

#include <array>
#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

class IKvHal;
class KvProxySPIM;

class Ad9789Ctrl
{
public:
    Ad9789Ctrl() = default;
    Ad9789Ctrl(const Ad9789Ctrl&) = delete;
    Ad9789Ctrl& operator=(const Ad9789Ctrl&) = delete;
    virtual ~Ad9789Ctrl() = default;

    KVAPI_RESULT Init(IKvHal* hal, KvProxySPIM* spi, int mode);
    /// 1 enables the DAC output, 0 disables it.
    KVAPI_RESULT SetMute(int v);
    KVAPI_RESULT SetGainWord(int w);
    KVAPI_RESULT SetSampleRate(int rate, int cls);
    KVAPI_RESULT SetNcoFrequency(double hz);
    KVAPI_RESULT SetFullScale(int cls, double x);
    KVAPI_RESULT SetRollOff(int code);
    KVAPI_RESULT SetTestMode(int group, int mode);
    KVAPI_RESULT SetMode(int cls, int type, int extra);
    /// SPI path only.
    KVAPI_RESULT ReadRegs(int first, int count, uint8_t* out);
    KVAPI_RESULT WriteRegs(int first, int count, const uint8_t* data);

    // Card fields through the HAL; -1 (or the SPI path's own answer) without one.
    KVAPI_RESULT SetHalModSubMode(int v);
    KVAPI_RESULT SetHalModType(int type);
    KVAPI_RESULT SetHalDacFormat(int v);
    KVAPI_RESULT SetHalTestSignal(int v);
    KVAPI_RESULT SetHalIqMute(bool a, bool b);

    /// The last value written to a register (addresses 0x00 to 0x53).
    uint8_t Shadow(int address) const { return m_Shadow.at(size_t(address)); }

    static constexpr int kRegisters = 0x54;

private:
    KVAPI_RESULT Write8(int address, int value);
    KVAPI_RESULT Write16(int address, int value);
    KVAPI_RESULT Write24(int address, uint32_t value);
    KVAPI_RESULT WriteBits(int address, int mask, int value);
    bool FlagMode() const { return unsigned(m_Mode - 1) < 2u; }

    std::array<uint8_t, kRegisters> m_Shadow{};
    int32_t m_Mode = 0;
    IKvHal* m_Hal = nullptr;
    KvProxySPIM* m_Spi = nullptr;
};

} // namespace Kvapi
