// Arbitrary bytes as the multiplexer's transport stream, written in pieces whose lengths
// the input picks. Byte 0 picks the set-up (stride, mode, layers); with its top bit set
// each packet gets a sync byte and one of the layer PIDs, so frames fill and PCRs move;
// the seed is a one-segment signal, whose frames are short.
// Every output packet is 204 bytes with a sync byte and a layer indicator the frame can
// hold, and whole frames go out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KvModRecords.h"
#include "Modulation/IsdbtMux.h"
#include "Modulation/ModPars.h"

using namespace Kvapi;

namespace {

struct FuzzMuxSink
{
    int64_t packets = 0;
    static void Take(void* context, const uint8_t* p, int length)
    {
        auto* s = static_cast<FuzzMuxSink*>(context);
        const int indicator = p[189] >> 4;
        if (length != 204 || p[0] != 0x47 || !(indicator <= 3 || indicator == 8) || (p[188] & 0xF4) != 0xA0)
            std::abort();
        s->packets++;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20))
        return 0;
    const uint8_t setup = data[0];
    const uint8_t pieces = data[1];
    const bool stride204 = (setup & 1) != 0;
    const int mode = 1 + (setup >> 1 & 1);
    const bool oneSegment = (setup & 64) != 0;  // 66 packets a frame in mode 1
    const bool twoLayers = !oneSegment && (setup & 4) != 0;
    const bool shape = (setup & 128) != 0;

    KvIsdbtPars rec;
    rec.m_Multiplex = rec.m_ParsFilled = true;
    rec.m_Mode = mode;
    rec.m_Guard = (setup >> 3) & 3;
    rec.m_InfoPacketPid = 0x1FF0;
    rec.m_DefaultLayers = (setup & 32) != 0 ? 1 : 0;
    rec.m_BroadcastType = oneSegment ? 1 : 0;
    rec.m_Layers[0].m_NumSegments = twoLayers || oneSegment ? 1 : 13;
    rec.m_Layers[0].m_Modulation = 1;
    rec.m_Layers[0].m_CodeRate = 1;
    if (twoLayers) {
        rec.m_Layers[1].m_NumSegments = 12;
        rec.m_Layers[1].m_Modulation = 3;
        rec.m_Layers[1].m_CodeRate = 2;
        rec.m_PartialReception = 1;
    }
    rec.m_PidLayers = {{0x100, 1}, {0x101, 1}, {0x200, twoLayers ? 2 : 1}, {0x201, 3}};
    rec.m_ParXtra0 = (22 << 12) | 0x120 | (oneSegment ? 1 : 13);
    ModPars pars;
    if (pars.SetModControl(12, rec.m_ParXtra0, -1, -1, &rec) != KVAPI_OK)
        std::abort();
    pars.m_Data.m_TxMode = stride204 ? 19 : 17;
    IsdbtMux mux;
    FuzzMuxSink sink;
    if (mux.Init(&pars, &FuzzMuxSink::Take, &sink) != KVAPI_OK)
        std::abort();
    const int frame = mux.PacketsPerFrame();

    std::vector<uint8_t> ts(data + 2, data + size);
    const size_t stride = stride204 ? 204 : 188;
    if (shape) {
        static const int kFuzzMuxPids[4] = {0x100, 0x101, 0x200, 0x201};
        for (size_t at = 0; at + stride <= ts.size(); at += stride) {
            const int pid = kFuzzMuxPids[ts[at + 1] & 3];
            ts[at] = 0x47;
            ts[at + 1] = uint8_t((ts[at + 1] & 0xE0) | (pid >> 8));
            ts[at + 2] = uint8_t(pid);
        }
    }
    // Pieces of 1..256 bytes, or the whole input at once.
    for (size_t at = 0, k = 0; at < ts.size(); k++) {
        const size_t n = pieces == 0 ? ts.size() : std::min<size_t>(ts.size() - at, 1 + ((pieces * (k + 1)) & 0xFF));
        if (mux.Write(ts.data() + at, int(n)) != KVAPI_OK)
            std::abort();
        at += n;
        if (mux.PartialBytes() < -16 || mux.PartialBytes() >= 188 || mux.HeldBytes() > frame * 188)
            std::abort();
    }
    if (sink.packets % frame != 0)
        std::abort();
    uint32_t status = 0, latched = 0;
    mux.GetStatus(status, latched);
    if ((status & ~latched) != 0 || (latched & ~0x24u) != 0)
        std::abort();
    return 0;
}
