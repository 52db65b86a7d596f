// Arbitrary bytes as a T2-MI transport stream through the post-processor. Byte 0 picks the
// set-up; with its top bit set every packet gets a sync byte and one of the PIDs the
// post-processor looks at, so the header tracking sees T2-MI packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Modulation/T2MiPostProcessor.h"

using namespace Kvapi;

namespace {

int FuzzT2MiPostSink(void* ctx, const uint8_t* p, int length, uint64_t)
{
    // Input packets pass as they are; only the length is fixed.
    if (length != 188 || p == nullptr)
        std::abort();
    ++*static_cast<size_t*>(ctx);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 18))
        return 0;
    const uint8_t setup = data[0];
    std::vector<uint8_t> ts(data + 1, data + size);
    if ((setup & 128) != 0) {
        static const int kFuzzPostPids[4] = {0x40, 0x40, 0x50, 0x1FFF};
        for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
            const int pid = kFuzzPostPids[ts[at + 1] & 3];
            ts[at] = 0x47;
            ts[at + 1] = uint8_t((ts[at + 1] & 0xE0) | (pid >> 8));
            ts[at + 2] = uint8_t(pid);
        }
    }
    const int rates[4] = {0, 1, 15040 * 3, 40000000};
    T2MiPostProcessor pp;
    pp.Init(rates[setup & 3], (setup & 4) != 0, 0x40, (setup & 8) != 0 ? 0x50 : -1, (setup & 16) != 0 ? 0x41 : -1,
            (setup & 32) != 0 ? 0x30 : -1);
    size_t out = 0;
    if ((setup & 64) != 0)
        pp.SetOutput(&FuzzT2MiPostSink, &out);
    pp.Process(ts.data(), int(ts.size()));
    return 0;
}
