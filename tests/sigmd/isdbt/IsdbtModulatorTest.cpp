/*
 * Checks the modulator by capturing its output and undoing it with a receiver written here. Feed
 * or BroadcastTs supplies numbered packets, Collect gathers the samples, Demodulate turns them
 * into carriers, DataReceiver into cells, and LayerDecoder into packets that must match byte for
 * byte. Other tests look at the pilot, AC and TMCC carriers themselves, at refused parameters, at
 * signals side by side and at a change of configuration. Output symbol 0 has frame index 202,
 * hence the (o + 202) % 204, and the first whole frame starts at symbol 2.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "IsdbtLayerDecoder.h"
#include "core/owned.h"
#include "fec/dvb_outer.h"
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
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.input_format = SIGMD_FMT_TS204;
    p.layer_config = isdbt_layer_config{0, 1, 0, 0, {{13, 0, 0, 0}, {}, {}}};
    p.h.input_format = SIGMD_FMT_TS188;
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.opaque = capture;
    p.h.write_cb = Collect;
    p.layer_config = config;
    return p;
}

// Packet k of layer s: its layer and index, zeros after.
std::vector<uint8_t> LayerPacket(int s, int k)
{
    std::vector<uint8_t> p(188, 0);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(s);
    p[2] = static_cast<uint8_t>(k);
    p[3] = static_cast<uint8_t>(k >> 8);
    return p;
}

// Feeds packets to every layer, each taking what it can, until `symbols` are out.
void Feed(void* mod, int streams, const Capture& capture, size_t samples)
{
    // write may take only part of a packet, so each layer keeps its packet number and how far it
    // got. The next round builds the same packet again and offers the rest, which lets layers of
    // different rates advance independently.
    int offset[3] = {};
    int count[3] = {};
    while (capture.samples.size() < samples) {
        for (int s = 0; s < streams; ++s) {
            const std::vector<uint8_t> packet = LayerPacket(s, count[s]);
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
            // Negating every second sample moves the spectrum by n / 2 bins, so the band centre
            // lands on bin n / 2 and carriers are read upwards without wrapping. For n = 2048 the
            // 13 segments start at bin 322, 702 below the centre at 1024.
            in[k] = k & 1 ? sigmd_cf32{-v.re, -v.im} : v;
        }
        fft_permute_in(fft.get(), buf.data(), in.data());
        fft_calc_inplace(fft.get(), buf.data());
        // The transform sums n samples, so dividing by n restores the value put on the carrier.
        std::vector<cf> carriers(count);
        for (int i = 0; i < count; ++i)
            carriers[i] = cf(buf[first + i].re, buf[first + i].im) / static_cast<float>(n);
        out.push_back(carriers);
    }
    return out;
}

int LayerOf(const isdbt_layer_config& c, int sn)
{
    // end is the running total of segments: with 1, 7 and 5, segment 0 is in layer 0, segments 1
    // to 7 in layer 1 and 8 to 12 in layer 2. A number past the total gives -1.
    int end = 0;
    for (int l = 0; l < 3; ++l)
        if (sn < (end += c.layer[l].segments))
            return l;
    return -1;
}

// Data cells of one 13-segment mode-1 signal without phase steps, back in the layers'
// order: the frequency interleaving undone on the carrier values (layers of one kind
// share segments), then differential decoding or hard decisions in each layer's
// constellation.
class DataReceiver {
public:
    explicit DataReceiver(const isdbt_layer_config& c, float scale) : m_c(c)
    {
        isdbt_build_constellation(m_points, 0, scale);
        isdbt_build_constellation(m_points + 4, 1, scale);
        isdbt_build_constellation(m_points + 20, 2, scale);
        // The first symbol has no predecessor, so the differential reference of each carrier
        // starts on the positive real axis.
        m_prev.assign(13 * 96, cf(scale, 0));
        for (int m = 0; m < 3; ++m) {
            const int lo = m == 0 ? 0 : m == 1 ? 4 : 20, count = 4 << (2 * m);
            Grid& g = m_grid[m];
            g.side = 2 << m;
            g.unit = std::abs(m_points[lo].re);
            for (int i = lo; i < lo + count; ++i)
                g.unit = std::min(g.unit, std::abs(m_points[i].re));
            for (int i = lo; i < lo + count; ++i) {
                // Levels lie at odd multiples of unit and become indexes from 0: in 16QAM, -3, -1,
                // 1 and 3 units give (x + 3) / 2 = 0, 1, 2 and 3. The value stored is the index in
                // the shared table, so 16QAM cells read 4 to 19 and 64QAM cells 20 to 83.
                const int ri = static_cast<int>(std::lround((m_points[i].re / g.unit + g.side - 1) / 2));
                const int ii = static_cast<int>(std::lround((m_points[i].im / g.unit + g.side - 1) / 2));
                g.value[ri][ii] = static_cast<uint8_t>(i);
            }
        }
    }

    // Cells per layer of the symbol with frame index fs.
    std::vector<std::vector<uint8_t>> Symbol(const std::vector<cf>& carriers, int fs)
    {
        std::vector<cf> seg_cells(13 * 96);
        for (int q = 0; q < 13; ++q) {
            // Position q in the band holds segment sn, so carriers are read by q while cells,
            // layers and reserved carriers go by sn.
            const int sn = isdbt_segment_order[q];
            const bool diff = m_c.layer[LayerOf(m_c, sn)].modulation == 0;
            // Marks the 12 of 108 carriers without data. A differential segment has its pilot at
            // carrier 0; a coherent one has 9 scattered pilots, 12 apart, whose start moves by 3
            // each symbol and repeats after 4. At fs = 202 they are 6, 18 and so on to 102. AC and
            // TMCC carriers make up the rest.
            std::vector<bool> skip(108, false);
            if (diff)
                skip[0] = true;
            else
                for (int k = 3 * (fs % 4); k < 108; k += 12)
                    skip[k] = true;
            const uint16_t* ac = diff ? isdbt_differential_ac[0][sn] : isdbt_coherent_ac[0][sn];
            const uint16_t* tc = diff ? isdbt_differential_tmcc[0][sn] : isdbt_coherent_tmcc[0][sn];
            for (int i = 0; i < isdbt_ac_count(1, diff); ++i)
                skip[ac[i]] = true;
            for (int i = 0; i < isdbt_tmcc_count(1, diff); ++i)
                skip[tc[i]] = true;
            cf placed[96];
            int d = 0;
            for (int k = 0; k < 108; ++k) {
                if (skip[k])
                    continue;
                const cf v = carriers[q * 108 + k];
                // m_prev is indexed by data carrier, which works because a differential segment
                // reserves the same carriers in every symbol. Each symbol must pass through here
                // once and in order, or the phase step is taken from the wrong neighbour.
                if (diff) {
                    // The phase step from the previous symbol, as a point on the axis.
                    placed[d] = v * std::conj(m_prev[sn * 96 + d]) / std::abs(m_prev[sn * 96 + d]);
                    m_prev[sn * 96 + d] = v;
                } else {
                    placed[d] = v;
                }
                ++d;
            }
            // With any other count the permutation below would read the wrong cells. It takes cell
            // k from its randomised carrier and turns it by the segment number: in segment 5, k =
            // 95 goes to (95 + 5) % 96 = 4.
            EXPECT_EQ(d, 96);
            // Undo the randomisation and the rotation by the segment number.
            for (int k = 0; k < 96; ++k)
                seg_cells[sn * 96 + (k + sn) % 96] = placed[isdbt_carrier_randomization[0][k]];
        }
        // Undo the interleaving between the segments of each group, then decide.
        std::vector<std::vector<uint8_t>> layers(3);
        int first = 0;
        for (int l = 0; l < 3;) {
            if (!m_c.layer[l].segments) {
                ++l;
                continue;
            }
            // A group is the partial-reception layer on its own, or a run of neighbouring layers
            // that are all differential or all coherent. With partial reception and coherent
            // layers of 1, 7 and 5 segments, layer 0 stands alone and the others share a group of
            // 12.
            const bool diff = m_c.layer[l].modulation == 0;
            int g = m_c.layer[l].segments, end = l + 1;
            if (!(l == 0 && m_c.partial_reception))
                while (end < 3 && m_c.layer[end].segments && (m_c.layer[end].modulation == 0) == diff)
                    g += m_c.layer[end++].segments;
            // Cell j + g * x of the group sits on carrier x of its segment j, so neighbouring
            // cells lie in different segments when g is above 1. In a group of 12, carrier 5 of
            // segment 2 holds cell 62.
            std::vector<cf> group(g * 96);
            for (int j = 0; j < g; ++j)
                for (int x = 0; x < 96; ++x)
                    group[j + g * x] = seg_cells[(first + j) * 96 + x];
            int at = 0;
            for (int k = l; k < end; ++k) {
                const int n = m_c.layer[k].segments * 96;
                for (int i = 0; i < n; ++i)
                    layers[k].push_back(Decide(group[at + i], m_c.layer[k].modulation));
                at += n;
            }
            first += g;
            l = end;
        }
        return layers;
    }

private:
    uint8_t Decide(cf v, int modulation) const
    {
        if (modulation == 0) {  // pi/4 steps of +1, -1, +3, -3 for values 0..3
            // Rounding to the nearest eighth of a turn and masking with 7 turns -1 into 7 and -3
            // into 5. Steps other than 1, 7 and 3 fall to value 3.
            const int step = static_cast<int>(std::lround(std::arg(v) / (M_PI / 4))) & 7;
            return static_cast<uint8_t>(step == 1 ? 0 : step == 7 ? 1 : step == 3 ? 2 : 3);
        }
        // A square grid: slice each axis to its nearest level.
        const Grid& g = m_grid[modulation - 1];
        auto slice = [&](float x) {
            // Clamping keeps a sample beyond the outermost level on that level: in 16QAM, 5.2
            // units give (5.2 + 3) / 2 = 4.1, which rounds to 4 and is brought back to 3.
            const long i = std::lround((x / g.unit + g.side - 1) / 2);
            return static_cast<int>(std::clamp(i, 0L, long(g.side - 1)));
        };
        return g.value[slice(v.real())][slice(v.imag())];
    }

    struct Grid {
        int side = 0;
        float unit = 0;
        uint8_t value[8][8] = {};
    };
    Grid m_grid[3];

private:
    isdbt_layer_config m_c;
    sigmd_cf32 m_points[84];
    // Last value of each data carrier in differential segments, at sn * 96 plus its place among
    // the data carriers; it carries over between calls of Symbol.
    std::vector<cf> m_prev;
};

// Demodulates a 13-segment mode-1 capture and checks that every layer comes back
// byte-exact, packet k being number first_frame x Nf + k of its layer; returns the
// symbols' carriers.
std::vector<std::vector<cf>> ExpectLayersBack(const isdbt_layer_config& config, const Capture& cap, int first_frame)
{
    isdbt_frame_info info{};
    EXPECT_EQ(isdbt_compute_frame_info(&info, &config, 0), 0);
    std::vector<uint8_t> prbs(ISDBT_PRBS_BYTES);
    dvb_prbs_generate(prbs.data(), ISDBT_PRBS_BYTES);
    const int n = 2048, guard = n >> (5 - config.guard_interval);
    // Amplitude of a unit-power data cell in a signal of RMS 5000: 157 pilot, AC and TMCC carriers
    // count 16/9 each and 1248 data carriers count 1, about 1527 in all, so s is about 128.
    const float s = 5000.0f / std::sqrt(16.0f / 9 * (12 * 13 + 1) + 96 * 13);
    const auto sym = Demodulate(cap, n, guard, (n - 108) / 2 - 6 * 108, 13 * 108);
    DataReceiver rx(config, s);
    std::vector<LayerDecoder> decoders;
    for (int l = 0; l < 3; ++l)
        decoders.emplace_back(LayerCase{1, config.layer[l], 0}, info.layer_tsps[l], prbs.data());
    for (size_t o = 0; o < sym.size(); ++o) {
        const auto layers = rx.Symbol(sym[o], static_cast<int>((o + 202) % 204));
        for (int l = 0; l < 3; ++l)
            if (config.layer[l].segments)
                decoders[l].AddSymbol(layers[l].data());
    }
    for (int l = 0; l < 3; ++l) {
        if (!config.layer[l].segments)
            continue;
        SCOPED_TRACE(l);
        int failures = 0;
        const auto got = decoders[l].Packets(&failures);
        EXPECT_EQ(failures, 0);
        // Without this a decoder that returned nothing would pass, because the loop below would
        // have no packets to compare.
        EXPECT_GT(got.size(), static_cast<size_t>(info.layer_tsps[l]));
        // Packet numbers run on across frames, so with first_frame 1 the first packet expected is
        // number Nf.
        const int first = first_frame * info.layer_tsps[l];
        for (size_t k = 0; k < got.size(); ++k)
            if (got[k] != LayerPacket(l, first + static_cast<int>(k))) {
                ADD_FAILURE() << "packet " << k;
                break;
            }
    }
    return sym;
}

}  // namespace

// Compares the pilot, AC and TMCC carriers over two whole frames with values rebuilt from the
// configuration. The first case has coherent segments only and the second differential ones only,
// so both carrier layouts are covered.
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
        // Two symbols before the first whole frame, two frames, and two more: 412.
        const int symbols = 2 + 2 * 204 + 2;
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
        // A PRBS bit of 1 gives the negative amplitude. AC and TMCC carriers use the same two
        // points with their state XORed into the PRBS bit, which bit_of undoes from the sign of
        // the real part.
        auto pilot = [&](int bit) { return cf(bit ? -4.0f / 3 * s : 4.0f / 3 * s, 0); };
        auto near = [&](cf a, cf b) { return std::abs(a - b) < 0.02f * s; };
        auto bit_of = [&](cf v, int wbit) { return (v.real() < 0 ? 1 : 0) ^ wbit; };

        // TMCC rows of each segment in two frames from output symbol 2.
        std::vector<std::vector<uint8_t>> tmcc(2 * 13, std::vector<uint8_t>(204));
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
                    // The magnitude is checked first because bit_of looks at the sign alone and
                    // would read a bit out of any value.
                    ASSERT_TRUE(std::abs(std::abs(seg[tc[i]]) - 4.0f / 3 * s) < 0.02f * s);
                    const int row = bit_of(seg[tc[i]], ws[tc[i]]);
                    if (o >= 2 && o < 2 + 2 * 204) {
                        // Rows 0 to 12 are the first whole frame, 13 to 25 the second: symbol 206
                        // gives (206 - 2) / 204 = 1, so its segment 4 goes to row 17. The first
                        // TMCC carrier fills the entry and the others must equal it.
                        auto& r = tmcc[(o - 2) / 204 * 13 + sn];
                        if (i == 0)
                            r[fs] = static_cast<uint8_t>(row);
                        else
                            EXPECT_EQ(row, r[fs]) << "TMCC carriers of a segment disagree";
                    }
                }
            }
        }
        for (int row = 0; row < 2 * 13; ++row) {
            const int sn = row % 13;
            SCOPED_TRACE(testing::Message() << "frame " << row / 13 << " segment " << sn);
            uint8_t bits[204] = {};
            EXPECT_EQ(tmcc[row][0], 0);
            // A TMCC bit is the change of state between neighbouring symbols, so bit i needs
            // entries i and i - 1. Symbol 0 is the reference with state 0 and carries no bit.
            for (int i = 1; i < 204; ++i)
                bits[i] = tmcc[row][i] ^ tmcc[row][i - 1];
            int sync = 0;
            for (int i = 1; i <= 16; ++i)
                sync = sync << 1 | bits[i];
            EXPECT_EQ(sync, row < 13 ? ISDBT_TMCC_SYNC_W0 : ISDBT_TMCC_SYNC_W1);  // alternating from the first full frame
            int at = 0, l = 0;
            for (; l < 3; ++l)
                if (sn < (at += config.layer[l].segments))
                    break;
            const int type = config.layer[l].modulation == 0 ? 1 : 0;
            // The three bits all repeat the type, so they sum to 3 in differential segments and 0
            // in coherent ones.
            EXPECT_EQ(bits[17] + bits[18] + bits[19], 3 * type);
            uint8_t parity[82];
            // The 102 information bits at 20 to 121 are the shortened input of a (273, 191) code,
            // whose 273 - 191 = 82 parity bits fill 122 to 203, the end of the frame.
            isdbt_tmcc_parity_encode(parity, bits + 20, 102, 273, 191, isdbt_tmcc_generator);
            EXPECT_TRUE(std::equal(parity, parity + 82, bits + 122));
            EXPECT_EQ(bits[21], 0);  // television
            EXPECT_EQ(bits[27], config.partial_reception);
            for (int layer = 0; layer < 3; ++layer) {
                int v[4] = {};
                const int widths[4] = {3, 3, 3, 4};
                // Each layer has 3 + 3 + 3 + 4 = 13 bits, highest bit first, so the layers start
                // at 28, 41 and 54.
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

TEST(IsdbtModulatorTest, LayersComeBackByteExactFromTheSymbols)
{
    const isdbt_layer_config configs[] = {
        {0, 1, 1, 1, {{1, 1, 1, 2}, {7, 2, 2, 1}, {5, 3, 4, 1}}},  // partial QPSK, 16QAM, 64QAM
        {0, 1, 0, 0, {{3, 0, 1, 1}, {10, 2, 0, 0}, {}}},           // DQPSK and 16QAM
        {0, 1, 3, 1, {{1, 0, 0, 1}, {12, 3, 3, 0}, {}}},           // partial DQPSK, 64QAM
    };
    for (const isdbt_layer_config& config : configs) {
        SCOPED_TRACE(testing::Message() << config.layer[0].segments << " " << config.layer[0].modulation);
        isdbt_frame_info info;
        ASSERT_EQ(isdbt_compute_frame_info(&info, &config, 0), 0);
        Capture cap;
        isdbt_mod_params p = Params188(config, &cap);
        void* mod = isdbt_modulator.open(&p);
        ASSERT_NE(mod, nullptr);
        const int n = 2048, guard = n >> (5 - config.guard_interval);
        const int symbols = info.delay_symbols + 2 * 204;
        Feed(mod, isdbt_modulator.stream_count(&p), cap, size_t(symbols) * (n + guard));
        isdbt_modulator.close(mod);

        // With 188-byte input packet 0 is already modulated, whereas broadcast input spends its
        // first frame on the configuration.
        ExpectLayersBack(config, cap, 0);
    }
}

namespace {

// Multiplex frames of a broadcast TS: each layer's packets, then nulls, the IIP last.
class BroadcastTs {
public:
    explicit BroadcastTs(const isdbt_layer_config& c)
    {
        EXPECT_EQ(isdbt_compute_frame_info(&m_info, &c, 0), 0);
        // Indexed by TMCC bit number. Starting from ones leaves the fields of absent layers at
        // their all-ones value.
        std::vector<uint8_t> t(122, 1);
        t[20] = 0;
        t[21] = c.system_type != 0;
        t[26] = 0;
        t[27] = static_cast<uint8_t>(c.partial_reception);
        for (int l = 0; l < 3; ++l) {
            const isdbt_layer_params& lp = c.layer[l];
            if (!lp.segments)
                continue;
            const int v[4] = {lp.modulation, lp.code_rate, lp.interleave, lp.segments}, widths[4] = {3, 3, 3, 4};
            int b = 28 + 13 * l;
            for (int f = 0; f < 4; ++f)
                for (int i = widths[f] - 1; i >= 0; --i)
                    t[b++] = static_cast<uint8_t>(v[f] >> i & 1);
        }
        m_iip.assign(204, 0xFF);
        m_iip[0] = 0x47;
        m_iip[1] = 0x1F;
        m_iip[2] = 0xF0;
        m_iip[3] = 0x10;
        // Mode in the top two bits, guard index in the next two, ones below: mode 1 with guard
        // index 1 gives 0x5F.
        m_iip[7] = static_cast<uint8_t>(c.mode << 6 | c.guard_interval << 4 | 0x0F);
        for (int i = 0; i < 102; ++i) {  // TMCC bits 20.. at bit 16 from byte 6
            // The first bit lands at 6 * 8 + 16 = 64, the top of byte 8, and the last at 165, in
            // byte 20. The bytes start as ones, so each bit is cleared before it is set.
            const int at = 6 * 8 + 16 + i;
            m_iip[at >> 3] = static_cast<uint8_t>((m_iip[at >> 3] & ~(0x80 >> (at & 7))) | t[20 + i] << (7 - (at & 7)));
        }
    }

    const isdbt_frame_info& Info() const { return m_info; }

    // Frame f of this configuration; its IIP announces `next` when given.
    std::vector<uint8_t> Frame(int f, const BroadcastTs* next = nullptr) const
    {
        // Only the IIP comes from next. The packets before it keep this object's layout, since the
        // announcement concerns the frame after this one.
        const std::vector<uint8_t>& iip = next ? next->m_iip : m_iip;
        std::vector<uint8_t> out;
        // Appends one 204-byte packet: 188 bytes of content and a 16-byte trailer that starts as
        // ones. The indicator goes in the upper half of byte 189: 1 to 3 for the layers, 4 for AC
        // data, 8 for the IIP and 0 for nulls.
        auto add = [&](std::vector<uint8_t> tsp, int indicator) {
            tsp.resize(204, 0xFF);
            tsp[188] = out.empty() ? 0x02 : 0x00;  // frame head flag on the first
            tsp[189] = static_cast<uint8_t>(indicator << 4);
            // AC data: one byte in the trailers of the first 300 TSPs.
            const bool ac = out.size() < 300 * 204;
            // 0x5A is written to every trailer, but byte 190 differs in the first 300 packets, and
            // the AC check of the broadcast test expects exactly 300 such bytes.
            tsp[190] = ac ? 0x00 : 0x80;
            tsp[192] = 0x5A;
            out.insert(out.end(), tsp.begin(), tsp.end());
        };
        for (int l = 0; l < 3; ++l)
            for (int j = 0; j < m_info.layer_tsps[l]; ++j)
                add(LayerPacket(l, f * m_info.layer_tsps[l] + j), l + 1);
        std::vector<uint8_t> null(188, 0);
        null[0] = 0x47;
        null[1] = 0x1F;
        null[2] = 0xFF;
        std::vector<uint8_t> ac_tsp(188, 0);  // an AC data TSP of 10 bytes
        ac_tsp[0] = 0x47;
        // Byte 7 is the number of AC bytes that follow, so ten 0xC3 reach the AC carriers and the
        // zeros after them do not.
        ac_tsp[7] = 10;
        std::fill(ac_tsp.begin() + 8, ac_tsp.begin() + 18, 0xC3);
        add(ac_tsp, 4);
        // Nulls pad up to one packet short of the multiplex frame, which leaves the last place for
        // the IIP.
        while (static_cast<int>(out.size()) < (m_info.mux_frame_tsps - 1) * 204)
            add(null, 0);
        add(std::vector<uint8_t>(iip.begin(), iip.begin() + 188), 8);
        return out;
    }

private:
    isdbt_frame_info m_info{};
    std::vector<uint8_t> m_iip;
};

}  // namespace

TEST(IsdbtModulatorTest, BroadcastTsIsModulatedInTheIipConfiguration)
{
    const isdbt_layer_config config{0, 1, 1, 1, {{1, 1, 1, 2}, {7, 2, 2, 1}, {5, 3, 4, 1}}};
    BroadcastTs bts(config);
    const isdbt_frame_info& info = bts.Info();

    Capture cap;
    isdbt_mod_params p{};
    sigmd_mod_default_params(&isdbt_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.input_format = SIGMD_FMT_TS204;
    p.layer_config = isdbt_layer_config{0, 1, 0, 0, {{13, 0, 0, 0}, {}, {}}};
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.opaque = &cap;
    p.h.write_cb = Collect;
    void* mod = isdbt_modulator.open(&p);
    ASSERT_NE(mod, nullptr);
    const int n = 2048, guard = n >> 4;
    const size_t want = size_t(info.delay_symbols + 2 * 204) * (n + guard);
    // The first frame configures the signal (its IIP comes last); modulation starts
    // with the second.
    int frames = 0;
    for (; cap.samples.size() < want; ++frames) {
        const auto f = bts.Frame(frames);
        ASSERT_EQ(isdbt_modulator.write(mod, 0, f.data(), static_cast<int>(f.size())), static_cast<int>(f.size()));
        if (frames == 0) {
            EXPECT_TRUE(cap.samples.empty()) << "output before a complete configured frame";
        }
    }
    isdbt_modulator.close(mod);

    // The first frame only configures the signal.
    const auto sym = ExpectLayersBack(config, cap, 1);
    // The AC carriers of a full frame: bit (n - 1) A + i on carrier i of symbol n,
    // differentially; 300 trailer bytes, the AC TSP's 10, then 0xFF.
    {
        // 13 segments with 2 AC carriers each give 26 bits per symbol. frame0 is symbol 410, the
        // start of the third whole frame.
        const int a = 26, frame0 = 2 + 2 * 204, cs = 108;
        std::vector<uint8_t> w(13 * cs + 1);
        ASSERT_EQ(isdbt_pilot_prbs(w.data(), 1, 13, 22), 0);
        // 203 symbols of 26 bits are 5278 bits: 660 bytes, the last holding 6 bits. The frame's
        // first symbol is the reference and brings none.
        std::vector<uint8_t> ac((a * 203 + 7) / 8, 0);
        std::vector<int> prev(a, 0);
        for (int fs = 0; fs < 204; ++fs) {
            int i = 0;
            for (int q = 0; q < 13; ++q)
                for (int j = 0; j < 2; ++j, ++i) {
                    const int c = isdbt_coherent_ac[0][isdbt_segment_order[q]][j];
                    const int state = (sym[frame0 + fs][q * cs + c].real() < 0 ? 1 : 0) ^ w[q * cs + c];
                    if (fs == 0) {
                        EXPECT_EQ(state, 0);
                    } else {
                        const int bit = (fs - 1) * a + i;
                        // A data bit is the change of state since the symbol before, packed
                        // highest bit first: symbol 2, carrier 3 is bit 29, which is mask 0x04 in
                        // byte 3.
                        ac[bit >> 3] |= static_cast<uint8_t>((state ^ prev[i]) << (7 - (bit & 7)));
                    }
                    prev[i] = state;
                }
        }
        // After the 310 bytes supplied, the rest of the frame is ones. The mask for the last byte
        // comes to 0xFF << 2, or 0xFC, as only 6 of its bits are sent.
        std::vector<uint8_t> want(ac.size(), 0xFF);
        std::fill(want.begin(), want.begin() + 300, 0x5A);
        std::fill(want.begin() + 300, want.begin() + 310, 0xC3);
        // The last byte holds only the bits of the frame's last symbol.
        want.back() &= static_cast<uint8_t>(0xFF << (8 - (a * 203) % 8) % 8 * ((a * 203) % 8 != 0));
        EXPECT_EQ(ac, want);
    }

}

namespace {

// Broadcast-TS input of 1, 13 and 1 segments side by side in the 4320-point FFT.
isdbt_mod_params SideBySideParams(Capture* capture)
{
    isdbt_mod_params p{};
    sigmd_mod_default_params(&isdbt_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.input_format = SIGMD_FMT_TS204;
    p.layer_config = isdbt_layer_config{0, 1, 0, 0, {{13, 0, 0, 0}, {}, {}}};
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.opaque = capture;
    p.h.write_cb = Collect;
    p.fft_size_index = 5;
    p.signal_count = 3;
    p.signal_segments[0] = 1;
    p.signal_segments[1] = 13;
    p.signal_segments[2] = 1;
    return p;
}

}  // namespace

TEST(IsdbtModulatorTest, RatesStreamsAndRefusedParameters)
{
    isdbt_mod_params p{};
    sigmd_mod_default_params(&isdbt_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.input_format = SIGMD_FMT_TS204;
    p.layer_config = isdbt_layer_config{0, 1, 0, 0, {{13, 0, 0, 0}, {}, {}}};
    frac64 r{};
    ASSERT_EQ(isdbt_modulator.sample_rate(&r, &p), 0);
    // Exactly 512 MHz / 63, about 8.127 MHz; cross-multiplying compares the fractions without
    // rounding.
    EXPECT_EQ(r.num * 63, r.den * 512000000);
    ASSERT_EQ(isdbt_modulator.stream_rate(&r, 0, &p), 0);
    EXPECT_EQ(r.num, 2 * r.den);
    EXPECT_EQ(isdbt_modulator.stream_rate(&r, 1, &p), -1);
    p.fft_size_index = 6;
    EXPECT_EQ(isdbt_modulator.stream_rate(&r, 0, &p), -1);  // no FFT size behind index 6
    EXPECT_EQ(isdbt_modulator.sample_rate(&r, &p), -1);

    Capture cap;
    // With 188-byte input each layer is a stream: two layers make streams 0 and 1, while 2 is
    // absent and 3 is out of range.
    isdbt_mod_params q = Params188({0, 3, 3, 1, {{1, 1, 0, 0}, {12, 3, 1, 0}, {}}}, &cap);
    EXPECT_EQ(isdbt_modulator.stream_count(&q), 2);
    EXPECT_EQ(isdbt_modulator.stream_rate(&r, 3, &q), -1);
    EXPECT_EQ(isdbt_modulator.stream_rate(&r, 2, &q), -1);  // layer C is absent
    void* mod = isdbt_modulator.open(&q);
    ASSERT_NE(mod, nullptr);
    uint8_t junk[188] = {};
    EXPECT_EQ(isdbt_modulator.write(mod, 2, junk, 188), -1);
    EXPECT_EQ(isdbt_modulator.write(mod, 0, junk, 188), 188);  // no sync byte: skipped
    // The skipped bytes still count as input, although they make no packet.
    EXPECT_EQ(isdbt_modulator.input_count(mod, 0), 188u);
    EXPECT_EQ(isdbt_modulator.input_count(mod, 5), 0u);
    EXPECT_EQ(isdbt_modulator.input_count(mod, -1), 0u);
    isdbt_modulator.close(mod);

    using Edit = void (*)(isdbt_mod_params&);
    const Edit refused[] = {
        [](isdbt_mod_params& x) { x.center_offset = 1; },  // 13 + (1 - 6) > 7
        [](isdbt_mod_params& x) { x.center_offset = INT32_MIN; },
        [](isdbt_mod_params& x) { x.center_offset = INT32_MAX; },
        [](isdbt_mod_params& x) {
            x.h.input_format = SIGMD_FMT_TS188, x.signal_count = 1;
            x.layer_config.layer[0].segments = x.layer_config.layer[1].segments = INT32_MAX;
        },
        [](isdbt_mod_params& x) { x.bandwidth = 0; },
        [](isdbt_mod_params& x) { x.subchannel = 42; },
        [](isdbt_mod_params& x) { x.signal_count = 0; },
        [](isdbt_mod_params& x) { x.signal_segments[0] = 2; },
        [](isdbt_mod_params& x) { x.h.output_format = SIGMD_FMT_SYMBOL; },
        [](isdbt_mod_params& x) { x.h.input_format = SIGMD_FMT_TS188, x.signal_count = 2; },
        // Layer configurations refused once the modulator is made: in the OFDM stage, and
        // in the layers after the OFDM stage holds its buffers.
        [](isdbt_mod_params& x) {
            x.h.input_format = SIGMD_FMT_TS188;
            x.layer_config = {0, 4, 3, 1, {{1, 1, 0, 0}, {12, 3, 1, 0}, {}}};
        },
        [](isdbt_mod_params& x) {
            x.h.input_format = SIGMD_FMT_TS188;
            x.layer_config = {0, 3, 3, 1, {{1, 1, 0, 0}, {12, 3, 5, 0}, {}}};
        },
    };
    // Each case starts again from a configuration that opens in the other tests and applies its
    // own edit, so a null result comes from that edit.
    for (Edit e : refused) {
        isdbt_mod_params x{};
        sigmd_mod_default_params(&isdbt_modulator, &x);
        // the symbol output and input this code reads (the defaults give complex samples)
        x.h.input_format = SIGMD_FMT_TS204;
        x.layer_config = isdbt_layer_config{0, 1, 0, 0, {{13, 0, 0, 0}, {}, {}}};
        x.h.write_cb = Collect;
        e(x);
        void* m = isdbt_modulator.open(&x);
        EXPECT_EQ(m, nullptr);
        isdbt_modulator.close(m);
    }
    // 1, 13 and 1 segments side by side fit the widest FFT.
    isdbt_mod_params wide = SideBySideParams(&cap);
    void* m = isdbt_modulator.open(&wide);
    EXPECT_NE(m, nullptr);
    isdbt_modulator.close(m);
}

TEST(IsdbtModulatorTest, SideBySideSignalsLookUnrotatedAtTheirOwnCentres)
{
    // 1, 13 and 1 segments; a receiver tuned to the centre of a signal sees its
    // pilots with the same phase in every symbol.
    const isdbt_layer_config one{1, 1, 2, 0, {{1, 1, 0, 0}, {}, {}}};
    const isdbt_layer_config wide{0, 1, 2, 0, {{13, 2, 1, 0}, {}, {}}};
    const BroadcastTs streams[3] = {BroadcastTs(one), BroadcastTs(wide), BroadcastTs(one)};
    Capture cap;
    isdbt_mod_params p = SideBySideParams(&cap);
    void* mod = isdbt_modulator.open(&p);
    ASSERT_NE(mod, nullptr);
    const int n = 4320, guard = n >> 3, cs = 108;
    const int symbols = 40;
    std::vector<uint8_t> data[3];
    size_t offset[3] = {};
    for (int frame = 0; cap.samples.size() < size_t(symbols) * (n + guard) && frame < 8;) {
        bool stuck = true;
        for (int s = 0; s < 3; ++s) {
            if (offset[s] == data[s].size()) {
                data[s] = streams[s].Frame(frame);
                offset[s] = 0;
            }
            const int w = isdbt_modulator.write(mod, s, data[s].data() + offset[s], static_cast<int>(data[s].size() - offset[s]));
            ASSERT_GE(w, 0);
            offset[s] += w;
            // A round in which no stream takes a byte could repeat without end, so it fails the
            // test instead.
            stuck = stuck && w == 0;
        }
        if (offset[0] == data[0].size() && offset[1] == data[1].size() && offset[2] == data[2].size())
            ++frame;
        ASSERT_FALSE(stuck);
    }
    isdbt_modulator.close(mod);
    ASSERT_GE(cap.samples.size(), size_t(symbols) * (n + guard));

    // d is the offset of the lowest segment from the one at the band centre, with 7 segments on
    // either side. first is then bin 2106 - 756 = 1350.
    const int total = 15, d = -7;  // S = 15 segments centred
    const int first = (n - cs) / 2 + cs * d;
    const auto sym = Demodulate(cap, n, guard, first, total * cs + 1);
    const int segments[3] = {1, 13, 1};
    int before = 0;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // Carrier offset of the signal's centre from the band centre.
        const int f = cs * (d + before + (segments[k] >> 1));
        // Goes up by 3 for each segment from the lowest one, modulo 42, so the three signals get
        // 1, 4 and 1. Adding 42 keeps a negative remainder out.
        const int sub = ((3 * d + 22) % 42 + 42 + 3 * before) % 42;
        std::vector<uint8_t> w(segments[k] * cs + 1);
        ASSERT_EQ(isdbt_pilot_prbs(w.data(), 1, segments[k], sub), 0);
        double ref = 0;
        for (int o = 0; o < symbols; ++o) {
            const int fs = (o + 202) % 204;
            // Scattered pilot of the first segment of the signal at the frame phase.
            const int c = 3 * (fs % 4);
            // at counts from the lowest carrier of all signals, c within this signal, as w does.
            // Multiplying by the PRBS sign makes the pilots point the same way.
            const int at = before * cs + c;
            const cf v = sym[o][at] * (w[c] ? -1.0f : 1.0f);
            // What a receiver tuned to the signal's centre sees, window start o (N + G) + G.
            const double turn = -2 * M_PI * double(f) * double(int64_t(o) * guard + guard) / n;
            const double phase = std::arg(v * cf(float(std::cos(turn)), float(std::sin(turn))));
            if (o == 0)
                ref = phase;
            // A fixed phase is allowed, only a drift from symbol 0 is not. remainder folds the
            // difference into -pi to pi, so 6.27 counts as about -0.01.
            EXPECT_NEAR(std::remainder(phase - ref, 2 * M_PI), 0.0, 0.05) << "symbol " << o;
        }
        before += segments[k];
    }
}

TEST(IsdbtModulatorTest, AnnouncedConfigurationTakesEffectAFrameLater)
{
    const BroadcastTs before(isdbt_layer_config{0, 1, 0, 0, {{13, 1, 0, 0}, {}, {}}});
    const BroadcastTs after(isdbt_layer_config{0, 2, 0, 0, {{13, 2, 1, 0}, {}, {}}});
    // Symbol lengths are enough here, as they show the mode: 2048 + 64 samples in mode 1 and 4096
    // + 128 in mode 2, both with a 1/32 guard.
    struct Lengths {
        std::vector<int> symbols;
    } out;
    isdbt_mod_params p{};
    sigmd_mod_default_params(&isdbt_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.input_format = SIGMD_FMT_TS204;
    p.layer_config = isdbt_layer_config{0, 1, 0, 0, {{13, 0, 0, 0}, {}, {}}};
    p.h.opaque = &out;
    // The lambda captures nothing, so it converts to a plain function pointer and reaches out
    // through opaque. The default output format is kept, at 4 bytes a sample.
    p.h.write_cb = [](void* o, const void*, int length, const void*) {
        static_cast<Lengths*>(o)->symbols.push_back(length / 4);
    };
    void* mod = isdbt_modulator.open(&p);
    ASSERT_NE(mod, nullptr);
    auto write = [&](const std::vector<uint8_t>& f) {
        ASSERT_EQ(isdbt_modulator.write(mod, 0, f.data(), static_cast<int>(f.size())), static_cast<int>(f.size()));
    };
    for (int f = 0; f < 3; ++f)
        write(before.Frame(f));
    write(before.Frame(3, &after));  // announces mode 2 for the next frame
    // Marks where the new symbols begin; those before it, the announcing frame's included, must
    // have the mode 1 length.
    const size_t mode1 = out.symbols.size();
    ASSERT_GT(mode1, 0u);
    for (int len : out.symbols)
        ASSERT_EQ(len, 2048 + 64);
    write(after.Frame(4));  // laid out as announced, on air in mode 2
    ASSERT_GT(out.symbols.size(), mode1);
    // Covers only what the last write put out. None of it may have the old length, so the switch
    // falls exactly between two writes.
    for (size_t i = mode1; i < out.symbols.size(); ++i)
        ASSERT_EQ(out.symbols[i], 4096 + 128) << i;
    isdbt_modulator.close(mod);
}
