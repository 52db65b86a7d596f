// ISDB-S modulator input from arbitrary bytes: mode 0 streams (headers in the first
// bytes of the packets, packet synchronisation) and mode 1 streams (slot control
// bytes, transmission-mode tables, TS ids). The first byte picks the mode and the
// packet length; the rest goes in in chunks whose lengths vary.
#include <cstddef>
#include <cstdint>

#include "isdbs/isdbs_enc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    isdbs_mod_params p{};
    sigmd_mod_default_params(&isdbs_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.input_format = SIGMD_FMT_TS204;
    p.h.output_format = SIGMD_FMT_SYM4;
    p.h.level = 0.0f;
    p.input_mode = 0;
    p.modulation = 0;
    p.ts_id = 0;
    p.h.write_cb = [](void*, const void*, int, const void*) {};
    p.input_mode = data[0] & 1;
    p.h.input_format = (data[0] & 3) == 2 ? SIGMD_FMT_TS188 : SIGMD_FMT_TS204;
    sigmd_mod_handle* h = sigmd_mod_open(&isdbs_modulator, &p);
    if (!h)
        return 0;
    ++data;
    --size;
    size_t at = 0;
    for (int step = 0; at < size; ++step) {
        size_t n = static_cast<size_t>(1 + (step * 97) % 2000);
        if (n > size - at)
            n = size - at;
        if (sigmd_mod_write(h, 0, data + at, static_cast<int>(n)) != static_cast<int>(n))
            __builtin_trap();  // neither mode refuses input
        at += n;
    }
    isdbs_mod_info info;
    if (isdbs_mod_get_info(h, &info) != 0)
        __builtin_trap();
    if (info.valid) {
        int total = 0;
        for (int e = 0; e < 4; ++e)
            total += info.codes[e] >= 1 && info.codes[e] <= 7 ? info.counts[e] : 0;
        if (total != 48)
            __builtin_trap();
    }
    sigmd_mod_close(h);
    return 0;
}
