// The fan blocks: FanTempBlock (fan type 2, speed and temperature set points) and
// FanSpeedBlock (fan type 1, speed set point). A HAL builds one for one call.
#pragma once

#include <cstdint>

#include "Device/Hal/RegBlock.h"

namespace Kvapi {

class FanBlock
{
public:
    /// Keeps base and HAL and reads the speed factors "FAN_RPM_MULTIPLIER" and
    /// "FAN_RPM_DIVISOR" (1 when absent; a divisor of 0 is not taken).
    void Init(uint32_t base, IKvHal* hal);
    /// Revolutions per minute: numerator / denominator x count in steps of 20, scaled by
    /// the factors. KVAPI_E_INTERNAL for a zero denominator.
    KVAPI_RESULT GetFanSpeed(int* rpm) const;
    KVAPI_RESULT GetSpeedSetpoint(int* value) const;
    /// KVAPI_E_INTERNAL when the multiplier is 0.
    KVAPI_RESULT SetSpeedSetpoint(int value) const;

    int32_t Multiplier() const { return m_Multiplier; }
    int32_t Divisor() const { return m_Divisor; }

protected:
    FanBlock(const RegField& setpoint, const RegField& count) : m_Setpoint(setpoint), m_Count(count) {}
    RegBlock Block() const { return RegBlock(m_Base, m_Hal); }

private:
    const RegField& m_Setpoint;
    const RegField& m_Count;
    uint32_t m_Base = 0;
    IKvHal* m_Hal = nullptr;  // not owned
    int32_t m_Multiplier = 1;
    int32_t m_Divisor = 1;
};

class FanTempBlock : public FanBlock
{
public:
    FanTempBlock();
    KVAPI_RESULT GetTemperatureSetpoint(double* degrees) const;
    /// 35 to 100 degrees, else KVAPI_E_INVALID_ARG.
    KVAPI_RESULT SetTemperatureSetpoint(double degrees) const;
};

class FanSpeedBlock : public FanBlock
{
public:
    FanSpeedBlock();
};

} // namespace Kvapi
