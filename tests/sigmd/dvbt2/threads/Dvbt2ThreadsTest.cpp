// The DVB-T2 demodulator with its input stage on a thread of its own and the FEC
// blocks on workers gives what it gives on the writing thread alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "Dvbt2ModulatorHarness.h"
#include "dvbt2/dvbt2_dec.h"

using namespace t2mod;

namespace {

using Demod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

struct SignalCase {
    const char* name;
    int format;  // SIGMD_FMT_CS16 or SIGMD_FMT_CF32
    float ppm;   // sample-rate offset of the channel
    int rate_track;
    int data_symbols = 60;
};

/// 1K, guard 1/8, PP3, 16-QAM 1/2 16K at 16 dB, 1.3 carriers off, as the case's samples.
std::vector<uint8_t> Signal(const SignalCase& c)
{
    Modulator m;
    dvbt2_component_params& cp = m.p.comp0;
    cp.fft_mode = 0;
    cp.guard_interval = 4;
    cp.pilot_pattern = 3;
    cp.num_data_symbols = c.data_symbols;
    m.add_plp(1, 1, 2, 0, 0, 11);
    m.p.h.multi_output = 1;  // through the output stage: noise and offsets
    m.p.h.output_format = c.format;
    m.p.h.level = c.format == SIGMD_FMT_CS16 ? 3000.0f : 1.0f;
    m.keep_samples = true;
    EXPECT_EQ(m.open(), 0);
    if (!m.h)
        return {};
    sigmd_mod_set_noise(m.h.get(), 0, 1, 16.0f, 1);
    EXPECT_EQ(sigmd_mod_set_freq_offset(m.h.get(), 0, 1.3f / 1024), 0);
    if (c.ppm != 0) {
        EXPECT_EQ(sigmd_mod_set_rate_offset(m.h.get(), 0, 1, c.ppm * 1e-6f), 0);
    }
    std::vector<uint32_t> sent;
    m.feed({[](uint32_t k) { return ts_packet(0, k); }}, 9, sent, 200000);
    return m.samples;
}

/// What a run reports: every packet, and the instance's counters after each write.
struct Outcome {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int> flags;
    std::vector<std::vector<uint8_t>> infos;  // info record and PLP entries, per write
    std::vector<double> rates;
};

/// Written in writes of the given byte sizes, repeated; uneven ones by default.
Outcome Demodulate(const SignalCase& c, const std::vector<uint8_t>& x, int threads,
                   const std::vector<size_t>& bytes = {})
{
    Outcome run;
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    frac64 rate{};
    dvbt2_sample_rate(&rate, dp.bandwidth);
    dp.h.threads = threads;
    dp.h.sample_rate = static_cast<float>(static_cast<double>(rate.num) / rate.den);
    dp.h.sample_format = c.format;
    dp.rate_track_disable = !c.rate_track;
    dp.mer_decimation = 0;
    dp.h.opaque = &run;
    dp.h.write_cb = [](void* o, int, const uint8_t* data, int length, int flag, const time_stamp*) {
        auto* r = static_cast<Outcome*>(o);
        r->packets.emplace_back(data, data + length);
        r->flags.push_back(flag);
    };
    dp.h.rate_cb = [](void* o, int, double rate) { static_cast<Outcome*>(o)->rates.push_back(rate); };
    Demod d(sigmd_demod_open(dvbt2_demodulator, &dp));
    EXPECT_TRUE(d);
    if (!d)
        return run;
    EXPECT_TRUE(sigmd_demod_plp_open(d.get(), 7, 1, 0));
    // uneven writes: the input stage's pieces and the symbols fall differently in each
    const size_t sample = c.format == SIGMD_FMT_CS16 ? 4 : 8;
    std::vector<size_t> sizes = bytes;
    if (sizes.empty())
        sizes = {9000 * sample, 70001 * sample, 1 * sample, 33333 * sample};
    size_t at = 0;
    for (size_t i = 0; at < x.size(); ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], x.size() - at);
        EXPECT_EQ(sigmd_demod_write(d.get(), x.data() + at, static_cast<int>(n)), static_cast<int>(n / sample * sample));
        at += n;
        dvbt2_demod_info info{};
        dvbt2_demod_get_info(d.get(), &info);
        const auto* head = reinterpret_cast<const uint8_t*>(&info);
        std::vector<uint8_t> bytes(head, head + offsetof(dvbt2_demod_info, plps));
        const auto* plps = reinterpret_cast<const uint8_t*>(info.plps);
        bytes.insert(bytes.end(), plps, plps + sizeof(dvbt2_plp_info) * static_cast<size_t>(info.num_plps));
        sigmd_free(info.plps);
        run.infos.push_back(std::move(bytes));
    }
    return run;
}

class Dvbt2ThreadsTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Dvbt2ThreadsTest, EveryThreadCountGivesTheSameStreamAndReports)
{
    const SignalCase& c = GetParam();
    const std::vector<uint8_t> x = Signal(c);
    ASSERT_FALSE(x.empty());
    const Outcome one = Demodulate(c, x, 1);
    ASSERT_GT(one.packets.size(), 200u);
    // the stream is whole, and the counters moved: the rate loop and the C/N ran
    std::vector<const std::vector<uint8_t>*> mine;
    for (const auto& p : one.packets)
        if (p[1] == 0x01)
            mine.push_back(&p);
    ASSERT_GT(mine.size(), 200u);
    const auto& first = *mine.front();
    const uint32_t k0 = static_cast<uint32_t>(first[4]) << 24 | first[5] << 16 | first[6] << 8 | first[7];
    for (size_t i = 0; i < mine.size(); ++i)
        ASSERT_EQ(*mine[i], ts_packet(0, k0 + static_cast<uint32_t>(i))) << "packet " << i;
    for (const int flag : one.flags)
        ASSERT_EQ(flag, 0);
    dvbt2_demod_info last{};
    std::memcpy(&last, one.infos.back().data(), offsetof(dvbt2_demod_info, plps));
    EXPECT_EQ(last.l1_post_lock, 1);
    EXPECT_EQ(last.cn_valid, 1);
    // the rate loop is on its way to the channel's offset (it moves the resampler)
    EXPECT_NEAR(last.rate_offset, c.ppm * 1e-6, c.ppm * 0.5e-6 + 1e-9);
    for (const int threads : {3, 5, 9}) {
        SCOPED_TRACE(threads);
        const Outcome many = Demodulate(c, x, threads);
        EXPECT_EQ(many.packets, one.packets);
        EXPECT_EQ(many.flags, one.flags);
        EXPECT_EQ(many.rates, one.rates);
        ASSERT_EQ(many.infos.size(), one.infos.size());
        for (size_t w = 0; w < one.infos.size(); ++w)
            ASSERT_EQ(many.infos[w], one.infos[w]) << "after write " << w;
    }
}

const SignalCase kCases[] = {
    // resampled from int16, the rate loop steering the resampler
    {"cs16_resampled_20ppm", SIGMD_FMT_CS16, 20.0f, 1},
    // float at the working rate: the stage hands each write on whole
    {"cf32_passed_through", SIGMD_FMT_CF32, 0.0f, 0},
};

// With 50 data symbols the PLP's last cells of a frame sit in its last two symbols,
// whose completion of a TI block collects the one before. A single write of the whole
// signal gives every packet before it returns: the packets and PLP counters do not
// change when one more short write follows.
TEST(Dvbt2OneWriteTest, GivesEveryPacketBeforeItReturns)
{
    const SignalCase c{"cf32_50_symbols", SIGMD_FMT_CF32, 0.0f, 0, 50};
    const std::vector<uint8_t> x = Signal(c);
    ASSERT_FALSE(x.empty());
    std::vector<uint8_t> tail(64 * 8);
    std::vector<uint8_t> whole = x;
    whole.insert(whole.end(), tail.begin(), tail.end());
    const std::vector<size_t> one_write{x.size()}, and_a_short_one{x.size(), tail.size()};
    Outcome first;
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        const Outcome alone = Demodulate(c, x, threads, one_write);
        const Outcome after = Demodulate(c, whole, threads, and_a_short_one);
        ASSERT_GT(alone.packets.size(), 300u);
        ASSERT_EQ(alone.packets.size(), after.packets.size());
        EXPECT_TRUE(alone.packets == after.packets);
        ASSERT_EQ(after.infos.size(), 2u);
        dvbt2_demod_info a{}, b{};
        std::memcpy(&a, alone.infos[0].data(), offsetof(dvbt2_demod_info, plps));
        std::memcpy(&b, after.infos[1].data(), offsetof(dvbt2_demod_info, plps));
        ASSERT_EQ(a.num_plps, b.num_plps);
        EXPECT_TRUE(std::equal(alone.infos[0].begin() + offsetof(dvbt2_demod_info, plps), alone.infos[0].end(),
                               after.infos[1].begin() + offsetof(dvbt2_demod_info, plps)))
            << "PLP counters";
        if (threads == 1)
            first = alone;
        else
            EXPECT_TRUE(alone.packets == first.packets);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Dvbt2ThreadsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SignalCase>& i) { return std::string(i.param.name); });

}  // namespace
