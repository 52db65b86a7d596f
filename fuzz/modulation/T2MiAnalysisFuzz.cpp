// Arbitrary bytes as a recorded T2-MI stream. With byte 0's top bit set every packet gets
// a sync byte and one of two PIDs, so the reassembly sees T2-MI data; the rest is as given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KvapiFunctions.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 18))
        return 0;
    std::vector<uint8_t> ts(data + 1, data + size);
    if ((data[0] & 128) != 0)
        for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
            ts[at] = 0x47;
            ts[at + 1] = uint8_t((ts[at + 1] & 0xE0) | 0x01);
            ts[at + 2] = uint8_t((ts[at + 2] & 1) != 0 ? 0x01 : 0x02);
        }
    std::vector<int> pids;
    int bandwidth = 0, rate = 0;
    const KVAPI_RESULT r = KvapiT2MiAnalyse(ts.data(), int(ts.size()), pids, &bandwidth, &rate);
    if (r == KVAPI_E_INSUF_LOAD && pids.empty())
        std::abort();
    if (bandwidth < -1 || bandwidth > 5)
        std::abort();
    for (size_t i = 1; i < pids.size(); ++i)
        if (pids[i] <= pids[i - 1])
            std::abort();
    return 0;
}
