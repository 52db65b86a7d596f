#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "atsc3/atsc3_enc_internal.h"
#include "core/utils.h"

namespace {

using Cx = std::complex<double>;

// Carrier m of 2048 samples by a plain DFT.
Cx Dft(const sigmd_cf32* x, int m)
{
    Cx acc = 0;
    for (int t = 0; t < 2048; ++t)
        acc += Cx(x[t].re, x[t].im) * std::polar(1.0, -2.0 * M_PI * m * t / 2048.0);
    return acc;
}

// A receiver's reading: the useful part's carriers over the Zadoff-Chu values and the
// PN signs (read from the base sequence at the version's offset) leave a linear phase
// whose slope is the cumulative shift; shift differences decode to the values.
TEST(Atsc3Bootstrap, CarriersAndShiftsCarryTheSignalling)
{
    const int version = 3, n = 5;
    atsc3_bootstrap b;
    ASSERT_EQ(atsc3_bootstrap_init(&b, 137, atsc3_bs_pn_seeds[version], 1000.0f), 0);
    const uint16_t values[4] = {0x5A, 0xC3, 37, 0xFF};
    const uint8_t bits[4] = {8, 8, 8, 8};
    std::vector<sigmd_cf32> out(static_cast<size_t>(n) * ATSC3_BS_SYMBOL);
    atsc3_bootstrap_symbols(&b, out.data(), n, values, bits);
    uint8_t* base = atsc3_bs_pn_sequence(0x1C003, 0x019D, nullptr);
    ASSERT_NE(base, nullptr);
    auto pn = [&](int i) {
        const int p = (atsc3_bs_pn_offsets[version] + i) % ATSC3_BS_PN_PERIOD;
        return (base[p >> 3] >> (7 - (p & 7))) & 1;
    };
    const double amp = 2048.0 * 1000.0 / std::sqrt(1498.0);  // the DFT is unnormalised
    int prev_shift = 0;
    for (int k = 0; k < n; ++k) {
        const sigmd_cf32* sym = out.data() + k * ATSC3_BS_SYMBOL;
        const sigmd_cf32* a = sym + (k == 0 ? 520 : 1024);
        // C repeats the end of A; B is the end of A moved up one carrier.
        const sigmd_cf32* c = sym + (k == 0 ? 0 : 504);
        const sigmd_cf32* bb = sym + (k == 0 ? 2568 : 0);
        for (int t = 0; t < 520; t += 37)
            EXPECT_EQ(c[t].re, a[1528 + t].re);
        for (int t = 0; t < 504; t += 41) {
            const Cx want = Cx(a[1544 + t].re, a[1544 + t].im) * std::polar(1.0, 2.0 * M_PI * t / 2048.0);
            EXPECT_NEAR(bb[t].re, want.real(), 1e-2);
            EXPECT_NEAR(bb[t].im, want.imag(), 1e-2);
        }
        // Carrier +(i+1) over its reference, at a few i, and the phase slope.
        std::vector<Cx> ratio;
        std::vector<sigmd_cf32> zc(749);
        atsc3_bs_zc_sequence(zc.data(), 137, 749);
        for (int i = 0; i < 749; i += 11) {
            const double sign = pn(k * 749 + 748 - i) ? -1.0 : 1.0;
            const Cx ref = Cx(zc[static_cast<size_t>(748 - i)].re, zc[static_cast<size_t>(748 - i)].im) * sign * amp;
            ratio.push_back(Dft(a, i + 1) / ref);
            const Cx lower = Dft(a, 2048 - 1 - i) / ref;
            EXPECT_NEAR(std::abs(ratio.back()), 1.0, 1e-3) << k << " " << i;
            EXPECT_NEAR(std::abs(lower), 1.0, 1e-3);
        }
        // ratio(i) = s x e^{j 2 pi (i + 1) M / 2048}; find M by testing every shift.
        int best = -1;
        double best_v = -1;
        for (int m = 0; m < 2048; ++m) {
            Cx acc = 0;
            for (size_t j = 0; j < ratio.size(); ++j)
                acc += ratio[j] * std::polar(1.0, -2.0 * M_PI * (11.0 * j + 1) * m / 2048.0);
            if (std::abs(acc) > best_v)
                best_v = std::abs(acc), best = m;
        }
        Cx acc = 0;
        for (size_t j = 0; j < ratio.size(); ++j)
            acc += ratio[j] * std::polar(1.0, -2.0 * M_PI * (11.0 * j + 1) * best / 2048.0);
        EXPECT_EQ(acc.real() < 0, k == n - 1) << "symbol " << k;  // the last one is inverted
        if (k == 0) {
            EXPECT_EQ(best, 0);
        } else {
            const unsigned x = static_cast<unsigned>((best - prev_shift) & 2047) >> 3;
            EXPECT_EQ((x ^ (x >> 1)) & 0xFF, values[k - 1]) << "symbol " << k;
        }
        prev_shift = best;
    }
    sigmd_free(base);
    atsc3_bootstrap_end(&b);
}

}  // namespace
