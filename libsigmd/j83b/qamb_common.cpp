/*
 * Supplies the tables and small state machines that both ends of the link need. The randomiser,
 * parity checker and delay lines keep their state in caller-owned objects, so consecutive calls
 * continue one stream and must be made in stream order. The transmit checksum tables are instead
 * derived from the receive-side checker itself, by feeding it single bits and solving for the byte
 * that gives the wanted output, so the two cannot drift apart. The delay lines need an init, then
 * a set, before the first run.
 */
#include "j83b/qamb_common.h"

#include <cstring>

#include "core/utils.h"
#include "fec/rs.h"

// Entries with i = 0 must not reach qamb_delays_set, since qamb_delays_run takes n % i; the
// decoder's set_interleave swaps in 128 by 1 for them.
const qamb_interleave qamb_interleaver_table[16] = {
    {128, 1}, {128, 1}, {128, 2}, {64, 2}, {128, 3}, {32, 4}, {128, 4}, {16, 8},
    {128, 5}, {8, 16},  {128, 6}, {0, 0},  {128, 7}, {0, 0},  {128, 8}, {0, 0},
};

const uint8_t qamb_qam64_map[64] = {
    55, 59, 23, 27, 37, 47, 53, 63, 52, 56, 20, 24, 32, 42, 48, 58, 39, 43, 7,  11, 5,  15,
    21, 31, 36, 40, 4,  8,  0,  10, 16, 26, 19, 25, 3,  9,  1,  13, 33, 45, 22, 28, 6,  12,
    2,  14, 34, 46, 51, 57, 35, 41, 17, 29, 49, 61, 54, 60, 38, 44, 18, 30, 50, 62,
};

const uint8_t qamb_qam256_map[256] = {
    239, 253, 235, 249, 231, 245, 227, 241, 15,  63,  79,  127, 143, 191, 207, 255, 206, 220, 202, 216, 198, 212,
    194, 208, 12,  60,  76,  124, 140, 188, 204, 252, 175, 189, 171, 185, 167, 181, 163, 177, 11,  59,  75,  123,
    139, 187, 203, 251, 142, 156, 138, 152, 134, 148, 130, 144, 8,   56,  72,  120, 136, 184, 200, 248, 111, 125,
    107, 121, 103, 117, 99,  113, 7,   55,  71,  119, 135, 183, 199, 247, 78,  92,  74,  88,  70,  84,  66,  80,
    4,   52,  68,  116, 132, 180, 196, 244, 47,  61,  43,  57,  39,  53,  35,  49,  3,   51,  67,  115, 131, 179,
    195, 243, 14,  28,  10,  24,  6,   20,  2,   16,  0,   48,  64,  112, 128, 176, 192, 240, 225, 209, 161, 145,
    97,  81,  33,  17,  1,   19,  5,   23,  9,   27,  13,  31,  226, 210, 162, 146, 98,  82,  34,  18,  32,  50,
    36,  54,  40,  58,  44,  62,  229, 213, 165, 149, 101, 85,  37,  21,  65,  83,  69,  87,  73,  91,  77,  95,
    230, 214, 166, 150, 102, 86,  38,  22,  96,  114, 100, 118, 104, 122, 108, 126, 233, 217, 169, 153, 105, 89,
    41,  25,  129, 147, 133, 151, 137, 155, 141, 159, 234, 218, 170, 154, 106, 90,  42,  26,  160, 178, 164, 182,
    168, 186, 172, 190, 237, 221, 173, 157, 109, 93,  45,  29,  193, 211, 197, 215, 201, 219, 205, 223, 238, 222,
    174, 158, 110, 94,  46,  30,  224, 242, 228, 246, 232, 250, 236, 254,
};

void qamb_rs_tables(const rs_codec* codec, uint8_t t6[128], uint8_t t3[128])
{
    const uint8_t* log = rs_get_log_table(codec);
    const uint8_t* antilog = rs_get_antilog_table(codec);
    // Zero has no logarithm and is set by hand. For the others the exponents add without
    // reduction, which relies on the antilog table continuing past the end of its first cycle.
    t6[0] = t3[0] = 0;
    for (int x = 1; x < 128; ++x) {
        t6[x] = antilog[log[x] + 6];
        t3[x] = antilog[log[x] + 3];
    }
}

int qamb_randomize(uint8_t state[3], uint8_t symbols[128], const uint8_t t3[128])
{
    uint8_t c2 = state[0], c1 = state[1], c0 = state[2];
    for (int k = 0; k < 128; ++k) {
        symbols[k] = static_cast<uint8_t>((symbols[k] ^ c2) & 0x7F);
        // Multiplies the state polynomial c2 x^2 + c1 x + c0 by x modulo x^3 + x + alpha^3. From
        // 127, 127, 127 the first keys are 127, 127, 0, so the third symbol passes unchanged.
        const uint8_t n2 = c1, n1 = static_cast<uint8_t>(c0 ^ c2), n0 = t3[c2 & 0x7F];
        c2 = n2;
        c1 = n1;
        c0 = n0;
    }
    state[0] = c2;
    state[1] = c1;
    state[2] = c0;
    return c2;
}

void qamb_parity_reset(qamb_parity_checker* p)
{
    std::memset(p, 0, sizeof *p);
}

int qamb_parity_step(qamb_parity_checker* p, int x)
{
    // The slot is read before it is overwritten, which yields the y of 1497 bits ago. Register a
    // feeds back into y, while b filters the delayed y; swapping the read and the write would
    // remove the delay.
    const int g = p->line[p->index];
    const int y = (x ^ p->a) & 1;
    const int out = (g ^ p->b ^ y) & 1;
    p->line[p->index] = static_cast<uint8_t>(y);
    p->a = static_cast<uint8_t>((p->a >> 1) ^ (y ? 0xB1 : 0));
    p->b = static_cast<uint8_t>((p->b >> 1) ^ (g ? 0x45 : 0));
    p->e = p->e << 1 | static_cast<uint32_t>(out);
    if (++p->index == 1497)
        p->index = 0;
    return out;
}

namespace {

// The checksum is affine in the payload bits. Its columns come from the checker:
// after a run of valid packets, the byte that brings its output to 0x47 at the end
// of a packet, for each single payload bit.
struct ChecksumTables {
    uint8_t table[187][256];

    // Takes the start state by reference but works on a copy, so each trial begins from the same
    // point. The returned byte is the last eight output bits, those clocked out during the
    // checksum byte.
    static uint8_t Run(const qamb_parity_checker& start, const uint8_t* payload, int checksum)
    {
        qamb_parity_checker p = start;
        for (int k = 0; k < 187; ++k)
            for (int b = 7; b >= 0; --b)
                qamb_parity_step(&p, (payload[k] >> b) & 1);
        for (int b = 7; b >= 0; --b)
            qamb_parity_step(&p, (checksum >> b) & 1);
        return static_cast<uint8_t>(p.e);
    }

    ChecksumTables()
    {
        // Two zero packets fill the 1497-bit delay line with real history. From the cleared state,
        // zeros followed by 0x67 make the checker put out 0x47, as a valid packet must.
        qamb_parity_checker start;
        qamb_parity_reset(&start);
        uint8_t payload[187] = {};
        for (int n = 0; n < 2; ++n) {
            for (int k = 0; k < 187 * 8; ++k)
                qamb_parity_step(&start, 0);
            for (int b = 7; b >= 0; --b)
                qamb_parity_step(&start, (0x67 >> b) & 1);
        }
        const uint8_t base = Run(start, payload, 0);
        // output change per checksum bit, and its inverse by Gauss-Jordan elimination
        uint16_t rows[8];  // output bits in the low byte, checksum bits in the high
        // XOR with base removes the constant part and leaves the effect of checksum bit j alone.
        // The high byte records which checksum bits a row combines, so after elimination rows[col]
        // names those that flip output bit col by itself.
        for (int j = 0; j < 8; ++j)
            rows[j] = static_cast<uint16_t>((Run(start, payload, 1 << j) ^ base) | (1 << (8 + j)));
        for (int col = 0; col < 8; ++col) {
            int pivot = col;
            while (pivot < 8 && !(rows[pivot] >> col & 1))
                ++pivot;
            if (pivot == 8)
                continue;  // singular: cannot happen with the checker's taps
            const uint16_t t = rows[pivot];
            rows[pivot] = rows[col];
            rows[col] = t;
            for (int r = 0; r < 8; ++r)
                if (r != col && (rows[r] >> col & 1))
                    rows[r] ^= rows[col];
        }
        // Finds the checksum change that produces a given output change: for target 0x05 it XORs
        // the high bytes of rows 0 and 2.
        auto solve = [&](uint8_t target) {
            uint8_t c = 0;
            for (int col = 0; col < 8; ++col)
                if (target >> col & 1)
                    c ^= static_cast<uint8_t>(rows[col] >> 8);
            return c;
        };
        uint8_t column[187 * 8];
        for (int k = 0; k < 187 * 8; ++k) {
            // Bits count from the most significant end, the order Run feeds them: k = 9 sets
            // payload[1] to 0x40.
            payload[k / 8] = static_cast<uint8_t>(0x80 >> (k % 8));
            column[k] = solve(Run(start, payload, 0) ^ base);
            payload[k / 8] = 0;
        }
        const uint8_t constant = solve(0x47 ^ base);
        for (int pos = 0; pos < 187; ++pos)
            for (int v = 0; v < 256; ++v) {
                // Folding the constant into position 0 lets qamb_ts_checksum get by with 187
                // lookups and no separate final step.
                uint8_t c = pos == 0 ? constant : 0;
                for (int b = 0; b < 8; ++b)
                    if (v & (0x80 >> b))
                        c ^= column[pos * 8 + b];
                table[pos][v] = c;
            }
    }
};

} // namespace

const uint8_t* qamb_build_tables()
{
    // A function-local static is built on the first call, with concurrent callers waiting for it,
    // and must not be freed by them.
    static const ChecksumTables tables;
    return &tables.table[0][0];
}

uint8_t qamb_ts_checksum(const uint8_t* tables, const uint8_t payload[187])
{
    uint8_t c = 0;
    for (int k = 0; k < 187; ++k)
        c ^= tables[k * 256 + payload[k]];
    return c;
}

void qamb_conv_table(uint8_t table[256])
{
    auto parity = [](unsigned v) { return __builtin_parity(v); };
    for (int index = 0; index < 256; ++index) {
        int coded = 0;
        for (int step = 0; step < 4; ++step) {
            // The window slides over the previous and the current nibble. Index 0x08 gives windows
            // 1, 2, 4 and 8, hence coded bits 1, 1, 1, then 0 and 1, or 29. The order has to match
            // the soft values the trellis kernels take.
            const unsigned window = (static_cast<unsigned>(index) >> (3 - step)) & 0x1F;
            if (step < 3) {
                coded = coded << 1 | parity(window);
            } else {
                coded = coded << 1 | parity(window & 0x15);
                coded = coded << 1 | parity(window);
            }
        }
        table[index] = static_cast<uint8_t>(coded);
    }
}

int qamb_precode(int xp, int yp, int w, int z)
{
    // For a fixed previous pair the four inputs give four different outputs, which the decoder
    // needs to invert this step. Previous (1, 0) with w = 0, z = 1 gives t = 1 and the output 0.
    const int t = z & (xp ^ yp);
    const int x = w ^ xp ^ t, y = z ^ w ^ yp ^ t;
    return (x & 1) << 1 | (y & 1);
}

namespace {
// Sum of k J over 128 branches for J = 8, the largest entry of the table: 8128 x 8 = 65024 bytes.
constexpr int kDelayMemory = 127 * 128 / 2 * 8;
}

bool qamb_delays_init(qamb_delays* d)
{
    std::memset(d, 0, sizeof *d);
    d->memory = static_cast<uint8_t*>(sigmd_mallocz(kDelayMemory));
    return d->memory != nullptr;
}

void qamb_delays_set(qamb_delays* d, int i, int j, int receive)
{
    d->i = i;
    d->j = j;
    int offset = 0;
    for (int k = 0; k < i; ++k) {
        d->offset[k] = offset;
        // Transmit and receive lengths of a branch add up to (i - 1) j, so symbols on different
        // branches come out with equal total delay. For 8 by 16 the receive lengths run 112, 96,
        // down to 0.
        d->length[k] = (receive ? i - 1 - k : k) * j;
        d->position[k] = 0;
        offset += d->length[k];
    }
}

void qamb_delays_run(qamb_delays* d, uint8_t block[128])
{
    for (int n = 0; n < 128; ++n) {
        // Every branch count in the table divides 128, so a block starts on branch 0 without a
        // counter kept between calls.
        const int k = n % d->i;
        const int len = d->length[k];
        // The branch of length 0 owns no cell; going on would touch a neighbour's storage and push
        // the position past its wrap test.
        if (len == 0)
            continue;
        uint8_t* cell = d->memory + d->offset[k] + d->position[k];
        const uint8_t out = *cell;
        *cell = block[n];
        block[n] = out;
        if (++d->position[k] == len)
            d->position[k] = 0;
    }
}

void qamb_delays_end(qamb_delays* d)
{
    sigmd_freep(&d->memory);
}
