// Multiplex packet streams into the CMMB modulator (2 MHz mode, synthetic complete
// tables): the first byte picks the PID filter, the rest is the stream. Checks that
// the output comes in whole OFDM symbols and that no slot is left half written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cmmb/cmmb_internal.h"
#include "cmmb/cmmb_mod.h"

namespace {

struct FuzzTables {
    uint8_t txid8[256 * 24];
    uint8_t txid2[256 * 5];
    uint16_t cont8[82];
    uint16_t cont2[28];
    uint16_t info8[64];
    uint16_t info2[16];
    cmmb_tables view;
    FuzzTables()
    {
        for (int i = 0; i < 256 * 24; ++i)
            txid8[i] = static_cast<uint8_t>(i * 37 + 11);
        for (int i = 0; i < 256 * 5; ++i)
            txid2[i] = static_cast<uint8_t>(i * 53 + 7);
        // Even cells are never scattered pilots.
        for (int i = 0; i < 82; ++i)
            cont8[i] = static_cast<uint16_t>(36 * i);
        for (int i = 0; i < 28; ++i)
            cont2[i] = static_cast<uint16_t>(22 * i);
        for (int i = 0; i < 64; ++i)
            info8[i] = cont8[i + 1];
        for (int i = 0; i < 16; ++i)
            info2[i] = cont2[i + 1];
        view = {txid8, txid2, cont8, cont2, info8, info2, 0};
    }
};

struct Count {
    int64_t bytes = 0;
};

void Out(void* opaque, const void*, int length, const void*)
{
    static_cast<Count*>(opaque)->bytes += length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const FuzzTables tables;
    if (size < 1)
        return 0;
    cmmb_params p{};
    sigmd_mod_default_params(&cmmb_modulator, &p);
    p.bandwidth_mode = 0;
    p.pid = data[0] & 1 ? -1 : 0x100;
    Count count;
    p.h.opaque = &count;
    p.h.write_cb = Out;
    void* inst = cmmb_open_with_tables(&p, &tables.view);
    if (!inst)
        std::abort();
    const int n = static_cast<int>(size - 1);
    if (cmmb_modulator.write(inst, 0, data + 1, n) != n)
        std::abort();
    cmmb_modulator.close(inst);
    // Whole slots of 62500 complex int16 samples.
    if (count.bytes % (62500 * 4) != 0)
        std::abort();
    return 0;
}
