#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "support/DvbtTestUtil.h"
#include "j83b/qamb_dec.h"
#include "j83b/qamb_mod.h"

using namespace dvbt_test;

namespace {

void Append(void* opaque, const void* data, int length, const void*)
{
    auto* v = static_cast<std::vector<uint8_t>*>(opaque);
    const auto* p = static_cast<const uint8_t*>(data);
    v->insert(v->end(), p, p + length);
}

// Symbol bytes of the modulator for about `symbols` symbols.
std::vector<uint8_t> SymbolBytes(int mode, int word, size_t symbols)
{
    std::vector<uint8_t> out;
    qamb_mod_params p{};
    sigmd_mod_default_params(&qamb_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYMBOL;
    p.qam_mode = mode;
    p.interleave_mode = word;
    p.h.opaque = &out;
    p.h.write_cb = Append;
    ModHandle mod(sigmd_mod_open(&qamb_modulator, &p));
    EXPECT_TRUE(mod);
    for (uint32_t first = 0; mod && out.size() < symbols; first += 64) {
        const auto ts = IndexedStream(first, 64);
        sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size()));
    }
    return out;
}

// Symbols as the QAM core delivers them (unit mean energy), turned by quarter turns.
std::vector<sigmd_cf32> Points(int mode, const std::vector<uint8_t>& bytes, int turns = 0)
{
    const float scale = 1.0f / std::sqrt(mode == 0 ? 42.0f : 170.0f);
    std::vector<sigmd_cf32> v(bytes.size());
    for (size_t k = 0; k < bytes.size(); ++k) {
        float x = static_cast<float>(2 * (bytes[k] & 15) - 15) * scale, y = static_cast<float>(2 * (bytes[k] >> 4) - 15) * scale;
        for (int t = 0; t < turns; ++t) {
            const float tx = x;
            x = -y;
            y = tx;
        }
        v[k] = {x, y};
    }
    return v;
}

struct Rx {
    Received received;
    Demod demod;
    int64_t fed = 0;

    explicit Rx(int mode)
    {
        qamb_demod_params p{};
        sigmd_demod_default_params(qamb_demodulator, &p);
        p.qam_type = mode;
        p.h.opaque = &received;
        p.h.write_cb = CollectPacket;
        p.h.rate_cb = CollectRate;
        demod.reset(sigmd_demod_open(qamb_demodulator, &p));
    }

    // Feeds in chunks; returns the symbol count at the first sink result 1, or -1.
    int64_t Feed(const sigmd_cf32* x, size_t n, int chunk = 1000)
    {
        for (size_t k = 0; k < n; k += static_cast<size_t>(chunk)) {
            const int c = static_cast<int>(std::min(n - k, static_cast<size_t>(chunk)));
            fed += c;
            if (qamb_symbol_sink(demod.get(), x + k, c))
                return fed;
        }
        return -1;
    }

    qamb_demod_info Info()
    {
        qamb_demod_info info;
        qamb_demod_get_info(demod.get(), &info);
        return info;
    }
};

} // namespace

TEST(QambDemodTest, OpenRefusesUnknownTypesAndFormats)
{
    Received r;
    struct Case {
        int format, type;
        bool opens;
    };
    for (const Case c : {Case{SIGMD_SAMPLE_CF32, 0, true}, Case{SIGMD_SAMPLE_CS16, 1, true},
                         Case{SIGMD_SAMPLE_RF32, 0, false}, Case{SIGMD_SAMPLE_CF32, 2, false},
                         Case{SIGMD_SAMPLE_CF32, -1, false}}) {
        qamb_demod_params p{};
        sigmd_demod_default_params(qamb_demodulator, &p);
        EXPECT_EQ(p.symbol_rate, 5056941);
        EXPECT_EQ(p.h.sample_rate, 6742588.0f);
        p.h.sample_format = c.format;
        p.qam_type = c.type;
        Demod d(sigmd_demod_open(qamb_demodulator, &p));
        EXPECT_EQ(d != nullptr, c.opens) << c.format << " " << c.type;
    }
}

// Whatever symbol of a trellis group the stream starts on, and whatever quarter turn
// the carrier loop settled on, FEC sync comes within four realignments and the
// packets are the same run.
TEST(QambDemodTest, LocksFromAnySymbolOffsetAndRotation)
{
    const auto bytes = SymbolBytes(0, 1, 800000);
    std::vector<uint8_t> reference;
    for (int offset = 0; offset < 5; ++offset) {
        for (int turns : {0, 1}) {
            if (turns && offset != 2)
                continue;
            const auto x = Points(0, bytes, turns);
            Rx rx(0);
            ASSERT_TRUE(rx.demod);
            int64_t synced = -1;
            for (size_t k = static_cast<size_t>(offset); k < x.size() && synced < 0; k += 1000) {
                rx.Feed(x.data() + k, std::min<size_t>(1000, x.size() - k));
                if (rx.Info().fec_sync)
                    synced = rx.fed;
            }
            ASSERT_GT(synced, 0) << offset;
            EXPECT_LE(synced, 4 * 105000 + 2 * 9608 + 5200 + 1000) << offset;
            rx.Feed(x.data() + offset + synced, x.size() - static_cast<size_t>(offset + synced));
            ExpectRun(rx.received, 200);
            EXPECT_EQ(rx.Info().rs_uncorrectable, 0) << offset;
            EXPECT_EQ(rx.received.rates.size(), 1u);
        }
    }
}

// Noise only: one symbol is skipped every 105000, and after the 50th realignment
// the core is asked to acquire again.
TEST(QambDemodTest, NoiseRestartsAcquisitionAfterFiftyRealignments)
{
    std::vector<sigmd_cf32> noise(400000);
    uint32_t seed = 3;
    for (auto& v : noise) {
        seed = seed * 1664525u + 1013904223u;
        v = {(static_cast<float>(seed >> 20) / 2048.0f - 1.0f) * 1.3f,
             (static_cast<float>(seed >> 8 & 0xFFF) / 2048.0f - 1.0f) * 1.3f};
    }
    Rx rx(1);
    ASSERT_TRUE(rx.demod);
    int64_t restart = -1;
    while (restart < 0 && rx.fed < 60 * 105000)
        restart = rx.Feed(noise.data(), noise.size(), 5);
    EXPECT_GE(restart, 50 * 105000);
    EXPECT_LE(restart, 50 * 105000 + 50 + 5);
    EXPECT_EQ(rx.Info().fec_sync, 0);
    EXPECT_TRUE(rx.received.packets.empty());
}

// After FEC sync the de-interleaver drops I (I - 1) J / 128 blocks while its lines fill.
TEST(QambDemodTest, DroppedBlocksFollowTheControlWord)
{
    struct Case {
        int word, dropped;
    };
    const Case cases[] = {{1, 127}, {3, 63}, {5, 31}, {9, 7}, {14, 1016}};
    int64_t base = -1;
    for (const Case& c : cases) {
        const auto x = Points(0, SymbolBytes(0, c.word, 400000));
        Rx rx(0);
        rx.Feed(x.data(), 400000);
        const auto info = rx.Info();
        ASSERT_EQ(info.fec_sync, 1) << c.word;
        EXPECT_EQ(info.interleave_mode, c.word);
        if (base < 0)
            base = info.rs_blocks + c.dropped;
        EXPECT_EQ(info.rs_blocks + c.dropped, base) << c.word;
    }
}

// Uncorrectable blocks are passed on; sync survives 100 of them in a row and is
// lost at the 101st.
TEST(QambDemodTest, SyncSurvivesAHundredFailedBlocks)
{
    const auto x = Points(0, SymbolBytes(0, 9, 400000));  // a short interleaver: noise hits whole blocks
    struct Watch {
        sigmd_demod_instance* demod = nullptr;
        int64_t max_failed_in_sync = -1;
        int errors = 0;
        static void OnPacket(void* opaque, int, const uint8_t*, int, int flag, const time_stamp*)
        {
            auto* w = static_cast<Watch*>(opaque);
            qamb_demod_info info;
            qamb_demod_get_info(w->demod, &info);
            if (info.fec_sync)
                w->max_failed_in_sync = std::max(w->max_failed_in_sync, info.rs_uncorrectable);
            w->errors += flag;
        }
    } watch;
    qamb_demod_params p{};
    sigmd_demod_default_params(qamb_demodulator, &p);
    p.h.opaque = &watch;
    p.h.write_cb = Watch::OnPacket;
    Demod d(sigmd_demod_open(qamb_demodulator, &p));
    ASSERT_TRUE(d);
    watch.demod = d.get();
    qamb_symbol_sink(d.get(), x.data(), static_cast<int>(x.size()));
    qamb_demod_info info;
    qamb_demod_get_info(d.get(), &info);
    ASSERT_EQ(info.mpeg_sync, 1);
    ASSERT_EQ(info.rs_uncorrectable, 0);
    ASSERT_EQ(watch.errors, 0);
    std::vector<sigmd_cf32> noise(200000);
    uint32_t seed = 11;
    for (auto& v : noise) {
        seed = seed * 1664525u + 1013904223u;
        v = {static_cast<float>(seed >> 20) / 4096.0f - 0.5f, static_cast<float>(seed >> 8 & 0xFFF) / 4096.0f - 0.5f};
    }
    qamb_symbol_sink(d.get(), noise.data(), static_cast<int>(noise.size()));
    const int64_t last = watch.max_failed_in_sync;
    EXPECT_EQ(last, 100);  // packets of the 100th failed block still came with sync
    EXPECT_GT(watch.errors, 0);
    qamb_demod_get_info(d.get(), &info);
    EXPECT_EQ(info.fec_sync, 0);
}
