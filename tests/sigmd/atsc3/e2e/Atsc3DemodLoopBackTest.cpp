/*
 * Sends frames from the modulator through a simulated channel into the receiver and checks that
 * what comes out is what went in: L1 signalling, equalised cells, baseband and ALP packets,
 * transmitter-ID levels and plot records. A test edits a Record, has check_plp_allocation accept
 * it, modulates, adds offset, noise or echoes, and writes the samples to a Demod. Callbacks and
 * outputs are set up before the first samples, because they append to the vectors that are later
 * compared with the modulator's taps. The PLP tests share helpers that find the received run
 * inside the sent one and check the counters kept for it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <algorithm>
#include <functional>
#include <vector>

#include "../Atsc3Record.h"
#include "../Atsc3Signal.h"
#include "atsc3/atsc3_dec.h"
#include "atsc3/atsc3_dec_internal.h"
#include "atsc3/atsc3_tables.h"
#include "core/utils.h"
#include "demod/sigmd_plot.h"

namespace {

using atsc3_test::Plp;
using atsc3_test::Record;

// Holds one receiver instance from construction to destruction. If the open fails, s stays null
// and the destructor does nothing. A test that needs other open parameters closes s and stores a
// new instance in it, which the destructor then closes instead.
struct Demod {
    atsc3_demod_params p{};
    sigmd_demod_instance* s = nullptr;
    explicit Demod(int bandwidth = 0, int inputs = 1, int threads = 1)
    {
        // The defaults are written first, since this call fills the parameter block and the lines
        // below replace single fields of it.
        sigmd_demod_default_params(atsc3_demodulator, &p);
        p.h.threads = threads;
        p.bandwidth = static_cast<uint8_t>(bandwidth);
        p.nb_inputs = static_cast<uint8_t>(inputs);
        // The rate is (16 + coefficient) * 384000: a coefficient of 2 gives 18 * 384000 = 6912000
        // samples per second. A bandwidth index above 2 takes the coefficient of index 0, while
        // p.bandwidth keeps the index as given.
        p.h.sample_rate = static_cast<float>((16 + atsc3_bsr_coef[bandwidth > 2 ? 0 : bandwidth]) * 384000);
        s = sigmd_demod_open(atsc3_demodulator, &p);
    }
    ~Demod()
    {
        if (s)
            sigmd_demod_close(s);
    }
    // The samples in pieces of uneven length.
    void Write(const std::vector<sigmd_cf32>& x)
    {
        size_t at = 0;
        int piece = 4096;
        while (at < x.size()) {
            // The last piece is cut to what is left, so the loop ends exactly at x.size() and
            // never passes samples beyond the vector.
            const size_t n = std::min<size_t>(static_cast<size_t>(piece), x.size() - at);
            // The length is given in bytes, not samples, and a negative answer means the write was
            // refused.
            EXPECT_GE(sigmd_demod_write(s, x.data() + at, static_cast<int>(n * sizeof(sigmd_cf32))), 0);
            at += n;
            // Lengths run 4096, 1469, 8345, 2703, 14515 and so on, between 1000 and 21010. Write
            // boundaries therefore fall at changing places within the OFDM symbols, so the result
            // must not depend on how the input is cut.
            piece = piece * 5 % 20011 + 1000;
        }
    }
    // Frees the PLP array before returning, so only the plain fields of the result may be read,
    // not plps. A test that needs the PLP records calls atsc3_demod_get_info itself and frees the
    // array afterwards.
    atsc3_demod_info Info()
    {
        atsc3_demod_info i{};
        atsc3_demod_get_info(s, &i);
        sigmd_free(i.plps);
        return i;
    }
};

// One row of a loop-back table: change edits a default Record built with the given number of
// subframes. The offset is in Hz and is divided by the row's sample rate before it goes to the
// channel, 30000 Hz at 6912000 samples per second being about 0.0043 cycles per sample.
struct DemodCase {
    const char* what;
    int subframes;
    std::function<void(Record&)> change;
    double offset_hz, snr_db;
};

// Frames of the modulator through the receiver: L1 decoded in every frame, the record
// signalled as configured, the frequency offset found; then silence past the
// deadline resynchronises.
TEST(Atsc3Demod, L1LoopBack)
{
    const DemodCase cases[] = {
        {"6 MHz, 8K GI5 SP6_2, L1 modes 1 and 3, QPSK 5/15 16200, 6 dB, +30 kHz", 1,
         [](Record& r) {
             // The fields hold table indices, not the values in the row's name: pilot_pattern 4 is
             // SP6_2, mod 0 is QPSK, inner_code_length 0 is the 16200-bit code, and coderate is
             // the numerator less 2, so 3 stands for 5/15.
             r.p.preamble_guard_interval = 5, r.p.preamble_dx = 0;
             r.p.l1_basic_mode = 1, r.p.l1_detail_fec_type = 3;
             r.sf[0].guard_interval = 5, r.sf[0].pilot_pattern = 4;
             r.P(0, 0).mod = 0, r.P(0, 0).coderate = 3, r.P(0, 0).inner_code_length = 0;
         },
         30000.0, 6.0},
        {"6 MHz, 16K GI4 SP8_4 boost 2, two PLPs, 20 dB", 1,
         [](Record& r) {
             r.p.preamble_fft_size = 1, r.p.preamble_guard_interval = 4, r.p.preamble_dx = 3;
             r.p.l1_basic_mode = 3, r.p.l1_detail_fec_type = 4;
             r.sf[0].fft_size = 1, r.sf[0].guard_interval = 4, r.sf[0].pilot_pattern = 7, r.sf[0].pilot_boost = 2;
             r.P(0, 0).mod = 2, r.P(0, 0).coderate = 8, r.P(0, 0).ti_mode = 1, r.P(0, 0).ci_depth = 1;
             r.P(0, 0).plp_size = 40000;
             r.plps[0].push_back(Plp(7));
             r.P(0, 1).mod = 1, r.P(0, 1).coderate = 5, r.P(0, 1).inner_code_length = 0, r.P(0, 1).ti_mode = 2;
             r.P(0, 1).hti_cell_interleaver = 1, r.P(0, 1).hti_num_fec_blocks_max = 4, r.P(0, 1).hti_num_fec_blocks = 2;
             // PLP 0 covers 40000 cells from the start of the subframe, and this one begins at
             // cell 40000, so the two neither overlap nor leave a gap.
             r.P(0, 1).plp_size = 16200, r.P(0, 1).plp_start = 40000;
             // Attach comes after the last push_back, because growing the PLP vector can move its
             // elements and leave earlier pointers to them invalid.
             r.Attach();
         },
         -12345.0, 20.0},
        {"8 MHz, 32K GI5 SP12_2, time-aligned, 27 dB", 1,
         [](Record& r) {
             // A frame_length_mode of 0 makes the frame time-aligned: its length is given by
             // frame_length, and the symbols have to fit into it.
             r.p.bandwidth = 2, r.p.frame_length_mode = 0, r.p.frame_length = 60;
             r.p.preamble_fft_size = 2, r.p.preamble_guard_interval = 5, r.p.preamble_dx = 4;
             r.p.l1_detail_fec_type = 6;
             r.sf[0].fft_size = 2, r.sf[0].guard_interval = 5, r.sf[0].pilot_pattern = 8, r.sf[0].num_ofdm_symbols = 9;
         },
         500.0, 27.0},
        {"7 MHz, 8K and 32K subframes, boundary symbols, tone reservation, 25 dB", 2,
         [](Record& r) {
             // Puts an 8K subframe and a 32K subframe in one frame, so the receiver has to change
             // FFT size, guard interval, pilot pattern and carrier count inside the frame.
             r.p.bandwidth = 1, r.p.papr = 1, r.p.preamble_reduced_carriers = 2;
             r.sf[0].sbs_first = 1, r.sf[0].sbs_last = 1;
             r.sf[1].fft_size = 2, r.sf[1].guard_interval = 5, r.sf[1].pilot_pattern = 8, r.sf[1].num_ofdm_symbols = 10;
             r.sf[1].reduced_carriers = 1;
         },
         -70000.0, 25.0},
    };
    for (const DemodCase& c : cases) {
        Record r(c.subframes);
        c.change(r);
        std::vector<atsc3_subframe_alloc> sa(r.sf.size());
        std::vector<std::vector<atsc3_plp_alloc>> pa(r.sf.size());
        for (size_t s = 0; s < r.sf.size(); ++s) {
            // The caller supplies the storage for the per-PLP results. Each inner vector gets its
            // final size before its data pointer is stored, since a later resize could move the
            // elements.
            pa[s].resize(r.plps[s].size());
            sa[s].plps = pa[s].data();
        }
        atsc3_alloc_info info{};
        info.subframes = sa.data();
        atsc3_param_error e{};
        // Zero means the record is accepted. The call also fills info with the preamble symbol
        // count and the size and cells of L1-Detail, and pa with the PLP sizes, which serve below
        // as the expected values for the decoded signalling.
        ASSERT_EQ(check_plp_allocation(&info, &e, &r.p), 0) << c.what << ": " << e.name;
        // The 777 zero samples put the first frame at an arbitrary place in the stream, so the
        // receiver has to find the bootstrap and can't rely on starting at a frame boundary.
        std::vector<sigmd_cf32> x(777, sigmd_cf32{0, 0});
        const std::vector<sigmd_cf32> frames = atsc3_test::Modulate(r, 3);
        ASSERT_FALSE(frames.empty()) << c.what;
        x.insert(x.end(), frames.begin(), frames.end());
        const double fs = (16 + atsc3_bsr_coef[r.p.bandwidth]) * 384000.0;
        atsc3_test::Channel(x, c.offset_hz / fs, c.snr_db, 11);

        Demod d(r.p.bandwidth);
        ASSERT_NE(d.s, nullptr);
        d.Write(x);
        const atsc3_demod_info i = d.Info();
        // State 2 is the locked state that the tests expect after good frames; the same field must
        // read 0 after the silence further down.
        EXPECT_EQ(i.lock_state, 2) << c.what;
        EXPECT_EQ(i.sync_loss_count, 0u) << c.what;
        EXPECT_EQ(i.l1b_crc_error_count, 0u) << c.what;
        EXPECT_EQ(i.l1d_crc_error_count, 0u) << c.what;
        EXPECT_NEAR(i.freq_offset, c.offset_hz, 100.0) << c.what;
        EXPECT_EQ(i.mer_valid, 1) << c.what;
        EXPECT_NEAR(i.mer, c.snr_db, 3.0) << c.what;
        // The receiver hands over a structure that the test must return with atsc3_demod_free_L1.
        // While no L1 is available the answer is null, as the check after the silence shows.
        atsc3_l1_info* l1 = atsc3_demod_get_L1(d.s);
        ASSERT_NE(l1, nullptr) << c.what;
        EXPECT_EQ(l1->bs.preamble_fft, r.p.preamble_fft_size) << c.what;
        EXPECT_EQ(l1->bs.l1b_fec_mode, r.p.l1_basic_mode) << c.what;
        EXPECT_EQ(l1->l1b.l1d_fec_mode, r.p.l1_detail_fec_type) << c.what;
        EXPECT_EQ(l1->l1b.frame_length_mode, r.p.frame_length_mode) << c.what;
        EXPECT_EQ(l1->l1b.papr_reduction, r.p.papr) << c.what;
        EXPECT_EQ(l1->l1b.preamble_num_symbols, info.preamble_symbols) << c.what;
        EXPECT_EQ(l1->l1b.preamble_reduced_carriers, r.p.preamble_reduced_carriers) << c.what;
        EXPECT_EQ(l1->l1b.l1d_total_cells, info.l1_detail_cells) << c.what;
        EXPECT_EQ(l1->l1b.l1d_size_bytes, info.l1_detail_bytes) << c.what;
        ASSERT_EQ(l1->l1d.num_subframes, c.subframes) << c.what;
        for (int s = 0; s < c.subframes; ++s) {
            // The decoded subframe is compared with the parameters the modulator was given, field
            // by field, so a shifted or misread L1-Detail field shows up by name.
            const atsc3_l1_subframe& sf = l1->l1d.subframes[s];
            const atsc3_subframe_params& want = r.sf[static_cast<size_t>(s)];
            EXPECT_EQ(sf.fft_size, want.fft_size) << c.what << " subframe " << s;
            EXPECT_EQ(sf.guard_interval, want.guard_interval) << c.what;
            EXPECT_EQ(sf.sp_pattern, want.pilot_pattern) << c.what;
            EXPECT_EQ(sf.sp_boost, want.pilot_boost) << c.what;
            EXPECT_EQ(sf.num_ofdm_symbols, want.num_ofdm_symbols) << c.what;
            EXPECT_EQ(sf.reduced_carriers, want.reduced_carriers) << c.what;
            EXPECT_EQ(sf.sbs_first, want.sbs_first) << c.what;
            ASSERT_EQ(sf.num_plps, want.num_plps) << c.what;
            for (int k = 0; k < sf.num_plps; ++k) {
                const atsc3_l1_plp& q = sf.plps[k];
                const atsc3_plp_params& w = r.P(s, k);
                EXPECT_EQ(q.plp_id, w.plp_id) << c.what;
                EXPECT_EQ(q.mod, w.mod) << c.what;
                EXPECT_EQ(q.cod, w.coderate) << c.what;
                // One signalled number joins both codes, twice the outer code plus the inner
                // length: BCH with 64800 bits is 2 * 0 + 1 = 1, CRC with 16200 bits is 2 * 1 + 0 =
                // 2, and no outer code with 64800 bits is 5.
                EXPECT_EQ(q.fec_type, 2 * w.outer_code_type + w.inner_code_length) << c.what;
                EXPECT_EQ(q.ti_mode, w.ti_mode) << c.what;
                // The expected size is the one the allocation worked out for this PLP, not the
                // plp_size field of the record.
                EXPECT_EQ(q.size, static_cast<uint32_t>(pa[static_cast<size_t>(s)][static_cast<size_t>(k)].size))
                    << c.what;
                EXPECT_EQ(q.hti_cell_interleaver, w.hti_cell_interleaver) << c.what;
            }
        }
        atsc3_demod_free_L1(l1);

        // Silence: no bootstrap before the deadline.
        std::vector<sigmd_cf32> quiet(static_cast<size_t>(fs * 0.1), sigmd_cf32{0, 0});
        atsc3_test::Channel(quiet, 0.0, 300.0, 1);
        // Feeds at most 40 blocks of 0.1 s, four seconds of signal time, and stops as soon as the
        // lock is given up. A receiver that never notices the loss ends the loop too and fails the
        // check after it.
        for (int t = 0; t < 40 && d.Info().lock_state != 0; ++t)
            d.Write(quiet);
        const atsc3_demod_info after = d.Info();
        EXPECT_EQ(after.lock_state, 0) << c.what;
        // The count must be exactly 1: the loss is counted once, however long the silence goes on.
        EXPECT_EQ(after.sync_loss_count, 1u) << c.what;
        EXPECT_EQ(after.mer_valid, 0) << c.what;
        EXPECT_EQ(atsc3_demod_get_L1(d.s), nullptr) << c.what;
        // The mask value 1 selects the loss counter, and -1 names no particular PLP. The read
        // after it shows that the counter starts again from 0.
        atsc3_demod_reset_info(d.s, 1, -1);
        EXPECT_EQ(d.Info().sync_loss_count, 0u) << c.what;
    }
}

// One call of the receiver's cell sink: the subframe index, the position of the first cell in that
// subframe, and the cells with their weights.
struct SinkCall {
    int subframe, first;
    std::vector<atsc3_soft_cell> cells;
};

void Sink(void* opaque, int subframe, int first, const atsc3_soft_cell* cells, int n)
{
    // The cells are copied during the call, so the comparison after the run doesn't depend on the
    // receiver's buffer still holding them.
    static_cast<std::vector<SinkCall>*>(opaque)->push_back({subframe, first, std::vector<atsc3_soft_cell>(cells, cells + n)});
}

// Every data symbol's cells come out of the symbol engine as the modulator mapped
// them, at the subframe positions they were taken from: ordinary and boundary
// symbols, frequency de-interleaving of 8K, 16K and 32K, tone reservation, reduced
// carriers, a time-aligned frame's extra samples.
TEST(Atsc3Demod, SubframeCellsLoopBack)
{
    const DemodCase cases[] = {
        {"8K SP16_2 and 16K SP8_4 boost 2 with boundary symbols, tone reservation", 2,
         [](Record& r) {
             // Boundary symbols carry a different number of data cells from ordinary ones, and
             // reduced carriers and tone reservation change the count again, so these rows check
             // the cell mapping for symbols of unequal size.
             r.p.papr = 1, r.p.preamble_reduced_carriers = 1;
             r.sf[0].sbs_first = 1, r.sf[0].sbs_last = 1, r.sf[0].reduced_carriers = 2;
             r.sf[1].fft_size = 1, r.sf[1].guard_interval = 4, r.sf[1].pilot_pattern = 7, r.sf[1].pilot_boost = 2;
             r.sf[1].sbs_last = 1, r.sf[1].num_ofdm_symbols = 20;
         },
         2000.0, 40.0},
        {"32K SP12_2 time-aligned, frequency interleaver off in subframe 1", 2,
         [](Record& r) {
             r.p.bandwidth = 2, r.p.frame_length_mode = 0, r.p.frame_length = 60;
             r.p.preamble_fft_size = 2, r.p.preamble_guard_interval = 5, r.p.preamble_dx = 4;
             r.sf[0].fft_size = 2, r.sf[0].guard_interval = 5, r.sf[0].pilot_pattern = 8, r.sf[0].num_ofdm_symbols = 9;
             // With the frequency interleaver off, the cells of this subframe must come out in
             // plain order, while those of subframe 0 in the same frame are still de-interleaved.
             r.sf[1].frequency_interleaver = 0, r.sf[1].pilot_pattern = 4, r.sf[1].guard_interval = 5;
         },
         -800.0, 40.0},
    };
    for (const DemodCase& c : cases) {
        Record r(c.subframes);
        c.change(r);
        std::vector<atsc3_subframe_alloc> sa(r.sf.size());
        std::vector<std::vector<atsc3_plp_alloc>> pa(r.sf.size());
        for (size_t s = 0; s < r.sf.size(); ++s) {
            pa[s].resize(r.plps[s].size());
            sa[s].plps = pa[s].data();
        }
        atsc3_alloc_info info{};
        info.subframes = sa.data();
        atsc3_param_error e{};
        ASSERT_EQ(check_plp_allocation(&info, &e, &r.p), 0) << c.what << ": " << e.name;
        std::vector<std::vector<sigmd_cf32>> sent;
        // The third argument collects the mapped cells of each symbol before the IFFT; they are
        // the reference for the receiver's equalised cells.
        std::vector<sigmd_cf32> x = atsc3_test::Modulate(r, 2, &sent);
        ASSERT_FALSE(x.empty()) << c.what;
        const double fs = (16 + atsc3_bsr_coef[r.p.bandwidth]) * 384000.0;
        x.resize(x.size() + 4096, sigmd_cf32{0, 0});  // past the input stage's delay
        atsc3_test::Channel(x, c.offset_hz / fs, c.snr_db, 4);
        Demod d(r.p.bandwidth);
        ASSERT_NE(d.s, nullptr);
        std::vector<SinkCall> got;
        // The instance pointer is also the pointer to the receiver's context, which lets the test
        // set the internal sink. That has to happen before the first write, or the early symbols
        // would be missing and all later indices shifted.
        auto* ctx = reinterpret_cast<atsc3_demod_ctx*>(d.s);
        ctx->cell_sink = Sink;
        ctx->cell_opaque = &got;
        d.Write(x);
        EXPECT_EQ(d.Info().lock_state, 2) << c.what;
        // Stage 8 holds the preamble symbols, then the subframe symbols, frame by frame.
        int symbols = 0;
        for (const atsc3_subframe_params& sf : r.sf)
            symbols += sf.num_ofdm_symbols;
        // The modulator's tap counts preamble symbols as well, while the sink is called for
        // subframe symbols only, which is why the two expected sizes below differ.
        const int per_frame = info.preamble_symbols + symbols;
        ASSERT_EQ(static_cast<int>(sent.size()), 2 * per_frame) << c.what;
        ASSERT_EQ(static_cast<int>(got.size()), 2 * symbols) << c.what;
        size_t k = 0;
        for (int f = 0; f < 2; ++f) {
            // Skips the earlier frames and this frame's preamble symbols in the modulator's list.
            // The index k into the sink calls runs on across frames, since those calls include no
            // preamble.
            size_t at = static_cast<size_t>(f * per_frame + info.preamble_symbols);
            for (int s = 0; s < c.subframes; ++s) {
                // The preamble carries the first preamble_plp_cells positions of subframe 0, so
                // the cells of its first own symbol start after them. Later subframes start at 0.
                int64_t pos = s == 0 ? info.preamble_plp_cells : 0;
                for (int l = 0; l < r.sf[static_cast<size_t>(s)].num_ofdm_symbols; ++l, ++k, ++at) {
                    const SinkCall& call = got[k];
                    const std::vector<sigmd_cf32>& want = sent[at];
                    EXPECT_EQ(call.subframe, s) << c.what;
                    EXPECT_EQ(call.first, pos) << c.what << " subframe " << s << " symbol " << l;
                    ASSERT_EQ(call.cells.size(), want.size()) << c.what << " subframe " << s << " symbol " << l;
                    double err = 0, pw = 0;
                    for (size_t i = 0; i < want.size(); ++i) {
                        // The error is summed against the exact cell sent, not the nearest
                        // constellation point, so a cell in the wrong place counts as an error
                        // even if it is noise-free.
                        const double dr = call.cells[i].re - want[i].re, di = call.cells[i].im - want[i].im;
                        err += dr * dr + di * di;
                        pw += static_cast<double>(want[i].re) * want[i].re + static_cast<double>(want[i].im) * want[i].im;
                    }
                    // The limit is relative to the power of the sent cells: -25 dB allows an error
                    // power of about 0.3 %, which leaves room for the estimation error on top of
                    // the noise 40 dB down.
                    EXPECT_LT(10.0 * std::log10(err / pw), -25.0) << c.what << " subframe " << s << " symbol " << l;
                    pos += static_cast<int64_t>(want.size());
                }
                // After the last symbol the running position must equal the subframe's capacity,
                // so every data cell position has been delivered once and none was left out at the
                // end.
                EXPECT_EQ(pos, sa[static_cast<size_t>(s)].capacity) << c.what;
            }
        }
    }
}

// One delivered packet. The stream is the output number chosen when the PLP was opened, and a flag
// of 0 marks a packet without a reported failure.
struct Packet {
    int stream;
    std::vector<uint8_t> bytes;
    int flag;
};

// Write callback for the tests that compare packets: opaque must point to a vector of Packet. The
// bytes are copied into the vector, and packets of several outputs end up in one list, from which
// the tests pick by stream number.
void Collect(void* opaque, int stream, const uint8_t* data, int length, int flag, const time_stamp*)
{
    static_cast<std::vector<Packet>*>(opaque)->push_back({stream, std::vector<uint8_t>(data, data + length), flag});
}

// The record of the k-th opened PLP output (records go oldest output first): every
// delivered block counted, none failed, the raw bit count over the information and
// outer-code bits, iterations within the limit, and the PLP MER near the SNR (none
// measured on a core PLP carrying an enhanced layer).
void CheckPlpRecord(sigmd_demod_instance* s, int k, const atsc3_plp_params& plp, size_t blocks, double snr_db,
                    const char* what, bool ldm_core = false, double below = 1.0)
{
    // Reads the info directly, not through Demod::Info, because the PLP array is needed here and
    // Info frees it.
    atsc3_demod_info i{};
    atsc3_demod_get_info(s, &i);
    ASSERT_GT(i.num_plps, k) << what;
    ASSERT_NE(i.plps, nullptr) << what;
    // The record is copied before the array is freed. Its index follows the order in which the
    // outputs were opened, so callers pass the same k they used when opening.
    const atsc3_plp_info e = i.plps[k];
    sigmd_free(i.plps);
    EXPECT_EQ(e.plp_id, plp.plp_id) << what;
    // A raw output delivers one baseband packet per FEC block, so the number of packets collected
    // is the expected block count. An ALP output has no such relation, and its tests check the
    // counters themselves.
    EXPECT_EQ(e.fec_block_count, blocks) << what;
    EXPECT_EQ(e.fec_block_error_count, 0u) << what;
    EXPECT_EQ(e.ldpc_stat_count, blocks) << what;
    EXPECT_GE(e.ldpc_iter_min, 0) << what;
    EXPECT_LE(e.ldpc_iter_min, e.ldpc_iter_max) << what;
    EXPECT_LE(e.ldpc_iter_max, 10) << what;
    // The sum must lie between blocks * min and blocks * max, which ties the three iteration
    // figures to the same set of blocks: 10 blocks with 2 to 5 iterations must sum to 20 to 50.
    EXPECT_GE(e.ldpc_iter_sum, blocks * static_cast<uint64_t>(e.ldpc_iter_min)) << what;
    EXPECT_LE(e.ldpc_iter_sum, blocks * static_cast<uint64_t>(e.ldpc_iter_max)) << what;
    // Bytes the outer code adds to a block: BCH takes 24 with the 64800-bit code and 21 with the
    // 16200-bit code, the CRC takes 4, and without an outer code nothing is added.
    const int outer_bytes = plp.outer_code_type == 0 ? (plp.inner_code_length ? 24 : 21) : plp.outer_code_type == 1 ? 4 : 0;
    // Counts the information bits of the inner code. At rate 10/15 and 64800 bits that is 43200
    // bits per block, or 5400 bytes, of which 24 are BCH parity and the rest is the baseband
    // packet.
    EXPECT_EQ(e.bit_count, blocks * 8u * static_cast<uint64_t>(atsc3_bbp_bytes(&plp) + outer_bytes)) << what;
    // The raw error count has to stay below 5 % of the bits. It may be above zero, because it
    // counts errors before correction, while the failed blocks above must be zero.
    EXPECT_LT(e.bit_error_count, e.bit_count / 20) << what;
    EXPECT_EQ(e.alp_error_count, 0u) << what;
    // The MER exists once more than 99999 cells were measured. The data cells carry less
    // than the signal's mean power (boosted pilots, preamble), and the channel estimate,
    // its pilots averaged over the symbols, adds a little noise of its own: the MER stays
    // within 1 dB below the SNR of the whole signal (each symbol's own pilots alone gave
    // 1.6 to 1.7 dB; the averages run from the first frames on, so a window lying on
    // those reads lower: the rows run a few frames more; the callers widen the margin
    // for an echo's notches).
    const uint64_t cells = blocks * static_cast<uint64_t>((16200 << (2 * plp.inner_code_length)) / (2 * plp.mod + 2));
    // The shift gives 16200 or 64800 coded bits and each cell carries 2 * mod + 2 of them. For
    // 256QAM (mod 3) a long block is 64800 / 8 = 8100 cells, so 12 blocks (97200 cells) give no
    // MER yet and 13 (105300) do.
    EXPECT_EQ(e.plp_mer_valid, cells > 99999 && !ldm_core ? 1 : 0) << what;
    if (e.plp_mer_valid) {
        EXPECT_LE(e.plp_mer, snr_db + 0.5) << what;
        EXPECT_GE(e.plp_mer, snr_db - below) << what;
    }
}

// Bit 1 clears the block and bit counters of the one PLP named, bit 2 the iteration
// statistics of all; the MER stays.
void CheckPlpResets(sigmd_demod_instance* s, int plp_id, int n_plps, const char* what)
{
    // The argument is a mask: 2 is bit 1, limited to the PLP named here, and 4 further down is bit
    // 2. The blocks must have been counted before this call, or the checks on the other PLPs fail.
    atsc3_demod_reset_info(s, 2, plp_id);
    atsc3_demod_info i{};
    atsc3_demod_get_info(s, &i);
    ASSERT_EQ(i.num_plps, n_plps) << what;
    for (int k = 0; k < n_plps; ++k) {
        const atsc3_plp_info& e = i.plps[k];
        const bool named = e.plp_id == plp_id;
        // Checks both directions at once: the named PLP must read 0 and each other PLP must not,
        // so a reset that clears too much fails just as one that clears nothing does.
        EXPECT_EQ(e.fec_block_count == 0, named) << what << " PLP " << e.plp_id;
        EXPECT_EQ(e.bit_count == 0, named) << what;
        EXPECT_GT(e.ldpc_stat_count, 0u) << what;
    }
    sigmd_free(i.plps);
    // With -1 as the PLP the iteration statistics are cleared for all records, which the loop
    // below checks one by one.
    atsc3_demod_reset_info(s, 4, -1);
    atsc3_demod_get_info(s, &i);
    for (int k = 0; k < i.num_plps; ++k) {
        const atsc3_plp_info& e = i.plps[k];
        EXPECT_EQ(e.ldpc_stat_count, 0u) << what;
        EXPECT_EQ(e.ldpc_iter_sum, 0u) << what;
        // A minimum and maximum of -1 mean that no block has been measured since the reset; 0
        // could not say so, because it is a possible iteration count.
        EXPECT_EQ(e.ldpc_iter_min, -1) << what;
        EXPECT_EQ(e.ldpc_iter_max, -1) << what;
    }
    sigmd_free(i.plps);
}

// Raw outputs of PLPs without time interleaving give the modulator's baseband packets,
// in order and without a gap from the first FEC block after lock, none failed; every
// outer code (BCH, CRC, none) and both code lengths. The PLP records count what was
// delivered, their MER follows the channel's SNR, and reset_info clears them by bit.
TEST(Atsc3Demod, RawPlpLoopBack)
{
    // The first row keeps the default record and so tests 256QAM with BCH. The second splits one
    // subframe at cell 30000 between a CRC-protected PLP and one without outer code.
    const DemodCase cases[] = {
        {"256QAM 10/15 64800 BCH, 30 dB", 1, [](Record&) {}, 1500.0, 30.0},
        {"QPSK 5/15 16200 CRC and 16QAM 7/15 16200 without outer code, 16 dB", 1,
         [](Record& r) {
             r.P(0, 0).mod = 0, r.P(0, 0).coderate = 3, r.P(0, 0).inner_code_length = 0;
             r.P(0, 0).outer_code_type = 1, r.P(0, 0).plp_size = 30000;
             r.plps[0].push_back(Plp(9));
             r.P(0, 1).mod = 1, r.P(0, 1).coderate = 5, r.P(0, 1).inner_code_length = 0, r.P(0, 1).outer_code_type = 2;
             r.P(0, 1).plp_start = 30000;
             r.Attach();
         },
         -3000.0, 16.0},
    };
    for (const DemodCase& c : cases) {
        Record r(c.subframes);
        c.change(r);
        std::vector<std::pair<int, std::vector<uint8_t>>> sent;
        // The fourth argument collects the baseband packets the modulator sent, each paired with
        // its PLP's index in the record. That index is not the PLP id.
        std::vector<sigmd_cf32> x = atsc3_test::Modulate(r, 3, nullptr, &sent);
        ASSERT_FALSE(x.empty()) << c.what;
        x.resize(x.size() + 4096, sigmd_cf32{0, 0});
        const double fs = (16 + atsc3_bsr_coef[r.p.bandwidth]) * 384000.0;
        atsc3_test::Channel(x, c.offset_hz / fs, c.snr_db, 8);
        std::vector<Packet> got;
        Demod d(r.p.bandwidth);
        ASSERT_NE(d.s, nullptr);
        reinterpret_cast<atsc3_demod_ctx*>(d.s)->opaque = &got;
        reinterpret_cast<atsc3_demod_ctx*>(d.s)->write_cb = Collect;
        const int n_plps = static_cast<int>(r.plps[0].size());
        // Output k gets stream number 100 + k, which the callback reports with each packet. The
        // last argument, 2, asks for raw baseband packets; 0 in its place gives ALP packets.
        // Outputs are opened before any sample is written, so no block passes undelivered.
        for (int k = 0; k < n_plps; ++k)
            ASSERT_NE(sigmd_demod_plp_open(d.s, 100 + k, r.P(0, k).plp_id, 2), nullptr);
        d.Write(x);
        EXPECT_EQ(d.Info().lock_state, 2) << c.what;
        for (int k = 0; k < n_plps; ++k) {
            std::vector<std::vector<uint8_t>> want, have;
            for (const auto& pk : sent)
                if (pk.first == k)
                    want.push_back(pk.second);
            for (const Packet& pk : got)
                if (pk.stream == 100 + k) {
                    have.push_back(pk.bytes);
                    EXPECT_EQ(pk.flag, 0) << c.what;
                }
            // Of three frames, the first may be lost while the receiver locks, so two thirds of
            // the packets must arrive. The check also keeps have.front() below from being taken of
            // an empty list.
            ASSERT_GE(have.size(), want.size() * 2 / 3) << c.what << " PLP " << k;
            // The received run is the sent one from the first block after lock.
            const auto at = std::find(want.begin(), want.end(), have.front());
            ASSERT_NE(at, want.end()) << c.what << " PLP " << k;
            const size_t off = static_cast<size_t>(at - want.begin());
            // The start offset is the number of blocks sent before the first one received, and at
            // most one frame's share may be missing there.
            EXPECT_LE(off, want.size() / 3) << c.what;
            // From the start offset on, block i received must be block off + i sent. One dropped,
            // doubled or swapped block makes all later comparisons fail.
            for (size_t i = 0; i < have.size(); ++i) {
                ASSERT_LT(off + i, want.size()) << c.what;
                EXPECT_EQ(have[i], want[off + i]) << c.what << " PLP " << k << " block " << i;
            }
            CheckPlpRecord(d.s, k, r.P(0, k), have.size(), c.snr_db, c.what);
        }
        // Comes after the records of all PLPs have been checked, because it clears the very
        // counters those checks read.
        CheckPlpResets(d.s, r.P(0, 0).plp_id, n_plps, c.what);
    }
}

// One row of the PLP loop-back table. The number of frames has to cover the time the interleaver
// takes to fill, since only then does the first block come out, and min_blocks is the least each
// PLP of the row must deliver.
struct TiCase {
    const char* what;
    int subframes;
    std::function<void(Record&)> change;
    int frames;
    double offset_hz, snr_db;
    int echo_delay;  // samples of a -6 dB echo, 0 without
    size_t min_blocks;  // per PLP
};

// Every PLP's raw output is the modulator's run of baseband packets from the first block
// after lock, gap-free, none failed, with its record counting them. With two transmitters
// the receiver takes the sum of the modulator's two outputs, the second 6 dB weaker and
// 5 samples late.
void RunPlpLoopBack(const TiCase& c, bool two_transmitters = false);

// Time-interleaved and dispersed PLPs.
TEST(Atsc3Demod, TimeInterleavedPlpLoopBack)
{
    const TiCase cases[] = {
        {"6 MHz 16K GI4 SP8_4 boost 2: 16QAM 7/15 16200 HTI in two TI blocks with the cell interleaver, 64QAM 10/15 "
         "64800 CTI, 20 dB, echo inside the guard",
         1,
         [](Record& r) {
             r.p.preamble_fft_size = 1, r.p.preamble_guard_interval = 4, r.p.preamble_dx = 3;
             r.p.l1_basic_mode = 3, r.p.l1_detail_fec_type = 4;
             r.sf[0].fft_size = 1, r.sf[0].guard_interval = 4, r.sf[0].pilot_pattern = 7, r.sf[0].pilot_boost = 2;
             r.sf[0].num_ofdm_symbols = 40;
             r.P(0, 0).plp_id = 7, r.P(0, 0).mod = 1, r.P(0, 0).coderate = 5, r.P(0, 0).inner_code_length = 0;
             r.P(0, 0).ti_mode = 2, r.P(0, 0).hti_cell_interleaver = 1, r.P(0, 0).hti_num_ti_blocks = 2;
             // Each frame holds three FEC blocks of a possible four, split over two TI blocks.
             // Three frames thus carry 9 blocks, the minimum this row asks for.
             r.P(0, 0).hti_num_fec_blocks_max = 4, r.P(0, 0).hti_num_fec_blocks = 3;
             r.plps[0].push_back(Plp(0));
             r.P(0, 1).mod = 2, r.P(0, 1).coderate = 8, r.P(0, 1).ti_mode = 1, r.P(0, 1).ci_depth = 0;
             r.Attach();
         },
         3, -12345.0, 20.0, 16, 9},
        {"6 MHz 8K: 16QAM 7/15 16200 HTI across three frames with the cell interleaver beside a PLP without "
         "interleaving, 18 dB",
         1,
         [](Record& r) {
             r.P(0, 0).mod = 1, r.P(0, 0).coderate = 5, r.P(0, 0).inner_code_length = 0, r.P(0, 0).ti_mode = 2;
             // Each interleaving frame is spread over three consecutive frames, so of five frames
             // sent only those started in the first three are complete. At two FEC blocks each
             // this gives the 6 blocks asked for.
             r.P(0, 0).hti_inter_subframe = 1, r.P(0, 0).hti_num_ti_blocks = 3, r.P(0, 0).hti_cell_interleaver = 1;
             r.P(0, 0).hti_num_fec_blocks_max = 4, r.P(0, 0).hti_num_fec_blocks = 2;
             r.plps[0].push_back(Plp(9));
             r.P(0, 1).mod = 1, r.P(0, 1).coderate = 5, r.P(0, 1).inner_code_length = 0;
             r.Attach();
         },
         5, 4000.0, 18.0, 0, 6},
        {"8 MHz 32K GI5 SP12_2 time-aligned: two dispersed 256QAM 12/15 64800 PLPs in each other's gaps, 27 dB",
         1,
         [](Record& r) {
             r.p.bandwidth = 2, r.p.frame_length_mode = 0, r.p.frame_length = 20;
             r.p.preamble_fft_size = 2, r.p.preamble_guard_interval = 5, r.p.preamble_dx = 4;
             r.p.l1_detail_fec_type = 6;
             r.sf[0].fft_size = 2, r.sf[0].guard_interval = 5, r.sf[0].pilot_pattern = 8, r.sf[0].num_ofdm_symbols = 9;
             r.P(0, 0).coderate = 11, r.P(0, 0).plp_type = 1, r.P(0, 0).num_subslices = 4;
             r.P(0, 0).subslice_interval = 40000, r.P(0, 0).plp_size = 120000, r.P(0, 0).plp_start = 0;
             r.plps[0].push_back(Plp(3));
             // The subslices interlock. PLP 0 has 120000 / 4 = 30000 cells at 0, 40000, 80000 and
             // 120000; this one has 40000 / 4 = 10000 cells at 30000, 70000, 110000 and 150000.
             // Each fills exactly the gap the other leaves.
             r.P(0, 1).coderate = 11, r.P(0, 1).plp_type = 1, r.P(0, 1).num_subslices = 4;
             r.P(0, 1).subslice_interval = 40000, r.P(0, 1).plp_size = 40000, r.P(0, 1).plp_start = 30000;
             r.Attach();
         },
         6, 800.0, 27.0, 0, 24},
    };
    for (const TiCase& c : cases)
        RunPlpLoopBack(c);
}

// The largest constellations: 1024QAM from two transmitters with their MISO filters,
// 4096QAM at 32K.
TEST(Atsc3Demod, MisoAndLargeConstellationLoopBack)
{
    const TiCase miso = {"6 MHz 16K GI4 SP8_2, MISO 64-tap filters of two transmitters: 1024QAM 10/15 64800, 32 dB", 1,
                         [](Record& r) {
                             r.p.nb_outputs = 2;
                             r.sf[0].fft_size = 1, r.sf[0].guard_interval = 4, r.sf[0].pilot_pattern = 6;
                             r.sf[0].num_ofdm_symbols = 30;
                             // The two outputs use different filters of a set made for two
                             // transmitters, so the receiver sees one channel that is the sum of
                             // both filtered paths.
                             r.sf[0].miso = 1, r.sf[0].miso_m = 2, r.sf[0].miso_index[0] = 0;
                             r.sf[0].miso_index[1] = 1;
                             r.P(0, 0).mod = 4, r.P(0, 0).coderate = 8;
                         },
                         3, 2500.0, 32.0, 0, 60};
    // The flag makes RunPlpLoopBack add the modulator's second output. Without it the receiver
    // would get the first transmitter alone, and the sum of the two would go untested.
    RunPlpLoopBack(miso, true);
    const TiCase large = {"6 MHz 32K GI5 SP12_2: 4096QAM 13/15 64800, 40 dB", 1,
                          [](Record& r) {
                              r.p.preamble_fft_size = 2, r.p.preamble_guard_interval = 5, r.p.preamble_dx = 4;
                              r.p.l1_detail_fec_type = 6;
                              r.sf[0].fft_size = 2, r.sf[0].guard_interval = 5, r.sf[0].pilot_pattern = 8;
                              r.sf[0].num_ofdm_symbols = 9;
                              r.P(0, 0).mod = 5, r.P(0, 0).coderate = 11;
                          },
                          3, -700.0, 40.0, 0, 30};
    RunPlpLoopBack(large);
}

// Layered division: enhanced PLPs on cores of each time-interleaver mode.
TEST(Atsc3Demod, LdmPlpLoopBack)
{
    const TiCase cases[] = {
        {"7 MHz 8K and 32K subframes with boundary symbols: LDM of a QPSK 6/15 64800 core with HTI across two "
         "frames and a 64QAM 10/15 16200 enhanced layer 5 dB below it, 25 dB",
         2,
         [](Record& r) {
             r.p.bandwidth = 1, r.p.papr = 1, r.p.preamble_reduced_carriers = 2;
             r.sf[0].sbs_first = 1, r.sf[0].sbs_last = 1;
             r.sf[1].fft_size = 2, r.sf[1].guard_interval = 5, r.sf[1].pilot_pattern = 8, r.sf[1].num_ofdm_symbols = 10;
             r.sf[1].reduced_carriers = 1;
             // The core uses hybrid interleaving across two frames and spans the whole cell, while
             // the enhanced PLP added below shares its cells and has to be taken from the same
             // de-interleaved positions.
             r.P(1, 0).mod = 0, r.P(1, 0).coderate = 4, r.P(1, 0).ti_mode = 2, r.P(1, 0).hti_inter_subframe = 1;
             r.P(1, 0).hti_num_ti_blocks = 2, r.P(1, 0).hti_cell_interleaver = 1;
             r.P(1, 0).hti_num_fec_blocks_max = 4, r.P(1, 0).hti_num_fec_blocks = 3;
             r.plps[1].push_back(Plp(5));
             // core_layer_plp_id names the core by its PLP id, not by its index in the subframe.
             // The injection level is an index too: 10 puts the layer 5 dB below the core.
             r.P(1, 1).plp_layer = 1, r.P(1, 1).core_layer_plp_id = 1, r.P(1, 1).ldm_injection_level = 10;
             r.P(1, 1).mod = 2, r.P(1, 1).coderate = 8, r.P(1, 1).inner_code_length = 0;
             r.Attach();
         },
         4, -7000.0, 25.0, 0, 6},
        {"6 MHz 32K: 64QAM 10/15 16200 enhanced layers on a QPSK 6/15 64800 core without interleaving and, from "
         "cell 5000 on, on one with CTI, 25 dB",
         1,
         [](Record& r) {
             r.p.preamble_fft_size = 2, r.p.preamble_guard_interval = 5, r.p.preamble_dx = 4;
             r.sf[0].fft_size = 2, r.sf[0].guard_interval = 5, r.sf[0].pilot_pattern = 8, r.sf[0].num_ofdm_symbols = 19;
             r.P(0, 0).mod = 0, r.P(0, 0).coderate = 4, r.P(0, 0).plp_size = 150000;
             r.plps[0].push_back(Plp(1));
             r.P(0, 1).mod = 0, r.P(0, 1).coderate = 4, r.P(0, 1).ti_mode = 1;
             for (int e = 0; e < 2; ++e) {
                 r.plps[0].push_back(Plp(2 + e));
                 // The reference is taken anew after each push_back and not kept beyond this pass,
                 // since the next push_back can move the elements.
                 atsc3_plp_params& q = r.plps[0].back();
                 // Enhanced PLP 2 lies on core 0 and enhanced PLP 3 on core 1, so one row covers a
                 // core without interleaving and one with the convolutional interleaver.
                 q.plp_layer = 1, q.core_layer_plp_id = static_cast<uint8_t>(e), q.ldm_injection_level = 10;
                 q.mod = 2, q.coderate = 8, q.inner_code_length = 0;
             }
             r.P(0, 3).plp_start = 5000, r.P(0, 3).plp_size = 200000;
             r.Attach();
         },
         3, 2500.0, 25.0, 0, 6},
    };
    for (const TiCase& c : cases)
        RunPlpLoopBack(c);
}

// Builds the received signal in a fixed order: second transmitter, zero tail, echo, then offset
// and noise. The echo thus copies the clean signal and the noise is added once at the end. It then
// decodes all PLPs of the row in one run and compares each with its own share of the modulator's
// packets.
void RunPlpLoopBack(const TiCase& c, bool two_transmitters)
{
    Record r(c.subframes);
    c.change(r);
    atsc3_param_error err{};
    // No allocation result is needed here, so null is passed and only the verdict on the record
    // counts.
    ASSERT_EQ(check_plp_allocation(nullptr, &err, &r.p), 0) << c.what << ": " << err.name;
    std::vector<std::pair<int, std::vector<uint8_t>>> sent;
    std::vector<sigmd_cf32> second;
    std::vector<sigmd_cf32> x = atsc3_test::Modulate(r, c.frames, nullptr, &sent, nullptr, &second);
    ASSERT_FALSE(x.empty()) << c.what;
    if (two_transmitters) {
        ASSERT_EQ(second.size(), x.size()) << c.what;
        // A factor of 0.5 in amplitude is a quarter of the power, or 6 dB less. The loop stops at
        // 5 because the late copy has no earlier sample to offer there.
        for (size_t n = x.size() - 1; n >= 5; --n)
            x[n] = {x[n].re + 0.5f * second[n - 5].re, x[n].im + 0.5f * second[n - 5].im};
    }
    x.resize(x.size() + 4096, sigmd_cf32{0, 0});
    // Runs from the end to the front because it works in place: x[n - delay] must still be the
    // original sample when it is read. Going forward, each echo would be echoed again. With a
    // delay of 0 the loop doesn't run at all.
    for (size_t n = x.size() - 1; c.echo_delay > 0 && n >= static_cast<size_t>(c.echo_delay); --n)
        x[n] = {x[n].re + 0.5f * x[n - static_cast<size_t>(c.echo_delay)].re,
                x[n].im + 0.5f * x[n - static_cast<size_t>(c.echo_delay)].im};
    const double fs = (16 + atsc3_bsr_coef[r.p.bandwidth]) * 384000.0;
    atsc3_test::Channel(x, c.offset_hz / fs, c.snr_db, 21);
    std::vector<Packet> got;
    Demod d(r.p.bandwidth);
    ASSERT_NE(d.s, nullptr);
    reinterpret_cast<atsc3_demod_ctx*>(d.s)->opaque = &got;
    reinterpret_cast<atsc3_demod_ctx*>(d.s)->write_cb = Collect;
    // Lists the PLPs subframe by subframe in the order the modulator numbers them, so the index k
    // here matches the first member of the pairs in sent.
    std::vector<const atsc3_plp_params*> all;  // by the modulator's global index
    for (int sf = 0; sf < c.subframes; ++sf)
        for (size_t k = 0; k < r.plps[static_cast<size_t>(sf)].size(); ++k)
            all.push_back(&r.P(sf, static_cast<int>(k)));
    const int n_plps = static_cast<int>(all.size());
    for (int k = 0; k < n_plps; ++k)
        ASSERT_NE(sigmd_demod_plp_open(d.s, 100 + k, all[static_cast<size_t>(k)]->plp_id, 2), nullptr);
    d.Write(x);
    const atsc3_demod_info info = d.Info();
    EXPECT_EQ(info.lock_state, 2) << c.what;
    EXPECT_EQ(info.sync_loss_count, 0u) << c.what;
    for (int k = 0; k < n_plps; ++k) {
        const atsc3_plp_params& plp = *all[static_cast<size_t>(k)];
        std::vector<std::vector<uint8_t>> want, have;
        for (const auto& pk : sent)
            if (pk.first == k)
                want.push_back(pk.second);
        for (const Packet& pk : got)
            if (pk.stream == 100 + k) {
                have.push_back(pk.bytes);
                EXPECT_EQ(pk.flag, 0) << c.what;
            }
        // The list must hold enough blocks before its front is read. Too short a list also points
        // to an interleaver that never filled.
        ASSERT_GE(have.size(), c.min_blocks) << c.what << " PLP " << k;
        // Every interleaver starts with the first block of the first frame.
        ASSERT_EQ(have.front(), want.front()) << c.what << " PLP " << k;
        for (size_t i = 0; i < have.size(); ++i) {
            ASSERT_LT(i, want.size()) << c.what;
            EXPECT_EQ(have[i], want[i]) << c.what << " PLP " << k << " block " << i;
        }
        // An enhanced layer, the core taken off, keeps 1 / (1 + g) of the signal's power
        // (g the core's power over the layer's, from the injection level): its MER
        // follows the SNR less that share. Its core measures none.
        bool core = false;
        // A PLP counts as a core when an enhanced PLP of the record names its id. CheckPlpRecord
        // then expects no MER for it.
        for (const atsc3_plp_params* q : all)
            core = core || (q->plp_layer == 1 && q->core_layer_plp_id == plp.plp_id);
        double snr = c.snr_db;
        // An echo or a second transmitter makes notches in the channel, where cells get less than
        // the mean power, so the MER may lie up to 4 dB below the SNR and not just 1 dB.
        const double below = c.echo_delay || two_transmitters ? 4.0 : 1.0;
        if (plp.plp_layer == 1) {
            const int l = plp.ldm_injection_level;
            // The level index counts in steps of 0.5 dB up to 10 and in steps of 1 dB above: 10 is
            // 5 dB and 11 is 6 dB. The power ratio g for 5 dB is about 3.16.
            const double g = std::pow(10.0, (l <= 10 ? l / 2.0 : l - 5.0) / 10.0);
            // With g = 3.16 the layer has 1 / 4.16 of the power, 6.2 dB less than the whole
            // signal. At 25 dB SNR its MER is therefore expected near 18.8 dB.
            snr -= 10.0 * std::log10(1.0 + g);
        }
        CheckPlpRecord(d.s, k, plp, have.size(), snr, c.what, core, below);
    }
}

// Two receive inputs of one stream, each with its own phase, delay and noise at
// 20 dB: combined by their estimates, the raw output is the sent run of packets and
// the PLP MER is about 3 dB above either input's SNR. write, which takes one input,
// refuses the two-input instance.
TEST(Atsc3Demod, TwoInputsCombineOneStream)
{
    Record r(1);
    r.P(0, 0).mod = 2;  // 64QAM 10/15 64800
    std::vector<std::pair<int, std::vector<uint8_t>>> sent;
    std::vector<sigmd_cf32> x = atsc3_test::Modulate(r, 3, nullptr, &sent);
    ASSERT_FALSE(x.empty());
    x.resize(x.size() + 4096, sigmd_cf32{0, 0});
    std::vector<sigmd_cf32> x2(x.size(), sigmd_cf32{0, 0});
    // A rotation by 2 radians: the squares of cosine and sine sum to 1, so the second input has
    // the same power as the first and the same SNR after the channel.
    const float gr = std::cos(2.0f), gi = std::sin(2.0f);
    // The second input is made from the clean signal, three samples late, before either passes
    // through the channel. Copying it afterwards would give both inputs the same noise, and
    // combining them would gain nothing.
    for (size_t n = 3; n < x.size(); ++n)
        x2[n] = {gr * x[n - 3].re - gi * x[n - 3].im, gr * x[n - 3].im + gi * x[n - 3].re};
    const double snr = 20.0, f = 2000.0 / 6912000.0;
    atsc3_test::Channel(x, f, snr, 31);
    atsc3_test::Channel(x2, f, snr, 32);
    Demod d(0, 2);
    ASSERT_NE(d.s, nullptr);
    // The refused call must leave no trace: the whole signal is written from its first sample
    // afterwards and has to decode as usual.
    EXPECT_EQ(sigmd_demod_write(d.s, x.data(), 800), -1);
    std::vector<Packet> got;
    reinterpret_cast<atsc3_demod_ctx*>(d.s)->opaque = &got;
    reinterpret_cast<atsc3_demod_ctx*>(d.s)->write_cb = Collect;
    ASSERT_NE(sigmd_demod_plp_open(d.s, 100, 0, 2), nullptr);
    // Both inputs advance together in pieces of 6007 samples, the last one shorter. The length
    // passed is the number of bytes for one input, not for the two together.
    for (size_t at = 0; at < x.size();) {
        const size_t n = std::min<size_t>(6007, x.size() - at);
        const void* in[2] = {x.data() + at, x2.data() + at};
        ASSERT_GE(sigmd_demod_write_bytes(d.s, in, static_cast<int>(n * sizeof(sigmd_cf32))), 0);
        at += n;
    }
    const atsc3_demod_info info = d.Info();
    EXPECT_EQ(info.lock_state, 2);
    EXPECT_EQ(info.sync_loss_count, 0u);
    std::vector<std::vector<uint8_t>> want, have;
    for (const auto& pk : sent)
        if (pk.first == 0)
            want.push_back(pk.second);
    for (const Packet& pk : got) {
        have.push_back(pk.bytes);
        EXPECT_EQ(pk.flag, 0);
    }
    ASSERT_GE(have.size(), want.size() * 2 / 3);
    const auto at = std::find(want.begin(), want.end(), have.front());
    ASSERT_NE(at, want.end());
    const size_t off = static_cast<size_t>(at - want.begin());
    for (size_t i = 0; i < have.size(); ++i) {
        ASSERT_LT(off + i, want.size());
        EXPECT_EQ(have[i], want[off + i]) << "block " << i;
    }
    // Adding two inputs of equal SNR and independent noise in phase doubles the SNR, which is 3
    // dB, so the record is checked against 23 dB.
    CheckPlpRecord(d.s, 0, r.P(0, 0), have.size(), snr + 3.0, "two inputs");
}

// A frame with a MIMO subframe through one input that receives both transmitters (the
// second 6 dB weaker): the single-stream subframe's PLP decodes, the MIMO PLP stays
// inactive, the MER follows the single-stream symbols.
TEST(Atsc3Demod, OneInputSkipsTheMimoSubframe)
{
    Record r(2);
    r.p.nb_outputs = 2, r.p.l1b_version = 1, r.p.l1d_version = 2;
    // Only subframe 1 is turned into a MIMO subframe; subframe 0 stays single-stream and has the
    // one PLP whose packets can arrive through one input.
    r.sf[1].mimo = 1, r.sf[1].pilot_pattern = 6;
    r.Attach();
    atsc3_param_error err{};
    ASSERT_EQ(check_plp_allocation(nullptr, &err, &r.p), 0) << err.name;
    std::vector<std::pair<int, std::vector<uint8_t>>> sent;
    std::vector<sigmd_cf32> second;
    std::vector<sigmd_cf32> x = atsc3_test::Modulate(r, 3, nullptr, &sent, nullptr, &second);
    ASSERT_FALSE(x.empty());
    ASSERT_EQ(second.size(), x.size());
    // The receiver's single input gets the sum of both outputs, the second at half the amplitude,
    // with no delay between them.
    for (size_t n = 0; n < x.size(); ++n)
        x[n] = {x[n].re + 0.5f * second[n].re, x[n].im + 0.5f * second[n].im};
    x.resize(x.size() + 4096, sigmd_cf32{0, 0});
    const double snr = 24.0;
    atsc3_test::Channel(x, 1000.0 / 6912000.0, snr, 8);
    std::vector<Packet> got;
    Demod d(0);
    ASSERT_NE(d.s, nullptr);
    reinterpret_cast<atsc3_demod_ctx*>(d.s)->opaque = &got;
    reinterpret_cast<atsc3_demod_ctx*>(d.s)->write_cb = Collect;
    ASSERT_NE(sigmd_demod_plp_open(d.s, 100, 0, 2), nullptr);
    // Opening the output of the MIMO PLP succeeds. That PLP just never becomes active, so the
    // record count below is 1 and not 2.
    ASSERT_NE(sigmd_demod_plp_open(d.s, 101, 1, 2), nullptr);
    d.Write(x);
    atsc3_demod_info info{};
    atsc3_demod_get_info(d.s, &info);
    EXPECT_EQ(info.lock_state, 2);
    EXPECT_EQ(info.sync_loss_count, 0u);
    EXPECT_EQ(info.num_plps, 1);  // the MIMO PLP inactive
    ASSERT_EQ(info.mer_valid, 1);
    EXPECT_GT(info.mer, snr - 3.0);
    sigmd_free(info.plps);
    std::vector<std::vector<uint8_t>> want, have;
    for (const auto& pk : sent)
        if (pk.first == 0)
            want.push_back(pk.second);
    for (const Packet& pk : got) {
        // No packet may come from stream 101, the output of the MIMO PLP: the receiver has to skip
        // it, not deliver blocks it could not decode.
        EXPECT_EQ(pk.stream, 100);
        EXPECT_EQ(pk.flag, 0);
        have.push_back(pk.bytes);
    }
    ASSERT_GE(have.size(), want.size() * 2 / 3);
    const auto at = std::find(want.begin(), want.end(), have.front());
    ASSERT_NE(at, want.end());
    const size_t off = static_cast<size_t>(at - want.begin());
    for (size_t i = 0; i < have.size(); ++i) {
        ASSERT_LT(off + i, want.size());
        EXPECT_EQ(have[i], want[off + i]) << "block " << i;
    }
}

// Two outputs, one MIMO subframe with its pilot encoding, pattern and boundary symbols,
// and a 16QAM PLP with the precoding flags given.
void MimoRecord(Record& r, int null_pilots, int pattern, int boundary, int combining, int iq, int ph)
{
    // Sets the fields the two-stream tests have in common. It leaves the PLP list as it is, and
    // callers make their further changes and call Attach before the record is used.
    r.p.nb_outputs = 2, r.p.l1b_version = 1, r.p.l1d_version = 2;
    // A value of 1 selects null pilots and 0 Walsh-Hadamard pilots, the two ways for the receiver
    // to tell the transmitters apart.
    r.p.mimo_scattered_pilot_encoding = static_cast<uint8_t>(null_pilots);
    r.sf[0].mimo = 1, r.sf[0].pilot_pattern = static_cast<uint8_t>(pattern);
    r.sf[0].sbs_first = r.sf[0].sbs_last = static_cast<uint8_t>(boundary);
    atsc3_plp_params& q = r.P(0, 0);
    q.mod = 1, q.plp_mimo_stream_combining = static_cast<uint8_t>(combining);
    q.plp_mimo_IQ_interleaving = static_cast<uint8_t>(iq), q.plp_mimo_PH = static_cast<uint8_t>(ph);
}

// frames of the modulator's two outputs (with its cells and packets as Modulate gives
// them) through a 2x2 channel (cross paths 0.6 and 0.5, delayed 2 and 3 samples, each
// path its own phase), 1500 Hz off, 25 dB at each input; empty inputs when the
// modulator refuses the record.
void TwoByTwo(Record& r, int frames, std::vector<std::vector<sigmd_cf32>>* cells,
              std::vector<std::pair<int, std::vector<uint8_t>>>* packets, const std::vector<std::vector<uint8_t>>* inputs,
              std::vector<sigmd_cf32> in[2])
{
    std::vector<sigmd_cf32> t1;
    std::vector<sigmd_cf32> t0 = atsc3_test::Modulate(r, frames, cells, packets, inputs, &t1);
    // Cleared first so that an early return leaves both inputs empty, which is how the callers
    // notice that the modulator refused the record.
    in[0].clear(), in[1].clear();
    if (t0.empty() || t1.size() != t0.size())
        return;
    // The 4096 extra zero samples push the last symbol through the receiver's input delay, and
    // both transmitters get the same length.
    const size_t len = t0.size() + 4096;
    t0.resize(len, sigmd_cf32{0, 0});
    t1.resize(len, sigmd_cf32{0, 0});
    // input r = sum over t of g[r][t] x_t delayed by lag[r][t]
    const std::complex<float> g[2][2] = {{{1.0f, 0.0f}, std::polar(0.6f, 1.0f)},
                                         {std::polar(0.5f, -0.7f), std::polar(0.9f, 2.5f)}};
    // Only the cross paths are late: input 0 hears the second transmitter 2 samples late, and
    // input 1 hears the first 3 samples late. This makes the channel differ from carrier to
    // carrier, so a single 2x2 matrix for all carriers would not do.
    const size_t lag[2][2] = {{0, 2}, {3, 0}};
    for (int ri = 0; ri < 2; ++ri) {
        in[ri].assign(len, sigmd_cf32{0, 0});
        // Starts at 3, the longest lag, so that n - lag never falls below 0. The first three
        // samples of both inputs stay zero.
        for (size_t n = 3; n < len; ++n) {
            std::complex<float> v{0.0f, 0.0f};
            for (int st = 0; st < 2; ++st) {
                const sigmd_cf32 x = (st ? t1 : t0)[n - lag[ri][st]];
                v += g[ri][st] * std::complex<float>(x.re, x.im);
            }
            in[ri][n] = {v.real(), v.imag()};
        }
    }
    const double f = 1500.0 / 6912000.0;
    // Offset and noise are added after the mixing. Both inputs share the same offset but call the
    // channel with different last arguments.
    atsc3_test::Channel(in[0], f, 25.0, 41);
    atsc3_test::Channel(in[1], f, 25.0, 42);
}

// Both inputs in pieces of uneven length.
void WriteTwo(sigmd_demod_instance* s, const std::vector<sigmd_cf32> in[2])
{
    // The length of the first input governs the loop, so both must be equally long, as TwoByTwo
    // makes them.
    for (size_t at = 0; at < in[0].size();) {
        const size_t n = std::min<size_t>(6007, in[0].size() - at);
        const void* both[2] = {in[0].data() + at, in[1].data() + at};
        // A failing ASSERT in a helper ends only this function. The test goes on, and its own
        // checks on lock and packets then fail as well.
        ASSERT_GE(sigmd_demod_write_bytes(s, both, static_cast<int>(n * sizeof(sigmd_cf32))), 0);
        at += n;
    }
}

// A two-stream subframe through a 2x2 channel (cross paths delayed) at two inputs: the
// symbol engine's four estimates and zero forcing give every symbol's cell pairs as the
// modulator made them, with null pilots and with Walsh-Hadamard pilots (even symbols
// equalised with the previous odd or boundary symbol's estimates); each cell weighed
// by one over its noise variance, the unit of single-stream cells.
TEST(Atsc3Demod, TwoStreamsComeOutAsTheCellPairsSent)
{
    struct MimoCase {
        const char* what;
        int null_pilots, pattern, boundary;
    };
    const MimoCase cases[] = {
        {"null pilots, SP16_2", 1, 10, 0},
        {"Walsh-Hadamard pilots, SP8_2, boundary symbols", 0, 6, 1},
    };
    for (const MimoCase& c : cases) {
        Record r(1);
        // Sixteen-level QAM with all three precoding steps on: the cells compared here are taken
        // after the precoding, so the receiver's symbol engine has to return the transmitted
        // pairs, not the PLP's own symbols.
        MimoRecord(r, c.null_pilots, c.pattern, c.boundary, 1, 1, 1);
        r.Attach();
        std::vector<atsc3_subframe_alloc> sa(1);
        std::vector<atsc3_plp_alloc> pa(r.plps[0].size());
        sa[0].plps = pa.data();
        atsc3_alloc_info info{};
        info.subframes = sa.data();
        atsc3_param_error err{};
        ASSERT_EQ(check_plp_allocation(&info, &err, &r.p), 0) << c.what << ": " << err.name;
        std::vector<std::vector<sigmd_cf32>> sent;
        std::vector<sigmd_cf32> in[2];
        // Two frames with their cells tapped; packets and input packets are not needed here and
        // are passed as null.
        TwoByTwo(r, 2, &sent, nullptr, nullptr, in);
        ASSERT_FALSE(in[0].empty()) << c.what;
        Demod d(0, 2);
        ASSERT_NE(d.s, nullptr);
        std::vector<SinkCall> got;
        auto* ctx = reinterpret_cast<atsc3_demod_ctx*>(d.s);
        ctx->cell_sink = Sink;
        ctx->cell_opaque = &got;
        WriteTwo(d.s, in);
        EXPECT_EQ(d.Info().lock_state, 2) << c.what;
        EXPECT_EQ(d.Info().sync_loss_count, 0u) << c.what;
        // Stage 8 holds the preamble symbols, then the subframe's cell pairs.
        const int symbols = r.sf[0].num_ofdm_symbols, per_frame = info.preamble_symbols + symbols;
        ASSERT_EQ(static_cast<int>(sent.size()), 2 * per_frame) << c.what;
        ASSERT_EQ(static_cast<int>(got.size()), 2 * symbols) << c.what;
        size_t k = 0;
        for (int fr = 0; fr < 2; ++fr) {
            // Positions count cell pairs, one per carrier, although each call delivers both cells
            // of a pair, so the position grows by half the number of cells.
            int64_t pos = info.preamble_plp_cells;
            for (int l = 0; l < symbols; ++l, ++k) {
                const SinkCall& call = got[k];
                const std::vector<sigmd_cf32>& want = sent[static_cast<size_t>(fr * per_frame + info.preamble_symbols + l)];
                EXPECT_EQ(call.first, pos) << c.what << " symbol " << l;
                ASSERT_EQ(call.cells.size(), want.size()) << c.what << " symbol " << l;
                // Cells alternate between the streams, the even entries belonging to stream 0 and
                // the odd ones to stream 1. The sums are kept apart so that one badly separated
                // stream can't hide behind the other's good average.
                double err2[2] = {0, 0}, pw[2] = {0, 0}, werr[2] = {0, 0};
                bool weighted = true;
                for (size_t i = 0; i < want.size(); ++i) {
                    const double dr = call.cells[i].re - want[i].re, di = call.cells[i].im - want[i].im;
                    err2[i & 1] += dr * dr + di * di;
                    werr[i & 1] += (dr * dr + di * di) * call.cells[i].w;
                    pw[i & 1] += static_cast<double>(want[i].re) * want[i].re + static_cast<double>(want[i].im) * want[i].im;
                    weighted = weighted && call.cells[i].w > 0;
                }
                EXPECT_TRUE(weighted) << c.what << " symbol " << l;
                // each cell's weight is one over its noise variance, as for one stream
                const double pairs = static_cast<double>(want.size() / 2);
                for (int st = 0; st < 2; ++st) {
                    // The limit is looser than for one stream, since undoing the cross paths by
                    // zero forcing raises the noise: with 25 dB at each input an error of -18 dB
                    // is still accepted.
                    EXPECT_LT(10.0 * std::log10(err2[st] / pw[st]), -18.0)
                        << c.what << " frame " << fr << " symbol " << l << " stream " << st;
                    // Error power times weight averages 1 when the weight is exactly one over the
                    // noise variance. A weight twice as large would give 2 and one half as large
                    // 0.5, both outside the range accepted here.
                    EXPECT_GT(werr[st] / pairs, 0.6) << c.what << " symbol " << l << " stream " << st;
                    EXPECT_LT(werr[st] / pairs, 2.0) << c.what << " symbol " << l << " stream " << st;
                }
                pos += static_cast<int64_t>(want.size() / 2);
            }
            EXPECT_EQ(pos, sa[0].capacity) << c.what;
        }
    }
}

// FEC blocks decoded by three workers give the output of the caller's own decoding:
// each output's packets in the same order, flags and PLP records, through hybrid
// interleaving, a core with an enhanced layer and an ALP output.
TEST(Atsc3Demod, SameOutputWithOneAndFourThreads)
{
    Record r(1);
    // The three PLPs put different paths next to each other: hybrid interleaving in two TI blocks,
    // a QPSK core, and an enhanced layer on that core.
    r.P(0, 0).mod = 1, r.P(0, 0).coderate = 5, r.P(0, 0).inner_code_length = 0, r.P(0, 0).ti_mode = 2;
    r.P(0, 0).hti_num_ti_blocks = 2, r.P(0, 0).hti_cell_interleaver = 1;
    r.P(0, 0).hti_num_fec_blocks_max = 4, r.P(0, 0).hti_num_fec_blocks = 3;
    r.plps[0].push_back(Plp(1));
    r.P(0, 1).mod = 0, r.P(0, 1).coderate = 4;
    r.plps[0].push_back(Plp(2));
    r.P(0, 2).plp_layer = 1, r.P(0, 2).core_layer_plp_id = 1, r.P(0, 2).ldm_injection_level = 10;
    r.P(0, 2).mod = 2, r.P(0, 2).coderate = 8, r.P(0, 2).inner_code_length = 0;
    r.Attach();
    std::vector<sigmd_cf32> x = atsc3_test::Modulate(r, 3);
    ASSERT_FALSE(x.empty());
    x.resize(x.size() + 4096, sigmd_cf32{0, 0});
    atsc3_test::Channel(x, 900.0 / 6912000.0, 25.0, 4);
    std::vector<Packet> got[2];
    std::vector<atsc3_plp_info> records[2];
    for (int run = 0; run < 2; ++run) {
        // The first run uses one thread and the second four; both get the same samples, so any
        // difference in output comes from the threading alone.
        Demod d(0, 1, run ? 4 : 1);
        ASSERT_NE(d.s, nullptr);
        reinterpret_cast<atsc3_demod_ctx*>(d.s)->opaque = &got[run];
        reinterpret_cast<atsc3_demod_ctx*>(d.s)->write_cb = Collect;
        for (int k = 0; k < 3; ++k)
            ASSERT_NE(sigmd_demod_plp_open(d.s, 100 + k, k, k == 2 ? 0 : 2), nullptr);
        d.Write(x);
        atsc3_demod_info i{};
        atsc3_demod_get_info(d.s, &i);
        EXPECT_EQ(i.lock_state, 2);
        EXPECT_EQ(i.sync_loss_count, 0u);
        ASSERT_EQ(i.num_plps, 3);
        // The records are copied out before the array is freed, because both runs are compared
        // only after their receivers are closed.
        records[run].assign(i.plps, i.plps + 3);
        sigmd_free(i.plps);
    }
    // Each output's run is the same; outputs of different PLPs may interleave otherwise.
    for (int k = 0; k < 3; ++k) {
        // Packets are first sorted by output, since only the order within one output is fixed. The
        // pointers stay valid because neither list grows any more.
        std::vector<const Packet*> run[2];
        for (int t = 0; t < 2; ++t)
            for (const Packet& pk : got[t])
                if (pk.stream == 100 + k)
                    run[t].push_back(&pk);
        EXPECT_GT(run[0].size(), 3u) << "PLP " << k;
        ASSERT_EQ(run[0].size(), run[1].size()) << "PLP " << k;
        for (size_t i = 0; i < run[0].size(); ++i) {
            EXPECT_EQ(run[0][i]->flag, 0) << "PLP " << k << " " << i;
            EXPECT_EQ(run[1][i]->flag, 0) << "PLP " << k << " " << i;
            EXPECT_EQ(run[0][i]->bytes, run[1][i]->bytes) << "PLP " << k << " " << i;
        }
    }
    for (int k = 0; k < 3; ++k) {
        const atsc3_plp_info &a = records[0][static_cast<size_t>(k)], &b = records[1][static_cast<size_t>(k)];
        EXPECT_GT(a.fec_block_count, 3u) << k;
        EXPECT_EQ(a.fec_block_count, b.fec_block_count) << k;
        EXPECT_EQ(a.fec_block_error_count, 0u) << k;
        EXPECT_EQ(b.fec_block_error_count, 0u) << k;
        // Equal iteration sums show more than equal packets: each block was decoded from the same
        // soft values, not merely corrected to the same result.
        EXPECT_EQ(a.ldpc_iter_sum, b.ldpc_iter_sum) << k;
        EXPECT_EQ(a.bit_error_count, b.bit_error_count) << k;
        EXPECT_EQ(a.alp_error_count, b.alp_error_count) << k;
        EXPECT_EQ(a.plp_mer_valid, b.plp_mer_valid) << k;
    }
}

// Input packets of every kind the ALP extractor reads: single, with additional header
// and extension, segmented, concatenated, signalling with its header, TS-ALP, long.
std::vector<std::vector<uint8_t>> AlpKinds()
{
    using Bytes = std::vector<uint8_t>;
    // Each packet is its header followed by a filler byte of its own, and resize keeps the header
    // and writes only the new bytes. A packet cut short, joined to a neighbour or swapped is
    // therefore visible in its contents.
    std::vector<Bytes> kinds;
    Bytes single{0x00, 100};
    // A two-byte header that states a length of 100, followed by that many payload bytes: 102 in
    // all.
    single.resize(102, 0x11);
    kinds.push_back(single);
    Bytes ah{0x08, 0x40, 0x03, 0x55, 0x00, 0x01, 0xAA, 0xBB};  // sub-stream id, header extension
    ah.resize(ah.size() + 0x40, 0x22);
    kinds.push_back(ah);
    Bytes seg{0x10, 0x50, 0x00};
    seg.resize(3 + 0x50, 0x33);
    kinds.push_back(seg);
    Bytes cat{0x18, 0x60, 0x02, 0x01, 0x02, 0x03};
    cat.resize(cat.size() + 0x60, 0x44);
    kinds.push_back(cat);
    Bytes lls{0x80, 0x20, 1, 2, 3, 4, 5};  // with its signalling header
    lls.resize(7 + 0x20, 0x55);
    kinds.push_back(lls);
    Bytes ts{0xE0 | (2 << 1), 0x47};
    // One header byte and two packets of 187 bytes, 375 in all; a TS packet has 188 bytes and its
    // sync byte is not counted here.
    ts.resize(1 + 187 * 2, 0x66);
    kinds.push_back(ts);
    Bytes big{0x07, 0xD0};
    // The two header bytes read together, 0x07D0, are the payload length of 2000.
    big.resize(2 + 2000, 0x77);
    kinds.push_back(big);
    return kinds;
}

// ALP packets of every kind the extractor reads, sent through the modulator's
// baseband packets, come out of an output without the raw flag as they went in.
TEST(Atsc3Demod, AlpLoopBack)
{
    using Bytes = std::vector<uint8_t>;
    const std::vector<Bytes> kinds = AlpKinds();
    Record r;
    std::vector<std::pair<int, std::vector<uint8_t>>> taps;
    std::vector<sigmd_cf32> x = atsc3_test::Modulate(r, 3, nullptr, &taps, &kinds);
    ASSERT_FALSE(x.empty());
    x.resize(x.size() + 4096, sigmd_cf32{0, 0});
    atsc3_test::Channel(x, 700.0 / 6912000.0, 30.0, 12);
    std::vector<Packet> got;
    Demod d(0);
    ASSERT_NE(d.s, nullptr);
    reinterpret_cast<atsc3_demod_ctx*>(d.s)->opaque = &got;
    reinterpret_cast<atsc3_demod_ctx*>(d.s)->write_cb = Collect;
    // The last argument 0 leaves out the raw flag, so the receiver unpacks the baseband packets
    // and delivers ALP packets, which may have crossed from one baseband packet into the next.
    ASSERT_NE(sigmd_demod_plp_open(d.s, 5, r.P(0, 0).plp_id, 0), nullptr);
    d.Write(x);
    EXPECT_EQ(d.Info().lock_state, 2);
    std::vector<Bytes> sent;
    // The modulator's tap mixes two kinds of entries: an index k marks a baseband packet of PLP k,
    // and 1000 + k an ALP packet that went into that PLP.
    for (const auto& t : taps)
        if (t.first == 1000)
            sent.push_back(t.second);
    ASSERT_GT(got.size(), 100u);
    ASSERT_GE(sent.size(), got.size());
    // Only a few contents fill more than a hundred packets, so each one recurs. The search takes
    // the earliest packet equal to the first received, and the comparison goes on in step from
    // there.
    const auto at = std::find(sent.begin(), sent.end(), got.front().bytes);
    ASSERT_NE(at, sent.end());
    size_t k = static_cast<size_t>(at - sent.begin());
    EXPECT_LE(k, sent.size() / 3);
    for (const Packet& p : got) {
        EXPECT_EQ(p.stream, 5);
        EXPECT_EQ(p.flag, 0);
        ASSERT_LT(k, sent.size());
        EXPECT_EQ(p.bytes, sent[k]) << "packet " << k;
        ++k;
    }
}

// The PLP of a two-stream subframe sent by two transmitters through a 2x2 channel,
// 25 dB at each input: its ALP output gives the packets that went in, in order from
// the first after lock, with no failed block; every choice of stream combining, IQ
// interleaving and phase hopping, both pilot encodings, cell pairs through each time
// interleaver, and a mixed subframe's MIMO PLP beside a one-stream PLP (decoded by
// three workers).
TEST(Atsc3Demod, MimoPlpLoopBack)
{
    // A row with its own change to the record. The last two members have defaults, so rows that
    // need no more than three frames and no worker threads leave them out.
    struct MimoPlpCase {
        const char* what;
        int null_pilots, pattern, boundary;
        int combining, iq, ph;
        std::function<void(Record&)> change;
        size_t min_blocks;
        int frames = 3;
        int threads = 1;
    };
    // Leaves the record as MimoRecord made it, which is enough for the row without precoding.
    const auto none = [](Record&) {};
    // 16QAM is precoded by stream combining from rate 11/15 on
    const auto twelve = [](Record& r) { r.P(0, 0).coderate = 10; };
    const MimoPlpCase cases[] = {
        {"6 MHz 8K SP16_2, null pilots: 16QAM 12/15 64800 with stream combining, IQ interleaving, phase hopping", 1,
         10, 0, 1, 1, 1, twelve, 20},
        {"6 MHz 8K SP8_2, Walsh-Hadamard pilots, boundary symbols: the same PLP", 0, 6, 1, 1, 1, 1, twelve, 20},
        {"6 MHz 8K SP16_2, null pilots: 16QAM 10/15 64800 without precoding", 1, 10, 0, 0, 0, 0, none, 20},
        {"6 MHz 8K SP8_2, Walsh-Hadamard pilots: QPSK 7/15 16200 with stream combining only, CTI", 0, 6, 0, 1, 0, 0,
         [](Record& r) {
             // The subframe is made longer so that the convolutional interleaver fills and blocks
             // come out within the three frames sent.
             r.sf[0].num_ofdm_symbols = 40;
             atsc3_plp_params& q = r.P(0, 0);
             q.mod = 0, q.coderate = 5, q.inner_code_length = 0, q.ti_mode = 1, q.ci_depth = 0;
         },
         60},
        {"6 MHz 8K SP16_2, null pilots: 64QAM 8/15 64800 with IQ interleaving only, HTI in two TI blocks with the "
         "cell interleaver",
         1, 10, 0, 0, 1, 0,
         [](Record& r) {
             atsc3_plp_params& q = r.P(0, 0);
             q.mod = 2, q.coderate = 6, q.ti_mode = 2, q.hti_cell_interleaver = 1, q.hti_num_ti_blocks = 2;
             // Seven of at most eight FEC blocks are sent per frame, so the 14 blocks asked for
             // are two of the three frames.
             q.hti_num_fec_blocks_max = 8, q.hti_num_fec_blocks = 7;
         },
         14},
        {"6 MHz 8K SP16_2, null pilots: 16QAM 7/15 16200 with phase hopping only, dispersed in 3 subslices after the "
         "preamble's cells",
         1, 10, 0,
         0, 0, 1,
         [](Record& r) {
             atsc3_plp_params& q = r.P(0, 0);
             q.coderate = 5, q.inner_code_length = 0, q.plp_type = 1, q.num_subslices = 3;
             // Each of the three subslices has 90000 / 3 = 30000 positions. They start at 8000,
             // 43000 and 78000, so 5000 positions stay free between one and the next, and the last
             // ends at 108000.
             q.subslice_interval = 35000, q.plp_size = 90000, q.plp_start = 8000;
         },
         20},
        {"6 MHz 8K SP16_2, null pilots: 16QAM 7/15 16200 with all three, HTI across three frames with the cell "
         "interleaver",
         1, 10, 0, 1, 1, 1,
         [](Record& r) {
             atsc3_plp_params& q = r.P(0, 0);
             q.coderate = 5, q.inner_code_length = 0, q.ti_mode = 2, q.hti_inter_subframe = 1;
             // As each interleaving frame spans three frames, the row sends five. Those started in
             // the first three are complete, 3 * 3 = 9 blocks, which covers the 6 asked for.
             q.hti_num_ti_blocks = 3, q.hti_cell_interleaver = 1, q.hti_num_fec_blocks_max = 4;
             q.hti_num_fec_blocks = 3;
         },
         6, 5},
        {"6 MHz 8K SP16_2 mixed subframe, Walsh-Hadamard pilots: QPSK 10/15 64800 MIMO with all three beside "
         "16QAM 7/15 16200 of one stream",
         0, 10, 0, 1, 1, 1,
         [](Record& r) {
             // MimoRecord has marked the whole subframe as MIMO. A mixed subframe clears that mark
             // and sets the other, and each PLP then says for itself whether it uses two streams.
             r.sf[0].mimo = 0, r.sf[0].mimo_mixed = 1;
             // from symbol 1 on: the first frame's symbol 0 has no stream estimates yet
             r.P(0, 0).mod = 0, r.P(0, 0).plp_mimo = 1, r.P(0, 0).plp_start = 13000, r.P(0, 0).plp_size = 60000;
             r.plps[0].push_back(atsc3_test::Plp(1));
             atsc3_plp_params& q = r.P(0, 1);
             // The one-stream PLP starts at 74000, after the end of the MIMO PLP at 13000 + 60000
             // = 73000, so the cells of the two kinds don't overlap.
             q.mod = 1, q.coderate = 5, q.inner_code_length = 0, q.plp_start = 74000, q.plp_size = 60000;
         },
         10, 3, 4},
    };
    const std::vector<std::vector<uint8_t>> kinds = AlpKinds();
    for (const MimoPlpCase& c : cases) {
        Record r(1);
        // The common settings come first, the row's change may then override them, and Attach
        // follows once the PLP list is final.
        MimoRecord(r, c.null_pilots, c.pattern, c.boundary, c.combining, c.iq, c.ph);
        c.change(r);
        r.Attach();
        const int n_plps = static_cast<int>(r.plps[0].size());
        atsc3_param_error err{};
        ASSERT_EQ(check_plp_allocation(nullptr, &err, &r.p), 0) << c.what << ": " << err.name;
        std::vector<std::pair<int, std::vector<uint8_t>>> taps;
        std::vector<sigmd_cf32> in[2];
        TwoByTwo(r, c.frames, nullptr, &taps, &kinds, in);
        ASSERT_FALSE(in[0].empty()) << c.what;
        Demod d(0, 2, c.threads);
        ASSERT_NE(d.s, nullptr);
        std::vector<Packet> got;
        reinterpret_cast<atsc3_demod_ctx*>(d.s)->opaque = &got;
        reinterpret_cast<atsc3_demod_ctx*>(d.s)->write_cb = Collect;
        for (int j = 0; j < n_plps; ++j)
            ASSERT_NE(sigmd_demod_plp_open(d.s, 5 + j, r.P(0, j).plp_id, 0), nullptr);
        WriteTwo(d.s, in);
        atsc3_demod_info info{};
        atsc3_demod_get_info(d.s, &info);
        EXPECT_EQ(info.lock_state, 2) << c.what;
        EXPECT_EQ(info.sync_loss_count, 0u) << c.what;
        ASSERT_EQ(info.num_plps, n_plps) << c.what;
        for (int j = 0; j < n_plps; ++j) {
            const atsc3_plp_info& e = info.plps[j];
            // The minimum of the row is applied to the FEC blocks here and again to the ALP
            // packets below; in these tests each PLP has to reach it in both counts.
            EXPECT_GE(e.fec_block_count, c.min_blocks) << c.what << " PLP " << j;
            EXPECT_EQ(e.fec_block_error_count, 0u) << c.what << " PLP " << j;
            EXPECT_EQ(e.alp_error_count, 0u) << c.what << " PLP " << j;
            EXPECT_LT(e.bit_error_count, e.bit_count / 20) << c.what << " PLP " << j;
        }
        sigmd_free(info.plps);
        for (int j = 0; j < n_plps; ++j) {
            std::vector<std::vector<uint8_t>> sent, have;
            for (const auto& t : taps)
                if (t.first == 1000 + j)
                    sent.push_back(t.second);
            for (const Packet& p : got)
                if (p.stream == 5 + j) {
                    EXPECT_EQ(p.flag, 0) << c.what;
                    have.push_back(p.bytes);
                }
            ASSERT_GE(have.size(), c.min_blocks) << c.what << " PLP " << j;
            const auto at = std::find(sent.begin(), sent.end(), have.front());
            ASSERT_NE(at, sent.end()) << c.what << " PLP " << j;
            size_t k = static_cast<size_t>(at - sent.begin());
            EXPECT_LE(k, sent.size() / 2) << c.what << " PLP " << j;
            for (const std::vector<uint8_t>& b : have) {
                ASSERT_LT(k, sent.size()) << c.what << " PLP " << j;
                EXPECT_EQ(b, sent[k]) << c.what << " PLP " << j << " packet " << k;
                ++k;
            }
        }
    }
}

}  // namespace

namespace {

// Collects the results of a transmitter-ID scan. The size must be set to the number of addresses
// in the range before the scan starts, because the callback uses it to know how much to copy.
struct TxIdScan {
    int size = 0;
    std::vector<std::vector<atsc3_txid_result>> passes;
    std::vector<int> counts;
    static void Cb(void* opaque, const atsc3_txid_result* r, int count)
    {
        auto* s = static_cast<TxIdScan*>(opaque);
        // Copies the whole range and not just count entries: count tells how many lie above the
        // threshold and can be 0, while the array still holds a result for each address.
        s->passes.emplace_back(r, r + s->size);
        s->counts.push_back(count);
    }
};

// Keeps the profiles among the plot records, which are those of kind 7. Each point takes two
// floats, the lag at the even index and the level at the odd one.
struct TxIdProfiles {
    std::vector<std::vector<float>> points;
    static void Cb(void* opaque, int, const plot_record* rec)
    {
        if (rec->kind == 7)
            static_cast<TxIdProfiles*>(opaque)->points.emplace_back(rec->data, rec->data + 2 * rec->count);
    }
};

// The modulator's transmitter ID through the channel: the scan over a range holding
// the address ranks it first at the injection level, a threshold above every level
// counts none, the address's profile peaks at lag 0, and the frames decode as without
// the measurement.
TEST(Atsc3Demod, TxIdLoopBack)
{
    struct Case {
        const char* what;
        int preamble_fft, code, address, first, last, windows;
        float threshold;
        int counted;
        double offset_hz, snr_db;
    };
    const Case cases[] = {
        {"8K preamble, 20 dB, +30 kHz", 0, 12, 77, 75, 78, 4, -25.0f, 1, 30000.0, 20.0},
        {"32K preamble, threshold above every level", 2, 12, 8190, 8188, 8191, 4, 0.0f, 0, -5000.0, 25.0},
    };
    for (const Case& c : cases) {
        Record r;
        r.p.preamble_fft_size = static_cast<uint8_t>(c.preamble_fft);
        r.sf[0].fft_size = static_cast<uint8_t>(c.preamble_fft);
        r.sf[0].num_ofdm_symbols = 8;
        r.P(0, 0).mod = 0, r.P(0, 0).inner_code_length = 0;
        // A 32K preamble needs a longer guard interval and a matching pilot spacing, so these
        // settings go with the FFT size; the values set above fit the 8K row only.
        if (c.preamble_fft == 2) {
            r.p.preamble_guard_interval = 5, r.p.preamble_dx = 4;
            r.sf[0].guard_interval = 5, r.sf[0].pilot_pattern = 8, r.sf[0].num_ofdm_symbols = 9;
        }
        r.p.txid_injection_level_code[0] = static_cast<uint8_t>(c.code);
        r.p.txid_address[0] = static_cast<uint16_t>(c.address);
        {
            std::vector<atsc3_subframe_alloc> sa(1);
            std::vector<atsc3_plp_alloc> pa(1);
            sa[0].plps = pa.data();
            atsc3_alloc_info info{};
            info.subframes = sa.data();
            atsc3_param_error e{};
            ASSERT_EQ(check_plp_allocation(&info, &e, &r.p), 0) << c.what << ": " << e.name;
        }
        const int size = c.last - c.first + 1;
        // A preamble yields 1 << fft windows. Four addresses with four windows each need 16 frames
        // at 8K and 4 at 32K, and the one added makes 17 and 5. That completes one pass of the
        // scan but not a second.
        const int frames = 1 + size * c.windows / (1 << c.preamble_fft);
        std::vector<sigmd_cf32> x(500, sigmd_cf32{0, 0});
        const std::vector<sigmd_cf32> sig = atsc3_test::Modulate(r, frames);
        ASSERT_FALSE(sig.empty()) << c.what;
        x.insert(x.end(), sig.begin(), sig.end());
        const double fs = (16 + atsc3_bsr_coef[r.p.bandwidth]) * 384000.0;
        atsc3_test::Channel(x, c.offset_hz / fs, c.snr_db, 3);

        TxIdProfiles profiles;
        Demod d(r.p.bandwidth);
        ASSERT_NE(d.s, nullptr);
        auto* ctx = reinterpret_cast<atsc3_demod_ctx*>(d.s);
        // Plot callback and its opaque pointer are set in the context directly, since the instance
        // is already open. The scan has an opaque pointer of its own and doesn't use this one.
        ctx->opaque = &profiles;
        ctx->plot_cb = TxIdProfiles::Cb;
        TxIdScan scan;
        scan.size = size;
        atsc3_demod_set_txid(d.s, c.threshold, c.first, c.last, c.windows, &scan, TxIdScan::Cb);
        // For this plot type the fourth field is the transmitter address and the fifth the number
        // of windows to average, here four.
        const plot_request rq{7, 1, 100, c.address, 4, 0};
        plot_channel* pc = sigmd_demod_plot_chan_open(d.s, &rq);
        ASSERT_NE(pc, nullptr);
        d.Write(x);
        const atsc3_demod_info i = d.Info();
        EXPECT_EQ(i.lock_state, 2) << c.what;
        EXPECT_EQ(i.sync_loss_count, 0u) << c.what;
        EXPECT_EQ(i.l1d_crc_error_count, 0u) << c.what;

        ASSERT_EQ(scan.passes.size(), 1u) << c.what;
        const std::vector<atsc3_txid_result>& res = scan.passes[0];
        // The input stage keeps 85 % of the band, and so of the white chips; the chips
        // count in the power the window is normalised to.
        const double a2 = 0.85 * std::pow(10.0, -(3.0 * (13 - c.code) + 9) / 10.0);
        // For code 12 the chips are 3 * 1 + 9 = 12 dB down, 0.063 of the signal's power, and 0.054
        // after the input filter. Relative to signal plus chips this is 0.051, or about -12.9 dB.
        const double injected = 10 * std::log10(a2 / (1 + a2));
        EXPECT_EQ(res[0].address, c.address) << c.what;
        EXPECT_NEAR(res[0].level, injected, 1.0) << c.what;
        EXPECT_LT(res[1].level, injected - 8) << c.what;
        EXPECT_EQ(scan.counts[0], c.counted) << c.what;
        // Four windows or more each: every fourth 8K frame, every 32K frame.
        ASSERT_EQ(static_cast<int>(profiles.points.size()), frames * std::min(1 << c.preamble_fft, 4) / 4) << c.what;
        for (const std::vector<float>& pts : profiles.points) {
            ASSERT_EQ(pts.size(), 2u * 4096);
            int peak = 0;
            for (int j = 1; j < 4096; ++j)
                if (pts[2 * j + 1] > pts[2 * peak + 1])
                    peak = j;
            // The comparison can be exact, because the lag axis has a point at exactly 0 and the
            // peak has to fall on it, not on a neighbour.
            EXPECT_EQ(pts[2 * peak], 0.0f) << c.what;
            EXPECT_NEAR(pts[2 * peak + 1], injected, 1.0) << c.what;
        }
        sigmd_demod_plot_chan_close(d.s, pc);
        // The scan and the plot channel share one measurement state. It is freed only when both
        // have ended, so the pointer is checked after this second step.
        atsc3_demod_set_txid(d.s, 0.0f, 0, 0, 0, nullptr, nullptr);
        EXPECT_EQ(ctx->txid, nullptr) << c.what;
    }
}

}  // namespace

namespace {

// Carrier and clock offsets followed after the bootstrap: the info reports them within
// 2 Hz and 1 ppm, and L1 decodes in every frame. The clock runs ppm slow against the
// rate the receiver is told; the receiver reports the negated correction it applies,
// +ppm.
TEST(Atsc3Demod, TrackingLoopBack)
{
    // The offset is in Hz, and ppm is the amount by which the rate told to the receiver exceeds
    // the rate of the signal.
    struct Case {
        const char* what;
        std::function<void(Record&)> change;
        double offset_hz, ppm, snr_db;
    };
    const Case cases[] = {
        {"6 MHz 8K GI5 SP6_2, L1 modes 1 and 3, QPSK 5/15 16200",
         [](Record& r) {
             r.p.preamble_guard_interval = 5, r.p.preamble_dx = 0;
             r.p.l1_basic_mode = 1, r.p.l1_detail_fec_type = 3;
             r.sf[0].guard_interval = 5, r.sf[0].pilot_pattern = 4;
             r.P(0, 0).mod = 0, r.P(0, 0).coderate = 3, r.P(0, 0).inner_code_length = 0;
         },
         30000.0, 20.0, 6.0},
        {"6 MHz 16K GI4 SP8_4 boost 2",
         [](Record& r) {
             r.p.preamble_fft_size = 1, r.p.preamble_guard_interval = 4, r.p.preamble_dx = 3;
             r.sf[0].fft_size = 1, r.sf[0].guard_interval = 4, r.sf[0].pilot_pattern = 7, r.sf[0].pilot_boost = 2;
         },
         -12345.0, -20.0, 20.0},
        {"8 MHz 32K GI5 SP12_2",
         [](Record& r) {
             r.p.bandwidth = 2;
             r.p.preamble_fft_size = 2, r.p.preamble_guard_interval = 5, r.p.preamble_dx = 4;
             r.sf[0].fft_size = 2, r.sf[0].guard_interval = 5, r.sf[0].pilot_pattern = 8, r.sf[0].num_ofdm_symbols = 9;
         },
         500.0, 10.0, 27.0},
    };
    for (const Case& c : cases) {
        Record r;
        c.change(r);
        std::vector<sigmd_cf32> x(777, sigmd_cf32{0, 0});
        const std::vector<sigmd_cf32> frames = atsc3_test::Modulate(r, 4);
        ASSERT_FALSE(frames.empty()) << c.what;
        x.insert(x.end(), frames.begin(), frames.end());
        const double fs = (16 + atsc3_bsr_coef[r.p.bandwidth]) * 384000.0;
        atsc3_test::Channel(x, c.offset_hz / fs, c.snr_db, 21);

        atsc3_demod_params p{};
        sigmd_demod_default_params(atsc3_demodulator, &p);
        p.bandwidth = r.p.bandwidth;
        // The samples themselves are left alone and only the stated rate is changed. At 20 ppm the
        // receiver is told about 6912138 instead of 6912000. A float resolves 0.5 at this size, or
        // 0.07 ppm, well inside the 1 ppm tolerance.
        p.h.sample_rate = static_cast<float>(fs * (1 + c.ppm * 1e-6));
        Demod d(r.p.bandwidth);
        // The wrapper opened an instance at the nominal rate. It is closed and replaced by one
        // with the shifted rate, and closing it first keeps it from leaking when s is overwritten.
        sigmd_demod_close(d.s);
        d.s = sigmd_demod_open(atsc3_demodulator, &p);
        ASSERT_NE(d.s, nullptr);
        d.Write(x);
        const atsc3_demod_info i = d.Info();
        EXPECT_EQ(i.lock_state, 2) << c.what;
        EXPECT_EQ(i.sync_loss_count, 0u) << c.what;
        EXPECT_EQ(i.l1b_crc_error_count, 0u) << c.what;
        EXPECT_EQ(i.l1d_crc_error_count, 0u) << c.what;
        // The offset as the receiver's clock sees it.
        EXPECT_NEAR(i.freq_offset, c.offset_hz * (1 + c.ppm * 1e-6), 2.0) << c.what;
        // The tolerance is absolute: 20 ppm is 2e-5, and the reported value may differ from it by
        // 1e-6. The sign has to be right too, which the row with -20 ppm checks.
        EXPECT_NEAR(i.sample_rate_offset, c.ppm * 1e-6, 1e-6) << c.what;
    }
}

}  // namespace

namespace {

// Collects the plot records of all channels in one list. Entry k of ids names the channel that
// delivered entry k of got, so the two vectors must grow together.
struct PlotRecords {
    std::vector<std::pair<int, std::vector<float>>> got;  // kind, (x, y) pairs
    std::vector<int> ids;
    static void Cb(void* opaque, int id, const plot_record* rec)
    {
        auto* p = static_cast<PlotRecords*>(opaque);
        // A record holds count points of two floats each, and these are copied during the
        // callback.
        p->got.emplace_back(rec->kind, std::vector<float>(rec->data, rec->data + 2 * rec->count));
        p->ids.push_back(id);
    }
};

// Mean squared distance in dB of plotted cells (x, y pairs) to the nearest of points.
double PlotErrorDb(const std::vector<float>& cells, const sigmd_cf32* points, int n_points)
{
    // Measures against the nearest point because the plotted cells don't say which symbol was
    // sent. The list must hold at least one pair, as the sum is divided by their number.
    double sum = 0;
    for (size_t i = 0; i + 1 < cells.size(); i += 2) {
        // Starts above any distance that can occur, so the first point always replaces it.
        double best = 1e30;
        for (int k = 0; k < n_points; ++k) {
            const double dr = cells[i] - points[k].re, di = cells[i + 1] - points[k].im;
            best = std::min(best, dr * dr + di * di);
        }
        sum += best;
    }
    return 10.0 * std::log10(sum / static_cast<double>(cells.size() / 2));
}

// The generic plot channels the symbol engine feeds: the impulse response of each
// subframe start peaks at lag 0, the frequency response spans the occupied carriers,
// the spectrum comes in its FFT size; the constellations of L1-Basic, L1-Detail (QPSK)
// and a PLP (256QAM) hold their cells near the constellation's points, up to the
// channel's capacity; the MER type, per-carrier constellations and unknown types are
// refused.
TEST(Atsc3Demod, PlotChannelsLoopBack)
{
    Record r;
    std::vector<sigmd_cf32> x(300, sigmd_cf32{0, 0});
    const std::vector<sigmd_cf32> sig = atsc3_test::Modulate(r, 3);
    ASSERT_FALSE(sig.empty());
    x.insert(x.end(), sig.begin(), sig.end());
    atsc3_test::Channel(x, 1000.0 / 6912000.0, 25.0, 4);

    PlotRecords plots;
    atsc3_demod_params p{};
    sigmd_demod_default_params(atsc3_demodulator, &p);
    p.h.opaque = &plots;
    p.h.plot_cb = PlotRecords::Cb;
    Demod d;
    // The plot callback is one of the open parameters here, so the instance the wrapper made
    // without it is replaced.
    sigmd_demod_close(d.s);
    d.s = sigmd_demod_open(atsc3_demodulator, &p);
    ASSERT_NE(d.s, nullptr);
    for (const plot_request& bad : {plot_request{4, 1, 1, 0, 0, 0}, plot_request{5, 1, 1, 1, 0, 64},
                                    plot_request{8, 1, 1, 0, 0, 0}, plot_request{-1, 1, 1, 0, 0, 0}})
        EXPECT_EQ(sigmd_demod_plot_chan_open(d.s, &bad), nullptr) << bad.type;
    // The PLP has to have an open output, because its constellation is fed by its decoding, and
    // the check below takes the reference points from the state that decoding sets up.
    ASSERT_NE(sigmd_demod_plp_open(d.s, 100, r.P(0, 0).plp_id, 2), nullptr);
    const int plp_key = r.P(0, 0).plp_id, capacity = 3000;
    // The second field is the channel number the callback reports. The constellations have 20, 21
    // and 22 so that number less 20 indexes their counters: the PLP, L1-Basic and L1-Detail.
    const plot_request want[] = {{0, 10, 1, 0, 0, 0},
                                 {1, 11, 1, 0, 0, 0},
                                 {6, 16, 1, 1024, 4, 0},
                                 {5, 20, 1, 0, plp_key, capacity},
                                 {5, 21, 1, 0, ATSC3_PLOT_KEY_L1_BASIC, capacity},
                                 {5, 22, 1, 0, ATSC3_PLOT_KEY_L1_DETAIL, capacity}};
    std::vector<plot_channel*> open;
    for (const plot_request& rq : want) {
        open.push_back(sigmd_demod_plot_chan_open(d.s, &rq));
        ASSERT_NE(open.back(), nullptr) << rq.type;
    }
    d.Write(x);
    EXPECT_EQ(d.Info().lock_state, 2);
    const auto* ctx = reinterpret_cast<const atsc3_demod_ctx*>(d.s);
    ASSERT_NE(ctx->plps, nullptr);
    ASSERT_NE(ctx->plps->state, nullptr);
    int impulses = 0, responses = 0, spectra = 0, constellations[3] = {0, 0, 0};
    for (size_t k = 0; k < plots.got.size(); ++k) {
        const auto& [kind, pts] = plots.got[k];
        if (kind == 5) {
            const int which = plots.ids[k] - 20;
            ASSERT_GE(which, 0);
            ASSERT_LT(which, 3);
            ++constellations[which];
            EXPECT_GT(pts.size(), 0u) << which;
            // The capacity counts points, and a point is two floats, so 3000 points allow 6000
            // floats.
            EXPECT_LE(pts.size(), 2u * capacity) << which;
            // The PLP's cells are measured against its own 256 points and the L1 cells against the
            // four QPSK points. With the wrong set the distance would be far above the limit.
            const double err = which == 0 ? PlotErrorDb(pts, ctx->plps->state->points.get(), 256)
                                          : PlotErrorDb(pts, ctx->ct.qpsk.get(), 4);
            EXPECT_LT(err, -18.0) << which;
        }
        if (kind == 0) {
            ++impulses;
            ASSERT_EQ(pts.size(), 2u * 8192);
            size_t peak = 0;
            for (size_t j = 1; j < 8192; ++j)
                if (pts[2 * j + 1] > pts[2 * peak + 1])
                    peak = j;
            EXPECT_EQ(pts[2 * peak], 0.0f);  // lag 0
        } else if (kind == 1) {
            ++responses;
            // An 8K symbol without carrier reduction occupies 6913 of its 8192 carriers, and the
            // response has one point for each of these.
            EXPECT_EQ(pts.size(), 2u * 6913);
        } else if (kind == 6) {
            ++spectra;
            // The spectrum has as many points as its request asked for, 1024.
            EXPECT_EQ(pts.size(), 2u * 1024);
        }
    }
    // One impulse and one frequency response per frame (subframe starts).
    EXPECT_EQ(impulses, 3);
    EXPECT_EQ(responses, 3);
    EXPECT_GT(spectra, 0);
    // Each constellation channel must deliver at least once for each of the three frames.
    for (int n : constellations)
        EXPECT_GE(n, 3);
    for (plot_channel* pc : open)
        sigmd_demod_plot_chan_close(d.s, pc);
    // After the channels are closed the signal is written twice. The count is taken after the
    // first pass, and the second must not add a single record.
    d.Write(x);
    const size_t after = plots.got.size();
    d.Write(x);
    EXPECT_EQ(plots.got.size(), after);
}

}  // namespace
