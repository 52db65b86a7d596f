// Transport-stream bytes through the ATSC modulator in M/H mode with the tests' group
// template: the first byte chooses the signature type of a locking packet put in front
// (bit 0 set: type bit 1; bit 2 set: none), the rest is the stream. Every output is one
// segment of symbols, and no more bytes are counted as skipped than were written.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/sigmd_assert.h"
#include "sigmd/vsb/VsbMhStream.h"
#include "vsb/vsb_mh.h"
#include "vsb/vsb_mod.h"

namespace {

void vsb_fuzz_mh_out(void*, const void* data, int length, const void*)
{
    sigmd_assert(data && length == 416);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const auto t = vsb_mh_test::MhTestTemplate(5);
    sigmd_assert(t != nullptr);
    atsc_mod_params p;
    sigmd_mod_default_params(&atsc_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYM4_ATSC;
    p.h.write_cb = vsb_fuzz_mh_out;
    void* s = atsc_mod_open_mh(&p, t.get());
    sigmd_assert(s != nullptr);
    uint64_t written = 0;
    if (!(data[0] & 4)) {
        std::vector<uint8_t> lock(188, 0);
        lock[0] = 0x47;
        vsb_mh_test::MhSign(lock, data[0] & 1);
        atsc_modulator.write(s, 0, lock.data(), 188);
        written += 188;
    }
    for (size_t at = 1; at < size; at += 4096) {
        const int n = static_cast<int>(size - at < 4096 ? size - at : 4096);
        sigmd_assert(atsc_modulator.write(s, 0, data + at, n) == n);
        written += static_cast<uint64_t>(n);
    }
    sigmd_assert(atsc_modulator.input_count(s, 0) <= written);
    atsc_modulator.close(s);
    return 0;
}
