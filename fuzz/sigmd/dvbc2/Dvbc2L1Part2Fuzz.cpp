// Arbitrary L1 part 2 bit strings, given a valid CRC, into the parser and the
// data-slice set-up: a parsed record's counts fit the bits it came from, every slice
// either sets up inside its window or is refused, and copies and releases are clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dvbc2/dvbc2_common.h"
#include "dvbc2/dvbc2_dec.h"
#include "mod/t2_sequences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 4100)
        return 0;
    // first byte: padding bits of the last byte; the CRC follows the signalling bits
    const int bits = static_cast<int>(8 * (size - 1)) - (data[0] & 7);
    std::vector<uint8_t> buf(size - 1 + 4 + 8, 0);
    for (size_t i = 1; i < size; ++i)
        buf[i - 1] = data[i];
    if (bits & 7)
        buf[static_cast<size_t>(bits / 8)] &= static_cast<uint8_t>(0xFF00u >> (bits & 7));
    const uint32_t crc = crc32_bits(buf.data(), bits);
    for (int k = 0; k < 32; ++k)
        if ((crc >> (31 - k)) & 1)
            buf[static_cast<size_t>((bits + k) / 8)] |= static_cast<uint8_t>(0x80u >> ((bits + k) & 7));
    const int k_l1 = bits + 32;
    if (crc32_bits(buf.data(), k_l1) != 0)
        std::abort();
    buf.resize(static_cast<size_t>(k_l1 + 7) / 8);  // exact size: the parser reads nothing beyond
    dvbc2_l1_part2 r;
    if (c2_l1_parse(&r, buf.data(), k_l1) != 0) {
        if (r.dslices || r.notches)
            std::abort();
        return 0;
    }
    const int g = r.guard_interval;
    int64_t need = 153 + int64_t(29 + 2 * g) * r.num_notch;
    for (int i = 0; i < r.num_dslice; ++i)
        need += 58 + 3 * g + r.dslices[i].type + int64_t(r.dslices[i].num_plp) * (r.dslices[i].type ? 25 : 46);
    if (need > k_l1)
        std::abort();
    static uint16_t* fi[2] = {nullptr, nullptr};
    if (!fi[0] && dvbc2_build_freq_interleaver(fi, 3408) != 0)
        std::abort();
    const uint16_t* const fic[2] = {fi[0], fi[1]};
    // the window around the signalled start frequency, a multiple of 12
    const int window = r.start_frequency / 12 * 12;
    for (int i = 0; i < r.num_dslice && i < 8; ++i) {
        c2_dslice ds;
        if (c2_dslice_setup(&ds, &r, i, window, fic) == 0 && (ds.n <= 0 || ds.n > 3408 || ds.period_cells <= 0))
            std::abort();
    }
    dvbc2_l1_part2* copy = c2_l1_copy(&r);
    dvbc2_demod_free_L1(copy);
    c2_l1_free_arrays(&r);
    return 0;
}
