#include "dvbs2/dvbs2_dec.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/job.h"
#include "core/owned.h"
#include "core/utils.h"
#include "demod/sigmd_plot.h"
#include "dsp/cf32_math.h"
#include "psk/psk_eq.h"
#include "psk/psk_rx.h"
#include "psk/psk_soft.h"
#include "dvbs2/dvbs2_tables.h"
#include "dvbs2/dvbs2_track.h"
#include "fec/crc.h"
#include "fec/dvb_outer.h"
#include "fec/dvbs2fec_dec.h"
#include "fec/dvbs2fec_enc.h"
#include "qam/qam_round.h"

namespace {

constexpr int kShapeBase[7] = {0, 1, 4, 19, 30, 34, 36};
constexpr int kShapeCount = 41;
constexpr int kDvbs2DecMaxTaps = 64;
constexpr int kDescrambling = 33376;
constexpr float kDvbs2DecRadToNco = 683565248.0f;
constexpr float kMu = 1.25e-5f;
constexpr float kLeak = 0.99999922f;
constexpr float kKp = 854456.5625f, kKi = 85.44566f;
constexpr float kKpAcq = 25633698.0f, kKiAcq = 25633.697f;
constexpr int kMaxPayload = 32400;
constexpr int kBbPrbsBytes = 7274;
// The carrier estimate before the carrier acquisition: symbols, the offsets searched (of
// the symbol rate) and the line's least power over the mean of the spectrum.
constexpr int kNdaSymbols = 65536;
constexpr double kNdaRange = 1.0 / 256;
constexpr float kNdaLine = 14.0f;
const float kRoot2 = std::sqrt(0.5f);

int sof_bit(int k)
{
    return (DVBS2_PL_SOF >> (25 - k)) & 1;
}

int scr_bit(int i)
{
    return static_cast<int>((DVBS2_PLS_SCRAMBLING >> (63 - i)) & 1);
}

// The SOF correlation: every symbol turned onto (1 + j)/sqrt 2.
sigmd_cf32 sof_correlation(const sigmd_cf32* s)
{
    sigmd_cf32 c{0, 0};
    for (int k = 0; k < 26; ++k) {
        const float sign = sof_bit(k) ? -1.0f : 1.0f;
        // Odd symbols are multiplied by -j.
        const sigmd_cf32 v = k & 1 ? sigmd_cf32{s[k].im, -s[k].re} : s[k];
        c = {c.re + sign * v.re, c.im + sign * v.im};
    }
    return c;
}

// Per constellation shape: mean |x|^4, outer radius, outer points, half-step start.
struct Shape {
    float r4;
    float g;
    int f;
    int k;
};

struct ShapeTables {
    sigmd_cf32 points[DVBS2X_CONSTELLATION_POINTS];
    int offsets[7];
    Shape shape[kShapeCount];
    sigmd_cf32 nearest[kShapeCount][32 * 32];
};

const ShapeTables& shape_tables()
{
    static const ShapeTables* tables = [] {
        auto* t = new ShapeTables();
        dvbs2x_build_constellations(t->points, t->offsets, 0);
        for (int type = 0; type < 7; ++type) {
            const int n = 4 << type;
            for (int v = 0; v < dvbs2x_type_variants[type]; ++v) {
                const sigmd_cf32* p = &t->points[t->offsets[type] + v * n];
                Shape& s = t->shape[kShapeBase[type] + v];
                double r4 = 0;
                float g = 0;
                for (int i = 0; i < n; ++i) {
                    const float m = p[i].re * p[i].re + p[i].im * p[i].im;
                    r4 += double(m) * m;
                    g = std::fmax(g, std::sqrt(m));
                }
                s.r4 = static_cast<float>(r4 / n);
                s.g = g;
                s.f = 0;
                float first = 10;
                for (int i = 0; i < n; ++i) {
                    const float m = std::sqrt(p[i].re * p[i].re + p[i].im * p[i].im);
                    if (m > g - 1e-3f) {
                        ++s.f;
                        float a = std::atan2(p[i].im, p[i].re);
                        if (a < -1e-4f)
                            a += static_cast<float>(2 * M_PI);
                        first = std::fmin(first, a);
                    }
                }
                s.k = std::fabs(first - static_cast<float>(M_PI) / float(s.f)) < 1e-3f ? 1 : 0;
                if (type == DVBS2_TYPE_8 && v > 0) {
                    // 2+4+2: two outer points on the real axis, a quarter-turn pattern.
                    s.f = 4;
                    s.k = 0;
                }
                sigmd_cf32* table = t->nearest[kShapeBase[type] + v];
                for (int i = 0; i < 32; ++i)
                    for (int q = 0; q < 32; ++q) {
                        const float x = float(i) * g / 31, y = float(q) * g / 31;
                        float best = 1e9f;
                        for (int j = 0; j < n; ++j) {
                            if (p[j].re < -1e-6f || p[j].im < -1e-6f)
                                continue;
                            const float d = (p[j].re - x) * (p[j].re - x) + (p[j].im - y) * (p[j].im - y);
                            if (d < best) {
                                best = d;
                                table[32 * i + q] = p[j];
                            }
                        }
                    }
            }
        }
        return t;
    }();
    return *tables;
}

int shape_of(int row)
{
    const dvbs2_modcod_row& r = dvbs2_modcod_table[row];
    return kShapeBase[r.type] + r.variant;
}

template <class T>
using Block = sigmd::COwned<T[], &sigmd_free>;

struct Correlator {
    sigmd_cf32 ring[180];
    float power[90];
    double sum;
    int32_t pos;
    int32_t headers;
    int32_t countdown;
};

struct Dvbs2Demod;

// A frame in the FEC ring: filled by the tracking, then decoded by its own job.
struct Record {
    Dvbs2Demod* owner;
    sigmd_job* job;
    // Set by the thread that decodes the frame: its job's worker, or the caller while it
    // would wait for the front end.
    std::atomic<int> taken;
    Block<sigmd_cf32> symbols;
    int32_t count;
    int32_t row;
    int32_t pilots;
    float mse;
    int64_t time;
    Block<uint8_t> out;
    int32_t iterations;
    int32_t kbch;
    int32_t result;
};

struct DecoderSet {
    sigmd::COwned<dvbs2_fec_dec, &dvbs2_fec_decode_end> dec[DVBS2_LDPC_CODE_COUNT];
    Block<int8_t> soft;
};

struct Dvbs2Demod {
    sigmd_demod_instance base;
    void* opaque;
    sigmd_write_cb write_cb;
    sigmd_rate_cb rate_cb;
    int32_t spectral_inversion;
    int32_t input_s16;
    int32_t symbol_rate;
    int32_t s2x_pls;
    int32_t max_iterations;
    int32_t output_mode;
    int32_t sample_rate;
    sigmd::COwned<plot_context, &sigmd_plot_end> plot;
    sigmd::CRecord<psk_front, &psk_front_end> front;
    Block<sigmd_cf32> block;
    // Within a write, the front end of the previous block runs on a worker while the
    // caller fills the other input block and tracks the block before.
    Block<sigmd_cf32> spare;
    sigmd_job* front_pending;
    sigmd_cf32* front_in;
    // A whole block still in the caller's data (or null): the front end's job takes it
    // into front_in itself, sparing the caller the copy.
    const uint8_t* front_src;
    psk_buffer* front_out;
    int32_t block_size, block_fill;
    int64_t timestamp;
    psk_buffer samples[2];
    int32_t index;
    int32_t state, counter;
    float power, gain;
    Correlator corr[2];
    int32_t selector;
    int32_t length, row, pilots, payload, n_pos;
    int64_t frame_time;
    Block<float> desc_re;
    Block<float> desc_im;
    int32_t restart;
    // Tracking.
    int32_t taps;
    float w_re[kDvbs2DecMaxTaps], w_im[kDvbs2DecMaxTaps];
    sigmd_cf32 window[kDvbs2DecMaxTaps + 256];
    int32_t window_fill;
    float plane[4][PSK_PLANE];
    void (*blind_pass)(dvbs2_blind_loop* loop, sigmd_cf32* out, int n);
    float (*dd_pass)(dvbs2_dd_loop* loop, sigmd_cf32* out, int n);
    sigmd_detail::psk_split_fn split;
    void (*intake)(sigmd_cf32* x, int n, int invert);
    uint32_t theta_c;
    int32_t freq_c;
    float acq_r, acq_t, acq_b, acq_c;
    int32_t decision;
    const sigmd_cf32* table;
    float table_scale;
    int32_t collected;
    sigmd_cf32 seg[128];
    sigmd_cf32 header[90];
    float pl_mse;
    int32_t pl_mer_valid;
    float mer_db;
    int32_t mer_valid;
    float mer_sum;
    int32_t mer_count;
    int32_t info_row, info_pilots;
    // Pilot blocks of a frame, decision-directed: the last block's sum, and the turn
    // from each block to the next summed over pairs.
    sigmd_cf32 pilot_last, pilot_turn;
    int32_t pilot_last_valid, pilot_pairs;
    // Headers in tracking, and those whose phase was off by more than an eighth turn.
    int32_t header_count, header_misses;
    // The last symbols of the blind equalisation raised to the constellation's symmetry
    // (a ring of kNdaSymbols): their spectrum's line gives the carrier frequency.
    Block<sigmd_cf32> nda_in, nda_out;
    sigmd::COwned<fft_context, &fft_end> nda_fft;
    int32_t nda_count, nda_power, nda_valid;
    // FEC: a ring of records in frame order. From head on, pending records wait for
    // their jobs or for their results to be handed on; the next one fills.
    int32_t ring;
    sigmd::MadeArray<Record> records;
    int32_t head, pending;
    // One decoder set per worker, and the last for the caller's thread.
    sigmd::MadeArray<DecoderSet> sets;
    int32_t set_count;
    Block<uint8_t> bb_prbs;
    sigmd::COwned<bbframe_ts, &bbframe_ts_end> ts;
    uint8_t frame_counter;
    int32_t roll_off, ro_pending, fail_run;
    dvbs2_fec_statistics stats;
    sigmd_cf32 nco[PSK_NCO_SIZE];
    // Last, so that it goes first: its threads are joined before the parts they use go.
    sigmd::COwned<sigmd_job_queue, &sigmd_job_queue_end> queue;
};

Dvbs2Demod* of(sigmd_demod_instance* s)
{
    return reinterpret_cast<Dvbs2Demod*>(s);
}

// ---------------------------------------------------------------------------
// FEC side.

// One record, with the decoder set of the worker that runs it.
int fec_job(void* arg, int worker, int)
{
    Record& r = *static_cast<Record*>(arg);
    if (r.taken.exchange(1, std::memory_order_acq_rel))
        return 0;
    Dvbs2Demod* d = r.owner;
    DecoderSet& set = d->sets[worker >= 0 && worker < d->set_count ? worker : 0];
    const dvbs2_modcod_row& row = dvbs2_modcod_table[r.row];
    const ldpc_code* code = &dvbs2_ldpc_codes[row.code];
    if (!set.dec[row.code])
        set.dec[row.code].reset(dvbs2_fec_decode_init(DVBS2_FEC_SIMD, code));
    int n_bytes = 0;
    r.kbch = dvbs2_fec_get_sizes(&n_bytes, nullptr, code);
    if (!set.dec[row.code] || r.kbch < 0) {
        r.result = -1;
        r.iterations = 0;
        return 0;
    }
    const int n = 8 * n_bytes, bits = row.type + 2;
    const int symbols = (n + bits - 1) / bits;
    const float s = r.mse > 1e-10f ? 2.5833333f / r.mse : 25833332736.0f;
    const ShapeTables& t = shape_tables();
    const sigmd_cf32* points = &t.points[t.offsets[row.type] + (row.variant << bits)];
    if (row.type == DVBS2_TYPE_QPSK) {
        const int count = std::min(r.count, symbols);
        dvbs2_soft_values(set.soft.get(), reinterpret_cast<const float*>(r.symbols.get()), s * 2.828427f, 2 * count);
        std::memset(set.soft.get() + 2 * count, 0, static_cast<size_t>(n - 2 * count));
    } else {
        // Blocks of symbols: metrics per label bit, then each bit's run of its column.
        float metric[8][DVBS2_METRIC_BLOCK];
        for (int k0 = 0; k0 < symbols; k0 += DVBS2_METRIC_BLOCK) {
            const int m = std::min(DVBS2_METRIC_BLOCK, symbols - k0);
            dvbs2_label_metrics(metric, points, bits, r.symbols.get(), r.count, k0, m);
            for (int b = 0; b < bits; ++b) {
                const int pos = row.column_order[b] * symbols + k0;
                dvbs2_soft_values(set.soft.get() + pos, metric[b], s, std::max(0, std::min(m, n - pos)));
            }
        }
    }
    r.result =
        dvbs2_fec_decode(set.dec[row.code].get(), r.out.get(), &r.iterations, set.soft.get(), d->max_iterations, 0);
    bytes_xor(r.out.get(), r.out.get(), d->bb_prbs.get(), r.kbch / 8);
    return 0;
}

void raw_output(Dvbs2Demod* d, const Record& r)
{
    const uint8_t* bb = r.out.get();
    const int capacity = r.kbch / 8;
    const int length = 10 + ((bb[4] << 8 | bb[5]) + 7) / 8;
    if (length > capacity || !d->write_cb)
        return;
    uint8_t record[4 + kBbPrbsBytes];
    record[0] = 0xB8;
    record[1] = r.row < 58 ? static_cast<uint8_t>(r.row * 4 + r.pilots * 2)
                           : static_cast<uint8_t>((((r.row * 2 + 16) | r.pilots) * 2 + 1) & 255);
    if (!d->pl_mer_valid) {
        record[2] = 0;
    } else if (d->pl_mse <= 0) {
        record[2] = 255;
    } else {
        const float q = qam_rintf(9.0f + 8.0f * -10.0f * std::log10(d->pl_mse));
        record[2] = static_cast<uint8_t>(q < 1 ? 1 : q > 255 ? 255 : q);
    }
    record[3] = d->frame_counter++;
    std::memcpy(record + 4, bb, static_cast<size_t>(length));
    const time_stamp meta{r.time, d->sample_rate};
    d->write_cb(d->opaque, 0, record, length + 4, r.result < 0 ? 1 : 0, &meta);
}

void process_result(Dvbs2Demod* d, const Record& r)
{
    dvbs2_fec_statistics& st = d->stats;
    ++st.frames;
    ++st.iter_frames;
    st.iter_sum += r.iterations;
    st.iter_min = st.iter_min < 0 || r.iterations < st.iter_min ? r.iterations : st.iter_min;
    st.iter_max = r.iterations > st.iter_max ? r.iterations : st.iter_max;
    st.data_bits += r.kbch > 0 ? r.kbch : 0;
    if (r.result < 0) {
        ++st.frames_failed;
        if (++d->fail_run > 99)
            d->restart = 1;
    } else {
        d->fail_run = 0;
        if (r.result > 0) {
            ++st.frames_corrected;
            st.corrected_bits += r.result;
            st.corrected_max = r.result > st.corrected_max ? r.result : st.corrected_max;
        }
        const int ro = r.out[0] & 3;
        if (ro == 3) {
            d->ro_pending = 1;
        } else {
            d->roll_off = d->ro_pending ? ro + 3 : ro;
            d->ro_pending = 0;
        }
    }
    if (r.kbch <= 0)
        return;
    if (d->output_mode == 0)
        bbframe_ts_decode(d->ts.get(), r.out.get(), r.kbch / 8, r.result < 0);
    else
        raw_output(d, r);
}

// The equaliser's least-squares output holds each point shrunk by 1 - mse towards 0.
// Phase constellations are decided alike at any scale, rings on their radii: the symbols
// of ring constellations are scaled back, and the error with them.
void unbias_rings(Record& r)
{
    const dvbs2_modcod_row& row = dvbs2_modcod_table[r.row];
    const bool rings = (row.type >= DVBS2_TYPE_16APSK && row.type <= DVBS2_TYPE_256APSK) ||
                       (row.type == DVBS2_TYPE_8 && row.variant != 0);
    if (!rings)
        return;
    if (!(r.mse > 0 && r.mse < 0.5f))
        return;
    const float a = 1 / (1 - r.mse);
    for (int i = 0; i < r.count; ++i)
        r.symbols[i] = {r.symbols[i].re * a, r.symbols[i].im * a};
    r.mse *= a;
}

// The record the tracking fills.
Record& filling(Dvbs2Demod* d)
{
    return d->records[(d->head + d->pending) % d->ring];
}

bool decoded(const Record& r)
{
    return !r.job || sigmd_job_is_done(r.job);
}

// The oldest pending record: waits for its job, hands its results on when asked to, and
// frees it.
void retire(Dvbs2Demod* d, bool results)
{
    Record& r = d->records[d->head];
    sigmd_job_end(r.job);
    r.job = nullptr;
    if (results)
        process_result(d, r);
    r.count = 0;
    d->head = (d->head + 1) % d->ring;
    --d->pending;
}

// A frame's payload is complete: the frames decoded by now are handed on in order (none
// once a restart is due), then this one's job starts. Without workers it runs here, and its results follow when the
// next frame is complete. A full ring waits for its oldest frame.
void complete_record(Dvbs2Demod* d)
{
    Record& r = filling(d);
    r.row = d->row;
    r.pilots = d->pilots;
    r.mse = d->pl_mse;
    r.time = d->frame_time;
    for (int list = 0; list < 2; ++list)
        for (plot_channel* c = d->plot->constellations[list]; c; c = c->next)
            sigmd_plot_write_constellation(c, r.symbols.get(), r.count);
    unbias_rings(r);
    while (d->pending > 0 && !d->restart && decoded(d->records[d->head]))
        retire(d, true);
    ++d->pending;
    r.taken.store(0, std::memory_order_relaxed);
    r.job = sigmd_job_start(d->queue.get(), fec_job, &r, 1);
    if (!r.job)
        fec_job(&r, d->set_count - 1, 0);
    // Once a restart is due, the frames behind the one that asked for it go uncounted.
    if (d->pending == d->ring)
        retire(d, !d->restart);
}

void ts_rate(void* user, int, double, int upl)
{
    auto* d = static_cast<Dvbs2Demod*>(user);
    if (!d->rate_cb || upl <= 0 || d->info_row < 1)
        return;
    int frame = 0;
    const int bytes = dvbs2_modcod_bbframe_bytes(&frame, d->info_row, d->info_pilots, 0);
    if (frame > 0)
        d->rate_cb(d->opaque, 0, double(d->symbol_rate) / frame * (bytes - 10) * 188.0 / upl);
}

// ---------------------------------------------------------------------------
// Tracking.

// The equaliser and NCO of a pass, as the receiver holds them.
void set_eq_loop(Dvbs2Demod* d, dvbs2_eq_loop& loop)
{
    loop.w_re = d->w_re;
    loop.w_im = d->w_im;
    loop.taps = d->taps;
    for (int p = 0; p < 4; ++p)
        loop.plane[p] = d->plane[p];
    loop.nco = d->nco;
    loop.theta = d->theta_c;
    loop.freq = d->freq_c;
}

// n symbols of the blind equalisation into the ring (null: n skipped symbols, as zeros):
// each symbol's angle times nda_power, weighted by its power.
void nda_collect(Dvbs2Demod* d, const sigmd_cf32* z, int n)
{
    sigmd_cf32* ring = d->nda_in.get();
    for (int i = 0; i < n; ++i) {
        sigmd_cf32 v{0, 0};
        const float m = z ? z[i].re * z[i].re + z[i].im * z[i].im : 0.0f;
        if (m > 0) {
            const float inv = 1.0f / std::sqrt(m);
            const sigmd_cf32 u{z[i].re * inv, z[i].im * inv};
            sigmd_cf32 p = u, acc{1, 0};
            for (int e = d->nda_power; e > 0; e >>= 1) {
                if (e & 1)
                    acc = cf32_mul(acc, p);
                p = cf32_mul(p, p);
            }
            v = {acc.re * m, acc.im * m};
        }
        ring[d->nda_count & (kNdaSymbols - 1)] = v;
        ++d->nda_count;  // state 3 ends within a frame of 75000 symbols
    }
}

// The carrier frequency from the line of the collected powers (at nda_power times the
// offset): fc for the NCO, and the acquisition then turns only the phase. Without a
// clear line the acquisition loop finds the frequency itself.
void nda_estimate(Dvbs2Demod* d)
{
    if (d->nda_count < kNdaSymbols || d->nda_power == 0)
        return;
    fft_calc(d->nda_fft.get(), d->nda_out.get(), d->nda_in.get(), nullptr);
    const sigmd_cf32* x = d->nda_out.get();
    const auto power = [x](int k) {
        const sigmd_cf32 v = x[k & (kNdaSymbols - 1)];
        return v.re * v.re + v.im * v.im;
    };
    const int range = static_cast<int>(kNdaRange * d->nda_power * kNdaSymbols);
    int best = 0;
    float peak = -1;
    double total = 0;
    for (int k = -range; k <= range; ++k) {
        const float m = power(k);
        total += m;
        if (m > peak) {
            peak = m;
            best = k;
        }
    }
    // A line at the end of the range may be the skirt of one beyond it.
    if (!(peak > kNdaLine * total / (2 * range + 1)) || best <= 2 - range || best >= range - 2)
        return;
    const float a = std::sqrt(power(best - 1)), b = std::sqrt(peak), c = std::sqrt(power(best + 1));
    const float den = a - 2 * b + c;
    const double bin = best + (den < 0 ? 0.5 * double(a - c) / double(den) : 0.0);
    const double f = bin / kNdaSymbols / d->nda_power;
    d->freq_c = static_cast<int32_t>(std::lrint(-f * 4294967296.0));
    d->nda_valid = 1;
}

void blind_pass(Dvbs2Demod* d, sigmd_cf32* out, int n)
{
    dvbs2_blind_loop loop{};
    set_eq_loop(d, loop);
    loop.acquire = d->state == 4;
    loop.radius = d->acq_r;
    loop.threshold = d->acq_t;
    loop.offset = d->acq_b;
    loop.sector = d->acq_c;
    loop.kp = kKpAcq;
    loop.ki = d->nda_valid ? 0.0f : kKiAcq;
    loop.mu = kMu;
    d->blind_pass(&loop, out, n);
    d->theta_c = loop.theta;
    d->freq_c = loop.freq;
    if (d->state == 3 && d->nda_power)
        nda_collect(d, out, n);
}

// Decision-directed pass; payload >= 0 descrambles from that payload index.
float dd_pass(Dvbs2Demod* d, sigmd_cf32* out, int n, const sigmd_cf32* reference, bool data, int payload)
{
    dvbs2_dd_loop loop{};
    set_eq_loop(d, loop);
    loop.kp = kKp;
    loop.ki = kKi;
    loop.leak = kLeak;
    loop.desc_re = d->desc_re.get();
    loop.desc_im = d->desc_im.get();
    loop.payload = payload;
    loop.desc_count = kDescrambling;
    loop.reference = reference;
    loop.decision = data ? d->decision : DVBS2_DECIDE_GRID;
    loop.table = d->table;
    loop.table_scale = d->table_scale;
    loop.mu = kMu;
    const float sum = d->dd_pass(&loop, out, n);
    d->theta_c = loop.theta;
    d->freq_c = loop.freq;
    if (d->state == 6) {
        d->mer_sum += sum;
        d->mer_count += n;
        if (d->mer_count > 99999) {
            const float ratio = d->mer_sum / float(d->mer_count);
            d->mer_db = ratio <= 0 ? 200.0f : -10.0f * std::log10(ratio);
            d->mer_valid = 1;
            d->mer_sum = 0;
            d->mer_count = 0;
        }
    }
    return sum;
}

void pl_mer_update(Dvbs2Demod* d, const sigmd_cf32* z, const sigmd_cf32* r, int n)
{
    float sum = 0;
    for (int i = 0; i < n; ++i)
        sum += (z[i].re - r[i].re) * (z[i].re - r[i].re) + (z[i].im - r[i].im) * (z[i].im - r[i].im);
    const float mse = sum / float(n);
    if (!(mse == mse)) {
        d->restart = 1;
        return;
    }
    d->pl_mse = d->pl_mer_valid ? 0.9f * d->pl_mse + 0.10000002f * mse : mse;
    d->pl_mer_valid = 1;
}

// A pilot block of the frame (36 symbols (1 + j)/sqrt 2): its turn since the block before.
// Frames the receiver only follows (row -1) may place other symbols there.
void pilot_block(Dvbs2Demod* d, int n)
{
    if (n != 36 || d->row < 0)
        return;
    sigmd_cf32 p{0, 0};
    for (int k = 0; k < 36; ++k)
        p = {p.re + d->seg[k].re + d->seg[k].im, p.im + d->seg[k].im - d->seg[k].re};
    if (d->pilot_last_valid) {
        const sigmd_cf32 t = cf32_mul_conj(p, d->pilot_last);
        d->pilot_turn = {d->pilot_turn.re + t.re, d->pilot_turn.im + t.im};
        ++d->pilot_pairs;
    }
    d->pilot_last = p;
    d->pilot_last_valid = 1;
}

// Near the threshold the carrier acquisition may hand over a frequency some hundred
// hertz off, which the decision-directed loop never pulls in: the pilot blocks, 1476
// symbols apart, show the turn that is left, unambiguous up to half a turn.
void pilot_frequency(Dvbs2Demod* d)
{
    if (d->pilot_pairs < 16 || d->nda_valid)
        return;
    const float turn = std::atan2(d->pilot_turn.im, d->pilot_turn.re);
    if (std::fabs(turn) > 0.25f)
        d->freq_c -= psk_nearest(turn * (kDvbs2DecRadToNco / 1476.0f));
    d->pilot_turn = {0, 0};
    d->pilot_pairs = 0;
}

// A carrier loop that holds its phase finds each header where the last one left it. Near
// the threshold the acquisition may end on a frequency the decision-directed loop never
// pulls in: the headers then turn anywhere, and the carrier is acquired again (the
// equaliser and the timing stay).
void header_coherence(Dvbs2Demod* d, float phi)
{
    if (std::fabs(phi) > static_cast<float>(M_PI / 4))
        ++d->header_misses;
    if (++d->header_count < 8)
        return;
    if (d->header_misses >= 4) {
        // Where the symbols have a line, its frequency is measured again first.
        d->state = d->nda_power ? 3 : 4;
        d->counter = 0;
        d->nda_count = 0;
        d->nda_valid = 0;
        d->pl_mer_valid = 0;
    }
    d->header_count = 0;
    d->header_misses = 0;
}

void sof_reference(sigmd_cf32* r)
{
    for (int k = 0; k < 26; ++k) {
        const float s = sof_bit(k) ? -kRoot2 : kRoot2;
        r[k] = k & 1 ? sigmd_cf32{-s, s} : sigmd_cf32{s, s};
    }
}

void set_acquisition(Dvbs2Demod* d, int row)
{
    if (row <= 0) {
        d->acq_r = 1;
        d->acq_t = 0.9f;
        d->acq_b = static_cast<float>(M_PI / 4);
        d->acq_c = static_cast<float>(M_PI / 2);
        return;
    }
    const Shape& s = shape_tables().shape[shape_of(row)];
    d->acq_r = s.r4;
    d->acq_c = static_cast<float>(2 * M_PI) / float(s.f);
    d->acq_b = float(s.k) * static_cast<float>(M_PI) / float(s.f);
    d->acq_t = 0.9f * s.g * s.g;
}

void set_decision(Dvbs2Demod* d, int row)
{
    if (row < 0)
        return;
    const dvbs2_modcod_row& r = dvbs2_modcod_table[row];
    if (row == 0 || r.type == DVBS2_TYPE_QPSK) {
        d->decision = DVBS2_DECIDE_GRID;
    } else if (r.type == DVBS2_TYPE_8 && r.variant == 0) {
        d->decision = DVBS2_DECIDE_8PSK;
    } else {
        const int s = shape_of(row);
        d->decision = DVBS2_DECIDE_TABLE;
        d->table = shape_tables().nearest[s];
        d->table_scale = 31.0f / shape_tables().shape[s].g;
    }
}

void after_pls(Dvbs2Demod* d)
{
    int row = -1, pilots = 0, payload = 0;
    const int pls = pls_decode(d->header, d->s2x_pls);
    const int length = plframe_geometry(pls, &row, &pilots, &payload);
    const bool valid = length >= 0;
    if (valid) {
        d->length = length;
        d->pilots = pilots;
        d->row = row;
        d->payload = row >= 1 ? payload : 0;
        d->info_row = row;
        d->info_pilots = pilots;
    }
    sigmd_cf32 reference[90];
    sof_reference(reference);
    if (valid)
        pls_reference(reference + 26, pls);
    bool tracking = false;
    const int state = d->state;
    if (state == 3 && d->counter >= 150000) {
        d->state = 4;
        d->counter = 0;
        nda_estimate(d);
    } else if (state == 4 && d->counter >= 500000) {
        d->state = 5;
        d->counter = 0;
        tracking = true;
    } else if (state >= 5) {
        // Frames go to the decoder after 300000 symbols of tracking: near the
        // threshold of 8PSK the loops need that long to stop slipping.
        if (state == 5 && d->counter > 599999) {
            d->state = 6;
            d->counter = 0;
            // The error's average still holds the settling loops (without pilots it
            // follows only the headers): the frames decoded from now on scale their soft
            // values by the error measured from here.
            d->pl_mer_valid = 0;
        }
        tracking = true;
    }
    if (d->state >= 4 && valid) {
        // Header phase correction: every frame while acquiring; later only when the
        // loop has slipped onto another point of a symmetric constellation (8PSK), which
        // decisions alone would never leave.
        float re = 0, im = 0;
        for (int i = 0; i < 90; ++i) {
            const sigmd_cf32 c = cf32_mul_conj(d->header[i], reference[i]);
            re += c.re;
            im += c.im;
        }
        const float phi = std::atan2(im, re);
        if (d->state == 4 || std::fabs(phi) > static_cast<float>(M_PI / 8))
            d->theta_c -= static_cast<uint32_t>(psk_nearest(phi * kDvbs2DecRadToNco));
        // The decision-directed loop's own pull-in takes the first part of state 5.
        if ((d->state == 5 && d->counter >= 200000) || d->state == 6)
            header_coherence(d, phi);
    }
    d->pilot_last_valid = 0;
    if (tracking) {
        pilot_frequency(d);
        pl_mer_update(d, d->header, reference, valid ? 90 : 26);
        set_decision(d, d->row);
    } else if (d->row >= 0) {
        set_acquisition(d, d->row);
    }
    d->collected = 0;
}

// The planes are filled: the segment of n symbols through its stage.
void process_segment(Dvbs2Demod* d, int n)
{
    const bool blind = d->state <= 4;
    const int N = d->n_pos;
    if (N <= 25) {
        sigmd_cf32 reference[26];
        sof_reference(reference);
        if (blind)
            blind_pass(d, d->header + N, n);
        else
            dd_pass(d, d->header + N, n, reference + N, false, -1);
        d->frame_time = d->timestamp;
    } else if (N <= 89) {
        if (blind)
            blind_pass(d, d->header + N, n);
        else
            dd_pass(d, d->header + N, n, nullptr, false, -1);
        after_pls(d);
    } else if (d->pilots && (N - 90) % 1476 > 1439) {
        static const sigmd_cf32 kPilots[36] = {
#define P {0.70710677f, 0.70710677f}
            P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,
#undef P
        };
        if (blind) {
            blind_pass(d, d->seg, n);
        } else {
            dd_pass(d, d->seg, n, kPilots, false, N - 90);
            pl_mer_update(d, d->seg, kPilots, n);
            pilot_block(d, n);
        }
    } else if (d->row >= 0) {
        const bool collect = d->state == 6 && d->row > 0 && d->payload > 0;
        Record& r = filling(d);
        // Collected symbols go straight into the record where they fit.
        const bool direct = collect && n <= kMaxPayload - r.count;
        sigmd_cf32* out = direct ? r.symbols.get() + r.count : d->seg;
        if (blind)
            blind_pass(d, out, n);
        else
            dd_pass(d, out, n, nullptr, true, N - 90);
        if (collect) {
            const int take = n < kMaxPayload - r.count ? n : kMaxPayload - r.count;
            if (!direct)
                std::memcpy(r.symbols.get() + r.count, d->seg, sizeof(sigmd_cf32) * size_t(take));
            r.count += take;
            d->collected += n;
            if (d->collected >= d->payload) {
                d->collected = 0;
                complete_record(d);
            }
        }
    } else {
        // Skipped symbols of a frame we cannot decode: the carrier keeps turning, or
        // the next pilot block would meet a phase off by the skipped time.
        d->theta_c += static_cast<uint32_t>(n * d->freq_c);
        if (d->state == 3 && d->nda_power)
            nda_collect(d, nullptr, n);
    }
    d->n_pos += n;
    if (d->n_pos >= d->length)
        d->n_pos = 0;
}

int segment_symbols(const Dvbs2Demod* d)
{
    const int N = d->n_pos;
    if (N <= 25)
        return 26 - N;
    if (N <= 89)
        return 90 - N;
    const int left = d->length - N;
    int n = left < 128 ? left : 128;
    if (d->pilots) {
        const int w = (N - 90) % 1476;
        if (w > 1439)
            return 1476 - w;
        n = n < 1440 - w ? n : 1440 - w;
    }
    return n > 0 ? n : 1;
}

void track(Dvbs2Demod* d, const sigmd_cf32* x, int count)
{
    const int keep = d->taps - 2;
    for (int i = 0; i < count && d->state >= 3;) {
        const int n = segment_symbols(d);
        const int need = keep + 2 * n;
        if (d->window_fill == keep && count - i >= 2 * n) {
            // The segment's samples are all in the block: the planes take them from
            // there, and the window keeps only the last samples for the next segment.
            d->split(d->plane, d->window, keep, x + i, need, need, d->gain);
            d->counter += 2 * n;
            i += 2 * n;
            // The front end wrote the block on another core: the next segment's samples
            // are fetched while this one is processed.
            for (int at = i; at < count && at < i + 2 * 128; at += 8)
                __builtin_prefetch(x + at);
            process_segment(d, n);
            if (2 * n >= keep) {
                std::memcpy(d->window, x + i - keep, sizeof(sigmd_cf32) * size_t(keep));
            } else {
                std::memmove(d->window, d->window + 2 * n, sizeof(sigmd_cf32) * size_t(keep - 2 * n));
                std::memcpy(d->window + keep - 2 * n, x + i - 2 * n, sizeof(sigmd_cf32) * size_t(2 * n));
            }
            if (d->restart)
                return;
            continue;
        }
        const int take = need - d->window_fill < count - i ? need - d->window_fill : count - i;
        std::memcpy(d->window + d->window_fill, x + i, sizeof(sigmd_cf32) * size_t(take));
        d->window_fill += take;
        d->counter += take;
        i += take;
        if (d->window_fill < need)
            break;
        d->split(d->plane, d->window, d->window_fill, nullptr, d->window_fill, need, d->gain);
        process_segment(d, n);
        std::memmove(d->window, d->window + d->window_fill - (d->taps - 2),
                     sizeof(sigmd_cf32) * size_t(d->taps - 2));
        d->window_fill = d->taps - 2;
        if (d->restart)
            return;
    }
}

// ---------------------------------------------------------------------------
// Acquisition.

// The power that takes a row's symbols onto one point: 4 for QPSK (and the dummy
// frames' QPSK symbols), 8 for 8PSK, none for the rings of APSK.
int nda_power(int row)
{
    if (row == 0)
        return 4;
    if (row < 0)
        return 0;
    const dvbs2_modcod_row& r = dvbs2_modcod_table[row];
    if (r.type == DVBS2_TYPE_QPSK)
        return 4;
    return r.type == DVBS2_TYPE_8 && r.variant == 0 ? 8 : 0;
}

void lock(Dvbs2Demod* d, int length, int row, int pilots, int payload)
{
    d->length = length;
    d->row = row;
    d->pilots = pilots;
    d->payload = row >= 1 ? payload : 0;
    std::memset(d->w_re, 0, sizeof d->w_re);
    std::memset(d->w_im, 0, sizeof d->w_im);
    d->w_re[3 * d->taps / 4] = 1.0f;
    d->nda_count = 0;
    d->nda_valid = 0;
    d->nda_power = nda_power(row);
    d->n_pos = 90 + d->taps / 4;
    d->window_fill = 0;
    d->counter = 0;
    d->state = 3;
    set_acquisition(d, row >= 0 ? row : 0);
}

// One resampled sample in the frame search; true on lock.
bool search(Dvbs2Demod* d, sigmd_cf32 x)
{
    Correlator& c = d->corr[d->selector];
    d->selector ^= 1;
    c.ring[c.pos] = c.ring[c.pos + 90] = x;
    const float p = x.re * x.re + x.im * x.im;
    c.sum += double(p) - double(c.power[c.pos]);
    c.power[c.pos] = p;
    c.pos = c.pos + 1 == 90 ? 0 : c.pos + 1;
    const sigmd_cf32* window = c.ring + c.pos;
    const sigmd_cf32 corr = sof_correlation(window);
    const double metric = double(corr.re) * corr.re + double(corr.im) * corr.im;
    // A first header must stand far above the data's correlation; where the previous
    // header says the next one starts, a lower peak confirms it (near the threshold
    // of the strongest codes the first level is met by a fraction of the headers only).
    bool candidate = false;
    if (c.headers == 0) {
        candidate = metric > 4.3333335 * c.sum;
    } else if (--c.countdown <= 0) {
        candidate = metric > 1.5 * c.sum;
        if (!candidate)
            c.headers = 0;
    }
    if (!candidate)
        return false;
    int row, pilots, payload;
    const int length = plframe_geometry(pls_decode(window, d->s2x_pls), &row, &pilots, &payload);
    if (length < 0) {
        c.headers = 0;
        return false;
    }
    if (++c.headers > 2) {
        lock(d, length, row, pilots, payload);
        return true;
    }
    c.countdown = length;
    return false;
}

void back_end(Dvbs2Demod* d, const psk_buffer* in)
{
    for (int i = 0; i < in->count && !d->restart;) {
        switch (d->state) {
        case 0:
        case 1:
            psk_agc_step(&d->state, &d->counter, &d->power, &d->gain, in->data[i++], 200000);
            break;
        case 2:
            ++d->counter;
            search(d, in->data[i++]);
            break;
        default:
            track(d, in->data.get() + i, in->count - i);
            i = in->count;
            break;
        }
    }
}

void restart(Dvbs2Demod* d)
{
    d->restart = 0;
    d->state = 0;
    d->counter = 0;
    psk_front_reset(d->front.get());
    d->power = 0;
    std::memset(d->corr, 0, sizeof d->corr);
    d->selector = 0;
    d->mer_sum = 0;
    d->mer_count = 0;
    d->mer_valid = 0;
    d->theta_c = 0;
    d->freq_c = 0;
    while (d->pending > 0)
        retire(d, false);
    filling(d).count = 0;
    if (d->ts)
        bbframe_ts_reset(d->ts.get());
    d->pl_mer_valid = 0;
    d->fail_run = 0;
    d->pilot_last_valid = 0;
    d->pilot_pairs = 0;
    d->pilot_turn = {0, 0};
    d->header_count = 0;
    d->header_misses = 0;
}

// n samples of the caller's data into x, as the front end takes them.
void intake(const Dvbs2Demod* d, sigmd_cf32* x, const uint8_t* bytes, int n)
{
    if (d->input_s16)
        s16_to_float(&x->re, reinterpret_cast<const int16_t*>(bytes), 2 * n);
    else
        std::memcpy(x, bytes, 8 * size_t(n));
    d->intake(x, n, d->spectral_inversion);
}

// The passes on the plain kernels, for processors without AVX2.
void dvbs2_blind_pass_plain(dvbs2_blind_loop* l, sigmd_cf32* out, int n)
{
    dvbs2_blind_pass_steps(l, out, n, sigmd_detail::psk_ffe_plain, sigmd_detail::psk_adapt_plain);
}

float dvbs2_dd_pass_plain(dvbs2_dd_loop* l, sigmd_cf32* out, int n)
{
    return dvbs2_dd_pass_steps(l, out, n, sigmd_detail::psk_ffe_plain, dvbs2_dd_group_portable,
                               sigmd_detail::psk_adapt_plain);
}

int front_job(void* arg, int, int)
{
    auto* d = static_cast<Dvbs2Demod*>(arg);
    if (d->front_src)
        intake(d, d->front_in, d->front_src, d->block_size);
    psk_front_run(d->front.get(), d->front_out, d->front_in, d->block_size);
    return 0;
}

// Waits for the front end's job: its state and output are the caller's again. Until it
// ends, the caller decodes the frames no worker has taken yet.
void front_wait(Dvbs2Demod* d)
{
    for (int i = 0; d->front_pending && i < d->pending && !sigmd_job_is_done(d->front_pending); ++i)
        fec_job(&d->records[(d->head + i) % d->ring], d->set_count - 1, 0);
    sigmd_job_end(d->front_pending);
    d->front_pending = nullptr;
}

// The block is d->block, or when src is set the block_size samples there (which stay
// valid until the write returns).
void process_block(Dvbs2Demod* d, const uint8_t* src)
{
    if (!src)
        sigmd_plot_write_spectrum(d->plot.get(), d->block.get(), d->block_size, d->timestamp);
    front_wait(d);
    // The front end is the caller's between jobs. From the frame lock on the sampling
    // phase is held: the frame grid counts symbols from it. Before the lock, a timing
    // loop at its rate limit ran off on noise (no signal is that far off): start again.
    if (!d->front->hold && d->state >= 3)
        psk_front_hold(d->front.get());
    else if (d->state <= 2 && std::fabs(d->front->rate_offset) >= PSK_MAX_RATE_OFFSET)
        restart(d);
    d->front_in = d->block.get();
    d->front_src = src;
    d->front_out = &d->samples[d->index];
    d->front_pending = sigmd_job_start(d->queue.get(), front_job, d, 1);
    if (!d->front_pending)
        front_job(d, 0, 0);
    back_end(d, &d->samples[d->index ^ 1]);
    sigmd_plot_flush(d->plot.get(), d->timestamp);
    if (d->restart) {
        front_wait(d);
        restart(d);
    }
    d->timestamp += d->block_size;
    d->block_fill = 0;
    d->index ^= 1;
    std::swap(d->block, d->spare);
}

// End of input: the samples of a cut block (padded) and the front end's last output go
// through the back end, then every complete record is decoded and handed on, whatever
// the worker count holds back.
void flush(Dvbs2Demod* d)
{
    if (d->block_fill > 0) {
        std::memset(d->block.get() + d->block_fill, 0, sizeof(sigmd_cf32) * size_t(d->block_size - d->block_fill));
        process_block(d, nullptr);
    }
    front_wait(d);
    psk_buffer& last = d->samples[d->index ^ 1];
    back_end(d, &last);
    last.count = 0;
    while (d->pending > 0)
        retire(d, true);
    filling(d).count = 0;
}

// ---------------------------------------------------------------------------
// Class.

void dvbs2_demod_default_params(void* params)
{
    auto* p = static_cast<dvbs2_demod_params*>(params);
    p->h.threads = 1;
    p->h.sample_rate = 36666668.0f;
    p->h.sample_format = SIGMD_SAMPLE_CF32;
    p->symbol_rate = 27500000;
    p->ffe_length = 32;
    p->s2x_pls = 1;
    p->ldpc_max_iterations = 10;
}

void dvbs2_demod_close(sigmd_demod_instance* s1)
{
    Dvbs2Demod* d = of(s1);
    if (!d)
        return;
    flush(d);
    front_wait(d);
    sigmd::Destroy(d);
}

sigmd_demod_instance* dvbs2_demod_open(const sigmd_demod_class* dc, void* params)
{
    const auto* p = static_cast<const dvbs2_demod_params*>(params);
    if (p->h.sample_format != SIGMD_SAMPLE_CS16 && p->h.sample_format != SIGMD_SAMPLE_CF32)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_format", "sample format %d: complex only (1 or 2)",
                               p->h.sample_format);
    if (p->output_mode != 0 && p->output_mode != 2)
        return sigmd_fail_null(SIGMD_E_PARAM, "output_mode", "output mode %d: 0 (TS) or 2 (raw records)",
                               p->output_mode);
    if (p->symbol_rate <= 0)
        return sigmd_fail_null(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 1 or more", p->symbol_rate);
    if (!(p->h.sample_rate >= float(p->symbol_rate)) || !(p->h.sample_rate <= 250.0f * float(p->symbol_rate)))
        return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_rate", "sample rate %g Hz: 1 .. 250 times the symbol rate %d",
                               static_cast<double>(p->h.sample_rate), p->symbol_rate);
    if (p->pl_scrambling_code < 0 || p->pl_scrambling_code > 262141)
        return sigmd_fail_null(SIGMD_E_PARAM, "pl_scrambling_code", "PL scrambling code %d: 0..262141",
                               p->pl_scrambling_code);
    sigmd::Made<Dvbs2Demod> d{sigmd::Make<Dvbs2Demod>()};
    if (!d)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-S2 receiver");
    d->base.dc = dc;
    d->opaque = p->h.opaque;
    d->write_cb = p->h.write_cb;
    d->rate_cb = p->h.rate_cb;
    d->spectral_inversion = p->spectral_inversion;
    d->input_s16 = p->h.sample_format == SIGMD_SAMPLE_CS16;
    d->symbol_rate = p->symbol_rate;
    d->s2x_pls = p->s2x_pls;
    d->max_iterations = p->ldpc_max_iterations;
    d->output_mode = p->output_mode;
    d->sample_rate = static_cast<int32_t>(p->h.sample_rate);
    const int threads = p->h.threads > 1 ? p->h.threads : 1;
    d->queue.reset(sigmd_job_queue_init(threads - 1));
    psk_nco_table(d->nco);
    const bool front = psk_front_init(d->front.get(), p->h.sample_rate, p->symbol_rate, 0.35f, d->nco);
    d->block_size = d->sample_rate / 1000 > 1024 ? d->sample_rate / 1000 : 1024;
    d->block.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * size_t(d->block_size))));
    d->spare.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * size_t(d->block_size))));
    d->plot.reset(sigmd_plot_init(p->h.plot_cb, p->h.opaque, d->sample_rate, d->sample_rate));
    d->taps = psk_rx_ffe_taps(p->ffe_length);
    const bool avx2 = (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2) != 0;
    d->blind_pass = avx2 ? dvbs2_blind_pass_avx2 : dvbs2_blind_pass_plain;
    d->dd_pass = avx2 ? dvbs2_dd_pass_avx2 : dvbs2_dd_pass_plain;
    d->split = avx2 ? sigmd_detail::psk_split_planes_avx2 : psk_split_planes_pair;
    d->intake = avx2 ? dvbs2_intake_avx2 : dvbs2_intake_portable;
    d->desc_re.reset(static_cast<float*>(sigmd_malloc(sizeof(float) * kDescrambling)));
    d->desc_im.reset(static_cast<float*>(sigmd_malloc(sizeof(float) * kDescrambling)));
    // Every worker may decode a frame while one fills and one waits to be handed on.
    d->ring = threads < INT32_MAX - 2 ? threads + 2 : INT32_MAX;
    d->records = sigmd::MakeArray<Record>(size_t(d->ring));
    d->set_count = threads;
    d->sets = sigmd::MakeArray<DecoderSet>(size_t(d->set_count));
    d->bb_prbs.reset(static_cast<uint8_t*>(sigmd_malloc(kBbPrbsBytes)));
    d->nda_in.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * kNdaSymbols)));
    d->nda_out.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * kNdaSymbols)));
    d->nda_fft.reset(fft_init(kNdaSymbols, FFT_FLAG_OUT_OF_PLACE));
    dvbs2_crc8_once();
    const Block<uint8_t> r{static_cast<uint8_t*>(sigmd_malloc(kDescrambling))};
    if (!d->queue || !front || !d->block || !d->spare || !d->plot || !d->desc_re || !d->desc_im || !d->records ||
        !d->sets || !d->bb_prbs || !d->nda_in || !d->nda_out || !d->nda_fft || !dvbs2_crc8_engine || !r)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-S2 receiver's buffers");
    dvbs2_pl_scrambling_init(r.get(), kDescrambling, p->pl_scrambling_code);
    for (int i = 0; i < kDescrambling; ++i) {
        d->desc_re[i] = r[i] == 0 ? 1.0f : r[i] == 2 ? -1.0f : 0.0f;
        d->desc_im[i] = r[i] == 1 ? 1.0f : r[i] == 3 ? -1.0f : 0.0f;
    }
    bb_prbs_generate(d->bb_prbs.get(), kBbPrbsBytes);
    for (int i = 0; i < d->ring; ++i) {
        Record& rec = d->records[i];
        rec.owner = d.get();
        rec.symbols.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * kMaxPayload)));
        rec.out.reset(static_cast<uint8_t*>(sigmd_mallocz(8100)));
        if (!rec.symbols || !rec.out)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the frame records");
    }
    for (int i = 0; i < d->set_count; ++i) {
        d->sets[i].soft.reset(static_cast<int8_t*>(sigmd_mallocz(64800 + 8)));
        if (!d->sets[i].soft)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the decoders");
    }
    d->stats.iter_min = d->stats.iter_max = -1;
    d->info_row = -1;
    if (d->output_mode == 0) {
        bbframe_ts_params tp{};
        tp.user = d->opaque;
        tp.packet_cb = d->write_cb;
        tp.rate_user = d.get();
        tp.rate_cb = ts_rate;
        d->ts.reset(bbframe_ts_init(&tp));
        if (!d->ts)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the TS decoder");
    }
    shape_tables();
    return &d.release()->base;
}

int dvbs2_demod_write(sigmd_demod_instance* s1, const void* data, int nbytes)
{
    Dvbs2Demod* d = of(s1);
    const int size = d->input_s16 ? 4 : 8;
    const int n = nbytes > 0 ? nbytes / size : 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int at = 0; at < n;) {
        if (d->block_fill == 0 && n - at >= d->block_size && !d->plot->spectrum_plot) {
            // A whole block that no spectrum needs first: the worker takes it in.
            process_block(d, bytes + size_t(size) * size_t(at));
            at += d->block_size;
            continue;
        }
        const int take = d->block_size - d->block_fill < n - at ? d->block_size - d->block_fill : n - at;
        intake(d, d->block.get() + d->block_fill, bytes + size_t(size) * size_t(at), take);
        d->block_fill += take;
        at += take;
        if (d->block_fill == d->block_size)
            process_block(d, nullptr);
    }
    // The front end's state is the caller's again when the write returns: get_info may
    // read it from another thread and never waits for a job.
    front_wait(d);
    return n * size;
}

int dvbs2_demod_nop(sigmd_demod_instance*)
{
    return 0;
}

plot_channel* dvbs2_demod_plot_open(sigmd_demod_instance* s1, const plot_request* request)
{
    return psk_plot_open(of(s1)->plot.get(), request);
}

void dvbs2_demod_plot_close(sigmd_demod_instance* s1, plot_channel* channel)
{
    sigmd_plot_chan_close(of(s1)->plot.get(), channel);
}

const sigmd_demod_class dvbs2_class = {
    sizeof(dvbs2_demod_params), dvbs2_demod_default_params, dvbs2_demod_open, dvbs2_demod_write, nullptr,
    dvbs2_demod_close,          dvbs2_demod_nop,            nullptr,          nullptr,           dvbs2_demod_plot_open,
    dvbs2_demod_plot_close,
};

} // namespace

const sigmd_demod_class* const dvbs2_demodulator = &dvbs2_class;

int fwht32_decode(int* metric, const int16_t soft[32])
{
    int16_t w[32];
    std::memcpy(w, soft, sizeof w);
    for (int len = 1; len < 32; len <<= 1)
        for (int i = 0; i < 32; i += 2 * len)
            for (int j = i; j < i + len; ++j) {
                const auto a = static_cast<uint16_t>(w[j]), b = static_cast<uint16_t>(w[j + len]);
                w[j] = static_cast<int16_t>(static_cast<uint16_t>(a + b));
                w[j + len] = static_cast<int16_t>(static_cast<uint16_t>(a - b));
            }
    int best = 0, best_mag = 0;
    for (int j = 0; j < 32; ++j) {
        // Output j holds Walsh row bitrev5(j).
        int r = 0;
        for (int b = 0; b < 5; ++b)
            r |= ((j >> b) & 1) << (4 - b);
        const int v = w[r], mag = v < 0 ? -v : v;
        if (mag > best_mag) {
            best_mag = mag;
            best = j * 2 + (v < 0 ? 1 : 0);
        }
    }
    *metric = best_mag;
    return best;
}

namespace {

int16_t soft16(float x)
{
    return static_cast<int16_t>(qam_rintf(std::fmax(-32767.0f, std::fmin(32767.0f, 256.0f * x))));
}

} // namespace

int pls_decode(const sigmd_cf32* h, int s2x)
{
    float p = 0;
    for (int k = 0; k < 90; ++k)
        p += h[k].re * h[k].re + h[k].im * h[k].im;
    p *= 0.011111111f;
    const sigmd_cf32 c = sof_correlation(h);
    const float norm = std::sqrt((c.re * c.re + c.im * c.im) * p);
    const sigmd_cf32 rho = norm > 0 ? sigmd_cf32{c.re / norm, c.im / norm} : sigmd_cf32{0, 0};
    sigmd_cf32 dd[64];
    for (int i = 0; i < 64; ++i) {
        const sigmd_cf32 v = cf32_mul_conj(h[26 + i], rho);
        const float sign = scr_bit(i) ? -1.0f : 1.0f;
        dd[i] = {sign * v.re, sign * v.im};
    }
    float pilot = 0;
    for (int k = 0; k < 32; ++k)
        pilot += cf32_mul_conj(dd[2 * k + 1], dd[2 * k]).im;
    // The pilot bit from the symbol pairs' turn is the first guess; near the threshold
    // that guess fails before the code does, so the other one is decoded too and the
    // stronger match wins.
    const int guess = pilot < 0 ? 1 : 0;
    int best_code = 0, best_metric = -1, best_b7 = guess;
    for (int b7 : {guess, guess ^ 1}) {
        const float sign = b7 ? -1.0f : 1.0f;
        int16_t v[32];
        for (int k = 0; k < 32; ++k)
            v[k] = soft16(dd[2 * k].re + sign * dd[2 * k + 1].im);
        int m1 = 0;
        int code = fwht32_decode(&m1, v);
        if (s2x) {
            // DVB-S2X codes are turned by 90 degrees: their bits lie on the other axes.
            for (int k = 0; k < 32; ++k) {
                const float c2 = ((dvbs2_pls_rows[0] >> (31 - k)) & 1) ? -1.0f : 1.0f;
                v[k] = soft16(c2 * (dd[2 * k].im - sign * dd[2 * k + 1].re));
            }
            int m2 = 0;
            const int code2 = fwht32_decode(&m2, v) | 0x40;
            if (m2 > m1) {
                code = code2;
                m1 = m2;
            }
        }
        if (m1 > best_metric) {
            best_metric = m1;
            best_code = code;
            best_b7 = b7;
        }
    }
    return best_code * 2 + best_b7;
}

void pls_reference(sigmd_cf32* out, int pls)
{
    const uint32_t word = dvbs2_pls_word(pls);
    const int b7 = pls & 1;
    for (int k = 0; k < 32; ++k) {
        const int c = (word >> (31 - k)) & 1;
        const int y0 = c ^ scr_bit(2 * k), y1 = c ^ b7 ^ scr_bit(2 * k + 1);
        const float s0 = y0 ? -kRoot2 : kRoot2, s1 = y1 ? -kRoot2 : kRoot2;
        if (pls < 128) {
            out[2 * k] = {s0, s0};
            out[2 * k + 1] = {-s1, s1};
        } else {
            out[2 * k] = {-s0, s0};
            out[2 * k + 1] = {-s1, -s1};
        }
    }
}

int plframe_geometry(int pls, int* row_out, int* pilots_out, int* payload_out)
{
    *row_out = -1;
    *pilots_out = 0;
    *payload_out = 0;
    int bits_per_slot;
    int row = -1, pilots, is_short;
    if (pls < 128) {
        if ((pls >> 2) == 0) {
            *row_out = 0;
            return 3330;
        }
        row = pls >> 1;
        if (row > 57 || dvbs2_modcod_table[row].type < 0 || dvbs2_modcod_table[row].type > DVBS2_TYPE_256APSK)
            return -1;
        pilots = pls & 1;
        is_short = row & 1;
        bits_per_slot = 90 * (dvbs2_modcod_table[row].type + 2);
    } else {
        pilots = pls > 249 ? 1 : pls & 1;
        is_short = pls >= 216 && pls <= 249;
        switch (pls) {
        case 128: case 250: bits_per_slot = 270; break;
        case 129: bits_per_slot = 180; break;
        case 130: case 131: case 251: bits_per_slot = 360; break;
        case 176: case 177: case 252: bits_per_slot = 450; break;
        case 188: case 189: case 192: case 193: case 196: case 197: case 253: bits_per_slot = 540; break;
        case 254: bits_per_slot = 720; break;
        case 255: bits_per_slot = 900; break;
        default: {
            row = 58 + (pls - 132) / 2;
            if (row > 116 || dvbs2_modcod_table[row].type < 0 || dvbs2_modcod_table[row].type > DVBS2_TYPE_256APSK)
                return -1;
            bits_per_slot = 90 * (dvbs2_modcod_table[row].type + 2);
            int n_bytes = 0;
            dvbs2_fec_get_sizes(&n_bytes, nullptr, &dvbs2_ldpc_codes[dvbs2_modcod_table[row].code]);
            is_short = n_bytes * 8 == 16200;
            break;
        }
        }
    }
    const int n_ldpc = is_short ? 16200 : 64800;
    const int payload = 90 * ((n_ldpc + bits_per_slot - 1) / bits_per_slot);
    *row_out = row;
    *pilots_out = pilots;
    *payload_out = payload;
    return payload + (pilots ? 36 * ((payload - 1) / 1440) : 0) + 90;
}

void dvbs2_demod_get_info(sigmd_demod_instance* s1, dvbs2_demod_info* info)
{
    sigmd_assert(s1->dc == dvbs2_demodulator);
    const Dvbs2Demod* d = of(s1);
    std::memset(info, 0, sizeof *info);
    info->locked = d->state == 6;
    if (d->pl_mer_valid) {
        info->pl_mer_valid = 1;
        info->pl_mer_db = d->pl_mse <= 0 ? 200.0f : -10.0f * std::log10(d->pl_mse);
    }
    info->mer_db = d->mer_db;
    info->mer_valid = d->mer_valid;
    info->freq_offset_hz = static_cast<float>(-double(d->freq_c) / 4294967296.0 * d->symbol_rate);
    info->rate_offset = d->front->rate_offset;
    info->fec = d->stats;
    if (d->ts)
        bbframe_ts_get_stats(d->ts.get(), &info->ts_stats);
    info->modcod = d->info_row;
    info->pilots = d->info_pilots;
    info->roll_off = d->roll_off;
}
