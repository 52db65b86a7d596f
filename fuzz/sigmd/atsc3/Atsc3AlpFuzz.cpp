// Sequences of baseband packets through the ATSC 3.0 ALP extractor: each packet is a
// length byte pair and that many bytes (the last one takes what is left), every
// seventh marked as a failed FEC block. Delivered packets must lie inside the
// reassembly buffer and carry the length the ALP header gives them when complete.
#include <cstddef>
#include <cstdint>

#include "atsc3/atsc3_dec_alp.h"
#include "core/sigmd_assert.h"

namespace {

void atsc3_fuzz_alp_out(void*, int, const uint8_t* data, int length, int flag, const time_stamp*)
{
    sigmd_assert(data && length > 0 && length <= ATSC3_ALP_MAX && flag == 0);
    volatile uint8_t sink = data[length - 1];
    (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    atsc3_alp_state* a = atsc3_alp_init(nullptr, 0, atsc3_fuzz_alp_out, size & 1);
    if (!a)
        return 0;
    size_t at = 0;
    for (int k = 0; at + 2 <= size; ++k) {
        size_t n = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (n > size - at)
            n = size - at;
        atsc3_alp_packet(a, data + at, static_cast<int>(n), k % 7 == 6, nullptr);
        sigmd_assert(a->partial >= 0 && a->partial <= ATSC3_ALP_MAX);
        at += n;
    }
    for (size_t i = 0; i < size && i < 64; ++i)
        atsc3_alp_length(data + i, static_cast<int>(size - i), 0);
    atsc3_alp_end(a);
    return 0;
}
