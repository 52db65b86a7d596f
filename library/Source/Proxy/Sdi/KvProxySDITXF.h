// SDI transmit framer.
#pragma once

#include "Proxy/Core/KvProxyBase.h"
#include "Common/SecNsTime.h"

namespace Kvapi {

class KvProxySDITXF : public KvProxyBase<KvProxyType::SDITXF>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SDITXF::Command;

    KVAPI_RESULT GetParams0(int32_t* a, int32_t* b);
    KVAPI_RESULT GetParams0(int32_t* a);
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT SetParams2(int32_t a, int32_t b);
    KVAPI_RESULT SetParams2(int32_t a) { return SetParams2(a, 0); }
    KVAPI_RESULT SetOperationalMode(int mode);
    /// Two words (the first carries the transmitted-frame counter in its low 16 bits),
    /// two flags and the time the block stamped.
    KVAPI_RESULT GetStatus(int32_t selector, uint32_t* w0, uint32_t* w1, bool* flagA, SecNsTime* time,
                           bool* flagB);
    KVAPI_RESULT GetStatus(int32_t selector, uint32_t* w0, uint32_t* w1, bool* flagA);
    /// Link-rate codes 0 to 4.
    KVAPI_RESULT GetRateCode(int* rateCode);
    KVAPI_RESULT GetParam6(int32_t* value);

    // The framer's operations by what the matrix transmit channel uses them for.
    KVAPI_RESULT SetFrameConfig(int32_t a, int32_t b) { return SetParams2(a, b); }
    /// The DMA bus width in bits (the single word of command 6).
    KVAPI_RESULT GetBusWidth(int32_t* bits) { return GetParam6(bits); }
};

} // namespace Kvapi
