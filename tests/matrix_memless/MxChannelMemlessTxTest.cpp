// The memoryless transmit channel over a simulated card: the blocks each transition
// switches, the frame header, lines at and across the ring's end and their commit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Pcie/PcieDevice.h"
#include "Matrix/MxChannelMemlessTx.h"
#include "Proxy/Core/KvProxyType.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "Xp/Wire/MxTxFrameHeader.h"
#include "sim/SimCdmac.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "sim/SimStateBlock.h"

namespace Kvapi::Test {
namespace {

// Drives a transmit channel against a simulated PCIe card and checks it from both ends: what the
// channel returns, and what the card saw. Tests that need a channel call Build, which fills the
// card and opens a device, and most then call Configured, which attaches port 1 and sets a video
// standard. From there StartStandby, Start, line commits and Stop act on the simulated blocks and
// the DMA ring. The blocks append to one shared log, so the order of commands across blocks can be
// compared, while ring bytes and the controller's host offset show what was committed.
constexpr int kTxVs2160p50 = 50;
constexpr int kTxVs1080p50 = 56;
constexpr int kTxVs1080i50 = 67;
constexpr int kTxVs625i50 = 89;
constexpr uint64_t kTxCardSerial = 5086200021ull;

// A block that keeps its state as its model says and logs every command it gets.
class TxLoggedBlock : public KvSim::SimStateBlock
{
public:
    // The type must have a simulator model, as the lookup is dereferenced at once. The log is held
    // by reference and shared by all blocks of a fixture.
    TxLoggedBlock(KvProxyType type, uint32_t fbId, std::string name, std::vector<std::string>& log)
        : SimStateBlock(*KvSim::SimFindBlockModel(type), fbId, 0), m_Name(std::move(name)), m_Log(log)
    {
    }
    int32_t Command(KvSim::SimFbCall& call) override
    {
        std::string entry = m_Name + "." + std::to_string(call.m_command);
        // Arguments are read as 32-bit words from byte 16 on. A 20-byte request with command 3 and
        // argument 2 sent to "fmt" gives "fmt.3 2"; a 16-byte request gives no argument and no
        // trailing space.
        for (uint32_t off = 16; off + 4 <= call.m_requestSize; off += 4)
            entry += " " + std::to_string(call.Get<int32_t>(off));
        // Logged before the model handles the command, so a command the model refuses is in the
        // log too.
        m_Log.push_back(entry);
        return SimStateBlock::Command(call);
    }

private:
    std::string m_Name;
    std::vector<std::string>& m_Log;
};

// The optional parts of the simulated card. The defaults build the fullest one, so a test names
// just what it takes away.
struct TxCardShape
{
    bool m_MasterSwitch = true;
    // Governs both the capability property and the three demultiplexer blocks, which keeps the two
    // consistent.
    bool m_QuadLink = true;
    // In bits: 128 gives the 16-byte layout unit that FrameHeaderCarriesTheLayout expects.
    uint32_t m_BusBits = 128;
};

class MxChannelMemlessTxTest : public ::testing::Test
{
protected:
    // Must run before Configured, Ports or SetBusWidth, which use the device or the formatter
    // block made here.
    void Build(TxCardShape shape = {})
    {
        KvSim::SimPcieCardConfig config;
        config.m_portCount = 4;
        config.m_serial = kTxCardSerial;
        m_Card = &KvSim::SimPcieCard::AddTo(m_Host, 0, config);
        for (int port = 0; port < 4; ++port) {
            for (const char* cap : {"OUTPUT", "SDI", "HDSDI", "3GSDI", "12GSDI", "625I50", "1080I50", "1080P50",
                                    "2160P50", "MATRIX2"})
                m_Card->SetProperty(std::string("CAP_") + cap, port, 1);
            m_Card->SetIoConfig(port, "IODIR", {"OUTPUT", "OUTPUT", -1});
        }
        if (shape.m_QuadLink)
            m_Card->SetProperty("CAP_QUADLINK", 0, 1);
        KvSim::SimCdmacConfig dma;
        dma.m_fifoSize = 64 * 1024;
        // Committed data is taken at once, so no test has to wait for the FIFO to drain and the
        // queued line count reads 0.
        dma.m_keepsUp = true;
        m_Dma = m_Card->AddDmaChannel(0, dma);
        std::vector<KvSim::SimFbDecl> blocks;
        // Each block gets the next id, and the same id goes into its declaration, which ties the
        // two together. The full card uses 0x500 to 0x506.
        uint32_t id = 0x500;
        auto add = [&](KvProxyType type, const std::string& key, int64_t code, const std::string& name,
                       const std::string& tag) {
            auto block = std::make_unique<TxLoggedBlock>(type, id, tag, m_Log);
            // Taken before the move: the card owns the block afterwards, and this pointer is how
            // the test still reaches it.
            TxLoggedBlock* raw = block.get();
            m_Card->AddBlock(std::move(block));
            blocks.push_back({key, name, code, id});
            ++id;
            return raw;
        };
        m_Fmt = add(KvProxyType::SDITXF, "BC_SDITXF_1", 17, "", "fmt");
        // The switches share one type and one code, so the key and the name are what tell them
        // apart; the tag only marks their log entries.
        if (shape.m_MasterSwitch)
            add(KvProxyType::SWITCH, "BC_SWITCH_1", 25, "FROM_QUAD_LINK_MASTER", "qlm");
        add(KvProxyType::SDITXP, "BC_SDITXP_1", 18, "", "prot");
        add(KvProxyType::SDITXPHY, "DF_SDITXPHY_1", 20, "", "phy");
        if (shape.m_QuadLink) {
            add(KvProxyType::SWITCH, "BC_SWITCH_2", 25, "SDI_DEMUX_IN", "dmxin");
            add(KvProxyType::SDIDMX12G, "BC_SDIDMX12G_1", 35, "", "dmx");
            add(KvProxyType::SWITCH, "BC_SWITCH_3", 25, "SDI_DEMUX_OUT", "dmxout");
        }
        // Takes the list gathered by the add calls, so every block has to be added before this
        // point.
        m_Card->AddAfInstance("AF_ASISDITX", 0, "", blocks);
        SetBusWidth(shape.m_BusBits);
        m_Device = OpenDevice();
        ASSERT_NE(m_Device, nullptr);
    }

    // Opens the card by its serial number. Each call hands the caller a device object to release,
    // which lets a test hold two for the same card.
    Device* OpenDevice()
    {
        Device* d = nullptr;
        int count = 0, typeCounter = 0;
        EXPECT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &d, -1, -1, -1, 0, &typeCounter,
                                     int64_t(kTxCardSerial), false),
                  KVAPI_OK);
        return d;
    }

    // Scripts the formatter's answer to the bus width query. SetVidStd evaluates it, so a test can
    // change the width between two calls on an attached channel.
    void SetBusWidth(uint32_t bits)
    {
        std::vector<uint8_t> reply(4);
        std::memcpy(reply.data(), &bits, 4);
        m_Fmt->SetReply(KvWire::FbCmd::SDITXF::GetParam6, reply);
    }

    void TearDown() override
    {
        // The channel goes first, while the device its ports refer to is still held by the
        // fixture.
        m_Channel.reset();
        // Null when Build never ran, as in RateCodesAndWideUnits, or when the device could not be
        // opened.
        if (m_Device != nullptr)
            m_Device->Release();
    }

    MxPortData Ports(std::vector<int> ports, Device* device)
    {
        MxPortData data;
        for (int p : ports) {
            // One extra reference for each entry, taken before KvRef wraps the raw pointer, so the
            // caller's own reference is left for the caller to release.
            device->AddRef();
            MxPhysPort entry;
            entry.m_Device = KvRef<Device>(device);
            entry.m_Port = p;
            data.m_Ports.push_back(std::move(entry));
        }
        return data;
    }

    // Leaves the channel attached and idle; a test starts standby itself when it needs the ring to
    // move.
    void Configured(int vidStd, int frames = 2)
    {
        m_Channel = std::make_unique<MxChannelMemlessTx>();
        ASSERT_EQ(m_Channel->Attach(Ports({1}, m_Device)), KVAPI_OK);
        m_Props = MxVidStdPropsSdi(KvVideoStandard{vidStd, 0});
        ASSERT_EQ(m_Channel->SetVidStd(m_Props, frames), KVAPI_OK);
    }

    // Bytes from one line to the next in the ring; meaningful once SetVidStd has built the layout.
    int Stride() const { return m_Channel->GetTxLayout().m_Line.m_Stride; }

    /// Commits lines (the card takes them at once) until the next line would wrap.
    void CommitToRingEnd(int& writeOffset)
    {
        uint8_t* ring = nullptr;
        int size = 0;
        ASSERT_EQ(m_Channel->GetRing(&ring, &size), KVAPI_OK);
        std::vector<MxSdiLineBuf> lines(64);
        // Bounds the loop: if the lines fitted the ring exactly, no line would ever straddle the
        // end and the search would not finish.
        for (int guard = 0; guard < 10000; ++guard) {
            int count = 0;
            ASSERT_EQ(m_Channel->GetLines(int(lines.size()), lines.data(), count), KVAPI_OK);
            ASSERT_GT(count, 0);
            // Counts the leading lines that lie wholly in the ring. Stopping at the first that
            // does not keeps the straddling line uncommitted for the caller.
            int inRing = 0;
            while (inRing < count && lines[size_t(inRing)].m_InRing != 0)
                ++inRing;
            if (inRing == 0) {
                // The next line is the straddling one, so the current host offset is where it
                // begins.
                writeOffset = int(m_Dma.m_cdmac->HostOffset());
                return;
            }
            ASSERT_EQ(m_Channel->CommitLines(inRing, lines.data(), true), KVAPI_OK);
        }
        FAIL() << "the ring's end was never reached";
    }

    // Declared first and so destroyed last, after the members that point into the card living
    // under it.
    KvSim::SimHost m_Host;
    KvSim::SimPcieCard* m_Card = nullptr;
    KvSim::SimDmaChannel m_Dma{};
    TxLoggedBlock* m_Fmt = nullptr;
    std::vector<std::string> m_Log;
    Device* m_Device = nullptr;
    MxVidStdPropsSdi m_Props;
    std::unique_ptr<MxChannelMemlessTx> m_Channel;
};

TEST_F(MxChannelMemlessTxTest, TransitionsSwitchTheBlocksInOrder)
{
    Build();
    Configured(kTxVs1080i50);
    ASSERT_TRUE(m_Channel->HasQlMasterSwitch());
    ASSERT_TRUE(m_Channel->HasQuadLinkDemux());
    EXPECT_EQ(m_Channel->GetOpState(), MxChannelMemless::kOpIdle);
    // Operational modes only: the commands each block type uses to set its mode.
    auto modes = [&] {
        // Returns the matching entries since the previous call and clears the log, so each
        // comparison covers one transition. The space in "fmt.3 " keeps longer command numbers
        // such as 30 from matching, and "dmx" catches all three demultiplexer tags.
        std::vector<std::string> out;
        for (const std::string& e : m_Log)
            if (e.rfind("fmt.3 ", 0) == 0 || e.rfind("prot.6 ", 0) == 0 || e.rfind("phy.", 0) == 0 ||
                e.rfind("qlm.", 0) == 0 || e.rfind("dmx", 0) == 0)
                out.push_back(e);
        m_Log.clear();
        return out;
    };
    (void)modes();
    ASSERT_EQ(m_Channel->StartStandby(0), KVAPI_OK);
    EXPECT_EQ(m_Dma.m_cdmac->Mode(), 2);  // the controller sends while the PHY stands by
    EXPECT_EQ(modes(), (std::vector<std::string>{"fmt.3 2", "qlm.5 2", "dmxin.5 2", "dmx.2 0", "dmxout.5 2",
                                                 "prot.6 2", "phy.4 1"}));
    ASSERT_EQ(m_Channel->Start(0), KVAPI_OK);
    // Start sends the whole sequence again rather than the difference; only the PHY's argument
    // changes, from 1 to 2.
    EXPECT_EQ(modes(), (std::vector<std::string>{"fmt.3 2", "qlm.5 2", "dmxin.5 2", "dmx.2 0", "dmxout.5 2",
                                                 "prot.6 2", "phy.4 2"}));
    EXPECT_EQ(m_Channel->GetOpState(), MxChannelMemless::kOpRun);
    // One Stop from run walks through standby to idle, giving fourteen entries, seven for each
    // step. The PHY is switched first in both steps, where it came last on the way up.
    ASSERT_EQ(m_Channel->Stop(), KVAPI_OK);
    // Run to standby takes the demultiplexer's switches in the reverse order.
    EXPECT_EQ(modes(), (std::vector<std::string>{"phy.4 1", "prot.6 2", "qlm.5 2", "dmxout.5 2", "dmx.2 0",
                                                 "dmxin.5 2", "fmt.3 2", "phy.4 0", "prot.6 0", "qlm.5 0",
                                                 "dmxout.5 0", "dmx.2 0", "dmxin.5 0", "fmt.3 0"}));
    EXPECT_EQ(m_Dma.m_cdmac->Mode(), 0);
    EXPECT_EQ(m_Channel->GetOpState(), MxChannelMemless::kOpIdle);
}

TEST_F(MxChannelMemlessTxTest, AttachWithoutOptionalBlocksAndExclusiveAccess)
{
    Build({.m_MasterSwitch = false, .m_QuadLink = false});
    Configured(kTxVs1080i50);
    EXPECT_FALSE(m_Channel->HasQlMasterSwitch());
    EXPECT_FALSE(m_Channel->HasQuadLinkDemux());
    ASSERT_EQ(m_Channel->StartStandby(0), KVAPI_OK);
    ASSERT_EQ(m_Channel->Start(0), KVAPI_OK);
    // The log was not cleared, so this covers everything from attach to run.
    for (const std::string& e : m_Log)
        EXPECT_EQ(e.rfind("qlm", 0), std::string::npos) << e;

    // Another device object of the same card cannot attach while this one holds the port.
    Device* other = OpenDevice();
    ASSERT_NE(other, nullptr);
    {
        // The inner scope destroys this channel, and with it its hold on the port, before the
        // device it uses is released.
        MxChannelMemlessTx second;
        EXPECT_EQ(second.Attach(Ports({1}, other)), KVAPI_E_IN_USE);
        // A refused attach leaves the object unattached, so the same object can try again once the
        // port is free.
        EXPECT_FALSE(second.IsAttached());
        ASSERT_EQ(m_Channel->Stop(), KVAPI_OK);
        ASSERT_EQ(m_Channel->Detach(), KVAPI_OK);
        EXPECT_EQ(second.Attach(Ports({1}, other)), KVAPI_OK);
    }
    other->Release();
    // The first channel is detached by now, and its queries answer with zeros. Starting from -1
    // shows that the call really wrote the count.
    int queued = -1;
    EXPECT_EQ(m_Channel->GetFifoLines(queued), 0);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(m_Channel->GetPhyStatusFlag(), 0);
}

TEST_F(MxChannelMemlessTxTest, FrameHeaderCarriesTheLayout)
{
    Build();
    Configured(kTxVs1080i50);
    const MxTxLayout& l = m_Channel->GetTxLayout();
    // 128 bits are 16 bytes, so the 32-byte frame header takes two units.
    EXPECT_EQ(l.m_Unit, 16);
    EXPECT_EQ(l.m_HdrBytes, 32);
    EXPECT_EQ(l.m_Lines, 1125);
    EXPECT_EQ(l.m_Line.m_LineHdrBytes, 0);
    EXPECT_EQ(l.m_Line.m_Stride, l.m_Line.m_HancBytes0 + l.m_Line.m_HancBytes1 + l.m_Line.m_VideoBytes);
    ASSERT_EQ(m_Channel->StartStandby(0), KVAPI_OK);
    int offset = -1;
    // The number is wider than the header's 16-bit field on purpose: 0x12345 is stored as 0x2345.
    ASSERT_EQ(m_Channel->StartFrame(0x12345, offset), KVAPI_OK);
    EXPECT_EQ(offset, 0);
    uint8_t* ring = nullptr;
    int size = 0;
    ASSERT_EQ(m_Channel->GetRing(&ring, &size), KVAPI_OK);
    const KvWire::MxTxFrameHeader h = KvWire::ReadMxTxFrameHeader(ring);
    // The unary plus makes a plain integer of the field, so gtest binds no reference to it and
    // prints byte-sized values as numbers.
    EXPECT_EQ(+h.m_marker, KvWire::MxTxFrameMarker);
    EXPECT_EQ(+h.m_flags, 0);
    // The rate code sits above bit 0: 1080i50 has code 1, shifted to 2, and with bit 0 set the
    // byte is 3.
    EXPECT_EQ(+ring[5], 1 + (1 << 1));  // HD
    EXPECT_EQ(+h.m_frameNo, 0x2345);
    EXPECT_EQ(+h.m_lines, 1125);
    EXPECT_EQ(+h.m_hancUnits, l.m_Line.m_HancBytes0 / 16);
    EXPECT_EQ(+h.m_hancSyms, l.m_Line.m_HancSyms0);
    EXPECT_EQ(+h.m_videoUnits, l.m_Line.m_VideoBytes / 16);
    // 1920 luma and 1920 chroma samples make 3840 symbols for each active line.
    EXPECT_EQ(+h.m_videoSyms, 3840);
    for (int i = 20; i < 32; ++i)
        EXPECT_EQ(+ring[i], 0) << i;
    // StartFrame has already committed the header, so the first line will follow at byte 32.
    EXPECT_EQ(m_Dma.m_cdmac->HostOffset(), 32u);
}

TEST_F(MxChannelMemlessTxTest, RateCodesAndWideUnits)
{
    struct
    {
        int vidStd, linkStd, rate;
    } cases[] = {
        {kTxVs625i50, -1, 0}, {kTxVs1080i50, -1, 1}, {kTxVs1080p50, -1, 2},
        // A quad link of 3G links.
        {kTxVs2160p50, 0, 4},
    };
    for (const auto& c : cases) {
        const MxVidStdPropsSdi props(KvVideoStandard{c.vidStd, 0}, c.linkStd);
        ASSERT_TRUE(props.IsValid()) << c.vidStd;
        EXPECT_EQ(MxChannelMemlessTx::GetTxRateCode(props), c.rate) << c.vidStd << " link " << c.linkStd;
    }
    MxTxLayout l;
    // A 256-bit bus has 32-byte units. The frame header then fills one unit, and each line gets a
    // header of its own, unlike the 128-bit layout of 1080i50.
    ASSERT_EQ(MxChannelMemlessTx::BuildTxLineLayout(MxVidStdPropsSdi(KvVideoStandard{kTxVs2160p50, 0}, 0), 256, l),
              KVAPI_OK);
    EXPECT_EQ(l.m_HdrBytes, 32);
    EXPECT_EQ(l.m_Line.m_LineHdrBytes, 32);
    // Default-constructed properties hold no valid standard, which is reported although the bus
    // width is acceptable.
    EXPECT_EQ(MxChannelMemlessTx::BuildTxLineLayout(MxVidStdPropsSdi(), 128, l), KVAPI_E_INVALID_VIDSTD);
}

TEST_F(MxChannelMemlessTxTest, BusWidthFromTheDeviceIsChecked)
{
    Build();
    m_Channel = std::make_unique<MxChannelMemlessTx>();
    ASSERT_EQ(m_Channel->Attach(Ports({1}, m_Device)), KVAPI_OK);
    const MxVidStdPropsSdi props(KvVideoStandard{kTxVs1080i50, 0});
    // No width at all, three bytes, a width that is not whole bytes, and 1024 bytes. The refusal
    // comes from SetVidStd; Attach has already succeeded.
    for (uint32_t bits : {0u, 24u, 100u, 8192u}) {
        SetBusWidth(bits);
        EXPECT_EQ(m_Channel->SetVidStd(props, 2), KVAPI_E_DEV_DRIVER) << bits;
    }
    // The refusals leave the channel attached and idle, so a usable width is accepted without
    // attaching again.
    SetBusWidth(64);
    EXPECT_EQ(m_Channel->SetVidStd(props, 2), KVAPI_OK);
    ASSERT_EQ(m_Channel->StartStandby(0), KVAPI_OK);
    // The same properties were accepted a moment ago; what blocks them now is that the channel has
    // left idle.
    EXPECT_EQ(m_Channel->SetVidStd(props, 2), KVAPI_E_NOT_IDLE);
}

TEST_F(MxChannelMemlessTxTest, LinesAtAndAcrossTheRingsEnd)
{
    Build();
    Configured(kTxVs1080i50);
    ASSERT_EQ(m_Channel->StartStandby(0), KVAPI_OK);
    uint8_t* ring = nullptr;
    int size = 0;
    ASSERT_EQ(m_Channel->GetRing(&ring, &size), KVAPI_OK);
    const int stride = Stride();
    std::vector<MxSdiLineBuf> lines(4);
    int count = 0;

    // A line that ends exactly at the ring's end is described in place, the next one at
    // the ring's start.
    ASSERT_EQ(m_Channel->GetLinesAtOffset(size - stride, 3, lines.data(), count, true), KVAPI_OK);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(lines[0].m_Hanc0, ring + size - stride);
    EXPECT_EQ(+lines[0].m_InRing, 1);
    // The run length counts the adjoining lines from this one on. The ring's end cuts the first
    // run to 1, and the two lines after the wrap form a run of 2.
    EXPECT_EQ(lines[0].m_RunLength, 1);
    EXPECT_EQ(lines[1].m_Hanc0, ring);
    EXPECT_EQ(lines[1].m_RunLength, 2);
    EXPECT_EQ(lines[2].m_Hanc0, ring + stride);
    // At the ring's size the in-run part is empty; beyond it nothing is described.
    ASSERT_EQ(m_Channel->GetLinesAtOffset(size, 2, lines.data(), count, true), KVAPI_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(lines[0].m_Hanc0, ring);
    ASSERT_EQ(m_Channel->GetLinesAtOffset(size + 4, 2, lines.data(), count, true), KVAPI_OK);
    EXPECT_EQ(count, 0);

    // A straddling line goes through the scratch line and is committed in two pieces.
    int at = 0;
    CommitToRingEnd(at);
    // Bytes of the straddling line that still fit before the end. With a stride of 100, a ring of
    // 1000 and a start at 970, this is 30; the other 70 go to the ring's start, and the next line
    // begins at byte 70.
    const int part = size - at;
    ASSERT_GT(part, 0);
    ASSERT_LT(part, stride);
    ASSERT_EQ(m_Channel->GetLines(3, lines.data(), count), KVAPI_OK);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(+lines[0].m_InRing, 0);
    EXPECT_EQ(lines[0].m_RunLength, 0);
    EXPECT_EQ(lines[0].m_Hanc0, m_Channel->GetScratch());
    EXPECT_EQ(lines[1].m_Hanc0, ring + stride - part);
    // The step is odd, so the byte values repeat only after 256 bytes and a piece copied to the
    // wrong place shows up.
    for (int i = 0; i < stride; ++i)
        lines[0].m_Hanc0[i] = uint8_t(i * 7 + 3);
    std::memset(lines[1].m_Hanc0, 0xA5, size_t(stride));
    ASSERT_EQ(m_Channel->CommitLines(2, lines.data(), true), KVAPI_OK);
    for (int i = 0; i < stride; ++i) {
        const uint8_t got = i < part ? ring[at + i] : ring[i - part];
        ASSERT_EQ(+got, +uint8_t(i * 7 + 3)) << i;
    }
    // The wrapped piece must stop right before the second line, whose first byte keeps its own
    // fill.
    EXPECT_EQ(+ring[stride - part], 0xA5);
    // Two lines less the part written before the wrap: with the numbers above, 200 - 30 = 170.
    EXPECT_EQ(m_Dma.m_cdmac->HostOffset(), uint32_t(2 * stride - part));
    EXPECT_EQ(m_Dma.m_cdmac->Violations(), 0u);
}

TEST_F(MxChannelMemlessTxTest, CommitCountsWholeLinesOnly)
{
    Build();
    Configured(kTxVs625i50);
    ASSERT_EQ(m_Channel->StartStandby(0), KVAPI_OK);
    std::vector<MxSdiLineBuf> lines(8);
    int count = 0;
    ASSERT_EQ(m_Channel->GetLines(8, lines.data(), count), KVAPI_OK);
    ASSERT_EQ(count, 8);
    // At the ring's start all eight lines adjoin, so the first describes them as one run.
    EXPECT_EQ(lines[0].m_RunLength, 8);
    // Run lengths beyond the count commit exactly count lines.
    ASSERT_EQ(m_Channel->CommitLines(3, lines.data(), true), KVAPI_OK);
    // The first descriptor claims a run of 8, yet the offset moves by 3 strides: the count
    // argument caps the run.
    EXPECT_EQ(m_Dma.m_cdmac->HostOffset(), uint32_t(3 * Stride()));
    EXPECT_EQ(m_Channel->CommitLines(0, nullptr, true), KVAPI_OK);
    // More lines than the FIFO takes are refused whole.
    // The card takes what is committed at once: nothing stays queued.
    int queued = -1;
    const int fifo = m_Channel->GetFifoLines(queued);
    EXPECT_EQ(queued, 0);
    ASSERT_GT(fifo, 0);
    // Copies of one descriptor, each cut to a run of 1, so the total is exactly one line more than
    // the FIFO holds.
    std::vector<MxSdiLineBuf> many(size_t(fifo) + 1, lines[0]);
    for (auto& d : many)
        d.m_RunLength = 1;
    EXPECT_EQ(m_Channel->CommitLines(fifo + 1, many.data(), true), KVAPI_E_BUF_TOO_LARGE);
    // The offset has not moved since the earlier commit, so no leading part of the oversized
    // request went through.
    EXPECT_EQ(m_Dma.m_cdmac->HostOffset(), uint32_t(3 * Stride()));
}

TEST_F(MxChannelMemlessTxTest, FrameStatusExtendsTheFormattersCounter)
{
    Build();
    Configured(kTxVs1080i50);
    // Starts the numbering shortly before the 16-bit limit, so a few frames are enough to cross
    // it.
    ASSERT_EQ(m_Channel->StartStandby(0xFFF0), KVAPI_OK);
    // Builds the 24-byte status reply from six 32-bit words: the counter word, a second word, two
    // flags, then seconds and nanoseconds.
    auto reply = [&](uint32_t w0, uint32_t w1, int32_t flagA, int32_t flagB, int32_t sec, int32_t ns) {
        std::vector<uint8_t> r(24);
        const int32_t words[6] = {int32_t(w0), int32_t(w1), flagA, flagB, sec, ns};
        std::memcpy(r.data(), words, sizeof words);
        m_Fmt->SetReply(KvWire::FbCmd::SDITXF::GetStatus, r);
    };
    MxTxFrameStatus st;
    // Only the low 16 bits of the first word count: 0xABCDFFF8 yields 0xFFF8. The time of 5 s and
    // 250000000 ns becomes 5250000000 ns.
    reply(0xABCDFFF8u, 7, 1, 0, 5, 250000000);
    ASSERT_EQ(m_Channel->GetFrameStatus(st, 40), KVAPI_OK);
    EXPECT_EQ(st.m_Counter, 0xFFF8);
    EXPECT_EQ(st.m_FrameNo, 0xFFF8);
    EXPECT_EQ(st.m_Word, 7u);
    EXPECT_TRUE(st.m_Flag);
    EXPECT_FALSE(st.m_Flag2);
    EXPECT_EQ(st.m_Time.ToNs(), 5250000000ull);
    // The second parameter of GetFrameStatus must reach the formatter as the first word of the
    // query.
    const std::vector<uint8_t> args = m_Fmt->LastArguments(KvWire::FbCmd::SDITXF::GetStatus);
    ASSERT_GE(args.size(), 4u);
    int32_t value = 0;
    std::memcpy(&value, args.data(), 4);
    EXPECT_EQ(value, 40);
    // Past the 16-bit wrap the number goes on rising.
    reply(0x00000004u, 0, 0, 1, 6, 0);
    ASSERT_EQ(m_Channel->GetFrameStatus(st, 40), KVAPI_OK);
    EXPECT_EQ(st.m_FrameNo, 0x10004);
    EXPECT_TRUE(st.m_Flag2);
    // A failing query is returned, the number stays.
    m_Fmt->SetReply(KvWire::FbCmd::SDITXF::GetStatus, {}, KvWire::DRV_E_TIMEOUT);
    EXPECT_NE(m_Channel->GetFrameStatus(st, 40), KVAPI_OK);
    EXPECT_EQ(m_Channel->GetFrameNo(), 0x10004);
}

} // namespace
} // namespace Kvapi::Test
