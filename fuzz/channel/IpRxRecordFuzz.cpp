// Records of the network pipe come from the card: the fuzzer's bytes are a receive mode (four
// bytes), then records, each behind a 2-byte length, carrying UDP, RTP or SMPTE 2022-6
// datagrams. Whatever they claim, the ring never holds more than it has room for and reads
// back what it says it holds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Channel/Ip/IpRxUnpacker.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    int mode = 0;
    std::memcpy(&mode, data, 4);
    static IpRxUnpacker* unpacker = [] {
        auto* u = new IpRxUnpacker;
        u->AllocateRing(4 * 1024 * 1024);
        return u;
    }();
    IpRxUnpacker& u = *unpacker;
    u.Reset();
    u.SetRxMode(mode);
    u.SetRxControl(1);
    std::vector<uint8_t> out;
    size_t at = 4;
    while (at + 2 <= size) {
        const size_t n = std::min<size_t>(size_t(data[at] | data[at + 1] << 8), size - at - 2);
        at += 2;
        std::vector<uint8_t> record(data + at, data + at + n);
        at += n;
        u.OnRecord(record.data(), int(record.size()));
        u.OnRtpRecord(record.data(), int(record.size()));
        const int load = u.Load();
        if (load < 0 || load >= u.RingSize())
            std::abort();
        out.resize(size_t(load));
        if (u.Read(out.data(), load) != KVAPI_OK || u.Load() != 0)
            std::abort();
    }
    return 0;
}
