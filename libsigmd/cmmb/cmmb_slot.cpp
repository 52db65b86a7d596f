/*
 * Builds the lookup tables of the slot format once, then turns coded bit planes into the samples
 * of one time slot. cmmb_slot_init must succeed before cmmb_emit_slot runs, since the latter
 * indexes cells and tables without checks. Constellation points are stored already multiplied by
 * the four scrambling factors, so mapping and scrambling a cell is a single lookup. The beacon and
 * data symbols share the bins and time buffers, and each is transformed and handed to the output
 * callback before the next is built.
 */
#include <cmath>
#include <cstring>

#include "cmmb/cmmb_internal.h"
#include "core/utils.h"

namespace {

// A start of 0 would hold the register at zero for good. Modes 2 and 5 share a start, as do 3 and
// 7, so they give equal sequences.
constexpr uint32_t kCmmbScrambleStart[8] = {1, 147, 76, 691, 1860, 76, 365, 691};

// Scrambling multipliers: bit 0 of r gives the sign of the real part, bit 1 that of the imaginary part.
sigmd_cf32 cmmb_multiplier(int r)
{
    // 1 / sqrt(2), so a multiplier has magnitude 1 and turns a point without changing its power.
    const float a = 0.70710677f;
    return {r & 1 ? -a : a, r & 2 ? -a : a};
}

sigmd_cf32 cmmb_cmul(sigmd_cf32 a, sigmd_cf32 b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// Point p under multiplier r lands at 4p + r (point 3 with r = 2 at 14), so out must hold 4 x
// count entries.
void cmmb_fold(sigmd_cf32* out, const sigmd_cf32* points, int count)
{
    for (int p = 0; p < count; ++p)
        for (int r = 0; r < 4; ++r)
            out[4 * p + r] = cmmb_cmul(points[p], cmmb_multiplier(r));
}

// Gray order: for upper, lower the levels 3, 1, -1, -3 are 00, 01, 11, 10, so neighbours differ in
// one bit.
float cmmb_qam16_level(int lower, int upper)
{
    if (!upper)
        return lower ? 1.0f : 3.0f;
    return lower ? -1.0f : -3.0f;
}

void cmmb_output_symbol(cmmb_context* s, const sigmd_cf32* samples, int n, int guard)
{
    // The window is added to the prefix of every symbol. At 8 MHz a slot is 384 + 4120 + 53 x 4632
    // = 250000 samples, which is 25 ms at 10 MHz.
    const int bytes = ofdm_output_calc(s->out.get(), s->sample_out.get(), samples, n, guard + s->window);
    s->output_cb(s->opaque, s->sample_out.get(), bytes, nullptr);
}

void cmmb_transform(const fft_context* fft, sigmd_cf32* time, const sigmd_cf32* bins)
{
    // The in-place transform expects its input in permuted order, so the bins are reordered into
    // time first.
    fft_permute_in(fft, time, bins);
    fft_calc_inplace(fft, time);
}

} // namespace

void cmmb_scrambler_sequence(uint8_t* out, int n, uint32_t start)
{
    uint32_t reg = start;
    for (int i = 0; i < n; ++i) {
        // Register bit 11 becomes bit 0 (real sign) and bit 8 becomes bit 1 (imaginary sign). From
        // start 1 the first eight values are 0 and the ninth is 2.
        out[i] = static_cast<uint8_t>(2 * (reg >> 8 & 1) + (reg >> 11 & 1));
        const uint32_t bit = (reg >> 11 ^ reg >> 10 ^ reg >> 7 ^ reg >> 5) & 1;
        reg = (reg << 1 | bit) & 0xFFF;
    }
}

void cmmb_sync_prbs(uint8_t* out)
{
    uint32_t reg = 941;
    for (int i = 0; i < 1536; ++i) {
        // The top bit goes out before the shift, so the first 11 outputs are the start value from
        // its highest bit down: 0, 1, 1, 1, 0, 1, 0, 1, 1, 0, 1.
        out[i] = static_cast<uint8_t>(reg >> 10 & 1);
        const uint32_t bit = (reg >> 10 ^ reg >> 8) & 1;
        reg = (reg << 1 | bit) & 0x7FF;
    }
}

int cmmb_slot_init(cmmb_context* s)
{
    // The amplitude of one cell: dividing by sqrt(n) offsets the power gained when the unscaled
    // transform sums the bins.
    const float h = s->level / std::sqrt(static_cast<float>(s->n));
    const float l = h / std::sqrt(2.0f);
    const sigmd_cf32 scattered = {h, 0.0f};
    cmmb_fold(s->scattered_pts, &scattered, 1);
    const sigmd_cf32 pilot[2] = {{l, l}, {-l, -l}};
    cmmb_fold(s->pilot_pts, pilot, 2);
    const sigmd_cf32 qpsk[4] = {{l, l}, {l, -l}, {-l, l}, {-l, -l}};
    cmmb_fold(s->qpsk_pts, qpsk, 4);
    sigmd_cf32 qam16[16];
    // Levels 1 and 3 average a power of 5 per axis, 10 in total, so this gives 16QAM the mean
    // power of the other points.
    const float q = h / std::sqrt(10.0f);
    for (int v = 0; v < 16; ++v)
        qam16[v] = {q * cmmb_qam16_level(v >> 1 & 1, v >> 3 & 1), q * cmmb_qam16_level(v & 1, v >> 2 & 1)};
    cmmb_fold(s->qam16_pts, qam16, 16);

    cmmb_sync_prbs(s->sync_bits);
    // One run covers the 53 symbols of a slot, so the sequence continues from symbol to symbol and
    // starts again with the next slot.
    const int seq = CMMB_SYMBOLS * s->used;
    for (int mode = 0; mode < 8; ++mode) {
        s->scrambling[mode].reset(static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(seq))));
        if (!s->scrambling[mode])
            return -1;
        cmmb_scrambler_sequence(s->scrambling[mode].get(), seq, kCmmbScrambleStart[mode]);
    }

    const bool wide = s->bandwidth_mode == 1;
    const uint16_t* continual = wide ? s->tables.continual_8mhz : s->tables.continual_2mhz;
    const int nc = wide ? CMMB_CONTINUAL_8MHZ : CMMB_CONTINUAL_2MHZ;
    const int half = wide ? 192 : 39;
    for (int parity = 0; parity < 2; ++parity) {
        uint8_t* type = s->cell_type[parity];
        std::memset(type, 0, sizeof(s->cell_type[parity]));
        for (int i = 0; i < nc; ++i) {
            if (continual[i] >= s->used)
                return -1;
            type[continual[i]] = 1;
        }
        // Scattered pilots sit 8 cells apart and move by 4 in odd symbols. The upper half starts
        // at offset 3 instead of 1; the last cell at 8 MHz is 4 + 3 + 8 x 383 = 3071, inside 3076.
        for (int i = 0; i < 2 * half; ++i)
            type[4 * parity + (i < half ? 1 : 3) + 8 * i] = 2;
        int data = 0;
        for (int c = 0; c < s->used; ++c)
            data += type[c] == 0;
        // Also catches continual pilots that repeat or fall on scattered ones. At 8 MHz, 3076 -
        // 384 scattered - 2610 data leaves exactly 82 distinct continual cells.
        if (data != s->data_cells)
            return -1;
    }
    // Information pilots are written over finished cells, so they must lie on continual pilots in
    // both parities or they would destroy data.
    const uint16_t* info = wide ? s->tables.info_8mhz : s->tables.info_2mhz;
    for (int i = 0; i < (wide ? 64 : 16); ++i)
        if (info[i] >= s->used || s->cell_type[0][info[i]] != 1 || s->cell_type[1][info[i]] != 1)
            return -1;

    s->cells.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(s->used))));
    s->bins.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * static_cast<size_t>(s->n))));
    s->time.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(s->n))));
    // 8 bytes hold one complex float sample, the larger output format, and the data symbol is the
    // longest one with its guard.
    s->sample_out.reset(static_cast<uint8_t*>(sigmd_malloc(8 * static_cast<size_t>(s->n + s->guard + s->window))));
    return s->cells && s->bins && s->time && s->sample_out ? 0 : -1;
}

void cmmb_emit_slot(cmmb_context* s, const cmmb_mf_config* c, int slot, const uint8_t* planes, uint16_t word)
{
    const bool wide = s->bandwidth_mode == 1;
    sigmd_cf32* bins = s->bins.get();
    sigmd_cf32* time = s->time.get();

    // Transmitter identification.
    {
        const int idx = slot & 1 ? s->txid_local : s->txid_area;
        const int row_bytes = wide ? 24 : 5;
        const uint8_t* row = (wide ? s->tables.txid_8mhz : s->tables.txid_2mhz) + idx * row_bytes;
        const float a = s->level / std::sqrt(static_cast<float>(s->txid_n));
        std::memset(bins, 0, sizeof(sigmd_cf32) * static_cast<size_t>(s->txid_n));
        // Bin 0 stays empty. At 8 MHz row bits 1..95 go to bins 1..95 and 96..191 to 160..255; at
        // 2 MHz bits 3..20 go to bins 1..18 and 21..39 to 45..63.
        const int first = wide ? 1 : 3, split = wide ? 96 : 21, bits = wide ? 192 : 40;
        for (int k = first; k < bits; ++k) {
            const int bin = wide ? (k < split ? k : k + 64) : (k < split ? k - 2 : k + 24);
            bins[bin] = {row[k / 8] >> (7 - k % 8) & 1 ? -a : a, 0.0f};
        }
        cmmb_transform(s->fft_txid.get(), time, bins);
        cmmb_output_symbol(s, time, s->txid_n, s->txid_guard);
    }

    // Synchronisation: the symbol twice.
    {
        const int n = s->sync_n;
        const float a = s->level / std::sqrt(static_cast<float>(n));
        std::memset(bins, 0, sizeof(sigmd_cf32) * static_cast<size_t>(n));
        // One sequence bit, number low, is passed over between the halves: at 8 MHz bits 0..766
        // fill bins 1..767 and bits 768..1535 fill bins 1280..2047.
        const int low = wide ? 767 : 156, skip = low, high_start = wide ? 1280 : 355;
        for (int k = 0; k < low; ++k)
            bins[1 + k] = {s->sync_bits[k] ? -a : a, 0.0f};
        for (int b = high_start; b < n; ++b) {
            const int k = skip + 1 + (b - high_start);
            bins[b] = {s->sync_bits[k] ? -a : a, 0.0f};
        }
        cmmb_transform(s->fft_sync.get(), time, bins);
        // Two copies of sync_n samples fill the time buffer exactly, since sync_n is half of n.
        std::memcpy(time + n, time, sizeof(sigmd_cf32) * static_cast<size_t>(n));
        cmmb_output_symbol(s, time, 2 * n, 0);
    }

    // Data symbols.
    const int plane_bits = s->codewords * CMMB_CODEWORD;
    // BPSK shares the pilot points: bit 0 is (l, l) and bit 1 is (-l, -l).
    const sigmd_cf32* table = c->modulation == 0 ? s->pilot_pts : c->modulation == 1 ? s->qpsk_pts : s->qam16_pts;
    const uint16_t* info = wide ? s->tables.info_8mhz : s->tables.info_2mhz;
    const int group = wide ? 4 : 1;
    const int half = s->used / 2;
    for (int m = 0; m < CMMB_SYMBOLS; ++m) {
        const uint8_t* r = s->scrambling[c->scrambling & 7].get() + m * s->used;
        const uint8_t* type = s->cell_type[m & 1];
        // The last symbol runs short: at 8 MHz 138240 - 52 x 2610 = 2520 bits remain for 2610
        // cells, and the final 90 are sent as zero.
        const int left = plane_bits - s->data_cells * m;
        const int count = left < s->data_cells ? left : s->data_cells;
        const uint8_t* p0 = planes + s->data_cells * m;
        int d = 0;
        for (int cell = 0; cell < s->used; ++cell) {
            const int rc = r[cell];
            switch (type[cell]) {
            case 1: s->cells[cell] = s->pilot_pts[rc]; break;
            case 2: s->cells[cell] = s->scattered_pts[rc]; break;
            default:
                if (d < count) {
                    // Planes hold one bit per byte, and plane 0 supplies the lowest bit of the
                    // point number. The same offset is read in each plane the modulation uses.
                    int v = p0[d];
                    if (c->modulation >= 1)
                        v |= p0[plane_bits + d] << 1;
                    if (c->modulation == 2)
                        v |= p0[2 * plane_bits + d] << 2 | p0[3 * plane_bits + d] << 3;
                    s->cells[cell] = table[4 * v + rc];
                } else {
                    s->cells[cell] = {0.0f, 0.0f};
                }
                ++d;
            }
        }
        // Runs after the cell loop because that loop wrote these cells as plain continual pilots.
        // The word goes out highest bit first in every data symbol, each bit on four cells at 8
        // MHz and one at 2 MHz.
        for (int g = 0; g < 16; ++g) {
            const int bit = word >> (15 - g) & 1;
            for (int j = 0; j < group; ++j) {
                const int cell = info[group * g + j];
                s->cells[cell] = s->pilot_pts[4 * bit + r[cell]];
            }
        }
        std::memset(bins, 0, sizeof(sigmd_cf32) * static_cast<size_t>(s->n));
        // The first half of the cells takes the positive frequencies from bin 1, the second half
        // the negative ones at the top, leaving bin 0 empty: bins 1..1538 and 2558..4095 at 8 MHz.
        std::memcpy(bins + 1, s->cells.get(), sizeof(sigmd_cf32) * static_cast<size_t>(half));
        std::memcpy(bins + s->n - half, s->cells.get() + half, sizeof(sigmd_cf32) * static_cast<size_t>(s->used - half));
        cmmb_transform(s->fft.get(), time, bins);
        cmmb_output_symbol(s, time, s->n, s->guard);
    }
}
