// Arbitrary bytes as a transport stream through a configured splitter with its SDT and EIT
// converters and SDT table inserter. Byte 0 picks the set-up; with its top bit set each
// packet gets a sync byte and one of the table PIDs, so the converters see sections.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Modulation/TsSplitter.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 18))
        return 0;
    const uint8_t setup = data[0];
    const bool sdtMode = (setup & 1) != 0;
    const bool common = (setup & 2) != 0;
    const int modType = (setup & 4) != 0 ? 11 : ((setup & 8) != 0 ? 52 : 0);
    const int packetSize = (setup & 16) != 0 ? 204 : 188;
    const bool shape = (setup & 128) != 0;
    std::vector<uint8_t> ts(data + 1, data + size);

    if (shape) {
        static const int kFuzzSplitPids[4] = {0x0000, 0x0011, 0x0012, 0x1FFF};
        for (size_t at = 0; at + size_t(packetSize) <= ts.size(); at += size_t(packetSize)) {
            const int pid = kFuzzSplitPids[ts[at + 1] & 3];
            ts[at] = 0x47;
            ts[at + 1] = uint8_t((ts[at + 1] & 0xE0) | (pid >> 8));
            ts[at + 2] = uint8_t(pid);
        }
    }
    TsSplitter sp;
    const int pids[3] = {0x100, 0x101, 0x1FFF};
    const uint8_t loop[5] = {0x00, 0x10, 0xFC, 0x80, 0x00};
    if (common) {
        sp.SetPidFilter(sdtMode, modType, pids, 2);
        for (int s = 0; s < 3; ++s)
            sp.AddOtherService(1, 2, 0x10 + s, 0, 0x40 + s, 5, loop);
        sp.FinishOther();
    } else {
        sp.Configure(0, 0, 0x11, 0x200, 0x41, sdtMode, modType, pids, 3);
        for (int s = 0; s < 3; ++s)
            sp.AddService(1, 2, 0x10 + s, 0, 0x40 + s, 5, loop);
        sp.FinishService();
    }
    const std::vector<uint8_t> before = ts;
    sp.Process(ts.data(), int(ts.size()), packetSize);
    if (ts.size() != before.size())
        std::abort();
    // Every whole packet comes out with a sync byte; a trailing part packet is untouched.
    const size_t whole = ts.size() / size_t(packetSize) * size_t(packetSize);
    for (size_t at = 0; at < whole; at += size_t(packetSize))
        if (ts[at] != 0x47)
            std::abort();
    for (size_t i = whole; i < ts.size(); ++i)
        if (ts[i] != before[i])
            std::abort();
    return 0;
}
