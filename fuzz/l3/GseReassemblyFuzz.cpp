// GSE data reaches the reassembler from received frames: the first byte picks the entry
// point and a chunk size, the rest is cut into frames or byte runs. Packets handed out never
// exceed the 12-bit length plus the fixed header.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Channel/L3/GseReassembly.h"

using namespace Kvapi;

namespace {

void Check(void*, const std::vector<uint8_t>& p)
{
    if (p.size() < 2 || p.size() > 4097 ||
        p.size() != 2u + static_cast<size_t>(GseReassembler::GetGseLength(p.data(), p.size())))
        std::abort();
    size_t labelLength = 0;
    GseReassembler::GetLabel(p.data(), p.size(), &labelLength);
    GseReassembler::GetProtocolType(p.data(), p.size());
    GseReassembler::GetTotalLength(p.data(), p.size());
    GseReassembler::GetFragmentId(p.data(), p.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int entry = data[0] & 3;
    const size_t chunk = 1 + static_cast<size_t>(data[1]) * 31;
    data += 2;
    size -= 2;
    GseReassembler r;
    for (size_t at = 0; at < size;) {
        const size_t n = std::min(chunk, size - at);
        switch (entry) {
        case 0: r.FeedL3Frame(data + at, n, Check, nullptr); break;
        case 1: r.FeedL3Record(data + at, n, Check, nullptr); break;
        case 2: r.FeedBbFrame(data + at, n, Check, nullptr); break;
        default: r.FeedBytes(data + at, n, at == 0, Check, nullptr); break;
        }
        at += n;
    }
    return 0;
}
