/*
 * Holds the MODCOD table, built at compile time, and derives frame lengths, constellations and the
 * physical-layer scrambling sequence from constants. Constellations come in two layouts: the
 * grouped builders order points by quarter turns and can return a map from label to entry, while
 * the others index points directly by label. A MODCOD row's type and variant choose the
 * constellation and its code the LDPC code, so row values, the builders' variant order and the
 * block offsets must stay in step.
 */
#include "dvbs2/dvbs2_tables.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "dsp/cf32_math.h"
#include "dvbs2/dvbs2_constellation_tables.h"
#include "fec/dvbs2fec_enc.h"

namespace {


// type + 2 is the number of bits per symbol, variant the constellation's place within its type as
// dvbs2x_build_constellations lays them out, and code the index into dvbs2_ldpc_codes. Columns
// beyond type + 2 are left 0.
struct S2xRow {
    uint8_t number;
    int8_t type;
    uint8_t variant;
    uint8_t code;
    uint8_t columns[8];
};

// The DVB-S2X rows (QPSK rows read their two columns in order).
constexpr S2xRow kS2x[] = {
    {58, 0, 0, 24, {0, 1}},       {59, 0, 0, 25, {0, 1}},          {60, 0, 0, 26, {0, 1}},
    {61, 1, 1, 35, {0, 1, 2}},    {62, 1, 2, 36, {0, 1, 2}},       {63, 1, 0, 29, {0, 1, 2}},
    {64, 1, 0, 30, {1, 0, 2}},    {65, 1, 0, 31, {1, 0, 2}},       {66, 2, 12, 33, {3, 2, 1, 0}},
    {67, 2, 12, 34, {2, 3, 1, 0}}, {68, 2, 12, 35, {2, 3, 0, 1}},  {69, 2, 6, 27, {3, 2, 0, 1}},
    {70, 2, 6, 4, {3, 2, 1, 0}},  {71, 2, 13, 44, {0, 1, 2, 3}},   {72, 2, 8, 28, {3, 0, 1, 2}},
    {73, 2, 11, 29, {3, 0, 2, 1}}, {74, 2, 14, 45, {0, 1, 2, 3}},  {75, 2, 11, 30, {2, 3, 1, 0}},
    {76, 2, 1, 31, {3, 0, 2, 1}}, {77, 2, 7, 42, {3, 2, 1, 0}},    {78, 2, 10, 43, {0, 3, 2, 1}},
    {79, 3, 5, 5, {2, 1, 4, 3, 0}}, {81, 3, 8, 39, {4, 0, 3, 1, 2}}, {82, 3, 9, 40, {4, 0, 3, 1, 2}},
    {83, 3, 10, 42, {4, 0, 2, 1, 3}}, {84, 4, 0, 39, {3, 0, 5, 2, 1, 4}}, {85, 4, 3, 40, {5, 2, 0, 1, 4, 3}},
    {87, 4, 1, 32, {2, 0, 1, 5, 4, 3}}, {89, 4, 1, 7, {1, 2, 4, 0, 5, 3}}, {91, 4, 2, 8, {4, 2, 1, 0, 5, 3}},
    {92, 5, 0, 41, {4, 2, 5, 0, 3, 1, 6}}, {93, 5, 1, 42, {4, 1, 3, 0, 2, 5, 6}},
    {94, 6, 0, 37, {4, 0, 3, 7, 2, 1, 5, 6}}, {95, 6, 3, 45, {0, 1, 2, 3, 4, 5, 6, 7}},
    {96, 6, 0, 38, {4, 6, 3, 2, 0, 5, 7, 1}}, {97, 6, 1, 39, {7, 5, 6, 4, 2, 3, 0, 1}},
    {98, 6, 4, 46, {0, 1, 2, 3, 4, 5, 6, 7}}, {99, 6, 2, 41, {5, 0, 7, 4, 3, 6, 1, 2}},
    {100, 0, 0, 47, {0, 1}},      {101, 0, 0, 48, {0, 1}},          {102, 0, 0, 49, {0, 1}},
    {103, 0, 0, 50, {0, 1}},      {104, 0, 0, 51, {0, 1}},          {105, 0, 0, 53, {0, 1}},
    {106, 1, 0, 50, {1, 0, 2}},   {107, 1, 0, 51, {1, 0, 2}},       {108, 1, 0, 52, {1, 0, 2}},
    {109, 1, 0, 53, {0, 1, 2}},   {110, 2, 9, 50, {2, 1, 0, 3}},    {111, 2, 8, 51, {2, 1, 0, 3}},
    {112, 2, 6, 52, {2, 1, 3, 0}}, {113, 2, 6, 15, {3, 2, 0, 1}},   {114, 2, 1, 53, {0, 1, 2, 3}},
    {115, 3, 6, 16, {4, 1, 2, 3, 0}}, {116, 3, 7, 53, {1, 0, 4, 2, 3}},
};

// Types 7 and 8 lie outside the type + 2 rule for bits per symbol. These rows get fixed frame
// lengths in dvbs2_modcod_info, which also takes shortening off the payload.
struct VlsnrRow {
    uint8_t number;
    int8_t type;
    uint8_t code;
    uint16_t shortening, punctured, period;
};

constexpr VlsnrRow kVlsnr[] = {
    {117, 0, 23, 0, 3240, 15}, {118, 7, 54, 640, 980, 25}, {119, 7, 55, 0, 1620, 15},
    {120, 7, 56, 0, 1620, 13}, {121, 8, 11, 560, 250, 30}, {122, 8, 47, 0, 810, 15},
    {126, 7, 11, 0, 1224, 10}, {127, 7, 48, 0, 1224, 8},   {128, 7, 12, 0, 1224, 8},
};

struct ModcodTable {
    dvbs2_modcod_row rows[133];
};

// Numbers 2..57 are 2 * k + s, where s = 1 means the short frame: 7 gives k = 3, s = 1 and code 11
// + 2 = 13, as the short codes follow the 11 normal ones. Rows that none of the loops fills keep
// the invalid type, for example 0, 1, 23 and 80.
constexpr ModcodTable build_modcods()
{
    ModcodTable t{};
    for (auto& r : t.rows)
        r.type = DVBS2_TYPE_INVALID;
    // DVB-S2: MODCOD k's code rate position in 1/4, 1/3, 2/5, 1/2, 3/5, 2/3, 3/4, 4/5,
    // 5/6, 8/9, 9/10.
    constexpr int8_t kRate[29] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4, 5, 6, 8, 9, 10,
                                  5, 6, 7, 8, 9, 10, 6, 7, 8, 9, 10};
    for (int number = 2; number <= 57; ++number) {
        const int k = number / 2, s = number & 1;
        if (s && kRate[k] == 10)
            continue;  // no short 9/10 code
        dvbs2_modcod_row& r = t.rows[number];
        r.type = static_cast<int8_t>(k <= 11 ? 0 : k <= 17 ? 1 : k <= 23 ? 2 : 3);
        r.code = static_cast<uint8_t>(s ? 11 + kRate[k] : kRate[k]);
        r.variant = static_cast<uint8_t>(r.type == 2 ? k - 18 : r.type == 3 ? k - 24 : 0);
        // k = 12, 8PSK with rate 3/5, takes its columns in reverse: 2, 1, 0.
        for (int c = 0; c < r.type + 2; ++c)
            r.column_order[c] = static_cast<uint8_t>(k == 12 ? 2 - c : c);
    }
    for (const S2xRow& x : kS2x) {
        dvbs2_modcod_row& r = t.rows[x.number];
        r.type = x.type;
        r.code = x.code;
        r.variant = x.variant;
        for (int c = 0; c < 8; ++c)
            r.column_order[c] = x.columns[c];
    }
    for (const VlsnrRow& v : kVlsnr) {
        dvbs2_modcod_row& r = t.rows[v.number];
        r.type = v.type;
        r.code = v.code;
        r.column_order[1] = v.type == 0 ? 1 : 0;
        r.shortening = v.shortening;
        r.punctured_bits = v.punctured;
        r.puncturing_period = v.period;
    }
    return t;
}

constexpr ModcodTable kModcods = build_modcods();

// DVB-S2 label lists (first label first) of the rings built from one step on.
constexpr uint8_t kQpskLabels[4] = {0, 2, 3, 1};
constexpr uint8_t k8pskLabels[8] = {0, 4, 6, 2, 3, 7, 5, 1};
constexpr uint8_t k16Inner[4] = {12, 14, 15, 13};
constexpr uint8_t k16Outer[12] = {4, 0, 8, 10, 2, 6, 7, 3, 11, 9, 1, 5};
constexpr uint8_t k32Inner[4] = {17, 21, 23, 19};
constexpr uint8_t k32Middle[12] = {16, 0, 1, 5, 4, 20, 22, 6, 7, 3, 2, 18};
constexpr uint8_t k32Outer[16] = {8, 25, 9, 13, 29, 12, 28, 30, 14, 31, 15, 11, 27, 10, 26, 24};

// Outer-to-inner radius ratios of the 4+12 and 4+12+16 constellations by variant.
constexpr float k16Ratio[12] = {3.15f, 2.85f, 2.75f, 2.70f, 2.60f, 2.57f, 3.70f, 3.60f, 3.50f, 3.32f, 3.20f, 3.10f};
// The first factor scales the 12-point ring, the second the 16-point ring.
constexpr float k32Ratio[5][2] = {{2.84f, 5.27f}, {2.72f, 4.87f}, {2.64f, 4.64f}, {2.54f, 4.33f}, {2.53f, 4.30f}};

// Rotation groups hold a point at offset 0 and its turns by 90, 180, 270 degrees at
// offsets 2, 3 and 1.
constexpr int kTurnOffset[4] = {0, 2, 3, 1};

// Turns rounding residue such as cos(90 degrees), about 6e-17, into an exact 0.
float clean(double v)
{
    return std::fabs(v) <= 1e-6 ? 0.0f : static_cast<float>(v);
}

sigmd_cf32 polar(double r, double angle)
{
    return {clean(r * std::cos(angle)), clean(r * std::sin(angle))};
}

// Angle of a ring's first label: half a step for 4 points (45 degrees) and 12 (15 degrees), a
// whole step otherwise, 45 degrees for 8 and 22.5 for 16.
double ring_start(int n)
{
    const double step = 2 * kSigmdPi / n;
    return n == 4 || n == 12 ? step / 2 : step;
}

// With norm set the outer ring gets radius 1. Otherwise the average power is 1, from 4 r^2 + 12
// (gamma r)^2 = 16: gamma 3.15 gives an inner radius of about 0.361 and an outer one of about
// 1.136.
float inner_16(float gamma, int norm)
{
    return norm ? 1.0f / gamma : 4.0f / std::sqrt(4.0f + 12.0f * gamma * gamma);
}

float inner_32(float g1, float g2, int norm)
{
    return norm ? 1.0f / g2 : std::sqrt(32.0f / (4.0f + 12.0f * g1 * g1 + 16.0f * g2 * g2));
}

void build_16apsk_grouped(sigmd_cf32* table, int base, float gamma, int norm, uint8_t* map)
{
    const float r = inner_16(gamma, norm);
    dvbs2_build_ring_grouped(table, base, 4, r, k16Inner, map);
    dvbs2_build_ring_grouped(table, base + 4, 12, r * gamma, k16Outer, map);
}

void build_32apsk_grouped(sigmd_cf32* table, int base, const float* g, int norm, uint8_t* map)
{
    const float r = inner_32(g[0], g[1], norm);
    dvbs2_build_ring_grouped(table, base, 4, r, k32Inner, map);
    dvbs2_build_ring_grouped(table, base + 4, 12, r * g[0], k32Middle, map);
    dvbs2_build_ring_grouped(table, base + 16, 16, r * g[1], k32Outer, map);
}

// d is the inner radius that makes the average power 1, with two points at d, four at r2 * d and
// two at r3 * d.
void build_8apsk(sigmd_cf32* t, float r2, float r3)
{
    const float d = std::sqrt(8.0f / (2.0f + 4.0f * r2 * r2 + 2.0f * r3 * r3));
    t[0] = {-d, 0.0f};
    t[1] = {r2 * d * -0.4483833f, r2 * d * -0.8938414f};
    t[2] = {r2 * d * -0.4483832f, r2 * d * 0.8938415f};
    t[3] = {-r3 * d, 0.0f};
    t[4] = {d, 0.0f};
    t[5] = {r2 * d * 0.4483833f, r2 * d * -0.8938414f};
    t[6] = {r2 * d * 0.4483833f, r2 * d * 0.8938414f};
    t[7] = {r3 * d, 0.0f};
}

// 8+8 points given by inner and outer radius and angle: label bit 3 the ring, bit 2
// the sign of the imaginary part, bit 1 of the real part, bit 0 the angle's complement.
void build_16apsk_fixed(sigmd_cf32* t, double r_in, double deg_in, double r_out, double deg_out)
{
    const double scale = 1.0 / std::sqrt((r_in * r_in + r_out * r_out) / 2.0);
    for (int label = 0; label < 16; ++label) {
        const double r = (label & 8 ? r_out : r_in) * scale;
        double a = (label & 8 ? deg_out : deg_in) * kSigmdPi / 180.0;
        if (label & 1)
            a = kSigmdPi / 2 - a;
        t[label] = {clean((label & 2 ? -r : r) * std::cos(a)), clean((label & 4 ? -r : r) * std::sin(a))};
    }
}

// Fills entry g * 32 + q * 8 + j. g picks the ring and j the angle in Gray order, so neighbouring
// rings, and neighbouring angles within a quadrant, differ in one bit: rings 1, 2, 3, 4 sit at g =
// 0, 1, 3, 2. r holds the radii of rings 2 to 8 relative to ring 1.
void build_256apsk_rings(sigmd_cf32* t, const float* r)
{
    static constexpr int kM[8] = {1, 3, 7, 5, 15, 13, 9, 11};
    static constexpr int kRing[8] = {1, 2, 4, 3, 8, 7, 5, 6};
    double sum = 1.0;
    for (int k = 0; k < 7; ++k)
        sum += double(r[k]) * r[k];
    const double l = std::sqrt(8.0 / sum);
    for (int g = 0; g < 8; ++g)
        for (int q = 0; q < 4; ++q)
            for (int j = 0; j < 8; ++j) {
                const double base = kM[j] * kSigmdPi / 32;
                // The same j lies at a, pi - a, -a and pi + a, mirrored rather than turned, so
                // points facing each other across an axis share their ring and angle bits.
                const double a = q == 0 ? base : q == 1 ? kSigmdPi - base : q == 2 ? -base : base + kSigmdPi;
                const int ring = kRing[g];
                t[g * 32 + q * 8 + j] = polar((ring == 1 ? 1.0 : r[ring - 2]) * l, a);
            }
}

// x y modulo p over GF(2); x and y below p's leading term.
uint32_t gf2_mulmod(uint32_t x, uint32_t y, uint32_t p)
{
    // Works from y's top bit down: double r, take p off if the leading term appears, add x if the
    // bit is set. With p = 0x40081, 0x20000 times 2 reaches 0x40000 and comes back as 0x81. As x
    // and r stay below the leading term, one reduction per step is enough.
    int degree = 31;
    while (degree > 0 && !((p >> degree) & 1u))
        --degree;
    uint32_t r = 0;
    for (int i = degree; i >= 0; --i) {
        r <<= 1;
        if ((r >> degree) & 1u)
            r ^= p;
        if ((y >> i) & 1u)
            r ^= x;
    }
    if ((r >> degree) & 1u)
        r ^= p;
    return r;
}

void build_shape(sigmd_cf32* t, const dvbs2x_apsk_shape& s, const float* radii)
{
    dvbs2x_build_apsk(t, s.bits, s.rings, s.angle, s.ring_index, radii, s.q0, s.q1);
}

}  // namespace

const dvbs2_modcod_row (&dvbs2_modcod_table)[133] = kModcods.rows;

// Returns the BBFRAME's bits and writes the frame's symbols if length is not null. Numbers outside
// 1..132 count as ordinary dummies with 0 bits. Rows marked invalid are not screened here;
// dvbs2_mux_open does that for its schedules beforehand.
int dvbs2_modcod_info(int* length, int number, int pilots, int extended_header)
{
    int symbols, bits;
    if (number <= 0 || number > 132) {
        symbols = 3330;
        bits = 0;
    } else if (number == 129) {
        symbols = 16686;
        bits = 0;
    } else {
        const dvbs2_modcod_row& r = dvbs2_modcod_table[number];
        int n_bytes;
        const int k_bch = dvbs2_fec_get_sizes(&n_bytes, nullptr, &dvbs2_ldpc_codes[r.code]);
        if (number > 116) {
            symbols = number < 126 ? 33282 : 16686;
            bits = k_bch - r.shortening;
        } else {
            const int slot_bits = (r.type + 2) * 90;
            // Rounds up to whole 90-symbol slots: 64800 bits at 630 per slot need 103.
            const int slots = (8 * n_bytes + slot_bits - 1) / slot_bits;
            symbols = 90 * slots;
            // A 36-symbol pilot block follows each full 1440 symbols except at the very end, hence
            // the - 1: 8100 symbols get 5 blocks, and 12960, exactly 9 * 1440, get 8.
            if (pilots)
                symbols += 36 * ((symbols - 1) / 1440);
            symbols += 90;
            bits = k_bch;
        }
    }
    if (length)
        *length = symbols + (extended_header ? 90 : 0);
    return bits;
}

int dvbs2_modcod_bbframe_bytes(int* length, int number, int pilots, int extended_header)
{
    return dvbs2_modcod_info(length, number, pilots, extended_header) / 8;
}

void dvbs2_build_ring(sigmd_cf32* table, int n, float r, const uint8_t* labels)
{
    const double step = 2 * kSigmdPi / n, start = ring_start(n);
    for (int k = 0; k < n; ++k)
        table[labels[k]] = polar(r, start + k * step);
}

// Stores a ring by rotation instead of by label: j walks one quadrant and q turns it by 90
// degrees. In a 12-point ring j = 2, q = 1 is labels[5] at 15 + 60 + 90 = 165 degrees and lands at
// base + 10. map, if given, receives the entry for each label, base included.
void dvbs2_build_ring_grouped(sigmd_cf32* table, int base, int n, float r, const uint8_t* labels, uint8_t* map)
{
    const double step = 2 * kSigmdPi / n, start = ring_start(n);
    const int quarter = n / 4;
    for (int j = 0; j < quarter; ++j)
        for (int q = 0; q < 4; ++q) {
            const int entry = base + 4 * j + kTurnOffset[q];
            table[entry] = polar(r, start + j * step + q * kSigmdPi / 2);
            if (map)
                map[labels[q * quarter + j]] = static_cast<uint8_t>(entry);
        }
}

// j numbers the points of one quadrant and q the quadrant. Label bits q0 and q1 hold q, the
// remaining bits hold j from the lowest up: with bits 4, q0 3 and q1 2, j = 2 and q = 1 give label
// 8 + 2 = 10. Angles are in units of pi. others has room for 6 bits, so bits can be at most 8.
void dvbs2x_build_apsk(sigmd_cf32* table, int bits, int rings, const double* angle, const uint8_t* ring_index,
                       const float* outer_radii, int q0, int q1)
{
    const int quarter = 1 << (bits - 2);
    int others[6], n_others = 0;
    for (int b = 0; b < bits; ++b)
        if (b != q0 && b != q1)
            others[n_others++] = b;
    auto radius = [&](int ring) { return ring <= 1 || ring > rings ? 1.0 : double(outer_radii[ring - 2]); };
    double power = 0;
    for (int j = 0; j < quarter; ++j)
        power += 4 * radius(ring_index[j]) * radius(ring_index[j]);
    const double scale = std::sqrt((1 << bits) / power);
    for (int q = 0; q < 4; ++q)
        for (int j = 0; j < quarter; ++j) {
            int label = (q & 1) << q0 | (q >> 1) << q1;
            for (int i = 0; i < n_others; ++i)
                label |= ((j >> i) & 1) << others[i];
            table[label] = polar(radius(ring_index[j]) * scale, kSigmdPi * angle[4 * j + q]);
        }
}

// Lays out 280 points: QPSK at 0, 4, 256 and 260, 8PSK at 8, five 16APSK variants from 16, five
// 32APSK variants from 96 and a sixth 16APSK at 264. A null table sends the points to scratch, for
// callers that want only the map.
void dvbs2_build_constellations(uint8_t label_map[56], sigmd_cf32* table, int norm)
{
    sigmd_cf32 scratch[280];
    sigmd_cf32* t = table ? table : scratch;
    for (int copy : {0, 4, 256, 260})
        dvbs2_build_ring_grouped(t, copy, 4, 1.0f, kQpskLabels, nullptr);
    // These map entries include the base and run from 8 to 15, while the 16APSK and 32APSK maps
    // below count from 0 and come out the same for each variant.
    dvbs2_build_ring_grouped(t, 8, 8, 1.0f, k8pskLabels, label_map);
    uint8_t map16[16], map32[32];
    for (int v = 0; v < 5; ++v)
        build_16apsk_grouped(t + 16 + 16 * v, 0, k16Ratio[v], norm, map16);
    for (int v = 0; v < 5; ++v)
        build_32apsk_grouped(t + 96 + 32 * v, 0, k32Ratio[v], norm, map32);
    build_16apsk_grouped(t + 264, 0, k16Ratio[5], norm, map16);
    std::memcpy(label_map + 8, map16, 16);
    std::memcpy(label_map + 24, map32, 32);
}

void dvbs2_get_constellations(sigmd_cf32* table, int norm)
{
    uint8_t map[56];
    dvbs2_build_constellations(map, table, norm);
}

// Fills 2412 points, the last block being 5 * 256 from 1132. Variant v of type k starts at
// offsets[k] + v * 2^(k + 2): type 2, variant 13 is at 28 + 208 = 236. norm affects only the 4+12
// and 4+12+16 ring variants.
void dvbs2x_build_constellations(sigmd_cf32* t, int offsets[7], int norm)
{
    static constexpr int kOffsets[7] = {0, 4, 28, 268, 620, 876, 1132};
    std::memcpy(offsets, kOffsets, sizeof kOffsets);
    dvbs2_build_ring(t, 4, 1.0f, kQpskLabels);
    sigmd_cf32* p = t + 4;
    dvbs2_build_ring(p, 8, 1.0f, k8pskLabels);
    build_8apsk(p + 8, 5.32f, 6.8f);
    build_8apsk(p + 16, 6.39f, 8.0f);
    p = t + 28;
    for (int v = 0; v < 12; ++v) {
        const float r = inner_16(k16Ratio[v], norm);
        dvbs2_build_ring(p + 16 * v, 4, r, k16Inner);
        dvbs2_build_ring(p + 16 * v, 12, r * k16Ratio[v], k16Outer);
    }
    static constexpr float k8Plus8[1] = {2.19f};
    build_shape(p + 16 * 12, dvbs2x_shape_16apsk_8_8, k8Plus8);
    build_16apsk_fixed(p + 16 * 13, 0.5390, 28.91, 1.3075, 22.41);
    build_16apsk_fixed(p + 16 * 14, 0.5633, 26.05, 1.2972, 22.24);
    p = t + 268;
    for (int v = 0; v < 5; ++v) {
        const float r = inner_32(k32Ratio[v][0], k32Ratio[v][1], norm);
        dvbs2_build_ring(p + 32 * v, 4, r, k32Inner);
        dvbs2_build_ring(p + 32 * v, 12, r * k32Ratio[v][0], k32Middle);
        dvbs2_build_ring(p + 32 * v, 16, r * k32Ratio[v][1], k32Outer);
    }
    static constexpr float k32Second[3][2] = {{2.85f, 5.55f}, {2.84f, 5.54f}, {2.84f, 5.26f}};
    for (int v = 0; v < 3; ++v)
        build_shape(p + 32 * (5 + v), dvbs2x_shape_32apsk_4_12_16rb, k32Second[v]);
    static constexpr float k32Four[3][3] = {{2.6f, 2.99f, 5.6f}, {2.6f, 2.86f, 5.6f}, {2.8f, 3.08f, 5.6f}};
    for (int v = 0; v < 3; ++v)
        build_shape(p + 32 * (8 + v), dvbs2x_shape_32apsk_4_8_4_16, k32Four[v]);
    p = t + 620;
    static constexpr float k64a[3] = {1.88f, 2.72f, 3.95f};
    static constexpr float k64b[2][3] = {{2.2f, 3.6f, 5.2f}, {2.2f, 3.5f, 5.0f}};
    static constexpr float k64c[3] = {2.4f, 4.3f, 7.0f};
    build_shape(p, dvbs2x_shape_64apsk_16_16_16_16, k64a);
    build_shape(p + 64, dvbs2x_shape_64apsk_8_16_20_20, k64b[0]);
    build_shape(p + 128, dvbs2x_shape_64apsk_8_16_20_20, k64b[1]);
    build_shape(p + 192, dvbs2x_shape_64apsk_4_12_20_28, k64c);
    p = t + 876;
    static constexpr float k128[2][5] = {{1.715f, 2.118f, 2.681f, 2.75f, 3.819f}, {1.715f, 2.118f, 2.681f, 2.75f, 3.733f}};
    build_shape(p, dvbs2x_shape_128apsk, k128[0]);
    build_shape(p + 128, dvbs2x_shape_128apsk, k128[1]);
    p = t + 1132;
    static constexpr float k256[3][7] = {{1.791f, 2.405f, 2.980f, 3.569f, 4.235f, 5.078f, 6.536f},
                                         {1.794f, 2.409f, 2.986f, 3.579f, 4.045f, 4.6f, 5.4f},
                                         {1.794f, 2.409f, 2.986f, 3.579f, 4.045f, 4.5f, 5.2f}};
    for (int v = 0; v < 3; ++v)
        build_256apsk_rings(p + 256 * v, k256[v]);
    for (int v = 0; v < 2; ++v)
        for (int i = 0; i < 256; ++i)
            p[256 * (3 + v) + i] = {dvbs2x_256apsk_points[v][i][0], dvbs2x_256apsk_points[v][i][1]};
}

// Computes x^a mod p by squaring: base runs through x, x^2, x^4 and so on, and the set bits of a
// pick the factors, so 5 takes x and x^4. a = 0 gives 1.
uint32_t gf2_poly_pow_mod(uint32_t a, uint32_t p)
{
    uint32_t result = 1, base = gf2_mulmod(2, 1, p);  // x, reduced
    for (; a; a >>= 1) {
        if (a & 1u)
            result = gf2_mulmod(result, base, p);
        base = gf2_mulmod(base, base, p);
    }
    return result;
}

// Each output is 0..3: bit 0 from the two registers, bit 1 from copies 2^17 steps ahead. Clocking
// a register multiplies it by x modulo its polynomial, so the start for n is reached by
// multiplying by x^n instead of stepping; only the x registers depend on n.
void dvbs2_pl_scrambling_init(uint8_t* out, int length, int n)
{
    constexpr uint32_t kX = 0x40081, kY = 0x404A1;
    uint32_t x = n ? gf2_poly_pow_mod(static_cast<uint32_t>(n), kX) : 1;
    uint32_t y = 0x3FC61;
    // The second branch runs 2^17 steps ahead.
    uint32_t x2 = gf2_mulmod(x, gf2_poly_pow_mod(131072, kX), kX);
    uint32_t y2 = gf2_mulmod(y, gf2_poly_pow_mod(131072, kY), kY);
    // Folds bit 18 back in so that the state stays within 18 bits; with kX, 0x20000 becomes 0x81.
    auto clock = [](uint32_t s, uint32_t p) {
        s <<= 1;
        return s & (1u << 18) ? s ^ p : s;
    };
    for (int i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(((x ^ y) & 1u) | (((x2 ^ y2) & 1u) << 1));
        x = clock(x, kX);
        y = clock(y, kY);
        x2 = clock(x2, kX);
        y2 = clock(y2, kY);
    }
}
