/*
 * Builds symbol mapper tables from small integer grids or, for DVB-S2, from the points the library
 * supplies. Each builder checks the array and its capacity, scales the coordinates by the gain,
 * rounds them and stores the pairs in index order, exchanging the two halves when inversion is
 * asked for. The count changes only on success, so after an error it still holds the caller's
 * capacity.
 */
#include "Modulation/ModConstellations.h"

#include <cmath>
#include <vector>

#include "dsp/fft.h"
#include "dvbs2/dvbs2_tables.h"

namespace Kvapi {

namespace {

struct ModConstXY
{
    int8_t x, y;
};

// First-quadrant points, ordered so that the first 4 reach no further than 3 and the first 16 no
// further than 7. BuildQamTable therefore uses prefixes of this one table for 4, 16 and 64 points.
constexpr ModConstXY kModConst256[64] = {
    {1, 1},   {3, 1},   {1, 3},   {3, 3},   {7, 1},   {5, 1},   {7, 3},   {5, 3},   {1, 7},   {3, 7},   {1, 5},
    {3, 5},   {7, 7},   {5, 7},   {7, 5},   {5, 5},   {15, 1},  {13, 1},  {15, 3},  {13, 3},  {9, 1},   {11, 1},
    {9, 3},   {11, 3},  {15, 7},  {13, 7},  {15, 5},  {13, 5},  {9, 7},   {11, 7},  {9, 5},   {11, 5},  {1, 15},
    {3, 15},  {1, 13},  {3, 13},  {7, 15},  {5, 15},  {7, 13},  {5, 13},  {1, 9},   {3, 9},   {1, 11},  {3, 11},
    {7, 9},   {5, 9},   {7, 11},  {5, 11},  {15, 15}, {13, 15}, {15, 13}, {13, 13}, {9, 15},  {11, 15}, {9, 13},
    {11, 13}, {15, 9},  {13, 9},  {15, 11}, {13, 11}, {9, 9},   {11, 9},  {9, 11},  {11, 11},
};
constexpr ModConstXY kModConst128[32] = {
    {1, 1}, {3, 1}, {1, 3}, {3, 3}, {7, 1}, {5, 1}, {7, 3}, {5, 3}, {7, 9}, {5, 9}, {7, 11},
    {5, 11}, {9, 1}, {11, 1}, {9, 3}, {11, 3}, {1, 7}, {3, 7}, {1, 5}, {3, 5}, {7, 7}, {5, 7},
    {7, 5}, {5, 5}, {1, 9}, {3, 9}, {1, 11}, {3, 11}, {9, 7}, {11, 7}, {9, 5}, {11, 5},
};
constexpr ModConstXY kModConst32[8] = {{1, 1}, {3, 1}, {3, 5}, {5, 1}, {1, 3}, {3, 3}, {1, 5}, {5, 3}};

constexpr double kModLevels16[16] = {-15, -13, -11, -9, -7, -5, -3, -1, 1, 3, 5, 7, 9, 11, 13, 15};
// Shorter level sets sit in the middle of the 16 indexes: 8 levels at 4 to 11, 6 at 5 to 10, 4 at
// 6 to 9. The indexes outside give 0.
constexpr double kModLevels8[16] = {0, 0, 0, 0, -14, -10, -6, -2, 2, 6, 10, 14, 0, 0, 0, 0};
constexpr double kModLevels6[16] = {0, 0, 0, 0, 0, -15, -9, -3, 3, 9, 15, 0, 0, 0, 0, 0};
constexpr double kModLevels4[16] = {0, 0, 0, 0, 0, 0, -12, -4, 4, 12, 0, 0, 0, 0, 0, 0};

constexpr int kModS2Points = 280;

// Halves go away from zero, 2.5 to 3 and -2.5 to -3, which keeps mirrored points symmetric.
int32_t ModConstRound(double v) { return int32_t(v >= 0 ? v + 0.5 : v - 0.5); }

void ModConstPut(ModPointPair& p, int32_t a, int32_t b, bool invert)
{
    p = invert ? ModPointPair{b, a} : ModPointPair{a, b};
}

} // namespace

KVAPI_RESULT BuildQpskTable(ModPointPair* table, int& count, double gain, bool invert)
{
    if (table == nullptr || count < 4)
        return KVAPI_E_BUF_TOO_SMALL;
    // This table has its own factor: gain 1 gives 18147, where kind 1 of BuildQamTable gives
    // 32767.
    const int32_t b = int32_t(gain * 18147 + 0.5);
    const int32_t c = -b;
    table[0] = {b, b};
    // Only the two points of mixed sign differ after the exchange.
    table[1] = invert ? ModPointPair{c, b} : ModPointPair{b, c};
    table[2] = invert ? ModPointPair{b, c} : ModPointPair{c, b};
    table[3] = {c, c};
    count = 4;
    return KVAPI_OK;
}

KVAPI_RESULT BuildQamTable(int kind, ModPointPair* table, int& count, double gain, bool invert)
{
    if (kind == 0)
        kind = 6;
    static const struct
    {
        int n;
        const ModConstXY* quadrant;
        int divisor;
    } kKinds[] = {{4, kModConst256, 1},  {16, kModConst256, 3},  {32, kModConst32, 5},
                  {64, kModConst256, 7}, {128, kModConst128, 11}, {256, kModConst256, 15}};
    // Guards the index into kKinds, and comes before the array check, so an unknown kind is an
    // invalid argument even with a null table.
    if (kind < 1 || kind > 6)
        return KVAPI_E_INVALID_ARG;
    const auto& k = kKinds[kind - 1];
    if (table == nullptr || count < k.n)
        return KVAPI_E_BUF_TOO_SMALL;
    const int q = k.n / 4;
    for (int i = 0; i < k.n; ++i) {
        const int x = k.quadrant[i % q].x, y = k.quadrant[i % q].y;
        int a = x, b = y;
        // The upper part of the index picks the quadrant, reached by turning the point. With 16
        // points, index 5 is quadrant 1, point {3, 1}, which turns into (1, -3) and at gain 1 is
        // stored as 10922, -32767.
        switch (i / q) {
        case 1: a = y, b = -x; break;
        case 2: a = -y, b = x; break;
        case 3: a = -x, b = -y; break;
        default: break;
        }
        ModConstPut(table[i], ModConstRound(a * 32767.0 * gain / k.divisor),
                    ModConstRound(b * 32767.0 * gain / k.divisor), invert);
    }
    count = k.n;
    return KVAPI_OK;
}

KVAPI_RESULT BuildLevelPairTable(int levels, ModPointPair* table, int& count, double gain, bool invert)
{
    if (table == nullptr || count < 256)
        return KVAPI_E_BUF_TOO_SMALL;
    const double* l = levels == 4 ? kModLevels8 : levels == 3 ? kModLevels6 : levels == 2 ? kModLevels4 : kModLevels16;
    double d = 0;
    for (int i = 0; i < 16; ++i)
        d = std::max(d, std::fabs(l[i]));
    // The high four index bits select the first level, the low four the second. For 4 levels at
    // gain 1, index 105 takes levels 6 and 9, -12 and 12, and stores -32767, 32767.
    for (int i = 0; i < 256; ++i)
        ModConstPut(table[i], ModConstRound(l[i / 16] * 32767.0 * gain / d),
                    ModConstRound(l[i % 16] * 32767.0 * gain / d), invert);
    count = 256;
    return KVAPI_OK;
}

KVAPI_RESULT BuildS2ConstellationTable(ModPointPair* table, int& count, double gain, bool invert, int norm)
{
    if (table == nullptr || count < kModS2Points)
        return KVAPI_E_BUF_TOO_SMALL;
    std::vector<sigmd_cf32> points(kModS2Points);
    dvbs2_get_constellations(points.data(), norm);
    float d = 0;
    // One divisor for all points keeps the constellations' sizes relative to each other.
    for (const sigmd_cf32& p : points)
        d = std::max(d, std::max(std::fabs(p.re), std::fabs(p.im)));
    // Without a positive maximum the scaling below would divide by zero.
    if (!(d > 0))
        return KVAPI_E_INTERNAL;
    for (int i = 0; i < kModS2Points; ++i)
        ModConstPut(table[i], ModConstRound(points[size_t(i)].re * gain / d * 32767),
                    ModConstRound(points[size_t(i)].im * gain / d * 32767), invert);
    count = kModS2Points;
    return KVAPI_OK;
}

KVAPI_RESULT BuildS2FirstPointsTable(ModPointPair* table, int& count, double gain, bool invert)
{
    if (table == nullptr || count < 8)
        return KVAPI_E_BUF_TOO_SMALL;
    // The full set is built aside because the scale depends on all 280 points, not just on the 8
    // copied.
    std::vector<ModPointPair> all(kModS2Points);
    int n = kModS2Points;
    if (const KVAPI_RESULT r = BuildS2ConstellationTable(all.data(), n, gain, invert, 1); KvapiFailed(r))
        return r;
    for (int i = 0; i < 8; ++i)
        table[i] = all[size_t(i)];
    count = 8;
    return KVAPI_OK;
}

} // namespace Kvapi
