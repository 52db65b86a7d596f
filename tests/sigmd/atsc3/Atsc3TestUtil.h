// Receiver-side checks shared by the ATSC 3.0 tests: parity checks built from the
// address tables, BCH division by the published factors, the L1 CRC.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "atsc3/atsc3_tables.h"

inline int Bit(const std::vector<uint8_t>& w, long i) { return (w[static_cast<size_t>(i >> 3)] >> (7 - (i & 7))) & 1; }

// Parity checks of a code word in sent order, built from the address table by the
// accumulator rule of each code type.
inline bool ParityChecksHold(const ldpc_code& code, const std::vector<uint8_t>& w)
{
    const int n = 360 * code.groups, q = code.q, k = n - 360 * q;
    const int q2 = code.q2, q1 = q - q2, m1 = 360 * q1, m2 = 360 * q2;
    std::vector<uint8_t> acc(static_cast<size_t>(n - k), 0), p(static_cast<size_t>(n - k), 0);
    auto target = [&](int x, int m) {
        if (q2 == 0)
            return (x + m * q) % (n - k);
        return x < m1 ? (x + m * q1) % m1 : m1 + (x - m1 + m * q2) % m2;
    };
    // Parity in natural order from the sent (group-major) order.
    if (q2 == 0) {
        for (int t = 0; t < q; ++t)
            for (int s = 0; s < 360; ++s)
                p[static_cast<size_t>(q * s + t)] = static_cast<uint8_t>(Bit(w, k + 360L * t + s));
    } else {
        for (int t = 0; t < q1; ++t)
            for (int s = 0; s < 360; ++s)
                p[static_cast<size_t>(q1 * s + t)] = static_cast<uint8_t>(Bit(w, k + 360L * t + s));
        for (int t = 0; t < q2; ++t)
            for (int s = 0; s < 360; ++s)
                p[static_cast<size_t>(m1 + q2 * s + t)] = static_cast<uint8_t>(Bit(w, k + m1 + 360L * t + s));
    }
    const uint16_t* x = code.table;
    int row = 0;
    for (int c = 0; c < code.class_count; ++c)
        for (int g = 0; g < code.classes[c].groups; ++g, ++row) {
            for (int d = 0; d < code.classes[c].degree; ++d, ++x)
                for (int m = 0; m < 360; ++m)
                    if (Bit(w, 360L * row + m))  // parity rows read the sent first-part bits
                        acc[static_cast<size_t>(target(*x, m))] ^= 1;
            if (q2)
                ++x;
        }
    const int chain = q2 ? m1 : n - k;
    for (int r = 0; r < n - k; ++r) {
        int v = acc[static_cast<size_t>(r)] ^ p[static_cast<size_t>(r)];
        if (r > 0 && r < chain)
            v ^= p[static_cast<size_t>(r - 1)];
        if (v)
            return false;
    }
    return true;
}

// Remainder of the information bits times x^parity by the product of the published
// BCH factors, compared with the parity the encoder wrote.
inline bool BchParityHolds(const uint8_t (*factors)[24], const std::vector<uint8_t>& w, int kbch, int parity)
{
    std::vector<uint8_t> g{1};
    for (int i = 0; i < 12; ++i) {
        std::vector<uint8_t> f(1, 0);
        for (int j = 0; j < 24 && factors[i][j] != 255; ++j) {
            if (f.size() <= factors[i][j])
                f.resize(factors[i][j] + 1u, 0);
            f[factors[i][j]] = 1;
        }
        std::vector<uint8_t> prod(g.size() + f.size() - 1, 0);
        for (size_t a = 0; a < g.size(); ++a)
            if (g[a])
                for (size_t b = 0; b < f.size(); ++b)
                    prod[a + b] ^= f[b];
        g = prod;
    }
    if (static_cast<int>(g.size()) != parity + 1)
        return false;
    // Long division, most significant information bit first.
    std::vector<uint8_t> r(static_cast<size_t>(parity), 0);  // r[j]: coefficient of x^j
    for (int i = 0; i < kbch; ++i) {
        const int fb = Bit(w, i) ^ r[static_cast<size_t>(parity - 1)];
        for (int j = parity - 1; j > 0; --j)
            r[static_cast<size_t>(j)] = static_cast<uint8_t>(r[static_cast<size_t>(j - 1)] ^ (fb & g[static_cast<size_t>(j)]));
        r[0] = static_cast<uint8_t>(fb & g[0]);
    }
    for (int j = 0; j < parity; ++j)
        if (Bit(w, kbch + j) != r[static_cast<size_t>(parity - 1 - j)])
            return false;
    return true;
}


// Bitwise CRC-32 (x^32 + x^21 + x^16 + x^11 + 1, register all ones).
inline uint32_t Crc32(const uint8_t* d, int n)
{
    uint32_t r = 0xFFFFFFFFu;
    for (int i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) {
            const uint32_t top = (r >> 31) ^ ((d[i] >> b) & 1u);
            r <<= 1;
            if (top)
                r ^= 0x00210801u;
        }
    return r;
}

// Output position -> input bit of the bit interleaver, by the group order and the
// block type of the published tables.
inline std::vector<int> InterleaverSource(int mod, int rate, int long_code)
{
    const int groups = long_code ? 180 : 45, n = 360 * groups, e = 2 * mod + 2;
    const uint8_t* order = long_code ? atsc3_gw_order_64800[mod][rate] : atsc3_gw_order_16200[mod][rate];
    const int per_group = long_code ? atsc3_block_type_64800[mod][rate] : atsc3_block_type_16200[mod][rate];
    std::vector<int> src(static_cast<size_t>(n)), grouped(static_cast<size_t>(n));
    for (int g = 0; g < groups; ++g)
        for (int j = 0; j < 360; ++j)
            grouped[static_cast<size_t>(360 * g + j)] = 360 * order[g] + j;
    auto block = [&](int base, int cols, int rows) {
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
                src[static_cast<size_t>(base + i * cols + j)] = grouped[static_cast<size_t>(base + j * rows + i)];
    };
    if (per_group) {
        const int full = groups / e;
        for (int b = 0; b < full; ++b)
            block(b * e * 360, e, 360);
        for (int i = full * e * 360; i < n; ++i)
            src[static_cast<size_t>(i)] = grouped[static_cast<size_t>(i)];
    } else {
        const int r1 = groups / e * 360, r2 = n / e - r1;
        block(0, e, r1);
        if (r2)
            block(e * r1, e, r2);
    }
    return src;
}
