// Pipe records reach the receive engine straight from the card: the fuzzer's first byte
// picks the header layout, then come records, each behind a 2-byte length. The engine
// scans, recovers and releases after each; every released record must hold its headers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Channel/Ip/RtpReceiveEngine.h"

using namespace Kvapi::AvFifo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    RtpReceiveEngine engine;
    if ((data[0] & 1) != 0)
        engine.Init(5000, 5002, 5004, 1, 98, 99, 99, 32, 8);
    else
        engine.Init(5000, 5002, 5004, 0, 33, 96, 96, 32, 0);
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t n = std::min<size_t>(size_t(data[at] | data[at + 1] << 8), size - at - 2);
        at += 2;
        // A copy of exactly n bytes, so that reading past the record is caught.
        std::vector<uint8_t> record(data + at, data + at + n);
        engine.OnPacket(record.data(), int(record.size()));
        at += n;
        engine.Process();
        while (engine.HasPacket()) {
            EnginePacket* p = engine.PopPacket();
            if (p->m_RtpOffset + 12 > p->Length() || p->m_PayloadOffset > p->Length() ||
                p->Length() > p->m_Buffer.GetBufferSize())
                std::abort();
            engine.ReleasePacket(p);
        }
    }
    return 0;
}
