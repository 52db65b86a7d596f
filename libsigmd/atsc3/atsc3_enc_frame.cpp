// Frame timing, bootstrap signalling values and the signalled time of the ATSC 3.0
// modulator.
#include "atsc3/atsc3_enc_internal.h"

// Expects parameters that passed check_plp_allocation and the preamble symbol count found there.
// If a fixed length is shorter than the content, needed exceeds samples and no padding is set.
void atsc3_compute_timing(atsc3_frame_timing* t, const atsc3_mod_params* p, int preamble_symbols)
{
    const int64_t fs = atsc3_sample_rate(p->bandwidth), per_ms = fs / 1000;
    int64_t f = static_cast<int64_t>(p->bootstrap_num_symb) * (192 * atsc3_bsr_coef[p->bandwidth] + 3072) +
                static_cast<int64_t>(preamble_symbols) *
                    ((8192 << p->preamble_fft_size) + atsc3_gi_samples[p->preamble_guard_interval]);
    int64_t symbols = 0;
    for (int s = 0; s < p->num_subframes; ++s) {
        const atsc3_subframe_params* sf = &p->subframes[s];
        f += static_cast<int64_t>(sf->num_ofdm_symbols) * ((8192 << sf->fft_size) + atsc3_gi_samples[sf->guard_interval]);
        symbols += sf->num_ofdm_symbols;
    }
    t->needed = f;
    t->excess = t->remainder = 0;
    if (p->frame_length_mode == 1) {
        t->samples = f;
        t->duration_ms = static_cast<double>(f) / static_cast<double>(per_ms);
    } else {
        t->duration_ms = 5.0 * p->frame_length;
        t->samples = per_ms * 5 * p->frame_length;
        if (t->samples >= f && symbols > 0) {
            // Padding is shared among the subframes' symbols: 1000 spare samples over 300 symbols
            // give 3 each and a remainder of 100.
            t->excess = static_cast<int32_t>((t->samples - f) / symbols);
            t->remainder = static_cast<int32_t>((t->samples - f) % symbols);
        }
    }
    // Counts the table entries that don't exceed the duration. The result is at most 31, which
    // fits the five bits it gets in the bootstrap.
    int code = 0;
    for (int i = 1; i < 32; ++i)
        if (atsc3_min_time_to_next_ms[i] <= t->duration_ms)
            ++code;
    t->min_time_code = code;
}

void atsc3_bootstrap_values(uint16_t* values, uint8_t* bits, const atsc3_mod_params* p, int min_time_code)
{
    for (int i = 0; i + 1 < p->bootstrap_num_symb; ++i) {
        if (p->bootstrap_custom_data_enable) {
            values[i] = p->bootstrap_custom_data[i];
            bits[i] = p->bootstrap_custom_data_len[i];
            continue;
        }
        bits[i] = 8;
        switch (i) {
        // Bit 7 is the low wake-up bit, bits 2 to 6 the time code, bits 0 and 1 the bandwidth: 1,
        // 10 and 0 give 168.
        case 0: values[i] = static_cast<uint16_t>((p->ea_wake_up & 1) << 7 | min_time_code << 2 | p->bandwidth); break;
        case 1: values[i] = static_cast<uint16_t>(((p->ea_wake_up >> 1) & 1) << 7 | atsc3_bsr_coef[p->bandwidth]); break;
        // Packs mode 1 to 5 and row 0 to 31 into 0 to 159; mode 3 with row 4 gives 22.
        case 2: values[i] = static_cast<uint16_t>(p->l1_basic_mode + 5 * atsc3_preamble_structure_index(p) - 1); break;
        default: values[i] = 0;
        }
    }
}

void atsc3_clock_init(atsc3_clock* c, uint32_t sec, uint32_t nsec)
{
    *c = {};
    c->base_sec = sec;
    c->base_nsec = nsec;
}

void atsc3_clock_frame(atsc3_clock* c, int64_t samples, int64_t fs, uint32_t* sec, uint32_t* nsec)
{
    const int64_t e = samples / fs;
    // Only the remainder below one second is scaled, which keeps the product within 64 bits.
    const int64_t n = (samples % fs) * 1000000000LL / fs;
    // Moves the base so that this frame gets exactly the pending time. With 2.75 s elapsed and
    // 100.5 s pending, the base becomes 97.75 s.
    if (c->pending) {
        c->base_sec = c->pending_sec - e;
        c->base_nsec = c->pending_nsec - n;
        if (c->base_nsec < 0) {
            c->base_nsec += 1000000000LL;
            c->base_sec -= 1;
        }
        c->pending = 0;
    }
    int64_t s = c->base_sec + e, ns = c->base_nsec + n;
    if (ns > 999999999LL) {
        ns -= 1000000000LL;
        s += 1;
    }
    *sec = static_cast<uint32_t>(s);
    *nsec = static_cast<uint32_t>(ns);
}
