/*
 * Decodes a receiver's status reply, addressing it by status word number so that one routine reads
 * both reply layouts.
 */
#include "Proxy/Sdi/KvSdiRxStatus.h"

#include "Proxy/Core/KvFbConventions.h"
#include "Proxy/Core/KvFbRequest.h"
#include "Proxy/Sdi/KvSdiRate.h"

namespace Kvapi {

KvSdiRxStatus KvSdiRxStatus::FromReply(const uint8_t* reply, uint32_t firstWord)
{
    // Status word 4 sits at byte 16 when firstWord is 0 and at byte 12 when it is 1.
    auto word = [&](uint32_t w) { return KvFbGet<uint32_t>(reply, 4 * (w - firstWord)); };
    KvSdiRxStatus s;
    for (uint32_t w = firstWord; w < 4; ++w)
        s.m_detected[w] = KvFbFlagNonZero(word(w));
    for (uint32_t i = 0; i < 4; ++i)
        s.m_geometry[i] = int32_t(word(4 + i));
    s.m_geometryFlag = KvFbFlagNonZero(word(8));
    s.m_vpid = word(9);
    const int32_t period = int32_t(word(10));
    // The period counts nanoseconds: 20000000 gives 50.0. The test also avoids dividing by zero.
    s.m_frameRate = period > 0 ? 1e9 / period : 0.0;
    // A code the receiver does not know means no rate, not a failed reading.
    const int32_t rate = int32_t(word(11));
    s.m_rateCode = KvSdiRateIsValid(rate) ? rate : -1;
    return s;
}

} // namespace Kvapi
