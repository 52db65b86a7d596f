// The simulated SDI transmitter behind the memoryless transmit channel: frames leave the
// ring at their time with their header checked, stamped and counted, a missing frame is an
// underflow, and a cable carries the lines to the channel receiver of another port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Pcie/PcieDevice.h"
#include "Matrix/MxChannelMemlessRx.h"
#include "Matrix/MxChannelMemlessTx.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "Xp/Wire/MxRxFrameHeader.h"
#include "Xp/Wire/MxTxFrameHeader.h"
#include "Proxy/Core/KvProxyType.h"
#include "sim/SimCdmac.h"
#include "sim/SimFault.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSdiRx.h"
#include "sim/SimSdiTx.h"

namespace Kvapi::Test {
namespace {

// Runs the transmit channel against a simulated card and inspects what leaves it. A fixture builds
// a two-port card, with a transmitter on the first port and a receiver on the second; tests write
// frames into the ring during standby, start the channel and wait until a recorder callback has
// collected the sent frames. Bytes come from one position-dependent function, so a check can
// recompute the expected value of any byte. Further tests need no fixture: one checks frame
// headers field by field, one relays frames between the two line layouts, and one builds its own
// four-port card for a quad link.
constexpr uint64_t kLoopCardSerial = 5086200089ull;
constexpr uint32_t kLoopTxFmtId = 0x510;
constexpr uint32_t kLoopTxProtId = 0x511;
constexpr uint32_t kLoopTxPhyId = 0x512;
constexpr uint32_t kLoopRxId = 0x530;

uint8_t LoopByte(int64_t frame, int line, int at)
{
    return uint8_t(frame * 131 + line * 7 + at * 13 + 1);
}

// Collects sent frames for the test thread. The recorder callback appends under m_Mutex and
// notifies; readers of m_Frames have to hold the same mutex.
struct Recorded
{
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::vector<KvSim::SimTxFrame> m_Frames;

    bool WaitFor(size_t n, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_Mutex);
        // The predicate is tested before waiting, so frames recorded before the call count as
        // well. The result is false if fewer than n have arrived when the limit runs out.
        return m_Cv.wait_for(lock, limit, [&] { return m_Frames.size() >= n; });
    }
};

// Builds the card and device for each test. Output leaves the transmit channel in standby, so a
// test can fill the ring first and choose the moment of Start itself.
class MxTxLoopBackTest : public ::testing::Test
{
protected:
    // The simulated card has to be complete before the device object is created at the end,
    // because the device finds its ports, capabilities and function blocks on it.
    void SetUp() override
    {
        KvSim::SimPcieCardConfig config;
        config.m_portCount = 2;
        config.m_serial = kLoopCardSerial;
        m_Card = &KvSim::SimPcieCard::AddTo(m_Host, 0, config);
        for (const char* cap : {"SDI", "HDSDI", "3GSDI", "625I50", "525I59_94", "1080I50", "1080P50", "MATRIX2"})
            for (int port = 0; port < 2; ++port)
                m_Card->SetProperty(std::string("CAP_") + cap, port, 1);
        // The simulator counts ports from 0 and the device from 1: output port 0 here is Port(1)
        // in the tests, input port 1 is Port(2).
        m_Card->SetProperty("CAP_OUTPUT", 0, 1);
        m_Card->SetIoConfig(0, "IODIR", {"OUTPUT", "OUTPUT", -1});
        m_Card->SetProperty("CAP_INPUT", 1, 1);
        m_Card->SetIoConfig(1, "IODIR", {"INPUT", "INPUT", -1});

        KvSim::SimCdmacConfig dma;
        dma.m_fifoSize = 64 * 1024;
        // Created before the transmitter, which takes this channel's DMA controller as the source
        // of its data.
        m_Dma = m_Card->AddDmaChannel(0, dma);
        m_Tx = static_cast<KvSim::SimSdiTx*>(
            &m_Card->AddBlock(std::make_unique<KvSim::SimSdiTx>(*m_Card, kLoopTxFmtId, 0, *m_Dma.m_cdmac)));
        m_Card->AddModelBlock(KvProxyType::SDITXP, 0, kLoopTxProtId);
        m_Card->AddBlock(std::make_unique<KvSim::SimSdiTxPhy>(*m_Tx, kLoopTxPhyId, 0));
        // Groups the formatter, protocol and PHY blocks by the ids given to them above; an id that
        // differs here would leave the group pointing at a block that does not exist.
        m_Card->AddAfInstance("AF_ASISDITX", 0, "",
                              {{"BC_SDITXF_1", "", 17, kLoopTxFmtId},
                               {"BC_SDITXP_1", "", 18, kLoopTxProtId},
                               {"DF_SDITXPHY_1", "", 20, kLoopTxPhyId}});
        m_Tx->SetRecorder([this](const KvSim::SimTxFrame& f, const KvSim::SimTxGeometry&) {
            // The frame is copied under the lock, so the test can read it after the callback has
            // returned.
            std::lock_guard lock(m_Recorded.m_Mutex);
            m_Recorded.m_Frames.push_back(f);
            m_Recorded.m_Cv.notify_all();
        });

        m_Rx = static_cast<KvSim::SimSdiRx*>(&m_Card->AddBlock(
            std::make_unique<KvSim::SimSdiRx>(*m_Card, KvSim::SimSdiRx::Kind::ChSdiRx, kLoopRxId, 1, 32u << 20)));
        m_Card->AddAfInstance("AF_ASISDIRX", 1, "", {{"DF_CHSDIRX_1", "", 55, kLoopRxId}});
        m_Rx->SetProperties({0, 0, 0, 0, 256});

        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &m_Device, -1, -1, -1, 0, &typeCounter,
                                     int64_t(kLoopCardSerial), false),
                  KVAPI_OK);
    }

    // Unwinds in dependency order: recorder, channels, then the device they use. GoogleTest calls
    // this even when SetUp stopped at a failed assertion, hence the check for a null device.
    void TearDown() override
    {
        // The transmitter outlives the fixture's members: it records into them no more.
        m_Tx->SetRecorder(nullptr);
        // Tests that never call Output or never open a receiver leave these pointers empty.
        if (m_Out)
            m_Out->Detach();
        if (m_In)
            m_In->Detach();
        m_Out.reset();
        m_In.reset();
        if (m_Device != nullptr)
            m_Device->Release();
    }

    // Port data with a single entry, numbered from 1. The added reference goes with the entry's
    // KvRef; the fixture's own reference stays for TearDown to release.
    MxPortData Port(int port)
    {
        MxPortData data;
        m_Device->AddRef();
        MxPhysPort entry;
        entry.m_Device = KvRef<Device>(m_Device);
        entry.m_Port = port;
        data.m_Ports.push_back(std::move(entry));
        return data;
    }

    // Opens the transmit channel with a ring of the given number of frames and stops at standby.
    // ASSERT returns from this helper only, so after a failure here the calling test still runs
    // on.
    void Output(int vidStd, int frames = 4)
    {
        m_Props = MxVidStdPropsSdi(KvVideoStandard{vidStd, 0});
        m_Out = std::make_unique<MxChannelMemlessTx>();
        ASSERT_EQ(m_Out->Attach(Port(1)), KVAPI_OK);
        ASSERT_EQ(m_Out->SetVidStd(m_Props, frames), KVAPI_OK);
        ASSERT_EQ(m_Out->StartStandby(0), KVAPI_OK);
    }

    /// One frame into the ring, every byte of every line from LoopByte; the ring offset
    /// of its header.
    int WriteFrame(int64_t frame)
    {
        // EXPECT is used throughout, because ASSERT cannot return from a function that yields a
        // value. The offset keeps -1 if StartFrame fails.
        int offset = -1;
        EXPECT_EQ(m_Out->StartFrame(frame, offset), KVAPI_OK);
        const int lines = m_Out->GetNumLines();
        const int stride = m_Out->GetTxLayout().m_Line.m_Stride;
        // The entries receive pointers into the ring, so writing through them fills the frame in
        // place. The areas of a line lie one behind the other, which is why a single run of stride
        // bytes from m_Hanc0 covers the whole line.
        std::vector<MxSdiLineBuf> bufs(static_cast<size_t>(lines));
        EXPECT_EQ(m_Out->GetFrameLines(lines, bufs.data()), KVAPI_OK);
        for (int n = 0; n < lines; ++n)
            for (int i = 0; i < stride; ++i)
                bufs[size_t(n)].m_Hanc0[i] = LoopByte(frame, n, i);
        EXPECT_EQ(m_Out->CommitLines(lines, bufs.data(), true), KVAPI_OK);
        return offset;
    }

    // Members are destroyed in reverse order: the host, declared first, goes last, and m_Recorded
    // goes first. The recorder therefore has to be removed in TearDown while m_Recorded still
    // exists.
    KvSim::SimHost m_Host;
    KvSim::SimPcieCard* m_Card = nullptr;
    KvSim::SimDmaChannel m_Dma{};
    KvSim::SimSdiTx* m_Tx = nullptr;
    KvSim::SimSdiRx* m_Rx = nullptr;
    Device* m_Device = nullptr;
    MxVidStdPropsSdi m_Props;
    std::unique_ptr<MxChannelMemlessTx> m_Out;
    std::unique_ptr<MxChannelMemlessRx> m_In;
    Recorded m_Recorded;
};

// Starts from one header that fits 1080i50 and breaks a single field at a time, so the reported
// fault has to name just that field.
TEST(SimTxHeaderCheck, RefusesEveryFieldThatDoesNotFitTheStandard)
{
    const KvSim::SimTxGeometry g = KvSim::SimTxGeometryOf(67, -1, 1, 128);
    ASSERT_TRUE(g.m_valid);
    EXPECT_EQ(g.m_hdrBytes, 32u);
    EXPECT_EQ(g.m_lines, 1125u);
    EXPECT_EQ(g.m_hancPlanes, 1u);
    // 40,000,000 ns is one frame at 25 frames a second.
    EXPECT_EQ(g.m_periodNs, 40000000u);
    KvWire::MxTxFrameHeader good{};
    good.m_marker = KvWire::MxTxFrameMarker;
    // Bit 0 is a fixed mark and the rate code sits above it: code 1 gives 1 + 2 = 3. The table
    // breaks both parts separately: 1 + (2 << 1) = 5 carries code 2, and masking with 0xFE leaves
    // 2, the right code without the mark.
    good.m_rate = uint8_t(1 + (1 << 1));
    good.m_frameNo = 0xBEEF;
    good.m_lines = uint16_t(g.m_lines);
    // Sizes are given in bus units, not bytes, so the byte counts of the geometry are divided by
    // its unit.
    good.m_hancUnits = uint16_t(g.m_hancBytes / g.m_unit);
    good.m_hancSyms = uint16_t(g.m_hancSyms);
    good.m_videoUnits = uint16_t(g.m_videoBytes / g.m_unit);
    good.m_videoSyms = uint16_t(g.m_videoSyms);
    struct Case
    {
        const char* m_Name;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*m_Break)(KvWire::MxTxFrameHeader&);
        KvSim::SimTxHeaderFault m_Fault;
    };
    const Case cases[] = {
        {"good", [](KvWire::MxTxFrameHeader&) {}, KvSim::SimTxHeaderFault::None},
        {"marker", [](KvWire::MxTxFrameHeader& h) { h.m_marker ^= 0x100; }, KvSim::SimTxHeaderFault::Marker},
        {"2160 flag", [](KvWire::MxTxFrameHeader& h) { h.m_flags = 0x10; }, KvSim::SimTxHeaderFault::Flags},
        {"rate code", [](KvWire::MxTxFrameHeader& h) { h.m_rate = 1 + (2 << 1); }, KvSim::SimTxHeaderFault::Rate},
        {"rate bit 0", [](KvWire::MxTxFrameHeader& h) { h.m_rate &= 0xFE; }, KvSim::SimTxHeaderFault::Rate},
        {"lines", [](KvWire::MxTxFrameHeader& h) { h.m_lines = 625; }, KvSim::SimTxHeaderFault::Lines},
        {"HANC units", [](KvWire::MxTxFrameHeader& h) { h.m_hancUnits += 1; }, KvSim::SimTxHeaderFault::Sizes},
        {"video symbols", [](KvWire::MxTxFrameHeader& h) { h.m_videoSyms = 0; }, KvSim::SimTxHeaderFault::Sizes},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one broken field from leaking into the next.
        KvWire::MxTxFrameHeader h = good;
        c.m_Break(h);
        EXPECT_EQ(KvSim::SimCheckTxHeader(reinterpret_cast<const uint8_t*>(&h), sizeof h, g), c.m_Fault) << c.m_Name;
    }
    // One byte too few is reported as short although the content is the good header.
    EXPECT_EQ(KvSim::SimCheckTxHeader(reinterpret_cast<const uint8_t*>(&good), sizeof good - 1, g),
              KvSim::SimTxHeaderFault::Short);
    // A geometry is also refused as a whole: for a bus width of 100 bits, and below for an unknown
    // standard.
    EXPECT_FALSE(KvSim::SimTxGeometryOf(67, -1, 1, 100).m_valid);
    EXPECT_FALSE(KvSim::SimTxGeometryOf(9999, -1, 1, 128).m_valid);
}

// Follows three frames from the ring to the recorder, then reads their status, and finally sees
// the underflow that comes when the ring has run dry.
TEST_F(MxTxLoopBackTest, FramesLeaveAtTheirTimeWithTheirBytesThenTheFifoUnderflows)
{
    Output(89);
    for (int64_t f = 0; f < 3; ++f)
        WriteFrame(f);
    // Standby: the PHY sends nothing yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // The 60 ms of sleep are longer than one 40 ms frame, so a transmitter that was already
    // running would have sent something by now.
    EXPECT_EQ(m_Tx->FramesSent(), 0u);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(m_Out->Start(0), KVAPI_OK);
    // The 10 s are only a ceiling for slow machines. The lower bound below is the real timing
    // check: three frames take 120 ms, and 110 leaves some slack.
    ASSERT_TRUE(m_Recorded.WaitFor(3, std::chrono::seconds(10)));
    // Three frames at 40 ms each: never sooner than the card's clock allows.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(110));
    const KvSim::SimTxGeometry g = m_Tx->Geometry();
    ASSERT_TRUE(g.m_valid);
    EXPECT_EQ(g.m_vidStd, 89);
    EXPECT_EQ(g.m_rateCode, 0);
    {
        // The block ends the lock before the status queries, since the recorder needs the same
        // mutex while the transmitter keeps running.
        std::lock_guard lock(m_Recorded.m_Mutex);
        for (size_t i = 0; i < 3; ++i) {
            const KvSim::SimTxFrame& f = m_Recorded.m_Frames[i];
            EXPECT_EQ(f.m_frameNo, i);
            EXPECT_EQ(f.m_index, i);
            ASSERT_EQ(f.m_bytes.size(), g.m_frameBytes);
            // Mismatches are counted and reported once per frame; an EXPECT on each byte could
            // flood the log.
            int wrong = 0;
            // Only the bytes behind the header are compared. The expected byte sits at header size
            // + line x stride + position, the same line and position WriteFrame used.
            for (uint32_t n = 0; n < g.m_lines; ++n)
                for (uint32_t at = 0; at < g.m_stride; ++at)
                    wrong += f.m_bytes[g.m_hdrBytes + n * g.m_stride + at] != LoopByte(int64_t(i), int(n), int(at));
            EXPECT_EQ(wrong, 0) << "frame " << i;
        }
    }
    // Each sent frame answers one status query with its number and stamp, in order; the
    // frame time after the last is an underflow, which the PHY's flag reports once.
    for (uint16_t i = 0; i < 3; ++i) {
        MxTxFrameStatus s;
        ASSERT_EQ(m_Out->GetFrameStatus(s, 200), KVAPI_OK);
        EXPECT_EQ(s.m_Counter, i);
        EXPECT_EQ(s.m_FrameNo, int64_t(i));
        // Clear for a frame that was really sent; the query after the third frame finds it set,
        // which marks the underflow.
        EXPECT_FALSE(s.m_Flag);
        EXPECT_TRUE(s.m_Flag2);
        EXPECT_GT(s.m_Time.m_seconds, 0u);
    }
    MxTxFrameStatus s;
    ASSERT_EQ(m_Out->GetFrameStatus(s, 200), KVAPI_OK);
    EXPECT_TRUE(s.m_Flag);
    // At least one, not exactly one: the transmitter runs on without data while the test reads the
    // statuses.
    EXPECT_GE(m_Tx->Underflows(), 1u);
    EXPECT_EQ(m_Out->GetPhyStatusFlag(), 1);
    EXPECT_EQ(m_Out->GetPhyStatusFlag(), 0);
    EXPECT_EQ(m_Tx->BadHeaders(), 0u);
    // The DMA controller model saw no misuse during the whole run, underflow included.
    EXPECT_EQ(m_Dma.m_cdmac->Violations(), 0u);
}

// Damages the header of the middle frame of three. The frames around it must still go out, which
// shows that the transmitter skips one frame and stays aligned.
TEST_F(MxTxLoopBackTest, AFrameWithAWrongHeaderIsCountedAndDropped)
{
    Output(89);
    WriteFrame(0);
    // The ring offset of this header is kept, to reach it again through the ring's base address
    // below.
    const int bad = WriteFrame(1);
    WriteFrame(2);
    uint8_t* ring = nullptr;
    int size = 0;
    ASSERT_EQ(m_Out->GetRing(&ring, &size), KVAPI_OK);
    ring[bad] ^= 0xFF;  // the marker's first byte; standby keeps the frame in the ring
    ASSERT_EQ(m_Out->Start(0), KVAPI_OK);
    // Two frames, not three: the damaged one is never recorded, and waiting for a third would run
    // into the limit.
    ASSERT_TRUE(m_Recorded.WaitFor(2, std::chrono::seconds(10)));
    std::lock_guard lock(m_Recorded.m_Mutex);
    EXPECT_EQ(m_Recorded.m_Frames[0].m_frameNo, 0);
    EXPECT_EQ(m_Recorded.m_Frames[1].m_frameNo, 2);
    EXPECT_EQ(m_Tx->BadHeaders(), 1u);
}

// A frame cut short (a restart in the middle of one) leaves the stream without a header
// where the next frame is due: that one is counted and dropped, and the transmitter finds
// the header after it again instead of losing every frame that follows.
TEST_F(MxTxLoopBackTest, AfterACutFrameTheNextHeaderIsFoundAgain)
{
    // A ring of six, since four whole frames and one half frame are written before the start and
    // the default of four would not hold them.
    Output(89, 6);
    WriteFrame(0);
    int offset = -1;
    ASSERT_EQ(m_Out->StartFrame(1, offset), KVAPI_OK);
    // Half of 625 rounds down to 312 lines, so frame 1 lacks 313. Its lines are left unfilled
    // because this test looks at frame numbers only.
    const int half = m_Out->GetNumLines() / 2;
    std::vector<MxSdiLineBuf> bufs(static_cast<size_t>(half));
    ASSERT_EQ(m_Out->GetFrameLines(half, bufs.data()), KVAPI_OK);
    ASSERT_EQ(m_Out->CommitLines(half, bufs.data(), true), KVAPI_OK);
    // This frame is the one that gets lost. Its header and first lines are taken as the missing
    // part of frame 1, so the transmitter looks for the next header in the middle of frame 2,
    // counts that as bad and picks up again at frame 3.
    WriteFrame(2);
    WriteFrame(3);
    WriteFrame(4);
    ASSERT_EQ(m_Out->Start(0), KVAPI_OK);
    // Frames 0, 1, 3 and 4 make four.
    ASSERT_TRUE(m_Recorded.WaitFor(4, std::chrono::seconds(10)));
    std::lock_guard lock(m_Recorded.m_Mutex);
    // Frame 1's header with the first half of frame 2 behind it still goes out as frame 1.
    EXPECT_EQ(m_Recorded.m_Frames[0].m_frameNo, 0);
    EXPECT_EQ(m_Recorded.m_Frames[1].m_frameNo, 1);
    EXPECT_EQ(m_Recorded.m_Frames[2].m_frameNo, 3);
    EXPECT_EQ(m_Recorded.m_Frames[3].m_frameNo, 4);
    EXPECT_EQ(m_Tx->BadHeaders(), 1u);
}

// Checks both ends of the wait: a negative time returns without waiting, and a huge one is cut
// down, so a caller cannot block for days by mistake.
TEST_F(MxTxLoopBackTest, StatusWaitsAreBoundedWhateverTheCallerAsks)
{
    Output(89);
    MxTxFrameStatus s;
    struct Case
    {
        int m_Value;
        // The lower limit sits slightly below the requested wait to allow for timer granularity,
        // the upper one far above it for a busy machine.
        std::chrono::milliseconds m_AtLeast, m_AtMost;
    };
    // No frame is sent in standby: each query times out after its own wait, at most 1 s.
    for (const Case& c : {Case{-5, std::chrono::milliseconds(0), std::chrono::milliseconds(500)},
                          Case{30, std::chrono::milliseconds(25), std::chrono::milliseconds(800)},
                          Case{0x7FFFFFFF, std::chrono::milliseconds(900), std::chrono::milliseconds(3000)}}) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_NE(m_Out->GetFrameStatus(s, c.m_Value), KVAPI_OK) << c.m_Value;
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, c.m_AtLeast) << c.m_Value;
        EXPECT_LE(took, c.m_AtMost) << c.m_Value;
    }
}


// The formatter's status words come from the device: a time stamp past a second is refused,
// a stuck counter gives the same frame number again; neither makes the query wait longer.
TEST_F(MxTxLoopBackTest, MalformedStatusWordsGiveResultCodesNotWaits)
{
    Output(89);
    for (int64_t f = 0; f < 4; ++f)
        WriteFrame(f);
    ASSERT_EQ(m_Out->Start(0), KVAPI_OK);
    KvSim::SimFault badTime;
    // Limits the fault to replies of the formatter block, so commands to other blocks pass
    // unchanged.
    badTime.m_code = KvProxyTypeCode(KvProxyType::SDITXF);
    badTime.m_mutateReply = [](uint8_t* reply, size_t size) {
        // Bytes 20 to 23 are overwritten, so the reply must be at least 24 bytes long. The result
        // is 4,294,967,295, far beyond the 999,999,999 nanoseconds a second can hold.
        if (size >= 24)
            std::memset(reply + 20, 0xFF, 4);  // nanoseconds beyond a second
    };
    // Used up by a single reply, so the queries after it see their own time stamps again.
    badTime.m_times = 1;
    m_Host.AddFault(badTime);
    MxTxFrameStatus s;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(m_Out->GetFrameStatus(s, 200), KVAPI_E_DEV_DRIVER);
    KvSim::SimFault stuck;
    stuck.m_code = badTime.m_code;
    stuck.m_mutateReply = [](uint8_t* reply, size_t size) {
        if (size >= 4)
            std::memset(reply, 0, 4);  // the counter stays at 0
    };
    // Two replies, one for each query of the loop below.
    stuck.m_times = 2;
    m_Host.AddFault(stuck);
    // Both queries overwrite their entry; equal numbers show that the repeated counter did not
    // advance the frame number.
    int64_t numbers[2] = {-1, -1};
    for (int64_t& n : numbers) {
        ASSERT_EQ(m_Out->GetFrameStatus(s, 200), KVAPI_OK);
        n = s.m_FrameNo;
    }
    EXPECT_EQ(numbers[0], numbers[1]);
    // One limit over all three queries: a query that waited for the counter to move on would add
    // up here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// The cable lays the transmitted lines into the receive ring of port 2 on that receiver's
// (wider) bus; the receive channel reads them back word for word: SD with one HANC area,
// HD with two.
class MxTxLoopBackStdTest : public MxTxLoopBackTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(MxTxLoopBackStdTest, CabledFramesReachTheReceiveChannelWordForWord)
{
    const int vidStd = GetParam();
    // The cable is connected and the receiver started before the transmitter is even opened, so
    // frame 0 cannot pass unseen.
    m_Tx->Cable(*m_Rx);
    m_In = std::make_unique<MxChannelMemlessRx>();
    ASSERT_EQ(m_In->Attach(Port(2)), KVAPI_OK);
    ASSERT_EQ(m_In->SetVidStd(MxVidStdPropsSdi(KvVideoStandard{vidStd, 0}), 3), KVAPI_OK);
    ASSERT_EQ(m_In->Start(0), KVAPI_OK);
    Output(vidStd, 3);
    WriteFrame(0);
    WriteFrame(1);
    ASSERT_EQ(m_Out->Start(0), KVAPI_OK);
    // Only then is it certain that two frames have left the transmitter; the loop below reads
    // exactly these two.
    ASSERT_TRUE(m_Recorded.WaitFor(2, std::chrono::seconds(10)));

    const MxSdiLineLayout& tx = m_Out->GetTxLayout().m_Line;
    const MxSdiLineLayout& rx = *m_In->GetLineLayout();
    ASSERT_EQ(m_In->GetNumLines(), m_Out->GetNumLines());
    const int lines = m_In->GetNumLines();
    for (int64_t f = 0; f < 2; ++f) {
        int sequence = -1;
        uint64_t time = 0;
        ASSERT_EQ(m_In->FindFrameHeader(sequence, time, 1 << 20), KVAPI_OK);
        ASSERT_EQ(m_In->ReadFrameHeader(sequence, time, false), KVAPI_OK);
        // The number written by the transmit side comes back as the receiver's sequence, which
        // also shows that no frame was skipped in between.
        EXPECT_EQ(sequence, int(f));
        int wrong = 0;
        // Lines are read in batches of at most 64, and GetLines may return fewer. For 625 lines,
        // nine full batches give 576 and the last one needs 49.
        for (int done = 0; done < lines;) {
            std::vector<MxSdiLineBuf> bufs(64);
            int count = 0;
            ASSERT_EQ(m_In->GetLines(int(bufs.size()), bufs.data(), count), KVAPI_OK);
            // Without progress the loop would never end.
            ASSERT_GT(count, 0);
            // A batch can reach past the end of this frame. Cutting it here also limits SkipLines,
            // so the next frame's header stays in place for FindFrameHeader.
            count = std::min(count, lines - done);
            for (int k = 0; k < count; ++k, ++done) {
                const MxSdiLineBuf& b = bufs[size_t(k)];
                // Each area's words: HANC plane 0 (and 1), then the active video.
                auto check = [&](const uint8_t* got, int txAt, int syms) {
                    // Symbols have 10 bits, and the byte count is rounded up: 3 symbols are 30
                    // bits, (30 + 7) / 8 = 4 bytes.
                    for (int i = 0; i < (syms * 10 + 7) / 8; ++i)
                        wrong += got[i] != LoopByte(f, done, txAt + i);
                };
                // Receive pointers are compared with transmit offsets, since the pattern was
                // written by position in the transmitted line. HANC begins at 0 and the video
                // behind both HANC areas.
                check(b.m_Hanc0, 0, tx.m_HancSyms0);
                if (rx.m_NumHancPlanes > 1)
                    check(b.m_Hanc1, tx.m_HancBytes0, tx.m_HancSyms1);
                check(b.m_Video, tx.m_HancBytes0 + tx.m_HancBytes1, tx.m_VideoSyms);
            }
            ASSERT_EQ(m_In->SkipLines(count), KVAPI_OK);
        }
        EXPECT_EQ(wrong, 0) << "frame " << f;
    }
    EXPECT_EQ(m_Rx->DroppedFrames(), 0u);
    // The receiver's wider bus lays the lines otherwise: the cable re-laid them.
    EXPECT_NE(tx.m_Stride, rx.m_Stride);
}

// Runs the test once with 625-line SD (89) and once with 1080i50 (67).
INSTANTIATE_TEST_SUITE_P(Standards, MxTxLoopBackStdTest, ::testing::Values(89, 67));


// Both directions lay a coded line out area for area, so a frame crosses a cable whole:
// a 2160-line line carries the HANC of two sub-images in two areas on either side, and the
// cable relays each area's words, the 2160-line flag and the frame number unchanged.
TEST(MxTxRelayTest, EveryAreaOfEveryLineCrossesTheCable)
{
    struct Case
    {
        int m_VidStd, m_LinkStd, m_RateCode;
        uint32_t m_TxBits, m_RxBits;
    };
    // The third case is the 2160-line one: link standard 0, rate code 4, and a 512-bit receive
    // bus. The rate code must suit the standard, or the geometry below is not valid.
    for (const Case c : {Case{89, -1, 0, 128, 256}, Case{67, -1, 1, 128, 256}, Case{50, 0, 4, 128, 512}}) {
        SCOPED_TRACE(c.m_VidStd);
        const MxVidStdPropsSdi props(KvVideoStandard{c.m_VidStd, 0}, c.m_LinkStd);
        MxTxLayout txl;
        MxRxLayout rxl;
        // Both layouts are computed from the standard and bus width alone, so no card or channel
        // is needed.
        ASSERT_EQ(MxChannelMemlessTx::BuildTxLineLayout(props, int(c.m_TxBits), txl), KVAPI_OK);
        ASSERT_EQ(MxChannelMemlessRx::BuildRxLineLayout(props, int(c.m_RxBits), rxl), KVAPI_OK);
        const MxSdiLineLayout& tx = txl.m_Line;
        const MxSdiLineLayout& rx = rxl.m_Line;
        EXPECT_EQ(tx.m_NumHancPlanes, rx.m_NumHancPlanes);
        EXPECT_EQ(tx.m_NumHancPlanes, props.Is4k() ? 2 : 1);
        EXPECT_EQ(tx.m_HancSyms0, rx.m_HancSyms0);
        EXPECT_EQ(tx.m_HancSyms1, rx.m_HancSyms1);
        EXPECT_EQ(tx.m_NumVancPlanes, rx.m_NumVancPlanes);
        EXPECT_EQ(tx.m_VancSyms1, rx.m_VancSyms1);
        EXPECT_EQ(tx.m_VideoSyms, rx.m_VideoSyms);
        // The areas fill the stride completely, which is what lets offsets be formed by adding up
        // area sizes.
        EXPECT_EQ(tx.m_Stride, tx.m_LineHdrBytes + tx.m_HancBytes0 + tx.m_HancBytes1 + tx.m_VideoBytes);

        const KvSim::SimTxGeometry g = KvSim::SimTxGeometryOf(c.m_VidStd, c.m_LinkStd, c.m_RateCode, c.m_TxBits);
        ASSERT_TRUE(g.m_valid);
        KvSim::SimTxFrame frame;
        frame.m_frameNo = 0x1234;
        frame.m_bytes.resize(size_t(g.m_frameBytes));
        // The term i / 251 breaks the 256-byte period of i * 7: byte 0 is 0, byte 256 is 1792 + 1,
        // which is 1 after the cut to 8 bits. Data moved by a round 256 bytes is therefore
        // noticed.
        for (size_t i = 0; i < frame.m_bytes.size(); ++i)
            frame.m_bytes[i] = uint8_t(i * 7 + i / 251);
        std::vector<uint8_t> header, lines;
        ASSERT_TRUE(KvSim::SimRelayTxFrame(frame, g, c.m_RxBits, header, lines));
        const KvWire::MxRxFrameHeader h = KvWire::ReadMxRxFrameHeader(header.data());
        // The 2160 flag is the lowest bit of the upper half of m_flags.
        EXPECT_EQ(h.m_flags >> 4, props.Is4k() ? 1 : 0);
        // The plus turns the field into a plain int, so EXPECT_EQ does not have to bind a
        // reference to a member of the wire structure.
        EXPECT_EQ(+h.m_sequence, 0x1234);
        ASSERT_EQ(lines.size(), size_t(rxl.m_Lines) * size_t(rx.m_Stride));
        struct Area
        {
            int m_TxAt, m_RxAt, m_Syms;
        };
        // Transmit offsets include the line header, receive offsets start at 0. With one HANC
        // plane the second area has no symbols, and comparing zero bytes counts as equal.
        const Area areas[] = {{tx.m_LineHdrBytes, 0, tx.m_HancSyms0},
                              {tx.m_LineHdrBytes + tx.m_HancBytes0, rx.m_HancBytes0, tx.m_HancSyms1},
                              {tx.m_LineHdrBytes + tx.m_HancBytes0 + tx.m_HancBytes1,
                               rx.m_HancBytes0 + rx.m_HancBytes1, tx.m_VideoSyms}};
        int wrong = 0;
        for (int n = 0; n < rxl.m_Lines; ++n) {
            const uint8_t* from = frame.m_bytes.data() + g.m_hdrBytes + size_t(n) * g.m_stride;
            const uint8_t* to = lines.data() + size_t(n) * size_t(rx.m_Stride);
            // Here the byte count is rounded down, so a last byte that is only partly filled is
            // left out: 3 symbols give 30 / 8 = 3 whole bytes.
            for (const Area& a : areas)
                wrong += std::memcmp(from + a.m_TxAt, to + a.m_RxAt, size_t(a.m_Syms * 10 / 8)) != 0;
        }
        EXPECT_EQ(wrong, 0);
    }
}

// A quad link over ports 1 to 4: the master's transmitter takes the 2160-line frames, the
// slaves' transmitters follow the channel's transitions, and all four ports are free again
// for another device object once the channel is detached.
TEST(MxTxQuadLinkTest, SlaveTransmittersFollowTheMasterAndThePortsAreReleased)
{
    // The host is declared first and therefore outlives the channel, the counter and the block
    // pointers of this test.
    KvSim::SimHost host;
    KvSim::SimPcieCardConfig config;
    config.m_portCount = 4;
    // Differs from the serial of the fixture's card, so the two cards cannot be mistaken for one
    // another.
    config.m_serial = kLoopCardSerial + 1;
    KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(host, 0, config);
    for (int port = 0; port < 4; ++port) {
        for (const char* cap : {"OUTPUT", "SDI", "HDSDI", "3GSDI", "12GSDI", "1080P50", "2160P50", "MATRIX2"})
            card.SetProperty(std::string("CAP_") + cap, port, 1);
        card.SetIoConfig(port, "IODIR", {"OUTPUT", "OUTPUT", -1});
    }
    // Set on the first port only: it is the master, and the other three ports are driven through
    // it.
    card.SetProperty("CAP_QUADLINK", 0, 1);
    KvSim::SimCdmacConfig dmaConfig;
    dmaConfig.m_fifoSize = 64 * 1024;
    KvSim::SimDmaChannel dma = card.AddDmaChannel(0, dmaConfig);
    auto* tx = static_cast<KvSim::SimSdiTx*>(
        &card.AddBlock(std::make_unique<KvSim::SimSdiTx>(card, kLoopTxFmtId, 0, *dma.m_cdmac)));
    card.AddModelBlock(KvProxyType::SDITXP, 0, kLoopTxProtId);
    card.AddBlock(std::make_unique<KvSim::SimSdiTxPhy>(*tx, kLoopTxPhyId, 0));
    // The transmitter gets the very block listed below as SDI_DEMUX_IN; with the other switch it
    // would watch the wrong setting.
    tx->SetQuadLinkSwitch(card.AddModelBlock(KvProxyType::SWITCH, 0, 0x513));
    card.AddModelBlock(KvProxyType::SDIDMX12G, 0, 0x514);
    card.AddModelBlock(KvProxyType::SWITCH, 0, 0x515);
    card.AddAfInstance("AF_ASISDITX", 0, "",
                       {{"BC_SDITXF_1", "", 17, kLoopTxFmtId},
                        {"BC_SDITXP_1", "", 18, kLoopTxProtId},
                        {"DF_SDITXPHY_1", "", 20, kLoopTxPhyId},
                        {"BC_SWITCH_1", "SDI_DEMUX_IN", 25, 0x513},
                        {"BC_SDIDMX12G_1", "", 35, 0x514},
                        {"BC_SWITCH_2", "SDI_DEMUX_OUT", 25, 0x515}});
    std::vector<KvSim::SimStateBlock*> slavePhys;
    for (int port = 1; port < 4; ++port) {
        // Two ids per slave port: port 1 gets 0x522 and 0x523, port 3 gets 0x526 and 0x527, so
        // none overlap. The slaves have no formatter or DMA channel, because the master takes in
        // the whole frame.
        const uint32_t id = 0x520 + 2 * uint32_t(port);
        card.AddModelBlock(KvProxyType::SDITXP, port, id);
        // Kept so the commands each slave PHY received can be read back later.
        slavePhys.push_back(&card.AddModelBlock(KvProxyType::SDITXPHY, port, id + 1));
        card.AddAfInstance("AF_ASISDITX", port, "", {{"BC_SDITXP_1", "", 18, id}, {"DF_SDITXPHY_1", "", 20, id + 1}});
    }
    std::atomic<int> sent{0};
    // Captures the local counter by reference, so the recorder must be removed before this
    // function returns.
    tx->SetRecorder([&](const KvSim::SimTxFrame&, const KvSim::SimTxGeometry&) { ++sent; });

    // Opens a new device object on the same card at each call. The caller owns the reference and
    // releases it at the end.
    auto open = [&] {
        Device* d = nullptr;
        int count = 0, typeCounter = 0;
        EXPECT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &d, -1, -1, -1, 0, &typeCounter,
                                     int64_t(config.m_serial), false),
                  KVAPI_OK);
        return d;
    };
    // Four entries in port order, the master first. Each gets a device reference of its own, as in
    // the fixture's Port.
    auto ports = [](Device* d) {
        MxPortData data;
        for (int p = 1; p <= 4; ++p) {
            d->AddRef();
            MxPhysPort entry;
            entry.m_Device = KvRef<Device>(d);
            entry.m_Port = p;
            data.m_Ports.push_back(std::move(entry));
        }
        return data;
    };
    Device* device = open();
    ASSERT_NE(device, nullptr);
    auto out = std::make_unique<MxChannelMemlessTx>();
    ASSERT_EQ(out->Attach(ports(device)), KVAPI_OK);
    ASSERT_TRUE(out->HasQuadLinkDemux());
    ASSERT_EQ(out->SetVidStd(MxVidStdPropsSdi(KvVideoStandard{50, 0}, 0), 2), KVAPI_OK);
    // The slaves were never configured directly: SetVidStd has to set them. A 2160p50 picture is
    // split into four 1080p50 images, so each link runs as 3G with that standard.
    for (int port = 1; port < 4; ++port) {
        KvSim::SimIoConfigEntry dir, std;
        ASSERT_TRUE(card.GetIoConfig(port, "IODIR", &dir));
        ASSERT_TRUE(card.GetIoConfig(port, "IOSTD", &std));
        EXPECT_EQ(dir.m_value + "/" + dir.m_subValue, "OUTPUT/OUTPUT") << port;
        EXPECT_EQ(std.m_value + "/" + std.m_subValue, "3GSDI/1080P50") << port;
    }
    ASSERT_EQ(out->StartStandby(0), KVAPI_OK);
    int offset = 0;
    // One frame is enough, and its lines stay unfilled, as only the header and the count are
    // checked.
    ASSERT_EQ(out->StartFrame(0, offset), KVAPI_OK);
    const int lines = out->GetNumLines();
    std::vector<MxSdiLineBuf> bufs(static_cast<size_t>(lines));
    ASSERT_EQ(out->GetFrameLines(lines, bufs.data()), KVAPI_OK);
    ASSERT_EQ(out->CommitLines(lines, bufs.data(), true), KVAPI_OK);
    ASSERT_EQ(out->Start(0), KVAPI_OK);
    // Reads the mode from the first four argument bytes of the last SetOperationalMode command.
    // The -1 marks a PHY that got no such command or too short a one, so it cannot pass for mode
    // 0.
    auto slaveMode = [](KvSim::SimStateBlock* phy) {
        const std::vector<uint8_t> args = phy->LastArguments(KvWire::FbCmd::SDITXPHY::SetOperationalMode);
        int32_t mode = -1;
        if (args.size() >= 4)
            std::memcpy(&mode, args.data(), 4);
        return mode;
    };
    // Start on the master must reach each slave as mode 2; after Stop the same loop expects 0.
    for (KvSim::SimStateBlock* phy : slavePhys)
        EXPECT_EQ(slaveMode(phy), 2);
    // Polls for at most 500 x 10 ms = 5 s and leaves as soon as the frame is out.
    for (int i = 0; i < 500 && sent.load() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Exactly one: the underflows that follow must not reach the recorder as frames.
    EXPECT_EQ(sent.load(), 1);
    const KvSim::SimTxGeometry g = tx->Geometry();
    EXPECT_TRUE(g.m_is2160);
    EXPECT_EQ(g.m_rateCode, 4);
    EXPECT_EQ(tx->BadHeaders(), 0u);

    ASSERT_EQ(out->Stop(), KVAPI_OK);
    for (KvSim::SimStateBlock* phy : slavePhys)
        EXPECT_EQ(slaveMode(phy), 0);
    EXPECT_FALSE(tx->Running());
    // A second device object for the same card stands for another user of the ports.
    Device* other = open();
    ASSERT_NE(other, nullptr);
    {
        MxChannelMemlessTx second;
        // The first channel is stopped but still attached, so it keeps its ports. Stop alone does
        // not free them, only the Detach that follows.
        EXPECT_EQ(second.Attach(ports(other)), KVAPI_E_IN_USE);
        ASSERT_EQ(out->Detach(), KVAPI_OK);
        EXPECT_EQ(second.Attach(ports(other)), KVAPI_OK);
        EXPECT_EQ(second.Detach(), KVAPI_OK);
    }
    // Both channels are gone before the device references are released, as they work through those
    // devices.
    out.reset();
    tx->SetRecorder(nullptr);
    other->Release();
    device->Release();
}

} // namespace
} // namespace Kvapi::Test
