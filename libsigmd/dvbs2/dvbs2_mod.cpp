#include "dvbs2/dvbs2_mod.h"

#include "core/sigmd_format.h"
#include "dvbs2/dvbs2_tables.h"

namespace {

const dvbs2_mod_params* params_of(const void* p)
{
    return static_cast<const dvbs2_mod_params*>(p);
}

bool index_format(int format)
{
    return format == SIGMD_FMT_SYM4 || format == SIGMD_FMT_BYTES;
}

} // namespace

void dvbs2_mod_default_params(void* params)
{
    auto* p = static_cast<dvbs2_mod_params*>(params);
    p->h.input_format = SIGMD_FMT_TS188;
    p->h.output_format = SIGMD_FMT_SYM4;
    p->h.level = 1.0f;
    p->h.shaping = 0;
    p->symbol_rate = 27500000;
    p->modcod = 6;
    p->rolloff = 2;
    p->cid.entry_count = 1;
    p->cid.entries[0] = {0, 1};
}

int dvbs2_mod_get_sample_rate(frac64* out, const void* params)
{
    const dvbs2_mod_params* p = params_of(params);
    *out = p->h.shaping ? frac64{int64_t(p->symbol_rate) * 4, 3} : frac64{p->symbol_rate, 1};
    frac64_reduce(out);
    return 0;
}

int dvbs2_mod_get_symbol_rate(frac64* out, const void* params)
{
    *out = {params_of(params)->symbol_rate, 1};
    return 0;
}

int dvbs2_mod_get_stream_ratio(frac64* out, int stream, const void* params)
{
    const dvbs2_mod_params* p = params_of(params);
    if (stream != 0)
        return -1;
    int symbols = 0;
    const int bytes = p->input_mode == 0 ? dvbs2_modcod_bbframe_bytes(&symbols, p->modcod, p->pilots, p->extended_plh)
                                         : 0;
    // Dummy or invalid frames carry no data: the rate is the placeholder then.
    if (bytes <= 10) {
        *out = {4, 1};
        return 0;
    }
    int64_t num = symbols, den = bytes - 10;
    if (p->h.input_format == SIGMD_FMT_TS204) {
        num *= 188;
        den *= 204;
    }
    if (p->h.shaping) {
        num *= 4;
        den *= 3;
    }
    *out = {num, den};
    frac64_reduce(out);
    return 0;
}

int dvbs2_mod_get_stream_count(const void* params)
{
    return params_of(params)->input_mode == 3 ? 0 : 1;
}

void dvbs2_mod_get_ofdm_params(const void* params, ofdm_params* out)
{
    out->bw_ratio = params_of(params)->h.shaping ? 0.75f : 1.0f;
}

bool dvbs2_modcod_sendable(int number, int output_format)
{
    if (number <= 0 || number > 132 || number == 129)
        return false;
    const dvbs2_modcod_row& r = dvbs2_modcod_table[number];
    if (r.type == DVBS2_TYPE_INVALID)
        return false;
    if (!index_format(output_format) || r.type == DVBS2_TYPE_QPSK || r.type >= DVBS2_TYPE_BPSK)
        return true;
    if (r.type == DVBS2_TYPE_8)
        return r.variant == 0;
    if (output_format == SIGMD_FMT_SYM4)
        return false;
    return (r.type == DVBS2_TYPE_16APSK && r.variant <= 5) || (r.type == DVBS2_TYPE_32APSK && r.variant <= 4);
}

bool dvbs2_mod_params_valid(const dvbs2_mod_params* p)
{
    const int format = p->h.output_format;
    const bool iq = format == SIGMD_FMT_CS16 || format == SIGMD_FMT_CF32;
    if (static_cast<uint32_t>(p->input_mode) > 3 || (p->cid_enable && !iq) ||
        (p->h.shaping && format != SIGMD_FMT_CF32))
        return false;
    if (!iq && !index_format(format))
        return false;
    if (static_cast<uint32_t>(p->rolloff) > 5)
        return false;
    return (p->input_mode != 0 && p->input_mode != 3) || dvbs2_modcod_sendable(p->modcod, format);
}
