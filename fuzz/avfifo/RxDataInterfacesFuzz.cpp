// Every receive data interface over records from the network: the first byte picks the
// interface, then come records, each behind a 2-byte length. Delivered frames must hold
// no more than their capacity; nothing may throw.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "AvFifo/St2022.h"
#include "AvFifo/St2110Anc.h"
#include "AvFifo/St2110Audio.h"
#include "AvFifo/St2110Raw.h"
#include "AvFifo/St2110Video.h"

using namespace Kvapi::AvFifo;

namespace {

std::unique_ptr<RxDataInterface> FuzzInterface(uint8_t pick)
{
    switch (pick % 10) {
    case 0: case 1: case 2: case 3: case 4:
        return std::make_unique<St2110::VideoRx>(VideoRxPars{pick % 9}, 64, 0);
    case 5: return std::make_unique<St2110::AudioRx>(AudioPars{0, 2, 48, 48000}, 1, 0);
    case 6: return std::make_unique<St2110::AncRx>(1, 0);
    case 7: return std::make_unique<St2110::RawRx>(RawPars{0, 1000}, 1, 0);
    case 8: return std::make_unique<St2022::St2022Rx>(St2022RxPars{0, 0}, 1, 0);
    default: return std::make_unique<St2110::RawRx>(RawPars{1, 1000}, 1, 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::unique_ptr<RxDataInterface> rx = FuzzInterface(data[0]);
    int delivered = 0;
    rx->Start(IpPars{}, [&](FrameImpl* f) {
        if (f->m_ValidBytes < 0 || f->m_ValidBytes > f->GetBufferSize())
            std::abort();
        delivered++;
        const bool keep = delivered % 3 != 0;  // every third refused, as a full queue would
        if (keep)
            rx->Pool().Return(f);
        return keep;
    });
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t n = std::min<size_t>(size_t(data[at] | data[at + 1] << 8), size - at - 2);
        at += 2;
        const std::vector<uint8_t> record(data + at, data + at + n);
        rx->OnPacket(record.data(), int(record.size()));
        at += n;
    }
    const RxFifoStats s = rx->Statistics();
    if (s.NumFramesDelivered != delivered || s.NumFramesRefused > s.NumFramesDelivered)
        std::abort();
    return 0;
}
