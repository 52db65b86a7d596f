/*
 * Sends transport packets through the DVB-C2 modulator, catches its carriers, FEC frames and L1
 * part 2 bits at trace points, and decodes the carriers with one data-slice decoder per slice and
 * no channel in between. SliceRig needs its slices added before Run, and LoopBack then reads what
 * Run captured. The slice decoders hand their FEC frames to OnFecFrame, which files the decoded
 * bytes by PLP in a Received, and ExpectRun compares those with the frames the modulator traced.
 * The last test checks slice setup alone, mostly against layouts it has to refuse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "dvbc2/dvbc2_common.h"
#include "dvbc2/dvbc2_dec.h"
#include "dvbc2/dvbc2_enc.h"
#include "fec/dvb_outer.h"
#include "fec/dvbs2fec_dec.h"
#include "../../support/TsPackets.h"

namespace {

struct SliceModDel {
    void operator()(dvbc2_mod* s) const { dvbc2_modulate_end(s); }
};
struct SliceDecDel {
    void operator()(dvbs2_fec_dec* d) const { dvbs2_fec_decode_end(d); }
};

// Everything a loop-back on ideal carriers needs from the modulator.
struct SliceRig {
    dvbc2_params p;
    std::vector<dvbc2_dslice_params> slices;
    std::vector<std::vector<dvbc2_plp_params>> plps;
    std::map<int, std::vector<std::vector<uint8_t>>> frames;  // per PLP_ID, before scrambling
    std::vector<std::vector<sigmd_cf32>> symbols;
    std::vector<int> frame_starts;  // symbol index of each first preamble symbol
    std::vector<std::vector<uint8_t>> l1;
    std::vector<int> l1_bits;

    SliceRig(int guard, int l1_ti_mode)
    {
        sigmd_mod_default_params(&dvbc2_modulator, &p);
        p.guard_interval = guard;
        p.l1_ti_mode = l1_ti_mode;
        p.centre_mode = 0;
        // The modulated samples are dropped, since the tests read only the traced data.
        p.h.write_cb = [](void*, const void*, int, const void*) {};
        // The callback stores through this address, so the rig has to stay where it was built;
        // that is why copying is deleted below.
        p.trace_opaque = this;
        p.trace_cb = [](void* o, int code, int id, const void* data, int count, int, float, int first) {
            auto* r = static_cast<SliceRig*>(o);
            const auto* b = static_cast<const uint8_t*>(data);
            if (code == 0)
                r->frames[id & 0xFF].emplace_back(b, b + count);
            if (code == 5) {
                // The size before the push is the index the new symbol is about to get, so this
                // has to run ahead of the emplace.
                if (first)
                    r->frame_starts.push_back(static_cast<int>(r->symbols.size()));
                const auto* c = static_cast<const sigmd_cf32*>(data);
                r->symbols.emplace_back(c, c + count);
            }
            if (code == 12) {
                // Whole bytes for count bits plus eight more: 100 bits copy 13 + 8 = 21 bytes, so
                // the traced buffer has to be readable that far.
                r->l1.emplace_back(b, b + (count + 7) / 8 + 8);
                r->l1_bits.push_back(count);
            }
        };
    }
    SliceRig(const SliceRig&) = delete;

    void Slice(int id, int tune, int left, int right, int ti, int type, int he, dvbc2_plp_params q)
    {
        // The PLP pointer stays null here because later calls can still grow the vectors; Run
        // fills it in once they are complete.
        slices.push_back({id, tune, left, right, ti, type, he, 0, 0, 1, nullptr});
        plps.push_back({q});
    }

    // Writes the same 20-packet blocks (3760 bytes) to each stream until frames_wanted + 1 frames
    // have started. The extra start shows that the frames before it are complete, and LoopBack
    // reads only those.
    void Run(int frames_wanted)
    {
        for (size_t i = 0; i < slices.size(); ++i)
            slices[i].plps = plps[i].data();
        p.nb_dslices = static_cast<int>(slices.size());
        p.dslices = slices.data();
        std::unique_ptr<dvbc2_mod, SliceModDel> s(dvbc2_modulate_init(&p));
        ASSERT_TRUE(s);
        const std::vector<uint8_t> ts = kvtest::IndexedPackets(60000);
        const int streams = dvbc2_get_stream_count(&p);
        for (size_t at = 0; at + 188 * 20 <= ts.size() && static_cast<int>(frame_starts.size()) <= frames_wanted;
             at += 188 * 20)
            for (int k = 0; k < streams; ++k)
                dvbc2_modulate_write(s.get(), k, ts.data() + at, 188 * 20);
        ASSERT_GT(static_cast<int>(frame_starts.size()), frames_wanted);
    }
};

dvbc2_plp_params SlicePlp(int id, int fec_type, int modulation, int code_rate, int extra)
{
    dvbc2_plp_params q{};
    q.plp_id = id;
    q.plp_type = 2;
    q.payload_type = 3;
    q.fec_type = fec_type;
    q.modulation = modulation;
    q.code_rate = code_rate;
    q.extra_frames = extra;
    q.psisi_reprocessing = 1;
    return q;
}

struct Received {
    // Keyed by FEC type and code rate, so PLPs with the same code share one decoder, made when its
    // first frame arrives.
    std::map<std::pair<int, int>, std::unique_ptr<dvbs2_fec_dec, SliceDecDel>> decoders;
    std::vector<uint8_t> prbs = std::vector<uint8_t>(7274);
    std::map<int, std::vector<std::vector<uint8_t>>> frames;
    int failed = 0;
};

void OnFecFrame(void* user, int plp_id, int fec_type, int plp_mod, int plp_cod, const sigmd_cf32* cells,
                const float* weights, int count)
{
    auto* r = static_cast<Received*>(user);
    ASSERT_EQ(count, c2_fecframe_cells(fec_type, plp_mod));
    auto& dec = r->decoders[{fec_type, plp_cod}];
    if (!dec)
        dec.reset(dvbs2_fec_decode_init(DVBS2_FEC_SIMD, c2_plp_code(fec_type, plp_cod)));
    ASSERT_TRUE(dec);
    // 7274 bytes are 58192 bits, the largest BCH payload among the DVB-S2 codes. The frame is cut
    // to its own k_bch / 8 bytes after decoding.
    std::vector<uint8_t> frame(7274 + 16);
    const int res = c2_fecframe_decode(frame.data(), nullptr, cells, weights, fec_type, plp_mod, plp_cod, dec.get(),
                                       50, r->prbs.data());
    // A failed frame is counted but still stored below, so the received list keeps its order and
    // length.
    if (res < 0)
        ++r->failed;
    int n;
    const int k_bch = dvbs2_fec_get_sizes(&n, nullptr, c2_plp_code(fec_type, plp_cod));
    frame.resize(static_cast<size_t>(k_bch / 8));
    r->frames[plp_id].push_back(std::move(frame));
}

// Feeds the modulator's data-symbol carriers (ideal channel) through one decoder per
// configured slice, L1 part 2 of each frame re-read at its first data symbol.
void LoopBack(SliceRig& rig, Received& rx, const std::vector<double>& weights)
{
    bb_prbs_generate(rx.prbs.data(), 7274);
    uint16_t* fi[2];
    ASSERT_EQ(dvbc2_build_freq_interleaver(fi, 3408), 0);
    const uint16_t* const fic[2] = {fi[0], fi[1]};
    const int lp = dvbc2_l1_part2_size(nullptr, &rig.p);
    // Amplitude of the captured carriers; dividing by it brings the cells back to the scale that
    // the weights assume.
    const float a = static_cast<float>(rig.p.h.level / std::sqrt(3409.0));
    // Slice positions count in steps of dx carriers. With a guard value of 1, tune 142 and left
    // offset 0, the slice begins at carrier 12 * 142 = 1704. The full-width slices span 12 * 284
    // or 24 * 142 carriers, 3408 either way.
    const int dx = rig.p.guard_interval ? 12 : 24;
    std::vector<std::unique_ptr<c2_dslice>> decoders;
    std::vector<dvbc2_l1_part2> records(rig.l1.size());
    for (size_t f = 0; f < rig.l1.size(); ++f)
        ASSERT_EQ(c2_l1_parse(&records[f], rig.l1[f].data(), rig.l1_bits[f]), 0);
    for (size_t i = 0; i < rig.slices.size(); ++i) {
        decoders.push_back(std::make_unique<c2_dslice>());
        ASSERT_EQ(c2_dslice_setup(decoders.back().get(), &records[0], static_cast<int>(i), rig.p.start_frequency, fic), 0);
    }
    // The last started frame may be cut short, so it is left out. Adding lp to a frame's start
    // skips its preamble symbols.
    for (size_t f = 0; f + 1 < rig.frame_starts.size(); ++f) {
        for (int m = 0; m < 448; ++m) {
            const std::vector<sigmd_cf32>& sym = rig.symbols[static_cast<size_t>(rig.frame_starts[f] + lp + m)];
            for (size_t i = 0; i < decoders.size(); ++i) {
                c2_dslice& ds = *decoders[i];
                if (m == 0) {
                    // The PLP start can change from frame to frame, so the entry has to be this
                    // frame's before the frame start call.
                    ds.entry = records[f].dslices[i];
                    c2_dslice_frame_start(&ds);
                }
                const int first = dx * (rig.slices[i].tune_pos + rig.slices[i].offset_left);
                std::vector<sigmd_cf32> cells(static_cast<size_t>(ds.n));
                for (int j = 0; j < ds.n; ++j)
                    cells[static_cast<size_t>(j)] = {sym[static_cast<size_t>(first + j)].re / a,
                                                     sym[static_cast<size_t>(first + j)].im / a};
                const std::vector<float> w(static_cast<size_t>(ds.n), static_cast<float>(weights[i]));
                c2_dslice_symbol(&ds, cells.data(), w.data(), m, OnFecFrame, &rx);
            }
        }
    }
    // The slice entries were taken from these records, so the arrays are released only after the
    // last symbol.
    for (dvbc2_l1_part2& r : records)
        c2_l1_free_arrays(&r);
    sigmd_free(fi[0]);
    sigmd_free(fi[1]);
}

// The received frames of a PLP are a gap-free run of the sent ones.
void ExpectRun(const std::vector<std::vector<uint8_t>>& sent, const std::vector<std::vector<uint8_t>>& got,
               size_t at_least)
{
    // The search below reads got[0], so at_least has to be 1 or more.
    ASSERT_GE(got.size(), at_least);
    size_t start = 0;
    // Decoding may begin some frames late, so the first received frame sets the alignment and the
    // rest have to follow it one by one.
    while (start < sent.size() && sent[start] != got[0])
        ++start;
    ASSERT_LT(start, sent.size()) << "first received frame was never sent";
    for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_LT(start + k, sent.size());
        ASSERT_TRUE(sent[start + k] == got[k]) << k;
    }
}

// Here a is half the distance between neighbouring points of a unit-energy square QAM with 2^(2 *
// modulation + 2) points, and the result equals 2 / a^2. Modulation 1 (16-QAM) has a^2 = 1/10 and
// gives 20; modulation 3 (256-QAM) has a^2 = 1/170 and gives 340.
double WeightFor(int modulation)
{
    const double a = 1.0 / std::sqrt(2.0 * ((1 << (2 * modulation + 2)) - 1) / 3.0);
    return 8.0 / (4.0 * a * a);
}

TEST(Dvbc2SliceTest, TypeOneSliceFollowsPlpStartAcrossFrames)
{
    struct Case {
        int guard, l1_ti, ti_depth, fec_type, modulation, code_rate;
    };
    // the third with 16-symbol time-interleaving periods
    for (const Case c : {Case{0, 1, 0, 1, 2, 4}, Case{1, 0, 1, 0, 7, 2}, Case{1, 2, 3, 0, 1, 1}}) {
        // Labels the three cases 2, 107 and 301.
        SCOPED_TRACE(c.ti_depth * 100 + c.modulation);
        SliceRig rig(c.guard, c.l1_ti);
        const int tune = c.guard ? 142 : 71;
        rig.Slice(0, tune, -tune, tune, c.ti_depth, 0, 0, SlicePlp(1, c.fec_type, c.modulation, c.code_rate, 0));
        rig.Run(3);
        Received rx;
        LoopBack(rig, rx, {WeightFor(c.modulation)});
        EXPECT_EQ(rx.failed, 0);
        ExpectRun(rig.frames[1], rx.frames[1], 10);
    }
}

TEST(Dvbc2SliceTest, TypeTwoSlicesFindTheirHeadersAndCarryGroupedFrames)
{
    SliceRig rig(1, 0);
    // The slices do not overlap: this one ends at position 142 - 1 = 141 and the next begins at
    // 142.
    rig.Slice(0, 142, -142, -1, 1, 1, 0, SlicePlp(3, 0, 1, 2, 0));  // robust headers, 16-QAM 3/4 16200
    rig.Slice(1, 142, 0, 142, 0, 1, 1, SlicePlp(4, 1, 3, 4, 1));    // high efficiency, 256-QAM 5/6, pairs
    rig.Run(2);
    Received rx;
    LoopBack(rig, rx, {WeightFor(1), WeightFor(3)});
    EXPECT_EQ(rx.failed, 0);
    ExpectRun(rig.frames[3], rx.frames[3], 20);
    ExpectRun(rig.frames[4], rx.frames[4], 4);
}

TEST(Dvbc2SliceTest, SlicesTheWindowCannotHoldAreRefused)
{
    uint16_t* fi[2];
    ASSERT_EQ(dvbc2_build_freq_interleaver(fi, 3408), 0);
    const uint16_t* const fic[2] = {fi[0], fi[1]};
    dvbc2_l1_plp q{};
    struct Case {
        const char* what;
        int tune, left, right, reserved, window_shift;
        int want;
    };
    // Positions are 12 carriers apart here. The accepted slice spans 200 * 12 = 2400 carriers and
    // begins 12 * 42 = 504 above the start, which is less than the 1200 shift of the "beyond the
    // window" case. The widest one spans 510 * 12 = 6120, more than the 3408 of the interleaver.
    // Each refused case departs from the accepted one in a single respect, so a refusal points at
    // its cause.
    const Case cases[] = {
        {"inside", 142, -100, 100, 0, 0, 0},
        {"right offset not above left", 142, 50, 50, 0, 0, -1},
        {"right below left", 142, 50, -50, 0, 0, -1},
        {"beyond the window", 142, -100, 100, 0, 1200, -1},
        {"wider than a block", 300, -255, 255, 0, 0, -1},
        {"reserved tones", 142, -100, 100, 1, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dvbc2_l1_dslice d{};
        d.tune_pos = c.tune;
        d.offset_left = c.left;
        d.offset_right = c.right;
        d.num_plp = 1;
        d.plps = &q;
        dvbc2_l1_part2 rec{};
        rec.start_frequency = 217824;
        rec.c2_bandwidth = 284;
        rec.guard_interval = 1;
        rec.num_dslice = 1;
        rec.dslices = &d;
        rec.reserved_tone = c.reserved;
        c2_dslice ds;
        EXPECT_EQ(c2_dslice_setup(&ds, &rec, 0, 217824 + c.window_shift, fic), c.want);
        EXPECT_EQ(c2_dslice_setup(&ds, &rec, 1, 217824, fic), -1);  // no such slice
    }
    sigmd_free(fi[0]);
    sigmd_free(fi[1]);
}

}  // namespace
