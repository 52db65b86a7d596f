// Feeds arbitrary bytes, in arbitrary pieces, to the TS packet writer while its sink
// refuses some packets. Every byte taken is accounted for: in a delivered packet,
// among the bytes skipped before a sync byte, or in the packet being filled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "stream/ts_writer.h"
#include "FuzzCheck.h"

namespace {

struct TsSink {
    int size;
    uint8_t refusals;  // bit pattern: refuse the offer when the current bit is set
    int offers = 0;
    uint64_t delivered = 0;
    static int Take(void* opaque, int value, const uint8_t* packet)
    {
        auto* s = static_cast<TsSink*>(opaque);
        FuzzCheck(value == 5 && packet[0] == 0x47);
        if ((s->refusals >> (s->offers++ & 7)) & 1)
            return -1;
        s->delivered += static_cast<uint64_t>(s->size);
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    TsSink sink{(data[0] & 1) ? 204 : 188, data[1]};
    const sigmd::COwned<ts_writer, &ts_writer_end> w{
        ts_writer_init((data[0] & 1) ? SIGMD_FMT_TS204 : SIGMD_FMT_TS188, TsSink::Take, &sink, 5)};
    FuzzCheck(w != nullptr);
    const size_t piece = 1 + (data[0] >> 1);
    uint64_t taken = 0;
    int stalls = 0;  // a sink that refuses every offer never lets the writer move on
    for (size_t pos = 2; pos < size && stalls < 16;) {
        const size_t n = size - pos < piece ? size - pos : piece;
        const int used = ts_writer_write(w.get(), data + pos, static_cast<int>(n));
        FuzzCheck(used >= 0 && static_cast<size_t>(used) <= n);
        taken += static_cast<uint64_t>(used);
        pos += static_cast<size_t>(used);
        if (used == 0) {
            ++stalls;
            FuzzCheck(ts_writer_write(w.get(), nullptr, 0) == 0);  // the refused packet is offered again
        } else {
            stalls = 0;
        }
    }
    FuzzCheck(w->fill >= 0 && w->fill <= sink.size);
    FuzzCheck(taken == sink.delivered + ts_writer_get_count(w.get()) + static_cast<uint64_t>(w->fill));
    return 0;
}
