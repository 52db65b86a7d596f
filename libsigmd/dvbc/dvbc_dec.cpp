/*
 * Turns complex QAM samples into transport packets. The generic write entry passes samples to the
 * receiver core, which hands symbols back to dvbc_symbol_sink; that demaps them to codes, packs
 * the codes into bytes and feeds the outer decoder, whose packets reach the user's write callback.
 * The sink keeps its last quadrant, partial byte group and lock bookkeeping in the instance, so
 * the symbol stream may be cut into blocks at any point. dvbc_open builds the core and the outer
 * decoder together, and the query function copies the statistics of both.
 */
#include "dvbc/dvbc_dec.h"

#include <cmath>
#include <cstring>

#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "demod/sigmd_plot.h"
#include "dvbc/dvbc_map.h"
#include "fec/dvb_outer_dec.h"
#include "qam/qam_rx.h"

namespace {

// About 73 ms at the default 6.89 Msymbol/s (500000 / 6890000).
constexpr int kNoLockSymbols = 500000;

struct DvbcDemod {
    qam_demod_head head;  // first: the generic entry points read it
    int32_t constellation;
    int32_t spectral_inversion;
    int32_t symbol_rate;
    // Factors that bring the core's symbols onto the odd-level grid of dvbc_map.h; scale_im is
    // negative for an inverted spectrum.
    float scale_re, scale_im;
    int32_t previous;  // quadrant
    int32_t group;     // symbols per byte group
    int32_t fill;
    // Codes of the unfinished group, newest in the low bits. The largest group, 8 symbols of 7
    // bits, takes 56 of the 64 bits.
    uint64_t bits;
    dvb_outer_dec* outer;
    int32_t rate_reported;
    int32_t unlocked_symbols;
};

void dvbc_default_params(void* params)
{
    auto* p = static_cast<dvbc_demod_params*>(params);
    p->h.threads = 1;
    p->h.sample_rate = 9186667.0f;
    p->h.sample_format = SIGMD_SAMPLE_CF32;
    p->symbol_rate = 6890000;
    p->roll_off = 0.15f;
    p->constellation = 2;
    p->spectral_inversion = 0;
}

void dvbc_packet_sink(void* opaque, const uint8_t* packet, int length, int error)
{
    auto* s = static_cast<DvbcDemod*>(opaque);
    if (s->head.write_cb)
        s->head.write_cb(s->head.opaque, 0, packet, length, error, nullptr);
}

int dvbc_symbol_sink(void* opaque, const sigmd_cf32* symbols, int n)
{
    auto* s = static_cast<DvbcDemod*>(opaque);
    const int bits = dvbc_grids[s->constellation].bits;
    // 64-QAM: 4 symbols of 6 bits make 3 bytes; 128-QAM: 8 of 7 bits make 7.
    const int count = s->group * bits / 8;  // bytes per group
    uint8_t codes[256];
    uint8_t bytes[256];  // at most 8 bits per symbol
    for (int done = 0; done < n;) {
        const int m = n - done < 256 ? n - done : 256;
        // The last quadrant is carried over because the first symbol of a block is decoded against
        // the last one of the block before.
        s->previous = dvbc_demap_block(s->constellation, symbols + done, m, s->scale_re, s->scale_im, s->previous, codes);
        done += m;
        int made = 0;
        for (int k = 0; k < m; ++k) {
            s->bits = s->bits << bits | codes[k];
            if (++s->fill < s->group)
                continue;
            // The first symbol of a group sits highest, so the bytes are taken from the top down.
            for (int b = 0; b < count; ++b)
                bytes[made++] = static_cast<uint8_t>(s->bits >> (8 * (count - 1 - b)));
            s->fill = 0;
            s->bits = 0;
        }
        dvb_outer_dec_write_bytes(s->outer, bytes, made);
    }
    // Lock is looked at once per call, after all n symbols have gone through the outer decoder.
    if (dvb_outer_dec_is_locked(s->outer)) {
        s->unlocked_symbols = 0;
        if (!s->rate_reported) {
            s->rate_reported = 1;
            // Bytes per second of 188-byte packets: bits per symbol are constellation + 4, so this
            // is bits x 188 / 204 / 8 times the symbol rate. 64-QAM at 6.89 Msymbol/s gives 1128 /
            // 1632 x 6890000, about 4.76 million.
            if (s->head.rate_cb)
                s->head.rate_cb(s->head.opaque, 0, (188.0 * s->constellation + 752.0) / 1632.0 * s->symbol_rate);
        }
        return 0;
    }
    // Counts whole calls that end unlocked. A loss of lock shorter than the limit leaves
    // rate_reported set, so the rate is reported again only after a full timeout.
    s->unlocked_symbols += n;
    if (s->unlocked_symbols < kNoLockSymbols)
        return 0;
    s->unlocked_symbols = 0;
    s->rate_reported = 0;
    return 1;
}

void dvbc_close(sigmd_demod_instance* s1)
{
    auto* s = reinterpret_cast<DvbcDemod*>(s1);
    // The core goes first because it holds the sink that writes into the outer decoder. dvbc_open
    // also comes here with a half-built instance, hence the test of outer.
    qam_rx_end(s->head.core);
    if (s->outer)
        dvb_outer_dec_end(s->outer);
    sigmd_free(s);
}

sigmd_demod_instance* dvbc_open(const sigmd_demod_class* dc, void* params)
{
    const auto* p = static_cast<const dvbc_demod_params*>(params);
    if (p->h.sample_format != SIGMD_SAMPLE_CS16 && p->h.sample_format != SIGMD_SAMPLE_CF32)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_format", "sample format %d: complex only (1 or 2)",
                               p->h.sample_format);
    // Must precede the table lookups below, which index dvbc_grids with this value.
    if (p->constellation < 0 || p->constellation >= DVBC_CONSTELLATIONS)
        return sigmd_fail_null(SIGMD_E_PARAM, "constellation", "constellation %d: 0..4 (16- .. 256-QAM)",
                               p->constellation);
    auto* s = static_cast<DvbcDemod*>(qam_demod_alloc(sizeof(DvbcDemod), dc, &p->h));
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C receiver");
    s->constellation = p->constellation;
    s->spectral_inversion = p->spectral_inversion != 0;
    s->symbol_rate = p->symbol_rate;
    const float root = std::sqrt(static_cast<float>(dvbc_grids[p->constellation].energy));
    s->scale_re = root;
    // A negated quadrature part mirrors the spectrum back before quadrants are decided; otherwise
    // the quadrant changes would run the wrong way round.
    s->scale_im = s->spectral_inversion ? -root : root;
    s->group = dvbc_grids[p->constellation].group;
    const qam_rx_config config{p->h.sample_format == SIGMD_SAMPLE_CS16,
                               p->h.sample_rate,
                               p->symbol_rate,
                               p->roll_off,
                               p->constellation + 1,
                               dvbc_symbol_sink,
                               s,
                               p->h.plot_cb,
                               p->h.opaque};
    s->head.core = qam_rx_init(&config);
    s->outer = dvb_outer_dec_init(0, s, dvbc_packet_sink, -1);
    if (!s->head.core || !s->outer) {
        if (s->head.core)  // else the core said why
            sigmd_fail(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C outer decoder");
        dvbc_close(&s->head.base);
        return nullptr;
    }
    return &s->head.base;
}

const sigmd_demod_class dvbc_class = {
    sizeof(dvbc_demod_params), dvbc_default_params, dvbc_open,      qam_demod_write,      nullptr, dvbc_close,
    qam_rx_nop,                nullptr,             nullptr,        qam_demod_plot_open, qam_demod_plot_close,
};

} // namespace

const sigmd_demod_class* const dvbc_demodulator = &dvbc_class;

void dvbc_demod_get_info(sigmd_demod_instance* s1, dvbc_demod_info* info)
{
    sigmd_assert(s1->dc == dvbc_demodulator);
    auto* s = reinterpret_cast<DvbcDemod*>(s1);
    // Leaves the MER and offset fields at 0 when the lock test below skips them.
    std::memset(info, 0, sizeof *info);
    dvb_outer_stats st;
    dvb_outer_dec_get_stats(s->outer, &st, nullptr);
    info->locked = st.locked;
    info->search_bytes = dvb_outer_count(st.search_bytes);
    info->packets = dvb_outer_count(st.packets);
    info->rs_uncorrectable = dvb_outer_count(st.rs_uncorrectable);
    info->rs_corrected_bytes = dvb_outer_count(st.rs_corrected_bytes);
    info->rs_corrected_bits = dvb_outer_count(st.rs_corrected_bits);
    if (st.locked == 1) {
        qam_rx_stats q;
        qam_rx_get_stats(s->head.core, &q);
        info->mer_db = q.mer_db;
        info->mer_valid = q.mer_valid;
        info->freq_offset_hz = q.freq_offset_hz;
        info->rate_offset = q.rate_offset;
    }
}
