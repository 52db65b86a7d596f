// T2-MI input of the DVB-T2 modulator: a stream of the modulator's own T2-MI output
// gives back the samples of the direct path bit for bit; every error of the input
// is provoked by one change to a valid stream.
#include <gtest/gtest.h>

#include "Dvbt2ModulatorHarness.h"
#include "dvbt2/dvbt2mi_enc.h"

using namespace t2mod;

namespace {

using Setup = std::function<void(Modulator&)>;

std::vector<std::function<std::vector<uint8_t>(uint32_t)>> sources_for(const Modulator& m)
{
    std::vector<std::function<std::vector<uint8_t>(uint32_t)>> s;
    int n = 0;
    for (const auto& q : m.plps)
        if (q.payload_type == 3) {
            const int i = n++;
            s.push_back([i](uint32_t k) { return ts_packet(i, k); });
        }
    return s;
}

// The T2-MI stream of a configuration (first L1-current sent ahead).
std::vector<uint8_t> t2mi_stream(const Setup& setup, size_t packets, const std::function<void(dvbt2_params&)>& extra = {})
{
    Modulator m;
    setup(m);
    m.p.t2mi_output = 1;
    m.p.t2mi_l1_first = 1;
    m.p.h.output_format = SIGMD_FMT_TS188;
    if (extra)
        extra(m.p);
    EXPECT_EQ(m.open(), 0);
    std::vector<uint32_t> sent;
    m.feed(sources_for(m), packets, sent);
    return m.ts_out;
}

struct Receiver {
    Modulator m;
    std::vector<dvbt2_t2mi_error> errors;

    explicit Receiver(const Setup& setup)
    {
        m.keep_samples = true;
        setup(m);  // for the component's own settings only
        m.plps.clear();
        m.p.t2mi_input = 1;
        m.p.comp0.error_opaque = this;
        m.p.comp0.error_cb = [](void* opaque, const dvbt2_t2mi_error* e) {
            static_cast<Receiver*>(opaque)->errors.push_back(*e);
        };
        EXPECT_EQ(m.open(), 0);
    }
    void write(const std::vector<uint8_t>& ts)
    {
        // in uneven pieces, as a stream arrives
        for (size_t at = 0; at < ts.size();) {
            const int n = static_cast<int>(std::min<size_t>(ts.size() - at, 1000 + at % 777));
            ASSERT_EQ(sigmd_mod_write(m.h.get(), 0, ts.data() + at, n), n);
            at += static_cast<size_t>(n);
        }
    }
    dvbt2_mod_info info()
    {
        dvbt2_mod_info i{};
        EXPECT_EQ(dvbt2_mod_get_info(m.h.get(), &i), 0);
        return i;
    }
};

struct LoopCase {
    const char* name;
    Setup setup;
    std::function<void(dvbt2_params&)> t2mi_options;
};

// Bias cells, the reserved-value search and FEF parts; FEF filler content 0 or 2
// (content 1 has no T2-MI sub-part type of its own: it is sent as type 2).
Setup bias_fef(int content)
{
    return [content](Modulator& m) {
        m.add_plp(1, 1, 2, 2, 0, 2);
        auto& c = m.p.comp0;
        c.t2_version = 1;
        c.bias_mode = 2;
        c.bias_cells = 12;
        c.fef_length = 30000;
        c.fef_interval = 2;
        c.fef_s1 = 2;
        c.fef_s2 = 3;
        c.fef_content = content;
        c.num_t2_frames = 4;
    };
}

const LoopCase kLoop[] = {
    {"A", case_a, {}},
    {"B", case_b, {}},
    {"D", case_d, {}},
    {"C_tfs", case_c, {}},
    {"H_signature_txsig_aux", case_h, {}},
    {"E_gse", case_e, {}},
    {"F_buffered", case_f, {}},
    {"fef_composite_bias_search", bias_fef(2), {}},
    {"fef_composite_late", bias_fef(2), [](dvbt2_params& p) { p.t2mi_fef_late = 1; }},
    {"fef_null_packets", bias_fef(0), [](dvbt2_params& p) { p.t2mi_fef_composite = 0; }},
};

class Dvbt2T2miLoop : public ::testing::TestWithParam<LoopCase> {};

// Direct samples, and the samples of the T2-MI stream of the same input: equal bit for bit.
TEST_P(Dvbt2T2miLoop, ReproducesTheDirectSamples)
{
    const LoopCase& tc = GetParam();
    Modulator direct;
    direct.keep_samples = true;
    tc.setup(direct);
    ASSERT_EQ(direct.open(), 0);
    std::vector<uint32_t> sent;
    direct.feed(sources_for(direct), 10, sent);
    const auto ts = t2mi_stream(tc.setup, 4000, tc.t2mi_options);
    Receiver rx(tc.setup);
    rx.write(ts);
    EXPECT_TRUE(rx.errors.empty()) << rx.errors.size() << " errors, first code " << rx.errors[0].code;
    const auto& c = direct.p.comp0;
    const size_t frame_bytes = static_cast<size_t>(dvbt2_frame_samples_for_test(c)) * 8;
    ASSERT_GE(rx.m.samples.size(), 6 * frame_bytes);
    const size_t n = std::min(rx.m.samples.size(), direct.samples.size());
    ASSERT_GE(n, 6 * frame_bytes);
    size_t first_diff = n;
    for (size_t i = 0; i < n && first_diff == n; ++i)
        if (rx.m.samples[i] != direct.samples[i])
            first_diff = i;
    EXPECT_EQ(first_diff, n) << "first difference in frame " << first_diff / frame_bytes;
    const dvbt2_mod_info info = rx.info();
    EXPECT_EQ(+info.l1_changes, 1);
    EXPECT_EQ(+info.t2mi_errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Dvbt2T2miLoop, ::testing::ValuesIn(kLoop),
                         [](const ::testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A T2-MI stream as its packets, to change one and packetise again.
struct Pkt {
    int type;
    int sf;
    int stream;
    std::vector<uint8_t> payload;
    int bits;
};

std::vector<Pkt> split(const std::vector<uint8_t>& ts)
{
    struct Sink {
        std::vector<Pkt> pkts;
        static void on_packet(void* opaque, const uint8_t* p, int length)
        {
            const int bits = p[4] << 8 | p[5];
            static_cast<Sink*>(opaque)->pkts.push_back(
                {p[0], p[2] >> 4, p[3] & 7, std::vector<uint8_t>(p + 6, p + length - 4), bits});
        }
    } sink;
    const t2mi_decoder_settings ds = {8, -1, -1, &sink, &Sink::on_packet, nullptr};
    sigmd::COwned<t2mi_decoder, &t2mi_decoder_end> dec(t2mi_decoder_init(&ds));
    ts_writer_write(dec->writer, ts.data(), static_cast<int>(ts.size()));
    return sink.pkts;
}

// Packetises again; count_gap_before skips one packet_count value before that packet.
std::vector<uint8_t> join(const std::vector<Pkt>& pkts, int count_gap_before = -1)
{
    std::vector<uint8_t> out;
    t2mi_encoder_settings es{};
    es.opaque = &out;
    es.ts_cb = [](void* o, const uint8_t* p, int n) {
        auto* v = static_cast<std::vector<uint8_t>*>(o);
        v->insert(v->end(), p, p + n);
    };
    es.pid = 4096;
    es.rate_num = 1;
    es.rate_den = 1;
    sigmd::COwned<t2mi_encoder, &t2mi_encoder_end> e(t2mi_encoder_init(&es));
    for (size_t i = 0; i < pkts.size(); ++i) {
        const Pkt& p = pkts[i];
        if (static_cast<int>(i) == count_gap_before)
            ++e->packet_count;
        EXPECT_EQ(t2mi_encode_raw_packet(e.get(), p.type, p.sf, p.payload.data(), p.bits / 8,
                                         p.payload.data() + p.bits / 8, p.bits % 8, p.stream),
                  0);
    }
    t2mi_flush_ts_packet(e.get());
    return out;
}

// Index of the n-th packet of a type.
size_t nth(const std::vector<Pkt>& pkts, int type, int n)
{
    for (size_t i = 0; i < pkts.size(); ++i)
        if (pkts[i].type == type && n-- == 0)
            return i;
    ADD_FAILURE() << "no packet " << type;
    return 0;
}

// Bit offset of the dynamic part in an L1-current payload.
int dynamic_at(const Pkt& p)
{
    int pos = 184;
    const int cfg = static_cast<int>(get_bits(p.payload.data(), &pos, 16));
    return 200 + (cfg + 7) / 8 * 8 + 16;
}

void set_bits(std::vector<uint8_t>& b, int pos, int n, uint32_t v)
{
    bit_zero(b.data(), pos, n);
    put_bits(b.data(), &pos, n, v);
}

// Sets the PLP_ID of the first in-band entry of a later L1-future packet.
void set_first_in_band_plp(std::vector<Pkt>& p, uint32_t id)
{
    for (size_t i = 0;; ++i) {
        Pkt& f = p[nth(p, 0x11, static_cast<int>(i))];
        int pos = 16;
        for (int k = 0; k < 2; ++k) {
            const int len = static_cast<int>(get_bits(f.payload.data(), &pos, 16));
            pos += (len + 7) / 8 * 8;
        }
        if (get_bits(f.payload.data(), &pos, 8) > 0 && i > 3) {
            set_bits(f.payload, pos, 8, id);
            return;
        }
    }
}

struct ErrorCase {
    const char* name;  // the stream changed: FEF rows a FEF case, L1-future and in-band rows case D, else case A
    std::function<void(std::vector<Pkt>&, int&)> change;  // may set a packet_count gap
    int code;     // expected error code, -1 for none
    int counted;  // t2mi_errors added
    int dropped;  // t2mi_bbframes_dropped added
};

const Setup kBases[3] = {case_a, case_d, bias_fef(2)};

const ErrorCase kErrors[] = {
    {"frame_idx_differs",
     [](std::vector<Pkt>& p, int&) {
         Pkt& l1 = p[nth(p, 0x10, 3)];
         set_bits(l1.payload, dynamic_at(l1), 8, 77);
     },
     0, 0, 0},
    {"l1_current_short", [](std::vector<Pkt>& p, int&) { p[nth(p, 0x10, 3)].bits = 220; }, 1, 1, 0},
    {"l1_dynamic_invalid",
     [](std::vector<Pkt>& p, int&) {
         Pkt& l1 = p[nth(p, 0x10, 3)];
         set_bits(l1.payload, dynamic_at(l1) + 71 + 48 + 8, 22, 0x3FFFFF);  // PLP 1 start past the frame
     },
     2, 1, 0},
    {"l1_config_invalid",
     [](std::vector<Pkt>& p, int&) {
         Pkt& l1 = p[nth(p, 0x10, 3)];
         l1.payload[2 + 16] = 0;  // NUM_T2_FRAMES 0: decodes, but nothing can be built from it
     },
     3, 1, 0},
    {"l1_future_dynamic_invalid",
     [](std::vector<Pkt>& p, int&) {
         Pkt& f = p[nth(p, 0x11, 4)];
         set_bits(f.payload, 32 + 71, 8, 200);  // first PLP_ID names no PLP
     },
     4, 1, 0},
    {"l1_future_short", [](std::vector<Pkt>& p, int&) { p[nth(p, 0x11, 4)].bits = 40; }, 5, 1, 0},
    {"l1_future_without_entry", [](std::vector<Pkt>& p, int&) { p[nth(p, 0x11, 4)].payload[0] = 9; }, 6, 1, 0},
    {"l1_future_dynamic_missing",
     [](std::vector<Pkt>& p, int&) {
         Pkt& f = p[nth(p, 0x11, 4)];
         // first length 0, its bits taken out
         int pos = 16;
         const int len = static_cast<int>(get_bits(f.payload.data(), &pos, 16));
         const size_t bytes = static_cast<size_t>(len + 7) / 8;
         f.payload.erase(f.payload.begin() + 4, f.payload.begin() + 4 + static_cast<std::ptrdiff_t>(bytes));
         f.payload[2] = f.payload[3] = 0;
         f.bits -= static_cast<int>(bytes * 8);
     },
     7, 1, 0},
    {"in_band_unknown_plp",
     [](std::vector<Pkt>& p, int&) { set_first_in_band_plp(p, 99); },
     8, 1, 0},
    {"in_band_plp_without_in_band",
     [](std::vector<Pkt>& p, int&) { set_first_in_band_plp(p, 8); },  // PLP 8 has no in-band signalling
     9, 1, 0},
    {"too_many_bbframes",
     [](std::vector<Pkt>& p, int&) {
         size_t i = nth(p, 0x00, 12);
         while (p[i].type != 0x00 || p[i].payload[1] != 0)  // PLP 0: one block a frame
             ++i;
         Pkt copy = p[i];
         copy.payload[2] = 0;
         p.insert(p.begin() + static_cast<std::ptrdiff_t>(i) + 1, copy);
     },
     10, 0, 1},
    {"fef_without_fef",
     [](std::vector<Pkt>& p, int&) {
         p.insert(p.begin() + static_cast<std::ptrdiff_t>(nth(p, 0x10, 3)), Pkt{0x30, 0, 0, {0, 0, 0x13}, 24});
     },
     11, 1, 0},
    {"packet_count_gap", [](std::vector<Pkt>& p, int& gap) { gap = static_cast<int>(nth(p, 0x10, 4)); }, 15, 0, 0},
    {"unknown_type", [](std::vector<Pkt>& p, int&) { p.insert(p.begin() + 40, Pkt{0x05, 0, 0, {1, 2}, 16}); }, 16,
     0, 0},
    {"fef_subpart_without_composite",
     [](std::vector<Pkt>& p, int&) { p.erase(p.begin() + static_cast<std::ptrdiff_t>(nth(p, 0x32, 2))); }, 18, 0, 0},
    {"fef_subpart_index_beyond",
     [](std::vector<Pkt>& p, int&) { p[nth(p, 0x33, 2)].payload[8] = 5; }, 19, 0, 0},
    {"bbframe_wrong_length", [](std::vector<Pkt>& p, int&) { p[nth(p, 0x00, 12)].bits -= 8; }, 20, 1, 0},
    // Frame index 4 of a four-frame super-frame names no frame: counted, no code.
    {"bbframe_frame_index_beyond", [](std::vector<Pkt>& p, int&) { p[nth(p, 0x00, 12)].payload[0] = 4; }, -1, 1, 0},
};

struct ErrorTest : ::testing::TestWithParam<ErrorCase> {};

bool same_packet(const Pkt& a, const Pkt& b)
{
    return a.type == b.type && a.sf == b.sf && a.stream == b.stream && a.bits == b.bits && a.payload == b.payload;
}

// TS packets of each base's T2-MI stream: room for every change and four frames after it
// (about 50, 13 and 16 TS packets a frame; case D comes out about seven frames late).
const size_t kErrorStreamPackets[3] = {800, 400, 260};

TEST_P(ErrorTest, OneChangeGivesItsCode)
{
    const ErrorCase& tc = GetParam();
    const int base = std::string(tc.name).rfind("fef_sub", 0) == 0 ? 2
                     : std::string(tc.name).find("future") != std::string::npos ||
                             std::string(tc.name).find("in_band") != std::string::npos
                         ? 1
                         : 0;
    const auto ts = t2mi_stream(kBases[base], kErrorStreamPackets[base]);
    const auto plain = split(ts);
    ASSERT_GT(plain.size(), 60u);
    auto pkts = plain;
    int gap = -1;
    tc.change(pkts, gap);
    // where the change sits, in L1-current packets (one a frame) before and after it
    size_t at = gap >= 0 ? static_cast<size_t>(gap) : 0;
    if (gap < 0)
        while (at < pkts.size() && at < plain.size() && same_packet(pkts[at], plain[at]))
            ++at;
    ASSERT_LT(at, pkts.size()) << "no change made";
    const auto l1_current = [](const Pkt& p) { return p.type == 0x10; };
    const auto frames_before = static_cast<size_t>(
        std::count_if(pkts.begin(), pkts.begin() + static_cast<std::ptrdiff_t>(at), l1_current));
    const auto frames_after = static_cast<size_t>(
        std::count_if(pkts.begin() + static_cast<std::ptrdiff_t>(at), pkts.end(), l1_current));
    ASSERT_GE(frames_after, 5u) << "the stream ends before four frames follow its change";
    Receiver rx(kBases[base]);
    rx.write(join(pkts, gap));
    std::vector<int> codes;
    for (const auto& e : rx.errors)
        codes.push_back(e.code);
    if (tc.code >= 0)
        EXPECT_NE(std::find(codes.begin(), codes.end(), tc.code), codes.end()) << ::testing::PrintToString(codes);
    else
        EXPECT_TRUE(codes.empty()) << ::testing::PrintToString(codes);
    const dvbt2_mod_info info = rx.info();
    EXPECT_EQ(+info.t2mi_errors, tc.counted) << ::testing::PrintToString(codes);
    EXPECT_EQ(+info.t2mi_bbframes_dropped, tc.dropped);
    EXPECT_GE(rx.m.frames.size(), frames_before + 5);  // the stream goes on past the change
}

INSTANTIATE_TEST_SUITE_P(Codes, ErrorTest, ::testing::ValuesIn(kErrors),
                         [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

// TS-level faults reach error_cb through the decoder: a CRC error (14) and a lost TS
// packet (17); neither is counted in t2mi_errors.
TEST(Dvbt2T2miInput, DecoderEventsArePassedOn)
{
    const auto ts = t2mi_stream(kBases[0], 3000);
    for (int code : {14, 17}) {
        auto bad = ts;
        if (code == 14)
            bad[188 * 30 + 100] ^= 0x40;
        else
            bad.erase(bad.begin() + 188 * 30, bad.begin() + 188 * 31);
        Receiver rx(kBases[0]);
        rx.write(bad);
        bool seen = false;
        for (const auto& e : rx.errors) {
            seen = seen || e.code == code;
            EXPECT_GE(e.position, 0);
            EXPECT_EQ(e.position % 188, 0);
        }
        EXPECT_TRUE(seen) << code;
        EXPECT_EQ(+rx.info().t2mi_errors, 0);
    }
}

// Faults of the stream that must not reach the modulator: bias cells beyond the free
// P2 cells and blocks beyond PLP_NUM_BLOCKS_MAX are counted and held off.
TEST(Dvbt2T2miInput, OutOfRangeValuesAreCountedNotUsed)
{
    const auto ts = t2mi_stream(kBases[0], 3000);
    {
        auto pkts = split(ts);
        const size_t i = nth(pkts, 0x10, 3);
        pkts.insert(pkts.begin() + static_cast<std::ptrdiff_t>(i), Pkt{0x12, pkts[i].sf, 0,
                                                                         {pkts[i].payload[0], 0, 0, 0x7F, 0xFF}, 40});
        Receiver rx(kBases[0]);
        rx.write(join(pkts));
        EXPECT_EQ(+rx.info().t2mi_errors, 1);
        EXPECT_TRUE(rx.errors.empty());
        EXPECT_GE(rx.m.frames.size(), 4u);
    }
    {
        auto pkts = split(ts);
        Pkt& l1 = pkts[nth(pkts, 0x10, 3)];
        set_bits(l1.payload, dynamic_at(l1) + 71 + 48 + 30, 10, 1000);  // PLP 1: max is 2
        Receiver rx(kBases[0]);
        rx.write(join(pkts));
        EXPECT_EQ(+rx.info().t2mi_errors, 1);
        EXPECT_TRUE(rx.errors.empty());
        EXPECT_GE(rx.m.frames.size(), 4u);
    }
}

// Nothing is produced before the first L1-current packet; a cell_id change goes out
// with its frame without a reconfiguration; a PLP_COD change reconfigures and
// output resumes at the next frame 0; a missing BBFRAME is sent as zeros.
TEST(Dvbt2T2miInput, ConfigurationChangesAndMissingFrames)
{
    const auto ts = t2mi_stream(kBases[0], 3000);
    const auto base = split(ts);
    Receiver plain(kBases[0]);
    plain.write(ts);
    const size_t frames = plain.m.frames.size();
    ASSERT_GE(frames, 8u);
    {
        auto pkts = base;
        pkts.erase(pkts.begin(), pkts.begin() + static_cast<std::ptrdiff_t>(nth(pkts, 0x10, 1)));
        Receiver rx(kBases[0]);
        // the BBFRAMEs before the (removed) configuring packet are ignored
        rx.write(join(pkts));
        EXPECT_EQ(+rx.info().l1_changes, 1);
        EXPECT_LT(rx.m.frames.size(), frames);
    }
    {
        auto pkts = base;
        for (int n = 5; n < 9; ++n)
            pkts[nth(pkts, 0x10, n)].payload[2 + 10] = 0xAB;  // cell_id high byte
        Receiver rx(kBases[0]);
        rx.write(join(pkts));
        EXPECT_EQ(+rx.info().l1_changes, 1);
        ASSERT_EQ(rx.m.frames.size(), frames);
        EXPECT_EQ(rx.m.frames[4].pre[10], 0xAB);
        EXPECT_EQ(rx.m.frames[3].pre[10], 0);
    }
    {
        auto pkts = base;
        // PLP 0's PLP_COD from the sixth L1-current on: after 35 header bits, one RF
        // (35) and 36 bits of the PLP loop
        for (auto& p : pkts)
            if (p.type == 0x10 && &p >= &pkts[nth(pkts, 0x10, 5)])
                set_bits(p.payload, 200 + 35 + 35 + 36, 3, 2);
        Receiver rx(kBases[0]);
        rx.write(join(pkts));
        EXPECT_EQ(+rx.info().l1_changes, 2);
        EXPECT_LT(rx.m.frames.size(), frames);
    }
    {
        auto pkts = base;
        const size_t i = nth(pkts, 0x00, 10);
        ASSERT_EQ(pkts[i].payload[2], 0);  // not the first of its interleaving frame
        const int plp = pkts[i].payload[1];
        pkts.erase(pkts.begin() + static_cast<std::ptrdiff_t>(i));
        Receiver rx(kBases[0]);
        rx.write(join(pkts));
        EXPECT_EQ(rx.m.frames.size(), frames);
        EXPECT_EQ(rx.m.samples.size(), plain.m.samples.size());
        size_t zero = 0;
        for (const auto& bb : rx.m.bbframes[static_cast<size_t>(plp == 2 ? 2 : plp)])
            zero += std::all_of(bb.begin(), bb.end(), [](uint8_t b) { return b == 0; });
        EXPECT_EQ(zero, 1u);
    }
}

}  // namespace

namespace {

// T2-base and T2-Lite, each in the other's FEF parts; the second component's events
// go to their own sink.
struct TwoComponents {
    Modulator m;
    Modulator sink1;
    std::vector<dvbt2_plp_params> plps1;
    int t_f = 0;

    TwoComponents()
    {
        auto& c0 = m.p.comp0;
        c0.t2_version = 2;
        m.add_plp(0, 1, 2, 1, 0, 1);
        t_f = dvbt2_frame_samples_for_test(c0);
        c0.fef_length = t_f;
        c0.fef_interval = 1;
        c0.fef_s2 = 1;
        m.p.two_components = 1;
        auto& c1 = m.p.comp1;
        const int pid = c1.t2mi_pid;
        c1 = c0;
        c1.t2mi_pid = pid;
        c1.t2_lite = 1;
        c1.component_offset = t_f;
        c1.event_opaque = &sink1;
        dvbt2_plp_params q{};
        q.plp_id = 3;
        q.plp_type = 1;
        q.payload_type = 3;
        q.mod = 1;
        q.cod = 6;  // 1/3, T2-Lite only
        q.fec_type = 0;
        q.num_blocks = 1;
        q.frame_interval = 1;
        q.time_il_length = 1;
        plps1.push_back(q);
        c1.num_plps = 1;
        c1.plps = plps1.data();
    }
};

// Two components alternate, each filling the other's FEF parts, and both streams
// come back; their T2-MI stream, with timestamps, gives the same samples again.
TEST(Dvbt2TwoComponents, AlternateAndAlignByTimestamp)
{
    TwoComponents d;
    d.m.keep_samples = true;
    ASSERT_EQ(d.m.open(), 0);
    std::vector<uint32_t> sent;
    const std::vector<std::function<std::vector<uint8_t>(uint32_t)>> src = {
        [](uint32_t k) { return ts_packet(0, k); }, [](uint32_t k) { return ts_packet(1, k); }};
    d.m.feed(src, 8, sent);
    ASSERT_GE(d.m.frames.size(), 8u);
    ASSERT_GE(d.sink1.frames.size(), 7u);
    EXPECT_EQ(d.m.samples.size(), (d.m.frames.size() + d.sink1.frames.size()) * static_cast<size_t>(d.t_f) * 8);
    dvbt2_component_params rec{};
    dvbt2_l1_pre_decode(&rec, d.sink1.frames[0].pre.data());
    EXPECT_EQ(rec.t2_lite, 1);
    for (int k = 0; k < 2; ++k) {
        const auto& frames = k ? d.sink1.bbframes[0] : d.m.bbframes[0];
        const auto got = decode_ts(frames);
        ASSERT_GE(got.size(), 8u);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], ts_packet(k, static_cast<uint32_t>(i))) << k << " " << i;
    }

    TwoComponents t;
    t.m.p.t2mi_output = 1;
    t.m.p.t2mi_l1_first = 1;
    t.m.p.t2mi_ts_type = 2;
    t.m.p.t2mi_ts_seconds = 600000000;
    t.m.p.h.output_format = SIGMD_FMT_TS188;
    ASSERT_EQ(t.m.open(), 0);
    std::vector<uint32_t> sent_t;
    t.m.feed(src, 800, sent_t);

    Modulator rx;
    rx.keep_samples = true;
    rx.p.t2mi_input = 1;
    rx.p.two_components = 1;
    rx.p.comp0.t2mi_in_pid = 4096;
    rx.p.comp1 = rx.p.comp0;
    rx.p.comp1.t2mi_in_pid = 4097;
    ASSERT_EQ(rx.open(), 0);
    ASSERT_EQ(sigmd_mod_write(rx.h.get(), 0, t.m.ts_out.data(), static_cast<int>(t.m.ts_out.size())),
              static_cast<int>(t.m.ts_out.size()));
    const size_t n = std::min(rx.samples.size(), d.m.samples.size());
    ASSERT_GE(n, 6u * static_cast<size_t>(d.t_f) * 8);
    size_t first_diff = n;
    for (size_t i = 0; i < n && first_diff == n; ++i)
        if (rx.samples[i] != d.m.samples[i])
            first_diff = i;
    EXPECT_EQ(first_diff, n) << "first difference in frame " << first_diff / (static_cast<size_t>(d.t_f) * 8);
    ASSERT_FALSE(rx.frames.empty());
    EXPECT_EQ(rx.frames[0].pre, d.m.frames[0].pre);
    EXPECT_EQ(rx.frames[0].post, d.m.frames[0].post);
    EXPECT_EQ(rx.bbframes[0][0], d.m.bbframes[0][0]);
    EXPECT_GE(rx.frames.size(), d.m.frames.size() + d.sink1.frames.size());
}

}  // namespace

namespace {

// A first BBFRAME of an interleaving frame whose DFL claims more than the frame
// holds gets no in-band bits (the room is computed signed) and is coded as received.
TEST(Dvbt2T2miInput, OverlongDflGetsNoInBandBits)
{
    auto pkts = split(t2mi_stream(case_d, 3000));
    size_t i = nth(pkts, 0x00, 8);
    while (pkts[i].type != 0x00 || pkts[i].payload[1] != 7 || !(pkts[i].payload[2] & 0x80))
        ++i;
    pkts[i].payload[3 + 4] = 0xFF;  // DFL
    pkts[i].payload[3 + 5] = 0xFF;
    const std::vector<uint8_t> sent(pkts[i].payload.begin() + 3, pkts[i].payload.end());
    Receiver rx(case_d);
    rx.write(join(pkts));
    ASSERT_GE(rx.m.frames.size(), 8u);
    bool found = false;
    for (const auto& bb : rx.m.bbframes[0])
        found = found || bb == sent;
    EXPECT_TRUE(found);
}

// The frame duration of a T2-Lite stream with 255 frames and FEF parts of nearly
// 2^24 samples: its numerator passes 2^31, and the estimate still finds the rate.
TEST(Dvbt2T2miRate, LongSuperframesKeepTheirDuration)
{
    Modulator m;
    auto& c = m.p.comp0;
    c.t2_lite = 1;
    c.t2_version = 2;
    c.num_t2_frames = 255;
    c.fef_length = 16000000;
    c.fef_interval = 1;
    c.fef_s2 = 1;
    c.t2mi_variable_rate = 0;
    c.t2mi_rate = {2000000, 1};
    m.add_plp(1, 1, 1, 0, 0, 1);
    m.p.t2mi_output = 1;
    m.p.h.output_format = SIGMD_FMT_TS188;
    ASSERT_EQ(m.open(), 0);
    std::vector<uint32_t> sent;
    m.feed({[](uint32_t k) { return ts_packet(0, k); }}, 60000, sent);
    frac64 rate;
    ASSERT_EQ(t2mi_estimate_rate(&rate, 8, m.ts_out.data(), static_cast<int>(m.ts_out.size()), c.bandwidth), 0);
    EXPECT_NEAR(static_cast<double>(rate.num), 2000000.0, 2000.0);
}

}  // namespace
