// Arbitrary cells and weights into the C2 header decoder, both forms: any accepted
// header is a 16-bit value, and the decoder reads no more than its cells.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dvbc2/dvbc2_dec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int he = data[0] & 1;
    const size_t n = he ? 16 : 32;
    // exact-size heap copies so a read past the end is caught
    std::vector<sigmd_cf32> cells(n);
    std::vector<float> weights(n);
    size_t at = 1;
    for (size_t i = 0; i < n; ++i) {
        int16_t v[3] = {0, 0, 0};
        for (int k = 0; k < 3 && at + 2 <= size; ++k, at += 2)
            std::memcpy(&v[k], data + at, 2);
        cells[i] = {v[0] / 1024.0f, v[1] / 1024.0f};
        weights[i] = (data[0] & 2) ? std::ldexp(float(v[2]), 20) : v[2] / 256.0f;  // also huge weights
    }
    int header = -1;
    if (c2_header_decode(&header, cells.data(), weights.data(), he) == 0 && (header < 0 || header > 0xFFFF))
        std::abort();
    return 0;
}
