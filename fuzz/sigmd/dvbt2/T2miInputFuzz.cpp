// Mutated T2-MI streams into a DVB-T2 modulator with T2-MI input: whatever the stream
// signals, nothing may reach an assertion, overrun a buffer or divide by zero. The
// first byte picks the receiving settings, the rest is the stream, written in two
// pieces.
#include <cstddef>
#include <cstdint>

#include "core/owned.h"
#include "dvbt2/dvbt2_enc.h"
#include "mod/sigmd_mod.h"

namespace {

unsigned g_t2miSum;

void on_output(void*, const void* data, int length, const void*)
{
    g_t2miSum += static_cast<unsigned>(length) + static_cast<const uint8_t*>(data)[0];
}

void on_error(void*, const dvbt2_t2mi_error* e)
{
    g_t2miSum += static_cast<unsigned>(e->code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    dvbt2_params p;
    sigmd_mod_default_params(&dvbt2_modulator, &p);
    p.h.write_cb = on_output;
    p.h.output_format = (data[0] & 1) ? SIGMD_FMT_CF32 : SIGMD_FMT_CS16;
    p.t2mi_input = 1;
    p.two_components = (data[0] >> 1) & 1;
    for (dvbt2_component_params* c : {&p.comp0, &p.comp1}) {
        c->error_cb = on_error;
        c->bias_mode = (data[0] >> 2) % 3;
        c->bias_cells = (data[0] >> 4) & 3;
    }
    p.comp0.t2mi_in_pid = p.two_components ? 4096 : -1;
    p.comp1.t2mi_in_pid = 4097;
    sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close> h(sigmd_mod_open(&dvbt2_modulator, &p));
    if (!h)
        return 0;
    const int n = static_cast<int>(size - 1);
    const int half = n / 2;
    sigmd_mod_write(h.get(), 0, data + 1, half);
    sigmd_mod_write(h.get(), 0, data + 1 + half, n - half);
    dvbt2_mod_info info;
    dvbt2_mod_get_info(h.get(), &info);
    g_t2miSum += static_cast<unsigned>(info.t2mi_errors + info.l1_changes);
    return 0;
}
