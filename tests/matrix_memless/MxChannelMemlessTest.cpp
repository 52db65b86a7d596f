// The memoryless channels: the base's state machine, frame counter, ring sizes, port
// checks and IO configuration, and the receive channel over a simulated channel receiver.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Pcie/PcieDevice.h"
#include "Matrix/MxChannelMemlessRx.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "Xp/Wire/MxRxFrameHeader.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSdiRx.h"

namespace Kvapi::Test {
namespace {

// Video standard codes in the form KvVideoStandard takes, used in the tables and by the fixture's
// Receiving.
constexpr int kChVs2160p50 = 50;
constexpr int kChVs1080p50 = 56;
constexpr int kChVs1080p50B = 57;
constexpr int kChVs1080i50 = 67;
constexpr int kChVs625i50 = 89;
constexpr int kChVs525i59 = 88;
// The simulated block and the DF_CHSDIRX_1 entry in SetUp both use this ID; they have to match for
// the entry to refer to the block.
constexpr uint32_t kChRxBlockId = 0x310;
// The device is opened by this serial number. The test with a second card adds 1 to keep the two
// apart.
constexpr uint64_t kChCardSerial = 5086200015ull;

// A channel whose hardware steps are recorded and can be made to fail.
class ScriptedChannel : public MxChannelMemless
{
public:
    // Only sets a flag, so the base's logic can be tested without a card or a device.
    KVAPI_RESULT Attach(const MxPortData&) override
    {
        m_Attached = true;
        return KVAPI_OK;
    }
    KVAPI_RESULT Detach() override
    {
        m_Attached = false;
        return KVAPI_OK;
    }
    const MxSdiLineLayout* GetLineLayout() const override { return nullptr; }
    KVAPI_RESULT GetLines(int, MxSdiLineBuf*, int& count) override
    {
        count = 0;
        return KVAPI_OK;
    }
    bool IsAttached() const override { return m_Attached; }
    int GetNumLines() const override { return 0; }
    // Fills m_Coded, where the base looks for a standard. Before this call Start answers
    // KVAPI_E_NO_VIDSTD.
    KVAPI_RESULT SetVidStd(const MxVidStdPropsSdi& props, int) override
    {
        m_Coded = MxCodedFramePropsSdi(props);
        return KVAPI_OK;
    }

    // Sets the state directly, which also allows values that a mode change cannot be asked for,
    // such as -1 and 7.
    void SetState(int state) { m_OpState = state; }
    uint16_t Extend(uint16_t c) { return uint16_t(ExtendFrameCount(c)); }
    // Makes the base's counter extension callable from a test and returns the full 64-bit number.
    int64_t ExtendFull(uint16_t c) { return ExtendFrameCount(c); }

    bool m_Attached = false;
    // Names of the steps run so far, separated by spaces, such as "i>s s>r".
    std::string m_Steps;
    // Name of the step that is to fail; an empty string lets them succeed.
    std::string m_Fail;

protected:
    KVAPI_RESULT Step(const char* name)
    {
        // Recorded before the result is chosen, so a failing step also appears in m_Steps.
        m_Steps += std::string(m_Steps.empty() ? "" : " ") + name;
        return m_Fail == name ? KVAPI_E_DEVICE : KVAPI_OK;
    }
    // In the step names i is idle (state 0), s is standby (1) and r is run (2).
    KVAPI_RESULT HwIdleToStandby() override { return Step("i>s"); }
    KVAPI_RESULT HwStandbyToIdle() override { return Step("s>i"); }
    KVAPI_RESULT HwStandbyToRun() override { return Step("s>r"); }
    KVAPI_RESULT HwRunToStandby() override { return Step("r>s"); }
    KVAPI_RESULT Init() override { return KVAPI_OK; }
    KVAPI_RESULT OpenSlavePorts() override { return KVAPI_OK; }
    KVAPI_RESULT OpenFunctionBlocks() override { return KVAPI_OK; }
};

// Modes change one neighbour at a time, so idle to run passes through standby. A failing step ends
// the sequence in the last state that was reached.
TEST(MxChannelMemlessBase, OperationalModesRunTheirStepsFromEveryState)
{
    // From 0 to 2 with "s>r" failing, "i>s" has already succeeded and the state is 1. State -1 is
    // handled like standby and goes to idle first, even when run is wanted; if that step fails the
    // state reads 1. Modes outside 0 to 2 are refused before any step, and from the unknown state
    // 7 nothing is run.
    const struct
    {
        int from;
        int mode;
        const char* fail;
        const char* steps;
        KVAPI_RESULT result;
        int state;
    } cases[] = {
        {0, 1, "", "i>s", KVAPI_OK, 1},
        {0, 2, "", "i>s s>r", KVAPI_OK, 2},
        {0, 2, "i>s", "i>s", KVAPI_E_DEVICE, 0},
        {0, 2, "s>r", "i>s s>r", KVAPI_E_DEVICE, 1},
        {1, 0, "", "s>i", KVAPI_OK, 0},
        {1, 2, "", "s>r", KVAPI_OK, 2},
        {2, 1, "", "r>s", KVAPI_OK, 1},
        {2, 0, "", "r>s s>i", KVAPI_OK, 0},
        {2, 0, "r>s", "r>s", KVAPI_E_DEVICE, 2},
        {-1, 2, "", "s>i i>s s>r", KVAPI_OK, 2},
        {-1, 0, "", "s>i", KVAPI_OK, 0},
        {-1, 1, "s>i", "s>i", KVAPI_E_DEVICE, 1},
        {1, 1, "", "", KVAPI_OK, 1},
        {2, 3, "", "", KVAPI_E_INVALID_MODE, 2},
        {0, -1, "", "", KVAPI_E_INVALID_MODE, 0},
        {7, 0, "", "", KVAPI_OK, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.mode) + " failing " + c.fail);
        ScriptedChannel ch;
        // Without this the call would answer KVAPI_E_NOT_ATTACHED and no step would run.
        ch.m_Attached = true;
        ch.SetState(c.from);
        ch.m_Fail = c.fail;
        EXPECT_EQ(ch.SetOperationalMode(c.mode), c.result);
        EXPECT_EQ(ch.m_Steps, c.steps);
        EXPECT_EQ(ch.GetOpState(), c.state);
    }
    // A channel that is not attached refuses mode changes, stopping and starting alike, even the
    // change to idle.
    ScriptedChannel detached;
    EXPECT_EQ(detached.SetOperationalMode(0), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(detached.Stop(), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(detached.Start(0), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(detached.GetFrameLines(1, nullptr), KVAPI_E_NOT_IMPLEMENTED);
}

// The hardware counts frames in 16 bits. The base extends that to 64 bits from the number given to
// the first start, and the second half of the test checks when a drop in the counter is taken as a
// wrap.
TEST(MxChannelMemlessBase, StartsExtendTheFrameCounterFromTheFirstStart)
{
    ScriptedChannel ch;
    ch.m_Attached = true;
    ch.SetState(0);
    EXPECT_EQ(ch.Start(0x12345), KVAPI_E_NO_VIDSTD);  // no standard: counters untouched
    EXPECT_EQ(ch.GetFrameNo(), 0);
    ASSERT_EQ(ch.SetVidStd(MxVidStdPropsSdi(KvVideoStandard{kChVs1080i50, 0}), 2), KVAPI_OK);
    // Sets the base number and goes to standby only, so that the following Start is the second
    // start of the same session.
    EXPECT_EQ(ch.StartStandby(0x1FFF0), KVAPI_OK);
    EXPECT_EQ(ch.Start(5), KVAPI_OK);  // the second start keeps the first one's base
    EXPECT_EQ(ch.GetFrameNo(), 0x1FFF0);
    // The upper part of 0x1FFF0 is kept and the lower 16 bits are replaced, which gives 0x1FFF8.
    EXPECT_EQ(ch.ExtendFull(0xFFF8), 0x1FFF8);
    EXPECT_EQ(ch.ExtendFull(3), 0x20003);  // wrapped
    EXPECT_EQ(ch.Stop(), KVAPI_OK);
    EXPECT_EQ(ch.Start(7), KVAPI_OK);  // after a stop the base is taken again
    EXPECT_EQ(ch.GetFrameNo(), 7);

    // A wrap is recognised only near both ends of the range. From 65300 to 5 the number advances
    // by 65536 - 65300 + 5 = 241. From 65535 a next value of 255 still counts as a wrap and
    // advances by 256, but 256 does not and the number falls by 65279. Small steps back, as from
    // 100 to 90, are passed on as they are.
    const struct
    {
        int last;
        int next;
        int64_t advance;
    } cases[] = {
        {65300, 5, 0x10000 - 65300 + 5},
        {65280, 5, 5 - 65280},  // 0xFF00 is outside the window: the number drops
        {65535, 255, 256},
        {65535, 256, 256 - 65535},
        {100, 90, -10},
        {10, 11, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.last) + " then " + std::to_string(c.next));
        MxFrameCounter counter;
        // The base has a non-zero upper part, so losing it would show up in the difference.
        counter.Start(0x50000 + c.last);
        // Makes c.last the previous counter value, without which the next call would have nothing
        // defined to compare with.
        counter.Extend(uint16_t(c.last));
        const int64_t before = counter.FrameNo();
        EXPECT_EQ(counter.Extend(uint16_t(c.next)) - before, c.advance);
    }
}

// The size is the product of frames and bytes, rounded up to a power of two and held within the
// two limits.
TEST(MxChannelMemlessBase, RingSizesArePowersOfTwoBetween8And256MiB)
{
    // 5 x 1000000 rounds up to 8 MiB and 5 x 20000000 to 128 MiB, while 20 x 20000000 is cut to
    // 256 MiB. An exact 16 MiB stays as it is, and one byte more doubles it. 256 x 33554432 is
    // 2^33, whose lower 32 bits are zero, so 32-bit arithmetic would end at the minimum.
    const struct
    {
        int64_t frames, bytes, want;
    } cases[] = {
        {5, 1000000, 8 << 20},    {5, 20000000, 128 << 20}, {20, 20000000, 256 << 20},
        {1, 0, 8 << 20},          {4, 4 << 20, 16 << 20},   {1, (16 << 20) + 1, 32 << 20},
        // Products beyond 32 bits are not folded back into the range.
        {256, 33554432, 256 << 20}, {2147483647, 2147483647, 256 << 20},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MxChannelMemless::ComputeDmaBufferSize(c.frames, c.bytes), c.want) << c.frames << " x " << c.bytes;
}

// A five-port card: port 1 carries the channel receiver, ports 2 to 4 the slave links.
class MxChannelMemlessRxTest : public ::testing::Test
{
protected:
    // Describes the simulated card completely before the device is created on top of it.
    void SetUp() override
    {
        KvSim::SimPcieCardConfig config;
        config.m_portCount = 5;
        config.m_serial = kChCardSerial;
        m_Card = &KvSim::SimPcieCard::AddTo(m_Host, 0, config);
        // The simulated card counts ports from 0 and the channel from 1, so index 0 here is port 1
        // in Ports(). The fifth port gets no capabilities.
        for (int port = 0; port < 4; ++port) {
            for (const char* cap : {"INPUT", "SDI", "HDSDI", "3GSDI", "12GSDI", "625I50", "525I59_94",
                                    "1080I50", "1080P50", "1080P50B", "2160P50", "MATRIX2"})
                m_Card->SetProperty(std::string("CAP_") + cap, port, 1);
            m_Card->SetIoConfig(port, "IODIR", {"INPUT", "INPUT", -1});
        }
        // Makes port 1 the master of the quad link.
        m_Card->SetProperty("CAP_QUADLINK", 0, 1);
        // Set for port 2 only. The IO configuration test lists that port first and relies on
        // finding the downscale capability there.
        m_Card->SetProperty("CAP_SCALE_12GTO3G", 1, 1);
        // The card owns the block. AddBlock returns a reference of a more general type, and the
        // cast recovers the receiver so that tests can feed and inspect it.
        m_Rx = static_cast<KvSim::SimSdiRx*>(&m_Card->AddBlock(
            std::make_unique<KvSim::SimSdiRx>(*m_Card, KvSim::SimSdiRx::Kind::ChSdiRx, kChRxBlockId, 0, 64u << 20)));
        m_Card->AddAfInstance("AF_ASISDIRX", 0, "", {{"DF_CHSDIRX_1", "", 55, kChRxBlockId}});
        for (int port = 1; port < 4; ++port) {
            // Gives the link ports separate block IDs: 0x413, 0x423 and 0x433.
            const uint32_t id = 0x400 + 16 * uint32_t(port) + 3;
            m_Card->AddBlock(std::make_unique<KvSim::SimSdiRx>(*m_Card, KvSim::SimSdiRx::Kind::ChSdiRxPhy, id, port));
            m_Card->AddAfInstance("AF_ASISDIRX", port, "", {{"DF_CHSDIRXPHYONLY_1", "", 56, id}});
        }
        // A default width; tests that depend on the bus width set their own before they start a
        // channel.
        SetBusWidth(128);
        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &m_Device, -1, -1, -1, 0, &typeCounter,
                                     int64_t(kChCardSerial), false),
                  KVAPI_OK);
    }

    // Runs even when an assertion in SetUp has failed, which is why the device may still be null
    // here.
    void TearDown() override
    {
        // The channel goes first, while its device and the simulated receiver still exist.
        m_Channel.reset();
        if (m_Device != nullptr)
            m_Device->Release();
    }

    // Called ahead of Receiving, because strides, header size and the read unit are derived from
    // the width when the channel is set up.
    void SetBusWidth(uint32_t bits) { m_Rx->SetProperties({0, 0, 0, 0, bits}); }

    // Takes port numbers counted from 1. They are not checked here, so that tests can pass bad
    // ones such as 0 or 6.
    MxPortData Ports(std::vector<int> ports, Device* device = nullptr)
    {
        MxPortData data;
        for (int p : ports) {
            Device* d = device != nullptr ? device : m_Device;
            // Each entry gets a device reference of its own, added before the pointer goes into
            // the KvRef.
            d->AddRef();
            MxPhysPort entry;
            entry.m_Device = KvRef<Device>(d);
            entry.m_Port = p;
            data.m_Ports.push_back(std::move(entry));
        }
        return data;
    }

    /// Attached to port 1 (or the quad link 1..4), configured and receiving.
    void Receiving(int vidStd, int linkStd = -1, int frames = 2)
    {
        // The order matters: a standard needs an attached channel, and Start needs a standard. The
        // assertions in this helper leave only the helper, not the calling test.
        m_Channel = std::make_unique<MxChannelMemlessRx>();
        ASSERT_EQ(m_Channel->Attach(linkStd == -1 ? Ports({1}) : Ports({1, 2, 3, 4})), KVAPI_OK);
        m_Props = MxVidStdPropsSdi(KvVideoStandard{vidStd, 0}, linkStd);
        ASSERT_EQ(m_Channel->SetVidStd(m_Props, frames), KVAPI_OK);
        ASSERT_EQ(m_Channel->Start(0), KVAPI_OK);
        // Start went through standby to run, and the simulated receiver reports the same mode
        // number.
        ASSERT_EQ(m_Rx->Mode(), 2);
    }

    // Bytes from one line to the next in the ring. It depends on standard and bus width, so it is
    // only useful after Receiving.
    int Stride() const { return m_Channel->GetRxLayout().m_Line.m_Stride; }

    /// Lines whose bytes count on from first, so each line's place can be told.
    std::vector<uint8_t> Lines(int count, uint8_t first) const
    {
        std::vector<uint8_t> v(size_t(count) * size_t(Stride()));
        // Each group of four bytes starts 7 above the group before it, modulo 256: with first 11
        // the bytes are 11, 12, 13, 14, then 18, 19, 20, 21.
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = uint8_t(first + i / 4 * 7 + i % 4);
        return v;
    }

    // Sends header and lines as one unit and returns false if the ring has no room. The lines need
    // not make up a complete picture, and another marker value makes the header invalid.
    bool Frame(uint16_t seq, const std::vector<uint8_t>& lines, bool is2160 = false, uint32_t marker = KvWire::MxRxFrameMarker)
    {
        // The time stamp is derived from the sequence number, so frame 7 must be read back with
        // 1007.
        KvWire::MxRxFrameHeader h = KvWire::MakeMxRxFrameHeader(is2160, seq, 1000u + seq);
        h.m_marker = marker;
        return m_Rx->ReceiveFrame(reinterpret_cast<const uint8_t*>(&h), sizeof h, lines.data(), lines.size());
    }

    /// Writes and consumes filler so that the next write starts at the ring offset.
    void MoveRingTo(uint32_t offset)
    {
        const uint32_t size = m_Rx->RingSize();
        ASSERT_LT(offset, size);
        // Half the ring at most is written at once, and it is consumed before the next write, so
        // the filler cannot overflow the ring.
        std::vector<uint8_t> filler(size / 2, 0);
        uint32_t at = m_Rx->WriteOffset();
        while (at != offset) {
            // The distance is taken modulo the ring size, so a target behind the write offset is
            // reached by going round the end.
            const uint32_t step = std::min<uint32_t>((offset + size - at) % size, uint32_t(filler.size()));
            ASSERT_TRUE(m_Rx->Receive(filler.data(), step));
            ASSERT_EQ(m_Channel->SkipLines(-1), KVAPI_OK);
            at = m_Rx->WriteOffset();
        }
        // Skipping stops on a unit boundary, so this holds only for offsets that are multiples of
        // the bus unit.
        ASSERT_EQ(m_Rx->ReadOffset(), offset);
    }

    // Declared first and so destroyed last; m_Card and m_Rx point to objects that belong to it and
    // must not be deleted here.
    KvSim::SimHost m_Host;
    KvSim::SimPcieCard* m_Card = nullptr;
    KvSim::SimSdiRx* m_Rx = nullptr;
    // Holds the reference from PcieDevice::Create, which TearDown gives back.
    Device* m_Device = nullptr;
    MxVidStdPropsSdi m_Props;
    std::unique_ptr<MxChannelMemlessRx> m_Channel;
};

// Bad port lists must be refused with the matching code and leave the channel detached. After that
// the normal life cycle is checked, including a second Attach and a second Detach.
TEST_F(MxChannelMemlessRxTest, AttachChecksThePortsInOrder)
{
    KvSim::SimPcieCardConfig other;
    other.m_serial = kChCardSerial + 1;
    other.m_portCount = 5;
    KvSim::SimPcieCard::AddTo(m_Host, 1, other);
    Device* second = nullptr;
    int count = 0, typeCounter = 0;
    ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &second, -1, -1, -1, 0, &typeCounter,
                                 int64_t(kChCardSerial + 1), false),
              KVAPI_OK);
    // Three ports of the first card and one of the second, which cannot form a link.
    MxPortData mixed = Ports({1, 2, 3});
    MxPortData onSecond = Ports({4}, second);
    mixed.m_Ports.push_back(onSecond.m_Ports[0]);
    MxPortData noDevice = Ports({1});
    noDevice.m_Ports.push_back(MxPhysPort{});
    const struct
    {
        const char* what;
        // Binding a temporary to this reference in the braces below extends its life to that of
        // the table, so the loop can still use it.
        const MxPortData& ports;
        KVAPI_RESULT want;
    } cases[] = {
        {"no entry", MxPortData(), KVAPI_E_INVALID_PORT},
        {"port 0", Ports({0}), KVAPI_E_NO_SUCH_PORT},
        {"port beyond the card", Ports({6}), KVAPI_E_NO_SUCH_PORT},
        {"an entry without device", noDevice, KVAPI_E_DEVICE},
        {"one of four on another card", mixed, KVAPI_E_DEVICE},
    };
    for (const auto& c : cases) {
        // A new channel for each case, so that one refusal cannot influence the next.
        MxChannelMemlessRx ch;
        EXPECT_EQ(ch.Attach(c.ports), c.want) << c.what;
        EXPECT_FALSE(ch.IsAttached()) << c.what;
    }
    // Drops the reference from Create. The entries in the lists above still have theirs.
    second->Release();

    MxChannelMemlessRx ch;
    ASSERT_EQ(ch.Attach(Ports({1})), KVAPI_OK);
    EXPECT_TRUE(ch.IsAttached());
    EXPECT_EQ(ch.GetOpState(), 0);
    // Attaching opens the receiver but leaves it idle; receiving begins with Start.
    EXPECT_TRUE(m_Rx->IsOpen());
    EXPECT_EQ(ch.Attach(Ports({1})), KVAPI_E_ATTACHED);
    EXPECT_EQ(ch.Detach(), KVAPI_OK);
    EXPECT_EQ(ch.Detach(), KVAPI_E_NOT_ATTACHED);
    EXPECT_FALSE(m_Rx->IsOpen());
    EXPECT_EQ(ch.GetNumLinesInFifo(), KVAPI_E_NOT_ATTACHED);
}

TEST_F(MxChannelMemlessRxTest, IoConfigWithPortMinusOneConfiguresTheFirstEntryOnly)
{
    MxChannelMemlessRx ch;
    // The master (QUADLINK) is port 1, listed second: port -1 still means the list's first.
    ASSERT_EQ(ch.Attach(Ports({2, 1, 3, 4})), KVAPI_OK);
    // A common starting value on the four ports, so that a change on a wrong port is visible.
    for (int port : {0, 1, 2, 3})
        m_Card->SetIoConfig(port, "IOSTD", {"SDI", "625I50", -1});
    IoConfigRecord rec{-1, IOCONFIG_IOSTD, IOCONFIG_3GSDI, kChVs1080p50, -1, -1};
    ASSERT_EQ(ch.SetIoConfig(rec), KVAPI_OK);
    // The record is updated with the port that was really used, in the channel's count from 1.
    EXPECT_EQ(rec.m_Port, 2);
    KvSim::SimIoConfigEntry e;
    for (int port : {0, 1, 2, 3}) {
        ASSERT_TRUE(m_Card->GetIoConfig(port, "IOSTD", &e));
        // Index 1 on the card is the channel's port 2, the first in the list. The other three must
        // still read SDI.
        EXPECT_EQ(e.m_value, port == 1 ? "3GSDI" : "SDI") << port;
    }
    // A port named explicitly is used as given: port 4 is index 3 on the card.
    IoConfigRecord four{4, IOCONFIG_IOSTD, IOCONFIG_3GSDI, kChVs1080p50, -1, -1};
    ASSERT_EQ(ch.SetIoConfig(four), KVAPI_OK);
    ASSERT_TRUE(m_Card->GetIoConfig(3, "IOSTD", &e));
    EXPECT_EQ(e.m_value, "3GSDI");
    // The direction is refused through the channel, even though INPUT is what SetUp has already
    // configured.
    IoConfigRecord dir{-1, IOCONFIG_IODIR, IOCONFIG_INPUT, IOCONFIG_INPUT, -1, -1};
    EXPECT_EQ(ch.SetIoConfig(dir), KVAPI_E_NOT_SUPPORTED);
    IoConfigRecord spi{-1, IOCONFIG_IOSTD, IOCONFIG_HDSDI, 85, -1, -1};  // 720p50
    EXPECT_EQ(ch.SetIoConfig(spi), KVAPI_E_NOT_SUPPORTED);  // the first port lacks the capability
    // Accepted because port -1 leads to port 2, the one given the downscale capability in SetUp.
    IoConfigRecord scale{-1, IOCONFIG_IODOWNSCALE, IOCONFIG_SCALE_12GTO3G, -1, -1, -1};
    ASSERT_EQ(ch.SetIoConfig(scale), KVAPI_OK);
    EXPECT_TRUE(ch.GetDownscale12gTo3g());
}

// Runs the path from the card's ring to the line descriptors for each combination of standard and
// bus width, checking layout, header, peek and skip in turn.
TEST_F(MxChannelMemlessRxTest, FramesArriveAsHeaderAndLinesForEachStandardAndBusWidth)
{
    // A link standard of -1 attaches one port; 0 attaches four ports and gives the 2250-line
    // frame.
    const struct
    {
        int vidStd, linkStd;
        int lines;
    } standards[] = {
        {kChVs625i50, -1, 625}, {kChVs525i59, -1, 525}, {kChVs1080i50, -1, 1125},
        {kChVs1080p50B, -1, 1125}, {kChVs2160p50, 0, 2250},
    };
    for (const auto& st : standards) {
        for (uint32_t width : {64u, 128u, 256u}) {
            SCOPED_TRACE(std::to_string(st.vidStd) + " on a bus of " + std::to_string(width));
            SetBusWidth(width);
            Receiving(st.vidStd, st.linkStd);
            const MxRxLayout& l = m_Channel->GetRxLayout();
            // The bus width in bytes: 8, 16 or 32. Strides and read offsets are multiples of it.
            const int unit = int(width / 8);
            EXPECT_EQ(l.m_Unit, unit);
            // The header itself takes 16 bytes and is padded to one unit on the widest bus, where
            // it occupies 32.
            EXPECT_EQ(l.m_HdrBytes, unit < 16 ? 16 : unit);
            EXPECT_EQ(l.m_Lines, st.lines);
            EXPECT_EQ(m_Channel->GetNumLines(), st.lines);
            EXPECT_EQ(l.m_Is4k, st.linkStd == -1 ? 0 : 1);
            EXPECT_EQ(l.m_Line.m_Stride, l.m_Line.m_HancBytes0 + l.m_Line.m_HancBytes1 + l.m_Line.m_VideoBytes);
            EXPECT_EQ(l.m_Line.m_Stride % unit, 0);
            // 10-bit words packed: the active part holds its symbols.
            EXPECT_GE(int64_t(l.m_Line.m_VideoBytes) * 8, int64_t(l.m_Line.m_VideoSyms) * 10);
            // One unit less would not hold the symbols, so the active part has no more padding
            // than the bus needs.
            EXPECT_LT(int64_t(l.m_Line.m_VideoBytes - unit) * 8, int64_t(l.m_Line.m_VideoSyms) * 10);
            // The ring is sized for the two frames Receiving asks for, each counted with its
            // header.
            EXPECT_EQ(int64_t(m_Rx->RingSize()),
                      MxChannelMemless::ComputeDmaBufferSize(2, int64_t(st.lines) * l.m_Line.m_Stride + l.m_HdrBytes));
            EXPECT_TRUE(m_Channel->GetCoded().IsValid());

            const std::vector<uint8_t> lines = Lines(3, 11);
            ASSERT_TRUE(Frame(7, lines, st.linkStd != -1));
            int seq = 7;
            uint64_t time = 0;
            // Expects number 7, which is already at the read position, so the search has nothing
            // to discard.
            EXPECT_EQ(m_Channel->FindFrameHeader(seq, time, -1), KVAPI_OK);
            EXPECT_EQ(m_Rx->ReadOffset(), 0u);  // found in place: nothing skipped
            EXPECT_EQ(m_Channel->ReadFrameHeader(seq, time, false), KVAPI_OK);
            EXPECT_EQ(time, 1007u);
            EXPECT_EQ(int(m_Rx->ReadOffset()), l.m_HdrBytes);  // the padding goes with the header
            // The header has to be consumed first; what is left is exactly three lines.
            EXPECT_EQ(m_Channel->GetNumLinesInFifo(), 3);

            std::vector<MxSdiLineBuf> bufs(8);
            int count = -1;
            // Asks for more lines than there are. That is no error: count gives the number of
            // descriptors filled in.
            ASSERT_EQ(m_Channel->PeekLines(8, bufs.data(), 0, count), KVAPI_OK);
            ASSERT_EQ(count, 3);
            for (int i = 0; i < 3; ++i) {
                const MxSdiLineBuf& b = bufs[size_t(i)];
                EXPECT_EQ(b.m_InRing, 1);
                // Counts the lines that follow without a gap, this one included: 3, 2, 1.
                EXPECT_EQ(b.m_RunLength, 3 - i);
                EXPECT_EQ(b.m_LineHdr, nullptr);
                EXPECT_EQ(b.m_NumHancPlanes, l.m_Line.m_NumHancPlanes);
                EXPECT_EQ(b.m_HancSyms0, l.m_Line.m_HancSyms0);
                EXPECT_EQ(b.m_Hanc0, bufs[0].m_Hanc0 + i * Stride());
                EXPECT_EQ(b.m_Video, b.m_Hanc0 + l.m_Line.m_HancBytes0 + l.m_Line.m_HancBytes1);
                // Video and first VANC plane begin at the same address, since a line's active part
                // can carry either.
                EXPECT_EQ(b.m_Vanc0, b.m_Video);
                if (st.linkStd != -1) {
                    // Two sub-images side by side: the second VANC right after the first.
                    ASSERT_EQ(b.m_NumVancPlanes, 2);
                    EXPECT_EQ(b.m_Vanc1, b.m_Vanc0 + l.m_Line.m_VancBytes0);
                    // Each sub-image has half of the line's active symbols.
                    EXPECT_EQ(2 * b.m_VancSyms1, l.m_Line.m_VideoSyms);
                }
                EXPECT_EQ(std::memcmp(b.m_Hanc0, lines.data() + size_t(i) * size_t(Stride()), size_t(Stride())), 0);
            }
            // No copy: what the card writes into its ring shows through the descriptor.
            m_Rx->RingView()[l.m_HdrBytes + Stride() - 1] ^= 0xFF;
            // The last byte of the first line was inverted in the ring after the peek, and the
            // descriptor must show the new value.
            EXPECT_EQ(bufs[0].m_Hanc0[Stride() - 1], uint8_t(lines[size_t(Stride()) - 1] ^ 0xFF));
            // Kept because the next peek overwrites the descriptors.
            uint8_t* const first = bufs[0].m_Hanc0;
            // The third argument skips lines without consuming them, so the peek begins at the
            // second line.
            ASSERT_EQ(m_Channel->PeekLines(2, bufs.data(), 1, count), KVAPI_OK);
            ASSERT_EQ(count, 2);
            EXPECT_EQ(bufs[0].m_Hanc0, first + Stride());
            // Skipping exactly as many lines as there are succeeds with a count of 0.
            ASSERT_EQ(m_Channel->PeekLines(8, bufs.data(), 3, count), KVAPI_OK);
            EXPECT_EQ(count, 0);
            ASSERT_EQ(m_Channel->SkipLines(3), KVAPI_OK);
            EXPECT_EQ(m_Channel->GetNumLinesInFifo(), 0);
            EXPECT_EQ(m_Rx->Violations(), 0u);

            // The ring and layout are in use while receiving, so a new standard has to wait until
            // the channel is idle.
            EXPECT_EQ(m_Channel->SetVidStd(m_Props, 2), KVAPI_E_NOT_IDLE);  // running
            EXPECT_EQ(m_Channel->Stop(), KVAPI_OK);
            EXPECT_EQ(m_Rx->Mode(), 0);
            // Closes the channel before the next pass changes the bus width.
            m_Channel.reset();
        }
    }
}

// A descriptor needs each line in one piece. Lines that end at the ring's end or start at its
// beginning are used in place, and one that is cut by the end is copied to a scratch line.
TEST_F(MxChannelMemlessRxTest, LinesAtTheRingsEndAreInPlaceOrFromScratch)
{
    for (uint32_t width : {64u, 128u, 256u}) {
        SCOPED_TRACE(width);
        SetBusWidth(width);
        Receiving(kChVs1080i50);
        const int unit = int(width / 8);
        const uint32_t size = m_Rx->RingSize();
        std::vector<MxSdiLineBuf> bufs(8);
        int count = 0;

        // Two lines end exactly at the ring's end; the next ones start at its start.
        MoveRingTo(size - 2 * uint32_t(Stride()));
        // Two of the four lines fit before the end and the other two land at the start.
        const std::vector<uint8_t> four = Lines(4, 3);
        ASSERT_TRUE(m_Rx->Receive(four.data(), four.size()));
        ASSERT_EQ(m_Channel->PeekLines(8, bufs.data(), 0, count), KVAPI_OK);
        ASSERT_EQ(count, 4);
        // The run is counted up to the ring's end and starts again after it, so a caller may
        // process lines together only within a run.
        const int runs[] = {2, 1, 2, 1};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(bufs[size_t(i)].m_InRing, 1) << i;
            EXPECT_EQ(bufs[size_t(i)].m_RunLength, runs[i]) << i;
        }
        // The ring's base address, found by taking the known offset from the first line's address.
        uint8_t* const ringStart = bufs[0].m_Hanc0 - (size - 2 * uint32_t(Stride()));
        EXPECT_EQ(bufs[1].m_Hanc0, bufs[0].m_Hanc0 + Stride());
        EXPECT_EQ(bufs[2].m_Hanc0, ringStart);
        // Skipping into the second run starts there.
        ASSERT_EQ(m_Channel->PeekLines(8, bufs.data(), 3, count), KVAPI_OK);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(bufs[0].m_Hanc0, ringStart + Stride());
        ASSERT_EQ(m_Channel->SkipLines(4), KVAPI_OK);

        // The second line straddles the end: a copy in the scratch line, the third in place.
        const uint32_t tail = uint32_t(Stride() + 4 * unit);
        MoveRingTo(size - tail);
        const std::vector<uint8_t> three = Lines(3, 41);
        ASSERT_TRUE(m_Rx->Receive(three.data(), three.size()));
        ASSERT_EQ(m_Channel->PeekLines(2, bufs.data(), 0, count), KVAPI_OK);
        EXPECT_EQ(count, 2);  // never more than asked
        ASSERT_EQ(m_Channel->PeekLines(8, bufs.data(), 0, count), KVAPI_OK);
        ASSERT_EQ(count, 3);
        EXPECT_EQ(bufs[0].m_InRing, 1);
        EXPECT_EQ(bufs[0].m_RunLength, 1);
        // A copied line is marked as outside the ring and has run length 0. The line before it has
        // a run of 1, because its successor is not next to it in memory.
        EXPECT_EQ(bufs[1].m_InRing, 0);
        EXPECT_EQ(bufs[1].m_RunLength, 0);
        EXPECT_EQ(bufs[2].m_InRing, 1);
        EXPECT_EQ(bufs[2].m_RunLength, 1);
        EXPECT_EQ(bufs[2].m_Hanc0, ringStart + (Stride() - 4 * unit));
        EXPECT_EQ(bufs[0].m_Hanc0, ringStart + (size - tail));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(std::memcmp(bufs[size_t(i)].m_Hanc0, three.data() + size_t(i) * size_t(Stride()), size_t(Stride())), 0)
                << i;
        // The scratch copy keeps the offsets within the line, so callers need no special handling.
        EXPECT_EQ(bufs[1].m_Video - bufs[1].m_Hanc0, bufs[0].m_Video - bufs[0].m_Hanc0);

        // Discarding everything leaves the read offset on a unit boundary.
        const std::vector<uint8_t> odd(size_t(Stride()) + 4, 7);
        ASSERT_TRUE(m_Rx->Receive(odd.data(), odd.size()));
        // Discards the three lines that were only peeked as well as the new bytes.
        ASSERT_EQ(m_Channel->SkipLines(-1), KVAPI_OK);
        EXPECT_EQ(m_Rx->ReadOffset() % uint32_t(unit), 0u);
        // Rounded down, so the incomplete unit stays in the ring until the rest of it arrives.
        EXPECT_EQ(m_Rx->ReadOffset(), m_Rx->WriteOffset() / uint32_t(unit) * uint32_t(unit));
        EXPECT_EQ(m_Rx->Violations(), 0u);
        m_Channel.reset();
    }
}

TEST_F(MxChannelMemlessRxTest, FrameHeadersAreCheckedAndFound)
{
    // On this bus the unit is 8 bytes and the header 16 without padding, which the offsets below
    // rely on.
    SetBusWidth(64);
    Receiving(kChVs1080i50);
    const int stride = Stride();
    int seq = -1;
    uint64_t time = 0;
    // The expected number -1 takes any; a peek leaves the header in place.
    ASSERT_TRUE(Frame(40, Lines(1, 0)));
    EXPECT_EQ(m_Channel->ReadFrameHeader(seq, time, true), KVAPI_OK);
    EXPECT_EQ(seq, 40);
    EXPECT_EQ(m_Rx->ReadOffset(), 0u);
    seq = 39;
    // The number found replaces the expected one, so the caller can carry on from 40.
    EXPECT_EQ(m_Channel->ReadFrameHeader(seq, time, false), KVAPI_E_INVALID);  // a jump
    EXPECT_EQ(seq, 40);
    // The header was consumed in spite of the error, so only the frame's one line is left to skip.
    ASSERT_EQ(m_Channel->SkipLines(1), KVAPI_OK);

    ASSERT_TRUE(Frame(41, Lines(1, 0), false, 0x12345678));
    // The expected number is still 40 and would not match either, but the marker decides first.
    EXPECT_EQ(m_Channel->ReadFrameHeader(seq, time, false), KVAPI_E_OUT_OF_SYNC);
    ASSERT_EQ(m_Channel->SkipLines(1), KVAPI_OK);
    ASSERT_TRUE(Frame(42, Lines(1, 0), true));
    // Number and marker now fit, which leaves the 2160 flag as the only mismatch with the HD
    // standard.
    seq = 42;
    EXPECT_EQ(m_Channel->ReadFrameHeader(seq, time, false), KVAPI_E_INVALID_FORMAT);
    ASSERT_EQ(m_Channel->SkipLines(1), KVAPI_OK);
    ASSERT_EQ(m_Channel->SkipLines(-1), KVAPI_OK);

    // A search passes junk and a stale header and stops at the expected one.
    const uint32_t start = m_Rx->ReadOffset();
    std::vector<uint8_t> junk(24, 0xA5);
    ASSERT_TRUE(m_Rx->Receive(junk.data(), junk.size()));
    ASSERT_TRUE(Frame(4, Lines(1, 0)));
    ASSERT_TRUE(Frame(5, Lines(2, 9)));
    seq = 5;
    EXPECT_EQ(m_Channel->FindFrameHeader(seq, time, -1), KVAPI_OK);
    EXPECT_EQ(seq, 5);
    EXPECT_EQ(time, 1005u);
    // Passes 24 bytes of junk, then the 16-byte header and the single line of frame 4, and stops
    // in front of frame 5.
    EXPECT_EQ(m_Rx->ReadOffset(), start + 24 + 16 + uint32_t(stride));
    EXPECT_EQ(m_Channel->ReadFrameHeader(seq, time, false), KVAPI_OK);
    ASSERT_EQ(m_Channel->SkipLines(2), KVAPI_OK);
    // Nothing there: the scanned whole headers' room is consumed, the shorter rest stays.
    ASSERT_TRUE(m_Rx->Receive(junk.data(), junk.size()));
    seq = 6;
    EXPECT_EQ(m_Channel->FindFrameHeader(seq, time, -1), KVAPI_E_NOT_FOUND);
    // In 24 bytes a 16-byte header could start at 0 or 8. Both places are ruled out and given up,
    // and the last 8 bytes stay because a header may have begun there.
    EXPECT_EQ(m_Rx->WriteOffset() - m_Rx->ReadOffset(), 8u);
    ASSERT_EQ(m_Channel->SkipLines(-1), KVAPI_OK);

    // A header that straddles the ring's end is found through a peek.
    MoveRingTo(m_Rx->RingSize() - 8);
    ASSERT_TRUE(Frame(77, Lines(1, 0)));
    seq = 77;
    EXPECT_EQ(m_Channel->FindFrameHeader(seq, time, -1), KVAPI_OK);
    // Finding the header does not consume it, even when its second half lies at the ring's start.
    EXPECT_EQ(m_Rx->ReadOffset(), m_Rx->RingSize() - 8);
    EXPECT_EQ(m_Channel->ReadFrameHeader(seq, time, false), KVAPI_OK);
    // 16 bytes read from 8 before the end leave the offset at 8.
    EXPECT_EQ(m_Rx->ReadOffset(), 8u);
    EXPECT_EQ(m_Rx->Violations(), 0u);
}

// Events bring a 16-bit counter, which the channel extends with the same rule as the base.
// Start(0) in Receiving sets the base.
TEST_F(MxChannelMemlessRxTest, FrameEventsCarryTheExtendedCounter)
{
    Receiving(kChVs1080i50);
    m_Rx->QueueFrameEvent(65300, 0, true);
    // Smaller than 65300 and close to zero, so it counts as a wrap. The event is marked as not
    // valid and must still move the counter on.
    m_Rx->QueueFrameEvent(5, 2, false);
    MxRxFrameStatus st;
    ASSERT_EQ(m_Channel->GetFrameStatus(st, 100), KVAPI_OK);
    // The second argument of GetFrameStatus reaches the receiver unchanged.
    EXPECT_EQ(m_Rx->LastRxInfoSelector(), 100);
    EXPECT_EQ(st.m_FrameNo, 65300);
    EXPECT_EQ(st.m_Valid, 1);
    ASSERT_EQ(m_Channel->GetFrameStatus(st, 100), KVAPI_OK);
    EXPECT_EQ(st.m_Counter, 5);
    EXPECT_EQ(st.m_Kind, 2);
    EXPECT_EQ(st.m_Valid, 0);
    // One wrap adds 0x10000 to the counter value 5.
    EXPECT_EQ(st.m_FrameNo, 0x10005);
    ASSERT_EQ(m_Channel->Stop(), KVAPI_OK);
    // A stopped channel answers at once with its own code, without asking for an event.
    EXPECT_EQ(m_Channel->GetFrameStatus(st, 100), KVAPI_E_IDLE);
}

// A partly written frame would leave the reader out of step, so the receiver has to refuse header
// and lines together.
TEST_F(MxChannelMemlessRxTest, AFrameThatDoesNotFitIsDroppedWhole)
{
    Receiving(kChVs625i50);
    const uint32_t size = m_Rx->RingSize();
    // Leaves one stride free, which is too little for a header and two lines but would have room
    // for the header alone.
    const std::vector<uint8_t> big(size - uint32_t(Stride()), 1);
    ASSERT_TRUE(m_Rx->Receive(big.data(), big.size()));
    const uint32_t write = m_Rx->WriteOffset();
    EXPECT_FALSE(Frame(1, Lines(2, 0)));
    EXPECT_EQ(m_Rx->DroppedFrames(), 1u);
    // Unchanged, so not even the header was written.
    EXPECT_EQ(m_Rx->WriteOffset(), write);
    // A dropped frame raises no event either, so no one waits for lines that are not there.
    EXPECT_EQ(m_Rx->QueuedFrameEvents(), 0u);
}

} // namespace
} // namespace Kvapi::Test
