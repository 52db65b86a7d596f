/*
 * Opens the receiver through the generic demodulator calls and checks which settings it accepts,
 * which it refuses, and what its outputs and queries answer before any sample has been written.
 * The Demod fixture pairs the parameters with the handle they produced, so a refused configuration
 * shows as a null s and is skipped on destruction. The last test opens the same parameter set
 * twice, before and after one field is spoiled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Atsc3Record.h"
#include "Atsc3Signal.h"
#include "atsc3/atsc3_dec.h"
#include "atsc3/atsc3_dec_internal.h"
#include "core/utils.h"

namespace {

using atsc3_test::Record;

struct Demod {
    atsc3_demod_params p{};
    sigmd_demod_instance* s = nullptr;
    explicit Demod(int bandwidth = 0, int inputs = 1)
    {
        sigmd_demod_default_params(atsc3_demodulator, &p);
        p.bandwidth = static_cast<uint8_t>(bandwidth);
        p.nb_inputs = static_cast<uint8_t>(inputs);
        // The rate follows the bandwidth: a coefficient of 2 would give 18 * 384000 = 6912000. A
        // bandwidth above 2, which the tests expect to be refused, takes entry 0 so that the table
        // is not read with it.
        p.h.sample_rate = static_cast<float>((16 + atsc3_bsr_coef[bandwidth > 2 ? 0 : bandwidth]) * 384000);
        s = sigmd_demod_open(atsc3_demodulator, &p);
    }
    ~Demod()
    {
        if (s)
            sigmd_demod_close(s);
    }
    // The samples in pieces of uneven length.
    void Write(const std::vector<sigmd_cf32>& x)
    {
        size_t at = 0;
        int piece = 4096;
        while (at < x.size()) {
            const size_t n = std::min<size_t>(static_cast<size_t>(piece), x.size() - at);
            EXPECT_GE(sigmd_demod_write(s, x.data() + at, static_cast<int>(n * sizeof(sigmd_cf32))), 0);
            at += n;
            piece = piece * 5 % 20011 + 1000;
        }
    }
    atsc3_demod_info Info()
    {
        atsc3_demod_info i{};
        atsc3_demod_get_info(s, &i);
        // The list is released before the copy is returned, so callers may compare plps with null
        // but must not read through it.
        sigmd_free(i.plps);
        return i;
    }
};

TEST(Atsc3Demod, OpenAndOutputs)
{
    EXPECT_EQ(Demod(3).s, nullptr);
    EXPECT_EQ(Demod(0, 0).s, nullptr);
    EXPECT_EQ(Demod(0, 3).s, nullptr);
    for (int bw = 0; bw < 3; ++bw) {
        Demod d(bw);
        ASSERT_NE(d.s, nullptr) << bw;
        EXPECT_EQ(reinterpret_cast<atsc3_demod_ctx*>(d.s)->internal_rate, (16 + atsc3_bsr_coef[bw]) * 384000LL);
    }
    Demod d;
    ASSERT_NE(d.s, nullptr);
    EXPECT_EQ(d.p.l1_max_iterations, 10);
    EXPECT_EQ(d.p.h.sample_format, SIGMD_SAMPLE_CF32);
    EXPECT_EQ(sigmd_demod_plp_open(d.s, 1, 64, 0), nullptr);
    EXPECT_EQ(sigmd_demod_plp_open(d.s, 1, -1, 0), nullptr);
    void* a = sigmd_demod_plp_open(d.s, 1, 5, 2);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(static_cast<atsc3_plp_output*>(a)->raw, 1);
    // Output 5 is still held by a, so a second open is refused until a is closed below. The
    // highest number accepted is 63, as 64 has just been refused.
    EXPECT_EQ(sigmd_demod_plp_open(d.s, 2, 5, 0), nullptr);
    void* b = sigmd_demod_plp_open(d.s, 2, 63, 0);
    ASSERT_NE(b, nullptr);
    sigmd_demod_plp_close(d.s, a);
    a = sigmd_demod_plp_open(d.s, 3, 5, 0);
    EXPECT_NE(a, nullptr);
    const atsc3_demod_info i = d.Info();
    EXPECT_EQ(i.lock_state, 0);
    EXPECT_EQ(i.num_plps, 0);
    EXPECT_EQ(i.plps, nullptr);
    EXPECT_EQ(atsc3_demod_get_L1(d.s), nullptr);
    atsc3_demod_free_L1(nullptr);

    Demod two(0, 2);
    ASSERT_NE(two.s, nullptr);
    sigmd_cf32 x[16]{};
    // With two inputs the call taking a single sample pointer answers -1; the array of one pointer
    // per input is needed, and the result then counts the bytes of one input.
    EXPECT_EQ(sigmd_demod_write(two.s, x, sizeof x), -1);
    const void* ch[2] = {x, x};
    EXPECT_EQ(sigmd_demod_write_bytes(two.s, ch, sizeof x), static_cast<int>(sizeof x));
}

// Refusals of the input stage come once the receiver has made its other parts: open
// answers null and leaves nothing behind. Each configuration opens with the field mended.
TEST(Atsc3Demod, OpenEndsWhenTheInputStageRefuses)
{
    const struct {
        const char* what;
        int inputs, mer;
        void (*change)(atsc3_demod_params&);
    } cases[] = {
        {"sample format -1, no MER", 1, 0, [](atsc3_demod_params& p) { p.h.sample_format = -1; }},
        {"NaN IF frequency, two inputs with MER", 2, 1, [](atsc3_demod_params& p) { p.h.if_freq = std::nanf(""); }},
    };
    for (const auto& c : cases) {
        atsc3_demod_params p{};
        sigmd_demod_default_params(atsc3_demodulator, &p);
        p.nb_inputs = static_cast<uint8_t>(c.inputs);
        p.h.mer_enable = c.mer;
        // Opening with the unchanged parameters first shows that the later null comes from the
        // edited field and not from the rest of the set.
        sigmd_demod_instance* good = sigmd_demod_open(atsc3_demodulator, &p);
        EXPECT_NE(good, nullptr) << c.what;
        if (good)
            sigmd_demod_close(good);
        c.change(p);
        EXPECT_EQ(sigmd_demod_open(atsc3_demodulator, &p), nullptr) << c.what;
    }
}

}  // namespace
