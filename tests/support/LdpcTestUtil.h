// Helpers shared by the LDPC tests: owners of the library's objects, frames,
// channel models and processor-path pinning.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/owned.h"
#include "core/rng.h"
#include "core/utils.h"
#include "fec/dvbs2fec_dec.h"
#include "fec/dvbs2fec_enc.h"
#include "fec/ldpc_code.h"
#include "fec/ldpc_dec.h"
#include "support/CpuFlagsGuard.h"

namespace ldpctest {

using DecPtr = sigmd::COwned<dvbs2_fec_dec, &dvbs2_fec_decode_end>;
using EncPtr = sigmd::COwned<dvbs2_fec_enc, &dvbs2_fec_encode_end>;
using RefPtr = sigmd::COwned<ldpc_ref_dec, &ldpc_ref_free>;
using RngPtr = sigmd::COwned<mt_rng, &mt_rng_end>;

inline int GetBit(const uint8_t* p, int i)
{
    return (p[i / 8] >> (7 - i % 8)) & 1;
}

inline void FlipBit(uint8_t* p, int i)
{
    p[i / 8] ^= static_cast<uint8_t>(0x80 >> (i % 8));
}

inline std::vector<uint8_t> Unpack(const uint8_t* p, int bits)
{
    std::vector<uint8_t> v(bits);
    for (int i = 0; i < bits; ++i)
        v[i] = static_cast<uint8_t>(GetBit(p, i));
    return v;
}

struct Sizes {
    int n, k, k_bch, q;
};

inline Sizes SizesOf(const ldpc_code& code)
{
    int nb = 0, kb = 0;
    const int k_bch = dvbs2_fec_get_sizes(&nb, &kb, &code);
    return {8 * nb, 8 * kb, k_bch, code.q};
}

/// A codeword of the code: random information bits (the bits after K_bch of the
/// last information byte left random too, as callers may leave them).
inline std::vector<uint8_t> EncodeRandom(dvbs2_fec_enc* enc, const ldpc_code& code, std::mt19937& rng,
                                         int interleave)
{
    const Sizes s = SizesOf(code);
    std::vector<uint8_t> frame(s.n / 8);
    for (int i = 0; i < s.k / 8; ++i)
        frame[i] = static_cast<uint8_t>(rng());
    dvbs2_fec_encode(enc, frame.data(), &code, interleave);
    return frame;
}

/// Noiseless soft bits: +15 for 0, -15 for 1.
inline std::vector<int8_t> CleanSoft(const std::vector<uint8_t>& frame, int n)
{
    std::vector<int8_t> soft(n);
    for (int i = 0; i < n; ++i)
        soft[i] = GetBit(frame.data(), i) ? -15 : 15;
    return soft;
}

/// QPSK over AWGN at es_n0_db, one bit per axis, delivered as the demodulators
/// deliver soft bits: the LLR 2 a y / sigma^2 in units of 12/31 nat, rounded and
/// saturated to int8.
inline std::vector<int8_t> AwgnSoft(const std::vector<uint8_t>& frame, int n, double es_n0_db, mt_rng* rng)
{
    const double es_n0 = std::pow(10.0, es_n0_db / 10.0);
    const double sigma2 = 1.0 / (2.0 * es_n0);  // per axis, unit symbol energy
    const double a = std::sqrt(0.5);
    const double sigma = std::sqrt(sigma2);
    std::vector<float> noise(n);
    mt_rng_gauss(rng, noise.data(), n);
    std::vector<int8_t> soft(n);
    for (int i = 0; i < n; ++i) {
        const double y = (GetBit(frame.data(), i) ? -a : a) + sigma * noise[i];
        const double llr = 2.0 * a * y / sigma2 * 31.0 / 12.0;
        soft[i] = static_cast<int8_t>(std::lround(std::fmin(std::fmax(llr, -128.0), 127.0)));
    }
    return soft;
}

/// Processor paths of the decoder's kernel sets, each with the feature word that
/// selects it.
struct Path {
    const char* name;
    uint32_t flags;
};

inline const std::vector<Path>& SimdPaths()
{
    static const std::vector<Path> paths = {
        {"sse2", SIGMD_CPU_SSE | SIGMD_CPU_SSE2},
        {"ssse3", SIGMD_CPU_SSE | SIGMD_CPU_SSE2 | SIGMD_CPU_SSE3 | SIGMD_CPU_SSSE3},
        {"avx2", SIGMD_CPU_SSE | SIGMD_CPU_SSE2 | SIGMD_CPU_SSE3 | SIGMD_CPU_SSSE3 | SIGMD_CPU_SSE41 |
                     SIGMD_CPU_SSE42 | SIGMD_CPU_AVX2},
    };
    return paths;
}

using kvtest::CpuFlagsGuard;

/// A check that accepts the full word only when every parity check of the
/// group-major matrix holds, and records the words it saw.
struct SyndromeCheck {
    const ldpc_ref_dec* ref;
    int n;
    int calls = 0;
    std::vector<uint8_t> last_bits;

    static int Run(void* user, uint8_t* bits, int, int)
    {
        auto* self = static_cast<SyndromeCheck*>(user);
        ++self->calls;
        self->last_bits = Unpack(bits, self->n);
        return ldpc_ref_syndrome(self->ref, self->last_bits.data()) == 0 ? 0 : -1;
    }
};

/// Natural-order soft bits to the group-major order of the parity part.
template <class T>
std::vector<T> ToGroupMajor(const std::vector<T>& soft, int k, int q)
{
    std::vector<T> out(soft);
    for (int r = 0; r < q; ++r)
        for (int j = 0; j < 360; ++j)
            out[k + 360 * r + j] = soft[k + r + q * j];
    return out;
}


/// A code with a second parity part, built here (no code of the list has one):
/// q1 = 3 chained parity groups, q2 = 5 degree-1 groups, six
/// information groups; K = 2160, outer BCH over GF(2^14).
struct TwoPartCode {
    std::vector<uint16_t> table;
    ldpc_code code;

    TwoPartCode()
    {
        constexpr int q1 = 3, q2 = 5, info = 6;
        const int first = 360 * q1, total = 360 * (q1 + q2);
        std::mt19937 rng(77);
        auto row = [&](int to_first, int to_second) {
            std::set<int> used;
            if (table.empty())
                used.insert(0);  // check row 0 gets an information edge
            while (static_cast<int>(used.size()) < to_first)
                used.insert(static_cast<int>(rng() % first));
            while (static_cast<int>(used.size()) < to_first + to_second)
                used.insert(first + static_cast<int>(rng() % (total - first)));
            for (int x : used)
                table.push_back(static_cast<uint16_t>(x));
            table.push_back(LDPC_ROW_END);
        };
        for (int g = 0; g < 2; ++g)
            row(3, 3);
        for (int g = 2; g < info; ++g)
            row(2, 1);
        for (int g = 0; g < q1; ++g)
            row(0, 2);
        code = ldpc_code{table.data(), static_cast<uint16_t>(table.size()), q1 + q2, info + q1 + q2, 0, 3,
                         {{6, 2}, {3, 4}, {2, 3}}, q2};
    }
    TwoPartCode(const TwoPartCode&) = delete;
    TwoPartCode& operator=(const TwoPartCode&) = delete;
};

}  // namespace ldpctest
