/*
 * Codes transport packets into cable QAM symbol bytes. dvbc_mod_write passes input to the packet
 * writer, which calls code_packet; there the outer encoder makes 204 bytes, and these are cut into
 * symbols, coded differentially and looked up in a table built at open. The quadrant and the bytes
 * short of a whole symbol group stay in the instance from packet to packet. The rate, ratio and
 * shaping functions work from the parameter block alone, without an instance.
 */
#include "dvbc/dvbc_mod.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "dvbc/dvbc_map.h"
#include "fec/dvb_outer.h"
#include "stream/ts_writer.h"

namespace {

// The largest group is 7 bytes (128-QAM), so at most 6 bytes are ever left over.
constexpr int kCarry = 7;
constexpr int kMaxSymbols = (kCarry + 204) * 8 / 4;  // a packet and the carried-over bytes, 16-QAM

struct DvbcMod {
    int32_t constellation;
    int32_t bits;
    void* opaque;
    sigmd_mod_write_cb output_cb;
    sigmd::COwned<ts_writer, &ts_writer_end> writer;
    sigmd::COwned<dvb_outer_enc, &dvb_outer_enc_end> outer;
    uint8_t table[256];
    int32_t quadrant;
    int32_t group;  // symbols of a whole number of bytes
    uint8_t carry[kCarry];  // bytes short of a group, mapped with the next packet
    int32_t carry_len;
    uint8_t symbols[kMaxSymbols];
};

const dvbc_mod_params* dvbc_mod_params_of(const void* p)
{
    return static_cast<const dvbc_mod_params*>(p);
}

// The first field out of range, in the last error.
int check_params(const dvbc_mod_params* p)
{
    if (p->qam_mode < 0 || p->qam_mode >= DVBC_CONSTELLATIONS)
        return sigmd_fail(SIGMD_E_PARAM, "qam_mode", "qam_mode %d: 0..4 (16- .. 256-QAM)", p->qam_mode);
    if (p->symbol_rate <= 0)
        return sigmd_fail(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 1 or more", p->symbol_rate);
    // Written as a negated range test so that NaN is refused as well.
    if (!(p->roll_off >= 0.0f && p->roll_off <= 1.0f))
        return sigmd_fail(SIGMD_E_PARAM, "roll_off", "roll-off %g: 0..1", static_cast<double>(p->roll_off));
    return 0;
}

void dvbc_mod_default_params(void* params)
{
    auto* p = static_cast<dvbc_mod_params*>(params);
    p->h.input_format = SIGMD_FMT_TS188;
    p->h.output_format = SIGMD_FMT_CF32;
    p->h.level = 1.0f;
    p->qam_mode = 2;
    p->spectral_inversion = 0;
    p->symbol_rate = 6890000;
    p->roll_off = 0.15f;
}

// Called by the packet writer; the output callback runs inside this call, once per packet, with
// one byte per symbol.
int code_packet(void* opaque, int, const uint8_t* packet)
{
    auto* s = static_cast<DvbcMod*>(opaque);
    uint8_t bytes[kCarry + 204];
    std::memcpy(bytes, s->carry, static_cast<size_t>(s->carry_len));
    // The new bytes go right behind the carried ones, so groups run on across packet borders.
    dvb_outer_enc_packet(s->outer.get(), bytes + s->carry_len, packet);
    const int total = s->carry_len + 204, bits = s->bits, shift = bits - 2;
    // Rounds down to whole groups. The first 128-QAM packet has 204 bytes: 29 groups of 7 take 203
    // and give 232 symbols, and 1 byte is carried. In 64-QAM 204 divides by 3, so nothing is.
    const int group_bytes = bits * s->group / 8, groups = total / group_bytes;
    const uint32_t mask = (1u << bits) - 1, low = (1u << shift) - 1;
    int n = 0;
    for (int g = 0; g < groups; ++g) {
        uint64_t v = 0;
        for (int b = 0; b < group_bytes; ++b)
            v = v << 8 | bytes[g * group_bytes + b];
        // First symbol from the top bits, matching the receiver's packing. With 64-QAM, code
        // 100101 from quadrant 0 has top bits 2, which step to quadrant 1, and low bits 5, so
        // entry 21 is sent.
        for (int t = s->group - 1; t >= 0; --t) {
            const auto sym = static_cast<uint32_t>(v >> (t * bits)) & mask;
            s->quadrant = dvbc_diff_encode(s->quadrant, static_cast<int>(sym >> shift));
            s->symbols[n++] = s->table[s->quadrant << shift | (sym & low)];
        }
    }
    s->carry_len = total - groups * group_bytes;
    // The leftover has to be saved here, as bytes lives on the stack.
    std::memcpy(s->carry, bytes + groups * group_bytes, static_cast<size_t>(s->carry_len));
    // The symbols sit in the instance and are overwritten by the next packet.
    s->output_cb(s->opaque, s->symbols, n, nullptr);
    return 0;
}

void dvbc_mod_close(void* instance)
{
    sigmd::Destroy(static_cast<DvbcMod*>(instance));
}

void* dvbc_mod_open(const void* params)
{
    const dvbc_mod_params* p = dvbc_mod_params_of(params);
    if (check_params(p) < 0)
        return nullptr;
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    sigmd::Made<DvbcMod> s(sigmd::Make<DvbcMod>());
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C modulator");
    s->constellation = p->qam_mode;
    s->bits = dvbc_grids[p->qam_mode].bits;
    s->group = dvbc_grids[p->qam_mode].group;
    s->opaque = p->h.opaque;
    s->output_cb = p->h.write_cb;
    // Exchanging the components in the table makes spectral inversion free of cost per symbol.
    dvbc_build_symbol_table(p->qam_mode, p->spectral_inversion != 0, s->table);
    // The writer keeps the instance pointer for its callback, so the instance must not move while
    // the writer exists.
    s->writer.reset(ts_writer_init(p->h.input_format, code_packet, s.get(), 0));
    s->outer.reset(dvb_outer_enc_init(1));
    if (!s->writer || !s->outer)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-C coders");
    // Ownership passes to the caller, who ends it with dvbc_mod_close.
    return s.release();
}

int dvbc_mod_write(void* instance, int stream, const void* data, int length)
{
    if (stream != 0 || length < 0)
        return -1;
    return ts_writer_write(static_cast<DvbcMod*>(instance)->writer.get(), static_cast<const uint8_t*>(data), length);
}

int dvbc_mod_symbol_rate(frac64* out, const void* params)
{
    // the chain is built from this rate and the shaping before open sees the block
    const dvbc_mod_params* p = dvbc_mod_params_of(params);
    // open repeats this check, because each of the two can be the first to see a bad block.
    if (const int r = check_params(p); r < 0)
        return r;
    *out = {p->symbol_rate, 1};
    return 0;
}

int dvbc_mod_stream_ratio(frac64* out, int stream, const void* params)
{
    const dvbc_mod_params* p = dvbc_mod_params_of(params);
    if (stream != 0 || p->qam_mode < 0 || p->qam_mode >= DVBC_CONSTELLATIONS)
        return -1;
    // Symbols per input byte: a packet becomes 204 x 8 = 1632 coded bits whatever its input size.
    // 64-QAM from 188-byte packets gives 1632 / 1128 = 68 / 47, that is 272 symbols a packet.
    const int packet = p->h.input_format == SIGMD_FMT_TS204 ? 204 : 188;
    *out = {1632, static_cast<int64_t>(packet) * dvbc_grids[p->qam_mode].bits};
    frac64_reduce(out);
    return 0;
}

uint64_t dvbc_mod_skipped(void* instance, int)
{
    return ts_writer_get_count(static_cast<DvbcMod*>(instance)->writer.get());
}

void dvbc_mod_ofdm_params(const void*, ofdm_params* out)
{
    *out = {-1, -1, 1.0f};
}

void dvbc_mod_shaping(shaping* out, const void* params)
{
    const dvbc_mod_params* p = dvbc_mod_params_of(params);
    // There is no error return here, so a mode out of range falls back to 64-QAM rather than index
    // past the table. Dividing by the root of the grid energy gives unit mean power at level 1;
    // for 64-QAM the factor is 1 / 6.48.
    const int mode = p->qam_mode >= 0 && p->qam_mode < DVBC_CONSTELLATIONS ? p->qam_mode : 2;
    *out = {1, p->roll_off, p->h.level / std::sqrt(static_cast<float>(dvbc_grids[mode].energy))};
}

} // namespace

const sigmd_mod_class dvbc_modulator = {
    sizeof(dvbc_mod_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204},
    {SIGMD_FMT_SYMBOL, SIGMD_FMT_CF32, SIGMD_FMT_CS16},
    dvbc_mod_default_params,
    dvbc_mod_open,
    dvbc_mod_write,
    dvbc_mod_close,
    dvbc_mod_symbol_rate,
    dvbc_mod_stream_ratio,
    dvbc_mod_skipped,
    nullptr,
    nullptr,
    dvbc_mod_ofdm_params,
    nullptr,
    dvbc_mod_symbol_rate,
    dvbc_mod_shaping,
};
