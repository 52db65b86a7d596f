// The DVB-T2 back end on its own: carrier maps, frame structure through the
// diagnostic events, L1 decoding, P1 detection, FEF parts and output forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "Dvbt2BackendHarness.h"
#include "fec/dvbs2fec_dec.h"

using namespace t2test;

namespace {

// The generator is seeded explicitly, so a given seed yields the same bytes on every run and a
// failure can be repeated.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// L1-pre bytes with a valid-looking header; the back end only carries them.
std::vector<uint8_t> l1_pre_bytes(unsigned seed)
{
    // 21 bytes are 168 bits: the 200 bits of L1-pre less its 32-bit CRC, which the frame builder
    // adds.
    auto v = random_bytes(21, seed);
    return v;
}

// Opens a back end for each combination the pattern table admits and compares the number of data
// carriers in its symbol templates with the counts from dvbt2_get_cell_counts. The two have to
// agree, as cells are allocated by count but placed by carrier mark.
TEST(Dvbt2Backend, FreeCarriersMatchCellCountsForEveryAdmittedConfiguration)
{
    int checked = 0;
    for (int miso = 0; miso < 2; ++miso)
        for (int fft = 0; fft < 6; ++fft)
            for (int gi = 0; gi < 7; ++gi)
                for (int pp = 1; pp <= 8; ++pp) {
                    // Bit pp - 1 of the mask admits pilot pattern pp: a mask of 5 would admit
                    // patterns 1 and 3.
                    if (!((dvbt2_allowed_patterns[miso][fft][gi] >> (pp - 1)) & 1))
                        continue;
                    // The extended bandwidth is tried only from FFT code 3 upwards; the smaller
                    // sizes run once, with ext 0.
                    for (int ext = 0; ext < (fft >= 3 ? 2 : 1); ++ext)
                        for (int papr : {0, 2}) {
                            SCOPED_TRACE(::testing::Message() << "fft " << fft << " gi " << gi << " pp " << pp
                                                              << " miso " << miso << " ext " << ext << " papr "
                                                              << papr);
                            Harness h;
                            h.cfg.fft_mode = fft;
                            h.cfg.guard_interval = gi;
                            h.cfg.pilot_pattern = pp;
                            h.cfg.miso = miso;
                            h.cfg.bwt_ext = ext;
                            h.cfg.papr = papr;
                            int c_p2, c_data, n_fc, c_fc;
                            dvbt2_get_cell_counts(&c_p2, &c_data, &n_fc, &c_fc, fft, miso, gi, papr, ext, pp);
                            ASSERT_TRUE(h.open());
                            const dvbt2_mod_state* s = h.s();
                            // Each transmitter has templates of its own, and the data symbols have
                            // one per phase of the scattered pilots, so each of them is counted.
                            for (int tx = 0; tx < s->num_tx; ++tx) {
                                EXPECT_EQ(s->tpl_p2[tx].free_count, c_p2);
                                for (int j = 0; j < s->dy; ++j)
                                    EXPECT_EQ(s->tpl_data[tx][j].free_count, c_data) << "phase " << j;
                                // n_fc is zero when the configuration has no frame-closing symbol;
                                // then there is no count to compare.
                                if (n_fc) {
                                    EXPECT_EQ(s->tpl_fc[tx].free_count, n_fc);
                                }
                            }
                            ++checked;
                        }
                }
    // Without this the test would also pass if the mask table were empty and no configuration had
    // been opened.
    EXPECT_GT(checked, 100);
}

// Each case changes one thing in a configuration that opens, so a refusal can be put down to that
// change alone.
TEST(Dvbt2Backend, OpenRefusesWhatItCannotBuild)
{
    const struct {
        const char* what;
        std::function<void(Harness&)> change;
    } cases[] = {
        {"pattern without data cells", [](Harness& h) { h.cfg.fft_mode = 0, h.cfg.pilot_pattern = 7; }},
        {"L1 larger than its buffer", [](Harness& h) { h.cfg.l1_post_size = 60000; }},
        {"FFT code", [](Harness& h) { h.cfg.fft_mode = 6; }},
        {"64800-bit rate 1/3", [](Harness& h) { h.add_plp(1, 6, 1, 1); }},
        {"negative TI length", [](Harness& h) { h.add_plp(1, 0, 1, 1).time_il_length = -1; }},
        {"PLP blocks beyond their 10 bits", [](Harness& h) { h.add_plp(1, 0, 1, 1).plp_num_blocks_max = 1024; }},
        {"second PLP's blocks beyond their 10 bits, the first built",
         [](Harness& h) {
             h.add_plp(1, 0, 1, 1);
             // The first PLP is valid, so the refusal has to come from looking at the second one
             // as well.
             h.add_plp(1, 0, 1, 1).plp_num_blocks_max = 1024;
         }},
        {"PLP blocks at the int limit, interleaved",
         [](Harness& h) {
             auto& p = h.add_plp(1, 0, 1, 1);
             // Multiplied by the cells per block, this count no longer fits an int, so a size
             // computed in int would overflow before it could be compared with a limit.
             p.time_il_length = 2, p.plp_num_blocks_max = INT32_MAX;
         }},
        {"output format", [](Harness& h) { h.cfg.output_format = 3; }},
        {"L1-post without room for its CRC", [](Harness& h) { h.cfg.l1_post_size = 31; }},
        {"S1 wider than 3 bits", [](Harness& h) { h.cfg.p1_s1 = 8; }},
        {"S2 wider than 4 bits", [](Harness& h) { h.cfg.p1_s2 = 16; }},
        {"auxiliary-stream P wider than 4 bits", [](Harness& h) { h.cfg.txsig_aux = 1, h.cfg.txsig_p = 16; }},
        {"auxiliary-stream M wider than 10 bits", [](Harness& h) { h.cfg.txsig_aux = 1, h.cfg.txsig_m = 1024; }},
    };
    // M = 1023 and P = 15 are the largest values of 10 and 4 bits, so together with the refusals
    // of 1024 and 16 this pins both limits exactly.
    Harness plain;  // the configuration every case changes opens
    plain.cfg.txsig_aux = 1;
    plain.cfg.txsig_m = 1023;
    plain.cfg.txsig_p = 15;
    EXPECT_TRUE(plain.open());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        c.change(h);
        EXPECT_FALSE(h.open());
    }
}

// The data-cell addresses of one frame of RF channel r, in order: each symbol's
// spectrum, frequency de-interleaved, must be its event-8 cells (events come per
// symbol, then per RF channel).
std::vector<cf> frame_data_cells(const Harness& h, int f, int r)
{
    const dvbt2_mod_state* s = h.state.get();
    const int R = s->cfg.num_rf, symbols = s->n_p2 + s->cfg.num_data_symbols;
    const auto sym_events = h.find(DVBT2_EV_SYMBOL_CELLS);
    // An EXPECT, because a function that returns a value cannot use ASSERT. The loop condition
    // below repeats the bound, so too few events shorten the result instead of reading past the
    // end.
    EXPECT_GE(sym_events.size(), static_cast<size_t>((f + 1) * symbols * R));
    const cf* samples = h.out[static_cast<size_t>(r)].data() + static_cast<size_t>(f) * frame_samples(s);
    std::vector<cf> data;
    for (int l = 0; l < symbols && static_cast<size_t>((f * symbols + l) * R + r) < sym_events.size(); ++l) {
        // Events run by frame, then symbol, then RF channel. With R = 2, symbol 3 on RF 1 of frame
        // 0 is event 3 * 2 + 1 = 7.
        const Event& e = *sym_events[static_cast<size_t>((f * symbols + l) * R + r)];
        const int type = dvbt2_symbol_type(s, l);
        EXPECT_EQ(e.count, type == 0 ? s->c_p2 : type == 2 ? s->n_fc : s->c_data);
        const auto car = symbol_carriers(s, samples, l);
        // Type 0 is a P2 symbol, type 2 the frame-closing symbol, and the rest are data symbols,
        // whose templates repeat with period dy. l counts from the first P2 symbol, not from the
        // first data symbol.
        const t2_symbol_template& t = type == 0 ? s->tpl_p2[0] : type == 2 ? s->tpl_fc[0] : s->tpl_data[0][l % s->dy];
        // Even and odd symbols have interleaver tables of their own, chosen by the lowest bit of
        // l.
        const uint16_t* table = (type == 0 ? s->fi_p2 : type == 2 ? s->fi_fc : s->fi_data)[l & 1].get();
        int c = 0;
        float worst = 0;
        // k counts active carriers from s->first and includes k_span itself. The c-th data carrier
        // among them must carry cell table[c], so c advances on data carriers only.
        for (int k = 0; k <= s->k_span; ++k) {
            if (t.mark[k] != T2_CARRIER_DATA)
                continue;
            // The forward FFT makes each cell n times as large, which is divided out before the
            // comparison.
            const cf got = car[static_cast<size_t>(s->first + k)] / static_cast<float>(s->n);
            worst = std::max(worst, std::abs(got - e.cells[table[c]]));
            ++c;
        }
        EXPECT_EQ(c, e.count);
        EXPECT_LT(worst, 1e-4f * s->a) << "symbol " << l << " RF " << r;
        // The L1 cells are split evenly over the P2 symbols and lie at the start of each one. They
        // are skipped, so that address 0 of the result is the first cell after L1.
        const int l1 = type == 0 ? s->nb_l1_cells / s->n_p2 : 0;
        // The frame-closing symbol has n_fc cells, but only the first c_fc of them belong to the
        // data addresses.
        const int active = type == 2 ? s->c_fc : e.count;
        data.insert(data.end(), e.cells.begin() + l1, e.cells.begin() + active);
    }
    // The sum counts the last data symbol as a frame-closing one, so this helper is only for
    // configurations that have such a symbol.
    EXPECT_EQ(data.size(), static_cast<size_t>(s->n_p2 * s->c_p2 - s->nb_l1_cells +
                                               (s->cfg.num_data_symbols - 1) * s->c_data + s->c_fc));
    return data;
}

// A 2K frame with a type-1 PLP, a type-2 PLP in sub-slices, bias-balancing cells and
// dummy cells: every symbol's spectrum, frequency de-interleaved, is its event-8 cells,
// and every PLP cell sits at its allocated address.
TEST(Dvbt2Backend, FrameStructureFollowsTheAllocation)
{
    Harness h;
    h.cfg.fft_mode = 1;
    h.cfg.guard_interval = 4;
    h.cfg.pilot_pattern = 2;  // 2K 1/8 PP2 has a frame-closing symbol
    h.cfg.num_data_symbols = 12;
    h.cfg.num_sub_slices = 3;
    h.cfg.l1_post_size = 700;
    auto& p0 = h.add_plp(2, 0, 0, 1);  // 4050 cells
    p0.plp_type = 1;
    auto& p1 = h.add_plp(1, 2, 0, 1);  // 8100 cells in 3 sub-slices
    p1.plp_type = 2;
    // The 8100 cells make three pieces of 2700. From start1 = 6000 at this interval they occupy
    // 6000 to 8699, 10000 to 12699 and 14000 to 16699.
    h.subslice_interval = 4000;
    h.keep_event = [](int code) { return code == DVBT2_EV_SYMBOL_CELLS || code == DVBT2_EV_TI_FRAME; };
    ASSERT_TRUE(h.open());
    const dvbt2_mod_state* s = h.s();
    const auto pre = l1_pre_bytes(1);
    const auto post = random_bytes(100, 2);
    const auto bb = random_bytes(2 * 2048, 3);
    const int start0 = 500, start1 = 6000, bias = 6;
    // Two frames, so that the second shows which sequences start again and that positions do not
    // depend on the frame index.
    for (int f = 0; f < 2; ++f)
        h.frame(f, {1, 1}, {start0, start1}, pre.data(), post.data(),
                [&](int plp, int) { return bb.data() + 2048 * plp; }, bias);

    const int fs = frame_samples(s);
    ASSERT_EQ(h.out[0].size(), static_cast<size_t>(2 * fs));
    const auto sym_events = h.find(DVBT2_EV_SYMBOL_CELLS);
    const int symbols = s->n_p2 + s->cfg.num_data_symbols;
    ASSERT_EQ(sym_events.size(), static_cast<size_t>(2 * symbols));
    const auto ti = h.find(DVBT2_EV_TI_FRAME);
    ASSERT_EQ(ti.size(), 4u);  // two PLPs, two frames

    for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        const auto data = frame_data_cells(h, f, 0);
        // The end of the last sub-slice, 16700, must lie inside the frame before the loops below
        // index up to it.
        ASSERT_GE(data.size(), static_cast<size_t>(start1 + 2 * 4000 + 2700));
        // PLP cells where the allocation says, from the interleaving-frame memory
        const cf* mem0 = ti[static_cast<size_t>(2 * f)]->cells.data();
        // Each frame raises one event per PLP in the order frame() feeds them, so frame f owns
        // events 2f and 2f + 1.
        const cf* mem1 = ti[static_cast<size_t>(2 * f + 1)]->cells.data();
        // Compared for exact equality: allocation moves the cells but does no arithmetic on them.
        for (int i = 0; i < 4050; ++i)
            ASSERT_EQ(data[static_cast<size_t>(start0 + i)], mem0[i]) << i;
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 2700; ++i)
                ASSERT_EQ(data[static_cast<size_t>(start1 + j * 4000 + i)], mem1[j * 2700 + i]) << j << " " << i;
        // bias-balancing cells: right after the L1 cells, at most A, cancelling the L1 bias
        cf l1_sum = 0;
        for (int i = 0; i < s->nb_l1_cells; ++i)
            l1_sum += cf(s->rf[0].l1_cells[i].re, s->rf[0].l1_cells[i].im);
        for (int i = 0; i < bias; ++i)
            EXPECT_LE(std::abs(data[static_cast<size_t>(i)]), s->a * 1.0001f);
        // Cells of magnitude at most A can cancel the L1 sum only while it is below bias * n_p2 *
        // A. Above that, only the magnitude limit checked before applies.
        if (std::abs(l1_sum) < bias * s->n_p2 * s->a) {
            EXPECT_LT(std::abs(l1_sum + static_cast<float>(bias * s->n_p2) * data[0]), 1e-3f * s->a);
        }
        // dummy cells: BPSK of the scrambler sequence from its start, every frame
        int u = 0;
        // u is not reset between the two gaps. The first gap, addresses 6 to 499, uses bits 0 to
        // 493, and the second goes on with bit 494 at address 4550.
        for (size_t i = bias; i < static_cast<size_t>(start0); ++i, ++u)
            ASSERT_EQ(data[i], cf(dvbt2_scrambler_bit(u) ? -s->a : s->a, 0.0f)) << i;
        for (size_t i = start0 + 4050; i < static_cast<size_t>(start1); ++i, ++u)
            ASSERT_EQ(data[i], cf(dvbt2_scrambler_bit(u) ? -s->a : s->a, 0.0f)) << i;
    }
}

// Cell and time interleaving of one interleaving frame: the FEC blocks split over the TI
// blocks as evenly as they go (the later ones one larger), each TI block a matrix of
// N_cells/5 rows with five columns per FEC block, read row by row; without time
// interleaving every FEC block is its own TI block. The Q delay of a rotated PLP hands
// the last cell's Q component to cell 0.
TEST(Dvbt2Backend, TimeInterleavingFramesHoldTheirTiBlocks)
{
    // split lists the FEC blocks in each TI block: 7 blocks over 3 TI blocks give 2, 2 and 3. A TI
    // length of 0 means no time interleaving.
    const struct {
        int ti_length, blocks;
        std::vector<int> split;
    } cases[] = {{3, 7, {2, 2, 3}}, {0, 3, {1, 1, 1}}, {2, 4, {2, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "TI length " << c.ti_length << " blocks " << c.blocks);
        Harness h;
        // 16200 coded bits at 4 bits per cell make the 4050 cells.
        auto& plp = h.add_plp(2, 0, 0, 9);  // 16-QAM, 4050 cells
        plp.rotation = 1;
        plp.time_il_length = c.ti_length;
        h.keep_event = [](int code) {
            return code == DVBT2_EV_FEC_CELLS || code == DVBT2_EV_FEC_CELLS_DELAYED || code == DVBT2_EV_TI_FRAME;
        };
        ASSERT_TRUE(h.open());
        dvbt2_mod_state* s = h.s();
        const auto pre = l1_pre_bytes(9);
        const auto post = random_bytes(100, 10);
        const auto bb = random_bytes(static_cast<size_t>(c.blocks) * 1000, 11);
        dvbt2_mod_plp_frame pf = {c.blocks, 0};
        dvbt2_mod_frame_params fp{};
        fp.plp_frames = &pf;
        fp.l1_pre = pre.data();
        fp.l1_post = post.data();
        // The steps are called directly and no frame is generated: the mapping, delay and TI
        // events are all raised while the BBFRAMEs are taken in.
        dvbt2_mod_set_frame_params(s, &fp);
        for (int b = 0; b < c.blocks; ++b)
            dvbt2_mod_bbframe_to_cells(s, 0, bb.data() + 1000 * b);
        const auto mapped = h.find(DVBT2_EV_FEC_CELLS);
        const auto delayed = h.find(DVBT2_EV_FEC_CELLS_DELAYED);
        const auto ti = h.find(DVBT2_EV_TI_FRAME);
        ASSERT_EQ(mapped.size(), static_cast<size_t>(c.blocks));
        ASSERT_EQ(delayed.size(), static_cast<size_t>(c.blocks));
        // One event covers the whole interleaving frame, with its TI blocks one after another in
        // the same array.
        ASSERT_EQ(ti.size(), 1u);
        const int n = 4050, rows = n / 5;
        ASSERT_EQ(ti[0]->count, c.blocks * n);

        // The expected positions are rebuilt from the base permutation and a cyclic shift per FEC
        // block. Three shifts are enough because no TI block in the cases holds more than three
        // FEC blocks.
        std::vector<uint16_t> l0(n), shift(3);
        build_cell_interleaver_perm(l0.data(), n);
        build_bitrev_sequence(shift.data(), n, 3);
        int block = 0, start = 0;
        for (const int fec : c.split) {
            // k restarts in each TI block, and the shift with it, while block keeps counting
            // through the frame to find the right events.
            for (int k = 0; k < fec; ++k, ++block) {
                const auto& x = mapped[static_cast<size_t>(block)]->cells;
                const auto& y = delayed[static_cast<size_t>(block)]->cells;
                for (int q = 0; q < n; ++q) {
                    ASSERT_EQ(y[static_cast<size_t>(q)].real(), x[static_cast<size_t>(q)].real());
                    // The real part stays and the imaginary part comes from the cell before: cell
                    // 1 takes that of cell 0, and cell 0 that of cell 4049.
                    ASSERT_EQ(y[static_cast<size_t>(q)].imag(), x[static_cast<size_t>((q + n - 1) % n)].imag()) << q;
                    const int pos = (l0[static_cast<size_t>(q)] + shift[static_cast<size_t>(k)]) % n;
                    // The column-wise position becomes a row-wise one. With 2 FEC blocks, k = 1
                    // and pos = 811, the cell is in row 1 and column 1 of its block, so it goes to
                    // 1 * 10 + 5 + 1 = 16. Without time interleaving the permuted position is
                    // final.
                    const int at = c.ti_length ? (pos % rows) * 5 * fec + 5 * k + pos / rows : pos;
                    ASSERT_EQ(ti[0]->cells[static_cast<size_t>(start + at)], y[static_cast<size_t>(q)])
                        << "block " << block << " cell " << q;
                }
            }
            start += fec * n;
        }
    }
}

// A frame asking for more FEC blocks than the PLP was opened for fills the memory the
// PLP has and no more (the sanitizer build sees any write past it).
TEST(Dvbt2Backend, BlocksBeyondTheConfiguredMaximumStayInsideThePlpMemory)
{
    // Run without and with time interleaving, as the blocks take different paths into the PLP
    // memory.
    for (int ti_length : {0, 2}) {
        SCOPED_TRACE(ti_length);
        Harness h;
        h.add_plp(1, 0, 0, 2).time_il_length = ti_length;  // QPSK, 8100 cells, at most 2 blocks
        h.keep_event = [](int code) { return code == DVBT2_EV_TI_FRAME; };
        ASSERT_TRUE(h.open());
        const auto pre = l1_pre_bytes(12);
        const auto post = random_bytes(100, 13);
        const auto bb = random_bytes(1000, 14);
        // Five blocks are announced and five BBFRAMEs are fed, so the limit of two has to hold
        // both in the allocation and for each surplus block that is handed in.
        h.frame(0, {5}, {0}, pre.data(), post.data(), [&](int, int) { return bb.data(); });
        const auto ti = h.find(DVBT2_EV_TI_FRAME);
        ASSERT_FALSE(ti.empty());
        // Each event may report only the two blocks there is room for, 16200 cells.
        for (const Event* e : ti)
            EXPECT_EQ(e->count, 2 * 8100);
    }
}

// Time-frequency slicing over two RF channels: a common PLP on both, a type-1 PLP on
// the channel of its frame, a type-2 PLP whose pieces alternate between the channels
// with a last sub-slice that wraps to the start of the type-2 region, and an
// auxiliary stream; every other cell is a dummy cell.
TEST(Dvbt2Backend, TimeFrequencySlicingPlacesEveryPieceOnce)
{
    Harness h;
    h.cfg.fft_mode = 1;
    h.cfg.guard_interval = 4;
    h.cfg.pilot_pattern = 2;
    h.cfg.num_data_symbols = 14;
    h.cfg.num_rf = 2;
    h.cfg.num_sub_slices = 2;
    h.cfg.txsig_aux = 1;
    h.cfg.txsig_m = 1;
    h.cfg.txsig_p = 2;  // 33 cells, signature windows of 4 in a period of 24
    h.cfg.txsig_q = 1;
    h.add_plp(2, 0, 0, 1).plp_type = 0;  // common, 4050 cells
    h.add_plp(2, 0, 0, 1).plp_type = 1;  // 4050 cells, RF of the frame
    // The piece length follows from 8100 cells divided by 2 RF channels times 2 sub-slices.
    h.add_plp(1, 2, 0, 1).plp_type = 2;  // 8100 cells: w = 2025
    h.subslice_interval = 3000;
    h.type2_start = 8300;  // type-2 region [8300, 14300)
    h.aux_start = 14400;
    h.keep_event = [](int code) { return code == DVBT2_EV_SYMBOL_CELLS || code == DVBT2_EV_TI_FRAME; };
    ASSERT_TRUE(h.open());
    const dvbt2_mod_state* s = h.s();
    ASSERT_EQ(s->num_outputs, 2);
    const auto pre = l1_pre_bytes(4);
    const auto post = random_bytes(100, 5);
    const auto bb = random_bytes(3 * 2048, 6);
    // type-2 pieces by rotation: {rotation, first address, end, first memory cell}; the
    // piece of rotation 1 past the region's end comes first, at the region's start
    const struct {
        // Rotation 1 is half an interval later: 8800 + 1500 = 10300, and 13300 for the second
        // sub-slice. That piece would end at 15325, which is 1025 past the region, so 1025 cells
        // go to 8300 instead. Memory is taken in address order, which is why the wrapped part
        // holds the first 1025 cells and the piece at 13300 the last 1000.
        int rho, start, end, mem;
    } type2[] = {
        {1, 8300, 9325, 0},     {0, 8800, 10825, 1025},  {1, 10300, 12325, 3050},
        {0, 11800, 13825, 5075}, {1, 13300, 14300, 7100},
    };
    for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(::testing::Message() << "frame " << f);
        h.rf_shift = f;  // rotation 1 on RF 1, then on RF 0
        h.aux_frame = 3 + f;
        h.frame(f, {1, 1, 1}, {50, 4200, 8800}, pre.data(), post.data(),
                [&](int plp, int) { return bb.data() + 2048 * plp; });
        // Looked up again in each frame, since new events may have moved the stored ones.
        const auto ti = h.find(DVBT2_EV_TI_FRAME);
        ASSERT_EQ(ti.size(), static_cast<size_t>(3 * (f + 1)));
        const cf* common = ti[static_cast<size_t>(3 * f)]->cells.data();
        const cf* type1 = ti[static_cast<size_t>(3 * f + 1)]->cells.data();
        const cf* mem2 = ti[static_cast<size_t>(3 * f + 2)]->cells.data();
        for (int r = 0; r < 2; ++r) {
            SCOPED_TRACE(::testing::Message() << "RF " << r);
            const auto data = frame_data_cells(h, f, r);
            ASSERT_GE(data.size(), 14500u);
            // Marks the cells already explained. Whatever is still unmarked at the end has to be a
            // dummy cell, so a stray or misplaced piece shows up there.
            std::vector<char> used(data.size(), 0);
            auto expect_run = [&](int start, const cf* mem, int n) {
                for (int i = 0; i < n; ++i) {
                    ASSERT_EQ(data[static_cast<size_t>(start + i)], mem[i]) << start + i;
                    used[static_cast<size_t>(start + i)] = 1;
                }
            };
            expect_run(50, common, 4050);
            // In these two frames the type-1 PLP is on the RF channel with the frame's own number.
            // The other channel has dummy cells at the same addresses.
            if (r == f)
                expect_run(4200, type1, 4050);
            for (const auto& p : type2)
                if ((p.rho + f) % 2 == r)
                    expect_run(p.start, mem2 + p.mem, p.end - p.start);

            // auxiliary stream: references every 4th cell, signature cells in their
            // windows, signs from the scrambler sequence, the power of 33 ordinary cells
            const int aux_len = 33, u0 = (3 + f) * aux_len;
            double power = 0;
            int signature = 0;
            for (int i = 0; i < aux_len; ++i) {
                const cf x = data[static_cast<size_t>(14400 + i)];
                used[static_cast<size_t>(14400 + i)] = 1;
                power += std::norm(x);
                ASSERT_EQ(x.imag(), 0.0f);
                if (x.real() != 0.0f) {
                    // The sign depends on the position, not on how many cells are switched on:
                    // cell i uses bit u0 + i even when cells before it are zero.
                    EXPECT_EQ(x.real() < 0, dvbt2_scrambler_bit(u0 + i) != 0) << i;
                }
                // Cells 0, 4, up to 32 are nine references, which leaves 24 signature positions
                // among the 33.
                if (i % 4 == 0) {
                    EXPECT_GT(std::fabs(x.real()), 0.0f) << i;
                } else if (x.real() != 0.0f) {
                    // 1.1547 is the square root of 4/3. Four signature cells then carry 5.33 A^2,
                    // and the nine references have to supply the other 27.67 A^2 of the total of
                    // 33 A^2.
                    EXPECT_NEAR(std::fabs(x.real()), s->a * 1.1547005f, 1e-5f * s->a) << i;
                    ++signature;
                }
            }
            EXPECT_NEAR(power, aux_len * s->a * s->a, 1e-4 * s->a * s->a);
            EXPECT_EQ(signature, 4);  // one window of the 24 signature positions

            // the rest: dummy cells, the sequence from its start
            int u = 0;
            // u advances only on dummy cells and starts at 0 for each RF channel and frame, so the
            // sequence runs across the gaps between the pieces.
            for (size_t i = 0; i < data.size(); ++i)
                if (!used[i]) {
                    ASSERT_EQ(data[i], cf(dvbt2_scrambler_bit(u) ? -s->a : s->a, 0.0f)) << i;
                    ++u;
                }
        }
    }
}

// Soft bits of the L1 cells, the punctured bits as erasures and the shortened bits as
// known zeros, decoded by the S2 decoder.
std::vector<uint8_t> decode_l1_block(const uint8_t* bits, int k_sig, int n_punc, int code, int modulation,
                                     int flips, unsigned seed)
{
    const ldpc_code* c = &dvbs2_ldpc_codes[code];
    int k_bytes = 0;
    const int k_bch = dvbs2_fec_get_sizes(nullptr, &k_bytes, c);
    // The LDPC information is handled in groups of 360 bits: 9 groups for the rate 1/4 code and 20
    // for rate 1/2. The last 168 of these bits are BCH parity, so the last group has only 192
    // positions for signalling.
    const int k_ldpc = 8 * k_bytes, q = c->q, groups = k_ldpc / 360;
    // which BCH information positions carry the signalling bits, in order
    std::vector<int> pos;
    // L1-pre has no shortening order: its 200 bits take the first branch below, the only one that
    // works without a table. For L1-post, BPSK and QPSK share the first table.
    const uint8_t* order = code == DVBS2_RATE_1_2_SHORT
                               ? dvbt2_l1_post_shortening[modulation == 3 ? 2 : modulation == 2 ? 1 : 0]
                               : nullptr;
    const int n_pad = (k_bch - k_sig) / 360;
    // With so few bits a single group carries everything: the last one in the shortening order, or
    // group 0 if there is no order.
    if (k_sig <= 360 || n_pad == groups - 1) {
        const int g = order ? order[groups - 1] : 0;
        for (int i = 0; i < k_sig; ++i)
            pos.push_back(360 * g + i);
    } else {
        std::vector<int> size(static_cast<size_t>(groups), 360);
        size.back() = k_bch - 360 * (groups - 1);
        for (int i = 0; i < n_pad; ++i)
            size[order[i]] = 0;
        // Takes off what whole groups left over. For k_sig = 3000 at rate 1/2, 4032 bits are
        // shortened: 11 groups, then 72 bits from the end of the twelfth, which keeps 288.
        size[order[n_pad]] -= k_bch - k_sig - 360 * n_pad;
        // The last group counts as 360 above though it has 192 positions. If it is among the
        // shortened ones, its size can go negative or 168 positions too many remain, hence the
        // floor at zero and the cap at k_sig.
        for (int g = 0; g < groups; ++g)
            for (int i = 0; i < std::max(0, size[static_cast<size_t>(g)]) && static_cast<int>(pos.size()) < k_sig; ++i)
                pos.push_back(360 * g + i);
    }
    // A soft value of 0 says nothing about the bit. Parity that is not overwritten further down
    // stays that way, which is how the punctured bits become erasures.
    std::vector<int8_t> soft(16200, 0);
    for (int i = 0; i < k_ldpc; ++i)
        soft[static_cast<size_t>(i)] = 127;  // shortened: known zero
    std::mt19937 rng(seed);
    std::vector<int> llr;
    // Bits actually sent: signalling, 168 of BCH parity and the LDPC parity less the punctured
    // part. For L1-pre this is 200 + 168 + 12960 - 11488 = 1840.
    const int total = k_sig + 168 + 360 * q - n_punc;
    // Positive values stand for 0, in line with the +127 given to the shortened bits.
    for (int i = 0; i < total; ++i)
        llr.push_back(bit_at(bits, i) ? -8 : 8);
    // Turns over randomly drawn signs so that the decoder has errors to correct. A position drawn
    // twice is restored, so flips is an upper limit on the errors.
    for (int f = 0; f < flips; ++f)
        llr[rng() % llr.size()] *= -1;
    for (int i = 0; i < k_sig; ++i)
        soft[static_cast<size_t>(pos[static_cast<size_t>(i)])] = static_cast<int8_t>(llr[static_cast<size_t>(i)]);
    // The BCH parity directly follows the full information part, at k_bch, wherever the signalling
    // bits were placed.
    for (int i = 0; i < 168; ++i)
        soft[static_cast<size_t>(k_bch + i)] = static_cast<int8_t>(llr[static_cast<size_t>(k_sig + i)]);
    const uint8_t* punc_order = code == DVBS2_RATE_1_2_SHORT
                                    ? dvbt2_l1_post_puncturing[modulation == 3 ? 2 : modulation == 2 ? 1 : 0]
                                    : dvbt2_l1_pre_puncturing;
    // Number of punctured bits in each of the q parity groups. For L1-pre, 11488 bits are 31 whole
    // groups and 328 bits of the next one in the order.
    std::vector<int> punctured(static_cast<size_t>(q), 0);
    for (int i = 0; i < n_punc / 360; ++i)
        punctured[punc_order[i]] = 360;
    // When all q groups are punctured in full there is no next group, and the order table must not
    // be read beyond its last entry.
    if (n_punc / 360 < q)
        punctured[punc_order[n_punc / 360]] = n_punc % 360;
    int at = k_sig + 168;
    // Parity bit q * r + j belongs to group j, and a group loses its lowest values of r first. The
    // bits that remain arrive in codeword order, so a running index is enough to assign them.
    for (int r = 0; r < 360; ++r)
        for (int j = 0; j < q; ++j)
            if (r >= punctured[static_cast<size_t>(j)])
                soft[static_cast<size_t>(k_ldpc + q * r + j)] = static_cast<int8_t>(llr[static_cast<size_t>(at++)]);
    // Fails if the puncturing counts and the number of bits sent do not belong together.
    EXPECT_EQ(at, total);
    sigmd::COwned<dvbs2_fec_dec, &dvbs2_fec_decode_end> dec(dvbs2_fec_decode_init(DVBS2_FEC_SIMD, c));
    std::vector<uint8_t> out(static_cast<size_t>(k_ldpc / 8) + 8, 0);
    int iterations = 0;
    EXPECT_GE(dvbs2_fec_decode(dec.get(), out.data(), &iterations, soft.data(), 50, 0), 0);
    std::vector<uint8_t> info(static_cast<size_t>(k_sig + 7) / 8, 0);
    // Collects the decoded bits from the same positions, which undoes the shortening.
    for (int i = 0; i < k_sig; ++i)
        bit_set(info.data(), i, bit_at(out.data(), pos[static_cast<size_t>(i)]));
    return info;
}

TEST(Dvbt2Backend, L1CellsDecodeToTheGivenBits)
{
    const struct {
        int l1_mod, post_size, fft, scrambled;
    } cases[] = {
        {0, 400, 1, 0},    {1, 1500, 3, 1},    {1, 7032, 5, 0},   {2, 7032, 4, 0},  {3, 9000, 2, 1},
        {2, 20000, 5, 1},  {2, 14065, 5, 0},   {2, 10000, 3, 1},  {3, 20000, 5, 0},
    };
    // Recorded to make sure at the end that the larger cases really did split into several FEC
    // blocks.
    int most_blocks[4] = {0, 0, 0, 0};  // per L1 modulation
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "l1_mod " << c.l1_mod << " size " << c.post_size << " fft " << c.fft);
        Harness h;
        h.cfg.fft_mode = c.fft;
        h.cfg.l1_mod = c.l1_mod;
        h.cfg.l1_post_size = c.post_size;
        h.cfg.l1_post_scrambled = c.scrambled;
        h.cfg.num_data_symbols = 4;
        h.keep_event = [](int code) { return code == DVBT2_EV_L1PRE_CELLS || code == DVBT2_EV_L1POST_CELLS; };
        ASSERT_TRUE(h.open());
        const dvbt2_mod_state* s = h.s();
        const auto pre = l1_pre_bytes(7);
        auto post = random_bytes(static_cast<size_t>(c.post_size + 7) / 8, 8);
        // There are no PLPs, so the block callback is never called and may return null.
        h.frame(0, {}, {}, pre.data(), post.data(), [](int, int) { return nullptr; });
        const auto pre_ev = h.find(DVBT2_EV_L1PRE_CELLS);
        const auto post_ev = h.find(DVBT2_EV_L1POST_CELLS);
        ASSERT_EQ(pre_ev.size(), 1u);
        ASSERT_EQ(pre_ev[0]->count, 1840);
        const dvbt2_l1_post_fec& f = s->l1_fec;
        // Bits per cell: 1 for BPSK, then 2, 4 and 6.
        const int eta = c.l1_mod == 0 ? 1 : 2 * c.l1_mod;
        ASSERT_EQ(post_ev[0]->count, f.blocks * f.n_post / eta);
        most_blocks[c.l1_mod] = std::max(most_blocks[c.l1_mod], f.blocks);
        EXPECT_EQ(s->nb_l1_cells, 1840 + f.blocks * f.n_post / eta);

        // L1-pre: the 200 bits, the RF index and CRC the frame builder wrote included
        std::vector<uint8_t> pre_bits(240, 0);
        for (int i = 0; i < 1840; ++i)
            bit_set(pre_bits.data(), i, pre_ev[0]->cells[static_cast<size_t>(i)].real() < 0);
        const auto pre_info = decode_l1_block(pre_bits.data(), 200, 11488, DVBS2_RATE_1_4_SHORT, 0, 30, 1);
        // Only the first 19 bytes have to come back unchanged. The RF index and the CRC written by
        // the frame builder lie after them.
        EXPECT_EQ(0, std::memcmp(pre_info.data(), pre.data(), 19));
        // A CRC taken over data followed by its own CRC comes out as zero, so one call checks
        // both.
        EXPECT_EQ(crc32_bits(pre_info.data(), 200), 0u);

        // L1-post: every block, descrambled, with the CRC the frame builder appended
        std::vector<uint8_t> got(static_cast<size_t>(f.blocks * f.k_sig + 7) / 8 + 8, 0);
        for (int b = 0; b < f.blocks; ++b) {
            const auto bits = l1_post_block_bits(post_ev[0]->cells.data() + b * f.n_post / eta, f.n_post,
                                                 c.l1_mod, s->a);
            auto info = decode_l1_block(bits.data(), f.k_sig, f.n_punc, DVBS2_RATE_1_2_SHORT, c.l1_mod, 20,
                                        static_cast<unsigned>(b));
            // Each block is descrambled from the start of the sequence, not from where the block
            // before it ended.
            if (c.scrambled)
                bytes_xor(info.data(), info.data(), dvbt2_scrambler_table, static_cast<int>(info.size()));
            // k_sig need not be a multiple of 8, so the blocks are joined bit by bit and not by
            // bytes.
            bit_copy(got.data(), info.data(), b * f.k_sig, 0, f.k_sig);
        }
        EXPECT_EQ(crc32_bits(got.data(), c.post_size), 0u);
        // The last 32 bits of post_size are the CRC that replaced the caller's bits, so they are
        // not compared with the input.
        for (int i = 0; i < c.post_size - 32; ++i)
            ASSERT_EQ(bit_at(got.data(), i), bit_at(post.data(), i)) << i;
        for (int i = c.post_size; i < f.blocks * f.k_sig; ++i)
            ASSERT_EQ(bit_at(got.data(), i), 0) << "padding bit " << i;
    }
    // the QAM cases span several blocks
    EXPECT_GT(std::min(most_blocks[2], most_blocks[3]), 1);
}

TEST(Dvbt2Backend, L1AceMovesOnlyOuterCellsAndStopsWhenBiasCellsSuffice)
{
    // Without bias cells the extension has to reduce the L1 bias itself. With 2000 the bias cells
    // can do it alone, and not one cell may move.
    for (int bias : {0, 2000}) {
        SCOPED_TRACE(bias);
        Harness h;
        h.cfg.l1_mod = 1;
        h.cfg.l1_post_size = 3000;
        h.cfg.l1_ace = 1;
        h.cfg.l1_ace_max = 0.3f;
        h.cfg.fft_mode = 5;
        h.cfg.num_data_symbols = 2;
        h.keep_event = [](int code) { return code == DVBT2_EV_L1PRE_CELLS || code == DVBT2_EV_L1POST_CELLS; };
        ASSERT_TRUE(h.open());
        const auto pre = l1_pre_bytes(3);
        const auto post = random_bytes(400, 4);
        h.frame(0, {}, {}, pre.data(), post.data(), [](int, int) { return nullptr; }, bias);
        const dvbt2_mod_state* s = h.s();
        // Coordinate magnitude of an L1-post QPSK point; an L1-pre BPSK cell has A on the real
        // axis.
        const float q = s->qam[0][0].re;
        int moved = 0;
        for (const Event* e : {h.find(DVBT2_EV_L1PRE_CELLS)[0], h.find(DVBT2_EV_L1POST_CELLS)[0]})
            for (const cf& x : e->cells) {
                const float p = e->code == DVBT2_EV_L1PRE_CELLS ? s->a : q;
                // A BPSK cell has no second coordinate to test. The nominal value takes its place,
                // so the second pass neither fails nor counts as moved; the imaginary part is
                // checked separately below.
                for (float v : {x.real(), e->code == DVBT2_EV_L1PRE_CELLS ? p : x.imag()}) {
                    const float m = std::fabs(v);
                    // Either the nominal magnitude or a larger one, by at most l1_ace_max = 0.3 A.
                    // A coordinate that moved inwards fails.
                    EXPECT_TRUE(std::fabs(m - p) < 1e-6f * s->a || (m > p && m <= p + 0.3f * s->a * 1.0001f));
                    moved += m > p + 1e-6f * s->a;
                }
                if (e->code == DVBT2_EV_L1PRE_CELLS) {
                    EXPECT_EQ(x.imag(), 0.0f);
                }
            }
        if (bias) {
            EXPECT_EQ(moved, 0);
        } else {
            EXPECT_GT(moved, 0);
        }
    }
}

// ACE may push a cell outwards only along an axis where its constellation has no point
// further out: the flags must follow the cells through the frequency interleaver.
TEST(Dvbt2Backend, AceMovesOnlyOuterCoordinatesOutward)
{
    Harness h;
    h.cfg.papr = 1;
    h.cfg.ace_enable = 1;
    h.cfg.ace_clip = 1.2f;
    h.cfg.ace_gain = 2;
    h.cfg.ace_ext = 1.4f;  // largest coordinate, in units of A
    h.cfg.ace_oversampling = 2;
    h.cfg.l1_mod = 1;
    h.add_plp(2, 0, 0, 1);             // 16-QAM: outer coordinates only
    h.add_plp(1, 0, 0, 1).rotation = 1;  // rotated: never moved
    h.keep_event = [](int code) { return code == DVBT2_EV_CARRIERS || code == DVBT2_EV_CARRIERS_ACE; };
    ASSERT_TRUE(h.open());
    const dvbt2_mod_state* s = h.s();
    const auto pre = l1_pre_bytes(2);
    const auto post = random_bytes(100, 3);
    const auto bb = random_bytes(2 * 2048, 4);
    h.frame(0, {1, 1}, {300, 5000}, pre.data(), post.data(), [&](int plp, int) { return bb.data() + 2048 * plp; });
    // Both events come once per symbol in the same order, so entry l of one list belongs to entry
    // l of the other.
    const auto before = h.find(DVBT2_EV_CARRIERS), after = h.find(DVBT2_EV_CARRIERS_ACE);
    const int symbols = s->n_p2 + s->cfg.num_data_symbols;
    ASSERT_EQ(before.size(), static_cast<size_t>(symbols));
    ASSERT_EQ(after.size(), before.size());
    const float a = s->a, eps = 1e-4f * a;
    // BPSK (dummy cells, L1-pre), QPSK (L1-post) and the outer 16-QAM coordinate
    const float outer_re[] = {a, a / std::sqrt(2.0f), 3 * a / std::sqrt(10.0f)};
    // A is absent here because the BPSK cells have nothing on the imaginary axis that could be
    // extended.
    const float outer_im[] = {a / std::sqrt(2.0f), 3 * a / std::sqrt(10.0f)};
    // Cells are recognised by their coordinate value, since the event carries carriers only and
    // does not say which PLP a cell came from.
    auto outer = [&](float v, const auto& set) {
        return std::any_of(std::begin(set), std::end(set), [&](float m) { return std::fabs(std::fabs(v) - m) < eps; });
    };
    // A permitted move keeps the sign, increases the magnitude and ends at 1.4 A or below. Any
    // other coordinate has to stay within eps.
    auto moved_ok = [&](float x, float y, bool allowed) {
        if (std::fabs(y - x) < eps)
            return true;
        return allowed && x * y > 0 && std::fabs(y) > std::fabs(x) && std::fabs(y) <= 1.4f * a + eps;
    };
    int moved_re = 0, moved_im = 0;
    for (int l = 0; l < symbols; ++l) {
        SCOPED_TRACE(l);
        const int type = dvbt2_symbol_type(s, l);
        const t2_symbol_template& t = type == 0 ? s->tpl_p2[0] : type == 2 ? s->tpl_fc[0] : s->tpl_data[0][l % s->dy];
        for (int k = 0; k <= s->k_span; ++k) {
            const cf x = before[static_cast<size_t>(l)]->cells[static_cast<size_t>(k)];
            const cf y = after[static_cast<size_t>(l)]->cells[static_cast<size_t>(k)];
            // Pilots and other carriers that hold no data may not move, whatever value they have.
            const bool data = t.mark[k] == T2_CARRIER_DATA;
            ASSERT_TRUE(moved_ok(x.real(), y.real(), data && outer(x.real(), outer_re))) << k << " " << x << " " << y;
            ASSERT_TRUE(moved_ok(x.imag(), y.imag(), data && outer(x.imag(), outer_im))) << k << " " << x << " " << y;
            moved_re += std::fabs(y.real() - x.real()) >= eps;
            moved_im += std::fabs(y.imag() - x.imag()) >= eps;
        }
    }
    EXPECT_GT(moved_re, 100);
    EXPECT_GT(moved_im, 100);
}

// Receiver side of the P1: C-A-B structure, then the 384 carriers of A, DBPSK.
TEST(Dvbt2Backend, P1DetectorRecoversEverySignallingPair)
{
    // Builds all 128 pairs of S1 and S2 in turn and reads each back as a receiver would, without
    // generating a frame.
    Harness h;
    h.cfg.level = 3.0f;
    ASSERT_TRUE(h.open());
    dvbt2_mod_state* s = h.s();
    sigmd::COwned<fft_context, &fft_end> fft(fft_init(1024, FFT_FLAG_OUT_OF_PLACE));
    for (int s1 = 0; s1 < 8; ++s1)
        for (int s2 = 0; s2 < 16; ++s2) {
            SCOPED_TRACE(::testing::Message() << s1 << "/" << s2);
            p1_build_symbol(s, s1, s2);
            // 2048 samples: C takes 0 to 541, A 542 to 1565 and B 1566 to 2047. C repeats the
            // first 542 samples of A, and B the last 482.
            const cf* p1 = reinterpret_cast<const cf*>(s->p1.get());
            // C and B repeat the ends of A shifted by one carrier spacing
            cf corr_c = 0, corr_b = 0;
            float pow_c = 0, pow_b = 0;
            for (int n = 0; n < 542; ++n) {
                // The rotating factor removes the shift by one carrier, so the products add up in
                // phase. Its angle counts from the start of A, which is why the sum for B uses 542
                // + n.
                corr_c += p1[n] * std::conj(p1[542 + n]) *
                          std::polar(1.0f, -2.0f * static_cast<float>(M_PI) * n / 1024);
                pow_c += std::norm(p1[n]);
            }
            for (int n = 0; n < 482; ++n) {
                corr_b += p1[1566 + n] * std::conj(p1[542 + 542 + n]) *
                          std::polar(1.0f, -2.0f * static_cast<float>(M_PI) * (542 + n) / 1024);
                pow_b += std::norm(p1[1566 + n]);
            }
            // Dividing by the power makes this 1 for an exact copy. The magnitude ignores a
            // constant phase between the copy and A.
            EXPECT_NEAR(std::abs(corr_c) / pow_c, 1.0f, 1e-4f);
            EXPECT_NEAR(std::abs(corr_b) / pow_b, 1.0f, 1e-4f);
            std::vector<cf> a(p1 + 542, p1 + 1566), spectrum(1024);
            fft_calc(fft.get(), reinterpret_cast<sigmd_cf32*>(spectrum.data()), reinterpret_cast<sigmd_cf32*>(a.data()),
                     nullptr);
            t2_l1_scramble_prbs();
            int prev = 0;
            std::vector<int> bits(384);
            float off_band = 0;
            for (int j = 0; j < 384; ++j) {
                // Carrier 426 is at frequency 0, and lower carriers wrap round to the upper bins:
                // carrier 44 is in bin 642.
                const cf v = spectrum[static_cast<size_t>((dvbt2_p1_carriers[j] - 426 + 1024) % 1024)];
                // The scrambling comes off first; then each bit is the change against the carrier
                // before it, with 0 as the reference ahead of the first.
                const int b = (v.real() < 0) ^ t2_l1_scramble_table[j];
                bits[static_cast<size_t>(j)] = b ^ prev;
                prev = b;
            }
            // Carriers 44 to 809 cover bins 642 to 1023 and 0 to 383, so bins 384 to 641 have to
            // be empty.
            for (int k = 0; k < 1024; ++k)
                if (k < 44 - 426 + 1024 && k > 809 - 426)
                    off_band = std::max(off_band, std::abs(spectrum[static_cast<size_t>(k)]));
            EXPECT_LT(off_band, 1e-3f);
            int best1 = -1, best2 = -1;
            for (int i = 0; i < 8; ++i) {
                int ok = 0;
                // S1 is sent twice, on the first and the last 64 of the 384 carriers, and S2 on
                // the 256 in between. All bits must agree in both copies, so no error is
                // tolerated.
                for (int j = 0; j < 64; ++j)
                    ok += bits[static_cast<size_t>(j)] == static_cast<int>((dvbt2_p1_s1[i] >> (63 - j)) & 1) &&
                          bits[static_cast<size_t>(320 + j)] == static_cast<int>((dvbt2_p1_s1[i] >> (63 - j)) & 1);
                if (ok == 64)
                    best1 = i;
            }
            for (int i = 0; i < 16; ++i) {
                int ok = 0;
                for (int j = 0; j < 256; ++j)
                    ok += bits[static_cast<size_t>(64 + j)] == ((dvbt2_p1_s2[i][j >> 3] >> (7 - (j & 7))) & 1);
                if (ok == 256)
                    best2 = i;
            }
            EXPECT_EQ(best1, s1);
            EXPECT_EQ(best2, s2);
        }
}

// The symbol is kept in s->p1 between calls, so a mark put into that buffer shows whether it was
// built again.
TEST(Dvbt2Backend, P1IsRebuiltOnlyWhenItsSignallingChanges)
{
    Harness h;
    ASSERT_TRUE(h.open());
    dvbt2_mod_state* s = h.s();
    p1_output(s, 1, 2);
    const std::vector<sigmd_cf32> first(s->p1.get(), s->p1.get() + DVBT2_P1_LEN);
    s->p1[0].re += 1.0f;  // a rebuild would overwrite this
    p1_output(s, 1, 2);
    EXPECT_EQ(s->p1[0].re, first[0].re + 1.0f);
    p1_output(s, 1, 3);
    EXPECT_NE(std::memcmp(s->p1.get(), first.data(), sizeof(sigmd_cf32) * DVBT2_P1_LEN), 0);
    // All three calls deliver a P1, including the one that found it already built.
    EXPECT_EQ(h.out[0].size(), static_cast<size_t>(3 * DVBT2_P1_LEN));
}

TEST(Dvbt2Backend, FefPartsHaveTheirRegions)
{
    const struct {
        // 2047 samples are one too few for the P1. With the P1 in place the signature needs 2048 +
        // 160164 = 162212 samples, so 162211 goes without it.
        int length, txsig, p1, signature;
    } cases[] = {
        {2047, 0, 0, 0}, {5000, 0, 1, 0}, {162211, 1, 1, 0}, {162212, 1, 1, 1}, {200000, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Harness h;
        h.cfg.fef_length = c.length;
        h.cfg.txsig_fef = c.txsig;
        h.cfg.txsig_fef_a = 3;
        h.cfg.txsig_fef_b = 5;
        ASSERT_TRUE(h.open());
        dvbt2_mod_state* s = h.s();
        const dvbt2_fef_request req = {2, 1, 1};
        const int seq0 = s->fef_seq;
        fef_generate(s, &req, 0, c.length);
        ASSERT_EQ(h.out[0].size(), static_cast<size_t>(c.length));
        // Run after the output has been captured, to put the expected P1 for S1 = 2 and S2 = 1
        // back into s->p1 for the comparison.
        p1_build_symbol(s, 2, 1);
        const bool has_p1 = std::equal(h.out[0].begin(), h.out[0].begin() + 16, reinterpret_cast<const cf*>(s->p1.get()));
        EXPECT_EQ(has_p1, c.p1 != 0);
        const cf* tail = h.out[0].data() + c.length - DVBT2_TXSIG_LEN;
        const bool has_sig = c.length > DVBT2_TXSIG_LEN &&
                             std::equal(tail, tail + 64, reinterpret_cast<const cf*>(s->txsig.get()));
        EXPECT_EQ(has_sig, c.signature != 0);
        // filler symbols of 853 carriers use consecutive sequence bits
        const int filler = c.length - (c.p1 ? DVBT2_P1_LEN : 0) - (c.signature ? DVBT2_TXSIG_LEN : 0);
        // The last filler symbol uses up all its 853 bits even if it is cut short: 5000 samples
        // less the P1 leave 2952, which takes 3 symbols and 2559 bits.
        EXPECT_EQ(s->fef_seq, (seq0 + 853 * ((filler + 1023) / 1024)) % DVBT2_SCRAMBLER_PERIOD);
    }
}

// Filler symbols over two FEF parts of 2047 samples (no P1): they continue across the
// parts, and each symbol's carriers are the next bits of the sequence at the output
// level, silence for content 0.
TEST(Dvbt2Backend, FefFillerCarriesConsecutiveSequenceBits)
{
    for (int content : {0, 1, 2}) {
        SCOPED_TRACE(content);
        Harness h;
        h.cfg.level = 2.0f;
        h.cfg.fef_length = 2047;
        ASSERT_TRUE(h.open());
        dvbt2_mod_state* s = h.s();
        const dvbt2_fef_request req = {0, 0, content};
        // The sequence does not start at 0 but wherever the opened state stands, so the expected
        // bits are counted from there.
        int u = s->fef_seq;
        fef_generate(s, &req, 0, 2047);
        fef_generate(s, &req, 0, 2047);
        // The two parts hold three whole symbols, 3072 samples, and 1022 samples of a fourth.
        ASSERT_EQ(h.out[0].size(), 4094u);
        // Content 1 fills carriers 0 to 852, content 2 only the 384 that the P1 uses, and content
        // 0 none.
        const int count = content == 1 ? 853 : content == 2 ? 384 : 0;
        sigmd::COwned<fft_context, &fft_end> fft(fft_init(1024, FFT_FLAG_OUT_OF_PLACE));
        std::vector<cf> spectrum(1024);
        for (int sym = 0; sym < 3; ++sym) {
            SCOPED_TRACE(sym);
            // Filler symbols have no guard interval and follow each other every 1024 samples. The
            // second one ends in the second part: sample 2047 is the first of that part.
            std::vector<cf> in(h.out[0].begin() + 1024 * sym, h.out[0].begin() + 1024 * (sym + 1));
            fft_calc(fft.get(), reinterpret_cast<sigmd_cf32*>(spectrum.data()), reinterpret_cast<sigmd_cf32*>(in.data()),
                     nullptr);
            std::vector<char> active(1024, 0);
            // The level is the RMS of the output, shared by all carriers, and the FFT adds a
            // factor of 1024. With 853 carriers at level 2 each one comes out at about 70.1.
            const float amp = count ? 1024 * h.cfg.level / std::sqrt(static_cast<float>(count)) : 0;
            for (int i = 0; i < count; ++i, ++u) {
                const int k = content == 1 ? i : dvbt2_p1_carriers[i];
                const int bin = (k - 426 + 1024) % 1024;  // carrier 426 at frequency 0
                active[static_cast<size_t>(bin)] = 1;
                const cf want(dvbt2_scrambler_bit(u % DVBT2_SCRAMBLER_PERIOD) ? -amp : amp, 0.0f);
                ASSERT_LT(std::abs(spectrum[static_cast<size_t>(bin)] - want), 1e-3f * amp) << "carrier " << k;
            }
            for (int b = 0; b < 1024; ++b) {
                if (!active[static_cast<size_t>(b)]) {
                    ASSERT_LT(std::abs(spectrum[static_cast<size_t>(b)]), 1e-3f) << "bin " << b;
                }
            }
        }
        EXPECT_EQ(s->fef_seq, (u + count) % DVBT2_SCRAMBLER_PERIOD);  // the fourth symbol is begun
    }
}

TEST(Dvbt2Backend, SignatureHalvesAreCyclicAndEqualForOneSequence)
{
    std::vector<sigmd_cf32> a(DVBT2_TXSIG_LEN), b(DVBT2_TXSIG_LEN);
    // Takes the same sequence number for both halves; the next call takes 2 and then 6, so that
    // only its first half matches.
    ASSERT_EQ(txsig_build_sequences(a.data(), 2, 2, 1.0f), 0);
    ASSERT_EQ(txsig_build_sequences(b.data(), 2, 6, 1.0f), 0);
    // A half is a prefix of 14546 samples and a body of 65536. The prefix repeats the end of the
    // body, so it is found again 65536 samples later.
    const int half = DVBT2_TXSIG_LEN / 2, prefix = 14546;
    EXPECT_EQ(std::memcmp(a.data(), a.data() + half, sizeof(sigmd_cf32) * half), 0);
    EXPECT_NE(std::memcmp(b.data(), b.data() + half, sizeof(sigmd_cf32) * half), 0);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(sigmd_cf32) * half), 0);
    for (int h = 0; h < 2; ++h)
        EXPECT_EQ(std::memcmp(b.data() + h * half, b.data() + h * half + 65536, sizeof(sigmd_cf32) * prefix), 0);
    double power = 0;
    // Averages over the body of the first half only, as the prefix would count its samples twice.
    for (int i = prefix; i < half; ++i)
        power += a[static_cast<size_t>(i)].re * a[static_cast<size_t>(i)].re +
                 a[static_cast<size_t>(i)].im * a[static_cast<size_t>(i)].im;
    EXPECT_NEAR(power / 65536, 1.0, 0.05);
}

// Tone reservation changes only the reserved carriers, and only in the symbols its mode
// covers: P2 symbols alone with mode 2 (whatever papr says), every symbol with mode 1.
TEST(Dvbt2Backend, ToneReservationTouchesOnlyTheReservedCarriersOfItsSymbols)
{
    const struct {
        int tr_mode, papr;
        bool data_symbols;
    } cases[] = {{2, 0, false}, {2, 2, false}, {1, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "tr_mode " << c.tr_mode << " papr " << c.papr);
        Harness plain, tr;
        // Both back ends get the same settings and data and differ in tr_mode alone, so each
        // difference between their spectra is the work of tone reservation.
        for (Harness* h : {&plain, &tr}) {
            h->cfg.papr = c.papr;
            h->cfg.tr_level = 1.6f;  // low enough that every symbol has peaks to cut
            h->cfg.tr_count = 10;
            h->add_plp(2, 0, 0, 1);
        }
        tr.cfg.tr_mode = c.tr_mode;
        ASSERT_TRUE(plain.open());
        ASSERT_TRUE(tr.open());
        const auto pre = l1_pre_bytes(15);
        const auto post = random_bytes(100, 16);
        const auto bb = random_bytes(1000, 17);
        for (Harness* h : {&plain, &tr})
            h->frame(0, {1}, {0}, pre.data(), post.data(), [&](int, int) { return bb.data(); });
        const dvbt2_mod_state* s = tr.s();
        const float unit = s->a * static_cast<float>(s->n);  // a data cell after the FFT
        for (int l = 0; l < s->n_p2 + s->cfg.num_data_symbols; ++l) {
            SCOPED_TRACE(l);
            const int type = dvbt2_symbol_type(s, l);
            const t2_symbol_template& t = type == 0 ? s->tpl_p2[0] : type == 2 ? s->tpl_fc[0] : s->tpl_data[0][l % s->dy];
            const auto a = symbol_carriers(s, plain.out[0].data(), l);
            const auto b = symbol_carriers(s, tr.out[0].data(), l);
            float moved_other = 0, reserved_energy = 0;
            for (int j = 0; j < s->n; ++j) {
                const int k = j - s->first;
                const float d = std::abs(a[static_cast<size_t>(j)] - b[static_cast<size_t>(j)]);
                // Bins outside the active band have k below 0 or above k_span and fall to the else
                // branch, so energy spilling out of the band is caught as well.
                if (k >= 0 && k <= s->k_span && t.mark[k] == T2_CARRIER_RESERVED)
                    reserved_energy += std::norm(b[static_cast<size_t>(j)]);
                else
                    moved_other = std::max(moved_other, d);
            }
            EXPECT_LT(moved_other, 1e-3f * unit);
            // The P2 symbols are covered in every case listed here, the data symbols only in the
            // last.
            const bool covered = type == 0 || c.data_symbols;
            if (covered) {
                EXPECT_GT(reserved_energy, 1e-2f * unit * unit);
            } else {
                // Where tone reservation does not apply, the reserved carriers have to stay empty,
                // not just equal in both outputs.
                EXPECT_LT(reserved_energy, 1e-6f * unit * unit);
            }
        }
    }
}

// One frame of a configuration under each output form.
std::vector<std::vector<cf>> run_outputs(int miso, int miso_mode, int inversion, int format,
                                         std::vector<std::vector<int16_t>>* s16 = nullptr)
{
    Harness h;
    h.cfg.miso = miso;
    h.cfg.miso_mode = miso_mode;
    h.cfg.spectral_inversion = inversion;
    h.cfg.output_format = format;
    // High enough that rounding to int16 keeps the signal, while the comparison clamps like the
    // output does where a peak goes beyond the range.
    h.cfg.level = 3000.0f;
    h.add_plp(3, 1, 0, 1);
    EXPECT_TRUE(h.open());
    const auto pre = l1_pre_bytes(5);
    const auto post = random_bytes(100, 6);
    const auto bb = random_bytes(2000, 7);
    h.frame(0, {1}, {100}, pre.data(), post.data(), [&](int, int) { return bb.data(); });
    if (s16)
        *s16 = h.out_s16;
    return h.out;
}

TEST(Dvbt2Backend, OutputForms)
{
    const auto siso = run_outputs(0, 0, 0, 2);
    const auto inverted = run_outputs(0, 0, 1, 2);
    ASSERT_EQ(siso.size(), 1u);
    ASSERT_EQ(siso[0].size(), inverted[0].size());
    // Inverting the spectrum mirrors it about frequency 0, which in the time domain is the complex
    // conjugate.
    for (size_t i = 0; i < siso[0].size(); ++i)
        ASSERT_LT(std::abs(inverted[0][i] - std::conj(siso[0][i])), 1e-3f) << i;

    std::vector<std::vector<int16_t>> s16;
    run_outputs(0, 0, 0, 1, &s16);
    ASSERT_EQ(s16[0].size(), 2 * siso[0].size());
    for (size_t i = 0; i < siso[0].size(); ++i) {
        ASSERT_EQ(s16[0][2 * i], static_cast<int16_t>(std::clamp(std::nearbyint(siso[0][i].real()), -32768.f, 32767.f)));
        ASSERT_EQ(s16[0][2 * i + 1], static_cast<int16_t>(std::clamp(std::nearbyint(siso[0][i].imag()), -32768.f, 32767.f)));
    }

    // MISO: mode 3 gives both transmitters, mode 2 their sum at 1/sqrt(2) each, so the
    // sum keeps the level; modes 0 and 1 give one transmitter each
    const auto both = run_outputs(1, 3, 0, 2);
    const auto sum = run_outputs(1, 2, 0, 2);
    const auto tx1 = run_outputs(1, 0, 0, 2);
    const auto tx2 = run_outputs(1, 1, 0, 2);
    ASSERT_EQ(both.size(), 2u);
    ASSERT_EQ(sum.size(), 1u);
    double p_sum = 0, p_one = 0;
    for (size_t i = DVBT2_P1_LEN; i < sum[0].size(); ++i) {
        // The mixed output goes through its own path, so it is compared with a tolerance, while
        // the single transmitters must equal the pair exactly.
        ASSERT_LT(std::abs(sum[0][i] - (both[0][i] + both[1][i]) / std::sqrt(2.0f)), 1e-2f) << i;
        ASSERT_EQ(both[0][i], tx1[0][i]);
        ASSERT_EQ(both[1][i], tx2[0][i]);
        p_sum += std::norm(sum[0][i]);
        p_one += std::norm(both[0][i]);
    }
    // The two signals are largely unrelated, so the powers add, and the factor 1/sqrt(2) on each
    // brings the sum back to about the power of one.
    EXPECT_NEAR(p_sum / p_one, 1.0, 0.1);
    // transmitter 2 differs from transmitter 1 outside the P1
    EXPECT_FALSE(std::equal(both[0].begin() + DVBT2_P1_LEN, both[0].end(), both[1].begin() + DVBT2_P1_LEN));
}

TEST(Dvbt2Backend, MutedFramesReportNoOutputEvents)
{
    Harness h;
    h.cfg.mute_frames = 2;
    h.keep_event = [](int code) { return code == DVBT2_EV_OUTPUT; };
    ASSERT_TRUE(h.open());
    const auto pre = l1_pre_bytes(1);
    const auto post = random_bytes(100, 2);
    std::vector<size_t> counts;
    for (int f = 0; f < 3; ++f) {
        // The index alternates between 0 and 1 because the default configuration has two T2
        // frames; the muting has to count frames, not indices.
        h.frame(f % 2, {}, {}, pre.data(), post.data(), [](int, int) { return nullptr; });
        // The events accumulate over the frames, so a zero after the second frame means that
        // neither of the first two reported anything.
        counts.push_back(h.events.size());
    }
    EXPECT_EQ(counts[0], 0u);
    EXPECT_EQ(counts[1], 0u);
    // One event for the P1 and one for each P2 and data symbol of the third frame.
    EXPECT_EQ(counts[2], static_cast<size_t>(1 + h.s()->n_p2 + h.cfg.num_data_symbols));
    // Muting affects the events only: the samples of all three frames are still delivered.
    EXPECT_EQ(h.out[0].size(), static_cast<size_t>(3 * frame_samples(h.s())));
}

}  // namespace
