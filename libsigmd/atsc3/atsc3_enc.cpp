// ATSC 3.0 modulator class: defaults and the class's small operations.
#include <cstring>

#include "atsc3/atsc3_enc_internal.h"
#include "atsc3/atsc3_tables.h"

void atsc3_enc_default_params(void* params)
{
    auto* p = static_cast<atsc3_mod_params*>(params);
    p->h.input_format = SIGMD_FMT_BYTES;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 5000.0f;
    p->nb_outputs = 1;
    p->bootstrap_q = 137;
    p->bootstrap_num_symb = 4;
    p->frame_length_mode = 1;
    p->l1_basic_mode = 1;
    p->preamble_frequency_interleaver = 1;
    p->preamble_block_interleaver = 1;
    p->l1_detail_fec_type = 1;
    std::memset(p->l1_basic_reserved, 0xFF, sizeof(p->l1_basic_reserved));
}

namespace {

// The frame builder is not part of the library yet: no parameter record opens.
void* atsc3_enc_open(const void*) { return nullptr; }

int atsc3_modulate(void*, int, const void*, int) { return -1; }

void atsc3_enc_close(void*) {}

int atsc3_enc_get_sample_rate(frac64* out, const void* params)
{
    const auto* p = static_cast<const atsc3_mod_params*>(params);
    if (p->bandwidth > 2)
        return -1;
    *out = {atsc3_sample_rate(p->bandwidth), 1};
    return 0;
}

int atsc3_enc_get_stream_rate(frac64*, int, const void*) { return -1; }

uint64_t atsc3_enc_get_input_count(void*, int) { return 0; }

int atsc3_enc_get_stream_count(const void*) { return 0; }

int atsc3_enc_get_output_count(const void* params) { return static_cast<const atsc3_mod_params*>(params)->nb_outputs; }

void atsc3_enc_get_ofdm_params(const void* params, ofdm_params* out)
{
    const auto* p = static_cast<const atsc3_mod_params*>(params);
    *out = {-1, -1, 0.0f};
    if (p->num_subframes < 1 || !p->subframes)
        return;
    const atsc3_subframe_params* sf = &p->subframes[0];
    if (sf->fft_size > 2 || sf->guard_interval < 1 || sf->guard_interval > 12 || sf->reduced_carriers > 4)
        return;
    const int n = 8192 << sf->fft_size;
    out->fft_size = n;
    out->guard_len = atsc3_gi_samples[sf->guard_interval];
    out->bw_ratio = static_cast<float>(atsc3_noc(sf->fft_size, sf->reduced_carriers)) / static_cast<float>(n);
}

}  // namespace

const sigmd_mod_class atsc3_modulator = {
    sizeof(atsc3_mod_params),
    {SIGMD_FMT_BYTES},
    {SIGMD_FMT_CS16, SIGMD_FMT_CF32},
    atsc3_enc_default_params,
    atsc3_enc_open,
    atsc3_modulate,
    atsc3_enc_close,
    atsc3_enc_get_sample_rate,
    atsc3_enc_get_stream_rate,
    atsc3_enc_get_input_count,
    atsc3_enc_get_stream_count,
    atsc3_enc_get_output_count,
    atsc3_enc_get_ofdm_params,
    nullptr,
    nullptr,
    nullptr,
};

void atsc3_mod_set_time(sigmd_mod_handle* h, int32_t sec, int32_t nsec)
{
    // No instance of the class opens yet, so no handle carries a time to set.
    (void)h;
    (void)sec;
    (void)nsec;
}
