/*
 * Checks the parameters of a DVB-T2 modulator before encoding, and can also fill in defaults, size
 * a single PLP and work out TS delays. The parameter block goes through check_all, which takes
 * each component through staged checks: ranges, symbol layout, PLPs, optional sizing, cell and
 * memory budgets, then frame occupancy. Later stages index tables and divide by values that
 * earlier ones have bounded, so their order must stay. A failed check returns a negative code and
 * leaves the field at fault in thread-local state, from which the public entry builds the error
 * message.
 */
#include "dvbt2/dvbt2_enc.h"
#include "dvbt2/dvbt2_enc_internal.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/utils.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_tables.h"
#include "fec/dvbs2fec_enc.h"

namespace {

// Bits per cell, indexed by a PLP's mod: a 64800-bit FEC block in 256-QAM (mod 4) takes 64800 / 8
// = 8100 cells.
constexpr int kPlpBits[5] = {1, 2, 4, 6, 8};
constexpr int kL1Bits[4] = {1, 2, 4, 6};

// T2-Lite 16K patterns per [MISO][guard code], bit PP - 1.
constexpr uint8_t kLite16k[2][7] = {
    {0x40, 0x60, 0x18, 0x1A, 0x06, 0x06, 0x01},
    {0x18, 0x08, 0x04, 0x04, 0x01, 0x01, 0x00},
};

// "Above n" tests also refuse negative values.
bool dvbt2_enc_above(int32_t v, int n)
{
    // The cast turns -1 into 4294967295, so one comparison covers both ends of 0..n. This holds
    // only while n itself is not negative.
    return static_cast<uint32_t>(v) > static_cast<uint32_t>(n);
}

// Both bounds are allowed values. With hi below lo the range is empty and every v is refused,
// which the checks against num_plps - 1 rely on when num_plps is 0.
bool dvbt2_enc_outside(int32_t v, int lo, int hi)
{
    return v < lo || v > hi;
}

int64_t positive_mod(int64_t a, int64_t m)
{
    // The % operator keeps the sign of the dividend, so -1 % 4 is -1; adding m and reducing again
    // gives 3. m must be above zero.
    return ((a % m) + m) % m;
}

// Why the last check failed: the field at fault (of the block with top, else of the
// component in check, and of its PLP plp when that is not -1) and what it must be.
struct Blame {
    const char* field;
    const char* text;
    int32_t plp;
    bool top;
};
// One record per thread, so checks running in parallel do not mix their reasons. It holds bare
// pointers, which works because the callers pass string literals. It means something only straight
// after a negative result.
thread_local Blame t_blame;

// Hands the result back so that a check can record its reason and leave in one return statement.
// The -1 and false mark the field as one of the component, not of a PLP or of the whole block.
int blame(int result, const char* field, const char* text)
{
    t_blame = {field, text, -1, false};
    return result;
}

int blame_plp(int result, int plp, const char* field, const char* text)
{
    t_blame = {field, text, plp, false};
    return result;
}

int blame_top(int result, const char* field, const char* text)
{
    t_blame = {field, text, -1, true};
    return result;
}

// Either flag puts a component under the T2-Lite limits. A few tests look at t2_lite alone, where
// only a component that is itself T2-Lite gets the wider range.
bool lite(const dvbt2_component_params& c)
{
    return c.t2_lite || c.t2_base_lite;
}

int symbol_samples(const dvbt2_component_params& c)
{
    // Modes 0..5 give 1024..32768 points, so fft_mode must have been range-checked before this
    // shift and before the table lookups that use it.
    const int n = 1 << (c.fft_mode + 10);
    return dvbt2_guard_samples(n, c.guard_interval) + n;
}

int frame_samples(const dvbt2_component_params& c)
{
    // The 2048 samples are the P1 symbol, whose length does not depend on the FFT size. With
    // symbols of 32768 + 256 samples, one P2 symbol and 59 data symbols, a frame has 60 * 33024 +
    // 2048 = 1983488 samples.
    return (c.num_data_symbols + dvbt2_p2_symbols[c.fft_mode]) * symbol_samples(c) + 2048;
}

int64_t round_up(int64_t v, int64_t m)
{
    // For v of 0 or more: 1025 rounded to 1024 gives 2048 / 1024 * 1024 = 2048, while a value that
    // is already a multiple stays as it is.
    return (v + m - 1) / m * m;
}

// What the checks keep per PLP.
struct PlpWork {
    int32_t cells;       // N_cells of a FEC block
    int32_t p_i;         // frames per interleaving frame (type 1) or 1
    int32_t n_ti;        // TI blocks per interleaving frame
    int64_t memory;      // TI memory in cells
    int64_t bufs;        // adjusted receiver buffer
    double rate;         // TS input bytes per second
    int64_t first;       // mode 3: first frame's start sample
    double end;          // mode 3: end time
};

// The L1 figures of one component.
struct L1Size {
    int config_bits;
    int dynamic_bits;
    dvbt2_l1_post_fec fec;
    int cells;
};

L1Size l1_post_size(const dvbt2_component_params& c, int n_aux)
{
    L1Size s{};
    // The configurable part grows with the RF channels, the PLPs and the auxiliary streams, and by
    // 34 bits once there are FEF parts. One RF channel and one PLP without FEF or auxiliary
    // streams give 35 + 35 + 89 + 32 = 191 bits.
    s.config_bits = 35 + 35 * c.num_rf + (c.fef_length ? 34 : 0) + 89 * c.num_plps + 32 + 32 * n_aux;
    s.dynamic_bits = 79 + 48 * (c.num_plps + n_aux);
    // Repetition sends a second dynamic part, and the closing 32 bits are the CRC. For 191
    // configurable and 127 dynamic bits the sum is 350 without repetition and 477 with it.
    // dvbt2_l1_post_size repeats this sum, so the two must change together.
    const int bits = s.config_bits + s.dynamic_bits * (c.l1_repetition ? 2 : 1) + c.l1_ext_bits + 32;
    dvbt2_l1_post_fec_params(&s.fec, bits, c.l1_mod, dvbt2_p2_symbols[c.fft_mode]);
    // The L1-pre takes 1840 cells whatever the parameters are, so the result covers all L1
    // signalling in the P2 symbols, not just the L1-post.
    s.cells = 1840 + s.fec.cells;
    return s;
}

// Bits of the T2-MI L1-current payload: frame index and a reserved byte, L1-pre, then
// the configurable, one dynamic and the extension field, each behind a 16-bit length
// and padded to bytes.
int64_t l1_current_bits(const L1Size& s, const dvbt2_component_params& c)
{
    return 16 + 168 + 3 * 16 + round_up(s.config_bits, 8) + round_up(s.dynamic_bits, 8) + round_up(c.l1_ext_bits, 8);
}

int64_t sample_rate_floor(const dvbt2_component_params& c, int64_t scale_num, int64_t scale_den)
{
    frac64 fs;
    dvbt2_sample_rate(&fs, c.bandwidth);
    // Integer arithmetic keeps the 250 ms limit exact. The multiplication comes before the
    // division so that the result is rounded down only once.
    return fs.num * scale_num / (fs.den * scale_den);
}

double sample_rate(const dvbt2_component_params& c)
{
    frac64 fs;
    dvbt2_sample_rate(&fs, c.bandwidth);
    return static_cast<double>(fs.num) / static_cast<double>(fs.den);
}

int64_t cells_of(int d, int c_p2, int n_p2, int c_data, int c_fc)
{
    // A nonzero c_fc means that the last of the d data symbols is a frame-closing one with its own
    // cell count, so only d - 1 symbols count at c_data.
    return static_cast<int64_t>(n_p2) * c_p2 + (c_fc ? static_cast<int64_t>(d - 1) * c_data + c_fc
                                                     : static_cast<int64_t>(d) * c_data);
}

bool carries(int frame, const dvbt2_plp_params& plp)
{
    // With first_frame_idx 1 and an interval of 2, frames 1, 3 and 5 match. For frame 0 the
    // difference is -1, which positive_mod turns into 1, hence not carried. The interval must be 1
    // or more, as check_plps ensures.
    return positive_mod(frame - plp.first_frame_idx, plp.frame_interval) == 0;
}

// Goes through the PLPs once, validating each and filling the part of work that needs no block
// count: cells, p_i, n_ti and bufs. The rest is set by check_component_budgets and fill_delays.
// common maps a group to the index of its common PLP. It is complete only after the last PLP,
// since that PLP may stand anywhere in the array.
int check_plps(const dvbt2_component_params& c, int plp_input_mode, PlpWork* work, int* common)
{
    bool seen[256] = {};
    for (int g = 0; g < 256; ++g)
        common[g] = -1;
    const bool any_lite = lite(c);
    for (int k = 0; k < c.num_plps; ++k) {
        const dvbt2_plp_params& p = c.plps[k];
        PlpWork& w = work[k];
        // Binds the index of the PLP in hand, so that the message can name plps[k].
        const auto refuse = [k](int result, const char* field, const char* text) {
            return blame_plp(result, k, field, text);
        };
        if (dvbt2_enc_above(p.plp_id, 255))
            return refuse(-2, "plp_id", "0..255");
        if (dvbt2_enc_above(p.group_id, 255))
            return refuse(-2, "group_id", "0..255");
        if (dvbt2_enc_above(p.issy, 1))
            return refuse(-2, "issy", "0 or 1");
        if (dvbt2_enc_above(p.issy_long, 1))
            return refuse(-2, "issy_long", "0 or 1");
        if (dvbt2_enc_above(p.plp_type, 2))
            return refuse(-2, "plp_type", "0..2 (common, type 1, type 2)");
        // Rates 6 and 7 go with t2_lite itself; a component with only t2_base_lite gets the
        // T2-Lite restrictions below without these two extra rates.
        if (dvbt2_enc_above(p.cod, c.t2_lite ? 7 : 5))
            return refuse(-2, "cod", c.t2_lite ? "0..7" : "0..5 (6 and 7 T2-Lite only)");
        if (dvbt2_enc_above(p.mod, 4))
            return refuse(-2, "mod", "0..4 (BPSK is L1 only: QPSK 1 .. 256-QAM 4)");
        if (dvbt2_enc_above(p.rotation, 1))
            return refuse(-2, "rotation", "0 or 1");
        if (dvbt2_enc_above(p.fec_type, 1))
            return refuse(-2, "fec_type", "0 (16200 bits) or 1 (64800 bits)");
        if (any_lite && p.fec_type == 1)
            return refuse(-20, "fec_type", "T2-Lite takes 16200-bit frames only");
        if (any_lite && (p.cod == 4 || p.cod == 5))
            return refuse(-20, "cod", "T2-Lite takes no code rate 4/5 or 5/6");
        if (any_lite && p.mod == 4 && (p.rotation || p.cod == 2 || p.cod == 3))
            return refuse(-20, "mod", "T2-Lite takes 256-QAM without rotation and at rates other than 2/3 and 3/4");
        if (dvbt2_enc_above(p.time_il_type, 1))
            return refuse(-2, "time_il_type", "0 or 1");
        // Testing for less than 1 first keeps a zero out of the modulo. The divisibility makes
        // each super-frame carry the PLP equally often: 8 frames at an interval of 2 give 4
        // carrying frames.
        if (p.frame_interval < 1 || c.num_t2_frames % p.frame_interval != 0)
            return refuse(-5, "frame_interval", "1 or more, dividing num_t2_frames");
        // Starting inside the first interval guarantees that at least one frame of the super-frame
        // carries the PLP. fill_delays and check_frame_cells depend on this.
        if (dvbt2_enc_outside(p.first_frame_idx, 0, p.frame_interval - 1))
            return refuse(-2, "first_frame_idx", "0 .. frame_interval - 1");
        if (dvbt2_enc_outside(p.time_il_length, 0, 255))  // TIME_IL_LENGTH has 8 bits
            return refuse(-6, "time_il_length", "0..255");
        // time_il_length has two meanings. With type 1 it is the number of frames over which one
        // interleaving frame is spread, using a single TI block. Otherwise it is the number of TI
        // blocks within one frame.
        if (p.time_il_type == 1) {
            // The carrying frames must form whole interleaving frames: 6 of them take a length of
            // 1, 2, 3 or 6. The test for zero comes first because the length is a divisor.
            if (p.time_il_length == 0 || (c.num_t2_frames / p.frame_interval) % p.time_il_length != 0)
                return refuse(-6, "time_il_length", "type 1: 1 or more, dividing the frames that carry the PLP");
            w.p_i = p.time_il_length;
            w.n_ti = 1;
        } else {
            w.p_i = 1;
            // Length 0 turns time interleaving off, but n_ti stays at 1 because later stages
            // divide by it.
            w.n_ti = p.time_il_length ? p.time_il_length : 1;
        }
        w.cells = (p.fec_type ? 64800 : 16200) / kPlpBits[p.mod];
        // Each FEC block must split evenly over the frames and, for type 2, over the sub-slices
        // and RF channels as well. 8100 cells over 3 frames need a multiple of 15 and pass; over 8
        // frames they need a multiple of 40 and are refused. Later divisions of the cells by these
        // counts are exact because of this test.
        const int64_t split = 5LL * w.p_i * (p.plp_type == 2 ? int64_t(c.num_sub_slices) * c.num_rf : 1);
        if (w.cells % split != 0)
            return refuse(-10, p.plp_type == 2 ? "plp_type" : "time_il_length",
                          "a FEC block's cells do not divide into 5 x frames x sub-slices x RF channels");
        if (dvbt2_enc_above(p.ff_flag, 1))
            return refuse(-2, "ff_flag", "0 or 1");
        if (dvbt2_enc_outside(p.first_rf_idx, 0, c.num_rf - 1))
            return refuse(-2, "first_rf_idx", "0 .. num_rf - 1");
        if (p.in_band_a) {
            // The list of other PLPs is accepted only for a PLP that is in every frame and does
            // not spread its blocks over several.
            if (w.p_i == 1 && p.frame_interval == 1) {
                if (dvbt2_enc_outside(p.num_other_plps, 0, c.num_plps - 1))
                    return refuse(-2, "num_other_plps", "0 .. num_plps - 1");
                for (int i = 0; i < p.num_other_plps; ++i) {
                    // A listed id must belong to some PLP of this component other than the PLP
                    // itself. The search covers the whole array, so ids of PLPs that come later
                    // are found too.
                    bool found = false;
                    for (int j = 0; j < c.num_plps; ++j)
                        found = found || c.plps[j].plp_id == p.other_plp_ids[i];
                    if (!found || p.other_plp_ids[i] == p.plp_id)
                        return refuse(-14, "other_plp_ids", "the ids of other PLPs of the component");
                }
            } else if (p.num_other_plps != 0) {
                return refuse(-2, "num_other_plps", "0 unless the PLP is in every frame without type-1 interleaving");
            }
        }
        if (p.payload_type != 2 && p.payload_type != 3)
            return refuse(-2, "payload_type", "2 (GSE) or 3 (TS)");
        if (dvbt2_enc_above(p.label_type, 2))
            return refuse(-2, "label_type", "0..2");
        // The range check on plp_id above is what allows it to index the 256 entries of seen; the
        // same goes for group_id and common below.
        if (seen[p.plp_id])
            return refuse(-17, "plp_id", "unique in the component");
        seen[p.plp_id] = true;
        if (p.plp_type == 0) {
            if (common[p.group_id] >= 0)
                return refuse(-16, "plp_type", "one common PLP a group");
            common[p.group_id] = k;
        }
        // Stays 0 for a PLP that is not TS with ISSY, so it adds nothing when
        // check_component_budgets sums the buffers.
        w.bufs = 0;
        if (p.payload_type == 3 && p.issy) {
            if (dvbt2_enc_outside(p.bufs, 0, 1 << 21))
                return refuse(-18, "bufs", "0 .. 2^21 bits");
            // Rounds up to a step that grows with the size: below 1024 bits the value is kept,
            // below 2^20 it goes to a multiple of 1024, above that to a multiple of 8192. So 1500
            // becomes 2048 and 1048577 becomes 1056768.
            w.bufs = p.bufs < 1024 ? p.bufs : p.bufs < (1 << 20) ? round_up(p.bufs, 1024) : round_up(p.bufs, 8192);
        } else if (p.payload_type == 2 && plp_input_mode != 2) {
            return refuse(-2, "payload_type", "GSE needs buffered input (plp_input_mode 2)");
        }
    }
    return 0;
}

// Cells a PLP takes in a frame that carries it.
int64_t frame_cells(const dvbt2_plp_params& p, const PlpWork& w)
{
    const int64_t cells = int64_t(p.num_blocks) * w.cells;
    // num_blocks counts the blocks of an interleaving frame, so with type 1 one frame gets its
    // share only. The division leaves no remainder because check_plps made the cells of a block
    // divide by the number of frames.
    return p.time_il_type == 1 ? cells / p.time_il_length : cells;
}

// Mode 3: TTO delays of the TS PLPs.
void fill_delays(dvbt2_component_params& c, const PlpWork* work, const int* common, const L1Size& l1, int t_f)
{
    // The length of one sample in seconds. Dividing a time by t gives samples, the unit of all
    // delays in this function.
    const double t = 1.0 / sample_rate(c);
    const double r_cell = c.bandwidth == 5 ? 9500000.0 : 7600000.0;
    const double a_h = lite(c) ? 0.00045 / t : 2025.0 / r_cell / t;
    const double a_i = static_cast<double>(l1.fec.n_post) / kL1Bits[c.l1_mod];
    const float widest = static_cast<float>(a_i > a_h ? a_i : a_h);
    const double l = static_cast<double>((l1.fec.blocks - 1) * widest) + a_i + 2 * a_h + l1.fec.k_sig / 8.0 + 255;
    // The mean spacing of T2 frames in samples, each bearing its share of the FEF parts: frames of
    // 100 samples with an FEF part of 20 after every second one give 110.
    const double tf = t_f + (c.fef_length ? static_cast<double>(c.fef_length) / c.fef_interval : 0.0);
    double group_end[256];
    // Starts below any real end time, so the first TS PLP of a group sets the value.
    for (double& g : group_end)
        g = -1e300;
    PlpWork end[255];
    for (int k = 0; k < c.num_plps; ++k) {
        const dvbt2_plp_params& p = c.plps[k];
        const PlpWork& w = work[k];
        end[k] = w;
        if (p.payload_type != 3)
            continue;
        // The wait that does not depend on the frame: three transport packets at the PLP's rate,
        // the P1 symbol and the L1 decoding time l, all in samples. It needs w.rate, which
        // check_component_budgets fills.
        double a1 = 3 * 188 / w.rate / t + 2048 + l;
        const int ci = common[p.group_id];
        // A PLP with a common PLP in its group also allows for the time to take in one FEC block
        // of that common PLP.
        if (ci >= 0 && ci != k) {
            static constexpr double kLiteCell[5] = {7600000, 7600000, 4000000, 2700000, 2000000};
            const double r_c = lite(c) ? kLiteCell[c.plps[ci].mod] : r_cell;
            a1 += work[ci].cells / (r_c * t);
        }
        // s follows the start sample of frame i, FEF parts included, and first keeps the start of
        // the first frame that carries the PLP.
        int64_t s = 0, first = -1;
        int carried = 0;
        double best = -1e300;
        for (int i = 0; i < c.num_t2_frames; ++i) {
            if (carries(i, p)) {
                if (first < 0)
                    first = s;
                // An interleaving frame can be decoded only once its last frame has arrived, so
                // only that one gives a candidate: with p_i = 3, the carrying frames numbered 2, 5
                // and 8.
                if (carried % w.p_i == w.p_i - 1) {
                    const int k_if = carried / w.p_i;
                    // Takes the arrival of the first TI block in this frame and subtracts the time
                    // at which a steady stream would have reached interleaving frame k_if. FEF
                    // parts make the arrival uneven around that mean, so the largest candidate is
                    // kept and covers the latest case.
                    const double cand = std::ceil(static_cast<double>(s) + std::ceil(double(t_f) / w.n_ti) -
                                                  double(k_if) * p.frame_interval * w.p_i * tf + a1);
                    if (cand > best)
                        best = cand;
                }
                ++carried;
            }
            s += t_f;
            if (c.fef_length && i % c.fef_interval == c.fef_interval - 1)
                s += c.fef_length;
        }
        // Both first and best have been set by now: the divisibility checks in check_plps
        // guarantee a carrying frame and a complete interleaving frame within the super-frame.
        end[k].first = first;
        // A ts_delay given by the caller replaces the computed end time, and may then decide the
        // end time of the whole group.
        end[k].end = p.ts_delay != 0 ? static_cast<double>(first + p.ts_delay) : best;
        if (end[k].end > group_end[p.group_id])
            group_end[p.group_id] = end[k].end;
    }
    // Needs a second pass because the latest end in a group is known only after all its PLPs have
    // been seen. Each TS PLP is then given the delay that brings it to this common end.
    for (int k = 0; k < c.num_plps; ++k) {
        dvbt2_plp_params& p = c.plps[k];
        if (p.payload_type != 3)
            continue;
        const double g = group_end[p.group_id];
        const double first = static_cast<double>(end[k].first);
        // 0 in ts_delay and -1 in ts_extra_delay ask for a computed value. If both do, the extra
        // delay becomes 0 and ts_delay takes everything: a group end of 5000 and a first frame at
        // 1000 give 4000, or 3800 with an extra delay of 200.
        if (p.ts_delay == 0) {
            if (p.ts_extra_delay == -1)
                p.ts_extra_delay = 0;
            const double d = g - first - p.ts_extra_delay;
            // A PLP rate far below its capacity gives delays beyond 32 bits: saturate.
            p.ts_delay = d > 0 ? static_cast<int32_t>(d < 2147483647.0 ? d : 2147483647.0) : 0;
        } else if (p.ts_extra_delay == -1) {
            // With ts_delay given, the extra delay makes up what is left to the group's end, and
            // is 0 for the PLP that sets that end.
            const double d = g - first - p.ts_delay;
            p.ts_extra_delay = d > 0 ? static_cast<int32_t>(d < 2147483647.0 ? d : 2147483647.0) : 0;
        }
    }
}

// What the stages of check_component work out and pass on.
struct ComponentCheck {
    int n_p2;
    int ts;            // samples per symbol
    int64_t r;         // the most data symbols that fit 250 ms
    int min_symbols;
    int c_p2, c_data, n_fc, c_fc;
    L1Size l1;
    int txsig;         // transmitter-signature cells
    int p2_free;
    int bias_total;
    int64_t ti_limit;  // TI memory in cells
    PlpWork work[255];
    int common[256];   // the common PLP of each group, or -1
    int t_f;           // samples per frame
    int64_t total;     // cells per frame
    int64_t available; // of them, the cells left for the PLPs
};

// The signal-processing switches, checked for T2-MI input too.
int check_processing(const dvbt2_component_params& c)
{
    if (dvbt2_enc_above(c.l1_ace, 1))
        return blame(-2, "l1_ace", "0 or 1");
    if (c.l1_ace && c.l1_ace_max < 0.0f)
        return blame(-2, "l1_ace_max", "0 or more with l1_ace");
    if (dvbt2_enc_above(c.bias_mode, 2))
        return blame(-2, "bias_mode", "0..2");
    if (dvbt2_enc_above(c.tr_mode, 2))
        return blame(-2, "tr_mode", "0..2");
    if (c.tr_mode && c.tr_count < 1)
        return blame(-2, "tr_count", "1 or more with tr_mode");
    if (dvbt2_enc_above(c.ace_enable, 1))
        return blame(-2, "ace_enable", "0 or 1");
    if (c.ace_enable && dvbt2_enc_outside(c.ace_oversampling, 1, 4))
        return blame(-2, "ace_oversampling", "1..4 with ace_enable");
    // This can run before num_plps has been range-checked. A count of 0 gives an empty range, so
    // ace_plp is refused rather than accepted.
    if (c.ace_enable && dvbt2_enc_outside(c.ace_plp, 0, c.num_plps - 1))
        return blame(-2, "ace_plp", "0 .. num_plps - 1 with ace_enable");
    return 0;
}

// First stage of check_component. It bounds the modes that later stages use as table indices and
// the counts that they divide by. The bandwidth and num_rf are not tested here, as check_all has
// done that already.
int check_component_ranges(const dvbt2_component_params& c, int t2mi_output)
{
    // 1. ranges
    if (t2mi_output && dvbt2_enc_above(c.t2mi_variable_rate, 1))
        return blame(-2, "t2mi_variable_rate", "0 or 1");
    if (const int e = check_processing(c); e != 0)
        return e;
    if (dvbt2_enc_above(c.t2_version, 2))
        return blame(-2, "t2_version", "0..2");
    if (dvbt2_enc_above(c.l1_post_scrambled, 1))
        return blame(-2, "l1_post_scrambled", "0 or 1");
    if (dvbt2_enc_above(c.t2_base_lite, 1))
        return blame(-2, "t2_base_lite", "0 or 1");
    if (dvbt2_enc_above(c.t2_lite, 1))
        return blame(-2, "t2_lite", "0 or 1");
    if (dvbt2_enc_outside(c.num_plps, 1, 255))
        return blame(-2, "num_plps", "1..255");
    if (!c.plps)
        return blame(-2, "plps", "an array of num_plps PLPs");
    if (dvbt2_enc_above(c.fft_mode, DVBT2_FFT_32K))
        return blame(-2, "fft_mode", "0..5 (1K .. 32K)");
    if (dvbt2_enc_above(c.miso, 1))
        return blame(-2, "miso", "0 or 1");
    // 2, 3. guard interval and pilot pattern
    if (dvbt2_enc_above(c.guard_interval, DVBT2_GI_1_4))
        return blame(-3, "guard_interval", "0..6 (1/128 .. 1/4)");
    if (dvbt2_enc_outside(c.pilot_pattern, DVBT2_PP1, DVBT2_PP8))
        return blame(-2, "pilot_pattern", "1..8 (PP1 .. PP8)");
    // A bit mask in which pattern PP has bit PP - 1, so PP7 is 0x40. An empty mask means that the
    // guard interval itself does not go with the FFT size, which is reported as a different error
    // from a wrong pattern. The three indices must be in range by here.
    const uint8_t allowed = dvbt2_allowed_patterns[c.miso][c.fft_mode][c.guard_interval];
    if (!allowed)
        return blame(-3, "guard_interval", "one the FFT size (and MISO) allows");
    if (!((allowed >> (c.pilot_pattern - 1)) & 1))
        return blame(-11, "pilot_pattern", "one the FFT size and guard interval allow");
    // 4.
    if (dvbt2_enc_above(c.papr, 3))
        return blame(-2, "papr", "0..3");
    if (dvbt2_enc_above(c.bwt_ext, 1) || (c.bwt_ext && c.fft_mode < DVBT2_FFT_8K))
        return blame(-9, "bwt_ext", "0 or 1, and 1 only from 8K");
    if (dvbt2_enc_outside(c.num_t2_frames, 1, 255))
        return blame(-2, "num_t2_frames", "1..255");
    // 5. FEF
    if (c.fef_length != 0) {
        // The other FEF fields count only when there is an FEF part, so without one they may hold
        // anything. A negative length also gets in here and is refused below.
        if (dvbt2_enc_above(c.fef_s1, 7))
            return blame(-13, "fef_s1", "0..7");
        if (dvbt2_enc_above(c.fef_s2, 15) || c.fef_s2 % 2 == 0)
            return blame(-13, "fef_s2", "odd, 1..15");
        if (c.fef_length < 0 || c.fef_length >= (c.t2_lite ? 1 << 24 : 1 << 22))
            return blame(-13, "fef_length", c.t2_lite ? "0 .. 2^24 - 1 samples" : "0 .. 2^22 - 1 samples");
        if (dvbt2_enc_above(c.fef_type, 15))
            return blame(-13, "fef_type", "0..15");
        if (c.fef_interval < 1 || c.num_t2_frames % c.fef_interval != 0)
            return blame(-13, "fef_interval", "1 or more, dividing num_t2_frames");
        if (dvbt2_enc_above(c.fef_content, 2))
            return blame(-13, "fef_content", "0..2");
    }
    return 0;
}

int check_component_layout(const dvbt2_component_params& c, int t2mi_output, int mode, ComponentCheck& ck)
{
    // 6. data symbols that fit 250 ms
    ck.n_p2 = dvbt2_p2_symbols[c.fft_mode];
    ck.ts = symbol_samples(c);
    // The whole symbols that fit once P1 and P2 are taken off. At 64/7 MHz, 250 ms hold 2285714
    // samples; less 2048 and one P2 symbol of 33024 that leaves 2250642, or 68 symbols. As 32K
    // needs an odd count, 67 is the largest there.
    ck.r = (sample_rate_floor(c, 250, 1000) - 2048 - int64_t(ck.n_p2) * ck.ts) / ck.ts;
    ck.min_symbols = c.fft_mode == DVBT2_FFT_32K ? 3 : 7;
    // Mode 2 chooses the number of data symbols itself in fit_single_plp, so the caller's value is
    // not tested.
    if (mode != 2 && (c.num_data_symbols < ck.min_symbols || c.num_data_symbols > ck.r ||
                      (c.fft_mode == DVBT2_FFT_32K && c.num_data_symbols % 2 == 0)))
        return blame(-4, "num_data_symbols", c.fft_mode == DVBT2_FFT_32K ? "odd, 3 .. what 250 ms hold"
                                                                          : "7 .. what 250 ms hold");
    // 7.
    if (dvbt2_enc_above(c.l1_mod, DVBT2_QAM64))
        return blame(-2, "l1_mod", "0..3 (BPSK .. 64-QAM)");
    if (dvbt2_enc_above(c.l1_repetition, 1))
        return blame(-2, "l1_repetition", "0 or 1");
    if (dvbt2_enc_outside(c.num_sub_slices, 1, 32767))
        return blame(-10, "num_sub_slices", "1..32767");
    if (dvbt2_enc_outside(c.current_rf_idx, 0, c.num_rf - 1))
        return blame(-2, "current_rf_idx", "0 .. num_rf - 1");
    if (dvbt2_enc_above(c.l1_ext_bits, 65535))
        return blame(-2, "l1_ext_bits", "0..65535");
    if (dvbt2_enc_above(c.l1_ext_given, 1))
        return blame(-2, "l1_ext_given", "0 or 1");
    if (dvbt2_enc_above(c.fixed_cells, 1))
        return blame(-2, "fixed_cells", "0 or 1");
    if (c.l1_ext_given && c.l1_ext_bits && !c.l1_ext_data)
        return blame(-2, "l1_ext_data", "the extension bits, with l1_ext_given");
    // 8. T2-Lite
    if (lite(c) && c.t2_version < 2)
        return blame(-20, "t2_version", "2 with T2-Lite");
    if (lite(c) && (c.fft_mode == DVBT2_FFT_1K || c.fft_mode == DVBT2_FFT_32K))
        return blame(-20, "fft_mode", "2K .. 16K with T2-Lite");
    if (lite(c) && (c.pilot_pattern == DVBT2_PP8 ||
                    (c.fft_mode == DVBT2_FFT_16K && !((kLite16k[c.miso][c.guard_interval] >> (c.pilot_pattern - 1)) & 1))))
        return blame(-20, "pilot_pattern", "one T2-Lite allows with this FFT size and guard interval");
    // 9. cell counts
    dvbt2_get_cell_counts(&ck.c_p2, &ck.c_data, &ck.n_fc, &ck.c_fc, c.fft_mode, c.miso, c.guard_interval, c.papr, c.bwt_ext,
                          c.pilot_pattern);
    // 10, 11. auxiliary streams and L1 size
    if (dvbt2_enc_outside(c.num_dummy_aux, 0, 15))
        return blame(-2, "num_dummy_aux", "0..15");
    // The transmitter-signature stream is an auxiliary stream too and takes one of the 15 places,
    // which leaves 14 for dummy streams.
    const int n_aux = (c.txsig_aux ? 1 : 0) + c.num_dummy_aux;
    if (n_aux > 15)
        return blame(-2, "num_dummy_aux", "at most 15 auxiliary streams with the TX-SIG one");
    ck.l1 = l1_post_size(c, n_aux);
    if (t2mi_output && l1_current_bits(ck.l1, c) > 65535)  // the L1-current packet's length field
        return blame(-2, "num_plps", "an L1-current packet of at most 65535 bits (fewer PLPs or extension bits)");
    // 12.
    if (ck.l1.cells > ck.c_p2 * ck.n_p2)
        return blame(-7, "num_plps", "L1 signalling that fits the P2 symbols (fewer PLPs, a denser l1_mod)");
    if (lite(c) && ck.l1.fec.blocks > 1)
        return blame(-20, "num_plps", "one L1-post FEC block with T2-Lite");
    // 13. transmitter-signature cells (M and P are fields of 10 and 4 bits)
    if (c.txsig_aux && dvbt2_enc_outside(c.txsig_m, 0, 1023))
        return blame(-2, "txsig_m", "0..1023 with txsig_aux");
    if (c.txsig_aux && dvbt2_enc_outside(c.txsig_p, 0, 15))
        return blame(-2, "txsig_p", "0..15 with txsig_aux");
    // M = 3 and P = 2 give (16 << 2) + 1 = 65 cells. With M at most 1023 and P at most 15 the
    // largest shifted value is 2^27, so the int does not overflow.
    ck.txsig = c.txsig_aux ? ((4 * c.txsig_m + 4) << c.txsig_p) + 1 : 0;
    // 14. bias balancing
    ck.p2_free = ck.c_p2 - ck.l1.cells / ck.n_p2;
    if (c.bias_cells > ck.p2_free || c.bias_cells < 0)
        return blame(-15, "bias_cells", "0 .. the P2 cells left free");
    // Using bias cells also takes up the free cells of every P2 symbol but one: 100 bias cells
    // with 1000 free and two P2 symbols cost 1100. Without bias cells nothing is deducted.
    ck.bias_total = c.bias_cells ? c.bias_cells + ck.p2_free * (ck.n_p2 - 1) : 0;
    return 0;
}

// Tries each allowed number of data symbols and keeps the one whose frame carries the most PLP
// cells per sample, writing num_blocks and num_data_symbols back to the caller's structures. It
// needs work[0] from check_plps. If no count holds a block, both fields keep their values and the
// budget check judges them.
int fit_single_plp(dvbt2_component_params& c, int mode, ComponentCheck& ck)
{
    // 18. blocks and data symbols of a single PLP
    if (c.num_plps != 1)
        return blame(-2, "num_plps", "1 for the sizing modes 1 and 2");
    dvbt2_plp_params& p = c.plps[0];
    // Starting from the minimum of 3, a step of 2 keeps the count odd, as 32K requires.
    const int step = c.fft_mode == DVBT2_FFT_32K ? 2 : 1;
    // In mode 1 both ends are the caller's count, so the loop runs once and only the blocks are
    // sized.
    int lo = c.num_data_symbols, hi = c.num_data_symbols;
    if (mode == 2) {
        lo = ck.min_symbols;
        // When not even the minimum fits 250 ms, the upper end is put below the lower one and the
        // loop does not run. r may be negative here.
        hi = ck.r < ck.min_symbols ? ck.min_symbols - 1 : static_cast<int>(ck.r);
    }
    float best = 0.0f;
    for (int d = lo; d <= hi; d += step) {
        // A block spread over p_i frames costs only its share in each: 8100 cells over 3 frames
        // take 2700, so 100000 free cells hold 37 such blocks.
        int64_t blocks = (cells_of(d, ck.c_p2, ck.n_p2, ck.c_data, ck.c_fc) - ck.l1.cells - ck.txsig - ck.bias_total) /
                         (ck.work[0].cells / ck.work[0].p_i);
        // Each TI block must fit the receiver's memory. 557056 / 8100 gives 68 FEC blocks, so
        // three TI blocks allow 204. The division comes first because a TI block holds whole FEC
        // blocks only.
        if (p.time_il_length != 0 && blocks > ck.ti_limit / ck.work[0].cells * ck.work[0].n_ti)
            blocks = ck.ti_limit / ck.work[0].cells * ck.work[0].n_ti;
        const float eff = static_cast<float>(blocks * (ck.work[0].cells / ck.work[0].p_i)) /
                          static_cast<float>(int64_t(d + ck.n_p2) * ck.ts + 2048);
        // On a tie the shorter frame stays, and a result of zero or fewer blocks is never taken
        // because best starts at 0.
        if (eff > best) {
            best = eff;
            p.num_blocks = static_cast<int32_t>(blocks);
            c.num_data_symbols = d;
        }
    }
    return 0;
}

int check_component_budgets(const dvbt2_component_params& c, int plp_input_mode, ComponentCheck& ck)
{
    // 19, 20. frame totals and fixed budgets
    ck.t_f = frame_samples(c);
    // Worked out only now because fit_single_plp may have changed num_data_symbols.
    ck.total = cells_of(c.num_data_symbols, ck.c_p2, ck.n_p2, ck.c_data, ck.c_fc);
    ck.available = ck.total - ck.l1.cells - ck.txsig - ck.bias_total;
    if (c.fixed_cells &&
        (c.fixed_common_cells < 0 || c.fixed_type1_cells < 0 || c.fixed_type2_cells < 0 ||
         int64_t(c.fixed_common_cells) + c.fixed_type1_cells + c.fixed_type2_cells > ck.available ||
         c.fixed_type2_cells % c.num_sub_slices != 0))
        return blame(-19, "fixed_type2_cells",
                     "fixed cell counts 0 or more, together at most the cells left, type 2 a multiple of num_sub_slices");
    // 21, 22. blocks, memory and buffers
    for (int k = 0; k < c.num_plps; ++k) {
        const dvbt2_plp_params& p = c.plps[k];
        PlpWork& w = ck.work[k];
        if (dvbt2_enc_outside(p.num_blocks, 1, 1023))  // PLP_NUM_BLOCKS has 10 bits
            return blame_plp(-8, k, "num_blocks", "1..1023");
        // The rate in bytes per second is the caller's plp_rate if given. Otherwise it follows
        // from the PLP's capacity, as the sample rate divided by the samples per byte. That needs
        // the final num_blocks and frame length, so it cannot move ahead of the sizing.
        w.rate = 0;
        if (p.payload_type == 3) {
            frac64 per_byte;
            if (p.plp_rate.num != 0)
                w.rate = static_cast<double>(p.plp_rate.num) / static_cast<double>(p.plp_rate.den);
            else if (dvbt2_plp_samples_per_byte(&per_byte, &c, k, plp_input_mode) == 0)
                w.rate = sample_rate(c) * static_cast<double>(per_byte.den) / static_cast<double>(per_byte.num);
        }
        // The largest TI block sets the memory, hence the rounding up: 10 FEC blocks in 3 TI
        // blocks put 4 into one of them, which is 4 * 8100 = 32400 cells.
        w.memory = p.time_il_length ? int64_t(w.cells) * ((p.num_blocks + w.n_ti - 1) / w.n_ti) : 0;
        if (int64_t(w.cells) * p.num_blocks / w.p_i > ck.available)
            return blame_plp(-8, k, "num_blocks", "blocks whose cells fit the frame");
    }
    // A separate loop, because the common PLP may come later in the array and its memory must be
    // known before it is added.
    for (int k = 0; k < c.num_plps; ++k) {
        const dvbt2_plp_params& p = c.plps[k];
        const int ci = ck.common[p.group_id];
        // A receiver of a data PLP holds the common PLP of its group at the same time, so both
        // must fit together. A common PLP is tested on its own.
        const bool with_common = p.plp_type != 0 && ci >= 0 && ci != k;
        if (ck.work[k].memory + (with_common ? ck.work[ci].memory : 0) > ck.ti_limit)
            return blame_plp(-12, k, "time_il_length", "time interleaving within a receiver's memory");
        if (p.payload_type == 3) {
            if (ck.work[k].bufs + (ci >= 0 && ci != k ? ck.work[ci].bufs : 0) > (1 << 21))
                return blame_plp(-18, k, "bufs", "with its common PLP's at most 2^21 bits");
            if (p.issy && lite(c) && !p.in_band_b)
                return blame_plp(-20, k, "in_band_b", "1 for a T2-Lite TS PLP with ISSY");
        }
    }
    return 0;
}

// Adds up the cells of each frame of the super-frame, since PLPs with different intervals make
// some frames fuller than others. Common PLPs count on every RF channel, type 1 on the channel
// that carries them, and type 2 is spread evenly over all. The fullest channel decides whether the
// frame holds.
int check_frame_cells(const dvbt2_component_params& c, const ComponentCheck& ck, dvbt2_param_info* info)
{
    // 26. cells used per frame
    for (int i = 0; i < c.num_t2_frames; ++i) {
        int64_t common_cells = 0, type2 = 0, widest = 0;
        for (int k = 0; k < c.num_plps; ++k)
            if (c.plps[k].plp_type == 0 && carries(i, c.plps[k]))
                common_cells += frame_cells(c.plps[k], ck.work[k]);
        for (int n = 0; n < c.num_rf; ++n) {
            int64_t sum = common_cells;
            for (int k = 0; k < c.num_plps; ++k) {
                const dvbt2_plp_params& p = c.plps[k];
                if (p.plp_type != 1 || !carries(i, p))
                    continue;
                // A hopping PLP moves one RF channel on at each frame that carries it: from
                // first_rf_idx 1 with three channels it goes 1, 2, 0. The difference cannot be
                // negative, because carries() is false for frames before first_frame_idx.
                const bool on = c.num_rf == 1 || (p.ff_flag && n == p.first_rf_idx) ||
                                ((i - p.first_frame_idx) / p.frame_interval + p.first_rf_idx) % c.num_rf == n;
                if (on)
                    sum += frame_cells(p, ck.work[k]);
            }
            if (sum > widest)
                widest = sum;
        }
        for (int k = 0; k < c.num_plps; ++k) {
            const dvbt2_plp_params& p = c.plps[k];
            if (p.plp_type != 2 || !carries(i, p))
                continue;
            const int64_t cells = frame_cells(p, ck.work[k]);
            if (cells > ck.available)
                return blame_plp(-8, k, "num_blocks", "cells that fit the frame");
            // Exact, as check_plps made the cells of a type-2 block divide by the number of RF
            // channels.
            type2 += cells / c.num_rf;
        }
        const int64_t used = widest + type2;
        if (used > ck.available)
            return blame(-8, "plps", "PLPs whose cells fit every frame");
        // The free cells are those of frame 0; later frames may have more or fewer.
        if (i == 0 && info)
            info->free_cells = static_cast<int32_t>(ck.available - used);
    }
    return 0;
}

// Runs the stages on one component. Mode 0 only checks, mode 1 also sizes num_blocks of a single
// PLP, mode 2 its num_data_symbols too, and mode 3 fills in the TS delays. Modes 1 to 3 therefore
// write to c or its PLPs. info may be null.
int check_component(dvbt2_param_info* info, dvbt2_component_params& c, int t2mi_output, int plp_input_mode, int mode)
{
    if (const int e = check_component_ranges(c, t2mi_output); e != 0)
        return e;
    // Not initialised: each stage fills what the next ones read, so a stage that is moved up would
    // work on undefined values.
    ComponentCheck ck;
    if (const int e = check_component_layout(c, t2mi_output, mode, ck); e != 0)
        return e;
    // 15-17. PLPs
    ck.ti_limit = lite(c) ? 262144 : 557056;
    if (const int e = check_plps(c, plp_input_mode, ck.work, ck.common); e != 0)
        return e;
    if (mode == 1 || mode == 2)
        if (const int e = fit_single_plp(c, mode, ck); e != 0)
            return e;
    if (const int e = check_component_budgets(c, plp_input_mode, ck); e != 0)
        return e;
    // 23. TTO delays
    if (mode == 3)
        fill_delays(c, ck.work, ck.common, ck.l1, ck.t_f);
    // 24.
    if (info)
        *info = {static_cast<int32_t>(ck.total), ck.l1.cells, ck.txsig, ck.bias_total, ck.p2_free, 0, ck.t_f};
    // With buffered input the occupancy of the single frames is not checked here, and
    // info->free_cells stays at the 0 just written.
    if (plp_input_mode != 0)
        return 0;
    return check_frame_cells(c, ck, info);
}

// The two components' T2 parts must never overlap.
int check_fef_patterns(const dvbt2_component_params* c[2])
{
    int64_t a[2], period[2];
    for (int i = 0; i < 2; ++i) {
        if (c[i]->fef_length <= 0)
            return blame(-21, "fef_length", "FEF parts in both components, each holding the other's frames");
        // A pattern is fef_interval T2 frames followed by one FEF part: a is the length of the T2
        // part and period that of the whole.
        a[i] = int64_t(frame_samples(*c[i])) * c[i]->fef_interval;
        period[i] = a[i] + c[i]->fef_length;
    }
    const int64_t g = sigmd_gcd64(period[0], period[1]);
    // Divides before comparing, so the product is never formed when the common period would be too
    // long.
    if (period[0] / g > 2147483646 / period[1])
        return blame(-21, "fef_interval", "FEF patterns that repeat within 2^31 samples");
    const int64_t l = period[0] / g * period[1];
    // Walks over one common period, jumping to the next point where either component changes
    // between T2 and FEF. T2 parts of 60 and 30 samples in periods of 100, the second offset by
    // 65, are tested at 0, 60, 65 and 95 and never meet. A position is always below its period, so
    // each step is at least 1 and the loop ends.
    for (int64_t t = 0; t < l;) {
        int64_t step = l;
        bool both = true;
        for (int i = 0; i < 2; ++i) {
            // The offset can make the difference negative, and positive_mod still gives the place
            // within the period.
            const int64_t pos = positive_mod(t - c[i]->component_offset, period[i]);
            const bool t2 = pos < a[i];
            both = both && t2;
            const int64_t d = t2 ? a[i] - pos : period[i] - pos;
            if (d < step)
                step = d;
        }
        if (both)
            return blame(-21, "component_offset", "an offset that puts each component's frames into the other's FEF parts");
        t += step;
    }
    return 0;
}

void default_component(dvbt2_component_params& c, int index)
{
    // What is not set below is zero, including num_plps and plps. A second component must
    // therefore be given PLPs, or its range check refuses it.
    std::memset(&c, 0, sizeof c);
    // Negative means that no PID has been chosen, which check_all refuses when T2-MI input has two
    // components.
    c.t2mi_in_pid = -1;
    c.t2mi_in_stream_id = -1;
    c.t2mi_pid = 4096 + index;
    c.t2mi_variable_rate = 1;
    c.t2mi_rate = {6250000, 1};
    c.bandwidth = 4;
    c.num_rf = 1;
    c.fft_mode = DVBT2_FFT_32K;
    c.bwt_ext = 1;
    c.pilot_pattern = DVBT2_PP7;
    c.num_t2_frames = 2;
    c.num_data_symbols = 59;
    c.num_sub_slices = 1;
    c.l1_mod = DVBT2_QAM64;
    c.rf_frequency[0] = 729833333;
    c.network_id = 0x3085;
    c.t2_system_id = 0x8001;
    c.tr_option = 1;
    c.ace_oversampling = 4;
    c.l1_ace_max = 0.1f;
    c.bias_mode = 1;
    c.rbm_params = {0, 100, nullptr, nullptr, 1};
}

}  // namespace

namespace {

// The default PLP, the calling thread's: the checks of modes 1-3 write into the PLP
// array, so the defaults of two threads must not share one.
thread_local dvbt2_plp_params t_default_plp;

}  // namespace

// Sets the defaults and then has the mode-1 check size the one PLP. comp0.plps points to storage
// of the calling thread: another call on that thread resets it, and it ends with the thread. A
// caller who needs the PLP for longer must supply an array of its own.
void dvbt2_default_params(void* params)
{
    auto* p = static_cast<dvbt2_params*>(params);
    p->h.input_format = SIGMD_FMT_TS188;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 5000.0f;
    p->t2mi_input_rate = {6250000, 1};
    p->t2mi_fef_composite = 1;
    p->plp_input_mode = 0;
    p->rbm_check = 0;
    default_component(p->comp0, 0);
    default_component(p->comp1, 1);
    // One type-1 PLP 0 of transport packets, 256-QAM 2/3 rotated, 64800 bits, over the
    // whole frame; the mode-1 check sizes it.
    dvbt2_plp_params& q = t_default_plp;
    q = dvbt2_plp_params{};
    q.plp_id = 0;
    q.group_id = 1;
    q.plp_type = 1;
    q.payload_type = 3;
    q.cod = 2;
    q.mod = DVBT2_QAM256;
    q.rotation = 1;
    q.fec_type = 1;
    q.time_il_length = 3;
    q.frame_interval = 1;
    // Only a starting value; the mode-1 check at the end replaces it with the number of blocks
    // that fit.
    q.num_blocks = 1;
    p->comp0.num_plps = 1;
    p->comp0.plps = &q;
    dvbt2_check_params(nullptr, p, 1);
}

namespace {

// The component the check is in, for the error record.
thread_local int t_checked_component = 0;

// The fallback for one result code: field is used when no check left a Blame, and text opens the
// message in both cases.
struct Dvbt2CheckText {
    const char* field;
    const char* text;
};

// By -result: the field usually at fault and what the result means.
constexpr Dvbt2CheckText kDvbt2CheckTexts[23] = {
    {"", ""},
    {"", ""},
    {"", "a field outside its range, or fields that exclude each other"},
    {"guard_interval", "guard interval not allowed with this FFT size"},
    {"num_data_symbols", "num_data_symbols outside what the frame allows"},
    {"plps[].frame_interval", "a PLP's frame_interval does not divide num_t2_frames"},
    {"plps[].time_il_length", "a PLP's time_il_length does not fit its frames"},
    {"l1_mod", "the L1 signalling does not fit the P2 symbols"},
    {"plps[].num_blocks", "a PLP's num_blocks outside 1..1023, or the PLPs overfill the frame"},
    {"bwt_ext", "extended carriers below 8K"},
    {"num_sub_slices", "num_sub_slices does not divide a PLP's cells"},
    {"pilot_pattern", "pilot pattern not allowed with this FFT size and guard interval"},
    {"plps[].time_il_length", "a PLP's time interleaving needs more memory than a receiver has"},
    {"fef_length", "an FEF field out of range"},
    {"plps[].other_plp_ids", "other_plp_ids names no PLP, or itself"},
    {"bias_cells", "bias_cells beyond the P2 cells left free"},
    {"plps[].plp_type", "two common PLPs in one group"},
    {"plps[].plp_id", "two PLPs with one plp_id"},
    {"plps[].bufs", "a receiver buffer beyond 2^21 bits"},
    {"fixed_cells", "fixed cell counts negative, too many, or type 2 not per sub-slice"},
    {"t2_lite", "a value T2-Lite does not allow"},
    {"fef_interval", "the two components' FEF parts do not interleave"},
    {"two_components", "the two components do not fit together"},
};

// Tests what both components depend on first, then comp0, then comp1. With T2-MI input it stops
// after the processing switches and PIDs, so PLPs and frame layout are not looked at in that case.
int check_all(dvbt2_param_info* info0, dvbt2_param_info* info1, dvbt2_params* p, int mode)
{
    t_checked_component = 0;
    dvbt2_component_params& c0 = p->comp0;
    if (dvbt2_enc_above(c0.bandwidth, 5))
        return blame(-2, "bandwidth", "0..5 (1.7, 5, 6, 7, 8, 10 MHz)");
    if (dvbt2_enc_outside(c0.num_rf, 1, 7))
        return blame(-2, "num_rf", "1..7");
    if (dvbt2_enc_above(p->t2mi_input, 1))
        return blame_top(-2, "t2mi_input", "0 or 1");
    if (dvbt2_enc_above(p->t2mi_output, 1))
        return blame_top(-2, "t2mi_output", "0 or 1");
    if (p->t2mi_input && p->t2mi_output)
        return blame_top(-2, "t2mi_output", "0 with T2-MI input");
    if (const int e = check_processing(c0); e != 0)
        return e;
    if (dvbt2_enc_above(p->two_components, 1))
        return blame_top(-2, "two_components", "0 or 1");
    if (p->t2mi_input) {
        if (p->miso_mode == 3)
            return blame_top(-2, "miso_mode", "0..2 with T2-MI input");
        if (!p->two_components)
            return 0;
        if (c0.t2mi_in_pid < 0)
            return blame(-22, "t2mi_in_pid", "a PID (0..8190) for each of two components");
        // Must be set before comp1 is tested, or the message would name comp0.
        t_checked_component = 1;
        return p->comp1.t2mi_in_pid < 0 ? blame(-22, "t2mi_in_pid", "a PID (0..8190) for each of two components") : 0;
    }
    if (p->t2mi_output) {
        if (p->h.output_format != SIGMD_FMT_TS188)
            return blame_top(-2, "h.output_format", "8 (transport packets) with T2-MI output");
        if (dvbt2_enc_above(p->t2mi_ts_type, 2))
            return blame_top(-2, "t2mi_ts_type", "0..2");
        if (p->two_components && p->t2mi_ts_type != 2)
            return blame_top(-22, "t2mi_ts_type", "2 (absolute) with two components");
    }
    if (dvbt2_enc_above(p->plp_input_mode, 2) || p->plp_input_mode == 1)
        return blame_top(-2, "plp_input_mode", "0 (constant rate) or 2 (buffered)");
    // The first component is the time reference: the offset of the second is counted from its
    // start.
    if (c0.component_offset != 0)
        return blame(-2, "component_offset", "0 for the first component");
    if (const int e = check_component(info0, c0, p->t2mi_output, p->plp_input_mode, mode); e != 0)
        return e;
    if (!p->two_components)
        return 0;
    t_checked_component = 1;
    dvbt2_component_params& c1 = p->comp1;
    if (p->miso_mode == 3)
        return blame_top(-22, "miso_mode", "0..2 with two components");
    if (c1.bandwidth != c0.bandwidth)
        return blame(-22, "bandwidth", "the first component's");
    if (c1.num_rf != c0.num_rf)
        return blame(-22, "num_rf", "the first component's");
    if (c0.t2_lite == c1.t2_lite)
        return blame(-2, "t2_lite", "the other of the first component's: one T2-base and one T2-Lite");
    // The sizing modes apply to the first component only, so the second is just checked in them.
    // Mode 3 is passed on because both need their delays.
    if (const int e = check_component(info1, c1, p->t2mi_output, p->plp_input_mode, mode == 1 || mode == 2 ? 0 : mode);
        e != 0)
        return e;
    // Comes last because the pattern check uses the frame lengths and fef_interval of both
    // components, which must have passed by then; mode 2 may also have changed the length of the
    // first.
    const dvbt2_component_params* both[2] = {&c0, &c1};
    return check_fef_patterns(both);
}

}  // namespace


// Wraps check_all with the error record: clears what an earlier call left, then on failure joins
// the general text of the result code with the field and the allowed values from t_blame. Either
// info pointer may be null, and it is written only once its component has passed the budget
// checks.
int dvbt2_check_params_info(dvbt2_param_info* info0, dvbt2_param_info* info1, dvbt2_params* p, int mode)
{
    sigmd_clear_error();
    if (!p)
        return sigmd_fail(DVBT2_CHECK_INVALID, "", "null parameter block");
    t_blame = {};
    const int r = check_all(info0, info1, p, mode);
    if (r < 0) {
        // Result codes past the end of the table fall back to entry 2, the general text for a
        // value out of range.
        const Dvbt2CheckText& t = kDvbt2CheckTexts[-r < 23 ? -r : 2];
        const Blame& b = t_blame;
        char field[64];
        if (!b.field)
            std::snprintf(field, sizeof field, "comp%d%s%s", t_checked_component, t.field[0] ? "." : "", t.field);
        else if (b.top)
            std::snprintf(field, sizeof field, "%s", b.field);
        else if (b.plp >= 0)
            std::snprintf(field, sizeof field, "comp%d.plps[%d].%s", t_checked_component, b.plp, b.field);
        else
            std::snprintf(field, sizeof field, "comp%d.%s", t_checked_component, b.field);
        if (b.text)
            sigmd_fail(r, field, "%s; allowed: %s (result %d)", t.text, b.text, r);
        else
            sigmd_fail(r, field, "%s (result %d)", t.text[0] ? t.text : "invalid parameters", r);
    }
    return r;
}

// Direct access to the checks of one component, with only the code as result: no message is
// recorded. bandwidth and num_rf must already be valid, because only check_all tests them. c must
// not be null.
int dvbt2_check_component(dvbt2_param_info* info, dvbt2_component_params* c, int t2mi_output, int plp_input_mode,
                          int mode)
{
    return check_component(info, *c, t2mi_output, plp_input_mode, mode);
}

// Returns the cells of all L1 signalling, with the 1840 of the L1-pre, whereas bits and blocks
// describe the L1-post alone. Either of these pointers may be null.
int dvbt2_l1_post_size(const dvbt2_component_params* c, int n_aux, int* bits, int* blocks)
{
    const L1Size s = l1_post_size(*c, n_aux);
    if (bits)
        *bits = s.config_bits + s.dynamic_bits * (c->l1_repetition ? 2 : 1) + c->l1_ext_bits + 32;
    if (blocks)
        *blocks = s.fec.blocks;
    return s.cells;
}

int dvbt2_frame_samples(const dvbt2_component_params* c)
{
    return frame_samples(*c);
}

int dvbt2_check_params(dvbt2_param_info* info0, dvbt2_params* p, int mode)
{
    return dvbt2_check_params_info(info0, nullptr, p, mode);
}

// Works out how many output samples pass for each TS byte of PLP k, as an exact fraction: first
// the interleaving frames per byte, then scaled to T2 frames and to samples. It returns -1,
// leaving out untouched, when there is no code or no room for data. It uses num_blocks and the
// frame length, so the PLP must be sized first.
int dvbt2_plp_samples_per_byte(frac64* out, const dvbt2_component_params* c, int k, int plp_input_mode)
{
    const dvbt2_plp_params& p = c->plps[k];
    const ldpc_code* code = dvbt2_get_ldpc_code(p.fec_type, p.cod);
    const int k_bch = code ? dvbs2_fec_get_sizes(nullptr, nullptr, code) : -1;
    if (k_bch < 0)
        return -1;
    const int64_t p_i = p.time_il_type == 1 ? p.time_il_length : 1;
    // The 10 bytes are the baseband header of each FEC block: 43040 information bits are 5380
    // bytes, which leaves 5370 or 42960 bits. In-band signalling is then taken off once per
    // interleaving frame, not per block.
    int64_t b = (k_bch / 8 - 10) * 8LL * p.num_blocks;
    if (p.in_band_a)
        b -= 36 + 77 * p_i + 48LL * p.num_other_plps;
    if (p.in_band_b)
        b -= 102;
    // Bits that one transport packet takes in the frame: 187 bytes in high-efficiency mode without
    // the sync byte, otherwise 188, or 190 or 191 with short or long ISSY, and one more for the
    // null-packet count. Long ISSY with that count makes 192 bytes, or 1536 bits.
    const int64_t lp = 8LL * ((p.hem ? 187 : p.issy ? 190 + p.issy_long : 188) + (p.npd ? 1 : 0));
    if (b <= 0)
        return -1;
    frac64 r;
    if (plp_input_mode == 2) {
        // Buffered input counts whole packets at 1504 bits each, plus the part of a cut packet
        // beyond its added bytes. For b = 10000 and lp = 1528 that is 6 packets and 832 - 24 = 808
        // bits, so 9832 bits. The clamp keeps a remainder made up of added bytes from counting
        // below zero.
        const int64_t rest = b % lp - (lp - 1504 > 0 ? lp - 1504 : 0);
        r = {8, b / lp * 1504 + (rest > 0 ? rest : 0)};
    } else {
        // At a constant rate packets run on across frames, so the plain ratio holds: 8 / (1504 * b
        // / lp) reduces to lp / (188 * b).
        r = {lp, 188 * b};
    }
    if (r.den <= 0)
        return -1;
    // Spreads the data over all frames, carrying or not. For 8 frames, an interval of 2 and a
    // first index of 1 the divisor is (8 - 1 - 1) / 2 + 1 = 4 carrying frames, so each byte lasts
    // twice as long.
    if (p.frame_interval != 1)
        frac64_mul2(&r, &r, c->num_t2_frames, (c->num_t2_frames - p.first_frame_idx - 1) / p.frame_interval + 1);
    if (p.time_il_type == 1)  // the blocks of an interleaving frame spread over its frames
        frac64_mul_int(&r, &r, p.time_il_length);
    const int64_t t_f = frame_samples(*c);
    // Multiplies by the mean frame length, which is the whole super-frame with its FEF parts
    // divided by the number of T2 frames. fef_interval must be 1 or more here.
    if (c->fef_length)
        frac64_mul2(&r, &r, t_f * c->num_t2_frames + int64_t(c->fef_length) * (c->num_t2_frames / c->fef_interval),
                    c->num_t2_frames);
    else
        frac64_mul_int(&r, &r, t_f);
    frac64_reduce(&r);
    *out = r;
    return 0;
}
