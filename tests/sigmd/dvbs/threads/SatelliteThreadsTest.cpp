#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "dvbs/dvbs_dec.h"
#include "dvbs/dvbs_mod.h"
#include "dvbs2/dvbs2_dec.h"
#include "dvbs2/dvbs2_mod.h"
#include "support/ChannelTestUtil.h"

using namespace dvbt_test;
using namespace channel_test;

namespace {

// The modulator's samples once, then the same samples into demodulators of different
// thread counts.
std::vector<uint8_t> Signal(const sigmd_mod_class* cls, void* params, uint32_t packets)
{
    std::vector<uint8_t> x;
    auto* h = static_cast<sigmd_mod_header*>(params);
    h->output_format = SIGMD_FMT_CF32;
    h->level = 1.0f;
    h->opaque = &x;
    h->write_cb = [](void* o, const void* d, int n, const void*) {
        auto* v = static_cast<std::vector<uint8_t>*>(o);
        v->insert(v->end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    };
    ModHandle mod(sigmd_mod_open(cls, params));
    EXPECT_TRUE(mod);
    if (mod) {
        EXPECT_TRUE(WritePackets(mod.get(), packets));
    }
    return x;
}

// between runs after each piece, as an application's status poll would.
std::vector<std::vector<uint8_t>> Demodulate(const sigmd_demod_class* dc, void* params, const std::vector<uint8_t>& x,
                                             const std::function<void(sigmd_demod_instance*)>& between = nullptr)
{
    Received r;
    auto* h = static_cast<sigmd_demod_params*>(params);
    h->opaque = &r;
    h->write_cb = CollectPacket;
    Demod d(sigmd_demod_open(dc, params));
    EXPECT_TRUE(d);
    if (d) {
        // Uneven pieces, as a reader thread would hand them on.
        for (size_t at = 0; at < x.size(); at += 40000) {
            sigmd_demod_write(d.get(), x.data() + at, static_cast<int>(std::min<size_t>(40000, x.size() - at)));
            if (between)
                between(d.get());
        }
    }
    return r.packets;
}

} // namespace

// Two threads split front end and back end between the worker and the caller; four
// give each its own worker.
TEST(SatelliteThreads, DvbsGivesTheSameStreamWithOneTwoAndFourThreads)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the demodulator needs AVX2 with FMA";
    dvbs_mod_params mp{};
    sigmd_mod_default_params(&dvbs_modulator, &mp);
    mp.h.sample_rate = {2500000, 1};
    mp.symbol_rate = 1000000;
    mp.code_rate = 2;
    const std::vector<uint8_t> x = Signal(&dvbs_modulator, &mp, 700);
    std::vector<std::vector<uint8_t>> out[3];
    const int threads[3] = {1, 2, 4};
    for (int t = 0; t < 3; ++t) {
        dvbs_demod_params dp{};
        sigmd_demod_default_params(dvbs_demodulator, &dp);
        dp.h.sample_rate = 2500000.0f;
        dp.h.threads = threads[t];
        dp.symbol_rate = 1000000;
        dp.code_rate = 2;
        out[t] = Demodulate(dvbs_demodulator, &dp, x);
    }
    ASSERT_GT(out[0].size(), 100u);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[0], out[2]);
}

namespace {

// Shaped DVB-S2 of MODCOD 8 at 1 Msym/s carrying the given packets.
std::vector<uint8_t> ShapedDvbs2(int packets)
{
    dvbs2_mod_params mp{};
    sigmd_mod_default_params(&dvbs2_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYM4;
    mp.h.shaping = 0;
    mp.h.shaping = 1;
    mp.symbol_rate = 1000000;
    mp.modcod = 8;
    return Signal(&dvbs2_modulator, &mp, static_cast<uint32_t>(packets));
}

} // namespace

TEST(SatelliteThreads, Dvbs2GivesTheSameStreamWithOneFourAndEightThreads)
{
    const std::vector<uint8_t> x = ShapedDvbs2(40 * 4016 / 188);
    // FEC records in halves of one and of five frames, decoded by workers.
    const int threads[3] = {1, 4, 8};
    std::vector<std::vector<uint8_t>> out[3];
    // Status read between writes, while a worker may still run the front end of the
    // last block: the front end's state is read once its job has ended.
    std::vector<dvbs2_demod_info> infos[3];
    for (int t = 0; t < 3; ++t) {
        dvbs2_demod_params dp{};
        sigmd_demod_default_params(dvbs2_demodulator, &dp);
        dp.h.sample_rate = 4000000.0f / 3.0f;
        dp.h.threads = threads[t];
        dp.symbol_rate = 1000000;
        out[t] = Demodulate(dvbs2_demodulator, &dp, x, [&](sigmd_demod_instance* d) {
            infos[t].emplace_back();
            dvbs2_demod_get_info(d, &infos[t].back());
        });
    }
    EXPECT_NE(infos[0].back().rate_offset, 0.0f);
    ASSERT_GT(out[0].size(), 100u);
    for (int t = 1; t < 3; ++t) {
        SCOPED_TRACE(threads[t]);
        ASSERT_EQ(infos[0].size(), infos[t].size());
        for (size_t i = 0; i < infos[0].size(); ++i) {
            EXPECT_EQ(infos[0][i].rate_offset, infos[t][i].rate_offset) << "after piece " << i;
            EXPECT_EQ(infos[0][i].freq_offset_hz, infos[t][i].freq_offset_hz) << "after piece " << i;
        }
        // More threads hold back up to two halves of frames more than one thread does.
        ASSERT_GE(out[0].size(), out[t].size());
        ASSERT_GT(out[t].size(), 50u);
        EXPECT_TRUE(std::equal(out[t].begin(), out[t].end(), out[0].begin()));
    }
}

// The worker takes whole blocks of a write in itself, the caller the pieces of blocks:
// 16-bit and float input of the same values, written at once or in pieces shorter than
// a block, give the same frames (with their quality byte and time) and the same status,
// with the spectrum inverted as the parameters ask.
TEST(SatelliteThreads, Dvbs2TakesTheSameSamplesWholeOrInPieces)
{
    const std::vector<uint8_t> signal = ShapedDvbs2(70 * 4016 / 188);
    const size_t samples = signal.size() / 8;
    std::vector<int16_t> s16(2 * samples);
    std::vector<float> f32(2 * samples);
    for (size_t i = 0; i < 2 * samples; ++i) {
        float v;
        std::memcpy(&v, signal.data() + 4 * i, 4);
        // Conjugated, for a receiver that inverts the spectrum back.
        s16[i] = static_cast<int16_t>(std::lrint((i & 1 ? -v : v) * 4096.0f));
        f32[i] = float(s16[i]);
    }
    struct Run {
        std::vector<std::vector<uint8_t>> records;
        std::vector<int64_t> times;
        std::vector<uint8_t> info;  // the record's bytes as the demodulator wrote them
        int32_t locked = 0;
    };
    auto run = [&](bool int16, int piece) {
        Run r;
        dvbs2_demod_params dp{};
        sigmd_demod_default_params(dvbs2_demodulator, &dp);
        dp.h.sample_rate = 4000000.0f / 3.0f;  // blocks of 1333 samples
        dp.h.sample_format = int16 ? SIGMD_SAMPLE_CS16 : SIGMD_SAMPLE_CF32;
        dp.h.threads = 4;
        dp.h.opaque = &r;
        dp.h.write_cb = [](void* o, int, const uint8_t* data, int length, int, const time_stamp* ts) {
            auto* run = static_cast<Run*>(o);
            run->records.emplace_back(data, data + length);
            run->times.push_back(ts->time);
        };
        dp.symbol_rate = 1000000;
        dp.spectral_inversion = 1;
        dp.output_mode = 2;
        Demod d(sigmd_demod_open(dvbs2_demodulator, &dp));
        EXPECT_TRUE(d);
        if (!d)
            return r;
        const auto* bytes = int16 ? reinterpret_cast<const uint8_t*>(s16.data())
                                  : reinterpret_cast<const uint8_t*>(f32.data());
        const size_t size = int16 ? 4 : 8;
        for (size_t at = 0; at < samples; at += size_t(piece)) {
            const size_t n = std::min(size_t(piece), samples - at);
            sigmd_demod_write(d.get(), bytes + size * at, static_cast<int>(size * n));
        }
        dvbs2_demod_info info;
        dvbs2_demod_get_info(d.get(), &info);
        const auto* p = reinterpret_cast<const uint8_t*>(&info);
        r.info.assign(p, p + sizeof info);
        r.locked = info.locked;
        return r;
    };
    const Run whole = run(false, 1 << 26);
    ASSERT_GT(whole.records.size(), 10u);
    EXPECT_EQ(whole.locked, 1);
    const struct {
        bool int16;
        int piece;
    } cases[] = {{false, 1000}, {true, 1 << 26}, {true, 1000}, {false, 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.int16 ? "int16" : "float") << " pieces of " << c.piece);
        const Run r = run(c.int16, c.piece);
        EXPECT_EQ(r.records, whole.records);
        EXPECT_EQ(r.times, whole.times);
        EXPECT_EQ(r.info, whole.info);
    }
}
