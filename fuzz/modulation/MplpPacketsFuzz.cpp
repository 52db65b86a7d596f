// Arbitrary bytes through the multi-PLP modulator's packet inputs, without the library:
// records written by WritePacket and raw bytes put straight into the FIFOs, then read back
// by PullPacket at arbitrary times. A pull never answers more than it was allowed, and a
// FIFO's load never exceeds its usable size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Modulation/MplpSwMod.h"

using namespace Kvapi;

namespace {

int64_t FuzzMplpRead64(const uint8_t*& p, const uint8_t* end)
{
    int64_t v = 0;
    for (int i = 0; i < 8 && p < end; i++)
        v = (v << 8) | *p++;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MplpSwMod mod;
    KvPlpInputPars inputs[4];
    inputs[0].Init(0, 2);  // GSE
    inputs[1].Init(1, 3);  // ALP
    inputs[2].Init(2, 4);  // ISDB-S3 blocks
    inputs[3].Init(0, 2);  // a second reader of the GSE FIFO
    if (mod.StartInputsOnly(inputs, 4, -1) != KVAPI_OK)
        std::abort();
    std::vector<uint8_t> out(70000);
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    while (p < end) {
        const uint8_t op = *p++;
        const int fifo = op & 3;
        const int length = p + 1 < end ? (p[0] << 8 | p[1]) : 0;
        p += p + 1 < end ? 2 : 0;
        const int n = int(std::min<ptrdiff_t>(length, end - p));
        switch ((op >> 2) & 3) {
        case 0: {
            const int64_t num = FuzzMplpRead64(p, end), den = FuzzMplpRead64(p, end);
            const int m = int(std::min<ptrdiff_t>(n, end - p));
            const KVAPI_RESULT r = mod.WritePacket(fifo, p, m, KvFraction(num, den));
            if (r == KVAPI_OK && fifo == 1 && !MplpSwMod::AlpLengthValid(p, m))
                std::abort();
            p += m;
            break;
        }
        case 1:
            if (MplpFifo* f = mod.Fifo(fifo))
                f->Put(p, n);
            p += n;
            break;
        default: {
            const int64_t num = FuzzMplpRead64(p, end), den = FuzzMplpRead64(p, end);
            const int stream = (op >> 4) & 3;
            const int got = mod.PullPacket(stream, out.data(), length, num, den);
            if (got > length || got > MplpSwMod::kMaxPacket || got < -1)
                std::abort();
            break;
        }
        }
        for (int k = 0; k < 3; k++) {
            int load = 0;
            if (mod.GetFifoLoad(k, &load) != KVAPI_OK || load < 0 || load > MplpFifo::kSize - 4)
                std::abort();
        }
    }
    mod.Stop();
    return 0;
}
