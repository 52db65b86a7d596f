// DVB-T2 PLP decoding: decoders matched to the outputs, the frame's cell map, TI
// blocks, FEC-block jobs and delivery to the outputs.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "dvbt2/dvbt2_dec_internal.h"
#include "dvbt2/dvbt2_tables.h"
#include "dvbt2/dvbt2_dec_kernels.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_enc.h"

namespace {

// Adds x to a 64-bit counter stored as two 32-bit words, low word in v[0]. A carry out of the low
// word reaches v[1] because the sum is formed in 64 bits: {0xFFFFFFFF, 0} plus 1 becomes {0, 1}.
void add64(uint32_t* v, uint64_t x)
{
    uint64_t t = (static_cast<uint64_t>(v[1]) << 32 | v[0]) + x;
    v[0] = static_cast<uint32_t>(t);
    v[1] = static_cast<uint32_t>(t >> 32);
}


// Euclid's algorithm, with the sign dropped at the end. gcd64(a, 0) gives |a| and gcd64(0, 0)
// gives 0, so a caller must check the result before dividing by it.
int64_t gcd64(int64_t a, int64_t b)
{
    while (b) {
        const int64_t t = a % b;
        a = b;
        b = t;
    }
    return a < 0 ? -a : a;
}

/// The data rate of a TS output: measured from ISSY, or what the allocation allows.
void rate_cb(void* user, int measured, double value, int upl_bytes)
{
    const t2_plp_output* o = static_cast<const t2_plp_output*>(user);
    const t2_plp_decoder* d = o->dec;
    const dvbt2_demod* s = d->owner;
    if (!s->p.h.rate_cb)
        return;
    double rate;
    if (measured) {
        // Both branches give bytes per second, counted in packets of 188 bytes: here value is
        // scaled by the packet size and the sample rate.
        rate = value * 188 * static_cast<float>(s->fs);
    } else {
        // Without a packet length or a known guard interval there is nothing to compute from, so
        // no rate is reported.
        if (upl_bytes <= 0 || s->gi < 0)
            return;
        const dvbt2_l1_pre& pre = s->pre;
        const int64_t n = s->n, g = dvbt2_guard_samples(s->n, s->gi);
        // Length of one T2 frame in samples: the P2 and data symbols with their guard intervals,
        // plus 2048 samples for the P1 symbol.
        int64_t frame = (g + n) * (s->n_p2 + pre.num_data_symbols) + 2048;
        // Payload bytes of the configured blocks, less the 10-byte baseband header of each,
        // rescaled from packets of upl_bytes to packets of 188. With upl_bytes = 187, 1870 payload
        // bytes count as 1880.
        int64_t num = static_cast<int64_t>(d->k_bch_bytes - 10) * d->cfg.plp_num_blocks * 8 * 188;
        int64_t den = static_cast<int64_t>(upl_bytes) * 8;
        // A PLP that skips frames is averaged over the superframe. With 8 frames, first_frame_idx
        // 1 and interval 2, it is present in (8 - 1 - 1) / 2 + 1 = 4 of them, so the rate is
        // scaled by 4/8.
        if (d->cfg.frame_interval != 1 && d->cfg.frame_interval) {
            num *= (pre.num_t2_frames - d->cfg.first_frame_idx - 1) / d->cfg.frame_interval + 1;
            den *= pre.num_t2_frames;
        }
        // With this interleaving type the blocks counted in num are spread over p_i frames, so one
        // frame carries a p_i-th of them.
        if (d->cfg.time_il_type == 1)
            den *= d->p_i;
        // FEF parts take air time without carrying this PLP. The time base becomes a whole
        // superframe including its FEF parts, and num is multiplied by the frame count to match.
        if (s->post.fef_length && s->post.fef_interval) {
            frame = frame * pre.num_t2_frames + static_cast<int64_t>(s->post.fef_length) *
                                                    (pre.num_t2_frames / s->post.fef_interval);
            num *= pre.num_t2_frames;
        }
        den *= frame;
        // The fraction is reduced while still in integers, before it is converted to floating
        // point. A zero denominator survives the reduction and is caught below.
        const int64_t c = gcd64(num, den);
        if (c > 1) {
            num /= c;
            den /= c;
        }
        if (den == 0)
            return;
        rate = static_cast<float>(s->fs) / static_cast<double>(den) * static_cast<double>(num);
    }
    s->p.h.rate_cb(s->p.h.opaque, o->out->id, rate);
}

// Number of columns of the bit interleaver. Zero means that the modulation has none, and callers
// then take the codeword bits in their plain order. modulation is half the number of bits per
// cell, so 4 stands for 256-QAM, the one case where the FEC type matters.
int columns_of(const t2_plp_decoder* d)
{
    switch (d->modulation) {
    case 2:
        return 8;
    case 3:
        return 12;
    case 4:
        return d->cfg.plp_fec_type ? 16 : 8;
    default:
        return 0;
    }
}

// Prepares the buffer being filled for the next TI block that has FEC blocks. It runs at the start
// of an interleaving frame from t2_plp_dynamic and after each launch. If no TI block is left,
// fec_blocks stays 0 and t2_plp_distribute_cells drops the cells that arrive.
void ti_setup(t2_plp_decoder* d)
{
    ti_block& b = d->ti[d->filling];
    d->fill = 0;
    b.fec_blocks = 0;
    // a block takes the carriers of its cells from its start on
    b.carriers_ok = 0;
    // Carrier numbers are needed just for the MER per carrier. If the allocation fails, decoding
    // goes on without them.
    if (d->owner->mer_sums) {
        if (!b.carriers)
            b.carriers.reset(static_cast<uint16_t*>(
                sigmd_malloc(sizeof(uint16_t) * static_cast<size_t>(d->max_per_ti) * d->n_cells)));
        b.carriers_ok = b.carriers.get() != nullptr;
    }
    while (d->ti_active_blocks > 0 && d->ti_index < d->n_ti) {
        // The remainder goes to the last TI blocks. With 10 FEC blocks in 4 TI blocks, base is 2
        // and the remainder 2, so the sizes are 2, 2, 3 and 3. With 2 FEC blocks in 4 TI blocks
        // the first two are empty, and the loop steps over them.
        const int base = d->ti_active_blocks / d->n_ti;
        const int count = base + (d->ti_index >= d->n_ti - d->ti_active_blocks % d->n_ti ? 1 : 0);
        b.first = d->ti_index == 0;
        // The frame numbers are stored with the block because its results are collected later,
        // when the owner may already be in another frame.
        b.frame_idx = d->owner->frame_idx;
        b.superframe_idx = d->owner->superframe_idx;
        ++d->ti_index;
        if (count > 0) {
            b.fec_blocks = std::min(count, d->max_per_ti);
            break;
        }
    }
    // The interleaving frame is used up. Clearing the count keeps the loop above from running
    // until t2_plp_dynamic starts a new one.
    if (d->ti_index >= d->n_ti && b.fec_blocks == 0)
        d->ti_active_blocks = 0;
}

/// Genie demapping against the known codeword: each bit's soft value is the weighted
/// distance to the point with that bit flipped less the distance to the sent point.
void genie_soft_bits(const t2_plp_decoder* d, t2_worker& w, const uint8_t* codeword, int nc)
{
    const int m = d->modulation, bpc = 2 * m, n = d->n_cells;
    // the labels of the cells as the transmitter formed them
    if (nc) {
        const int pw = dvbt2_plane_words(nc), rows = 8 * d->n_ldpc_bytes / nc;
        bit_interleave_rows(w.planes.get(), pw, codeword, nc, rows, d->twist, d->demux);
        planes_to_words(w.labels.get(), w.planes.get(), pw, nc, rows, bpc);
    } else {
        // Without a bit interleaver the codeword is cut into 2-bit labels, most significant bits
        // first: cell 5 takes byte 1 shifted right by 6 - 2 * 1 = 4.
        for (int q = 0; q < n; ++q)
            w.labels[q] = static_cast<uint8_t>((codeword[q / 4] >> (6 - 2 * (q % 4))) & 3);
    }
    sigmd_cf32 points[256];
    // The reference points use the amplitude scale of the received cells, 16384 for unit
    // amplitude.
    qam_build_constellation(points, m, 16384.0f);
    if (d->cfg.plp_rotation)
        constellation_rotate(points, points, 1 << bpc, dvbt2_rotation_degrees[m - 1]);
    for (int q = 0; q < n; ++q) {
        const int label = w.labels[q];
        const float x = w.cells[2 * q], y = w.cells[2 * q + 1];
        // In a rotated constellation the Q part of cell q travelled with cell q + 1, so it has
        // that cell's weight. For the last cell this reads weights[n], which fec_job_run sets to
        // weights[0].
        const float wi = w.weights[q], wq = d->cfg.plp_rotation ? w.weights[q + 1] : w.weights[q];
        auto dist = [&](int l) {
            const float dx = x - points[l].re, dy = y - points[l].im;
            return wi * dx * dx + wq * dy * dy;
        };
        const float sent = dist(label);
        for (int b = 0; b < bpc; ++b) {
            const int bit = (label >> (bpc - 1 - b)) & 1;
            // Bits run from the most significant one down. A clearly received 0 gives a positive
            // value and a 1 a negative one. sat8 limits the result to the range of the 8-bit soft
            // buffer.
            const float v = dist(label ^ (1 << (bpc - 1 - b))) - sent;
            w.soft[q * bpc + b] = sat8(bit ? -v : v);
        }
    }
}

// Decodes one FEC block on a worker: gathers its cells from the TI block, undoes the cell
// interleaving and Q delay, demaps, undoes the bit interleaving, corrects errors and descrambles.
// It writes to its own job and to the worker's context; statistics and delivery are left to
// collect, which handles the blocks in order.
int fec_job_run(void* arg, int worker, int)
{
    t2_fec_job* j = static_cast<t2_fec_job*>(arg);
    t2_plp_decoder* d = j->dec;
    dvbt2_demod* s = d->owner;
    // Scratch buffers, FEC decoders and iteration history belong to the worker context. An index
    // beyond the contexts is mapped to context 0.
    t2_worker& w = s->workers[worker < s->num_workers ? worker : 0];
    // The block to read is the one at collect, which launch has set before starting the jobs. By
    // then filling may already point to the other buffer.
    const ti_block& b = d->ti[d->collect];
    const int n = d->n_cells;
    ti_gather_cells(d->cfg.time_il_length != 0, n, w.gather.get(), b.cells.get(),
                    j->r, b.fec_blocks);
    // cell de-interleaving: out[q] = in[(L0[q] + P(r)) mod N]
    const int shift = d->shifts[j->r];
    for (int q = 0; q < n; ++q) {
        // One subtraction is enough for the wrap as long as both terms are below n.
        int src = d->l0[q] + shift;
        if (src >= n)
            src -= n;
        const eq_cell& c = w.gather[src];
        w.cells[2 * q] = c.i;
        w.cells[2 * q + 1] = c.q;
        w.weights[q] = c.w;
    }
    if (d->cfg.plp_rotation) {
        // undo the cyclic Q delay: Q of cell q was sent with cell q + 1
        for (int q = 0; q < n - 1; ++q)
            w.cells[2 * q + 1] = w.cells[2 * q + 3];
        // The last cell needs the Q part of cell 0, which the loop has already overwritten in
        // w.cells. It is therefore fetched again from the gathered cells, at the source index of q
        // = 0.
        w.cells[2 * (n - 1) + 1] = static_cast<float>(w.gather[d->l0[0] + shift >= n ? d->l0[0] + shift - n
                                                                                    : d->l0[0] + shift].q);
        // The weights wrap round in the same way as the Q parts, hence the one extra element in
        // the weights buffer.
        w.weights[n] = w.weights[0];
        demap_rot(w.soft.get(), w.cells.get(), w.weights.get(), n, d->modulation, s->p.fast_rot_demap);
    } else {
        demap_qam(w.soft.get(), w.cells.get(), w.weights.get(), n, d->modulation);
    }
    // A value of 2 asks for the error of each cell together with its carrier, and 1 for the total
    // error power alone. The carrier is found by following cell q back through the cell and time
    // interleavers to its place in the TI buffer.
    if (j->measure == 2) {
        for (int q = 0; q < n; ++q) {
            int src = d->l0[q] + shift;
            if (src >= n)
                src -= n;
            j->cell_car[q] = b.carriers[ti_cell_index(d->cfg.time_il_length != 0, n, src, j->r, b.fec_blocks)];
        }
        j->err_power = cells_evm_per_carrier(j->cell_err.get(), w.cells.get(), n, d->modulation, d->cfg.plp_rotation);
    } else if (j->measure) {
        j->err_power = cells_evm(w.cells.get(), n, d->modulation, d->cfg.plp_rotation);
    }
    // The plot takes the cells after the Q delay has been undone, scaled back to unit amplitude.
    for (int q = 0; q < j->plot_cells; ++q)
        j->plot[q] = {w.cells[2 * q] * (1.0f / 16384), w.cells[2 * q + 1] * (1.0f / 16384)};
    const int nc = columns_of(d);
    if (s->p.genie_demap && j->ref)
        genie_soft_bits(d, w, j->ref.get(), nc);
    const int8_t* soft = w.soft.get();
    if (nc) {
        bit_deinterleave(w.soft2.get(), w.soft.get(), nc, d->n_ldpc_bytes, d->twist, d->demux);
        soft = w.soft2.get();
    }
    // Slots 0 to 7 hold the codes of FEC type 0, and those of type 1 start at slot 8. worker_build
    // fills the table with the same index.
    dvbs2_fec_dec* dec = w.fec[d->cfg.plp_cod + 8 * d->cfg.plp_fec_type].get();
    // the iteration budget: blocks that converge early lend to later ones of this worker
    int limit = s->p.ldpc_max_its, earned = 0;
    if (s->p.ldpc_its_budget) {
        // The budget is meant for 8 bits per cell at a sample rate of about 9.14 MHz and is scaled
        // from there: fewer bits per cell or a lower rate leave more iterations per block. At that
        // rate a budget of 20 gives 20 for 256-QAM and 20 * 8 / 6, rounded to 27, for 64-QAM.
        earned = static_cast<int>(std::lround(static_cast<float>(s->p.ldpc_its_budget) * 8.0f /
                                              static_cast<float>(2 * d->modulation) * (9142857.142857144 / s->fs)));
        // hist_sum is what recent blocks left unused, or overspent if negative. With 20 earned and
        // 8 saved a block may take 28 iterations, but not more than ldpc_max_its; after
        // overspending it still gets at least one.
        limit = std::min(limit, std::max(1, earned + w.hist_sum));
    }
    int its = 0;
    const int res = dvbs2_fec_decode(dec, j->out.get(), &its, soft, limit, d->twist ? 1 : 0);
    // A ring of the last 100 balances with a running sum. Once the ring is full, the oldest entry
    // must leave the sum before it is overwritten.
    if (s->p.ldpc_its_budget) {
        if (w.hist_fill == 100)
            w.hist_sum -= w.history[w.hist_next];
        else
            ++w.hist_fill;
        w.history[w.hist_next] = earned - its;
        w.hist_sum += earned - its;
        w.hist_next = w.hist_next + 1 == 100 ? 0 : w.hist_next + 1;
    }
    j->iterations = its;
    // With the test payload the true codeword is known, so the result is the number of wrong bits
    // left after decoding, and the decoder's own verdict is not used. Otherwise the result is the
    // decoder's return value, negative on failure, and the channel errors are counted against its
    // own output.
    if (s->p.test_payload) {
        int diff = 0;
        for (int i = 0; i < d->k_ldpc_bytes; ++i)
            diff += __builtin_popcount(static_cast<unsigned>(j->out[i] ^ j->ref[i]));
        j->result = diff;
        j->pre_errors = count_llr_bit_errors(j->ref.get(), soft, d->k_ldpc_bytes);
    } else {
        j->result = res;
        j->pre_errors = count_llr_bit_errors(j->out.get(), soft, d->k_ldpc_bytes);
    }
    // Descrambling comes last: the comparisons above need the data as it was coded, and the
    // reference is scrambled too. Just the BCH payload is descrambled, since that is the baseband
    // frame.
    bytes_xor(j->out.get(), j->out.get(), s->scramble, d->k_bch_bytes);
    return 0;
}

// Part r of a TI block's job: its FEC block r.
int fec_block_part(void* arg, int worker, int r)
{
    return fec_job_run(&static_cast<t2_plp_decoder*>(arg)->jobs[r], worker, 0);
}

/// The expected baseband frame of the test payload: the untransmitted sync byte,
/// then 187 generator bytes per packet, in high-efficiency frames.
void test_payload_frame(t2_plp_decoder* d, uint8_t* f)
{
    const uint32_t* t = d->owner->tp_table;
    const int k = d->k_bch_bytes;
    // The generator register and the position in the packet carry over from one frame to the next,
    // so this must run once per FEC block and in transmission order. launch does so before it
    // starts the jobs.
    const int start_pos = d->tp_pos;
    uint32_t reg = d->tp_reg;
    int pos = d->tp_pos;
    for (int i = 10; i < k; ++i) {
        // Position 0 is the sync byte, which is not sent. The register still advances by one byte
        // so that the following bytes match the generator.
        if (pos == 0) {
            reg = (reg << 8) ^ t[(reg >> 16) & 0xFF];
            pos = 1;
        }
        const uint32_t v = t[(reg >> 16) & 0xFF];
        f[i] = static_cast<uint8_t>(v);
        reg = (reg << 8) ^ v;
        pos = pos + 1 == 188 ? 0 : pos + 1;
    }
    d->tp_reg = reg;
    d->tp_pos = pos;
    // The data field fills the frame after the 10-byte header. SYNCD is the distance in bits to
    // the first packet that starts in it: if the frame begins at byte 100 of a packet, (188 - 100)
    // * 8 = 704.
    const int dfl = 8 * k - 80, syncd = start_pos ? (188 - start_pos) * 8 : 0;
    f[0] = 0xF0;
    f[1] = f[2] = f[3] = 0;
    f[4] = static_cast<uint8_t>(dfl >> 8);
    f[5] = static_cast<uint8_t>(dfl);
    f[6] = 0;
    f[7] = static_cast<uint8_t>(syncd >> 8);
    f[8] = static_cast<uint8_t>(syncd);
    // The header's CRC-8 is combined with the mode bit, which is 1 for high-efficiency frames.
    f[9] = static_cast<uint8_t>(crc_calc(dvbs2_crc8_engine, f, 9, 0) ^ 1);
}

// Hands one decoded frame to every output of the PLP. Failed frames are passed on too, with the
// flag set, and the receiver decides what to do with them. first marks the frame that can carry
// in-band signalling, which is logged before delivery.
void deliver(t2_plp_decoder* d, const uint8_t* frame, int first, int failed)
{
    dvbt2_demod* s = d->owner;
    if (first && (d->cfg.in_band_a_flag || d->cfg.in_band_b_flag) && s->log_on[5] && s->p.log_cb)
        t2_inband_dump(s, d->cfg.plp_id, frame, d->k_bch_bytes, d->cfg.in_band_a_flag, d->cfg.in_band_b_flag,
                       d->p_i);
    for (t2_plp_output* o = d->outputs; o; o = o->next) {
        switch (o->kind) {
        case 2:
            gse_bb_decode(o->gse.get(), frame, d->k_bch_bytes, failed);
            break;
        case 3:
            if (s->p.h.write_cb)
                s->p.h.write_cb(s->p.h.opaque, o->out->id, frame, d->k_bch_bytes, failed, nullptr);
            break;
        // Data and common outputs, kinds 0 and 1, both go through the TS decoder.
        default:
            bbframe_ts_decode(o->ts.get(), frame, d->k_bch_bytes, failed);
            break;
        }
    }
}

// Waits for the TI block started last, then books and delivers its FEC blocks in order. launch is
// the one caller, so a block's frames reach the outputs when the next block is launched. Because
// it runs in the caller's thread after the jobs have ended, statistics and outputs are not touched
// by the workers.
void collect(t2_plp_decoder* d)
{
    if (d->outstanding == 0)
        return;
    const ti_block& b = d->ti[d->collect];
    // Releasing the handle waits for the workers, so it must come before the results are read. The
    // handles of the single jobs, used when the batch could not start, are released one by one in
    // the loop.
    d->batch.reset();
    for (int r = 0; r < b.fec_blocks; ++r) {
        t2_fec_job& j = d->jobs[r];
        j.handle.reset();
        t2_plp_stats& st = d->stats;
        add64(st.blocks, 1);
        add64(st.its_blocks, 1);
        add64(st.its_sum, static_cast<uint64_t>(j.iterations));
        // A minimum of -1 means that no block has been counted yet.
        if (st.its_min < 0 || j.iterations < st.its_min)
            st.its_min = j.iterations;
        if (j.iterations > st.its_max)
            st.its_max = j.iterations;
        add64(st.info_bits, 8ull * static_cast<uint64_t>(d->k_ldpc_bytes));
        add64(st.pre_fec_errors, static_cast<uint64_t>(j.pre_errors));
        if (d->owner->p.test_payload) {
            // More wrong bits than the BCH code can correct count as a failure. In this mode
            // corrected_bits also includes the errors of such blocks, whereas in normal operation
            // it grows with corrected blocks alone.
            if (j.result > d->bch_t) {
                add64(st.uncorrectable, 1);
                add64(st.residual_errors, static_cast<uint64_t>(j.result));
            } else if (j.result > 0) {
                add64(st.corrected_blocks, 1);
            }
            add64(st.corrected_bits, static_cast<uint64_t>(j.result));
            st.corrected_max = std::max(st.corrected_max, j.result);
        } else if (j.result < 0) {
            add64(st.uncorrectable, 1);
        } else if (j.result > 0) {
            add64(st.corrected_blocks, 1);
            add64(st.corrected_bits, static_cast<uint64_t>(j.result));
            st.corrected_max = std::max(st.corrected_max, j.result);
        }
        if (j.measure) {
            // MER over windows of 100000 cells
            d->mer_sum += j.err_power;
            d->mer_cells += d->n_cells;
            if (d->mer_cells >= 100000) {
                // The factor is 1 / 16384², which brings the error power to unit signal power. A
                // mean error of 2684354.56 per cell becomes 0.01, that is 20 dB. An error sum of
                // zero has no logarithm and is reported as 200 dB.
                d->mer_db = d->mer_sum > 0
                                ? static_cast<float>(-10 * std::log10(d->mer_sum / d->mer_cells * 3.7252903e-9))
                                : 200.0f;
                d->mer_valid = 1;
                d->mer_sum = 0;
                d->mer_cells = 0;
            }
        }
        // The channel may have been detached since the launch. The buffer is dropped in either
        // case, so that the next launch starts without a stale plot.
        if (j.plot) {
            if (d->constellation)
                sigmd_plot_write_constellation(d->constellation, j.plot.get(), j.plot_cells);
            j.plot.reset();
            j.plot_cells = 0;
        }
        if (j.measure == 2)
            t2_mer_carrier_accumulate(d->owner, j.cell_err.get(), j.cell_car.get(), d->n_cells);
        t2_log(d->owner, 13, "PLP%d: fec_its=%d\n", d->cfg.plp_id, j.iterations);
        const int failed = d->owner->p.test_payload ? j.result > d->bch_t : j.result < 0;
        // With a T2-MI output the frames go there with the frame numbers stored for the block, and
        // the stream outputs are bypassed.
        if (d->owner->t2mi_out)
            t2mi_write_bbframe(d, j.out.get(), b.first && r == 0, b.superframe_idx, b.frame_idx);
        else
            deliver(d, j.out.get(), b.first && r == 0, failed);
    }
    d->outstanding = 0;
    d->collect ^= 1;
}

// Starts the decoding of the TI block just filled and switches to the other buffer. The two
// buffers let reception go on while the workers read the block launched here.
void launch(t2_plp_decoder* d)
{
    dvbt2_demod* s = d->owner;
    // The jobs array is shared by both buffers, so the previous block must be finished and
    // delivered before its entries are reused. This also frees the buffer that becomes the next
    // one to fill.
    collect(d);
    const ti_block& b = d->ti[d->filling];
    d->collect = d->filling;
    for (int r = 0; r < b.fec_blocks; ++r) {
        t2_fec_job& j = d->jobs[r];
        j.r = r;
        j.measure = 0;
        if (plot_channel* pc = d->constellation) {
            // room the channel can still take before its next delivery
            const int room = std::min(d->n_cells, pc->request.capacity - pc->counter);
            if (room > 0)
                j.plot.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * room)));
            if (j.plot) {
                j.plot_cells = room;
                // The room is reserved now, before the points exist; otherwise the next blocks of
                // this loop would claim the same space.
                pc->counter += room;
            }
        }
        if (s->p.h.mer_enable) {
            const int k = s->p.mer_decimation;
            // Measures one block in 2^k on average: the shift keeps the low k random bits, and
            // with k = 3 they are all zero in one case out of 8. k = 0 is tested apart, because a
            // shift by 32 would be undefined.
            j.measure = k == 0 || (mt_rng_u32(s->mer_rng.get()) << (32 - k)) == 0;
            if (j.measure && b.carriers_ok) {
                // These buffers stay with the job for later blocks. If either is missing, measure
                // stays 1 and the block still counts for the overall MER.
                if (!j.cell_err)
                    j.cell_err.reset(static_cast<float*>(sigmd_malloc(sizeof(float) * static_cast<size_t>(d->n_cells))));
                if (!j.cell_car)
                    j.cell_car.reset(
                        static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * static_cast<size_t>(d->n_cells))));
                if (j.cell_err && j.cell_car)
                    j.measure = 2;
            }
        }
        if (s->p.test_payload) {
            // the codeword the block must decode to, scrambled and coded as sent
            test_payload_frame(d, j.ref.get());
            bytes_xor(j.ref.get(), j.ref.get(), s->scramble, d->k_bch_bytes);
            dvbs2_fec_encode(s->tp_enc.get(), j.ref.get(), d->code, d->twist ? 1 : 0);
        }
    }
    // one job for the whole TI block: a single wake-up of the workers
    d->batch.reset(sigmd_job_start(s->queue.get(), fec_block_part, d, b.fec_blocks));
    // If the batch cannot be started, each block is queued as a job of its own.
    if (!d->batch)
        for (int r = 0; r < b.fec_blocks; ++r)
            d->jobs[r].handle.reset(sigmd_job_start(s->queue.get(), fec_job_run, &d->jobs[r], 1));
    d->outstanding = 1;
    // The switch must come before ti_setup, which prepares the buffer that filling points to.
    d->filling ^= 1;
    ti_setup(d);
}

// Destroys decoder i, including its outputs, and closes the gap while keeping the order of the
// rest. Decoders behind it change their index, which the cell map stores, so the map has to be
// built again before more cells are distributed.
void decoder_remove(dvbt2_demod* s, int i)
{
    s->config_changed = 1;
    s->decs[i].reset();
    for (int k = i + 1; k < s->num_decs; ++k)
        s->decs[k - 1] = std::move(s->decs[k]);
    --s->num_decs;
}

// Builds a decoder for one PLP and appends it to the owner's list. Until then the local owner
// holds it, so any early return frees whatever was allocated so far. Returns null for an unknown
// code, zero blocks or lack of memory.
t2_plp_decoder* decoder_create(dvbt2_demod* s, const dvbt2_l1_plp& p)
{
    sigmd::COwned<t2_plp_decoder, &t2_plp_decoder_end> owner{sigmd::Make<t2_plp_decoder>()};
    t2_plp_decoder* d = owner.get();
    if (!d)
        return nullptr;
    d->owner = s;
    d->cfg = p;
    d->modulation = p.plp_mod;
    d->bits_per_cell = 2 * p.plp_mod;
    d->num_blocks_min = d->num_blocks_max = -1;
    d->stats.its_min = d->stats.its_max = -1;
    d->code = dvbt2_get_ldpc_code(p.plp_fec_type, p.plp_cod);
    if (!d->code || p.plp_num_blocks == 0)
        return nullptr;
    int n_bytes = 0, k_bytes = 0;
    const int k_bch = dvbs2_fec_get_sizes(&n_bytes, &k_bytes, d->code);
    if (k_bch <= 0)
        return nullptr;
    d->k_bch_bytes = k_bch / 8;
    d->n_ldpc_bytes = n_bytes;
    d->k_ldpc_bytes = k_bytes;
    // Cells per FEC block: 8100 bytes at 8 bits per cell give 8100 cells, at 2 bits per cell
    // 32400.
    d->n_cells = 8 * n_bytes / d->bits_per_cell;
    dvbt2_get_table_pair(&d->twist, &d->demux, d->modulation, p.plp_fec_type, p.plp_cod);
    // Type 1 spreads a single TI block over time_il_length frames. Otherwise the length is the
    // number of TI blocks in an interleaving frame, and a length of 0 makes every FEC block a TI
    // block of its own.
    if (p.time_il_type == 1) {
        d->n_ti = 1;
        d->p_i = p.time_il_length;
    } else {
        d->p_i = 1;
        d->n_ti = p.time_il_length ? p.time_il_length : p.plp_num_blocks;
    }
    // Rounded up, because ti_setup gives some TI blocks one more than others: 10 blocks in 4 TI
    // blocks need room for 3. Both cell buffers and the jobs array rely on this bound.
    d->max_per_ti = (p.plp_num_blocks + d->n_ti - 1) / d->n_ti;
    d->l0.reset(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * static_cast<size_t>(d->n_cells))));
    d->shifts.reset(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * static_cast<size_t>(d->max_per_ti + 1))));
    const size_t cells = static_cast<size_t>(d->max_per_ti) * d->n_cells;
    d->ti[0].cells.reset(static_cast<eq_cell*>(sigmd_mallocz(sizeof(eq_cell) * cells)));
    d->ti[1].cells.reset(static_cast<eq_cell*>(sigmd_mallocz(sizeof(eq_cell) * cells)));
    d->jobs = sigmd::MakeArray<t2_fec_job>(static_cast<size_t>(d->max_per_ti));
    if (!d->l0 || !d->shifts || !d->ti[0].cells || !d->ti[1].cells || !d->jobs)
        return nullptr;
    build_cell_interleaver_perm(d->l0.get(), d->n_cells);
    build_bitrev_sequence(d->shifts.get(), d->n_cells, d->max_per_ti);
    for (int r = 0; r < d->max_per_ti; ++r) {
        d->jobs[r].dec = d;
        d->jobs[r].out.reset(static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(d->k_ldpc_bytes) + 16)));
        if (!d->jobs[r].out)
            return nullptr;
        if (s->p.test_payload) {
            // The reference is needed as a complete codeword, parity included, since the genie
            // demapper reads all of it.
            d->jobs[r].ref.reset(static_cast<uint8_t*>(sigmd_mallocz(2 * static_cast<size_t>(n_bytes) + 16)));
            if (!d->jobs[r].ref)
                return nullptr;
        }
    }
    d->bch_t = s2_bch_codes[d->code->bch_code].t;
    const int seed = std::min(static_cast<int>(p.plp_id), 15);
    // The start value of the test generator depends on the PLP id, with ids above 15 sharing that
    // of 15. Id 0 starts at 0x41FFFF and id 1 at 0x83FFFE.
    d->tp_reg = static_cast<uint32_t>(((0x41 + 0x42 * seed) & 0xFF) << 16 | (0xFFFF - seed));
    d->tp_pos = 0;
    // The larger array is allocated before anything is moved, so on failure the existing list
    // stays as it was. The decoders themselves do not move, and pointers to them remain valid.
    auto grown = sigmd::MakeArray<sigmd::COwned<t2_plp_decoder, &t2_plp_decoder_end>>(static_cast<size_t>(s->num_decs) + 1);
    if (!grown)
        return nullptr;
    for (int i = 0; i < s->num_decs; ++i)
        grown[i] = std::move(s->decs[i]);
    s->decs = std::move(grown);
    s->decs[s->num_decs++] = std::move(owner);
    s->config_changed = 1;
    // Takes the first constellation channel for this PLP that no other decoder uses. The inner
    // loop leaves out the last entry, which is the new decoder itself.
    for (plot_channel* pc = s->plot ? s->plot->constellations[0] : nullptr; pc && !d->constellation; pc = pc->next)
        if (pc->request.key == p.plp_id && pc->request.sub == 0) {
            bool taken = false;
            for (int i = 0; i + 1 < s->num_decs; ++i)
                taken |= s->decs[i]->constellation == pc;
            if (!taken) {
                d->constellation = pc;
                pc->counter = pc->fill;
            }
        }
    return d;
}

// Returns a decoder that matches the signalled PLP and marks it confirmed, so that t2_plp_match
// keeps it. An unchanged decoder is reused with its state and outputs; a changed one is removed
// and built anew. Null means that creation failed or that a decoder already confirmed in this pass
// has other parameters.
t2_plp_decoder* decoder_update(dvbt2_demod* s, const dvbt2_l1_plp& p)
{
    for (int i = 0; i < s->num_decs; ++i) {
        t2_plp_decoder* d = s->decs[i].get();
        if (d->cfg.plp_id != p.plp_id)
            continue;
        const dvbt2_l1_plp& q = d->cfg;
        // payload type and group are not compared: they change nothing here
        if (q.plp_type == p.plp_type && q.first_frame_idx == p.first_frame_idx && q.first_rf_idx == p.first_rf_idx &&
            q.ff_flag == p.ff_flag && q.plp_cod == p.plp_cod && q.plp_mod == p.plp_mod &&
            q.plp_rotation == p.plp_rotation && q.plp_fec_type == p.plp_fec_type &&
            q.plp_num_blocks == p.plp_num_blocks && q.frame_interval == p.frame_interval &&
            q.time_il_length == p.time_il_length && q.time_il_type == p.time_il_type &&
            q.in_band_a_flag == p.in_band_a_flag && q.in_band_b_flag == p.in_band_b_flag) {
            d->cfg.plp_payload_type = p.plp_payload_type;
            d->cfg.plp_group_id = p.plp_group_id;
            d->confirmed = 1;
            return d;
        }
        // a decoder confirmed in this pass stays: its outputs are in use
        if (d->confirmed)
            return nullptr;
        decoder_remove(s, i);
        break;
    }
    t2_plp_decoder* d = decoder_create(s, p);
    if (d)
        d->confirmed = 1;
    return d;
}

// Finds or creates the output of a decoder for one receiver and kind: 0 data, 1 common, 2 GSE, 3
// raw. Calling it again with the same arguments returns the existing entry, so stream state
// survives a new match.
t2_plp_output* output_get(dvbt2_demod* s, t2_plp_decoder* d, dvbt2_output* out, int kind)
{
    for (t2_plp_output* o = d->outputs; o; o = o->next)
        if (o->out == out && o->kind == kind)
            return o;
    sigmd::Made<t2_plp_output> made{sigmd::Make<t2_plp_output>()};
    t2_plp_output* o = made.get();
    if (!o)
        return nullptr;
    o->kind = kind;
    o->dec = d;
    o->out = out;
    if (kind == 2) {
        gse_bb_params gp{};
        gp.user = s->p.h.opaque;
        gp.stream_id = out->id;
        gp.packet_cb = s->p.h.write_cb;
        o->gse.reset(gse_bb_init(&gp));
        if (!o->gse)
            return nullptr;
    } else if (kind != 3) {
        bbframe_ts_params bp{};
        bp.ring = 1;
        bp.user = s->p.h.opaque;
        bp.stream_id = out->id;
        bp.packet_cb = s->p.h.write_cb;
        // The rate callback gets the output itself, from which it reaches the decoder and the
        // demodulator.
        bp.rate_user = o;
        bp.rate_cb = rate_cb;
        o->ts.reset(bbframe_ts_init(&bp));
        if (!o->ts)
            return nullptr;
    }
    // From here on the decoder's list owns the output, and t2_plp_output_close frees it. The
    // earlier returns leave it to the local owner.
    made.release();
    (kind == 1 ? out->common_link : out->data_link) = o;
    t2_plp_output** tail = &d->outputs;
    while (*tail)
        tail = &(*tail)->next;
    *tail = o;
    return o;
}

}  // namespace

namespace {

/// Bits of the padding field: A = 8 K_bch - (DFL + 80), starting at 80 + DFL.
int padding_bits(const uint8_t* frame, int k_bch_bytes, int* start)
{
    // DFL is a big-endian 16-bit field in bytes 4 and 5 of the baseband header. A value too large
    // for the frame makes the returned length negative, which callers treat as no padding.
    const int dfl = frame[4] << 8 | frame[5];
    *start = 80 + dfl;
    return 8 * k_bch_bytes - (dfl + 80);
}

}  // namespace

// Returns the number of in-band signalling bits in the padding field, or -1 if the padding is
// empty or too short for them.
int t2_inband_length(const uint8_t* frame, int k_bch_bytes, int type_a, int type_b, int p_i)
{
    int start = 0;
    const int a = padding_bits(frame, k_bch_bytes, &start);
    if (a <= 0)
        return -1;
    int len = 0;
    if (type_a) {
        // Type A has 36 + 77 * p_i fixed bits plus 48 for each other PLP. The count of these sits
        // 28 + 55 * p_i bits in. With p_i = 1 the fixed part is 113 bits and the count starts at
        // bit 83; two other PLPs make 113 + 96 = 209 bits.
        const int head = 36 + 77 * p_i;
        if (a < head)
            return -1;
        int pos = start + 28 + 55 * p_i;
        len = head + 48 * static_cast<int>(get_bits(frame, &pos, 8));
    }
    if (type_b)
        len += T2_INBAND_B_BITS;
    return a < len ? -1 : len;
}

// Logs the in-band signalling of a frame. The reader f advances one shared position, so the fields
// must be read in the order in which they are sent, and skipped fields must still be read.
void t2_inband_dump(const dvbt2_demod* s, int plp_id, const uint8_t* frame, int k_bch_bytes, int type_a, int type_b,
                    int p_i)
{
    int pos = 0;
    const int a = padding_bits(frame, k_bch_bytes, &pos);
    auto f = [&](int n) { return static_cast<int>(get_bits(frame, &pos, n)); };
    t2_log(s, 5, "PLP #%d: In-band-signalling:\n", plp_id);
    const int expected = (type_a ? 36 + 77 * p_i : 0) + (type_b ? T2_INBAND_B_BITS : 0);
    if (a < expected) {
        t2_log(s, 5, "  data too short: %d bits, expected=%d\n", a, expected);
        return;
    }
    if (type_a) {
        t2_log(s, 5, "  Type A:\n");
        const int padding = f(2), change = f(8);
        f(8);
        t2_log(s, 5, "  padding_type=%d\n", padding);
        t2_log(s, 5, "  plp_l1_change_counter=%d\n", change);
        for (int i = 0; i < p_i; ++i) {
            const int ssi = f(22), rf = f(3), start = f(22);
            f(8);
            t2_log(s, 5, "    sub_slice_interval=%d\n", ssi);
            t2_log(s, 5, "    start_rf_idx=%d\n", rf);
            t2_log(s, 5, "    current_plp_start=%d\n", start);
        }
        const int blocks = f(10), others = f(8);
        t2_log(s, 5, "  current_plp_num_blocks=%d\n", blocks);
        t2_log(s, 5, "  num_other_plp_in_band=%d\n", others);
        // The number of other PLPs comes from the frame itself, so the length is checked again
        // before their entries are read. If it does not fit, type B is not logged either.
        const int full = expected + 48 * others;
        if (a < full) {
            t2_log(s, 5, "  data too short: %d bits, expected=%d\n", a, full);
            return;
        }
        for (int i = 0; i < others; ++i) {
            // One entry takes 8 + 22 + 10 + 8 = 48 bits, the last 8 of which are read and ignored.
            const int id = f(8), start = f(22), nb = f(10);
            f(8);
            t2_log(s, 5, "    plp_id=%d\n", id);
            t2_log(s, 5, "    plp_start=%d\n", start);
            t2_log(s, 5, "    plp_num_blocks=%d\n", nb);
        }
        for (int i = 0; i < p_i; ++i)
            t2_log(s, 5, "  type_2_start=%d\n", f(22));
    }
    if (type_b) {
        t2_log(s, 5, "  Type B:\n");
        const int padding = f(2), tto = f(31), iscr = f(22), unit = f(2), bufs = f(10), rate = f(27), res = f(8);
        t2_log(s, 5, "  padding_type=%d\n", padding);
        t2_log(s, 5, "  tto=%d\n", tto);
        t2_log(s, 5, "  first_iscr=%d\n", iscr);
        t2_log(s, 5, "  bufs_unit=%d\n", unit);
        t2_log(s, 5, "  bufs=%d\n", bufs);
        t2_log(s, 5, "  ts_rate=%d\n", rate);
        t2_log(s, 5, "  reserved_b=0x%x\n", res);
    }
}

// Takes an output out of service and frees it. Its links to other objects are cut first: the TS
// decoder's link to its partner, the receiver's pointers and the place in the decoder's list. A
// pointer left behind would refer to freed memory.
void t2_plp_output_close(t2_plp_output* o)
{
    if (o->ts)
        bbframe_ts_unlink(o->ts.get());
    if (o->out) {
        if (o->out->data_link == o)
            o->out->data_link = nullptr;
        if (o->out->common_link == o)
            o->out->common_link = nullptr;
    }
    for (t2_plp_output** p = &o->dec->outputs; *p; p = &(*p)->next)
        if (*p == o) {
            *p = o->next;
            break;
        }
    sigmd::Destroy(o);
}

// Brings decoders and outputs into line with the signalling. The confirmed marks are cleared,
// every PLP in demand is confirmed by decoder_update, and what is left unmarked is removed. A
// failure sets the status to -1 but does not stop the pass, so the other outputs are still served.
int t2_plp_match(dvbt2_demod* s)
{
    for (int i = 0; i < s->num_decs; ++i)
        s->decs[i]->confirmed = 0;
    s->config_changed = 0;
    const dvbt2_l1_record& r = s->post;
    int status = 0;
    // the T2-MI output takes every PLP and no stream output is served
    for (int i = 0; s->t2mi_out && i < r.num_plp; ++i)
        if (!decoder_update(s, r.plp[i]))
            status = -1;
    for (dvbt2_output* out = s->t2mi_out ? nullptr : s->outputs; out; out = out->next) {
        if (out->kind != 0)
            continue;
        const dvbt2_l1_plp* p = nullptr;
        for (int i = 0; i < r.num_plp; ++i)
            if (r.plp[i].plp_id == out->plp_id)
                p = &r.plp[i];
        // A receiver whose PLP is not signalled is passed over without an error.
        if (!p)
            continue;
        if (out->mode & (DVBT2_OUT_RAW | DVBT2_OUT_GSE)) {
            t2_plp_decoder* d = decoder_update(s, *p);
            // Raw output takes precedence if both mode bits are set.
            if (!d || !output_get(s, d, out, out->mode & DVBT2_OUT_RAW ? 3 : 2))
                status = -1;
            continue;
        }
        t2_plp_output* common = nullptr;
        // A data PLP may have a common PLP, which is the first one of type 0 in the same group. It
        // gets its own decoder and output, and its TS decoder is linked with that of the data PLP
        // at the end.
        if ((out->mode & DVBT2_OUT_COMMON) && p->plp_type != 0)
            for (int i = 0; i < r.num_plp; ++i)
                if (r.plp[i].plp_type == 0 && r.plp[i].plp_group_id == p->plp_group_id) {
                    t2_plp_decoder* c = decoder_update(s, r.plp[i]);
                    common = c ? output_get(s, c, out, 1) : nullptr;
                    if (!common)
                        status = -1;
                    break;
                }
        // A muted receiver gets no data output here, though its common PLP has already been
        // confirmed above.
        if (out->mute)
            continue;
        t2_plp_decoder* d = decoder_update(s, *p);
        t2_plp_output* data = d ? output_get(s, d, out, 0) : nullptr;
        if (!data)
            status = -1;
        else if (common)
            bbframe_ts_link(data->ts.get(), common->ts.get());
    }
    // Runs backwards because decoder_remove shifts the later decoders down, and a forward loop
    // would step over one.
    for (int i = s->num_decs - 1; i >= 0; --i)
        if (!s->decs[i]->confirmed)
            decoder_remove(s, i);
    return status;
}

// Takes the PLP's start address and block count for the current frame. It must run before
// t2_build_alloc, which reads both.
void t2_plp_dynamic(t2_plp_decoder* d, int plp_start, int plp_num_blocks)
{
    const dvbt2_demod* s = d->owner;
    d->plp_start = plp_start;
    d->num_blocks = plp_num_blocks;
    if (d->num_blocks_min < 0 || plp_num_blocks < d->num_blocks_min)
        d->num_blocks_min = plp_num_blocks;
    if (plp_num_blocks > d->num_blocks_max)
        d->num_blocks_max = plp_num_blocks;
    const int fi = d->cfg.frame_interval ? d->cfg.frame_interval : 1;
    const int rel = s->frame_idx - d->cfg.first_frame_idx;
    // An interleaving frame starts at every p_i-th frame that carries the PLP. With
    // first_frame_idx 1, interval 2 and p_i = 2, these are frames 1, 5 and 9; frame 3 continues
    // the one begun in frame 1.
    if (plp_num_blocks == 0 || rel < 0 || rel % fi != 0 || (rel / fi) % d->p_i != 0)
        return;
    // more blocks than the decoder holds would overrun its TI buffers
    d->ti_active_blocks = std::min(plp_num_blocks, static_cast<int>(d->cfg.plp_num_blocks));
    d->ti_index = 0;
    // If a TI block is still partly filled, its buffer must not be reset. The new interleaving
    // frame is then picked up by ti_setup after the next launch.
    if (d->fill == 0)
        ti_setup(d);
}

// Builds the map from cell addresses of the current frame to decoders. It depends on the decoder
// list and on the values set by t2_plp_dynamic. If the memory for it cannot be had, the map stays
// empty and no cells are distributed.
void t2_build_alloc(dvbt2_demod* s)
{
    s->alloc_count = 0;
    s->alloc_idx = 0;
    const int needed = s->num_decs * (s->post.sub_slices_per_frame + 1) + 1;
    if (needed > s->alloc_cap) {
        t2_buf<t2_alloc> grown{static_cast<t2_alloc*>(sigmd_malloc(sizeof(t2_alloc) * static_cast<size_t>(needed)))};
        if (!grown)
            return;
        s->alloc = std::move(grown);
        s->alloc_cap = needed;
    }
    for (int i = 0; i < s->num_decs; ++i) {
        const t2_plp_decoder* d = s->decs[i].get();
        const int fi = d->cfg.frame_interval ? d->cfg.frame_interval : 1;
        const int rel = s->frame_idx - d->cfg.first_frame_idx;
        if (d->num_blocks <= 0 || rel < 0 || rel % fi != 0)
            continue;
        const int f = rel / fi;
        // Cells of the PLP in this frame. With p_i above 1 an interleaving frame is split evenly
        // over p_i frames, and base is the offset of this frame's part.
        const int n = d->num_blocks * d->n_cells / d->p_i;
        const int base = (f % d->p_i) * n;
        // A type 2 PLP is sent in equal slices, sub_slice_interval apart. With 16200 cells and 4
        // slices, each has 4050 cells, and slice 1 starts at plp_start + sub_slice_interval. Other
        // types occupy one range.
        if (d->cfg.plp_type == 2) {
            const int nss = std::max(1, static_cast<int>(s->post.sub_slices_per_frame));
            const int w = n / nss;
            for (int j = 0; j < nss; ++j)
                s->alloc[s->alloc_count++] = {i, base + j * w, d->plp_start + j * s->sub_slice_interval,
                                              d->plp_start + j * s->sub_slice_interval + w};
        } else {
            s->alloc[s->alloc_count++] = {i, base, d->plp_start, d->plp_start + n};
        }
    }
    // The distribution walks through the map once and does not go back, so the entries must be in
    // address order.
    merge_sort16(s->alloc.get(), s->alloc_count);
}

// Copies a run of equalised cells, the first at the given address, into the TI buffers of the
// decoders that own them. alloc_idx persists between calls, so within a frame the runs must arrive
// in ascending address order. Cells that belong to no decoder are skipped.
void t2_plp_distribute_cells(dvbt2_demod* s, const eq_cell* cells, const uint16_t* carriers, int count, int address,
                             float w_scale)
{
    static const cells_copy_fn copy = cells_copy_kernel();
    int at = 0;
    while (at < count && s->alloc_idx < s->alloc_count) {
        const t2_alloc& e = s->alloc[s->alloc_idx];
        const int addr = address + at;
        if (addr >= e.end) {
            ++s->alloc_idx;
            continue;
        }
        // Jumps over a gap in the map. With address 100, 50 cells and an entry from 120 to 140, at
        // goes to 20, 20 cells are copied, and the last 10 are left to later entries.
        if (addr < e.start) {
            at = std::min(count, e.start - address);
            continue;
        }
        const int n = std::min(count - at, e.end - addr);
        t2_plp_decoder* d = s->decs[e.dec].get();
        int done = 0;
        while (done < n) {
            // The buffer has to be looked up on every turn, since launch switches to the other one
            // and resets fill.
            ti_block& b = d->ti[d->filling];
            const int room = b.fec_blocks * d->n_cells - d->fill;
            if (room <= 0) {
                // no block in this interleaving frame: the cells are dropped
                done = n;
                break;
            }
            const int k = std::min(room, n - done);
            copy(b.cells.get() + d->fill, cells + at + done, k, w_scale);
            // One piece without carrier numbers makes the numbers of the whole TI block unusable,
            // so the flag is cleared until the next block.
            if (b.carriers_ok && carriers)
                std::memcpy(b.carriers.get() + d->fill, carriers + at + done, sizeof(uint16_t) * static_cast<size_t>(k));
            else
                b.carriers_ok = 0;
            d->fill += k;
            done += k;
            // A full block is launched at once, which also collects the previous one. What is left
            // of the cells goes into the next TI block.
            if (d->fill == b.fec_blocks * d->n_cells)
                launch(d);
        }
        at += n;
    }
}

// Number of carriers covered by the MER per carrier, including the extension on both sides. If the
// geometry is already extended, k_span contains it and nothing is added. Without a geometry the
// result is 0, which turns the measurement off.
int t2_mer_carriers(const dvbt2_demod* s)
{
    return s->geo ? s->geo->k_span + 1 + 2 * (s->geo->k_ext ? 0 : dvbt2_k_ext[s->fft_idx]) : 0;
}

// Sums the error power per carrier and writes a plot once there is enough data and the plot's
// period has passed. When enough is collected the sums are frozen until they are written, then
// cleared for the next round.
void t2_mer_carrier_accumulate(dvbt2_demod* s, const float* err, const uint16_t* carriers, int count)
{
    const int n = t2_mer_carriers(s);
    if (!s->mer_sums || n <= 0)
        return;
    if (!s->mer_ready) {
        for (int i = 0; i < count; ++i) {
            const int k = carriers[i];
            // A full counter also stops its sum, so that the mean of that carrier stays right.
            if (k >= n || s->mer_counts[k] == UINT16_MAX)
                continue;
            s->mer_sums[k] += err[i];
            ++s->mer_counts[k];
        }
        s->mer_cells += count;
        // Requires 150 cells per carrier on average: for 6817 carriers that is 1022550 cells.
        s->mer_ready = s->mer_cells >= 150 * n;
    }
    plot_channel* pc = s->plot->mer_plot;
    const int64_t now = s->in_time;
    if (!s->mer_ready || !pc || now < pc->next_time)
        return;
    sigmd_plot_write_mer(s->plot.get(), s->mer_sums.get(), s->mer_counts.get(), now, s->n, n, 3.7252903e-9f);
    pc->next_time = now + pc->period;
    std::memset(s->mer_sums.get(), 0, sizeof(float) * T2_MER_CARRIERS_MAX);
    std::memset(s->mer_counts.get(), 0, sizeof(uint16_t) * T2_MER_CARRIERS_MAX);
    s->mer_cells = s->mer_ready = 0;
}

// Gives a new constellation channel to the first decoder of its PLP that has none. If there is no
// such decoder, decoder_create can still pick the channel up later.
void t2_plot_attach(dvbt2_demod* s, plot_channel* pc)
{
    for (int i = 0; i < s->num_decs; ++i)
        if (s->decs[i]->cfg.plp_id == pc->request.key && !s->decs[i]->constellation) {
            s->decs[i]->constellation = pc;
            pc->counter = pc->fill;
            return;
        }
}

void t2_plp_decoders_destroy_all(dvbt2_demod* s)
{
    // Removing from the end means that nothing has to be moved.
    while (s->num_decs > 0)
        decoder_remove(s, s->num_decs - 1);
    s->decs.reset();
    // The map's entries are indices into the list just freed, so it must be emptied as well.
    s->alloc_count = 0;
}

namespace {

// Builds worker context part; it is marked ready when complete.
int worker_build(void* arg, int, int part)
{
    const auto* s = static_cast<const dvbt2_demod*>(arg);
    t2_worker& w = s->workers[part];
    // The sizes fit the largest case: 64800 code bits at 2 bits per cell make 32400 cells. The
    // weights have one more element for the wrap in fec_job_run.
    w.gather.reset(static_cast<eq_cell*>(sigmd_malloc(sizeof(eq_cell) * 32400)));
    w.cells.reset(static_cast<float*>(sigmd_malloc(sizeof(float) * 2 * 32400)));
    w.weights.reset(static_cast<float*>(sigmd_malloc(sizeof(float) * 32401)));
    w.soft.reset(static_cast<int8_t*>(sigmd_malloc(64800 + 64)));
    w.soft2.reset(static_cast<int8_t*>(sigmd_malloc(64800 + 64)));
    if (!w.gather || !w.cells || !w.weights || !w.soft || !w.soft2)
        return -1;
    if (s->p.genie_demap) {
        w.planes.reset(static_cast<uint32_t*>(sigmd_mallocz(sizeof(uint32_t) * 16 * dvbt2_plane_words(8))));
        w.labels.reset(static_cast<uint8_t*>(sigmd_malloc(32400)));
        if (!w.planes || !w.labels)
            return -1;
    }
    for (int fec = 0; fec < 2; ++fec)
        for (int cod = 0; cod < (fec ? 6 : 8); ++cod) {
            // A combination without a code leaves its slot empty. It is not used later, because
            // decoder_create looks up the same table and rejects such a PLP.
            const ldpc_code* c = dvbt2_get_ldpc_code(fec, cod);
            if (!c)
                continue;
            w.fec[cod + 8 * fec].reset(dvbs2_fec_decode_init(DVBS2_FEC_SIMD, c));
            if (!w.fec[cod + 8 * fec])
                return -1;
        }
    // Set last, so that any failure above leaves the context unready; t2_workers_init checks this
    // flag for each context.
    w.ready = 1;
    return 0;
}

}  // namespace

// Ends a decoder, including one that decoder_create gave up halfway, for which jobs may still be
// null. A TI block that was launched but not collected is waited for, and its frames are not
// delivered.
void t2_plp_decoder_end(t2_plp_decoder* d)
{
    // the workers finish the decoder's blocks before its outputs and buffers go
    d->batch.reset();
    for (int r = 0; d->jobs && r < d->max_per_ti; ++r)
        d->jobs[r].handle.reset();
    // Each close unlinks the first output from the list, which is what ends the loop.
    while (d->outputs)
        t2_plp_output_close(d->outputs);
    sigmd::Destroy(d);
}

int t2_workers_init(dvbt2_demod* s)
{
    // One of the threads is counted for the caller: 4 threads make 3 workers. With fewer than 2
    // the queue has no workers, but one context is still needed for the jobs.
    const int workers = s->p.h.threads >= 2 ? s->p.h.threads - 1 : 0;
    s->num_workers = workers > 0 ? workers : 1;
    s->workers = sigmd::MakeArray<t2_worker>(static_cast<size_t>(s->num_workers));
    if (!s->workers)
        return -1;
    s->queue.reset(sigmd_job_queue_init(workers));
    if (!s->queue)
        return -1;
    // the contexts (their decoders take a while) are built on the workers, side by side
    sigmd_job* job = sigmd_job_start(s->queue.get(), worker_build, s, s->num_workers);
    if (!job)
        return -1;
    // Waits until the contexts are built; the ready flags mean nothing before that.
    sigmd_job_end(job);
    for (int i = 0; i < s->num_workers; ++i)
        if (!s->workers[i].ready)
            return -1;
    return 0;
}
