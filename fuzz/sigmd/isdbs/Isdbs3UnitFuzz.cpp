// ISDB-S3 unit stream from arbitrary bytes: byte 0 picks whether the first unit of
// each 120 carries the sync word and whether write lengths are cut short; bytes 1..24
// are the transmission-mode table of the TMCC; the rest fills the units.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "isdbs3/isdbs3_enc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 25)
        return 0;
    isdbs3_mod_params p{};
    sigmd_mod_default_params(&isdbs3_modulator, &p);
    p.h.write_cb = [](void*, const void*, int, const void*) {};
    sigmd_mod_handle* h = sigmd_mod_open(&isdbs3_modulator, &p);
    if (!h)
        return 0;
    const uint8_t flags = data[0];
    const uint8_t* table = data + 1;
    data += 25;
    size -= 25;
    const int units = 8 + static_cast<int>((flags >> 2) & 7);
    std::vector<uint8_t> unit(ISDBS3_UNIT_BYTES);
    size_t at = 0;
    for (int k = 0; k < units; ++k) {
        for (uint8_t& b : unit) {
            b = size ? data[at % size] : 0;
            ++at;
        }
        if (k == 0 && (flags & 1)) {
            unit[5610] = 0x52;
            unit[5611] = 0xF8;
            unit[5612] = 0x66;
            std::memcpy(&unit[5645 + 1], table, 24);
        }
        int length = ISDBS3_UNIT_BYTES;
        if ((flags & 2) && k == 3)
            length -= 1;
        if (sigmd_mod_write(h, 0, unit.data(), length) != length)
            __builtin_trap();
    }
    sigmd_mod_close(h);
    return 0;
}
