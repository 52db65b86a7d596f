// Receive-ring images of any content, placed anywhere in the ring so that headers and
// lines wrap at any byte, read by the memoryless receive channel on each bus width: the
// header search, header reads and line peeks. Every descriptor must stay inside the ring
// or the scratch line, and nothing may read past what was received.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Pcie/PcieDevice.h"
#include "Matrix/MxChannelMemlessRx.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSdiRx.h"
#include "FuzzCheck.h"

namespace {

using namespace Kvapi;

// The simulator end is a plain pointer to a block handed over to the card, while the channel end
// is owned here.
struct RxRing
{
    KvSim::SimSdiRx* m_Sim = nullptr;
    std::unique_ptr<MxChannelMemlessRx> m_Channel;
};

// Built once for all inputs. m_Rings is declared after m_Host, so the channels are destroyed
// before the simulated host they were attached through.
class RxRingWorld
{
public:
    RxRingWorld()
    {
        KvSim::SimPcieCardConfig config;
        config.m_portCount = 3;
        auto& card = KvSim::SimPcieCard::AddTo(m_Host, 0, config);
        const uint32_t widths[] = {64, 128, 256};
        for (int port = 0; port < 3; ++port) {
            for (const char* cap : {"INPUT", "SDI", "HDSDI", "625I50", "1080I50", "MATRIX2"})
                card.SetProperty(std::string("CAP_") + cap, port, 1);
            // The same id goes to the simulated block and to its AF instance entry, which ties the
            // two together: port 2 uses 0x312 in both.
            const uint32_t id = 0x310 + uint32_t(port);
            m_Rings[size_t(port)].m_Sim = static_cast<KvSim::SimSdiRx*>(&card.AddBlock(
                std::make_unique<KvSim::SimSdiRx>(card, KvSim::SimSdiRx::Kind::ChSdiRx, id, port, 8u << 20)));
            m_Rings[size_t(port)].m_Sim->SetProperties({0, 0, 0, 0, widths[port]});
            card.AddAfInstance("AF_ASISDIRX", port, "", {{"DF_CHSDIRX_1", "", 55, id}});
        }
        int count = 0, typeCounter = 0;
        FuzzCheck(PcieDevice::Create(1, 0, 0, &count, nullptr, &m_Device, -1, -1, -1, 0, &typeCounter,
                                 int64_t(config.m_serial), false) == KVAPI_OK);
        for (int port = 0; port < 3; ++port) {
            MxPortData data;
            // One reference is added per port, before the raw pointer is wrapped for that port's
            // entry.
            m_Device->AddRef();
            MxPhysPort entry;
            entry.m_Device = KvRef<Device>(m_Device);
            // Ports count from 1 here but from 0 in the simulator calls above.
            entry.m_Port = port + 1;
            data.m_Ports.push_back(std::move(entry));
            auto& ring = m_Rings[size_t(port)];
            ring.m_Channel = std::make_unique<MxChannelMemlessRx>();
            FuzzCheck(ring.m_Channel->Attach(data) == KVAPI_OK);
            // 625 lines for the narrow bus, 1125 for the others: two strides.
            const int vidStd = port == 0 ? 89 : 67;
            FuzzCheck(ring.m_Channel->SetVidStd(MxVidStdPropsSdi(KvVideoStandard{vidStd, 0}), 1) == KVAPI_OK);
            FuzzCheck(ring.m_Channel->Start(0) == KVAPI_OK);
        }
    }

    RxRing& Ring(size_t i) { return m_Rings[i % m_Rings.size()]; }

private:
    KvSim::SimHost m_Host;
    Device* m_Device = nullptr;
    std::array<RxRing, 3> m_Rings;
};

// A line is either a full stride lying unbroken in the ring, with a run length of at least 1, or
// the scratch line with run length 0. The video pointer may equal the end of the stride, but not
// pass it.
void CheckLine(const MxSdiLineBuf& line, const uint8_t* ring, int ringSize, const uint8_t* scratch, int stride)
{
    const uint8_t* base = line.m_Hanc0;
    if (line.m_InRing != 0) {
        FuzzCheck(base >= ring && base + stride <= ring + ringSize);
        FuzzCheck(line.m_RunLength >= 1);
    } else {
        FuzzCheck(base == scratch && line.m_RunLength == 0);
    }
    FuzzCheck(line.m_Video >= base && line.m_Video <= base + stride);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Ring offsets carry over from one input to the next, so each run first drains the ring and
    // moves it to a chosen start.
    static RxRingWorld world;
    if (size < 8)
        return 0;
    RxRing& r = world.Ring(data[0]);
    MxChannelMemlessRx& ch = *r.m_Channel;
    const int unit = ch.GetRxLayout().m_Unit;
    const int stride = ch.GetRxLayout().m_Line.m_Stride;
    uint8_t* ring = nullptr;
    int ringSize = 0;
    FuzzCheck(ch.GetRing(&ring, &ringSize) == KVAPI_OK);

    // Start the image at a unit boundary up to 64 KiB before the ring's end.
    FuzzCheck(ch.SkipLines(-1) == KVAPI_OK);
    uint16_t back = 0;
    std::memcpy(&back, data + 1, 2);
    const uint32_t size32 = uint32_t(ringSize);
    // With a unit of 8, back = 0 starts 8 bytes before the ring's end; back = 8191 gives 65536 %
    // 65536 = 0, and the outer modulo turns the ring size into offset 0.
    const uint32_t start = (size32 - (uint32_t(back) + 1) * uint32_t(unit) % 65536u) % size32;
    // Adding the ring size first keeps the unsigned subtraction from going below zero when start
    // lies behind the write offset.
    const uint32_t distance = (start + size32 - r.m_Sim->WriteOffset()) % size32;
    // The distance can be almost a whole ring, so it is covered in two halves with a drain after
    // each; a distance of 7 becomes 3 and 4.
    for (uint32_t part : {distance / 2, distance - distance / 2}) {
        FuzzCheck(r.m_Sim->Advance(part));
        FuzzCheck(ch.SkipLines(-1) == KVAPI_OK);
    }
    FuzzCheck(r.m_Sim->ReadOffset() == start);
    const int mode = data[3];
    int seq = data[4] == 0xFF ? -1 : data[4];
    // Bytes below 0x80 give -1; the others give 2048 to 4080.
    const int limit = data[5] < 0x80 ? -1 : data[5] * 16;
    // At most 15, which fits the 16 entries of the array below.
    const int maxLines = data[6] % 16;
    const int skip = data[7] % 4;
    data += 8;
    size -= 8;
    if (size > 0)
        FuzzCheck(r.m_Sim->Receive(data, size));

    uint64_t time = 0;
    // Results are ignored, since arbitrary content need not hold a header. Bit 2 matters only when
    // bit 1 is set.
    if (mode & 1)
        ch.FindFrameHeader(seq, time, limit);
    if (mode & 2)
        ch.ReadFrameHeader(seq, time, (mode & 4) != 0);
    std::array<MxSdiLineBuf, 16> lines{};
    for (int pass = 0; pass < 4; ++pass) {
        // Starting at -1 makes the range check fail if a successful peek leaves the count unset.
        int count = -1;
        FuzzCheck(ch.PeekLines(maxLines, lines.data(), skip, count) == KVAPI_OK);
        FuzzCheck(count >= 0 && count <= maxLines);
        FuzzCheck(count <= ch.GetNumLinesInFifo());
        for (int i = 0; i < count; ++i)
            CheckLine(lines[size_t(i)], ring, ringSize, ch.GetScratch(), stride);
        // Dropping one line per pass peeks again from the next line; maxLines = 0 ends after the
        // first pass.
        if (count == 0 || ch.SkipLines(1) != KVAPI_OK)
            break;
    }
    FuzzCheck(r.m_Sim->Violations() == 0);
    return 0;
}
