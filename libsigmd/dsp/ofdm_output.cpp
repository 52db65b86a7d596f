/*
 * Turns one symbol's time samples into output bytes, flipping sign bits on the way and copying
 * finished bytes for the cyclic extensions. ofdm_insert_guard_ext keeps no state, while an
 * ofdm_output carries the start of each symbol into the next call, which cross-fades it into the
 * new prefix. Calls on one object must therefore follow transmission order.
 */
#include "dsp/ofdm_output.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "core/utils.h"

namespace {

constexpr uint32_t S = 0x80000000u;
constexpr uint32_t kAlternate[4] = {0, 0, S, S};
// Sample 0 flips only Q and sample 1 only I, since -(I - jQ) = -I + jQ.
constexpr uint32_t kAlternateConj[4] = {0, S, S, 0};

int sample_bytes(int format)
{
    return format == SIGMD_FMT_CS16 ? 4 : 8;
}

// Writes count samples with the sign mask applied, the mask pattern starting at the
// first of them. An odd last sample takes the first half of the mask: converting an
// even count would overwrite the sample after the range.
void write_masked(uint8_t* out, const sigmd_cf32* src, int count, int format, const uint32_t mask[4])
{
    if (count <= 0)
        return;
    const int pairs = count / 2;
    // Signs are flipped on the floats before conversion, because XOR of the top bit does not
    // negate a two's complement int16.
    if (format == SIGMD_FMT_CS16) {
        auto* dst = reinterpret_cast<int16_t*>(out);
        float_to_s16_xor(dst, &src[0].re, pairs, mask);
        if (count & 1) {
            float last[2];
            uint32_t bits[2];
            std::memcpy(bits, &src[count - 1], 8);
            bits[0] ^= mask[0];
            bits[1] ^= mask[1];
            std::memcpy(last, bits, 8);
            float_to_s16(dst + 4 * pairs, last, 2);
        }
        return;
    }
    const auto* in = reinterpret_cast<const uint32_t*>(src);
    uint32_t word[4];
    for (int i = 0; i < pairs; ++i) {
        std::memcpy(word, in + 4 * i, 16);
        for (int l = 0; l < 4; ++l)
            word[l] ^= mask[l];
        std::memcpy(out + 16 * i, word, 16);
    }
    if (count & 1) {
        std::memcpy(word, in + 4 * pairs, 8);
        word[0] ^= mask[0];
        word[1] ^= mask[1];
        std::memcpy(out + 16 * pairs, word, 8);
    }
}

}  // namespace

int ofdm_insert_guard_ext(void* out, const sigmd_cf32* symbol, int n, int guard, int format, int conjugate,
                          int suffix)
{
    sigmd_assert((n & 1) == 0 && guard >= 0 && guard <= n && suffix >= 0 && suffix <= n);
    const int sz = sample_bytes(format);
    auto* o = static_cast<uint8_t*>(out);
    // The body goes first because both extensions are copied from it. With n = 8, guard = 2,
    // suffix = 1 it fills samples 2..9; then 8..9 go to 0..1 and 2 goes to 10.
    write_masked(o + static_cast<size_t>(guard) * sz, symbol, n, format, conjugate ? kAlternateConj : kAlternate);
    // The prefix and suffix copy the already masked ends: n is even, so their signs
    // continue the pattern.
    std::memmove(o, o + static_cast<size_t>(n) * sz, static_cast<size_t>(guard) * sz);
    std::memcpy(o + static_cast<size_t>(guard + n) * sz, o + static_cast<size_t>(guard) * sz,
                static_cast<size_t>(suffix) * sz);
    return (guard + n + suffix) * sz;
}

int ofdm_insert_guard(void* out, const sigmd_cf32* symbol, int n, int guard, int format, int conjugate)
{
    return ofdm_insert_guard_ext(out, symbol, n, guard, format, conjugate, 0);
}

ofdm_output* ofdm_output_init(const ofdm_output_config* config)
{
    if (config->wlen < 0)
        return nullptr;
    sigmd::COwned<ofdm_output, &ofdm_output_end> obj{static_cast<ofdm_output*>(sigmd_mallocz(sizeof(ofdm_output)))};
    if (!obj)
        return nullptr;
    obj->format = config->format;
    obj->alternate = config->alternate;
    obj->conjugate = config->conjugate;
    obj->wlen = config->wlen;
    const int w = config->wlen;
    const size_t room = static_cast<size_t>(w + 1) & ~size_t{1};
    obj->window = static_cast<float*>(sigmd_malloc(sizeof(float) * (w > 0 ? w : 1)));
    obj->tail = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * (room > 0 ? room : 2)));
    obj->blend = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * (room > 0 ? room : 2)));
    if (!obj->window || !obj->tail || !obj->blend)
        return nullptr;
    // The weights mirror each other, w[i] + w[wlen - 1 - i] = 1, so the two faded symbols always
    // sum to full weight; wlen = 3 gives about 0.146, 0.5, 0.854.
    for (int i = 0; i < w; ++i)
        obj->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * (i + 1) / (w + 1)));
    if (obj->alternate) {
        obj->mask[2] = S;
        obj->mask[3] = S;
    }
    // XOR, not assignment: with both flags set mask[3] returns to 0, which gives the
    // kAlternateConj pattern.
    if (obj->conjugate) {
        obj->mask[1] ^= S;
        obj->mask[3] ^= S;
    }
    return obj.release();
}

int ofdm_output_calc(ofdm_output* obj, void* out, const sigmd_cf32* symbol, int n, int guard)
{
    const int wlen = obj->wlen;
    const int guard_len = guard;
    // A wlen above guard would turn guard - wlen into a huge size_t in the last copy; a guard
    // above n would read before symbol.
    sigmd_assert(wlen <= guard_len);
    sigmd_assert(guard_len <= n);
    const int sz = sample_bytes(obj->format);
    auto* o = static_cast<uint8_t*>(out);
    const sigmd_cf32* prefix = symbol + (n - guard);
    const float* w = obj->window;
    // The tail stands for the previous symbol's cyclic continuation. It is zero on the first call,
    // so the output ramps up from silence.
    for (int i = 0; i < wlen; ++i) {
        const float fade = w[wlen - 1 - i], rise = w[i];
        obj->blend[i].re = obj->tail[i].re * fade + prefix[i].re * rise;
        obj->blend[i].im = obj->tail[i].im * fade + prefix[i].im * rise;
    }
    // The old tail may be replaced only after the blend has used it. It is kept unmasked, as the
    // blend gets its signs when written.
    if (wlen > 0)
        std::memcpy(obj->tail, symbol, sizeof(sigmd_cf32) * wlen);
    write_masked(o + static_cast<size_t>(guard) * sz, symbol, n, obj->format, obj->mask);
    write_masked(o, obj->blend, wlen, obj->format, obj->mask);
    // Fills the prefix behind the overlap from the end of the written body: n = 8, guard = 4, wlen
    // = 2 copies samples 10..11 to 2..3.
    std::memmove(o + static_cast<size_t>(wlen) * sz, o + static_cast<size_t>(n + wlen) * sz,
                 static_cast<size_t>(guard - wlen) * sz);
    return (n + guard) * sz;
}

void ofdm_output_end(ofdm_output* obj)
{
    if (!obj)
        return;
    sigmd_free(obj->window);
    sigmd_free(obj->tail);
    sigmd_free(obj->blend);
    sigmd_free(obj);
}
