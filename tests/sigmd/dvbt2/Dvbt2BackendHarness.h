// Drives the DVB-T2 back end in tests: configuration, frames, captured output and
// events, and the receive-side helpers the checks need (L1 demapping, symbol FFTs).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <vector>

#include "core/owned.h"
#include "dsp/fft.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_mod_internal.h"
#include "dvbt2/dvbt2_tables.h"

namespace t2test {

using cf = std::complex<float>;

// A copy of one diagnostic event, so it stays valid after the callback returns. The kind decides
// which of the two vectors is filled.
struct Event {
    int code;
    int index;
    int kind;
    float scale;
    int first;
    std::vector<cf> cells;      // kind 2
    std::vector<uint8_t> data;  // kinds 0 and 1 (bytes)
    // In the unit of the kind: cells for kind 2, bits for kind 1, bytes otherwise. For kind 1 it
    // is therefore larger than data.size().
    int count;
};

/// A back end with its output gathered per output and its events recorded.
class Harness {
public:
    dvbt2_mod_config cfg{};
    std::vector<dvbt2_mod_plp_config> plps;
    std::vector<std::vector<cf>> out;           // float output, per output
    std::vector<std::vector<int16_t>> out_s16;  // int16 output, per output
    std::vector<Event> events;
    // Drops every event by default. A test sets a filter that names the codes it looks at, before
    // the frames that raise them.
    std::function<bool(int)> keep_event = [](int) { return false; };
    // Declared after the buffers, the events and the filter, so the back end is closed before any
    // of them is destroyed.
    sigmd::COwned<dvbt2_mod_state, &dvbt2_mod_end> state;

    Harness()
    {
        cfg.output_format = 2;
        cfg.level = 1.0f;
        cfg.num_rf = 1;
        cfg.fft_mode = 1;
        cfg.guard_interval = 4;
        cfg.pilot_pattern = 2;
        cfg.num_t2_frames = 2;
        cfg.num_data_symbols = 10;
        cfg.num_sub_slices = 1;
        cfg.l1_mod = 0;
        cfg.l1_post_size = 400;
        cfg.p1_s1 = 0;
        cfg.p1_s2 = 0;
        cfg.l1_ace_max = 0.2f;
    }

    // The PLP id is its position in plps. The returned reference is good only until the next
    // add_plp, because the vector may move its elements when it grows; finish changing one PLP
    // before adding another.
    dvbt2_mod_plp_config& add_plp(int mod, int rate, int fec, int blocks_max)
    {
        dvbt2_mod_plp_config p{};
        p.plp_id = static_cast<int>(plps.size());
        p.plp_type = 1;
        p.code_rate = rate;
        p.modulation = mod;
        p.fec_type = fec;
        p.time_il_length = 1;
        p.frame_interval = 1;
        p.plp_num_blocks_max = blocks_max;
        plps.push_back(p);
        return plps.back();
    }

    // Hands the back end pointers to this object and into plps, so after opening the harness must
    // stay where it is and no PLP may be added. Returns false if the configuration is refused.
    bool open()
    {
        cfg.num_plps = static_cast<int>(plps.size());
        cfg.plps = plps.data();
        cfg.output_opaque = this;
        cfg.output_cb = &Harness::on_output;
        cfg.event_opaque = this;
        cfg.event_cb = &Harness::on_event;
        state.reset(dvbt2_mod_init(&cfg));
        if (!state)
            return false;
        // The number of outputs is known only from the opened state, so the capture buffers are
        // sized here.
        out.assign(static_cast<size_t>(state->num_outputs), {});
        out_s16.assign(static_cast<size_t>(state->num_outputs), {});
        return true;
    }

    dvbt2_mod_state* s() { return state.get(); }

    static void on_output(void* opaque, const void* samples, int bytes, const void*)
    {
        auto* h = static_cast<Harness*>(opaque);
        const int outputs = h->state->num_outputs;
        for (int o = 0; o < outputs; ++o) {
            // With one output, samples is the buffer itself; with several it points to an array of
            // buffer pointers. The byte count applies to each buffer, not to their sum.
            const void* buf = outputs == 1 ? samples : static_cast<const void* const*>(samples)[o];
            if (h->cfg.output_format == 2) {
                const auto* p = static_cast<const cf*>(buf);
                h->out[static_cast<size_t>(o)].insert(h->out[static_cast<size_t>(o)].end(), p, p + bytes / 8);
            } else {
                const auto* p = static_cast<const int16_t*>(buf);
                h->out_s16[static_cast<size_t>(o)].insert(h->out_s16[static_cast<size_t>(o)].end(), p, p + bytes / 2);
            }
        }
    }

    static void on_event(void* opaque, int code, int index, const void* data, int count, int kind, float scale,
                         int first)
    {
        auto* h = static_cast<Harness*>(opaque);
        if (!h->keep_event(code))
            return;
        Event e{code, index, kind, scale, first, {}, {}, count};
        if (kind == 2) {
            const auto* p = static_cast<const cf*>(data);
            e.cells.assign(p, p + count);
        } else {
            const auto* p = static_cast<const uint8_t*>(data);
            // Bits are rounded up to whole bytes: a count of 21 copies 3 bytes.
            e.data.assign(p, p + (kind == 1 ? (count + 7) / 8 : count));
        }
        h->events.push_back(std::move(e));
    }

    // The pointers lead into events, which may move when another event is recorded. Call this
    // again after each frame instead of keeping an earlier result.
    std::vector<const Event*> find(int code) const
    {
        std::vector<const Event*> r;
        for (const auto& e : events)
            if (e.code == code)
                r.push_back(&e);
        return r;
    }

    /// One frame with every PLP given blocks FEC blocks from bbframes (called per PLP
    /// and block), PLPs one after another from address start.
    void frame(int idx, const std::vector<int>& blocks, const std::vector<int>& starts, const uint8_t* l1_pre,
               const uint8_t* l1_post, const std::function<const uint8_t*(int plp, int block)>& bbframe,
               int bias_cells = 0)
    {
        std::vector<dvbt2_mod_plp_frame> pf(plps.size());
        for (size_t i = 0; i < plps.size(); ++i)
            pf[i] = {blocks[i], starts[i]};
        dvbt2_mod_frame_params fp{};
        fp.frame_idx = idx;
        fp.bias_cells = bias_cells;
        fp.plp_frames = pf.data();
        fp.l1_pre = l1_pre;
        fp.l1_post = l1_post;
        fp.subslice_interval = subslice_interval;
        fp.type2_start = type2_start;
        fp.rf_shift = rf_shift;
        fp.aux_start = aux_start;
        fp.aux_frame = aux_frame;
        // The order matters: the parameters say how many blocks to expect and where they go, then
        // the BBFRAMEs fill the PLPs in index order, and only then is the frame generated. pf is
        // local and lives until all three steps are done.
        dvbt2_mod_set_frame_params(s(), &fp);
        for (size_t i = 0; i < plps.size(); ++i)
            for (int b = 0; b < blocks[i]; ++b)
                dvbt2_mod_bbframe_to_cells(s(), static_cast<int>(i), bbframe(static_cast<int>(i), b));
        dvbt2_generate_frame(s());
    }

    // These go into the parameters of each later frame() call and keep their values between calls;
    // a test changes them from frame to frame.
    int subslice_interval = 0;
    int type2_start = 0;
    int rf_shift = 0;
    int aux_start = 0;
    int aux_frame = 0;
};

/// Samples of a frame: P1 and symbols.
inline int frame_samples(const dvbt2_mod_state* s)
{
    return DVBT2_P1_LEN + (s->n_p2 + s->cfg.num_data_symbols) * (s->n + s->n_gi);
}

/// Carriers (array order, DC at N/2) of symbol l of the frame starting at sample f0.
inline std::vector<cf> symbol_carriers(const dvbt2_mod_state* s, const cf* samples, int l)
{
    const int n = s->n;
    sigmd::COwned<fft_context, &fft_end> fft(fft_init(n, FFT_FLAG_OUT_OF_PLACE));
    std::vector<cf> in(static_cast<size_t>(n)), spectrum(static_cast<size_t>(n)), out(static_cast<size_t>(n));
    // Skips the P1, the l symbols before this one with their guard intervals, and this symbol's
    // own guard interval.
    const cf* sym = samples + DVBT2_P1_LEN + static_cast<size_t>(l) * (n + s->n_gi) + s->n_gi;
    std::copy(sym, sym + n, in.begin());
    fft_calc(fft.get(), reinterpret_cast<sigmd_cf32*>(spectrum.data()), reinterpret_cast<sigmd_cf32*>(in.data()),
             nullptr);
    // The FFT puts frequency 0 at index 0. Reading from bin n/2 onwards moves it to the middle: j
    // = 0 takes bin n/2 and j = n/2 takes bin 0. The values are not scaled, so a cell appears n
    // times as large.
    for (int j = 0; j < n; ++j)
        out[static_cast<size_t>(j)] = spectrum[static_cast<size_t>((j + n / 2) % n)];
    return out;
}

// Bits are numbered from the most significant of byte 0: position 10 is bit 5 of byte 1.
inline int bit_at(const uint8_t* b, int pos)
{
    return (b[pos >> 3] >> (7 - (pos & 7))) & 1;
}
inline void bit_set(uint8_t* b, int pos, int v)
{
    if (v)
        b[pos >> 3] |= static_cast<uint8_t>(0x80 >> (pos & 7));
    else
        b[pos >> 3] &= static_cast<uint8_t>(~(0x80 >> (pos & 7)));
}

/// Nearest point of a table (index).
inline int nearest(const sigmd_cf32* table, int count, cf x)
{
    // The comparison below is strict, so of two equally near points the lower index wins.
    int best = 0;
    float bd = 1e30f;
    for (int i = 0; i < count; ++i) {
        const float d = std::norm(x - cf(table[i].re, table[i].im));
        if (d < bd) {
            bd = d;
            best = i;
        }
    }
    return best;
}

/// Hard bits of one L1-post block of n_post bits from its cells (amplitude a, L1
/// modulation l1_mod): the inverse of the block's bit interleaving and mapping.
inline std::vector<uint8_t> l1_post_block_bits(const cf* cells, int n_post, int l1_mod, float a)
{
    std::vector<uint8_t> bits(static_cast<size_t>(n_post + 7) / 8 + 8, 0);
    // BPSK: a negative real part is a 1, and the amplitude is not needed.
    if (l1_mod == 0) {
        for (int i = 0; i < n_post; ++i)
            bit_set(bits.data(), i, cells[i].real() < 0);
        return bits;
    }
    // b bits per axis and eta per cell: l1_mod 3 gives 6 bits and 64 points, well within the
    // table's 256.
    const int b = l1_mod, eta = 2 * b;
    sigmd_cf32 table[256];
    qam_build_constellation(table, b, a);
    const int n_cells = n_post / eta;
    std::vector<int> words(static_cast<size_t>(n_cells));
    for (int i = 0; i < n_cells; ++i)
        words[static_cast<size_t>(i)] = nearest(table, 1 << eta, cells[i]);
    // QPSK bits were not interleaved, so each cell gives its two bits in order, the high one
    // first.
    if (l1_mod == 1) {
        for (int i = 0; i < n_cells; ++i)
            for (int k = 0; k < 2; ++k)
                bit_set(bits.data(), 2 * i + k, (words[static_cast<size_t>(i)] >> (1 - k)) & 1);
        return bits;
    }
    // One row of the interleaver fills two cells. For 64-QAM there are 12 columns, and row r is
    // carried by cells 2r and 2r + 1.
    const int nc = 2 * eta, rows = n_post / nc;
    const int* twist;
    const int* demux;
    dvbt2_get_table_pair(&twist, &demux, l1_mod, 0, 0);
    for (int r = 0; r < rows; ++r)
        for (int e = 0; e < nc; ++e) {
            // e / eta picks the cell of the pair and e % eta the bit in it, from the top: for
            // 64-QAM, e = 7 is bit 4 of the second cell.
            const int word = words[static_cast<size_t>(2 * r + e / eta)];
            const int v = (word >> (eta - 1 - e % eta)) & 1;
            // plane e holds column i with demux[i] == e
            int col = 0;
            // Inverts the demultiplexer by search. It ends only if every e below nc occurs in
            // demux, so the table must be a permutation of the columns.
            while (demux[col] != e)
                ++col;
            // The interleaver was filled column by column and read by rows, so the bit of column
            // col in row r goes back to col * rows + r.
            bit_set(bits.data(), col * rows + r, v);
        }
    return bits;
}

}  // namespace t2test
