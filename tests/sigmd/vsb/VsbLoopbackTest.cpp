/*
 * Sends a transport stream through the ATSC modulator, a simulated channel and the demodulator,
 * and checks that the packets come back with the receiver locked and no uncorrectable block.
 * RunLink builds the chain back to front: the demodulator is opened first because the modulator's
 * output callback needs its handle. Writing packets then drives everything, each block of samples
 * passing through the callback into the demodulator, which delivers packets and rate reports to
 * Link::received. One test runs over a table of modes and channels, another corrupts samples on
 * the way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "support/ChannelTestUtil.h"
#include "vsb/atsc_dec.h"
#include "vsb/vsb_mod.h"

using namespace dvbt_test;
using namespace channel_test;

namespace {

struct VsbCase {
    const char* name;
    int mode;
    float snr_db;
    std::vector<sigmd_path> paths;
    float freq_hz;
    float clock_ppm;
};

// State of one run. Members are destroyed in reverse order, so the demodulator goes before the
// received store it holds a pointer to.
struct Link {
    Received received;
    Demod demod;
    atsc_demod_info info{};
    // every poison_every-th sample reaches the receiver as NaN or an infinity (0: none)
    int poison_every = 0;
    int64_t poison_count = 0;
};

// Stands in for ToDemod when poison_every is not 0; the modulo below would divide by zero
// otherwise. It works on a copy because the modulator's buffer is const.
void ToDemodPoisoned(void* opaque, const void* data, int length, const void*)
{
    auto* link = static_cast<Link*>(opaque);
    std::vector<float> x(static_cast<size_t>(length) / sizeof(float));
    std::memcpy(x.data(), data, x.size() * sizeof(float));
    constexpr float kBad[] = {NAN, INFINITY, -INFINITY};
    for (size_t i = 0; i < x.size(); i += 2)
        if (++link->poison_count % link->poison_every == 0)
            x[i + (link->poison_count / link->poison_every) % 2] = kBad[(link->poison_count / link->poison_every) % 3];
    sigmd_demod_write(link->demod.get(), x.data(), length);
}

// The ASSERT macros return only from this function, so callers must test HasFatalFailure before
// they look at link.
void RunLink(const VsbCase& c, double seconds, Link& link)
{
    atsc_mod_params mp{};
    sigmd_mod_default_params(&atsc_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYM4_ATSC;
    mp.vsb_mode = c.mode;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.h.multi_output = 1;
    frac64 rate{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&atsc_modulator, &rate, &mp), 0);
    const double fs = static_cast<double>(rate.num) / static_cast<double>(rate.den);

    atsc_demod_params dp{};
    sigmd_demod_default_params(atsc_demodulator, &dp);
    // The receiver is told the nominal rate; a clock error from the case is added by the channel
    // and has to be tracked.
    dp.h.sample_rate = static_cast<float>(fs);
    dp.h.opaque = &link.received;
    dp.h.write_cb = CollectPacket;
    dp.h.rate_cb = CollectRate;
    dp.vsb_mode = c.mode;
    dp.start_delay_ms = 2;
    link.demod.reset(sigmd_demod_open(atsc_demodulator, &dp));
    ASSERT_TRUE(link.demod);

    // The opaque pointer must match the callback: ToDemodPoisoned casts it to a Link, while
    // ToDemod gets the demodulator handle.
    mp.h.opaque = link.poison_every ? static_cast<void*>(&link) : link.demod.get();
    mp.h.write_cb = link.poison_every ? ToDemodPoisoned : ToDemod;
    ModHandle mod(sigmd_mod_open(&atsc_modulator, &mp));
    ASSERT_TRUE(mod);
    ASSERT_TRUE(ApplyChannel(mod.get(), c.snr_db, c.paths, c.freq_hz, c.clock_ppm, fs));
    frac64 per_byte{};
    ASSERT_EQ(sigmd_mod_get_stream_rate(&atsc_modulator, &per_byte, 0, &mp), 0);
    // per_byte is samples per stream byte, so seconds * fs / per_byte gives bytes and 188 turns
    // them into packets. At the 19.39 Mbit/s of trellis-coded 8-VSB, 0.45 s makes about 5800
    // packets.
    const auto packets = static_cast<uint32_t>(seconds * fs * static_cast<double>(per_byte.den) /
                                               static_cast<double>(per_byte.num) / 188.0);
    ASSERT_TRUE(WritePackets(mod.get(), packets));
    // Read after the last packet is written, so lock state and error counts cover the whole run.
    atsc_demod_get_info(link.demod.get(), &link.info);
}

class VsbLoopbackTest : public ::testing::TestWithParam<VsbCase> {};

} // namespace

TEST_P(VsbLoopbackTest, TransportStreamComesBackWhole)
{
    const VsbCase& c = GetParam();
    Link link;
    RunLink(c, 0.45, link);
    if (HasFatalFailure())
        return;
    ExpectRun(link.received, 300);
    EXPECT_EQ(link.info.locked, 1);
    EXPECT_EQ(link.info.rs_uncorrectable, 0);
    // Exactly one rate report is expected; a second one during the run fails the case.
    EXPECT_EQ(link.received.rates.size(), 1u);
}

// Non-finite samples now and then are taken as 0: the receiver keeps its lock and the
// decoders mend the symbols they hit.
TEST(VsbNonFiniteInputTest, NaNAndInfinitiesAreTakenAsZero)
{
    Link link;
    link.poison_every = 5000;
    RunLink(VsbCase{"vsb8_trellis_poisoned", 0, 30.0f, {}, 0, 0}, 0.45, link);
    if (HasFatalFailure())
        return;
    // poison_count counts the samples seen, not those spoiled: above 1000000 at one in 5000 means
    // at least 200 bad samples went in, so the checks below cannot pass on a clean signal.
    ASSERT_GT(link.poison_count, 1000000);
    ExpectRun(link.received, 300);
    EXPECT_EQ(link.info.locked, 1);
    EXPECT_EQ(link.info.rs_uncorrectable, 0);
    EXPECT_EQ(link.info.snr_valid, 1);
}

// The table covers modes 0 to 4, with the echoes and offsets on mode 0. The 2 us echo, about half
// the main path's amplitude, is turned in steps of 90 degrees, and the inverted case is a single
// path at 180 degrees, which flips the sign of the signal. Names become part of the test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Channels, VsbLoopbackTest,
                         ::testing::Values(VsbCase{"vsb8_trellis_clean", 0, 40.0f, {}, 0, 0},
                                           VsbCase{"vsb8_trellis_echo", 0, 22.0f, {Path(0, 0), Path(13, -10)}, 0, 0},
                                           // -6 dB at 2 us (14 samples): at 90 degrees it notches the pilot
                                           VsbCase{"vsb8_trellis_echo_2us_0", 0, 30.0f, {Path(0, 0), Path(14, -6, 0)}, 0, 0},
                                           VsbCase{"vsb8_trellis_echo_2us_90", 0, 30.0f, {Path(0, 0), Path(14, -6, float(M_PI / 2))}, 0, 0},
                                           VsbCase{"vsb8_trellis_echo_2us_180", 0, 30.0f, {Path(0, 0), Path(14, -6, float(M_PI))}, 0, 0},
                                           VsbCase{"vsb8_trellis_echo_2us_270", 0, 30.0f, {Path(0, 0), Path(14, -6, float(3 * M_PI / 2))}, 0, 0},
                                           VsbCase{"vsb8_trellis_echo_2us_90_offsets", 0, 30.0f, {Path(0, 0), Path(14, -6, float(M_PI / 2))}, 5000.0f, 10.0f},
                                           VsbCase{"vsb8_trellis_offsets", 0, 30.0f, {}, 5000.0f, 10.0f},
                                           VsbCase{"vsb8_trellis_inverted", 0, 30.0f, {Path(0, 0, float(M_PI))}, 0, 0},
                                           VsbCase{"vsb2", 1, 36.0f, {}, 0, 0}, VsbCase{"vsb4", 2, 36.0f, {}, 0, 0},
                                           VsbCase{"vsb8_plain", 3, 36.0f, {}, 0, 0}, VsbCase{"vsb16", 4, 36.0f, {}, 0, 0}),
                         [](const ::testing::TestParamInfo<VsbCase>& info) { return std::string(info.param.name); });
