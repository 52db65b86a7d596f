/*
 * Checks three building blocks of the ATSC 3.0 encoder directly, without opening a modulator: the
 * MISO phase response, the pseudo-random filler cells and the transmitter ID chips. Each test
 * recomputes the expected values from the published tables or a closed formula, counts mismatches
 * over a whole buffer and expects zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "atsc3/atsc3_enc_internal.h"

namespace {

// Each bin is the phase of the filter's DFT (by a plain sum over the published taps).
TEST(Atsc3Miso, ResponseIsThePhaseOfTheFilter)
{
    struct Case {
        int miso, m, index, column;
    };
    // The column counts through the filters of the smaller m first: m = 2 takes 0-1, m = 3 takes
    // 2-4 and m = 4 takes 5-8, so m = 3, index 2 is 2 + 2 = 4.
    const Case cases[] = {{1, 2, 0, 0}, {1, 2, 1, 1}, {1, 3, 2, 4}, {2, 4, 0, 5}, {2, 4, 3, 8}};
    const int n = 8192;
    std::vector<sigmd_cf32> r(static_cast<size_t>(n));
    for (const Case& c : cases) {
        ASSERT_EQ(atsc3_miso_response(r.data(), n, c.miso, c.m, c.index), 0);
        const int taps = c.miso == 1 ? 64 : 256;
        const float(*h)[2] = c.miso == 1 ? atsc3_miso_filters_64[c.column] : atsc3_miso_filters_256[c.column];
        int off = 0;
        // The direct sum is slow, so only 85 bins are compared; the odd step avoids a regular
        // power-of-two grid.
        for (int k = 0; k < n; k += 97) {
            std::complex<double> acc = 0;
            for (int t = 0; t < taps; ++t)
                acc += std::complex<double>(h[t][0], h[t][1]) * std::polar(1.0, -2.0 * M_PI * k * t / n);
            const std::complex<double> want = acc / std::abs(acc);
            off += std::abs(std::complex<double>(r[static_cast<size_t>(k)].re, r[static_cast<size_t>(k)].im) - want) > 1e-4;
        }
        EXPECT_EQ(off, 0) << c.miso << " " << c.m << " " << c.index;
    }
}

TEST(Atsc3Miso, FillerCellsFollowTheRandomTableAtTheirIndex)
{
    atsc3_fec_ctx c;
    ASSERT_EQ(atsc3_fec_ctx_init(&c), 0);
    std::vector<sigmd_cf32> a(100), b(50);
    atsc3_prbs_bpsk_cells(&c, a.data(), 100, 1, 524270);  // wraps after 10 cells
    // An index past the period must be reduced too: 524287 mod 524280 = 7.
    atsc3_prbs_bpsk_cells(&c, b.data(), 50, 1, 524280 + 7);
    for (int i = 0; i < 100; ++i) {
        const int64_t bit = (524270 + i) % 524280;
        // Bits are read from the most significant end of each byte; a set bit gives -1.
        const int v = (c.rand[bit >> 3] >> (7 - (bit & 7))) & 1;
        EXPECT_EQ(a[static_cast<size_t>(i)].re, v ? -1.0f : 1.0f) << i;
        EXPECT_EQ(a[static_cast<size_t>(i)].im, 0.0f);
    }
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(b[static_cast<size_t>(i)].re, a[static_cast<size_t>(17 + i)].re);  // index 7 = 10 past the wrap
    atsc3_fec_ctx_end(&c);
}

}  // namespace

namespace {

TEST(Atsc3Txid, ChipsSitInTheRealPartAtTheInjectionLevel)
{
    std::vector<uint8_t> chips(8191);
    atsc3_txid_sequence(chips.data(), 1234);
    for (int fft = 0; fft < 3; ++fft)
        for (int code : {1, 13}) {
            // The 1024 extra samples leave a tail after the last repetition, which must stay
            // unchanged.
            const int n = (8192 << fft) + 1024;
            // A non-zero background shows that chips are added rather than written over the
            // signal.
            std::vector<sigmd_cf32> s(static_cast<size_t>(n), sigmd_cf32{0.25f, -0.5f});
            atsc3_txid_inject(s.data(), n, chips.data(), fft, code, 5000.0f);
            const double a = 5000.0 * std::pow(10.0, -(3.0 * (13 - code) + 9) / 20.0);  // 9 dB below at 13, 45 at 1
            int wrong = 0;
            for (int t = 0; t < n; ++t) {
                const int rep = t / 8191;
                double want = 0.25;
                // The sequence runs 1, 2 or 4 times by FFT size, with odd repetitions inverted.
                if (rep < (1 << fft))
                    want += (rep & 1 ? -1 : 1) * (2 * chips[static_cast<size_t>(t % 8191)] - 1) * a;
                wrong += std::fabs(s[static_cast<size_t>(t)].re - want) > 1e-3 || s[static_cast<size_t>(t)].im != -0.5f;
            }
            EXPECT_EQ(wrong, 0) << fft << " " << code;
        }
}

}  // namespace
