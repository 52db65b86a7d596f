#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "core/owned.h"
#include "dsp/fft.h"
#include "isdbt/isdbt_mod.h"
#include "isdbt/isdbt_tables.h"

namespace {

using Fft = sigmd::COwned<fft_context, &fft_end>;
using cf = std::complex<float>;

struct Capture {
    std::vector<sigmd_cf32> samples;
};

void Collect(void* opaque, const void* data, int length, const void*)
{
    auto* c = static_cast<Capture*>(opaque);
    const auto* s = static_cast<const sigmd_cf32*>(data);
    c->samples.insert(c->samples.end(), s, s + length / static_cast<int>(sizeof(sigmd_cf32)));
}

isdbt_mod_params Params188(const isdbt_layer_config& config, Capture* capture)
{
    isdbt_mod_params p{};
    sigmd_mod_default_params(&isdbt_modulator, &p);
    p.h.input_format = SIGMD_FMT_TS188;
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.opaque = capture;
    p.h.write_cb = Collect;
    p.layer_config = config;
    return p;
}

// Feeds packets to every layer, each taking what it can, until `symbols` are out.
void Feed(void* mod, int streams, const Capture& capture, size_t samples)
{
    std::vector<uint8_t> packet(188, 0);
    packet[0] = 0x47;
    int offset[3] = {};
    int count[3] = {};
    while (capture.samples.size() < samples) {
        for (int s = 0; s < streams; ++s) {
            packet[1] = static_cast<uint8_t>(s);
            packet[2] = static_cast<uint8_t>(count[s]);
            const int n = isdbt_modulator.write(mod, s, packet.data() + offset[s], 188 - offset[s]);
            ASSERT_GE(n, 0);
            offset[s] += n;
            if (offset[s] == 188) {
                offset[s] = 0;
                ++count[s];
            }
        }
    }
}

// Carriers of every symbol, from the lowest of the signal, scaled back to the
// modulator's carrier values.
std::vector<std::vector<cf>> Demodulate(const Capture& c, int n, int guard, int first, int count)
{
    Fft fft{fft_init(n, 0)};
    EXPECT_TRUE(fft);
    std::vector<sigmd_cf32> in(n), buf(n);
    std::vector<std::vector<cf>> out;
    for (size_t at = 0; at + n + guard <= c.samples.size(); at += n + guard) {
        for (int k = 0; k < n; ++k) {
            const sigmd_cf32 v = c.samples[at + guard + k];
            in[k] = k & 1 ? sigmd_cf32{-v.re, -v.im} : v;
        }
        fft_permute_in(fft.get(), buf.data(), in.data());
        fft_calc_inplace(fft.get(), buf.data());
        std::vector<cf> carriers(count);
        for (int i = 0; i < count; ++i)
            carriers[i] = cf(buf[first + i].re, buf[first + i].im) / static_cast<float>(n);
        out.push_back(carriers);
    }
    return out;
}

}  // namespace

TEST(IsdbtModulatorTest, CarriersHoldPilotsAcAndTmccOfTheConfiguration)
{
    // One 13-segment signal in the centre: no phase steps.
    isdbt_layer_config layered{0, 1, 1, 1, {{1, 1, 1, 2}, {7, 2, 2, 1}, {5, 3, 4, 1}}};
    isdbt_layer_config differential{0, 1, 3, 0, {{13, 0, 0, 0}, {}, {}}};
    for (const isdbt_layer_config& config : {layered, differential}) {
        SCOPED_TRACE(config.layer[0].modulation);
        Capture cap;
        isdbt_mod_params p = Params188(config, &cap);
        void* mod = isdbt_modulator.open(&p);
        ASSERT_NE(mod, nullptr);
        const int n = 2048, guard = n >> (5 - config.guard_interval), cs = 108;
        const int symbols = 2 + 204 + 2;
        Feed(mod, isdbt_modulator.stream_count(&p), cap, size_t(symbols) * (n + guard));
        isdbt_modulator.close(mod);

        const int first = (n - cs) / 2 - 6 * cs;
        const auto sym = Demodulate(cap, n, guard, first, 13 * cs + 1);
        ASSERT_GE(sym.size(), size_t(symbols));

        // Scale: every non-data carrier at power 16/9, RMS 5000.
        const float s = 5000.0f / std::sqrt(16.0f / 9 * (12 * 13 + 1) + 96 * 13);
        double power = 0;
        for (size_t i = 0; i < size_t(symbols) * (n + guard); ++i)
            power += double(cap.samples[i].re) * cap.samples[i].re + double(cap.samples[i].im) * cap.samples[i].im;
        EXPECT_NEAR(std::sqrt(power / (double(symbols) * (n + guard))), 5000.0, 150.0);

        std::vector<uint8_t> w(13 * cs + 1);
        ASSERT_EQ(isdbt_pilot_prbs(w.data(), 1, 13, 22), 0);
        auto pilot = [&](int bit) { return cf(bit ? -4.0f / 3 * s : 4.0f / 3 * s, 0); };
        auto near = [&](cf a, cf b) { return std::abs(a - b) < 0.02f * s; };
        auto bit_of = [&](cf v, int wbit) { return (v.real() < 0 ? 1 : 0) ^ wbit; };

        // TMCC rows of each segment, frame symbols 0..203 from output symbol 2.
        std::vector<std::vector<uint8_t>> tmcc(13, std::vector<uint8_t>(204));
        for (int o = 0; o < symbols; ++o) {
            const int fs = (o + 202) % 204;
            const auto& c = sym[o];
            EXPECT_TRUE(near(c[13 * cs], pilot(w[13 * cs]))) << "band edge, symbol " << o;
            for (int q = 0; q < 13; ++q) {
                const int sn = isdbt_segment_order[q];
                int at = 0, l = 0;
                for (; l < 3; ++l)
                    if (sn < (at += config.layer[l].segments))
                        break;
                const bool diff = config.layer[l].modulation == 0;
                const cf* seg = &c[q * cs];
                const uint8_t* ws = &w[q * cs];
                if (diff) {
                    EXPECT_TRUE(near(seg[0], pilot(ws[0]))) << "continual pilot " << q;
                } else {
                    for (int k = 3 * (fs % 4); k < cs; k += 12)
                        ASSERT_TRUE(near(seg[k], pilot(ws[k]))) << "scattered pilot " << q << " " << k;
                }
                const uint16_t* ac = diff ? isdbt_differential_ac[0][sn] : isdbt_coherent_ac[0][sn];
                for (int i = 0; i < isdbt_ac_count(1, diff); ++i) {
                    // The filler's first bits are ones: every AC state is 1 after the
                    // reference symbol of a frame.
                    const int want = fs == 0 ? 0 : 1;
                    if (o >= 2) {
                        EXPECT_TRUE(near(seg[ac[i]], pilot(want ^ ws[ac[i]]))) << "AC " << q << " symbol " << o;
                    }
                }
                const uint16_t* tc = diff ? isdbt_differential_tmcc[0][sn] : isdbt_coherent_tmcc[0][sn];
                for (int i = 0; i < isdbt_tmcc_count(1, diff); ++i) {
                    ASSERT_TRUE(std::abs(std::abs(seg[tc[i]]) - 4.0f / 3 * s) < 0.02f * s);
                    const int row = bit_of(seg[tc[i]], ws[tc[i]]);
                    if (o >= 2 && o < 206) {
                        if (i == 0)
                            tmcc[sn][fs] = static_cast<uint8_t>(row);
                        else
                            EXPECT_EQ(row, tmcc[sn][fs]) << "TMCC carriers of a segment disagree";
                    }
                }
            }
        }
        for (int sn = 0; sn < 13; ++sn) {
            SCOPED_TRACE(sn);
            uint8_t bits[204] = {};
            EXPECT_EQ(tmcc[sn][0], 0);
            for (int i = 1; i < 204; ++i)
                bits[i] = tmcc[sn][i] ^ tmcc[sn][i - 1];
            int sync = 0;
            for (int i = 1; i <= 16; ++i)
                sync = sync << 1 | bits[i];
            EXPECT_EQ(sync, ISDBT_TMCC_SYNC_W0);  // the first full frame
            int at = 0, l = 0;
            for (; l < 3; ++l)
                if (sn < (at += config.layer[l].segments))
                    break;
            const int type = config.layer[l].modulation == 0 ? 1 : 0;
            EXPECT_EQ(bits[17] + bits[18] + bits[19], 3 * type);
            uint8_t parity[82];
            isdbt_tmcc_parity_encode(parity, bits + 20, 102, 273, 191, isdbt_tmcc_generator);
            EXPECT_TRUE(std::equal(parity, parity + 82, bits + 122));
            EXPECT_EQ(bits[21], 0);  // television
            EXPECT_EQ(bits[27], config.partial_reception);
            for (int layer = 0; layer < 3; ++layer) {
                int v[4] = {};
                const int widths[4] = {3, 3, 3, 4};
                int b = 28 + 13 * layer;
                for (int f = 0; f < 4; ++f)
                    for (int i = 0; i < widths[f]; ++i)
                        v[f] = v[f] << 1 | bits[b++];
                const isdbt_layer_params& lp = config.layer[layer];
                if (lp.segments) {
                    EXPECT_EQ(v[0], lp.modulation);
                    EXPECT_EQ(v[1], lp.code_rate);
                    EXPECT_EQ(v[2], lp.interleave);
                    EXPECT_EQ(v[3], lp.segments);
                } else {
                    EXPECT_EQ(v[0] + v[1] + v[2], 21);
                    EXPECT_EQ(v[3], 15);
                }
            }
            EXPECT_EQ(bits[107] * 4 + bits[108] * 2 + bits[109], 7);  // one signal
        }
    }
}
