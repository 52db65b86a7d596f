/*
 * Drives the DAB demodulator through its open, write and close interface without a real signal. It
 * checks the defaults and the empty reports before lock, then which sub-channel and ensemble
 * outputs open or are refused, and finally that an instance of another class stops the process.
 * Instances are held by an owning handle that closes them at scope end.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "DabTestUtil.h"
#include "dab/dab_dec.h"
#include "demod/sigmd_plot.h"

using namespace dab_test;

namespace {

using Demod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

Demod Open(int mer = 1)
{
    dab_demod_params p;
    sigmd_demod_default_params(dab_demodulator, &p);
    p.h.mer_enable = mer;
    return Demod(sigmd_demod_open(dab_demodulator, &p));
}

}  // namespace

TEST(DabDemod, DefaultsAndInfoBeforeLock)
{
    dab_demod_params p;
    sigmd_demod_default_params(dab_demodulator, &p);
    EXPECT_EQ(p.h.threads, 1);
    EXPECT_EQ(p.h.sample_rate, 2048000.0f);
    EXPECT_EQ(p.h.sample_format, 2);
    EXPECT_EQ(p.h.mer_enable, 1);
    EXPECT_EQ(p.fib_cb, nullptr);
    EXPECT_EQ(sigmd_demod_get_params_size(dab_demodulator), static_cast<int>(sizeof(dab_demod_params)));
    Demod d = Open();
    ASSERT_TRUE(d);
    // noise only: no lock, a record of zeros
    std::vector<std::complex<float>> noise(300000);
    // A fixed linear congruential sequence keeps the noise the same on each run; the upper and
    // lower 16 bits give the two parts, each in [-0.5, 0.5).
    uint32_t x = 1;
    for (auto& v : noise) {
        x = x * 1664525u + 1013904223u;
        v = {static_cast<float>(x >> 16) / 65536.0f - 0.5f, static_cast<float>(x & 0xFFFF) / 65536.0f - 0.5f};
    }
    // The length is in bytes, 8 per complex sample.
    sigmd_demod_write(d.get(), noise.data(), static_cast<int>(noise.size() * 8));
    dab_demod_info info;
    // The fill pattern makes the comparison fail unless the call itself writes the whole record,
    // as memcmp covers every byte.
    std::memset(&info, 0xA5, sizeof info);
    dab_demod_get_info(d.get(), &info);
    const dab_demod_info zero{};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
    // A non-null start value shows that the call resets the pointer when it has nothing to report;
    // it is never dereferenced.
    dab_tii_info* tii = reinterpret_cast<dab_tii_info*>(&info);
    EXPECT_EQ(dab_demod_tii_get(d.get(), &tii), 0);
    EXPECT_EQ(tii, nullptr);
    // A sample format the input stage refuses ends the open once the receiver is made.
    p.h.sample_format = -1;
    // p still holds the defaults apart from the format, so the refusal can only come from that.
    EXPECT_FALSE(Demod(sigmd_demod_open(dab_demodulator, &p)));
}

TEST(DabDemod, OutputsOpenAndRefuse)
{
    // Opened without MER, which the plot check at the end relies on.
    Demod d = Open(0);
    ASSERT_TRUE(d);
    struct Case {
        dab_subch_params p;
        bool opens;
    };
    // Fields are start, form, level, bit rate, option and kind. EEP 3-A takes 6 CU per 8 kbit/s,
    // so 128 kbit/s needs 96: from 768 it ends exactly at 864, from 800 it would reach 896.
    const Case cases[] = {
        {{0, 1, 3, 128, 0, 0}, true},     // EEP 3-A 128 kbit/s: 96 CU
        {{768, 1, 3, 128, 0, 1}, true},   // ends at 864
        {{800, 1, 3, 128, 0, 0}, false},  // 800 + 96 beyond the CIF
        {{864, 0, 3, 64, 0, 0}, false},
        {{-1, 0, 3, 64, 0, 0}, false},
        {{0, 2, 3, 64, 0, 0}, false},     // form
        {{0, 1, 3, 64, 0, 2}, false},     // kind
        {{0, 1, 3, 64, 2, 0}, false},     // option C
        {{0, 0, 3, 40, 0, 0}, false},     // UEP pair not in the table
        {{0, 1, 5, 64, 0, 0}, false},     // EEP level 5
        {{0, 1, 1, 100000, 0, 0}, false}, // rate beyond any CIF
    };
    for (const Case& c : cases) {
        void* h = dab_demod_plp_open(d.get(), 1, &c.p);
        EXPECT_EQ(h != nullptr, c.opens) << c.p.start << " " << c.p.form << " " << c.p.kind << " " << c.p.bit_rate;
        if (h) {
            dab_subch_info info;
            std::memset(&info, 0xA5, sizeof info);
            dab_demod_plp_get_info(d.get(), h, &info);
            EXPECT_EQ(info.dmb, c.p.kind);
            EXPECT_EQ(info.bits[0], 0u);
            if (c.p.kind == 1) {
                EXPECT_EQ(info.packets[0], 0u);
            }
            // Closed before the next case, so that no case depends on an output left open by an
            // earlier one.
            sigmd_demod_plp_close(d.get(), h);
        }
    }
    // the ensemble output excludes sub-channel outputs, both ways
    const dab_subch_params sub = {0, 0, 3, 64, 0, 0};
    void* h = dab_demod_plp_open(d.get(), 1, &sub);
    ASSERT_TRUE(h);
    EXPECT_EQ(dab_demod_ensemble_open(d.get(), 2), nullptr);
    sigmd_demod_plp_close(d.get(), h);
    void* e = dab_demod_ensemble_open(d.get(), 2);
    ASSERT_TRUE(e);
    EXPECT_EQ(dab_demod_ensemble_open(d.get(), 3), nullptr);
    // The same parameters opened above, so the open ensemble output is what refuses them here.
    EXPECT_EQ(dab_demod_plp_open(d.get(), 1, &sub), nullptr);
    sigmd_demod_plp_close(d.get(), e);
    // the generic slot is absent: sub-channels open through their own function
    EXPECT_EQ(dab_demodulator->plp_open, nullptr);
    // plots: no MER without the accumulator, no type beyond the spectrum
    plot_request r{};
    r.type = PLOT_MER;
    EXPECT_EQ(sigmd_demod_plot_chan_open(d.get(), &r), nullptr);
    r.type = 7;
    EXPECT_EQ(sigmd_demod_plot_chan_open(d.get(), &r), nullptr);
}

TEST(DabDemodDeathTest, ForeignInstanceStops)
{
    // The threadsafe style runs the binary again for the child instead of continuing from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A copy has the same contents at another address, so the check must compare the class
    // pointer, not what it points to.
    sigmd_demod_class other = *dab_demodulator;
    sigmd_demod_instance fake{&other};
    EXPECT_DEATH(dab_demod_ensemble_open(&fake, 1), "s1->dc == dab_demodulator");
    dab_demod_info info;
    EXPECT_DEATH(dab_demod_get_info(&fake, &info), "s1->dc == dab_demodulator");
}
