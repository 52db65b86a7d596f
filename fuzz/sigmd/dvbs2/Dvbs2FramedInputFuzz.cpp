// Feeds arbitrary bytes to the DVB-S2 modulator's framed inputs (2- and 4-byte
// prefixes): a run of empty records with a dropped PLS code locks the synchroniser
// without making frames, then the fuzzer's bytes follow as records, and the rest of
// the stream searches for sync again. Checks that every byte is taken and that each
// output is one whole PL frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/sigmd_format.h"
#include "dvbs2/dvbs2_mod.h"
#include "FuzzCheck.h"

namespace {

int g_unit = 1;

void FramedOutput(void*, const void*, int length, const void*)
{
    FuzzCheck(length > 0 && length % g_unit == 0);
    const int symbols = length / g_unit;
    FuzzCheck(symbols >= 3330 && symbols <= 33372 && symbols % 2 == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 40000)
        return 0;
    dvbs2_mod_params p{};
    sigmd_mod_default_params(&dvbs2_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYM4;
    p.h.shaping = 0;
    p.h.write_cb = FramedOutput;
    p.input_mode = data[0] & 1 ? 2 : 1;
    p.extended_plh = (data[0] >> 1) & 1;
    p.vlsnr_alt_pls = (data[0] >> 2) & 1;
    p.h.output_format = data[0] & 8 ? SIGMD_FMT_CF32 : SIGMD_FMT_BYTES;
    g_unit = p.h.output_format == SIGMD_FMT_CF32 ? 8 : 1;
    sigmd_mod_handle* h = sigmd_mod_open(&dvbs2_modulator, &p);
    FuzzCheck(h != nullptr);
    std::vector<uint8_t> stream;
    const int prefix = p.input_mode == 1 ? 2 : 4;
    for (int i = 0; stream.size() < 14572 + 64; ++i) {
        stream.push_back(0xB8);
        stream.push_back(prefix == 2 ? 0x5F : 0xFC);  // PLS code 0x7E: no such MODCOD
        if (prefix == 4) {
            stream.push_back(0xFF);
            stream.push_back(static_cast<uint8_t>(i));
        }
        stream.resize(stream.size() + 10, 0);
    }
    stream.insert(stream.end(), data + 1, data + size);
    // Pieces of uneven length: records and the search cross write boundaries.
    for (size_t at = 0; at < stream.size();) {
        const size_t n = stream.size() - at < 777 ? stream.size() - at : 777;
        FuzzCheck(sigmd_mod_write(h, 0, stream.data() + at, static_cast<int>(n)) == static_cast<int>(n));
        at += n;
    }
    sigmd_mod_close(h);
    return 0;
}
