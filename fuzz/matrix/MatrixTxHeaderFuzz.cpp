// Frame starts of any content checked by the simulated SDI transmitter against the
// standard of its port, on each bus width: the check reads nothing past the bytes it is
// given, and a header it takes carries exactly the standard's geometry. A short frame is
// never re-laid for a receiver.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Xp/Wire/MxTxFrameHeader.h"
#include "sim/SimSdiTx.h"

namespace {

void TxHeaderCheck(bool condition)
{
    if (!condition)
        std::abort();
}

const KvSim::SimTxGeometry& TxHeaderGeometry(uint8_t pick)
{
    // Standard, rate code of the port's line rate, bus width.
    static const KvSim::SimTxGeometry kGeometries[] = {
        KvSim::SimTxGeometryOf(89, -1, 0, 64),  KvSim::SimTxGeometryOf(88, -1, 0, 128),
        KvSim::SimTxGeometryOf(67, -1, 1, 128), KvSim::SimTxGeometryOf(67, -1, 1, 256),
        KvSim::SimTxGeometryOf(56, -1, 2, 512), KvSim::SimTxGeometryOf(89, -1, 0, 100),
    };
    return kGeometries[pick % (sizeof kGeometries / sizeof kGeometries[0])];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const KvSim::SimTxGeometry& g = TxHeaderGeometry(data[0]);
    // An exact-size copy, so that a read past the end is seen by the sanitizer.
    std::vector<uint8_t> bytes(data + 1, data + size);
    const KvSim::SimTxHeaderFault fault = KvSim::SimCheckTxHeader(bytes.empty() ? nullptr : bytes.data(), bytes.size(), g);
    if (fault == KvSim::SimTxHeaderFault::None) {
        TxHeaderCheck(g.m_valid && bytes.size() >= KvWire::MxTxFrameHeaderBytes);
        const KvWire::MxTxFrameHeader h = KvWire::ReadMxTxFrameHeader(bytes.data());
        TxHeaderCheck(h.m_marker == KvWire::MxTxFrameMarker && h.m_lines == g.m_lines);
        TxHeaderCheck(KvWire::MxTxFrameRateCode(h) == g.m_rateCode && (h.m_rate & 1) == 1);
        TxHeaderCheck(uint32_t(h.m_hancUnits) * g.m_unit == g.m_hancBytes && h.m_hancSyms == g.m_hancSyms);
        TxHeaderCheck(uint32_t(h.m_videoUnits) * g.m_unit == g.m_videoBytes && h.m_videoSyms == g.m_videoSyms);
    }
    if (!g.m_valid)
        TxHeaderCheck(fault == KvSim::SimTxHeaderFault::Short);
    // A frame shorter than the standard's is refused by the cable.
    KvSim::SimTxFrame frame;
    frame.m_bytes = bytes;
    std::vector<uint8_t> header, lines;
    if (bytes.size() < g.m_frameBytes || !g.m_valid)
        TxHeaderCheck(!KvSim::SimRelayTxFrame(frame, g, 128, header, lines));
    return 0;
}
