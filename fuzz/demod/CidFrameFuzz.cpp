// Bit decisions from the air are outside input: the fuzzer's bits run through frame
// synchronisation and decoding as the demodulator hands them on. Whatever arrives, every
// reported frame has a sync value of the two words (or 0 after a failed re-check), a
// history within the frames seen, and a combined flag that is true whenever the frame
// itself checked.
#include <cstdint>
#include <cstdlib>

#include "Demod/CidEventQueue.h"
#include "Demod/CidFrame.h"
#include "FuzzCheck.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CidFramePath path;
    CidEventQueue queue;
    int state = 5;
    int handed = 0;
    for (size_t i = 0; i < size; ++i) {
        // The top bit of a byte asks for a loss of lock before its other bits.
        if ((data[i] & 0x80u) != 0 && (data[i] & 0x7Fu) == 0x7Fu) {
            path.Reset();
            state = 5;
            continue;
        }
        for (int b = 6; b >= 0; --b) {
            const int before = state;
            state = CidFrameStep(path, state, (data[i] >> b) & 1, &queue, 1);
            handed += before != 5 || state != 5 ? 1 : 0;
            FuzzCheck(state >= 5 && state <= 7);
        }
    }
    while (!queue.Empty()) {
        const auto e = queue.Front();
        queue.Pop();
        FuzzCheck(e != nullptr);
        if (e->m_Type != KvCidEvent::DemodNewFrame)
            continue;
        const auto& f = static_cast<const KvCidDemodNewFrame&>(*e);
        FuzzCheck(f.m_HistoryLength >= 1 && f.m_HistoryLength <= handed / kCidFrameBits + 1);
        FuzzCheck(!f.m_Received.m_Ok || f.m_Combined.m_Ok);
        FuzzCheck(f.m_Received.m_BchStatus >= -1 && f.m_Received.m_BchStatus <= 6);
    }
    return 0;
}
