// Carrier maps of the ATSC 3.0 frame builder: pilots, reserved tones and data cells of
// preamble, data and boundary symbols.
#include <cmath>
#include <cstring>
#include <vector>

#include "atsc3/atsc3_enc_internal.h"
#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "dsp/fft.h"

// Builds the carrier layout of a symbol and the signals laid over it. Initialisation fixes the
// carrier count, the pilot grid and the expected number of data cells. Placement then claims
// carriers in a used map, pilots first, then reserved tones, and gives whatever stays free to
// data, optionally through the frequency interleaver. The geometry must be initialised first,
// since placement asserts its own counts against it. The remaining functions supply pseudo-random
// BPSK cells, phase-only MISO responses and a chip sequence added to time samples.
int atsc3_geom_init(atsc3_symbol_geom* g, int fft, int cred, int pattern, int dx, float boost_db, int tone_reservation,
                    int pilot_boost)
{
    *g = {};
    g->fft = fft;
    g->cred = cred;
    g->noc = atsc3_noc(fft, cred);
    g->offset = (48 * cred) << fft;
    // A negative pattern marks a preamble geometry: dx comes from the caller and dy is 0, so l %
    // dy may be evaluated for data symbols only.
    g->dx = pattern < 0 ? dx : atsc3_sp_dxdy[pattern][0];
    g->dy = pattern < 0 ? 0 : atsc3_sp_dxdy[pattern][1];
    uint16_t* cp = nullptr;
    g->cp_total = atsc3_cp_positions(&cp, &g->cp_base, fft, cred, pattern);
    g->cp.reset(cp);
    if (g->cp_total < 0)
        return -1;
    g->a_sp = std::pow(10.0f, boost_db / 20.0f);
    g->a_cp = ATSC3_CP_AMPLITUDE;
    g->tone_reservation = tone_reservation;
    const int reserved = tone_reservation ? 72 << fft : 0;
    g->n_data = atsc3_data_cell_count(nullptr, pattern < 0 ? g->dx : g->dx * g->dy, g->noc, g->cp_total, g->cp.get(),
                                      g->cp_base, reserved);
    // The table counts cells before tone reservation, so the reserved tones (72, 144 or 288 for
    // fft 0..2) come off here. Without a pattern n_sbs stays 0.
    if (pattern >= 0)
        g->n_sbs = atsc3_sbs_data_cells[cred][fft][pilot_boost][pattern] - reserved;
    return 0;
}

void atsc3_geom_end(atsc3_symbol_geom* g) { g->cp.reset(); }

namespace {

// Asserts that a carrier is in range and claimed only once. It writes no value, so a null pilot or
// reserved tone stays zero while still being withheld from data.
void atsc3_claim(uint8_t* used, int n_carriers, int k)
{
    sigmd_assert(k >= 0 && k < n_carriers);
    sigmd_assert(!used[k]);
    used[k] = 1;
}

}  // namespace

void atsc3_place_carriers(const atsc3_symbol_geom* g, int kind, int l, const sigmd_cf32* data, const uint8_t* prbs,
                          const uint16_t* fi, int fi_offset, int fi_scatter, sigmd_cf32* out, uint8_t* used)
{
    atsc3_place_carriers_stream(g, kind, l, -1, 0, data, prbs, fi, fi_offset, fi_scatter, out, used);
}

void atsc3_place_carriers_stream(const atsc3_symbol_geom* g, int kind, int l, int stream, int null_pilots,
                                 const sigmd_cf32* data, const uint8_t* prbs, const uint16_t* fi, int fi_offset,
                                 int fi_scatter, sigmd_cf32* out, uint8_t* used)
{
    const int n_carriers = g->noc;
    std::memset(used, 0, static_cast<size_t>(n_carriers));
    for (int k = 0; k < n_carriers; ++k)
        out[k] = {0.0f, 0.0f};
    auto pilot = [&](int k, float a) {
        atsc3_claim(used, n_carriers, k);
        out[k] = {prbs[k] ? -a : a, 0.0f};
    };
    // Scattered (or dense) pilots and the edge pilots. Two streams: null pilots give
    // alternate grid positions to each stream at sqrt(2) amplitude; otherwise stream 1
    // sends the grid inverted on odd symbols (boundary symbols: on odd multiples of Dx,
    // the edges by the symbol's parity).
    const int step = kind == ATSC3_SYM_DATA ? g->dx * g->dy : g->dx;
    // Data symbols shift the grid by dx from one to the next: with dx 4 and dy 2, even symbols use
    // carriers 0, 8, 16 and odd ones 4, 12, 20.
    const int first = kind == ATSC3_SYM_DATA ? g->dx * (l % g->dy) : 0;
    const bool two = stream >= 0;
    // Parity that decides which stream sends at j = 0: for dy 2 it runs 0, 1, 1, 0 over four
    // symbols, otherwise 0, 1, 0, 1.
    const int s_null = g->dy == 2 ? ((l + 1) >> 1) & 1 : l & 1;
    for (int k = first, j = 0; k < n_carriers; k += step, ++j) {
        if (!two || kind == ATSC3_SYM_PREAMBLE) {
            pilot(k, g->a_sp);
        } else if (kind == ATSC3_SYM_DATA && null_pilots) {
            // With parity 0, stream 0 sends j = 0, 2, 4 and stream 1 sends j = 1, 3, 5. Both claim
            // every grid position, which keeps their data carriers identical.
            if ((j & 1) == (s_null ^ stream))
                pilot(k, g->a_sp * 1.4142135f);
            else
                atsc3_claim(used, n_carriers, k);  // null pilot
        } else {
            const bool edge = k == 0 || k == n_carriers - 1;
            const bool inv = stream == 1 && (kind == ATSC3_SYM_DATA || edge ? (l & 1) : (j & 1));
            pilot(k, inv ? -g->a_sp : g->a_sp);
        }
    }
    const bool edge_inv = two && stream == 1 && kind != ATSC3_SYM_PREAMBLE && !(kind == ATSC3_SYM_DATA && null_pilots) &&
                          (l & 1);
    if (!used[0])
        pilot(0, edge_inv ? -g->a_sp : g->a_sp);
    if (!used[n_carriers - 1])
        pilot(n_carriers - 1, edge_inv ? -g->a_sp : g->a_sp);
    // Continual pilots; an extra one may fall on a scattered pilot.
    for (int i = 0; i < g->cp_total; ++i) {
        const int k = g->cp[i];
        if (i >= g->cp_base && used[k])
            continue;
        pilot(k, g->a_cp);
    }
    if (g->tone_reservation) {  // never in the first preamble symbol: its geometry has none
        const bool set_b = kind != ATSC3_SYM_DATA && (g->dx == 3 || g->dx == 4 || g->dx == 8);
        const uint16_t* tr = atsc3_tr_set(g->fft, set_b ? 1 : 0);
        const int shift = kind == ATSC3_SYM_DATA ? g->dx * (l % g->dy) : 0;
        for (int i = 0; i < (72 << g->fft); ++i)
            atsc3_claim(used, n_carriers, tr[i] + shift - g->offset);
    }
    // Data positions in carrier order; boundary symbols use the middle s of them.
    std::vector<int> pos;
    pos.reserve(static_cast<size_t>(n_carriers));
    for (int k = 0; k < n_carriers; ++k)
        if (!used[k])
            pos.push_back(k);
    const int n_data = static_cast<int>(pos.size());
    const sigmd_cf32* cells = data;
    std::vector<sigmd_cf32> padded;
    if (kind == ATSC3_SYM_BOUNDARY) {
        // The active cells in the middle, null cells around them, all interleaved.
        sigmd_assert(g->n_sbs >= 0 && g->n_sbs <= n_data);
        padded.assign(static_cast<size_t>(n_data), sigmd_cf32{0.0f, 0.0f});
        // With 101 positions and 60 active cells, 20 nulls go before them and 21 after.
        std::memcpy(padded.data() + (n_data - g->n_sbs) / 2, data, sizeof(sigmd_cf32) * static_cast<size_t>(g->n_sbs));
        cells = padded.data();
    } else {
        sigmd_assert(n_data == g->n_data);
    }
    if (!fi) {
        for (int p = 0; p < n_data; ++p)
            out[pos[static_cast<size_t>(p)]] = cells[p];
        return;
    }
    // Interleaved: the j-th address below the data-cell count pairs data position j with
    // cell H(j) XOR offset (fi_scatter: data cell j goes to position H(j) XOR offset).
    const int nr = 13 + g->fft, m = 1 << nr;
    int p = 0;
    for (int i = 0; i < m && p < n_data; ++i) {
        const int h = fi[i] ^ fi_offset;
        if (h >= n_data)
            continue;
        if (fi_scatter)
            out[pos[static_cast<size_t>(h)]] = cells[p];
        else
            out[pos[static_cast<size_t>(p)]] = cells[h];
        ++p;
    }
    sigmd_assert(p == n_data);
}

// start counts cells from the beginning of the random sequence and may be negative; the bit
// position wraps into the period either way. Bits are read high bit first, 1 giving -1, and out
// receives n * streams values.
void atsc3_prbs_bpsk_cells(const atsc3_fec_ctx* c, sigmd_cf32* out, int n, int streams, int64_t start)
{
    const int64_t period = 8LL * ATSC3_RAND_BYTES;
    int64_t bit = (start * streams) % period;
    if (bit < 0)
        bit += period;
    for (int64_t i = 0; i < static_cast<int64_t>(n) * streams; ++i, ++bit) {
        if (bit == period)
            bit = 0;
        const int v = (c->rand[bit >> 3] >> (7 - (bit & 7))) & 1;
        out[i] = {v ? -1.0f : 1.0f, 0.0f};
    }
}

// Transforms the zero-padded filter taps and keeps only the phase of each bin; a bin of zero
// magnitude becomes 1. The tables list the filters for 2, 3 and 4 transmitters one after another,
// so miso_m 3 with index 1 reads row 3.
int atsc3_miso_response(sigmd_cf32* out, int fft_size, int miso, int miso_m, int index)
{
    static const int kAtsc3MisoColumn[5] = {0, 0, 0, 2, 5};  // first column for 2, 3, 4 transmitters
    const int taps = miso == 1 ? 64 : 256;
    const float(*h)[2] = miso == 1 ? atsc3_miso_filters_64[kAtsc3MisoColumn[miso_m] + index]
                                   : atsc3_miso_filters_256[kAtsc3MisoColumn[miso_m] + index];
    fft_context* f = fft_init(fft_size, FFT_FLAG_OUT_OF_PLACE);
    std::vector<sigmd_cf32> in(static_cast<size_t>(fft_size), sigmd_cf32{0.0f, 0.0f});
    if (!f)
        return -1;
    for (int t = 0; t < taps; ++t)
        in[static_cast<size_t>(t)] = {h[t][0], h[t][1]};
    fft_calc(f, out, in.data(), nullptr);
    fft_end(f);
    for (int k = 0; k < fft_size; ++k) {
        const float m = std::sqrt(out[k].re * out[k].re + out[k].im * out[k].im);
        out[k] = m > 0 ? sigmd_cf32{out[k].re / m, out[k].im / m} : sigmd_cf32{1.0f, 0.0f};
    }
    return 0;
}

// Level code 13 lies 9 dB below level and each lower code 3 dB further, down to 45 dB for code 1;
// 0 or less adds nothing. The 8191 chips repeat 1 << fft times with alternating sign, on the real
// part only, and stop at n samples.
void atsc3_txid_inject(sigmd_cf32* samples, int n, const uint8_t* chips, int fft, int level_code, float level)
{
    if (level_code <= 0)
        return;
    const float a = level * std::pow(10.0f, -static_cast<float>(3 * (13 - level_code) + 9) / 20.0f);
    int t = 0;
    for (int rep = 0; rep < (1 << fft); ++rep) {
        const float s = (rep & 1) ? -a : a;
        for (int i = 0; i < 8191 && t < n; ++i, ++t)
            samples[t].re += chips[i] ? s : -s;
    }
}
