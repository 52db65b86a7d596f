// Receiver block of the 5923 with symbol rate, carrier offset and level ratio.
#pragma once

#include <array>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

struct KvSatRxStatus
{
    bool m_flag0 = false;
    /// 0 or 1.
    int32_t m_flag1 = 0;
    bool m_flag2 = false;
    int32_t m_w3 = 0;
};

class KvProxyLNBH25_5923 : public KvProxyBase<KvProxyType::LNBH25_5923>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::LNBH25_5923::Command;

    /// Accepted sample clocks and symbol rates of SetSymbolRate, in hertz.
    static constexpr int32_t MaxSampleRate = 160000000;
    static constexpr int32_t MinSymbolRate = 80001;
    static constexpr int32_t MaxSymbolRate = 72000000;
    /// GetRatioDb's answers when the divisor or the dividend of the ratio is 0.
    static constexpr double RatioDbNoDivisor = 2147483647.0;
    static constexpr double RatioDbZero = -2147483648.0;

    /// Two-state: idle or run.
    KVAPI_RESULT GetOperationalMode(int* mode);
    /// The driver's code c as 256 x (8 - c) for 0..5, and -1 as 65280.
    KVAPI_RESULT GetParam1(int* value);
    /// 10 log10(16384 a / b) of the block's two level words.
    KVAPI_RESULT GetRatioDb(double* db);
    /// The driver's 0, 1, 2 read as 0, 2, 1.
    KVAPI_RESULT GetParam3(int* value);
    KVAPI_RESULT GetStatus(KvSatRxStatus* status);
    /// The programmed symbol rate for the sample clock fs, truncated; 0 when the block
    /// holds no valid ratio.
    KVAPI_RESULT GetSymbolRate(int32_t fs, int32_t* rate);
    KVAPI_RESULT SetOperationalMode(int mode);
    /// 0..2.
    KVAPI_RESULT SetParam7(int value);
    /// Programs the ratio of the sample clock fs to the symbol rate, both in hertz; a
    /// value out of range, or a pair the block's fixed-point words cannot carry, gives
    /// KVAPI_E_INVALID_SYMRATE.
    KVAPI_RESULT SetSymbolRate(int32_t fs, int32_t rate);
    KVAPI_RESULT Command9();
    KVAPI_RESULT GetParams10(std::array<int32_t, 5>* words);
    /// The carrier offset in hertz for the sample clock fs, to the nearest hertz.
    KVAPI_RESULT GetCarrierOffset(int32_t fs, int32_t* offset);
    KVAPI_RESULT Command12();
    /// Mode 0..2 and a value.
    KVAPI_RESULT GetParams13(int* mode, int32_t* value);
    KVAPI_RESULT SetParams14(int mode, int32_t value);
};

} // namespace Kvapi
