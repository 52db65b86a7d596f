/*
 * Turns complex samples into transport packets by chaining a PSK receiver core to an outer
 * decoder. The core calls soft_sink with symbols, which become small integer soft values, collect
 * in blocks of 960 and go to the outer decoder; that calls packet_sink, which passes good packets
 * to the user. While the decoder is unlocked, soft_sink counts soft values and, at each timeout,
 * search_step tries another hypothesis: first rotation, then puncturing phase, then code rate. All
 * of this state sits in one DvbsDemod, whose address both callbacks hold, so it must not move
 * while the core runs.
 */
#include "dvbs/dvbs_dec.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/owned.h"
#include "core/utils.h"
#include "psk/psk_rx.h"
#include "psk/psk_soft.h"
#include "fec/conv_enc.h"
#include "fec/dvb_outer_dec.h"

namespace {

// Must stay even: a symbol gives two soft values, and soft_sink fills the block exactly with whole
// symbols.
constexpr int kSoftBlock = 960;
// Equals 18 packets x 204 bytes x 8 bits x 2, the coded size at rate 1/2. Lock is tested once a
// block, so a try really lasts 62 blocks, or 59520 soft values.
constexpr int kFirstTimeout = 58752;
// Number of distinct starting points per rate index when the pattern is entered two soft values
// later each time. With 3 coded bits the offsets run 0, 2, 1 and then repeat, hence 3; with 4 they
// run 0, 2, hence 2.
constexpr int kPhases[5] = {1, 3, 2, 3, 4};

struct DvbsDemod {
    // Has to stay the first member: the class functions cast between a pointer to it and a pointer
    // to the whole object.
    sigmd_demod_instance base;
    void* opaque;
    sigmd_write_cb write_cb;
    sigmd_rate_cb rate_cb;
    int32_t sample_format;
    int32_t spectral_inversion;
    int32_t symbol_rate;
    // The caller's request, where -1 means search; it stays as given, while rate_index is the rate
    // in use and a valid table index at all times.
    int32_t code_rate;
    int32_t rate_index;
    int32_t phase;
    int32_t rotation;
    sigmd::COwned<dvb_outer_dec, &dvb_outer_dec_end> outer;
    sigmd::COwned<psk_rx, &psk_rx_end> core;  // ends first: its threads feed the outer decoder
    int8_t soft[kSoftBlock];
    int32_t soft_fill;
    // Soft values decoded without lock since the last search step. Locked blocks do not add to it,
    // nor do they clear it.
    int32_t tried;
    int32_t timeout;
    int32_t announced;
};

// The coded size of 18 packets of 204 bytes at the rate.
int timeout_of(int rate)
{
    const dvb_puncture& r = dvb_puncture_table[rate];
    // Division rounded up. With a period of 7 and 8 coded bits, 235008 / 7 gives 33573, which
    // takes 35 blocks to reach.
    return (29376 * r.coded_bits + r.period - 1) / r.period;
}

} // namespace

namespace sigmd_detail {

// Soft values of n symbols, two a symbol: round(6 v) within -6..6 (ties to even, NaN
// 0), the imaginary part negated under inversion, then (a, b) -> (-b, a) when rotated.
// Rounding and clamping commute (integer bounds), so the shared vector conversion
// within -128..127 and a clamp to 6 give the same values.
void dvbs_soft_values_plain(int8_t* p, const sigmd_cf32* z, int n, bool invert, bool rotate)
{
    dvbs2_soft_values(p, &z->re, 6.0f, 2 * n);
    auto clamp = [](int v) { return v > 6 ? 6 : v < -6 ? -6 : v; };
    const int sign = invert ? -1 : 1;
    for (int i = 0; i < n; ++i) {
        // Both values are read before either is written, because the conversion works in place.
        // For (0.5, -2) the pair is 3 and -6; inversion makes it 3 and 6, and rotation then stores
        // -6 and 3.
        const int a = clamp(p[2 * i]), b = sign * clamp(p[2 * i + 1]);
        p[2 * i] = static_cast<int8_t>(rotate ? -b : a);
        p[2 * i + 1] = static_cast<int8_t>(rotate ? a : b);
    }
}

// The same in one pass, eight symbols a step: negation commutes with the scaling, the
// rounding (to even) and the clamp, so inversion and rotation act on the floats.
void dvbs_soft_values_sse2(int8_t* p, const sigmd_cf32* z, int n, bool invert, bool rotate)
{
    int i = 0;
#if defined(__SSE2__)
    // _mm_set_epi32 lists the highest lane first, so this mask flips the sign of lanes 1 and 3,
    // the imaginary parts, and the next one that of the real parts.
    const __m128 odd = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));
    const __m128 even = _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN));
    const __m128 flip = invert ? odd : _mm_setzero_ps();
    const __m128 k = _mm_set1_ps(6.0f), hi = _mm_set1_ps(6.0f), lo = _mm_set1_ps(-6.0f);
    // The constant is 1.5 x 2^23, where neighbouring floats are 1 apart, so the sum can hold no
    // fraction. This relies on the default rounding mode and on the compiler not simplifying the
    // add and subtract.
    const __m128 magic = _mm_set1_ps(12582912.0f);  // adding and taking it away rounds to even
    auto two = [&](int at) {  // symbols at and at + 1
        __m128 x = _mm_xor_ps(_mm_loadu_ps(&z[at].re), flip);
        // Swapping the parts and then negating the even lanes gives (-b, a). Inversion must come
        // before it, as in the plain version, or the wrong part would be negated.
        if (rotate)
            x = _mm_xor_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1)), even);
        __m128 c = _mm_mul_ps(k, x);
        // Clears NaN to 0 before the clamp; _mm_min_ps returns its second operand for a NaN, which
        // would otherwise come out as 6.
        c = _mm_and_ps(c, _mm_cmpord_ps(c, c));
        c = _mm_max_ps(_mm_min_ps(c, hi), lo);
        return _mm_cvttps_epi32(_mm_sub_ps(_mm_add_ps(c, magic), magic));
    };
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_packs_epi32(two(i), two(i + 2)), b = _mm_packs_epi32(two(i + 4), two(i + 6));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * i), _mm_packs_epi16(a, b));
    }
#endif
    // Finishes the last 0 to 7 symbols, or does all the work when SSE2 is not compiled in.
    dvbs_soft_values_plain(p + 2 * i, z + i, n - i, invert, rotate);
}

} // namespace sigmd_detail

namespace {

// Returns to the first hypothesis of the current rate_index, so a caller that wants another rate
// sets the index first. The timeout goes back to the rate 1/2 value, the longest, even for a fixed
// higher rate.
void restart_search(DvbsDemod* s)
{
    s->soft_fill = 0;
    s->phase = 0;
    s->rotation = 0;
    s->timeout = kFirstTimeout;
    dvb_outer_dec_set_rate(s->outer.get(), s->rate_index, 0);
}

// A timeout: the other rotation, the next puncturing phase, the next rate; true when
// the receiver must acquire again.
bool search_step(DvbsDemod* s)
{
    // One call moves one hypothesis on. A fixed rate with index 2 has 2 phases x 2 rotations, so
    // every fourth call returns true; a full rate search has 13 phases and takes 26 calls.
    s->tried = 0;
    s->announced = 0;
    s->rotation ^= 1;
    if (s->rotation)
        return false;
    if (++s->phase < kPhases[s->rate_index]) {
        // One symbol (two soft values) further into the puncturing pattern.
        dvb_outer_dec_set_rate(s->outer.get(), s->rate_index, (2 * s->phase) % dvb_puncture_table[s->rate_index].coded_bits);
        return false;
    }
    s->phase = 0;
    if (s->code_rate < 0 && s->rate_index < 4) {
        ++s->rate_index;
        s->timeout = timeout_of(s->rate_index);
        dvb_outer_dec_set_rate(s->outer.get(), s->rate_index, 0);
        return false;
    }
    // Only a searching receiver wraps to the first rate; a fixed one keeps its index. This
    // precedes restart_search, which hands the index to the decoder.
    if (s->code_rate < 0)
        s->rate_index = 0;
    restart_search(s);
    return true;
}

// Called by the core with equalised symbols. Returning 1 asks it to acquire again, and the symbols
// left in this call are then dropped.
int soft_sink(void* opaque, const sigmd_cf32* z, int count)
{
    auto* s = static_cast<DvbsDemod*>(opaque);
    for (int i = 0; i < count;) {
        // up to the end of the block (the search may turn the rotation there)
        const int n = count - i < (kSoftBlock - s->soft_fill) / 2 ? count - i : (kSoftBlock - s->soft_fill) / 2;
        sigmd_detail::dvbs_soft_values_sse2(s->soft + s->soft_fill, z + i, n, s->spectral_inversion != 0,
                                            s->rotation != 0);
        s->soft_fill += 2 * n;
        i += n;
        if (s->soft_fill < kSoftBlock)
            continue;
        dvb_outer_dec_write(s->outer.get(), s->soft, kSoftBlock);
        s->soft_fill = 0;
        if (dvb_outer_dec_is_locked(s->outer.get())) {
            // Reports once per successful search: the flag is cleared only by search_step, so a
            // lock that drops and returns before the next timeout is not reported again.
            if (!s->announced && s->rate_cb) {
                const dvb_puncture& r = dvb_puncture_table[s->rate_index];
                // Bytes per second: two coded bits a symbol, times the code rate, times 188
                // payload bytes for each 1632 bits (204 bytes) of an outer-coded packet. At 27.5
                // Msymbol/s and rate 1/2 this is about 3167892.
                const double rate = 2.0 * r.period / r.coded_bits * 188.0 / 1632.0 * s->symbol_rate;
                s->rate_cb(s->opaque, 0, rate);
            }
            s->announced = 1;
            continue;
        }
        s->tried += kSoftBlock;
        if (s->tried >= s->timeout && search_step(s))
            return 1;
    }
    return 0;
}

void packet_sink(void* user, const uint8_t* packet, int length, int error)
{
    auto* s = static_cast<DvbsDemod*>(user);
    // Packets flagged as bad are dropped, not forwarded, so the user sees a gap; the statistics
    // still tell of them.
    if (!error && s->write_cb)
        s->write_cb(s->opaque, 0, packet, length, 0, nullptr);
}

void dvbs_demod_default_params(void* params)
{
    auto* p = static_cast<dvbs_demod_params*>(params);
    p->h.threads = 1;
    // 4/3 of the default symbol rate is 36666666.67; floats of this size are 4 apart, and this is
    // the nearest.
    p->h.sample_rate = 36666668.0f;
    p->h.sample_format = SIGMD_SAMPLE_CF32;
    p->symbol_rate = 27500000;
    p->code_rate = -1;
    p->ffe_length = 32;
    p->ffe_leak = 0.1f;
}

void dvbs_demod_close(sigmd_demod_instance* s1)
{
    sigmd::Destroy(reinterpret_cast<DvbsDemod*>(s1));
}

sigmd_demod_instance* dvbs_demod_open(const sigmd_demod_class* dc, void* params)
{
    const auto* p = static_cast<const dvbs_demod_params*>(params);
    const uint32_t avx2 = SIGMD_CPU_AVX2;
    if ((sigmd_get_cpu_flags() & avx2) != avx2)
        return sigmd_fail_null(SIGMD_E_NOT_BUILT, "", "the DVB-S receiver needs a processor with AVX2");
    if (p->h.sample_format != SIGMD_SAMPLE_CS16 && p->h.sample_format != SIGMD_SAMPLE_CF32)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_format", "sample format %d: complex only (1 or 2)",
                               p->h.sample_format);
    if (p->code_rate < -1 || p->code_rate > 4)
        return sigmd_fail_null(SIGMD_E_PARAM, "code_rate", "code rate %d: -1 (search) or 0..4", p->code_rate);
    // The owner frees the object on each early return below; release() at the end hands it to the
    // caller, who gives it back through dvbs_demod_close.
    sigmd::Made<DvbsDemod> s(sigmd::Make<DvbsDemod>());
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-S receiver");
    s->base.dc = dc;
    s->opaque = p->h.opaque;
    s->write_cb = p->h.write_cb;
    s->rate_cb = p->h.rate_cb;
    s->sample_format = p->h.sample_format;
    s->spectral_inversion = p->spectral_inversion;
    s->symbol_rate = p->symbol_rate;
    s->code_rate = p->code_rate;
    // Both -1 and 0 start at index 0, so a search begins with rate 1/2.
    s->rate_index = p->code_rate > 0 ? p->code_rate : 0;
    s->timeout = kFirstTimeout;
    const psk_rx_config config{p->h.sample_format == SIGMD_SAMPLE_CS16,
                               p->h.sample_rate,
                               p->symbol_rate,
                               0.35f,
                               0,
                               soft_sink,
                               s.get(),
                               p->h.plot_cb,
                               p->h.opaque,
                               p->h.threads,
                               p->ffe_length,
                               p->ffe_step,
                               p->ffe_leak};
    s->core.reset(psk_rx_init(&config));
    if (!s->core)
        return nullptr;  // the core said why
    // soft_sink uses this decoder without a null check, so it has to exist before samples are
    // written.
    s->outer.reset(dvb_outer_dec_init(1, s.get(), packet_sink, s->rate_index));
    if (!s->outer)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-S outer decoder");
    return &s.release()->base;
}

int dvbs_demod_write(sigmd_demod_instance* s1, const void* data, int nbytes)
{
    auto* s = reinterpret_cast<DvbsDemod*>(s1);
    psk_rx_write(s->core.get(), data, nbytes);
    return sigmd_demod_bytes_taken(nbytes, s->sample_format);
}

int dvbs_demod_nop(sigmd_demod_instance*)
{
    return 0;
}

plot_channel* dvbs_demod_plot_open(sigmd_demod_instance* s1, const plot_request* request)
{
    return psk_rx_plot_open(reinterpret_cast<DvbsDemod*>(s1)->core.get(), request);
}

void dvbs_demod_plot_close(sigmd_demod_instance* s1, plot_channel* channel)
{
    psk_rx_plot_close(reinterpret_cast<DvbsDemod*>(s1)->core.get(), channel);
}

const sigmd_demod_class dvbs_class = {
    sizeof(dvbs_demod_params), dvbs_demod_default_params, dvbs_demod_open, dvbs_demod_write, nullptr,
    dvbs_demod_close,          dvbs_demod_nop,            nullptr,         nullptr,          dvbs_demod_plot_open,
    dvbs_demod_plot_close,
};

} // namespace

const sigmd_demod_class* const dvbs_demodulator = &dvbs_class;

void dvbs_demod_get_info(sigmd_demod_instance* s1, dvbs_demod_info* info)
{
    sigmd_assert(s1->dc == dvbs_demodulator);
    auto* s = reinterpret_cast<DvbsDemod*>(s1);
    // With no lock the fields from code_rate on stay 0. A code_rate of 0 also means rate 1/2, so
    // readers must look at locked first.
    std::memset(info, 0, sizeof *info);
    dvb_outer_stats st;
    viterbi_stats vs;
    dvb_outer_dec_get_stats(s->outer.get(), &st, &vs);
    info->locked = st.locked;
    info->search_bytes = dvb_outer_count(st.search_bytes);
    info->packets = dvb_outer_count(st.packets);
    info->rs_uncorrectable = dvb_outer_count(st.rs_uncorrectable);
    info->rs_corrected_bytes = dvb_outer_count(st.rs_corrected_bytes);
    info->rs_corrected_bits = dvb_outer_count(st.rs_corrected_bits);
    info->vit_bits = dvb_outer_count(vs.bits);
    info->vit_bit_errors = dvb_outer_count(vs.bit_errors);
    if (st.locked == 1) {
        info->code_rate = s->rate_index;
        psk_rx_stats q;
        psk_rx_get_stats(s->core.get(), &q);
        info->mer_db = q.mer_db;
        info->mer_valid = q.mer_valid;
        info->freq_offset_hz = q.freq_offset_hz;
        info->rate_offset = q.rate_offset;
    }
}

int dvbs_demod_get_ffe_max_tap(sigmd_demod_instance* s1)
{
    sigmd_assert(s1->dc == dvbs_demodulator);
    return psk_rx_ffe_max_tap(reinterpret_cast<DvbsDemod*>(s1)->core.get());
}

void dvbs_demod_get_debug_log(sigmd_demod_instance* s1, char* text, int size)
{
    sigmd_assert(s1->dc == dvbs_demodulator);
    psk_rx_get_debug_log(reinterpret_cast<DvbsDemod*>(s1)->core.get(), text, size);
}
