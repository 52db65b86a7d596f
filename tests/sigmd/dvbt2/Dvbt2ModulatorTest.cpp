// The DVB-T2 modulator class end to end: PLP streams come back byte-exact from the
// BBFRAMEs the back end receives, every frame's L1 decodes to the configuration and
// its PLP_START / PLP_NUM_BLOCKS point at the cells the PLP really occupies.
#include <gtest/gtest.h>

#include <random>

#include "Dvbt2ModulatorHarness.h"
#include "core/utils.h"
#include "fec/dvbs2fec_enc.h"

using namespace t2mod;

namespace {

struct Case {
    const char* name;
    std::function<void(Modulator&)> setup;
    std::vector<int> null_runs;  // per TS stream: nulls after every 7 packets (NPD cases)
    int num_aux = 0;
};

int kbch_bytes(const dvbt2_plp_params& q)
{
    return dvbs2_fec_get_sizes(nullptr, nullptr, dvbt2_get_ldpc_code(q.fec_type, q.cod)) / 8;
}

int n_cells(const dvbt2_plp_params& q)
{
    static constexpr int kBits[5] = {1, 2, 4, 6, 8};
    return (q.fec_type ? 64800 : 16200) / kBits[q.mod];
}

int p_i(const dvbt2_plp_params& q)
{
    return q.time_il_type == 1 ? q.time_il_length : 1;
}

bool carried(const dvbt2_plp_params& q, int frame)
{
    return ((frame - q.first_frame_idx) % q.frame_interval + q.frame_interval) % q.frame_interval == 0;
}

// Data cells of a frame (L1 cells taken off the P2 symbols, the frame-closing
// symbol's inactive cells dropped).
std::vector<cf> data_cells(const Frame& f, const dvbt2_component_params& c)
{
    int c_p2, c_data, n_fc, c_fc;
    dvbt2_get_cell_counts(&c_p2, &c_data, &n_fc, &c_fc, c.fft_mode, c.miso, c.guard_interval, c.papr, c.bwt_ext,
                          c.pilot_pattern);
    int pos = 32;
    const int post_cells = static_cast<int>(get_bits(f.pre.data(), &pos, 18));
    const int n_p2 = dvbt2_p2_symbols[c.fft_mode];
    const int l1 = (1840 + post_cells) / n_p2;
    std::vector<cf> out;
    for (size_t l = 0; l < f.symbols.size(); ++l) {
        const auto& s = f.symbols[l];
        const bool closing = c_fc && l + 1 == f.symbols.size();
        const size_t from = static_cast<int>(l) < n_p2 ? static_cast<size_t>(l1) : 0;
        const size_t to = closing ? static_cast<size_t>(c_fc) : s.size();
        out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return out;
}

// Every frame: L1-pre and L1-post CRCs hold, the L1 decodes to the configuration,
// the dynamic part names the frame and the PLPs' blocks, and (with cells kept) each
// PLP's interleaving-frame cells lie where PLP_START says.
void check_l1(const Modulator& m, int num_aux)
{
    const dvbt2_component_params& c = m.p.comp0;
    const int cfg = config_bits(c, num_aux);
    const int dyn = 79 + 48 * (c.num_plps + num_aux);
    const int size = cfg + dyn * (1 + c.l1_repetition) + c.l1_ext_bits + 32;
    ASSERT_FALSE(m.frames.empty());
    std::vector<size_t> blocks_sent(static_cast<size_t>(c.num_plps));
    const int nrf = c.num_rf;  // one L1 per RF channel and frame
    for (size_t f = 0; f < m.frames.size(); ++f) {
        SCOPED_TRACE(::testing::Message() << "frame " << f / static_cast<size_t>(nrf) << " RF " << f % static_cast<size_t>(nrf));
        const Frame& fr = m.frames[f];
        ASSERT_EQ(crc32_bits(fr.pre.data(), 200), 0u);
        ASSERT_GE(fr.post_bits, size);
        ASSERT_EQ(crc32_bits(fr.post.data(), size), 0u);
        dvbt2_component_params rec{};
        rec.num_rf = c.num_rf;
        dvbt2_l1_extra extra{};
        dvbt2_l1_pre_decode(&rec, fr.pre.data());
        EXPECT_EQ(rec.fft_mode, c.fft_mode);
        EXPECT_EQ(rec.guard_interval, c.guard_interval);
        EXPECT_EQ(rec.pilot_pattern, c.pilot_pattern);
        EXPECT_EQ(rec.num_t2_frames, c.num_t2_frames);
        EXPECT_EQ(rec.num_data_symbols, c.num_data_symbols);
        EXPECT_EQ(rec.l1_mod, c.l1_mod);
        EXPECT_EQ(rec.l1_repetition, c.l1_repetition);
        EXPECT_EQ(rec.t2_version, c.t2_version);
        EXPECT_EQ(rec.network_id, c.network_id);
        EXPECT_EQ(rec.t2_system_id, c.t2_system_id);
        const int decoded = dvbt2_l1_post_config_decode(&rec, &extra, fr.post.data(), cfg, c.fef_length != 0);
        EXPECT_EQ(decoded, 0);
        EXPECT_EQ(rec.num_plps, c.num_plps);
        EXPECT_EQ(rec.num_sub_slices, c.num_sub_slices);
        for (int k = 0; decoded == 0 && k < c.num_plps; ++k) {
            const dvbt2_plp_params& want = c.plps[k];
            const dvbt2_plp_params& got = rec.plps[k];
            EXPECT_EQ(got.plp_id, want.plp_id);
            EXPECT_EQ(got.plp_type, want.plp_type);
            EXPECT_EQ(got.payload_type, want.payload_type);
            EXPECT_EQ(got.cod, want.cod);
            EXPECT_EQ(got.mod, want.mod);
            EXPECT_EQ(got.fec_type, want.fec_type);
            EXPECT_EQ(got.num_blocks, want.num_blocks);
            EXPECT_EQ(got.frame_interval, want.frame_interval);
            EXPECT_EQ(got.first_frame_idx, want.first_frame_idx);
            EXPECT_EQ(got.time_il_length, want.time_il_length);
            EXPECT_EQ(got.time_il_type, want.time_il_type);
            EXPECT_EQ(got.in_band_a, want.in_band_a);
            EXPECT_EQ(got.group_id, want.group_id);
            if (c.t2_version > 0) {
                EXPECT_EQ(got.in_band_b, want.in_band_b);
                EXPECT_EQ(extra.plp[k].plp_mode, want.hem + 1);
            }
        }
        sigmd_free(rec.plps);
        const Dynamic d = read_dynamic(fr.post.data(), cfg, c.num_plps);
        // with TFS the dynamic part describes the next frame
        const int frame_idx = (static_cast<int>(f) / nrf + (nrf > 1 ? 1 : 0)) % c.num_t2_frames;
        EXPECT_EQ(d.frame_idx, frame_idx);
        if (c.l1_repetition) {
            const Dynamic next = read_dynamic(fr.post.data(), cfg + dyn, c.num_plps);
            EXPECT_EQ(next.frame_idx, (frame_idx + 1) % c.num_t2_frames);
        }
        const bool cells_here = m.keep_cells && nrf == 1;
        const auto cells = cells_here ? data_cells(fr, c) : std::vector<cf>{};
        for (int k = 0; k < c.num_plps; ++k) {
            const dvbt2_plp_params& q = c.plps[k];
            ASSERT_EQ(d.plps[static_cast<size_t>(k)].id, q.plp_id);
            const int blocks = d.plps[static_cast<size_t>(k)].blocks;
            if (m.p.plp_input_mode == 0)
                EXPECT_EQ(blocks, carried(q, frame_idx) ? q.num_blocks : 0) << "PLP " << k;
            else
                EXPECT_TRUE(blocks <= q.num_blocks && (blocks == 0 || carried(q, frame_idx))) << "PLP " << k;
            if (f % static_cast<size_t>(nrf) == 0 && carried(q, frame_idx) &&
                ((frame_idx - q.first_frame_idx) / q.frame_interval) % p_i(q) == 0)
                blocks_sent[static_cast<size_t>(k)] += blocks;
            if (!cells_here || blocks == 0 || p_i(q) != 1)
                continue;
            const auto it = fr.ti.find(k);
            ASSERT_NE(it, fr.ti.end()) << "PLP " << k;
            const std::vector<cf>& ti = it->second;
            const int n = blocks * n_cells(q);
            ASSERT_EQ(static_cast<int>(ti.size()), n);
            const int start = d.plps[static_cast<size_t>(k)].start;
            const int slices = q.plp_type == 2 ? c.num_sub_slices : 1;
            const int per = n / slices;
            for (int j = 0; j < slices; ++j) {
                const size_t at = static_cast<size_t>(start + j * d.subslice_interval);
                ASSERT_LE(at + static_cast<size_t>(per), cells.size()) << "PLP " << k;
                for (int i = 0; i < per; ++i)
                    ASSERT_EQ(cells[at + static_cast<size_t>(i)], ti[static_cast<size_t>(j * per + i)])
                        << "PLP " << k << " slice " << j << " cell " << i;
            }
        }
    }
    // what the L1 announced is what the back end coded, frame by frame up to the last
    for (int k = 0; k < c.num_plps; ++k)
        EXPECT_LE(blocks_sent[static_cast<size_t>(k)], m.bbframes[static_cast<size_t>(k)].size()) << "PLP " << k;
}

// GSE PLPs: the records handed out come back through gse_bb, in order.
void check_gse(const Modulator& m)
{
    const dvbt2_component_params& c = m.p.comp0;
    for (int k = 0; k < c.num_plps; ++k) {
        const dvbt2_plp_params& q = c.plps[k];
        if (q.payload_type != 2)
            continue;
        const auto got = decode_gse(m.bbframes[static_cast<size_t>(k)]);
        const auto& sent = m.gse_records.at(q.gse_arg);
        ASSERT_GE(got.size(), 10u);
        ASSERT_LE(got.size(), m.gse_next.at(q.gse_arg));
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], sent[i]) << "record " << i;
    }
}

// Every TS PLP's stream back through bbframe_ts, byte-exact and with no error.
void check_ts(const Modulator& m, const std::vector<std::function<std::vector<uint8_t>(uint32_t)>>& sources)
{
    const dvbt2_component_params& c = m.p.comp0;
    int stream = 0;
    for (int k = 0; k < c.num_plps; ++k) {
        const dvbt2_plp_params& q = c.plps[k];
        if (q.payload_type != 3)
            continue;
        SCOPED_TRACE(::testing::Message() << "PLP " << k);
        bbframe_ts_stats st{};
        const auto got = decode_ts(m.bbframes[static_cast<size_t>(k)], &st);
        EXPECT_EQ(st.header_crc_errors[0], 0u);
        EXPECT_EQ(st.packet_crc_errors[0], 0u);
        EXPECT_EQ(st.framing_errors[0], 0u);
        const size_t frames = m.bbframes[static_cast<size_t>(k)].size();
        ASSERT_GE(frames, 4u);
        const size_t per_frame = static_cast<size_t>((kbch_bytes(q) - 10 - 40) / 188);
        EXPECT_GE(got.size(), (frames - 1) * per_frame);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], sources[static_cast<size_t>(stream)](static_cast<uint32_t>(i))) << "packet " << i;
        ++stream;
    }
}

std::function<std::vector<uint8_t>(uint32_t)> source(int stream, int null_run)
{
    if (null_run == 0)
        return [stream](uint32_t i) { return ts_packet(stream, i); };
    return [stream, null_run](uint32_t i) {
        const uint32_t period = 7 + static_cast<uint32_t>(null_run);
        return i % period < 7 ? ts_packet(stream, i) : null_packet();
    };
}

// The TS sources of a case's TS PLPs, with its null runs.
std::vector<std::function<std::vector<uint8_t>(uint32_t)>> case_sources(const Modulator& m, const Case& tc)
{
    std::vector<std::function<std::vector<uint8_t>(uint32_t)>> sources;
    int s = 0;
    for (const auto& q : m.plps)
        if (q.payload_type == 3) {
            sources.push_back(source(s, s < static_cast<int>(tc.null_runs.size()) ? tc.null_runs[static_cast<size_t>(s)] : 0));
            ++s;
        }
    return sources;
}

const Case kCases[] = {
    {"A_common_and_two_type1", case_a, {}},
    {"B_type2_subslices_fixed_cells", case_b, {}},
    {"D_interval2_ti_type1_inband_repetition", case_d, {}},
    {"NPD_and_ISSY_direct",
     [](Modulator& m) {
         auto& a = m.add_plp(1, 1, 2, 2, 0, 3);
         a.npd = 1;
         a.issy = 1;
         a.issy_long = 1;
         a.bufs = 1000000;
     },
     {5}},
    {"C_tfs_two_rf_type1_and_type2", case_c, {}},
    {"H_fef_signature_txsig_aux_bias", case_h, {}, 1},
    {"E_gse_before_ts_buffered", case_e, {}},
    {"F_buffered_issy_npd_early_close", case_f, {9, 2}},
};

class Dvbt2ModulatorCases : public ::testing::TestWithParam<Case> {};

TEST_P(Dvbt2ModulatorCases, StreamsAndL1ComeBack)
{
    const Case& tc = GetParam();
    Modulator m;
    m.keep_cells = true;
    tc.setup(m);
    ASSERT_EQ(m.open(), 0);
    const auto sources = case_sources(m, tc);
    std::vector<uint32_t> sent;
    m.feed(sources, 12, sent);
    ASSERT_GE(m.frames.size(), 12u);
    dvbt2_mod_info info{};
    ASSERT_EQ(dvbt2_mod_get_info(m.h.get(), &info), 0);
    EXPECT_EQ(info.bbframes_dropped, 0);
    EXPECT_EQ(info.frames_cut, 0);
    EXPECT_EQ(info.tto_errors, 0);
    check_ts(m, sources);
    check_gse(m);
    check_l1(m, tc.num_aux);
}

INSTANTIATE_TEST_SUITE_P(Cases, Dvbt2ModulatorCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// In-band type A in the first BBFRAME of an interleaving frame describes the
// interleaving frame P_I * frame_interval frames ahead: its PLP_START per frame and
// its blocks agree with those frames' L1; type B carries BUFS and the TS rate.
TEST(Dvbt2Modulator, InBandSignallingDescribesTheNextInterleavingFrame)
{
    Modulator m;
    case_d(m);
    ASSERT_EQ(m.open(), 0);
    std::vector<uint32_t> sent;
    m.feed({source(0, 0), source(1, 0)}, 16, sent);
    ASSERT_GE(m.frames.size(), 16u);
    const dvbt2_component_params& c = m.p.comp0;
    const int cfg = config_bits(c, 0);
    const auto& frames = m.bbframes[0];
    const int blocks = 4, fi = 2, pi = 2;
    frac64 spb;
    ASSERT_EQ(dvbt2_plp_samples_per_byte(&spb, &c, 0, 0), 0);
    frac64 fs;
    dvbt2_sample_rate(&fs, c.bandwidth);
    const double rate = static_cast<double>(fs.num) / fs.den * spb.den / spb.num;
    for (int n = 0; 4 * n + 6 < static_cast<int>(m.frames.size()) && (n + 1) * blocks <= static_cast<int>(frames.size());
         ++n) {
        SCOPED_TRACE(::testing::Message() << "interleaving frame " << n);
        const auto& bb = frames[static_cast<size_t>(n * blocks)];
        const int dfl = bb[4] << 8 | bb[5];
        int pos = 80 + dfl;
        const uint8_t* b = bb.data();
        EXPECT_EQ(get_bits(b, &pos, 2), 0u);  // type A
        pos += 16;
        for (int i = 0; i < pi; ++i) {
            const int frame = 4 * n + pi * fi + fi * i;
            const Dynamic d = read_dynamic(m.frames[static_cast<size_t>(frame)].post.data(), cfg, c.num_plps);
            EXPECT_EQ(static_cast<int>(get_bits(b, &pos, 22)), d.subslice_interval);
            pos += 3;
            EXPECT_EQ(static_cast<int>(get_bits(b, &pos, 22)), d.plps[0].start) << "frame " << frame;
            pos += 8;
        }
        const Dynamic ahead = read_dynamic(m.frames[static_cast<size_t>(4 * n + 4)].post.data(), cfg, c.num_plps);
        EXPECT_EQ(static_cast<int>(get_bits(b, &pos, 10)), ahead.plps[0].blocks);
        EXPECT_EQ(get_bits(b, &pos, 8), 0u);  // no other PLPs
        for (int i = 0; i < pi; ++i)
            EXPECT_EQ(get_bits(b, &pos, 22), 0u);  // TYPE_2_START without type-2 PLPs
        EXPECT_EQ(get_bits(b, &pos, 2), 1u);  // type B
        pos += 31 + 22;
        EXPECT_EQ(get_bits(b, &pos, 2), 1u);    // BUFS in Kbit
        EXPECT_EQ(get_bits(b, &pos, 10), 196u);  // ceil(200000 / 1024)
        EXPECT_EQ(static_cast<double>(get_bits(b, &pos, 27)), std::nearbyint(8 * rate));
    }
}

// A PLP whose interleaving frame is complete refuses more packets until the frame
// is produced; the refused packet is offered again and nothing is lost or repeated.
TEST(Dvbt2Modulator, WritesReturnShortUntilTheFrameIsProduced)
{
    Modulator m;
    m.add_plp(1, 1, 2, 0, 0, 2);
    m.add_plp(2, 1, 2, 0, 0, 1);
    ASSERT_EQ(m.open(), 0);
    std::vector<uint8_t> burst;
    for (uint32_t i = 0; i < 400; ++i) {
        const auto p = ts_packet(0, i);
        burst.insert(burst.end(), p.begin(), p.end());
    }
    int taken = sigmd_mod_write(m.h.get(), 0, burst.data(), static_cast<int>(burst.size()));
    // two 16K QPSK 1/2 blocks of 879 bytes end inside packet 10; the writer counts
    // the refused eleventh as taken and keeps it
    ASSERT_GT(taken, 8 * 188);
    ASSERT_EQ(taken, 11 * 188);
    EXPECT_EQ(sigmd_mod_write(m.h.get(), 0, burst.data() + taken, 188), 0);  // the kept packet is refused again
    EXPECT_TRUE(m.frames.empty());
    // the other PLP completes the frame: the first resumes
    std::vector<uint32_t> sent(1);
    while (m.frames.empty()) {
        const auto p = ts_packet(1, sent[0]);
        ASSERT_EQ(sigmd_mod_write(m.h.get(), 1, p.data(), 188), 188);
        ++sent[0];
    }
    EXPECT_EQ(m.frames.size(), 1u);
    const int more = sigmd_mod_write(m.h.get(), 0, burst.data() + taken, static_cast<int>(burst.size()) - taken);
    EXPECT_GT(more, 0);
    taken += more;
    const auto got = decode_ts(m.bbframes[0]);
    ASSERT_GE(got.size(), 13u);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], ts_packet(0, static_cast<uint32_t>(i))) << i;
    EXPECT_EQ(sigmd_mod_write(m.h.get(), 5, burst.data(), 188), SIGMD_E_STREAM);
}

// A stream format the input stages refuse ends an open once the modulator and its
// first parts are made; the same configuration opens with transport-stream input.
TEST(Dvbt2Modulator, OpenEndsWhenAnInputStageRefusesTheStreamFormat)
{
    struct Case {
        const char* name;
        void (*set)(Modulator&);
    };
    const Case cases[] = {
        {"TS PLP after a GSE PLP",
         [](Modulator& m) {
             m.p.plp_input_mode = 2;
             m.add_plp(1, 1, 2, 1, 0, 2).payload_type = 2;
             auto& t = m.add_plp(2, 1, 1, 0, 0, 2);
             t.issy = 1;
             t.bufs = 100000;
         }},
        {"T2-MI input",
         [](Modulator& m) {
             m.add_plp(1, 1, 2, 0, 0, 2);
             m.p.t2mi_input = 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Modulator m;
        c.set(m);
        m.p.comp0.num_plps = static_cast<int>(m.plps.size());
        m.p.comp0.plps = m.plps.data();
        ASSERT_EQ(dvbt2_check_params(nullptr, &m.p, 0), 0);
        void* ok = dvbt2_modulator.open(&m.p);
        EXPECT_NE(ok, nullptr);
        dvbt2_modulator.close(ok);
        m.p.h.input_format = SIGMD_FMT_CF32;
        void* refused = dvbt2_modulator.open(&m.p);
        EXPECT_EQ(refused, nullptr);
        dvbt2_modulator.close(refused);
    }
}

}  // namespace

#include "dvbt2/dvbt2_rbm.h"

namespace {

// Single-RF cases with the receiver buffer model on (TTO delays from the checks'
// mode 3): the model reports nothing but status, and the streams still come back.
TEST_P(Dvbt2ModulatorCases, ReceiverBufferModelReportsNothing)
{
    const Case& tc = GetParam();
    Modulator m;
    tc.setup(m);
    if (m.p.comp0.num_rf != 1)
        GTEST_SKIP() << "the model runs one RF channel";
    struct Reports {
        std::vector<int> codes;
        int status = 0;
    } reports;
    m.p.rbm_check = 1;
    m.p.comp0.rbm_params.opaque = &reports;
    m.p.comp0.rbm_params.report_cb = [](void* o, const rbm_report* r) {
        auto* rep = static_cast<Reports*>(o);
        if (r->code == RBM_STATUS)
            ++rep->status;
        else
            rep->codes.push_back(r->code);
    };
    m.p.comp0.rbm_params.reports = 1;
    m.p.comp0.num_plps = static_cast<int>(m.plps.size());
    m.p.comp0.plps = m.plps.data();
    for (auto& q : m.plps)
        q.ts_extra_delay = -1;
    ASSERT_EQ(dvbt2_check_params(nullptr, &m.p, 3), 0);
    ASSERT_EQ(m.open(), 0);
    const auto sources = case_sources(m, tc);
    std::vector<uint32_t> sent;
    m.feed(sources, 16, sent);
    ASSERT_GE(m.frames.size(), 16u);
    EXPECT_TRUE(reports.codes.empty()) << ::testing::PrintToString(reports.codes);
    EXPECT_GT(reports.status, 0);
    check_ts(m, sources);
}

}  // namespace

namespace {

// The model sees the TTO the modulator sends: a delay far too short for the
// interleaving makes it report packets whose output time has passed.
TEST(Dvbt2Modulator, ReceiverBufferModelSeesAShortDelay)
{
    Modulator m;
    kCases[3].setup(m);  // NPD and ISSY, direct
    std::vector<int> codes;
    m.p.rbm_check = 1;
    m.p.comp0.rbm_params.opaque = &codes;
    m.p.comp0.rbm_params.report_cb = [](void* o, const rbm_report* r) {
        static_cast<std::vector<int>*>(o)->push_back(r->code);
    };
    m.plps[0].ts_delay = 1;
    ASSERT_EQ(m.open(), 0);
    std::vector<uint32_t> sent;
    m.feed({source(0, 5)}, 12, sent);
    ASSERT_GE(m.frames.size(), 12u);
    EXPECT_NE(std::find(codes.begin(), codes.end(), RBM_TTO_PAST), codes.end()) << ::testing::PrintToString(codes);
}

}  // namespace
