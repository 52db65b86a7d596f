/*
 * Builds a weak spread-spectrum signal and adds it to the caller's samples. Setup derives the
 * rates, level and filter gains from the symbol rate, fills the fixed sequences and builds the
 * first message. After that samples are pulled on demand: cid_gen_add asks next_run for a run,
 * next_run refills from cid_next_block one message bit at a time, and cid_next_block builds a new
 * message once the current one has been repeated. The positions and phases live in cid_gen, so the
 * signal continues seamlessly however the caller splits its buffers.
 */
#include "dvbs2/cid_gen.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/utils.h"
#include "dsp/cic.h"
#include "dsp/filter.h"
#include "dsp/resampler.h"
#include "fec/bch.h"
#include "fec/crc.h"

namespace {

// BCH(127, 85), t = 6, shortened to (111, 69): the product of the six degree-7
// factors, bit k the coefficient of x^k.
constexpr uint32_t kGenerator[2] = {0xBE5AF377u, 0x7B2u};
constexpr int kParityBits = 42;
constexpr int kCicStages = 4;
// Cancels out of the level: the chip filter multiplies by it and the CIC gain divides by it.
constexpr float kCicReference = 16000.0f;
constexpr double kShiftHz = 220.0;

void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void build_sequences(cid_gen* g)
{
    // Starts behind the 22-bit sync word, which therefore goes out unscrambled.
    int pos = 22;
    uint32_t r = 65;
    for (int i = 0; i < CID_MESSAGE_BITS - 22; ++i) {
        const uint32_t u = ((r >> 8) ^ (r >> 4)) & 1;
        put_bits(g->scrambling, &pos, 1, u);
        r = ((r << 1) | u) & 0x1FF;
    }
    uint32_t s = 10312;
    // One period of chips serves every message bit, so the register is not carried on from bit to
    // bit.
    for (int k = 0; k < CID_CHIPS; ++k) {
        g->chips[k] = static_cast<uint8_t>((s >> 14) & 1);
        s = ((s << 1) | (((s >> 13) ^ (s >> 14)) & 1)) & 0x7FFF;
    }
}

void set_timing(cid_gen* g, const cid_gen_config* c)
{
    const int32_t r = c->symbol_rate;
    g->symbol_rate = r;
    g->int16_output = c->int16_output;
    g->chip_rate = r <= 511999 ? 112000 : 224000;
    g->level_db = r <= 2047999 ? -27.5f : r < 4096000 ? -24.5f : r < 8192000 ? -21.5f : r < 16384000 ? -18.5f : -17.5f;
    // The chips fill only chip_rate / r of the carrier's bandwidth, and scaling by the root of
    // that share makes level_db a ratio of power densities. At 27.5 MBd: 0.1334 * 0.0903, about
    // 0.012 of the reference level.
    g->amplitude = static_cast<float>(std::pow(10.0, g->level_db / 20.0) * c->level *
                                      std::sqrt(static_cast<double>(g->chip_rate) / r));
    // Leaves the chip filter at roughly two samples per chip and the CIC the rest. At 27.5 MBd o
    // is 61 and rate_factor 0.497; below 1.344 MBd at the higher chip rate o is under 3 and the
    // chip filter does it all.
    const int32_t o = r / (2 * g->chip_rate);
    g->cic_ratio = o < 3 ? 1 : o;
    g->rate_factor = static_cast<float>(static_cast<double>(g->chip_rate) * g->cic_ratio / r);
    g->phase_step = static_cast<float>(2 * M_PI * kShiftHz / g->chip_rate);
}

// RMS gain of the CIC interpolator over the chip spectrum (raised cosine of
// roll-off 0.35 at the chip rate): its passband droop would otherwise lower the level
// by about 1.2 dB.
double cic_droop(const cid_gen* g)
{
    const double c = g->chip_rate, in_rate = static_cast<double>(g->symbol_rate) / g->cic_ratio;
    const double edge0 = 0.65 * c / 2, edge1 = 1.35 * c / 2;
    double num = 0, den = 0;
    for (int i = 0; i < 1000; ++i) {
        // Midpoints keep f off zero, where the sine ratio below would be 0/0.
        const double f = (i + 0.5) * edge1 / 1000;
        const double rc = f <= edge0 ? 1.0 : 0.5 * (1 + std::cos(M_PI * (f - edge0) / (edge1 - edge0)));
        const double x = M_PI * f / in_rate;
        const double h = std::sin(x) / (g->cic_ratio * std::sin(x / g->cic_ratio));
        num += rc * std::pow(h, 2 * kCicStages);
        den += rc;
    }
    return std::sqrt(num / den);
}

} // namespace

uint8_t cid_id_crc8(uint32_t word1, uint32_t word2)
{
    dvbs2_crc8_once();
    uint8_t b[8];
    put_be32(b, word1);
    put_be32(b + 4, word2);
    return dvbs2_crc8_engine ? static_cast<uint8_t>(crc_calc(dvbs2_crc8_engine, b, 8, 0xFF)) : 0;
}

cid_gen* cid_gen_init(const dvbs2_cid_params* cid, const cid_gen_config* config)
{
    if (cid->entry_count < 1 || cid->entry_count > 32 || config->symbol_rate <= 0)
        return nullptr;
    dvbs2_crc8_once();
    if (!dvbs2_crc8_engine)
        return nullptr;
    sigmd::Made<cid_gen> owner(sigmd::Make<cid_gen>());
    cid_gen* g = owner.get();
    if (!g)
        return nullptr;
    g->bch.reset(bch_enc_init(kGenerator, kParityBits));
    build_sequences(g);
    g->cid = *cid;
    // Needed before the filters and buffers, which are sized and scaled from its results.
    set_timing(g, config);
    // The chip filter takes at most 128 chips per output sample.
    if (!(g->rate_factor < 128.0f))
        return nullptr;
    const bool cic = g->cic_ratio >= 2;
    g->filter.reset(interp_filter_create(FIR_TYPE_RRC, 0.5f, 0.35f, kaiser_beta(57.64f),
                                         cic ? kCicReference : g->amplitude, 10));
    g->chip_block.reset(static_cast<sigmd_cf32*>(sigmd_malloc(CID_CHIPS * sizeof(sigmd_cf32))));
    // Samples one message bit yields, plus a margin for the filter's fractional position: 4096 /
    // 0.497 + 32 gives 8275 at 27.5 MBd.
    const int block_cap = static_cast<int>(static_cast<float>(CID_CHIPS) / g->rate_factor) + 32;
    g->block.reset(static_cast<sigmd_cf32*>(sigmd_malloc(block_cap * sizeof(sigmd_cf32))));
    bool ok = g->bch && g->filter && g->chip_block && g->block;
    if (ok && cic) {
        g->cic.reset(cic_interp_init(g->cic_ratio, kCicStages,
                                     static_cast<float>(g->amplitude / kCicReference / cic_droop(g))));
        // About 2048 output samples per call (33 * 61 = 2013); the lower bound of 1 keeps ratios
        // above 2048 from giving an empty block.
        g->cic_block = std::max(1, 2048 / g->cic_ratio);
        g->cic_out.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * g->cic_block * g->cic_ratio)));
        ok = g->cic && g->cic_out;
    }
    if (!ok)
        return nullptr;
    g->phase[0] = 1.0f;
    g->phase[1] = 0.0f;
    cid_build_message(g, g->message);
    return owner.release();
}

void cid_gen_end(cid_gen* g)
{
    sigmd::Destroy(g);
}

void cid_build_codeword(cid_gen* g, uint8_t out[CID_CODEWORD_BYTES], uint32_t word, int type, uint32_t value)
{
    std::memset(out, 0, CID_CODEWORD_BYTES);
    put_be32(out, word);
    // Packs 5 type bits and 24 value bits behind the word, ending at bit 61. Type 3 with value
    // 0x123456 gives 18 91 A2 B0, whose low three bits are left for the CRC.
    out[4] = static_cast<uint8_t>(((type & 0x1F) << 3) | ((value >> 21) & 7));
    out[5] = static_cast<uint8_t>(value >> 13);
    out[6] = static_cast<uint8_t>(value >> 5);
    out[7] = static_cast<uint8_t>(value << 3);
    int pos = 61;
    put_bits(out, &pos, 8, crc_calc_bits(dvbs2_crc8_engine, out, 61, 0xFF));
    uint8_t parity[(kParityBits + 7) / 8];
    // The parity covers the CRC too (61 + 8 = 69 bits), so the CRC has to be in place first.
    bch_encode(g->bch.get(), parity, out, 69);
    bit_copy(out, parity, 69, 0, kParityBits);
}

void cid_build_message(cid_gen* g, uint8_t out[CID_MESSAGE_BYTES])
{
    std::memset(out, 0, CID_MESSAGE_BYTES);
    int pos = 0;
    // Toggle 0 gives the complement of the sync pattern, toggle 1 the pattern itself, so
    // successive messages alternate.
    put_bits(out, &pos, 22, ((static_cast<uint32_t>(g->toggle) - 1) & 0x3FFFFF) ^ 0x2B8EB8);
    g->toggle ^= 1;
    const int n = g->cid.entry_count;
    // Wraps to entry 0 when the list runs out: three entries go out as 0,1 then 2,0 then 0,1
    // again, and a single entry fills both codewords.
    const int e = g->entry, e1 = e + 1 >= n ? 0 : e + 1;
    uint8_t cw[CID_CODEWORD_BYTES];
    cid_build_codeword(g, cw, g->cid.id_word0, g->cid.entries[e].type, g->cid.entries[e].value);
    bit_copy(out, cw, 22, 0, CID_CODEWORD_BITS);
    cid_build_codeword(g, cw, g->cid.id_word1, g->cid.entries[e1].type, g->cid.entries[e1].value);
    bit_copy(out, cw, 22 + CID_CODEWORD_BITS, 0, CID_CODEWORD_BITS);
    for (int i = 0; i < CID_MESSAGE_BYTES; ++i)
        out[i] ^= g->scrambling[i];
    g->entry = e + 2 >= n ? 0 : e + 2;
}

int cid_next_block(cid_gen* g, sigmd_cf32* out)
{
    int pos = g->bit_index;
    // Differential encoding: a 1 bit inverts the polarity of the whole chip sequence, a 0 bit
    // keeps it.
    g->state ^= static_cast<int32_t>(get_bits(g->message, &pos, 1));
    for (int k = 0; k < CID_CHIPS; ++k)
        g->chip_block[k] = {1.0f - 2.0f * static_cast<float>(g->state ^ g->chips[k]), 0.0f};
    // The phase is carried in g->phase, so the offset carrier does not jump between bits.
    vec_freq_shift(&g->chip_block[0].re, &g->chip_block[0].re, CID_CHIPS, g->phase_step, g->phase);
    const int n = interp_filter_write_rate(g->filter.get(), out, g->chip_block.get(), CID_CHIPS, g->rate_factor, 0);
    // The bit position advances even when the filter fails, so a failed block is skipped and not
    // retried.
    if (++g->bit_index == CID_MESSAGE_BITS) {
        g->bit_index = 0;
        if (++g->repeat == 4) {
            g->repeat = 0;
            cid_build_message(g, g->message);
        }
    }
    return n < 0 ? 0 : n;
}

namespace {

// Next run of at most want samples of the signal at the symbol rate.
const sigmd_cf32* next_run(cid_gen* g, int want, int* got)
{
    // A loop, since a block may come back empty. Refilling here is harmless while CIC output is
    // still unread, as that sits in its own buffer.
    while (g->block_pos == g->block_len) {
        g->block_len = cid_next_block(g, g->block.get());
        g->block_pos = 0;
    }
    if (!g->cic) {
        *got = std::min(want, g->block_len - g->block_pos);
        const sigmd_cf32* p = g->block.get() + g->block_pos;
        g->block_pos += *got;
        return p;
    }
    if (g->cic_pos == g->cic_len) {
        const int in = std::min(g->cic_block, g->block_len - g->block_pos);
        g->cic_len = cic_interp_process(g->cic.get(), g->cic_out.get(), g->block.get() + g->block_pos, in);
        g->block_pos += in;
        g->cic_pos = 0;
    }
    *got = std::min(want, g->cic_len - g->cic_pos);
    const sigmd_cf32* p = g->cic_out.get() + g->cic_pos;
    g->cic_pos += *got;
    return p;
}

} // namespace

void cid_gen_add(cid_gen* g, void* samples, int count)
{
    int done = 0;
    // Runs are shorter than the request at buffer ends, so it keeps pulling until count complex
    // samples, two values each, are added.
    while (done < count) {
        int n = 0;
        const sigmd_cf32* run = next_run(g, count - done, &n);
        if (g->int16_output) {
            s16_add_float_sat(static_cast<int16_t*>(samples) + 2 * done, n, &run->re);
        } else {
            float* dst = static_cast<float*>(samples) + 2 * done;
            vec_add_f32(dst, 2 * n, dst, &run->re);
        }
        done += n;
    }
}
