// Writes of DRM tag items from arbitrary bytes: byte 0 picks the oversampling and the
// window length; then each write is a 2-byte length and that many bytes.
#include <cstddef>
#include <cstdint>

#include "drm/drm_enc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    drm_mod_params p{};
    sigmd_mod_default_params(&drm_modulator, &p);
    p.h.output_format = (data[0] & 0x80) ? SIGMD_FMT_CF32 : SIGMD_FMT_CS16;
    p.h.write_cb = [](void*, const void*, int, const void*) {};
    p.error_cb = [](void*, const char* text) {
        if (!text[0])
            __builtin_trap();  // every report says something
    };
    p.oversampling = 1 + (data[0] & 3);
    p.window_len = (data[0] >> 2) & 31;
    sigmd_mod_handle* h = sigmd_mod_open(&drm_modulator, &p);
    if (!h)
        return 0;
    size_t at = 1;
    while (at + 2 <= size) {
        size_t n = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (n > size - at)
            n = size - at;
        if (sigmd_mod_write(h, 0, data + at, static_cast<int>(n)) != static_cast<int>(n))
            __builtin_trap();  // a write always takes its bytes
        at += n;
    }
    drm_info info;
    if (drm_mod_get_info(h, &info) != 0 || info.robustness_mode > 4 || info.spectrum_occupancy > 5)
        __builtin_trap();
    sigmd_mod_close(h);
    return 0;
}
