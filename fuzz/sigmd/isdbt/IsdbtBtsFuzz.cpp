// Broadcast-TS input of the ISDB-T modulator: IIPs, frame heads, layer indicators and
// AC fields from arbitrary bytes. The first byte picks the signals side by side. Each
// 204-byte chunk is also a TMCC word (bit 0 of each byte) for the demodulator.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "isdbt/isdbt_bts.h"
#include "isdbt/isdbt_dec.h"
#include "isdbt/isdbt_mod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const int kLayouts[4][3] = {{13, 0, 0}, {1, 0, 0}, {3, 0, 0}, {1, 13, 1}};
    const int* layout = kLayouts[data[0] & 3];
    isdbt_mod_params p{};
    sigmd_mod_default_params(&isdbt_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.input_format = SIGMD_FMT_TS204;
    p.layer_config = isdbt_layer_config{0, 1, 0, 0, {{13, 0, 0, 0}, {}, {}}};
    p.h.write_cb = [](void*, const void*, int, const void*) {};
    p.fft_size_index = (data[0] & 3) == 3 ? 5 : 0;
    p.signal_count = layout[1] ? 3 : 1;
    for (int k = 0; k < 3; ++k)
        p.signal_segments[k] = layout[k];
    void* mod = isdbt_modulator.open(&p);
    if (!mod)
        return 0;
    ++data;
    --size;
    for (size_t at = 0; at + 204 <= size; at += 204) {
        isdbt_announced a;
        isdbt_parse_iip(&a, data + at, 13, 0);
        for (int segments : {1, 3, 13}) {
            isdbt_tmcc_config c;
            if (isdbt_tmcc_decode(&c, data + at, segments) != 0)
                continue;
            int total = 0;
            for (const isdbt_demod_layer_info& l : c.layers) {
                total += l.segments;
                if (l.segments && (l.modulation > 3 || l.code_rate > 4 || l.interleave > 4))
                    __builtin_trap();
            }
            if (total != segments || c.phase_step > 7)
                __builtin_trap();
        }
    }
    // Spread the bytes over the streams in chunks so that frames interleave.
    size_t at = 0;
    for (int s = 0; at < size; s = (s + 1) % p.signal_count) {
        const int n = static_cast<int>(size - at < 1000 ? size - at : 1000);
        const int taken = isdbt_modulator.write(mod, s, data + at, n);
        at += taken > 0 ? static_cast<size_t>(taken) : static_cast<size_t>(n);
    }
    isdbt_modulator.close(mod);
    return 0;
}
