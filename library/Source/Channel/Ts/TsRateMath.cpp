/*
 * Converts rates with integer fractions that were reduced beforehand, so 64-bit products suffice.
 * Both directions calculate twice the result and then add one and halve, which rounds to nearest.
 */
#include "Channel/Ts/TsRateMath.h"

#include <algorithm>

namespace Kvapi {

namespace {

struct Ratio
{
    uint64_t m_Num, m_Den;
};

// 27e6 x 188 / (p x 2^28), reduced so that the product with a 32-bit value fits 64 bits.
Ratio FromRegister(int p)
{
    switch (p) {
    case 192:
        return {39656250, 402653184};
    case 204:
        return {13218750, 142606336};
    default:
        return {843750, uint64_t(1) << 23};
    }
}

// p x 2^30 / (27e6 x 188): twice the register value per bps, reduced.
Ratio ToRegister(int p)
{
    switch (p) {
    case 192:
        return {uint64_t(3) << 28, 19828125};
    case 204:
        return {uint64_t(17) << 24, 6609375};
    default:
        return {uint64_t(1) << 24, 421875};
    }
}

} // namespace

int TxModePacketSize(int mode)
{
    // The mask drops the flag bits above the low five, so 0x52 counts as 18 and gives 192.
    switch (mode & 0x1F) {
    case 18:
        return 192;
    case 19:
    case 20:
    case 21:
        return 204;
    default:
        return 188;
    }
}

int64_t TsRateFromRegister(uint32_t reg, int packetSize)
{
    const Ratio r = FromRegister(packetSize);
    const uint64_t v = uint64_t(reg) * r.m_Num / r.m_Den;
    return int64_t((v + 1) / 2);
}

uint32_t TsRateToRegister(int64_t bps, int packetSize)
{
    if (bps <= 0)
        return 0;
    const Ratio r = ToRegister(packetSize);
    const uint64_t e = uint64_t(bps) * r.m_Num / r.m_Den;
    // At 188 bytes, 27000000 bps gives 2^29, while 216000000 gives 2^32 and is clamped.
    return uint32_t(std::min<uint64_t>((e + 1) / 2, 0xFFFFFFFFu));
}

void ScalePqNco(uint32_t* p, uint32_t* q)
{
    if (*q == 0)
        return;
    *p = std::min(*p, *q);
    // With P no larger than Q, no bit of P is shifted out: 3/6 becomes 0x60000000/0xC0000000. A
    // zero Q would never end the loop.
    while ((*q & 0x80000000u) == 0) {
        *p <<= 1;
        *q <<= 1;
    }
}

void ScaleRatio(int64_t* a, int64_t* b)
{
    if (*a > 0x3FFFFFFF || *b > 0x7FFFFFF) {
        while (*b > 0xFFFFFFF) {
            *a /= 2;
            *b /= 2;
        }
    } else {
        // Stops as soon as either limit is reached: 1000/1000 ends at 262144000/262144000, after
        // 18 doublings.
        while (*a < 0x40000000 && *b < 0x8000000) {
            *a *= 2;
            *b *= 2;
        }
    }
}

} // namespace Kvapi
