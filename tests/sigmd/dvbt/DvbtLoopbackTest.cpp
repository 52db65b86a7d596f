#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/DvbtTestUtil.h"

using namespace dvbt_test;

namespace {

struct Channel {
    float snr_db;
    std::vector<sigmd_path> paths;  // empty: a single clean path
    float carrier_offset = 0;       // in carriers
    float clock_ppm = 0;
    int64_t out_rate = 0;           // Hz, 0 for the native 64/7 MHz
};

struct LinkCase {
    const char* name;
    int mode, constellation, rate, guard, indepth;
    Channel channel;
    int frames;
};

struct Link {
    Received received;
    Demod demod;
    dvbt_demod_info info{};
};

void ToDemod(void* opaque, const void* data, int length, const void*)
{
    sigmd_demod_write(static_cast<sigmd_demod_instance*>(opaque), data, length);
}

// Modulates `frames` frames of indexed packets through the output stage into a
// demodulator opened with `threads`.
void RunLink(const LinkCase& c, int threads, Link& link)
{
    dvbt_mod_params mp{};
    sigmd_mod_default_params(&dvbt_modulator, &mp);
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.h.multi_output = 1;
    if (c.channel.out_rate)
        mp.h.sample_rate = {c.channel.out_rate, 1};
    mp.tx_mode = c.mode;
    mp.constellation = c.constellation;
    mp.code_rate_hp = c.rate;
    mp.guard_interval = c.guard;
    mp.indepth_interleaver = c.indepth;

    frac64 rate{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&dvbt_modulator, &rate, &mp), 0);
    auto dp = DemodParams(&link.received, static_cast<float>(static_cast<double>(rate.num) / rate.den), threads);
    link.demod.reset(sigmd_demod_open(dvbt_demodulator, &dp));
    ASSERT_TRUE(link.demod);
    ASSERT_TRUE(sigmd_demod_plp_open(link.demod.get(), 3, 0, 0));
    mp.h.opaque = link.demod.get();
    mp.h.write_cb = ToDemod;
    ModHandle mod(sigmd_mod_open(&dvbt_modulator, &mp));
    ASSERT_TRUE(mod);

    sigmd_mod_set_noise(mod.get(), 0, 1, c.channel.snr_db, 1);
    const int paths = static_cast<int>(c.channel.paths.size());
    ASSERT_EQ(paths ? sigmd_mod_set_paths(mod.get(), 0, c.channel.paths.data(), paths) : 0, 0);
    const double n = mod->ofdm.fft_size;
    ASSERT_EQ(sigmd_mod_set_freq_offset(mod.get(), 0, static_cast<float>(c.channel.carrier_offset / n)), 0);
    ASSERT_EQ(c.channel.clock_ppm ? sigmd_mod_set_rate_offset(mod.get(), 0, 1, c.channel.clock_ppm * 1e-6f) : 0, 0);

    frac64 per_byte{};
    ASSERT_EQ(sigmd_mod_get_stream_rate(&dvbt_modulator, &per_byte, 0, &mp), 0);
    const double samples_per_frame = 68.0 * (n + mod->ofdm.guard_len);
    const auto packets = static_cast<uint32_t>(c.frames * samples_per_frame * per_byte.den / per_byte.num / 188);
    for (uint32_t first = 0; first < packets; first += 64) {
        const auto ts = IndexedStream(first, 64);
        ASSERT_EQ(sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size())), static_cast<int>(ts.size()));
    }
    dvbt_demod_get_info(link.demod.get(), &link.info);
}

class DvbtLoopbackTest : public ::testing::TestWithParam<LinkCase> {};

sigmd_path Path(int delay, float db, int type = OUTPUT_PATH_STATIC, float shift = 0)
{
    return {type, delay, std::pow(10.0f, db / 20.0f), 0.7f * delay, shift, 0};
}

} // namespace

TEST_P(DvbtLoopbackTest, TransportStreamComesBackWhole)
{
    const LinkCase& c = GetParam();
    Link one;
    RunLink(c, 1, one);
    if (HasFatalFailure())
        return;
    ExpectRun(one.received, 100);
    EXPECT_EQ(one.info.tps_locked, 1);
    EXPECT_EQ(one.info.fft_mode, c.mode);
    EXPECT_EQ(one.info.guard_interval, c.guard);
    EXPECT_EQ(one.info.constellation, c.constellation);
    EXPECT_EQ(one.info.code_rate_hp, c.rate);
    EXPECT_EQ(one.info.interleaver_in_depth, c.indepth);
    EXPECT_EQ(one.info.ts.rs_uncorrectable[0], 0u);
    EXPECT_EQ(one.info.ts.locked, 1);
    ASSERT_FALSE(one.received.rates.empty());
    EXPECT_EQ(one.received.ids[0], 3);
    // with the outer decoding on its own thread: the same packets, some still in flight
    Link two;
    RunLink(c, 2, two);
    if (HasFatalFailure())
        return;
    ASSERT_GE(two.received.packets.size() + 60, one.received.packets.size());
    ASSERT_LE(two.received.packets.size(), one.received.packets.size());
    for (size_t k = 0; k < two.received.packets.size(); ++k)
        ASSERT_EQ(two.received.packets[k], one.received.packets[k]) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Channels, DvbtLoopbackTest,
    ::testing::Values(
        LinkCase{"2k_qpsk_12", 0, 0, 0, 3, 0, {10.0f, {}}, 6},
        LinkCase{"2k_16qam_23_echo", 0, 1, 1, 2, 1, {18.0f, {Path(0, 0), Path(64, -6)}}, 6},
        LinkCase{"4k_64qam_23", 1, 2, 1, 1, 1, {24.0f, {}}, 5},
        LinkCase{"8k_64qam_34_offsets", 2, 2, 2, 0, 0, {25.0f, {}, 2.7f, 20.0f}, 4},
        LinkCase{"8k_16qam_12_echoes", 2, 1, 0, 2, 0,
                 {15.0f, {Path(0, 0), Path(97, -10), Path(230, -12, OUTPUT_PATH_SHIFTED, 2e-6f)}}, 4},
        LinkCase{"8k_64qam_78_10mhz", 2, 2, 4, 0, 0, {30.0f, {}, 0, 0, 10000000}, 4}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

namespace {

void CaptureSignal(void* opaque, const void* data, int length, const void*)
{
    auto* v = static_cast<std::vector<sigmd_cf32>*>(opaque);
    const auto* x = static_cast<const sigmd_cf32*>(data);
    v->insert(v->end(), x, x + length / 8);
}

}  // namespace

// Under noise and a clock offset the stream must not depend on how the samples are cut
// into writes: from one sample to a whole frame, the same packets, none flagged.
TEST(DvbtWriteSizeTest, TheSameStreamWhateverTheWriteSize)
{
    dvbt_mod_params mp{};
    sigmd_mod_default_params(&dvbt_modulator, &mp);
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.h.multi_output = 1;
    mp.tx_mode = 0;
    mp.constellation = 1;
    mp.code_rate_hp = 0;
    mp.guard_interval = 0;
    std::vector<sigmd_cf32> signal;
    mp.h.opaque = &signal;
    mp.h.write_cb = CaptureSignal;
    ModHandle mod(sigmd_mod_open(&dvbt_modulator, &mp));
    ASSERT_TRUE(mod);
    sigmd_mod_set_noise(mod.get(), 0, 1, 11.0f, 1);
    ASSERT_EQ(sigmd_mod_set_rate_offset(mod.get(), 0, 1, 30e-6f), 0);
    const size_t frame = 68 * 2112;
    for (uint32_t first = 0; signal.size() < 6 * frame; first += 64) {
        const auto ts = IndexedStream(first, 64);
        ASSERT_EQ(sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size())), static_cast<int>(ts.size()));
    }
    Received reference;
    for (const size_t write : {size_t{1}, size_t{999}, size_t{2112}, 4 * size_t{2112}, 16 * size_t{2112}, frame}) {
        SCOPED_TRACE(write);
        Link link;
        auto dp = DemodParams(&link.received, 64e6f / 7, 1);
        link.demod.reset(sigmd_demod_open(dvbt_demodulator, &dp));
        ASSERT_TRUE(link.demod);
        ASSERT_TRUE(sigmd_demod_plp_open(link.demod.get(), 0, 0, 0));
        for (size_t at = 0; at < signal.size(); at += write) {
            const size_t n = std::min(write, signal.size() - at);
            sigmd_demod_write(link.demod.get(), &signal[at], static_cast<int>(8 * n));
        }
        dvbt_demod_get_info(link.demod.get(), &link.info);
        ExpectRun(link.received, 400);
        EXPECT_NEAR(link.info.rate_offset, -30e-6f, 5e-6f);
        if (write == 1)
            reference = link.received;
        else
            EXPECT_EQ(link.received.packets, reference.packets);
    }
}

// The data and pilot MER follow the SNR of the output stage (in the occupied band) within
// 1 dB, also when whole frames arrive in one write: a clock loop that ran away within a
// long write held both near 13.5 dB whatever the SNR.
TEST(DvbtWriteSizeTest, MerFollowsTheSnrWithFrameWrites)
{
    for (const float snr : {17.0f, 30.0f}) {
        SCOPED_TRACE(snr);
        dvbt_mod_params mp = ModParams2k();
        mp.h.output_format = SIGMD_FMT_CF32;
        mp.h.multi_output = 1;
        std::vector<sigmd_cf32> signal;
        mp.h.opaque = &signal;
        mp.h.write_cb = CaptureSignal;
        ModHandle mod(sigmd_mod_open(&dvbt_modulator, &mp));
        ASSERT_TRUE(mod);
        sigmd_mod_set_noise(mod.get(), 0, 1, snr, 1);
        const size_t frame = 68 * 2112;
        for (uint32_t first = 0; signal.size() < 5 * frame; first += 64) {
            const auto ts = IndexedStream(first, 64);
            ASSERT_EQ(sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size())),
                      static_cast<int>(ts.size()));
        }
        Link link;
        auto dp = DemodParams(&link.received, 64e6f / 7, 1);
        link.demod.reset(sigmd_demod_open(dvbt_demodulator, &dp));
        ASSERT_TRUE(link.demod);
        ASSERT_TRUE(sigmd_demod_plp_open(link.demod.get(), 0, 0, 0));
        for (size_t at = 0; at < signal.size(); at += frame)
            sigmd_demod_write(link.demod.get(), &signal[at], static_cast<int>(8 * std::min(frame, signal.size() - at)));
        dvbt_demod_get_info(link.demod.get(), &link.info);
        ASSERT_EQ(link.info.mer_data_valid, 1);
        ASSERT_EQ(link.info.mer_pilots_valid, 1);
        EXPECT_NEAR(link.info.mer_data, snr, 1.0f);
        EXPECT_NEAR(link.info.mer_pilots, snr, 1.0f);
    }
}

// A 0 dB two-path echo anywhere inside the guard (1/4: 512 samples in 2K, 2048 in 8K), a
// few dB above the Gaussian threshold: acquisition, timing and channel estimation must all
// hold. In 8K the correlation plateau's middle wanders by more than in 2K. A weaker echo
// late in the guard leaves the correlation peak on the first path, where the pilot grid
// also reads the echo a third of the symbol earlier, nearer the first path.
TEST(DvbtEchoTest, EchoesInsideTheGuardDecode)
{
    struct EchoCase {
        int mode, delay;
        float echo_db;
        int frames;
        size_t packets;
    };
    for (const EchoCase e : {EchoCase{0, 32, 0, 6, 300}, EchoCase{0, 256, 0, 6, 300}, EchoCase{0, 300, 0, 6, 300},
                             EchoCase{0, 400, 0, 6, 300}, EchoCase{0, 470, 0, 6, 300}, EchoCase{0, 450, -3, 6, 300},
                             EchoCase{2, 1000, 0, 4, 450}, EchoCase{2, 1900, 0, 4, 450},
                             EchoCase{2, 1800, -3, 4, 450}}) {
        SCOPED_TRACE(::testing::Message() << "mode " << e.mode << " delay " << e.delay << " at " << e.echo_db << " dB");
        const LinkCase c{"echo", e.mode, 1, 0, 3, 0, {18.0f, {Path(0, 0), Path(e.delay, e.echo_db)}}, e.frames};
        Link link;
        RunLink(c, 1, link);
        if (HasFatalFailure())
            return;
        ExpectRun(link.received, e.packets);
        EXPECT_EQ(link.info.ts.locked, 1);
        EXPECT_EQ(link.info.ts.rs_uncorrectable[0], 0u);
    }
}

// Sampling clocks 100 ppm apart either way, with a carrier offset near the edge of the
// coarse search (three quarters of the spectrum's lower margin): every FFT size locks,
// decodes error-free and reads the clock offset back.
TEST(DvbtOffsetTest, ClockAndCarrierOffsetsAtTheEdgesLock)
{
    struct OffsetCase {
        int mode;
        float ppm, carriers;
        int frames;
        size_t packets;
    };
    for (const OffsetCase o : {OffsetCase{0, 100.0f, 125.4f, 6, 300}, OffsetCase{1, -100.0f, -250.3f, 5, 450},
                               OffsetCase{2, 100.0f, 510.6f, 4, 450}}) {
        SCOPED_TRACE(::testing::Message() << "mode " << o.mode << " " << o.ppm << " ppm");
        const LinkCase c{"offsets", o.mode, 1, 0, 3, 0, {18.0f, {}, o.carriers, o.ppm}, o.frames};
        Link link;
        RunLink(c, 1, link);
        if (HasFatalFailure())
            return;
        ExpectRun(link.received, o.packets);
        EXPECT_EQ(link.info.ts.rs_uncorrectable[0], 0u);
        EXPECT_NEAR(link.info.rate_offset, -o.ppm * 1e-6f, 3e-6f);
        const double carrier_hz = 64e6 / 7 / (2048 << o.mode);
        EXPECT_NEAR(link.info.freq_offset, o.carriers * carrier_hz, 0.1 * carrier_hz);
    }
}
