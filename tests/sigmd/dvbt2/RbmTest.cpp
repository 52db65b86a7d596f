#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/owned.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_rbm.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/bbframe_builder.h"

namespace {

using Frame = std::vector<uint8_t>;

// 8 MHz, 2K, guard 1/8, PP2, 100 data symbols: T_F = 2048 + 108 x 2304 T.
constexpr int kRbmFft = 1, kRbmGuard = 4, kRbmPattern = 2, kRbmSymbols = 100;
constexpr int64_t kFrameT = 2048 + (8 + kRbmSymbols) * 2304;

// Changes header fields of a frame and makes its CRC-8 right again for its mode.
void Patch(Frame& f, const std::function<void(Frame&)>& fn)
{
    const unsigned mode = crc_calc(dvbs2_crc8_engine, f.data(), 9, 0) ^ f[9];
    fn(f);
    f[9] = static_cast<uint8_t>(crc_calc(dvbs2_crc8_engine, f.data(), 9, 0) ^ mode);
}

// TTO field of 2 or 3 bytes: mantissa and exponent as the modulator writes them.
void EncodeTto(uint8_t* out, int len, int64_t tto)
{
    const int bits = len == 2 ? 7 : 15;
    const int e0 = len == 2 ? 0 : -8;
    int e = e0;
    int64_t m = 0;
    for (;; ++e) {
        m = e <= 0 ? tto << -e : (tto + (int64_t{1} << (e - 1))) >> e;
        if (m < (int64_t{1} << bits))
            break;
    }
    const int field = e - e0;
    out[0] = static_cast<uint8_t>(0xD0 | field >> 1);
    if (len == 2) {
        out[1] = static_cast<uint8_t>((field & 1) << 7 | m);
    } else {
        out[1] = static_cast<uint8_t>((field & 1) << 7 | m >> 8);
        out[2] = static_cast<uint8_t>(m);
    }
}

// The frame of the tests: 8 MHz, 2K, guard 1/8, PP2, 100 data symbols, QPSK
// L1-post of 350 bits; one RF, one sub-slice.
rbm_config FrameConfig()
{
    rbm_config c{};
    c.bandwidth = 4;
    c.num_rf = 1;
    c.fft_mode = kRbmFft;
    c.guard_interval = kRbmGuard;
    c.pilot_pattern = kRbmPattern;
    c.num_data_symbols = kRbmSymbols;
    c.num_sub_slices = 1;
    c.l1_mod = 1;
    c.l1_post_size = 350;
    return c;
}

// One data PLP (64800-bit 3/4 256-QAM, 8 blocks a frame, TI over one frame) fed
// with the frames of the baseband-frame builder. The defaults make a consistent
// sequence; each field below changes it in one way.
struct Scenario {
    int hem = 0;
    int npd = 0;
    int issyi = 1;
    int blocks = 8;
    int frames = 12;
    int64_t first_cell = 0;
    int64_t delay = 120000;  // T from input (ISCR) to output
    double rate_scale = 1.0;
    bool rate_zero = false;
    frac64 iscr_step{0, 0};  // 0: the exact step of the frame rate
    int bufs = 1000000;
    int t2_lite = 0;
    bool overlap_common = false;
    std::function<void(int index, Frame&)> change_frame;  // BBFRAMEs in sequence order
    std::function<void(int frame, rbm_plp_frame&)> change_record;

    // With npd, runs of null_run deleted nulls close every null_period input packets.
    int null_period = 10;
    int null_run = 2;
    bool IsNull(int k) const { return k % null_period >= null_period - null_run; }
};

struct Result {
    std::vector<rbm_report> reports;
    std::set<int> Codes(bool with_status = false) const
    {
        std::set<int> c;
        for (const auto& r : reports)
            if (with_status || r.code != RBM_STATUS)
                c.insert(r.code);
        return c;
    }
};

int KbchBits()
{
    return dvbs2_fec_get_sizes(nullptr, nullptr, dvbt2_get_ldpc_code(1, 3));
}

Result RunModel(const Scenario& sc)
{
    dvbs2_crc8_once();
    const int kbch = KbchBits();
    const int upl = sc.hem ? (sc.npd ? 1504 : 1496) : (sc.npd ? 1512 : 1504) + (sc.issyi ? 16 : 0);
    // Input packets per frame: data-field bits / UPL sent packets, plus the nulls.
    const frac64 sent_per_frame = {static_cast<int64_t>(sc.blocks) * (kbch - 80), upl};
    frac64 step = {kFrameT * sent_per_frame.den, sent_per_frame.num};
    if (sc.npd)
        step = {step.num * (sc.null_period - sc.null_run), step.den * sc.null_period};
    frac64_reduce(&step);
    if (sc.iscr_step.den)
        step = sc.iscr_step;

    // The stream, cut into baseband frames; a restart per interleaving frame puts
    // the TTO and BUFS fields in its first user packets.
    struct Build {
        std::vector<Frame> frames;
        std::vector<int64_t> tto;
        int blocks;
        int64_t delay;
        int len;
        bbframe_builder* b;
    } build{{}, {}, sc.blocks, sc.delay, sc.hem ? 3 : 2, nullptr};
    bbframe_builder_settings s{};
    s.hem = sc.hem;
    s.npd = sc.npd;
    s.issyi = sc.issyi;
    s.bufs = sc.bufs;
    s.iscr_step = step;
    s.bbframe_bytes = kbch / 8;
    s.sis = 1;
    s.ccm = 1;
    s.opaque = &build;
    s.frame_cb = [](void* o, const uint8_t* f, int len) {
        auto* bd = static_cast<Build*>(o);
        bd->frames.emplace_back(f, f + len);
        if (bd->frames.size() % bd->blocks == 0)
            bbframe_builder_restart(bd->b);
    };
    s.issy_cb = [](void* o, uint8_t* out, int len, uint32_t iscr, int64_t, int64_t) {
        auto* bd = static_cast<Build*>(o);
        const int64_t f = static_cast<int64_t>(bd->tto.size());
        const int64_t tto = static_cast<int64_t>(iscr) + bd->delay - f * kFrameT;
        bd->tto.push_back(tto);
        EncodeTto(out, len, std::max<int64_t>(tto, 0));
    };
    sigmd::COwned<bbframe_builder, &bbframe_builder_end> b{bbframe_builder_init(&s)};
    build.b = b.get();
    uint8_t pkt[188] = {0x47};
    for (int k = 0; build.frames.size() < static_cast<size_t>(sc.blocks * (sc.frames + 1)); ++k) {
        const bool null = sc.npd && sc.IsNull(k);
        pkt[1] = null ? 0x1F : 0x01;
        pkt[2] = null ? 0xFF : static_cast<uint8_t>(k);
        pkt[100] = static_cast<uint8_t>(k >> 8);
        bbframe_builder_write_packet(b.get(), pkt);
    }
    for (size_t i = 0; i < build.frames.size(); ++i)
        if (sc.change_frame)
            sc.change_frame(static_cast<int>(i), build.frames[i]);
    std::vector<uint8_t> data;
    for (const auto& f : build.frames)
        data.insert(data.end(), f.begin(), f.end());

    // The configuration and the frame records.
    frac64 fs;
    dvbt2_sample_rate(&fs, 4);
    std::vector<rbm_plp_config> plps(1);
    rbm_plp_config& p = plps[0];
    p.plp_id = 5;
    p.group_id = 1;
    p.plp_type = 1;
    p.cod = 3;
    p.mod = 4;
    p.fec_type = 1;
    p.time_il_length = 1;
    p.frame_interval = 1;
    p.num_blocks_max = sc.blocks;
    if (!sc.rate_zero) {
        // 188 bytes per step: fs x 188 / step bytes per second.
        frac64 r = {fs.num * 188 * step.den, fs.den * step.num};
        frac64_reduce(&r);
        p.rate = r;
        if (sc.rate_scale != 1.0)
            p.rate.num = static_cast<int64_t>(std::llround(static_cast<double>(p.rate.num) * sc.rate_scale));
    }
    if (sc.overlap_common) {
        rbm_plp_config common = p;
        common.plp_id = 1;
        common.plp_type = 0;
        common.num_blocks_max = 1;
        plps.insert(plps.begin(), common);
    }
    Result result;
    rbm_config c = FrameConfig();
    c.num_t2_frames = 4;
    c.t2_lite = sc.t2_lite;
    c.num_plps = static_cast<int>(plps.size());
    c.plps = plps.data();
    c.opaque = &result;
    c.report_cb = [](void* o, const rbm_report* r) { static_cast<Result*>(o)->reports.push_back(*r); };
    c.status_reports = 1;
    c.status_period = 20000;
    c.issy_check = 1;
    sigmd::COwned<dvbt2_rbm_set, &dvbt2_rbm_end> set{dvbt2_rbm_init(&c)};
    EXPECT_TRUE(set);
    if (!set)
        return result;
    const int data_index = sc.overlap_common ? 1 : 0;
    for (int f = 0; f < sc.frames; ++f) {
        std::vector<rbm_plp_frame> recs(plps.size());
        rbm_plp_frame& r = recs[data_index];
        r.num_blocks = sc.blocks;
        r.first_cell = static_cast<int32_t>(sc.first_cell);
        r.tto = f < static_cast<int>(build.tto.size()) ? static_cast<int32_t>(build.tto[f]) : -1;
        r.bbframes = data.data() + static_cast<size_t>(f) * sc.blocks * (kbch / 8);
        if (sc.change_record)
            sc.change_record(f, r);
        if (sc.overlap_common)
            recs[0] = {1, 60000, -1, nullptr};
        const rbm_frame_info info{f % 4, 0, 0, 0, recs.data()};
        dvbt2_rbm_frame(set.get(), &info);
    }
    return result;
}

// Cells a frame offers after L1: P2 data cells and the data symbols.
int64_t FrameCells()
{
    int c_p2, c_data, n_fc, c_fc;
    dvbt2_get_cell_counts(&c_p2, &c_data, &n_fc, &c_fc, kRbmFft, 0, kRbmGuard, 0, 0, kRbmPattern);
    dvbt2_l1_post_fec post;
    dvbt2_l1_post_fec_params(&post, 350, 1, 8);
    return 8LL * c_p2 - (post.cells + 1840) + (kRbmSymbols - 1) * static_cast<int64_t>(c_data) + (c_fc ? c_fc : c_data);
}

TEST(RbmTest, ConsistentSequencesGiveOnlyStatus)
{
    const struct {
        const char* what;
        std::function<void(Scenario&)> set;
    } cases[] = {
        {"normal mode", [](Scenario&) {}},
        {"deleted null pairs", [](Scenario& s) { s.npd = 1; }},
        {"high efficiency", [](Scenario& s) { s.hem = 1; }},
        {"PLP in the last cells of the frame",
         [](Scenario& s) {
             s.first_cell = FrameCells() - 8 * 8100;
             s.delay += kFrameT;  // the blocks complete at the end of their frame
         }},
        {"rate from the ISCRs", [](Scenario& s) { s.rate_zero = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario sc;
        c.set(sc);
        const Result r = RunModel(sc);
        EXPECT_EQ(r.Codes(), std::set<int>{});
        for (const auto& rep : r.reports)
            if (rep.code != RBM_STATUS)
                ADD_FAILURE() << "code " << rep.code << " at " << rep.time << " values " << rep.values[0] << " "
                              << rep.values[1];
        // The buffer really runs: blocks are decoded and packets pass through it.
        int64_t max_fill = 0, decoded = 0;
        for (const auto& rep : r.reports) {
            max_fill = std::max<int64_t>(max_fill, rep.values[3]);
            decoded = std::max<int64_t>(decoded, rep.values[1]);
        }
        EXPECT_GT(max_fill, 50 * 1528);
        EXPECT_GT(decoded, 0);
        EXPECT_GT(r.reports.size(), static_cast<size_t>(10 * kFrameT / 20000));
    }
}

TEST(RbmTest, PlpWithoutIssyIsNeverDecoded)
{
    Scenario sc;
    sc.issyi = 0;
    const Result r = RunModel(sc);
    EXPECT_EQ(r.Codes(), std::set<int>{});
    ASSERT_GT(r.reports.size(), 100u);
    for (const auto& rep : r.reports) {
        EXPECT_EQ(rep.values[1], 0);  // nothing decoded
        EXPECT_EQ(rep.values[3], 0);  // nothing in the buffer
    }
}

// One 64K 3/4 256-QAM data PLP (PLP_ID 3) in the tests' frame, its reports kept.
struct RbmOnePlp {
    RbmOnePlp(int ti_length, int frame_interval, int blocks_max)
    {
        p.plp_id = 3;
        p.plp_type = 1;
        p.cod = 3;
        p.mod = 4;
        p.fec_type = 1;
        p.time_il_length = ti_length;
        p.frame_interval = frame_interval;
        p.num_blocks_max = blocks_max;
        c.num_plps = 1;
        c.plps = &p;
        c.opaque = &reports;
        c.report_cb = [](void* o, const rbm_report* r) { static_cast<std::vector<rbm_report>*>(o)->push_back(*r); };
    }
    RbmOnePlp(const RbmOnePlp&) = delete;
    RbmOnePlp& operator=(const RbmOnePlp&) = delete;

    rbm_plp_config p{};
    std::vector<rbm_report> reports;
    rbm_config c = FrameConfig();
};

TEST(RbmTest, BbframesAreReadDuringTheirOwnFrameOnly)
{
    // Two TI blocks of one 64K block each, every second frame. The PLP starts 6000
    // cells before the end of frame 0, so its first TI block completes in frame 1
    // and the second one is loaded there: the caller's BBFRAMEs of frame 0 (since
    // overwritten) must not be read then.
    dvbs2_crc8_once();
    const int kbch_bytes = KbchBits() / 8;
    std::vector<uint8_t> data(2 * static_cast<size_t>(kbch_bytes), 0);
    for (int k = 0; k < 2; ++k) {
        uint8_t* f = data.data() + static_cast<size_t>(k) * kbch_bytes;
        f[0] = 0xF8;  // ISSYI; no data, no user packet
        f[2] = 1520 >> 8;
        f[3] = 1520 & 0xFF;
        f[7] = f[8] = 0xFF;
        f[9] = static_cast<uint8_t>(crc_calc(dvbs2_crc8_engine, f, 9, 0));
    }
    RbmOnePlp m(2, 2, 2);
    sigmd::COwned<dvbt2_rbm_set, &dvbt2_rbm_end> set{dvbt2_rbm_init(&m.c)};
    ASSERT_TRUE(set);
    rbm_plp_frame r{2, static_cast<int32_t>(FrameCells() - 6000), -1, data.data()};
    for (int frame = 0; frame < 3; ++frame) {
        const rbm_frame_info info{frame, 0, 0, 0, &r};
        dvbt2_rbm_frame(set.get(), &info);
        std::fill(data.begin(), data.end(), 0xAA);
        r.bbframes = nullptr;
    }
    std::set<int> codes;
    for (const auto& rep : m.reports)
        codes.insert(rep.code);
    EXPECT_TRUE(codes.count(RBM_CELLS_LATE));  // the PLP does run past frame 0
    EXPECT_FALSE(codes.count(RBM_HEADER_CRC));
}

TEST(RbmTest, FefFollowsTheFrameIndexUpToItsLargestValue)
{
    // FEF after every second frame: frame INT32_MAX (the 2^31st) is followed by
    // one, INT32_MAX - 1 is not. Status every 1000 T shows how far time ran.
    RbmOnePlp m(1, 1, 1);
    m.c.fef_length = 1000000;
    m.c.fef_interval = 2;
    m.c.status_reports = 1;
    m.c.status_period = 1000;
    sigmd::COwned<dvbt2_rbm_set, &dvbt2_rbm_end> set{dvbt2_rbm_init(&m.c)};
    ASSERT_TRUE(set);
    const rbm_plp_frame r{0, 0, -1, nullptr};
    for (int32_t idx : {INT32_MAX - 1, INT32_MAX}) {
        const rbm_frame_info info{idx, 0, 0, 0, &r};
        dvbt2_rbm_frame(set.get(), &info);
    }
    ASSERT_FALSE(m.reports.empty());
    EXPECT_EQ(m.reports.back().time, static_cast<double>((2 * kFrameT + m.c.fef_length - 1) / 1000 * 1000));
}

// The byte offset in a normal-mode frame of the ISSY of the user packet that
// begins k packets after SYNCD (the TTO field is k = 0 after a restart, BUFS 1).
int IssyAt(const Frame& f, int k, int upl_bytes)
{
    const int syncd = f[7] << 8 | f[8];
    return 10 + syncd / 8 + 1 + 187 + k * upl_bytes;
}

// The first interleaving frame's BUFS field made "no ISSY": the first BUFS comes
// one interleaving frame late.
void DropFirstBufs(int index, Frame& f)
{
    if (index == 0)
        f[IssyAt(f, 1, 190)] = f[IssyAt(f, 1, 190) + 1] = 0xFF;
}

TEST(RbmTest, EachReportHasItsCause)
{
    // One change to the consistent sequence per row; the row's codes must appear
    // (a fault usually brings others after it). Frame 20 lies in the third
    // interleaving frame, which frame 16 opens.
    const auto header = [](int index, std::function<void(Frame&)> fn) {
        return [index, fn](int i, Frame& f) {
            if (i == index)
                Patch(f, fn);
        };
    };
    const auto raw = [](int index, int byte, uint8_t x) {
        return [index, byte, x](int i, Frame& f) {
            if (i == index)
                f[byte] ^= x;
        };
    };
    const struct {
        std::set<int> codes;
        const char* what;
        std::function<void(Scenario&)> set;
    } rows[] = {
        {{RBM_DJB_UNDERFLOW}, "output 25% faster than the input", [](Scenario& s) { s.rate_scale = 1.25; }},
        {{RBM_BUFS_UNUSABLE}, "a first BUFS of 20 kbit, late, when the buffer holds a frame of packets",
         [](Scenario& s) {
             s.bufs = 20000;
             s.delay += kFrameT;
             s.change_frame = DropFirstBufs;
         }},
        {{RBM_TTO_PAST}, "a TTO of 1000 T", [](Scenario& s) { s.delay = 1000; }},
        {{RBM_DJB_OVERFLOW}, "a late first BUFS sizing the buffer below the block being decoded",
         [](Scenario& s) {
             s.bufs = 200000;  // 36 slots
             s.change_frame = DropFirstBufs;
         }},
        {{RBM_HEADER_CRC}, "a header CRC error", [&](Scenario& s) { s.change_frame = raw(20, 9, 0x10); }},
        {{RBM_DFL}, "DFL beyond K_bch - 80",
         [&](Scenario& s) {
             s.change_frame = header(20, [](Frame& f) {
                 const int dfl = 8 * static_cast<int>(f.size()) - 79;
                 f[4] = static_cast<uint8_t>(dfl >> 8);
                 f[5] = static_cast<uint8_t>(dfl);
             });
         }},
        {{RBM_SYNCD}, "SYNCD beyond DFL",
         [&](Scenario& s) {
             s.change_frame = header(20, [](Frame& f) {
                 const int v = (f[4] << 8 | f[5]) + 8;
                 f[7] = static_cast<uint8_t>(v >> 8);
                 f[8] = static_cast<uint8_t>(v);
             });
         }},
        {{RBM_UPL}, "UPL 1600",
         [&](Scenario& s) {
             s.change_frame = header(20, [](Frame& f) {
                 f[2] = 1600 >> 8;
                 f[3] = 1600 & 0xFF;
             });
         }},
        {{RBM_BOUNDARY}, "SYNCD one byte late",
         [&](Scenario& s) {
             s.change_frame = header(20, [](Frame& f) {
                 const int v = (f[7] << 8 | f[8]) + 8;
                 f[7] = static_cast<uint8_t>(v >> 8);
                 f[8] = static_cast<uint8_t>(v);
             });
         }},
        {{RBM_TDI_OVERRUN, RBM_TI_BLOCKS_HELD}, "the slower T2-Lite decoder", [](Scenario& s) { s.t2_lite = 1; }},
        {{RBM_CELL_OVERLAP}, "a common PLP over the data PLP's cells", [](Scenario& s) { s.overlap_common = true; }},
        {{RBM_CELLS_LATE}, "the PLP one cell past the frame",
         [](Scenario& s) {
             s.first_cell = FrameCells() - 8 * 8100 + 1;
             s.delay += kFrameT;
         }},
        {{RBM_NO_RATE}, "no rate, and an ISCR that stands still over the first frames",
         [](Scenario& s) {
             s.rate_zero = true;
             s.iscr_step = {1, 1000};
         }},
        {{RBM_ISCR_DEVIATION}, "output 0.1% fast", [](Scenario& s) { s.rate_scale = 1.001; }},
        {{RBM_BUFS_CHANGED}, "another BUFS in the third interleaving frame",
         [](Scenario& s) {
             s.change_frame = [](int i, Frame& f) {
                 if (i == 16)
                     f[IssyAt(f, 1, 190) + 1] ^= 0x10;
             };
         }},
        {{RBM_ISSYI_CHANGED}, "ISSYI cleared in one frame", [&](Scenario& s) { s.change_frame = header(20, [](Frame& f) { f[0] ^= 0x08; }); }},
        {{RBM_MODE_CHANGED}, "one frame in high-efficiency mode", [&](Scenario& s) { s.change_frame = raw(20, 9, 1); }},
        {{RBM_ISSY_SIGNALLING}, "an interleaving frame without blocks",
         [](Scenario& s) {
             s.change_record = [](int frame, rbm_plp_frame& r) {
                 if (frame == 5)
                     r.num_blocks = 0;
             };
         }},
    };
    std::set<int> covered;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Scenario sc;
        row.set(sc);
        const Result r = RunModel(sc);
        const auto codes = r.Codes();
        for (const auto& rep : r.reports) {
            EXPECT_EQ(rep.plp_id, 5);
            EXPECT_EQ(rep.plp_index, row.codes.count(RBM_CELL_OVERLAP) ? 1 : 0);
            const bool frame_level = rep.code == RBM_CELL_OVERLAP || rep.code == RBM_CELLS_LATE;
            const bool common_too = row.codes.count(RBM_CELL_OVERLAP) > 0;  // the only row with a common PLP
            EXPECT_TRUE(frame_level ? rep.which == -1 : rep.which == 0 || (common_too && rep.which == 1)) << rep.which;
            if (rep.code == RBM_CELL_OVERLAP) {
                EXPECT_EQ(rep.values[0], 5);  // the data PLP's cells come first
                EXPECT_EQ(rep.values[1], 1);
            }
        }
        for (int code : row.codes)
            EXPECT_TRUE(codes.count(code)) << code << " not in " << ::testing::PrintToString(codes);
        covered.insert(row.codes.begin(), row.codes.end());
    }
    EXPECT_EQ(covered.size(), 19u);  // every code but the status
}

} // namespace
