// Feeds arbitrary bytes as ETI frames to the DAB modulator: each 6140-byte piece of
// the input (the last one zero-filled) follows a valid frame sync, so that headers,
// STC entries and streams are the fuzzer's. Checks that every byte is taken and that the output is whole symbols.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dab/dab_mod.h"
#include "FuzzCheck.h"

namespace {

void EtiOutput(void*, const void*, int length, const void*)
{
    // complex int16: null and data symbols of the four modes
    const int n = length / 4;
    FuzzCheck(length % 4 == 0 && (n == 2656 || n == 2552 || n == 664 || n == 638 || n == 345 || n == 319 ||
                              n == 1328 || n == 1276));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4 * 6144)
        return 0;
    dab_mod_params p{};
    sigmd_mod_default_params(&dab_modulator, &p);
    p.h.write_cb = EtiOutput;
    p.tii_enabled = data[0] & 1;
    p.tii_comb = data[0] >> 3;
    p.tii_pattern = data[0] >> 1;
    sigmd_mod_handle* h = sigmd_mod_open(&dab_modulator, &p);
    if (!h)
        return 0;
    std::vector<uint8_t> stream;
    for (size_t at = 1; at < size; at += 6140) {
        static const uint8_t kSync[4] = {0xFF, 0x07, 0x3A, 0xB6};
        stream.insert(stream.end(), kSync, kSync + 4);
        const size_t n = size - at < 6140 ? size - at : 6140;
        stream.insert(stream.end(), data + at, data + at + n);
        stream.resize(stream.size() + 6140 - n, 0);
    }
    FuzzCheck(sigmd_mod_write(h, 0, stream.data(), static_cast<int>(stream.size())) == static_cast<int>(stream.size()));
    sigmd_mod_close(h);
    return 0;
}
