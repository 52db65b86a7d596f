/*
 * Generates the modulator's P1 symbol, the filler of FEF parts and the signature sequences.
 * p1_output rebuilds the symbol through p1_build_symbol when S1 or S2 changes and otherwise sends
 * the one kept in the state. fef_generate emits one piece of a FEF part per call and draws its
 * filler from fef_build_symbol. The read position and the scrambler position live in the state, so
 * pieces must be requested in order. txsig_build_sequences only fills its caller's buffer and
 * touches no modulator state.
 */
#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "dvbt2/dvbt2_mod_internal.h"
#include "dvbt2/dvbt2_tables.h"

namespace {

constexpr int kSigSeqLen = 65536;
constexpr int kSigPrefix = 14546;
// P1 takes 2048 samples and two sequences of 14546 + 65536 take 160164, so both just fit in
// 162212.
constexpr int kFefSigMin = 162211;  // a FEF part longer than this ends with the signature

// Places value on bin (natural order) of the 1024-point transform input.
inline void put_bin(const fft_context* fft, sigmd_cf32* buf, int bin, float value)
{
    buf[fft_get_perm(fft)[bin]] = {value, 0.0f};
}

}  // namespace

// s1 and s2 index the tables unchecked, so they must already be 3- and 4-bit values. The result is
// C (542 samples), A (1024) and B (482).
void p1_build_symbol(dvbt2_mod_state* s, int s1, int s2)
{
    uint8_t bits[384];
    for (int j = 0; j < 64; ++j) {
        // The S1 pattern is sent twice, around the S2 pattern, as bits 0-63 and 320-383.
        bits[j] = static_cast<uint8_t>((dvbt2_p1_s1[s1] >> (63 - j)) & 1u);
        bits[320 + j] = bits[j];
    }
    for (int j = 0; j < 256; ++j)
        bits[64 + j] = static_cast<uint8_t>((dvbt2_p1_s2[s2][j >> 3] >> (7 - (j & 7))) & 1u);
    sigmd_cf32 a[1024] = {};
    // The carrier powers add up to level squared; fef_build_symbol scales by its own count for the
    // same reason.
    const float amp = static_cast<float>(s->level / std::sqrt(384.0));
    uint8_t prev = 0;
    for (int j = 0; j < 384; ++j) {
        prev = static_cast<uint8_t>(prev ^ bits[j]);  // differential encoding
        const int bit = prev ^ t2_l1_scramble_table[j];
        // Carrier 426 lands on bin 0, 427 on bin 1, and 425 wraps round to bin 1023.
        put_bin(s->fft1k.get(), a, (dvbt2_p1_carriers[j] - 426 + 1024) & 1023, bit ? -amp : amp);
    }
    fft_calc_inplace(s->fft1k.get(), a);
    // C and B are the two ends of A shifted up by one carrier spacing.
    const double step = 2.0 * M_PI / 1024.0;
    for (int i = 0; i < 542; ++i) {
        const double c = std::cos(step * i), sn = std::sin(step * i);
        s->p1[i] = {static_cast<float>(a[i].re * c - a[i].im * sn), static_cast<float>(a[i].re * sn + a[i].im * c)};
    }
    std::memcpy(s->p1.get() + 542, a, sizeof a);
    for (int i = 0; i < 482; ++i) {
        // The rotation runs on the sample's index in A, so B starts 542 steps into it and not at
        // zero.
        const int k = 542 + i;
        const double c = std::cos(step * k), sn = std::sin(step * k);
        s->p1[1566 + i] = {static_cast<float>(a[k].re * c - a[k].im * sn),
                           static_cast<float>(a[k].re * sn + a[k].im * c)};
    }
    // Conjugating mirrors the spectrum. It comes after C and B are made, so their carrier shift is
    // mirrored too.
    if (s->cfg.spectral_inversion)
        for (int i = 0; i < DVBT2_P1_LEN; ++i)
            s->p1[i].im = -s->p1[i].im;
    s->p1_s1 = s1;
    s->p1_s2 = s2;
}

void p1_output(dvbt2_mod_state* s, int s1, int s2)
{
    // S1 and S2 are 3- and 4-bit fields; a FEF request carries them as given to it
    s1 &= 7;
    s2 &= 15;
    if (s1 != s->p1_s1 || s2 != s->p1_s2)
        p1_build_symbol(s, s1, s2);
    if (s->mute_frames <= 0)
        for (int o = 0; o < s->num_outputs; ++o)
            dvbt2_event(s, DVBT2_EV_OUTPUT, o, s->p1.get(), DVBT2_P1_LEN, 2, 1.0f / s->level, 1);
    dvbt2_mod_output_block(s, s->p1.get(), DVBT2_P1_LEN);
}

void fef_build_symbol(dvbt2_mod_state* s, sigmd_cf32* buffer, int content)
{
    sigmd_assert(content >= 0 && content <= 2);
    std::memset(buffer, 0, sizeof(sigmd_cf32) * 1024);
    if (content == 0)
        return;
    const int count = content == 1 ? 853 : 384;
    const float amp = static_cast<float>(s->level / std::sqrt(static_cast<double>(count)));
    for (int i = 0; i < count; ++i) {
        const int k = content == 1 ? i : dvbt2_p1_carriers[i];
        // The scrambler position carries on from symbol to symbol instead of restarting with each
        // one.
        const int bit = dvbt2_scrambler_bit(s->fef_seq);
        if (++s->fef_seq == DVBT2_SCRAMBLER_PERIOD)
            s->fef_seq = 0;
        // bin k + 86 of a centred array, swapped in halves: carrier 426 lands on frequency 0
        put_bin(s->fft1k.get(), buffer, (k + 86 + 512) & 1023, bit ? -amp : amp);
    }
    fft_calc_inplace(s->fft1k.get(), buffer);
}

namespace {

void fef_send(dvbt2_mod_state* s, const sigmd_cf32* samples, int n)
{
    dvbt2_mod_output_block(s, samples, n);
    if (!s->cfg.event_cb)
        return;
    if (s->fef_collect_len + n > s->fef_collect_cap) {
        const int cap = 2 * (s->fef_collect_len + n);
        auto* grown = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(cap)));
        if (!grown)
            return;  // the event then lacks these samples
        // The samples collected so far must be copied before reset replaces their buffer.
        if (s->fef_collect)
            std::memcpy(grown, s->fef_collect.get(), sizeof(sigmd_cf32) * static_cast<size_t>(s->fef_collect_len));
        s->fef_collect.reset(grown);
        s->fef_collect_cap = cap;
    }
    std::memcpy(s->fef_collect.get() + s->fef_collect_len, samples, sizeof(sigmd_cf32) * static_cast<size_t>(n));
    s->fef_collect_len += n;
}

}  // namespace

void fef_generate(dvbt2_mod_state* s, const dvbt2_fef_request* req, int first, int count)
{
    const int len = s->cfg.fef_length;
    const int p1_end = len >= DVBT2_P1_LEN ? DVBT2_P1_LEN : 0;
    const int sig_start = s->txsig && len > kFefSigMin ? len - DVBT2_TXSIG_LEN : len;
    const int end = first + count;
    s->fef_collect_len = 0;
    int pos = first;
    // P1 goes out whole or not at all: the first piece must start at 0 and reach at least
    // DVBT2_P1_LEN.
    if (pos == 0 && p1_end > 0 && end >= p1_end) {
        p1_output(s, req->s1, req->s2);
        pos = p1_end;
    }
    while (pos < end && pos < sig_start) {
        // fef_read outlives the call. A piece that stops 300 samples into a filler symbol leaves
        // 300, and the next piece goes on from there; 0 asks for a new symbol.
        if (s->fef_read == 0)
            fef_build_symbol(s, s->fef_sym.get(), req->content);
        int n = 1024 - s->fef_read;
        if (n > end - pos)
            n = end - pos;
        if (n > sig_start - pos)
            n = sig_start - pos;
        fef_send(s, s->fef_sym.get() + s->fef_read, n);
        s->fef_read = (s->fef_read + n) & 1023;
        pos += n;
    }
    const int sig_from = pos;
    while (pos < end) {
        const int off = pos - sig_from;
        int n = end - pos < 1024 ? end - pos : 1024;
        if (n > DVBT2_TXSIG_LEN - off)
            n = DVBT2_TXSIG_LEN - off;
        fef_send(s, s->txsig.get() + off, n);
        pos += n;
    }
    if (s->cfg.event_cb && s->mute_frames <= 0 && s->fef_collect_len > 0)
        for (int o = 0; o < s->num_outputs; ++o)
            dvbt2_event(s, DVBT2_EV_OUTPUT, o, s->fef_collect.get(), s->fef_collect_len, 2, 1.0f / s->level,
                        len < DVBT2_P1_LEN);
}

// Turns 8 rows of n phases into 8 rows of 8n. Each output row interleaves all input rows and adds
// half a turn (16 of 32 steps) where the Hadamard sign is negative. For i = 3 and j = 10 the
// source is row 2, element 1, and 3 & 2 has one bit set, so 16 is added.
void txsig_phase_expand(uint8_t* out, const uint8_t* in, int n)
{
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8 * n; ++j) {
            const int h = __builtin_popcount(static_cast<unsigned>(i & (j & 7))) & 1;  // Sylvester order
            out[i * 8 * n + j] = static_cast<uint8_t>((in[n * (j & 7) + (j >> 3)] + (h ? 16 : 0)) & 31);
        }
}

int txsig_build_sequences(sigmd_cf32* buffer, int a, int b, float level)
{
    constexpr int kOffsets[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    sigmd::COwned<uint8_t, &sigmd_free> base(static_cast<uint8_t*>(sigmd_malloc(8 * 1024)));
    sigmd::COwned<uint8_t, &sigmd_free> mid(static_cast<uint8_t*>(sigmd_malloc(8 * 8192)));
    sigmd::COwned<uint8_t, &sigmd_free> full(static_cast<uint8_t*>(sigmd_malloc(8 * kSigSeqLen)));
    sigmd::COwned<float, &sigmd_free> g(static_cast<float*>(sigmd_malloc(sizeof(float) * kSigSeqLen)));
    sigmd::COwned<sigmd_cf32, &sigmd_free> x(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * kSigSeqLen)));
    sigmd::COwned<sigmd_cf32, &sigmd_free> y(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * kSigSeqLen)));
    sigmd::COwned<fft_context, &fft_end> fft(fft_init(kSigSeqLen, FFT_FLAG_INVERSE | FFT_FLAG_OUT_OF_PLACE));
    if (!base || !mid || !full || !g || !x || !y || !fft)
        return -1;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 1024; ++j) {
            // Since 9 is odd, r visits each value 0-1023 once. For i = 1 and j = 10, r is 91, its
            // halves are 2 and 27, and the phase is 54 & 31 = 22.
            const int r = (kOffsets[i] + 9 * j) & 1023;
            base.get()[i * 1024 + j] = static_cast<uint8_t>(((r >> 5) * (r & 31)) & 31);
        }
    txsig_phase_expand(mid.get(), base.get(), 1024);
    txsig_phase_expand(full.get(), mid.get(), 8192);

    float* w = g.get();
    double energy = 0.0;
    for (int n = 0; n <= 32768; ++n) {
        // A Blackman window over the bins, 1 at bin 0 and falling to 0 at bin 27264. The negative
        // frequencies get the mirrored value below; bins 0 and 32768 have no mirror.
        const double v = n <= 27264 ? 0.42 + 0.5 * std::cos(M_PI * n / 27264.0) + 0.08 * std::cos(2.0 * M_PI * n / 27264.0)
                                    : 0.0;
        w[n] = static_cast<float>(v);
        if (n > 0 && n < 32768)
            w[kSigSeqLen - n] = static_cast<float>(v);
    }
    for (int n = 0; n < kSigSeqLen; ++n)
        energy += static_cast<double>(w[n]) * w[n];
    // 2^-16 offsets the gain of two 65536-point transforms, and the root makes up for the power
    // the window removes.
    const double scale = level * std::ldexp(1.0, -16) / std::sqrt(std::ldexp(energy, -16));
    for (int n = 0; n < kSigSeqLen; ++n)
        w[n] = static_cast<float>(w[n] * scale);

    const int which[2] = {a, b};
    for (int h = 0; h < 2; ++h) {
        sigmd_cf32* half = buffer + h * (kSigPrefix + kSigSeqLen);
        if (h == 1 && a == b) {
            std::memcpy(half, buffer, sizeof(sigmd_cf32) * (kSigPrefix + kSigSeqLen));
            break;
        }
        const uint8_t* phase = full.get() + static_cast<size_t>(which[h]) * kSigSeqLen;
        for (int n = 0; n < kSigSeqLen; ++n) {
            const double ph = M_PI * phase[n] / 16.0;
            x.get()[n] = {static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
        }
        fft_calc(fft.get(), y.get(), x.get(), nullptr);
        for (int n = 0; n < kSigSeqLen; ++n) {
            y.get()[n].re *= w[n];
            y.get()[n].im *= w[n];
        }
        sigmd_cf32* seq = half + kSigPrefix;
        fft_calc(fft.get(), seq, y.get(), nullptr);
        // The end of the sequence is repeated in front of it as a cyclic prefix.
        std::memcpy(half, seq + kSigSeqLen - kSigPrefix, sizeof(sigmd_cf32) * kSigPrefix);
    }
    return 0;
}
