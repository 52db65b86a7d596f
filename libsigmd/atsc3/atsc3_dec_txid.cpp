// Transmitter-ID measurement of the ATSC 3.0 receiver.
#include "atsc3/atsc3_dec_txid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "atsc3/atsc3_dec_internal.h"
#include "atsc3/atsc3_tables.h"
#include "core/sigmd_assert.h"
#include "core/utils.h"

namespace {

// Measures how strongly address sequences are present in a received symbol, by correlating windows
// of samples through FFTs. atsc3_txid_preamble takes the spectrum of each window once; the open
// plot channels and the address scan then multiply it by their own reference spectra and add up
// power per lag until enough windows are in. Scan and channels share one context of transforms and
// scratch buffers, created by whichever starts first and released when neither is left. The scan
// works on one address at a time and keeps its position from symbol to symbol.
constexpr int kTxidWindowAt = 3072;   // first window, samples into the symbol buffer
// The step equals the 8191 chips of a sequence, so a sequence sent back to back peaks at the same
// lag in each window and the powers can be added.
constexpr int kTxidWindowStep = 8191;
// With the window stored at 3072..7166, lags -1024..3071 pair it with chips 1..8190, so its
// samples meet a chip at each lag and not the zero fill.
constexpr int kTxidNegLags = 1024;
// Forward and inverse transforms of 16384 points and the window's 4095 samples.
const double kTxidNorm = std::ldexp(1.0, 52);

// Ends the scan but leaves transforms and plot channels alone. The -1 matters because 0 is a valid
// address: a new scan would otherwise take its unbuilt reference as ready.
void txid_free_scan(atsc3_txid_ctx* t)
{
    t->results.reset();
    t->acc.reset();
    t->ref.reset();
    t->ref_address = -1;
    t->enabled = 0;
    t->cb = nullptr;
    t->opaque = nullptr;
}

// The transforms and buffers every correlation uses; false when memory runs out.
bool txid_shared(atsc3_demod_ctx* s)
{
    // Members made by an earlier call are kept. After a failure the context may be half built; the
    // callers then run txid_release_idle to drop it.
    if (!s->txid) {
        s->txid.reset(sigmd::Make<atsc3_txid_ctx>());
        if (!s->txid)
            return false;
        s->txid->ref_address = -1;
    }
    atsc3_txid_ctx* t = s->txid.get();
    if (!t->fwd)
        t->fwd.reset(fft_init(ATSC3_TXID_FFT, FFT_FLAG_OUT_OF_PLACE));
    if (!t->inv)
        t->inv.reset(fft_init(ATSC3_TXID_FFT, FFT_FLAG_OUT_OF_PLACE | FFT_FLAG_INVERSE));
    if (!t->buf)
        t->buf = atsc3_allocz<sigmd_cf32>(ATSC3_TXID_FFT);
    if (!t->spec)
        t->spec = atsc3_allocz<sigmd_cf32>(ATSC3_TXID_FFT);
    if (!t->prod)
        t->prod = atsc3_allocz<sigmd_cf32>(ATSC3_TXID_FFT);
    if (!t->chips)
        t->chips = atsc3_allocz<uint8_t>(8191);
    if (!t->points)
        t->points = atsc3_allocz<float>(2 * ATSC3_TXID_LAGS);
    return t->fwd && t->inv && t->buf && t->spec && t->prod && t->chips && t->points;
}

// Frees everything once neither the scan nor a plot channel needs it.
void txid_release_idle(atsc3_demod_ctx* s)
{
    // A callback may stop the scan or close the last channel while atsc3_txid_preamble still uses
    // the context; busy puts the release off until that function calls here again at its end.
    const atsc3_txid_ctx* t = s->txid.get();
    if (!t || t->enabled || t->plots || t->busy)
        return;
    s->txid.reset();
}

// Correlates the window's spectrum with a reference and adds the power of the lags.
void txid_correlate(atsc3_txid_ctx* t, const sigmd_cf32* ref, float* acc)
{
    // Multiplying by the conjugate of the reference turns the inverse transform into a
    // correlation. The result overwrites the window in buf, so spec must be computed before the
    // first call.
    for (int k = 0; k < ATSC3_TXID_FFT; ++k) {
        const sigmd_cf32 a = t->spec[k], r = ref[k];
        t->prod[k] = {a.re * r.re + a.im * r.im, a.im * r.re - a.re * r.im};
    }
    fft_calc(t->inv.get(), t->buf.get(), t->prod.get(), nullptr);
    for (int j = 0; j < ATSC3_TXID_LAGS; ++j) {
        // Negative lags lie at the end of the circular result: j = 0 is lag -1024, read from index
        // 15360.
        const sigmd_cf32 c = t->buf[(j - kTxidNegLags) & (ATSC3_TXID_FFT - 1)];
        acc[j] += c.re * c.re + c.im * c.im;
    }
}

// Mean power in dB against a window that matches the chips completely: (16384 * 4096)^2 = 2^52
// reads 0 dB. Zero power has no logarithm and reads -200.
float txid_level(double power, int count)
{
    const double x = power / (count * kTxidNorm);
    return x > 0 ? static_cast<float>(10.0 * std::log10(x)) : -200.0f;
}

// One window of the scan: the level of the current address once its windows are in,
// the callback once the range is done.
void txid_scan_window(atsc3_txid_ctx* t)
{
    // Building the reference uses buf as scratch, which is free here because the window lives on
    // in spec. A range of one address keeps its reference from pass to pass.
    if (t->ref_address != t->current) {
        if (atsc3_txid_reference(t->ref.get(), t, t->current) != 0)
            return;
        t->ref_address = t->current;
    }
    txid_correlate(t, t->ref.get(), t->acc.get());
    if (++t->count < t->windows)
        return;
    const float peak = *std::max_element(t->acc.get(), t->acc.get() + ATSC3_TXID_LAGS);
    // Sorting at the end of a pass mixes the slots, but the next pass rewrites each one before it
    // sorts again.
    t->results[t->current - t->first] = {static_cast<uint16_t>(t->current), txid_level(peak, t->count)};
    std::memset(t->acc.get(), 0, sizeof(float) * ATSC3_TXID_LAGS);
    t->count = 0;
    if (++t->current <= t->last)
        return;
    t->current = t->first;
    const int n = t->last - t->first + 1;
    std::sort(t->results.get(), t->results.get() + n,
              [](const atsc3_txid_result& a, const atsc3_txid_result& b) { return a.level > b.level; });
    int above = 0;
    while (above < n && t->results[above].level >= t->threshold)
        ++above;
    // This comes last because the callback may call atsc3_demod_set_txid, which frees the results
    // passed here. With no address at the threshold it is still called, with a count of 0.
    t->cb(t->opaque, t->results.get(), above);
}

void txid_plot_deliver(atsc3_demod_ctx* s, atsc3_txid_plot* p, int64_t time)
{
    atsc3_txid_ctx* t = s->txid.get();
    const double us = 1e6 / static_cast<double>(s->internal_rate);
    for (int j = 0; j < ATSC3_TXID_LAGS; ++j) {
        // The points buffer is common to the channels, so a record's data holds only until the
        // next delivery.
        t->points[2 * j] = static_cast<float>((j - kTxidNegLags) * us);
        t->points[2 * j + 1] = txid_level(p->acc[j], p->count);
    }
    // Cleared before the callback, which may close this channel and destroy p.
    std::memset(p->acc.get(), 0, sizeof(float) * ATSC3_TXID_LAGS);
    p->count = 0;
    if (!s->plot_cb)
        return;
    plot_record rec{};
    rec.kind = PLOT_TXID;
    rec.time = time;
    rec.count = ATSC3_TXID_LAGS;
    rec.data = t->points.get();
    s->plot_cb(s->opaque, p->pc.request.id, &rec);
}

}  // namespace

int atsc3_txid_reference(sigmd_cf32* out, atsc3_txid_ctx* t, int address)
{
    atsc3_txid_sequence(t->chips.get(), address);
    std::memset(t->buf.get(), 0, sizeof(sigmd_cf32) * ATSC3_TXID_FFT);
    for (int i = 0; i < 8191; ++i)
        t->buf[i].re = t->chips[i] ? 1.0f : -1.0f;
    fft_calc(t->fwd.get(), out, t->buf.get(), nullptr);
    return 0;
}

void atsc3_txid_preamble(atsc3_demod_ctx* s)
{
    atsc3_txid_ctx* t = s->txid.get();
    if (!t || (!t->enabled && !t->plots))
        return;
    // Codes 0, 1 and 2 give 1, 2 and 4 windows; the second ends at sample 15358, the fourth at
    // 31740.
    const int windows = 1 << s->bs_res.v.preamble_fft;
    const int64_t time =
        s->frame_start + std::llround(static_cast<double>(s->bs_res.v.bs_symbol_count) * s->bs->l * s->rate_ratio);
    // The chips ride on the carrier: the tracked offset is taken out of each window
    // (its starting phase does not change the correlation's power).
    const double w = -2.0 * M_PI * s->freq;
    const double cw = std::cos(w), sw = std::sin(w);
    // The callbacks may change the scan or close channels: nothing is freed meanwhile.
    t->busy = 1;
    for (int i = 0; i < windows; ++i) {
        const int at = kTxidWindowAt + kTxidWindowStep * i;
        if (at + ATSC3_TXID_WINDOW > s->sym_len)
            break;
        const sigmd_cf32* x = s->sym.get() + at;
        sigmd_cf32* b = t->buf.get();
        // The previous round left a correlation or a reference in buf.
        std::memset(b, 0, sizeof(sigmd_cf32) * ATSC3_TXID_FFT);
        double pr = 1.0, pi = 0.0, power = 0.0;
        for (int k = 0; k < ATSC3_TXID_WINDOW; ++k) {
            const double re = x[k].re * pr - x[k].im * pi, im = x[k].re * pi + x[k].im * pr;
            b[kTxidWindowAt + k] = {static_cast<float>(re), static_cast<float>(im)};
            power += re * re + im * im;
            const double nr = pr * cw - pi * sw;
            pi = pr * sw + pi * cw;
            pr = nr;
        }
        if (power > 0) {
            // Unit mean power makes the levels independent of the receive gain and gives windows
            // equal weight. A silent window stays zero but still counts.
            const float g = static_cast<float>(1.0 / std::sqrt(power / ATSC3_TXID_WINDOW));
            for (int k = 0; k < ATSC3_TXID_WINDOW; ++k) {
                b[kTxidWindowAt + k].re *= g;
                b[kTxidWindowAt + k].im *= g;
            }
        }
        fft_calc(t->fwd.get(), t->spec.get(), b, nullptr);
        for (atsc3_txid_plot* p = t->plots; p; p = p->next) {
            txid_correlate(t, p->ref.get(), p->acc.get());
            ++p->count;
        }
        // Read afresh for each window, as the scan's callback may have ended the scan.
        if (t->enabled)
            txid_scan_window(t);
    }
    for (atsc3_txid_plot* p = t->plots; p;) {
        atsc3_txid_plot* next = p->next;
        // Tested after the whole symbol, so more windows than asked for can be in: an average of 3
        // at two windows per symbol delivers after 4. The level divides by the real count.
        if (p->count >= p->average)
            txid_plot_deliver(s, p, time);
        p = next;
    }
    t->busy = 0;
    txid_release_idle(s);
}

plot_channel* atsc3_txid_plot_open(atsc3_demod_ctx* s, const plot_request* request)
{
    // The range is tested first so that a bad address allocates nothing.
    if (request->sub < 0 || request->sub > 8191 || !txid_shared(s)) {
        txid_release_idle(s);
        return nullptr;
    }
    sigmd::Made<atsc3_txid_plot> p{sigmd::Make<atsc3_txid_plot>()};
    if (p) {
        p->ref = atsc3_allocz<sigmd_cf32>(ATSC3_TXID_FFT);
        p->acc = atsc3_allocz<float>(ATSC3_TXID_LAGS);
    }
    if (!p || !p->ref || !p->acc) {
        p.reset();
        txid_release_idle(s);
        return nullptr;
    }
    p->pc.request = *request;
    p->address = request->sub;
    p->average = std::max(request->key, 1);
    atsc3_txid_reference(p->ref.get(), s->txid.get(), p->address);
    p->next = s->txid->plots;
    s->txid->plots = p.get();
    // The list now owns the channel, until atsc3_txid_plot_close or atsc3_txid_free destroys it.
    return &p.release()->pc;
}

void atsc3_txid_plot_close(atsc3_demod_ctx* s, plot_channel* pc)
{
    if (!s->txid)
        return;
    // Walking the links instead of the nodes lets the head and inner nodes be unlinked in the same
    // way.
    for (atsc3_txid_plot** at = &s->txid->plots; *at; at = &(*at)->next) {
        if (&(*at)->pc != pc)
            continue;
        atsc3_txid_plot* p = *at;
        *at = p->next;
        sigmd::Destroy(p);
        break;
    }
    txid_release_idle(s);
}

void atsc3_txid_free(atsc3_txid_ctx* t)
{
    for (atsc3_txid_plot* p = t->plots; p;)
        sigmd::Destroy(std::exchange(p, p->next));
    sigmd::Destroy(t);
}

void atsc3_demod_set_txid(sigmd_demod_instance* s1, float threshold_db, int first, int last, int windows,
                          void* opaque, atsc3_txid_cb cb)
{
    sigmd_assert(s1->dc == atsc3_demodulator);
    auto* s = reinterpret_cast<atsc3_demod_ctx*>(s1);
    if (!cb) {
        if (s->txid) {
            txid_free_scan(s->txid.get());
            txid_release_idle(s);
        }
        return;
    }
    // A refused range leaves a running scan as it is.
    if (first < 0 || first > last || last > 8191 || windows < 1)
        return;
    const size_t n = static_cast<size_t>(last - first + 1);
    // The new buffers are obtained before the old scan is dropped, so a failed allocation does not
    // end a running scan.
    atsc3_buf<atsc3_txid_result> results = atsc3_allocz<atsc3_txid_result>(n);
    atsc3_buf<float> acc = atsc3_allocz<float>(ATSC3_TXID_LAGS);
    atsc3_buf<sigmd_cf32> ref = atsc3_allocz<sigmd_cf32>(ATSC3_TXID_FFT);
    if (!results || !acc || !ref || !txid_shared(s)) {
        txid_release_idle(s);
        return;
    }
    atsc3_txid_ctx* t = s->txid.get();
    txid_free_scan(t);
    t->results = std::move(results);
    t->acc = std::move(acc);
    t->ref = std::move(ref);
    t->threshold = threshold_db;
    t->first = first;
    t->last = last;
    t->current = first;
    t->windows = windows;
    t->count = 0;
    t->opaque = opaque;
    t->cb = cb;
    t->enabled = 1;
}
