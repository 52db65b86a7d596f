/*
 * Turns raw fan registers into speeds and temperatures, and set points back into register values.
 * Init must run first, because it supplies the base, the HAL and the two speed factors. Speed
 * reads then scale by multiplier over divisor, and speed writes apply the inverse. The derived
 * constructors choose which register fields the shared base code works on.
 */
#include "Device/Hal/FanBlocks.h"

#include <cmath>

#include "Device/Hal/IKvHal.h"

namespace Kvapi {

namespace {

constexpr RegField kNumerator{4, 0, 10, 0, RegField::ReadOnly};
constexpr RegField kDenominator{4, 10, 10, 0, RegField::ReadOnly};
constexpr RegField kTempSpeedSetpoint{8, 0, 16, 0, RegField::ReadWrite};
// Shares the word at offset 8 with the speed set point: speed in bits 0 to 15, temperature in bits
// 16 to 26.
constexpr RegField kTempSetpoint{8, 16, 11, 0, RegField::ReadWrite};
constexpr RegField kTempCount{12, 0, 16, 1, RegField::ReadOnly};
constexpr RegField kSpeedSetpoint{8, 0, 24, 1, RegField::ReadWrite};
constexpr RegField kSpeedCount{12, 0, 24, 1, RegField::ReadOnly};

constexpr int kPropInt32 = 1;
constexpr double kTempLow = 35.0;
constexpr double kTempHigh = 100.0;
constexpr double kTempRaw = 2047.0;

// Multiplies in 64 bits so the product may exceed int32 before the division; over must not be 0.
int32_t Scaled(int64_t value, int32_t times, int32_t over)
{
    return static_cast<int32_t>(value * times / over);
}

} // namespace

void FanBlock::Init(uint32_t base, IKvHal* hal)
{
    m_Base = base;
    m_Hal = hal;
    m_Multiplier = 1;
    m_Divisor = 1;
    if (hal == nullptr)
        return;
    const KvHalPropKey key{-1, -1, -1, -1, -1, -1};
    int64_t value = 0;
    if (hal->GetPropertyValue("FAN_RPM_MULTIPLIER", key, kPropInt32, &value) == KVAPI_OK)
        m_Multiplier = static_cast<int32_t>(value);
    value = 0;
    if (hal->GetPropertyValue("FAN_RPM_DIVISOR", key, kPropInt32, &value) == KVAPI_OK &&
        static_cast<int32_t>(value) != 0)
        m_Divisor = static_cast<int32_t>(value);
}

KVAPI_RESULT FanBlock::GetFanSpeed(int* rpm) const
{
    if (rpm == nullptr)
        return KVAPI_E_INVALID_ARG;
    const RegBlock block = Block();
    uint32_t n = 0, d = 0, c = 0;
    if (auto r = block.ReadField(kNumerator, &n); r != KVAPI_OK)
        return r;
    if (auto r = block.ReadField(kDenominator, &d); r != KVAPI_OK)
        return r;
    if (auto r = block.ReadField(m_Count, &c); r != KVAPI_OK)
        return r;
    if (d == 0)
        return KVAPI_E_INTERNAL;
    // The speed is truncated, then cut to a multiple of 20 before scaling: 1234 becomes 1220.
    const auto s = static_cast<uint32_t>(std::trunc(double(n) / double(d) * double(c)));
    *rpm = Scaled(int64_t(s / 20 * 20), m_Multiplier, m_Divisor);
    return KVAPI_OK;
}

KVAPI_RESULT FanBlock::GetSpeedSetpoint(int* value) const
{
    return Block().ReadAs(m_Setpoint, value,
                          [this](uint32_t raw) { return Scaled(int64_t(raw), m_Multiplier, m_Divisor); });
}

KVAPI_RESULT FanBlock::SetSpeedSetpoint(int value) const
{
    // The multiplier is the divisor on this path, and Init accepts a 0 for it.
    if (m_Multiplier == 0)
        return KVAPI_E_INTERNAL;
    return RegResult(Block().WriteField(m_Setpoint, uint32_t(Scaled(value, m_Divisor, m_Multiplier))));
}

// The base class keeps references to these fields, so they need static storage.
FanTempBlock::FanTempBlock()
    : FanBlock(kTempSpeedSetpoint, kTempCount)
{
}

KVAPI_RESULT FanTempBlock::GetTemperatureSetpoint(double* degrees) const
{
    return Block().ReadAs(kTempSetpoint, degrees, [](uint32_t raw) {
        return double(raw) / kTempRaw * (kTempHigh - kTempLow) + kTempLow;
    });
}

KVAPI_RESULT FanTempBlock::SetTemperatureSetpoint(double degrees) const
{
    // The negated test also refuses NaN.
    if (!(degrees >= kTempLow && degrees <= kTempHigh))
        return KVAPI_E_INVALID_ARG;
    // 67.5 degrees gives 1023.5, stored as 1023, which reads back as about 67.48.
    const auto raw = static_cast<uint32_t>(std::trunc((degrees - kTempLow) * kTempRaw / (kTempHigh - kTempLow)));
    return RegResult(Block().WriteField(kTempSetpoint, raw));
}

FanSpeedBlock::FanSpeedBlock()
    : FanBlock(kSpeedSetpoint, kSpeedCount)
{
}

} // namespace Kvapi
