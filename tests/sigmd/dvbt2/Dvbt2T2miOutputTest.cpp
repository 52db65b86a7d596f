// T2-MI output of the DVB-T2 modulator: the stream carries the BBFRAMEs and the L1
// the sample output would carry, in the packet order of a T2-MI frame, at a
// constant rate when asked; the class slots and the rate estimate.
#include <gtest/gtest.h>

#include <cmath>

#include "Dvbt2ModulatorHarness.h"
#include "dvbt2/dvbt2mi_enc.h"

using namespace t2mod;

namespace {

struct Packet {
    int type;
    std::vector<uint8_t> payload;  // after the 6-byte header
    int bits;
    uint64_t position;  // decoder byte count at delivery
};

std::vector<Packet> t2mi_packets(const std::vector<uint8_t>& ts, int pid = -1)
{
    struct Sink {
        std::vector<Packet> packets;
        t2mi_decoder* dec = nullptr;
        static void on_packet(void* opaque, const uint8_t* p, int length)
        {
            auto* s = static_cast<Sink*>(opaque);
            s->packets.push_back({p[0], std::vector<uint8_t>(p + 6, p + length - 4), p[4] << 8 | p[5], s->dec->bytes});
        }
        static void on_event(void*, int code, const void*) { ADD_FAILURE() << "decoder event " << code; }
    } sink;
    const t2mi_decoder_settings ds = {8, pid, -1, &sink, &Sink::on_packet, &Sink::on_event};
    sigmd::COwned<t2mi_decoder, &t2mi_decoder_end> dec(t2mi_decoder_init(&ds));
    sink.dec = dec.get();
    EXPECT_EQ(ts_writer_write(dec->writer, ts.data(), static_cast<int>(ts.size())), static_cast<int>(ts.size()));
    return sink.packets;
}

void to_t2mi(Modulator& m)
{
    m.p.t2mi_output = 1;
    m.p.h.output_format = SIGMD_FMT_TS188;
}

std::vector<std::function<std::vector<uint8_t>(uint32_t)>> sources(int n)
{
    std::vector<std::function<std::vector<uint8_t>(uint32_t)>> s;
    for (int i = 0; i < n; ++i)
        s.push_back([i](uint32_t k) { return ts_packet(i, k); });
    return s;
}

// The same TS into a sample-output and a T2-MI-output modulator: the T2-MI stream's
// BBFRAMEs are the ones the back end coded, and each L1-current packet holds the
// L1-pre, configurable and dynamic bits of its frame.
TEST(Dvbt2T2miOutput, CarriesTheFramesAndL1OfTheSampleOutput)
{
    Modulator direct, t2mi;
    case_a(direct);
    case_a(t2mi);
    to_t2mi(t2mi);
    ASSERT_EQ(direct.open(), 0);
    ASSERT_EQ(t2mi.open(), 0);
    std::vector<uint32_t> sent_direct, sent_t2mi;
    direct.feed(sources(3), 10, sent_direct);
    t2mi.feed(sources(3), 3000, sent_t2mi);
    const auto packets = t2mi_packets(t2mi.ts_out, 4096);
    std::vector<std::vector<std::vector<uint8_t>>> bb(3);
    std::vector<const Packet*> l1;
    std::vector<int> order;
    for (const auto& p : packets) {
        if (p.type == 0x00) {
            ASSERT_LT(p.payload[1], 3);
            EXPECT_EQ(p.bits % 8, 0);
            auto& list = bb[p.payload[1]];
            // block i of the PLP: frame i / blocks, the first of each frame flagged
            const int blocks = t2mi.plps[p.payload[1]].num_blocks;
            const int i = static_cast<int>(list.size());
            EXPECT_EQ(p.payload[0], (i / blocks) % t2mi.p.comp0.num_t2_frames);
            EXPECT_EQ(p.payload[2], i % blocks == 0 ? 0x80 : 0);
            list.emplace_back(p.payload.begin() + 3, p.payload.begin() + p.bits / 8);
        } else {
            order.push_back(p.type);
            if (p.type == 0x10)
                l1.push_back(&p);
        }
    }
    ASSERT_GE(l1.size(), 8u);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const size_t n = std::min(bb[static_cast<size_t>(k)].size(), direct.bbframes[static_cast<size_t>(k)].size());
        ASSERT_GE(n, 8u);
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(bb[static_cast<size_t>(k)][i], direct.bbframes[static_cast<size_t>(k)][i]) << i;
    }
    const dvbt2_component_params& c = direct.p.comp0;
    const int cfg = config_bits(c, 0), dyn = 79 + 48 * c.num_plps;
    for (size_t f = 0; f < l1.size() && f < direct.frames.size(); ++f) {
        SCOPED_TRACE(f);
        const uint8_t* pl = l1[f]->payload.data();
        EXPECT_EQ(pl[0], f % c.num_t2_frames);
        const Frame& fr = direct.frames[f];
        EXPECT_EQ(std::vector<uint8_t>(pl + 2, pl + 23), std::vector<uint8_t>(fr.pre.begin(), fr.pre.begin() + 21));
        int pos = 184;
        ASSERT_EQ(static_cast<int>(get_bits(pl, &pos, 16)), cfg);
        std::vector<uint8_t> a((cfg + dyn + 7) / 8 + 1), b(a.size());
        bit_copy(a.data(), pl, 0, 200, cfg);
        bit_copy(b.data(), fr.post.data(), 0, 0, cfg);
        pos = 200 + (cfg + 7) / 8 * 8;
        ASSERT_EQ(static_cast<int>(get_bits(pl, &pos, 16)), dyn);
        bit_copy(a.data(), pl, cfg, pos, dyn);
        bit_copy(b.data(), fr.post.data(), cfg, cfg, dyn);
        EXPECT_EQ(a, b);
    }
    // per frame: timestamp, then L1-current
    for (size_t i = 0; i + 1 < order.size(); i += 2) {
        EXPECT_EQ(order[i], 0x20);
        EXPECT_EQ(order[i + 1], 0x10);
    }
    const auto got = decode_ts(bb[1]);
    ASSERT_GE(got.size(), 20u);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], ts_packet(1, static_cast<uint32_t>(i))) << i;
}

std::vector<int> types(const std::vector<Packet>& packets)
{
    std::vector<int> t;
    for (const auto& p : packets)
        t.push_back(p.type);
    return t;
}

// t2mi_l1_first puts exactly one L1-current packet before the first BBFRAME packet
// and changes nothing else.
TEST(Dvbt2T2miOutput, L1FirstAddsOnePacketBeforeTheFirstBbframe)
{
    std::vector<int> seq[2];
    for (int first = 0; first < 2; ++first) {
        Modulator m;
        case_a(m);
        to_t2mi(m);
        m.p.t2mi_l1_first = first;
        ASSERT_EQ(m.open(), 0);
        std::vector<uint32_t> sent;
        m.feed(sources(3), 800, sent);
        seq[first] = types(t2mi_packets(m.ts_out));
        ASSERT_GE(seq[first].size(), 20u);
    }
    ASSERT_EQ(seq[1].front(), 0x10);
    EXPECT_EQ(seq[1][1], 0x00);
    const std::vector<int> rest(seq[1].begin() + 1, seq[1].end());
    const size_t n = std::min(rest.size(), seq[0].size()) - 4;
    EXPECT_EQ(std::vector<int>(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n)),
              std::vector<int>(seq[0].begin(), seq[0].begin() + static_cast<std::ptrdiff_t>(n)));
}

// FEF packets of every frame that ends an FEF interval: null or composite with
// sub-parts, before the timestamp or, late, after the L1 packets; bias packet first.
TEST(Dvbt2T2miOutput, FefAndBiasPacketsFollowTheFrameOrder)
{
    struct {
        int composite, late;
        std::vector<int> frame;
    } cases[] = {
        {0, 0, {0x12, 0x30, 0x20, 0x10}},
        {1, 0, {0x12, 0x32, 0x33, 0x20, 0x10}},
        {1, 1, {0x12, 0x20, 0x10, 0x32, 0x33}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::Message() << tc.composite << tc.late);
        Modulator m;
        m.add_plp(1, 1, 2, 0, 0, 2);
        to_t2mi(m);
        auto& c = m.p.comp0;
        c.fef_length = 50000;
        c.fef_interval = 1;
        c.fef_s2 = 1;
        c.fef_content = 1;
        c.bias_cells = 10;
        m.p.t2mi_fef_composite = tc.composite;
        m.p.t2mi_fef_late = tc.late;
        ASSERT_EQ(m.open(), 0);
        std::vector<uint32_t> sent;
        m.feed(sources(1), 300, sent);
        std::vector<int> signalling;
        int subparts = 0;
        for (const auto& p : t2mi_packets(m.ts_out)) {
            if (p.type == 0x00)
                continue;
            signalling.push_back(p.type);
            if (p.type == 0x33) {
                ++subparts;
                EXPECT_EQ(p.payload[10], 2);  // content 1: random carriers
                EXPECT_EQ(p.payload[12] << 16 | p.payload[13] << 8 | p.payload[14], 50000 - 2048);
                EXPECT_EQ(p.bits, 15 * 8 + 104);
            }
            if (p.type == 0x12) {
                EXPECT_EQ(p.payload[3] << 8 | p.payload[4], 10);
            }
        }
        ASSERT_GE(signalling.size(), 4 * tc.frame.size());
        for (size_t i = 0; i + tc.frame.size() <= signalling.size(); i += tc.frame.size())
            ASSERT_EQ(std::vector<int>(signalling.begin() + static_cast<std::ptrdiff_t>(i),
                                       signalling.begin() + static_cast<std::ptrdiff_t>(i + tc.frame.size())),
                      tc.frame)
                << "frame " << i / tc.frame.size();
        EXPECT_EQ(subparts > 0, tc.composite == 1);
    }
}

// With rate control every T2 frame is padded to its share of t2mi_rate: the packets
// of n frames are n times the budget to within one packet, and the rate estimate
// finds the rate from the stream alone.
TEST(Dvbt2T2miOutput, ConstantRateAveragesItsBudgetAndIsEstimated)
{
    Modulator m;
    case_a(m);
    to_t2mi(m);
    m.p.comp0.t2mi_variable_rate = 0;
    m.p.comp0.t2mi_rate = {3000000, 1};
    ASSERT_EQ(m.open(), 0);
    std::vector<uint32_t> sent;
    m.feed(sources(3), 4000, sent);
    const auto packets = t2mi_packets(m.ts_out);
    int frames = 0;
    for (const auto& p : packets)
        frames += p.type == 0x20;
    ASSERT_GE(frames, 10);
    dvbt2_mod_info info{};
    ASSERT_EQ(dvbt2_mod_get_info(m.h.get(), &info), 0);
    EXPECT_EQ(info.t2mi_overflows, 0);
    const auto& c = m.p.comp0;
    const double fs = 64e6 / 7;
    const double t_f = (8 + c.num_data_symbols) * 2304.0 + 2048;
    const double per_frame = 3000000.0 * t_f / fs / 188;
    const double total = static_cast<double>(m.ts_out.size() / 188);
    EXPECT_LE(std::fabs(total - frames * per_frame), 1.0) << total << " " << frames * per_frame;

    frac64 rate;
    ASSERT_EQ(t2mi_estimate_rate(&rate, 8, m.ts_out.data(), static_cast<int>(m.ts_out.size()), c.bandwidth), 0);
    EXPECT_EQ(rate.den, 1);
    // whole packets between L1-current packets: within a packet per counted frame
    EXPECT_LE(std::fabs(static_cast<double>(rate.num) - 3000000.0), 188.0 / (t_f / fs)) << rate.num;

    // the estimate's refusals: wrong format, one L1 packet, another stream id
    EXPECT_EQ(t2mi_estimate_rate(&rate, 7, m.ts_out.data(), static_cast<int>(m.ts_out.size()), 4), -1);
    EXPECT_EQ(rate.num, 0);
    EXPECT_EQ(rate.den, 0);
    size_t one = 0;
    int seen = 0;
    for (const auto& p : packets)
        if (p.type == 0x10 && ++seen == 2) {
            one = static_cast<size_t>(p.position) - 188;
            break;
        }
    EXPECT_EQ(t2mi_estimate_rate(&rate, 8, m.ts_out.data(), static_cast<int>(one), 4), -1);
}

TEST(Dvbt2T2miOutput, EstimateIgnoresOtherStreams)
{
    Modulator m;
    case_a(m);
    to_t2mi(m);
    m.p.comp0.t2mi_stream_id = 1;
    ASSERT_EQ(m.open(), 0);
    std::vector<uint32_t> sent;
    m.feed(sources(3), 1500, sent);
    frac64 rate;
    EXPECT_EQ(t2mi_estimate_rate(&rate, 8, m.ts_out.data(), static_cast<int>(m.ts_out.size()), 4), -1);
}

// Slots and queries of the class.
TEST(Dvbt2Slots, RatesRatiosAndCounts)
{
    dvbt2_params p;
    sigmd_mod_default_params(&dvbt2_modulator, &p);
    frac64 r;
    // 32K SISO with extended carriers
    ofdm_params o{};
    dvbt2_modulator.ofdm_params(&p, &o);
    EXPECT_EQ(o.fft_size, 32768);
    EXPECT_EQ(o.guard_len, 256);
    EXPECT_FLOAT_EQ(o.bw_ratio, 27841.0f / 32768.0f);
    p.t2mi_input = 1;
    dvbt2_modulator.ofdm_params(&p, &o);
    EXPECT_FLOAT_EQ(o.bw_ratio, 853.0f / 1024.0f);
    p.t2mi_input = 0;
    // two components with T2-MI output: the sum of their rates, one output
    p.t2mi_output = 1;
    p.two_components = 1;
    ASSERT_EQ(dvbt2_modulator.sample_rate(&r, &p), 0);
    EXPECT_EQ(r.num, 12500000);
    EXPECT_EQ(r.den, 1);
    EXPECT_EQ(dvbt2_modulator.output_count(&p), 1);
    p.t2mi_output = 0;
    ASSERT_EQ(dvbt2_modulator.sample_rate(&r, &p), 0);
    EXPECT_EQ(r.num, 64000000);
    EXPECT_EQ(r.den, 7);
    p.comp0.bandwidth = 6;
    EXPECT_EQ(dvbt2_modulator.sample_rate(&r, &p), -1);
    p.comp0.bandwidth = 4;
    // MISO with outputs per transmitter: two per RF channel
    p.comp0.miso = 1;
    p.miso_mode = 3;
    p.comp0.num_rf = 2;
    EXPECT_EQ(dvbt2_modulator.output_count(&p), 4);
    p.miso_mode = 2;
    EXPECT_EQ(dvbt2_modulator.output_count(&p), 2);
    p.t2mi_input = 1;
    EXPECT_EQ(dvbt2_modulator.stream_count(&p), 1);
}

// With a GSE PLP before a TS PLP, stream 0 is the TS PLP: its ratio is that PLP's
// samples per byte, scaled by 188/204 for 204-byte input and turned into T2-MI bytes
// per input byte with T2-MI output.
TEST(Dvbt2Slots, StreamsCountTsPlpsOnly)
{
    Modulator m;
    m.p.plp_input_mode = 2;
    m.add_plp(1, 1, 2, 1, 0, 2).payload_type = 2;
    auto& t = m.add_plp(2, 1, 1, 0, 0, 2);
    t.issy = 1;
    t.bufs = 100000;
    m.p.comp0.num_plps = 2;
    m.p.comp0.plps = m.plps.data();
    EXPECT_EQ(dvbt2_modulator.stream_count(&m.p), 1);
    frac64 r, spb;
    ASSERT_EQ(dvbt2_modulator.stream_rate(&r, 0, &m.p), 0);
    ASSERT_EQ(dvbt2_plp_samples_per_byte(&spb, &m.p.comp0, 1, 2), 0);
    EXPECT_EQ(r.num * spb.den, spb.num * r.den);
    EXPECT_EQ(dvbt2_modulator.stream_rate(&r, 1, &m.p), -1);
    m.p.h.input_format = SIGMD_FMT_TS204;
    ASSERT_EQ(dvbt2_modulator.stream_rate(&r, 0, &m.p), 0);
    EXPECT_EQ(r.num * spb.den * 204, spb.num * r.den * 188);
    m.p.h.input_format = SIGMD_FMT_TS188;
    to_t2mi(m);
    ASSERT_EQ(dvbt2_modulator.stream_rate(&r, 0, &m.p), 0);
    // T2-MI bytes per input byte = t2mi_rate / PLP byte rate = 6250000 * spb / fs
    EXPECT_EQ(static_cast<__int128>(r.num) * spb.den * 64000000, static_cast<__int128>(r.den) * 6250000 * 7 * spb.num);
    m.p.comp0.num_plps = 0;
    EXPECT_LT(dvbt2_modulator.stream_rate(&r, 0, &m.p), 0);
}

TEST(Dvbt2Slots, InfoQueriesCheckClassAndIndex)
{
    Modulator m;
    m.add_plp(1, 1, 2, 0, 0, 2);
    ASSERT_EQ(m.open(), 0);
    dvbt2_mod_info info;
    std::memset(&info, 0x55, sizeof info);
    EXPECT_EQ(dvbt2_mod_get_plp_info(m.h.get(), &info, 0), 0);
    EXPECT_EQ(+info.l1_changes, 0);
    EXPECT_EQ(info.t2mi_rate_now, 0.0f);
    EXPECT_EQ(dvbt2_mod_get_plp_info(m.h.get(), &info, 1), -1);
    EXPECT_EQ(dvbt2_mod_get_plp_info(m.h.get(), &info, -1), -1);
    sigmd_mod_handle other = *m.h.get();
    other.cls = nullptr;
    EXPECT_EQ(dvbt2_mod_get_info(&other, &info), -1);
    EXPECT_EQ(offsetof(dvbt2_mod_info, t2mi_cc_errors), 36u);
}

}  // namespace
