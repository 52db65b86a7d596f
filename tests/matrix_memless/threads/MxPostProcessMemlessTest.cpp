// The memoryless output stage: a process with one output row on a simulated card whose
// transmitter records what it sends; the callback's pictures leave in their frames, black
// frames come first, and a stopped process leaves the ports to the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Pcie/PcieDevice.h"
#include "Matrix/MxFrame.h"
#include "Matrix/MxPostProcessMemless.h"
#include "Matrix/MxProcessMemless.h"
#include "MemlessFixture.h"
#include "VidStd/MxCodedFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "sim/SimCdmac.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSdiRx.h"
#include "sim/SimSdiTx.h"

namespace Kvapi::Test {
namespace {

constexpr uint64_t kOpCardSerial = 5086200189ull;
constexpr uint32_t kOpFmtId = 0x610;
constexpr int kOpVs625 = 89;

uint8_t OpPictureValue(int64_t frame)
{
    return uint8_t(16 + ((frame % 200) + 200) % 200);
}

uint16_t OpGet10(const uint8_t* line, int i)
{
    uint16_t v = 0;
    for (int b = 0; b < 10; ++b)
        v |= uint16_t(((line[(i * 10 + b) / 8] >> ((i * 10 + b) % 8)) & 1) << b);
    return v;
}

struct OpSent
{
    int16_t m_FrameNo;
    uint16_t m_First;  // first symbol of the first picture line of field 1
    uint16_t m_Last;   // last symbol of the last picture line of field 2
};

struct OpLog
{
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::vector<OpSent> m_Sent;
    int64_t m_Callbacks = 0;
    // This callback (counted from 1) takes m_StallMs. A count, not a frame number: a start
    // that underflows re-primes the row past the first numbers, and their callbacks never come.
    int64_t m_StallAt = -1;
    int m_StallMs = 0;

    bool WaitForSent(size_t n, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_Mutex);
        return m_Cv.wait_for(lock, limit, [&] { return m_Sent.size() >= n; });
    }
};

void OpCallback(KvMxData* data, void* opaque)
{
    auto* log = static_cast<OpLog*>(opaque);
    if (data->m_Rows.size() == 0 || data->m_Rows[0].m_pFrame == nullptr)
        return;
    KvMxFrame& f = *data->m_Rows[0].m_pFrame;
    for (KvMxVideoBuf* buf : {&f.m_VideoBuf1, &f.m_VideoBuf2}) {
        KvMxPlaneBuf& p = buf->m_Planes[0];
        if (p.m_pBuf != nullptr && p.m_BufSize > 0)
            std::memset(p.m_pBuf, OpPictureValue(data->m_FrameNumber), size_t(p.m_BufSize));
    }
    f.m_HasVideo = true;
    int stall = 0;
    {
        std::lock_guard lock(log->m_Mutex);
        ++log->m_Callbacks;
        if (log->m_Callbacks == log->m_StallAt)
            stall = log->m_StallMs;
    }
    if (stall > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(stall));
}

class MxPostProcessMemlessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KvSim::SimPcieCardConfig config;
        config.m_portCount = 1;
        config.m_serial = kOpCardSerial;
        m_Card = &KvSim::SimPcieCard::AddTo(m_Host, 0, config);
        for (const char* cap : {"OUTPUT", "SDI", "HDSDI", "3GSDI", "625I50", "1080I50", "1080P50B", "MATRIX2"})
            m_Card->SetProperty(std::string("CAP_") + cap, 0, 1);
        m_Card->SetIoConfig(0, "IODIR", {"OUTPUT", "OUTPUT", -1});
        KvSim::SimCdmacConfig dma;
        dma.m_fifoSize = 64 * 1024;
        dma.m_throughFifo = !m_DmaOnRing;
        m_Dma = m_Card->AddDmaChannel(0, dma);
        m_Tx = static_cast<KvSim::SimSdiTx*>(
            &m_Card->AddBlock(std::make_unique<KvSim::SimSdiTx>(*m_Card, kOpFmtId, 0, *m_Dma.m_cdmac)));
        m_Card->AddModelBlock(KvProxyType::SDITXP, 0, kOpFmtId + 1);
        m_Card->AddBlock(std::make_unique<KvSim::SimSdiTxPhy>(*m_Tx, kOpFmtId + 2, 0));
        m_Card->AddAfInstance("AF_ASISDITX", 0, "",
                              {{"BC_SDITXF_1", "", 17, kOpFmtId},
                               {"BC_SDITXP_1", "", 18, kOpFmtId + 1},
                               {"DF_SDITXPHY_1", "", 20, kOpFmtId + 2}});
        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &m_Device, -1, -1, -1, 0, &typeCounter,
                                     int64_t(kOpCardSerial), false),
                  KVAPI_OK);
        const MxVidStdPropsSdi props(KvVideoStandard{kOpVs625, 0});
        const MxCodedFramePropsSdi coded(props);
        const int first = coded.GetFirstVideoLine(1), last = coded.GetLastVideoLine(2);
        m_Tx->SetRecorder([this, first, last](const KvSim::SimTxFrame& f, const KvSim::SimTxGeometry& g) {
            const size_t video = g.m_lineHdrBytes + size_t(g.m_hancPlanes) * g.m_hancBytes;
            const uint8_t* a = f.m_bytes.data() + g.m_hdrBytes + size_t(first - 1) * g.m_stride + video;
            const uint8_t* b = f.m_bytes.data() + g.m_hdrBytes + size_t(last - 1) * g.m_stride + video;
            std::lock_guard lock(m_Log.m_Mutex);
            m_Log.m_Sent.push_back({int16_t(f.m_frameNo), OpGet10(a, 1), OpGet10(b, int(g.m_videoSyms) - 1)});
            m_Log.m_Cv.notify_all();
        });
    }

    void TearDown() override
    {
        m_Tx->SetRecorder(nullptr);
        m_Process.reset();
        if (m_Device != nullptr)
            m_Device->Release();
    }

    MxPortData Port()
    {
        MxPortData data;
        m_Device->AddRef();
        MxPhysPort entry;
        entry.m_Device = KvRef<Device>(m_Device);
        entry.m_Port = 1;
        data.m_Ports.push_back(std::move(entry));
        data.m_VidStd = KvVideoStandard{m_VidStd, 0};
        return data;
    }

    // A process of class P with the row attached, configured and started.
    template <class P = MxProcessMemless>
    std::unique_ptr<P> StartProcess()
    {
        auto p = std::make_unique<P>();
        MxPortData port = Port();
        EXPECT_EQ(p->AttachRowToOutput(0, port, 0), KVAPI_OK);
        EXPECT_EQ(p->SetRowConfig(0, MemlessRow(UYVY422_8B)), KVAPI_OK);
        EXPECT_EQ(p->AddCallback(OpCallback, &m_Log), KVAPI_OK);
        EXPECT_EQ(p->Start(), KVAPI_OK);
        return p;
    }

    int m_VidStd = kOpVs625;
    bool m_DmaOnRing = false;  // the port takes from the ring itself, exactly to its limit
    KvSim::SimHost m_Host;
    KvSim::SimPcieCard* m_Card = nullptr;
    KvSim::SimDmaChannel m_Dma{};
    KvSim::SimSdiTx* m_Tx = nullptr;
    Device* m_Device = nullptr;
    OpLog m_Log;
    std::unique_ptr<MxProcessMemless> m_Process;
};

// The row starts with its delay's black frames, numbered up to -1, then sends the frames
// the callback painted, each in its own number, none twice.
TEST_F(MxPostProcessMemlessTest, CallbackPicturesLeaveInTheirFramesAfterTheBlackPrime)
{
    m_Process = StartProcess();
    auto* stage = dynamic_cast<MxPostProcessMemless*>(m_Process->GetOutputStageOfRow(0));
    ASSERT_NE(stage, nullptr);
    const bool sent = m_Log.WaitForSent(16, std::chrono::seconds(30));
    m_Process->Stop();
    ASSERT_TRUE(sent);
    std::lock_guard lock(m_Log.m_Mutex);
    int painted = 0, black = 0;
    int16_t previous = 0;
    bool first = true;
    int64_t jumps = 0;
    for (const OpSent& s : m_Log.m_Sent) {
        if (!first) {
            // A re-prime after an underflow goes on a delay past the last frame committed.
            const int16_t step = int16_t(s.m_FrameNo - previous);
            EXPECT_GE(step, 1) << "frame " << s.m_FrameNo << " after " << previous;
            jumps += step > 1 ? 1 : 0;
        }
        first = false;
        previous = s.m_FrameNo;
        if (s.m_First == 0x040 && s.m_Last == 0x040) {
            ++black;
            continue;
        }
        const uint16_t want = uint16_t(OpPictureValue(s.m_FrameNo) << 2);
        EXPECT_EQ(s.m_First, want) << "frame " << s.m_FrameNo;
        EXPECT_EQ(s.m_Last, want) << "frame " << s.m_FrameNo;
        EXPECT_GE(s.m_FrameNo, 0);
        ++painted;
    }
    EXPECT_GE(black, 1);
    EXPECT_GE(painted, 5);
    // A loaded machine can make the output late: the stage then re-primes, and a frame cut
    // by the restart is the only bad header it may cost.
    RecordProperty("underflows", stage->GetNumUnderflows());
    EXPECT_LE(jumps, stage->GetNumUnderflows());
    EXPECT_LE(m_Tx->BadHeaders(), m_Tx->Underflows());
    EXPECT_EQ(m_Dma.m_cdmac->Violations(), 0u);
}

// Stop gives back the blocks, exclusive access and ring: a second process attaches the
// same port and sends again.
TEST_F(MxPostProcessMemlessTest, AStoppedProcessLeavesThePortToTheNext)
{
    m_Process = StartProcess();
    ASSERT_TRUE(m_Log.WaitForSent(3, std::chrono::seconds(30)));
    m_Process->Stop();
    m_Process.reset();
    EXPECT_FALSE(m_Tx->Running());
    const uint64_t before = m_Tx->FramesSent();
    m_Process = StartProcess();
    size_t have = 0;
    {
        std::lock_guard lock(m_Log.m_Mutex);
        have = m_Log.m_Sent.size();
    }
    EXPECT_TRUE(m_Log.WaitForSent(have + 3, std::chrono::seconds(30)));
    m_Process->Stop();
    EXPECT_GT(m_Tx->FramesSent(), before);
}



// Without frame events the format-event thread makes one up after each 40 ms wait: the
// count runs 1, 2, 3 and the frame number moves on with every fourth, never sooner.
class MxPostEventRecorder : public MxPostProcessMemless
{
public:
    MxPostEventRecorder() : MxPostProcessMemless(nullptr) {}
    KVAPI_RESULT PostFmtEvent(const MxFmtEvent& event) override
    {
        m_Events.push_back(event);
        return KVAPI_OK;
    }
    std::vector<MxFmtEvent> m_Events;
};

TEST_F(MxPostProcessMemlessTest, WithoutFrameEventsEachWaitOf40MsGivesASyntheticOne)
{
    MxPostEventRecorder stage;
    ASSERT_EQ(stage.Attach(nullptr, 0, Port()), KVAPI_OK);
    MxPostProcessMemless::FmtEvThread thread(&stage);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i)
        thread.RunOnce();
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(stage.m_Events.size(), 8u);
    const int32_t counts[] = {1, 2, 3, 0, 1, 2, 3, 0};
    const int64_t frames[] = {0, 0, 0, 1, 1, 1, 1, 2};
    for (size_t i = 0; i < 8; ++i) {
        const MxFmtEvent& e = stage.m_Events[i];
        EXPECT_TRUE(e.m_Synthetic) << i;
        EXPECT_EQ(e.m_Count, counts[i]) << i;
        EXPECT_EQ(e.m_FrameNo, frames[i]) << i;
        EXPECT_EQ(e.m_HwCount, uint32_t(frames[i])) << i;
        EXPECT_FALSE(e.m_Underflow) << i;
    }
    EXPECT_GE(waited, std::chrono::milliseconds(8 * 35));
    EXPECT_EQ(stage.Detach(), KVAPI_OK);
}

// A callback that stalls for several frame times: the row bridges the gap with black frames
// and goes on with painted frames, every number sent once and in order.
TEST_F(MxPostProcessMemlessTest, AStalledCallbackIsBridgedWithBlackFrames)
{
    {
        std::lock_guard lock(m_Log.m_Mutex);
        m_Log.m_StallAt = 8;
        m_Log.m_StallMs = 400;
    }
    m_Process = StartProcess();
    auto* stage = dynamic_cast<MxPostProcessMemless*>(m_Process->GetOutputStageOfRow(0));
    ASSERT_NE(stage, nullptr);
    const bool sent = m_Log.WaitForSent(50, std::chrono::seconds(60));
    m_Process->Stop();
    ASSERT_TRUE(sent);
    EXPECT_GE(stage->GetNumBlackFrames(), 1);
    std::lock_guard lock(m_Log.m_Mutex);
    int paintedAfter = 0;
    // Numbers run on through the stall; only an underflow of the transmitter (a loaded
    // machine can starve the row itself) re-primes the row and may leave a gap.
    size_t gaps = 0;
    int16_t previous = m_Log.m_Sent.front().m_FrameNo;
    for (size_t i = 1; i < m_Log.m_Sent.size(); ++i) {
        const OpSent& s = m_Log.m_Sent[i];
        EXPECT_GT(int16_t(s.m_FrameNo - previous), 0) << "frame " << s.m_FrameNo << " after " << previous;
        gaps += int16_t(s.m_FrameNo - previous) != 1 ? 1 : 0;
        previous = s.m_FrameNo;
        if (s.m_FrameNo > 20 && s.m_First == uint16_t(OpPictureValue(s.m_FrameNo) << 2))
            ++paintedAfter;
    }
    EXPECT_GE(paintedAfter, 5);
    EXPECT_LE(gaps, size_t(m_Tx->Underflows()));
}

// The stage's fill state after each format event it handled, taken on its thread.
struct OpFillState
{
    int64_t m_Events = 0;
    int64_t m_Current = INT64_MIN;  // number of the current frame, INT64_MIN for none
    int64_t m_Next = INT64_MIN;     // the first queued frame
    bool m_Black = false;           // the current frame is a black one of the stage's reserve
    int32_t m_NextLine = 0;
    int32_t m_Pending = 0;
    int32_t m_Written = 0;
    bool m_Started = false;
    int32_t m_FreeLines = 0;
    int32_t m_QueuedLines = 0;
};

class FillRecordingStage : public MxPostProcessMemless
{
public:
    using MxPostProcessMemless::MxPostProcessMemless;
    void OnFmtEvent(const MxFmtEvent& event) override
    {
        MxPostProcessMemless::OnFmtEvent(event);
        std::lock_guard lock(m_Mutex);
        ++m_State.m_Events;
        m_State.m_Current = m_CurFrame != nullptr ? m_CurFrame->m_FrameNumber : INT64_MIN;
        const auto* cur = dynamic_cast<const MxFrame*>(m_CurFrame);
        m_State.m_Black = cur != nullptr && cur->m_PoolKind == MxFrame::kReservePool;
        m_State.m_Next = m_OutQueue.empty() ? INT64_MIN : m_OutQueue.front()->m_FrameNumber;
        m_State.m_NextLine = m_NextLine;
        m_State.m_Pending = m_NumLinesPending;
        m_State.m_Written = m_NumLinesWritten;
        m_State.m_Started = m_FrameStarted;
        m_State.m_FreeLines = m_Tx.GetFifoLines(m_State.m_QueuedLines);
        m_Cv.notify_all();
    }
    // The state after the first handled event at or after count events, within a bounded
    // wait; false when none came.
    bool StateAfter(int64_t count, OpFillState& state)
    {
        std::unique_lock lock(m_Mutex);
        const bool ok = m_Cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_State.m_Events >= count; });
        state = m_State;
        return ok;
    }
    int64_t Events()
    {
        std::lock_guard lock(m_Mutex);
        return m_State.m_Events;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    OpFillState m_State;
};

class FillRecordingProcess : public MxProcessMemless
{
public:
    std::unique_ptr<MxPostProcess> CreatePostProcess() override { return std::make_unique<FillRecordingStage>(this); }
};

class MxPostProcessMemlessBudgetTest : public MxPostProcessMemlessTest
{
protected:
    MxPostProcessMemlessBudgetTest() { m_DmaOnRing = true; }
};

// The row runs, then its transmitter is held and the row stops where its budget ends. The
// test drains exactly what leaves the current frame's lines and one unit more for the next
// event: that unit only announces the next frame (its header, no line). The event after
// gives that frame its first line under the same header, and once released the frame
// leaves whole.
TEST_F(MxPostProcessMemlessBudgetTest, ABudgetOfOneLineAtAFrameStartOnlyAnnouncesTheFrame)
{
    auto process = StartProcess<FillRecordingProcess>();
    auto* stage = dynamic_cast<FillRecordingStage*>(process->GetOutputStageOfRow(0));
    ASSERT_NE(stage, nullptr);
    KvSim::SimCdmac& dma = *m_Dma.m_cdmac;
    const int64_t delay = process->m_Delay;
    const auto queuedBytes = [&] { return int64_t((dma.HostOffset() + dma.RingSize() - dma.CardOffset()) % dma.RingSize()); };

    bool running = m_Log.WaitForSent(size_t(delay) + 4, std::chrono::seconds(30));
    m_Tx->Hold(true);
    const KvSim::SimTxGeometry g = m_Tx->Geometry();  // set once the PHY runs
    const int64_t lines = g.m_lines, stride = g.m_stride;
    running = running && g.m_valid;
    // Held: two events in a row that change nothing, a current frame with its successor
    // queued.
    OpFillState before, after;
    bool still = false;
    for (int i = 0; running && i < 100 && !still; ++i) {
        const uint32_t host = dma.HostOffset();
        const uint64_t taken = dma.StreamBytes();
        running = stage->StateAfter(stage->Events() + 1, before) && stage->StateAfter(before.m_Events + 1, after);
        still = running && host == dma.HostOffset() && taken == dma.StreamBytes() && after.m_NextLine == before.m_NextLine &&
                after.m_Pending == before.m_Pending && after.m_Current != INT64_MIN &&
                (after.m_Started ? after.m_Next == after.m_Current + 1 : after.m_NextLine == 1);
    }
    bool announced = false, resumed = false;
    OpFillState one, next;
    int64_t hostGrew = -1, hostThen = -1, frame = INT64_MIN, grows = 0;
    if (still) {
        // The next event's budget: one unit for a frame not yet started; else the current
        // frame's remaining lines, then one unit for the next frame.
        frame = after.m_Started ? after.m_Current + 1 : after.m_Current;
        const int64_t budget = after.m_Started ? lines - after.m_NextLine + 1 + 1 : 1;
        grows = (after.m_Started ? (lines - after.m_Written) * stride : 0) + int64_t(g.m_hdrBytes);
        const int64_t target = delay * lines - after.m_Pending - budget;  // queued lines wanted
        const int64_t drain = queuedBytes() - target * stride;
        ASSERT_GT(drain, 0);
        ASSERT_EQ(drain % 4, 0);
        const uint32_t host = dma.HostOffset();
        const int64_t events = stage->Events();
        dma.SetStreamLimit(dma.StreamBytes() + uint64_t(drain));
        for (int64_t e = events + 1; e < events + 50 && !announced; ++e)
            announced = stage->StateAfter(e, one) && one.m_Current == frame && one.m_Started;
        hostGrew = int64_t((dma.HostOffset() + dma.RingSize() - host) % dma.RingSize());
        resumed = stage->StateAfter(one.m_Events + 1, next);
        hostThen = int64_t((dma.HostOffset() + dma.RingSize() - host) % dma.RingSize());
    }
    m_Tx->Hold(false);
    bool sentOn = false;
    for (int i = 0; announced && i < 300 && !sentOn; ++i) {
        {
            std::lock_guard lock(m_Log.m_Mutex);
            for (const OpSent& s : m_Log.m_Sent)
                sentOn = sentOn || int16_t(s.m_FrameNo - int16_t(frame)) >= 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    process->Stop();
    ASSERT_TRUE(running);
    ASSERT_TRUE(still) << "no steady held state: line " << after.m_NextLine << ", current " << after.m_Current
                       << ", queued " << after.m_Next;
    ASSERT_TRUE(announced) << "frame " << frame << " after " << after.m_Current << (after.m_Started ? " (started)" : "")
                           << " delay " << delay << " free " << one.m_FreeLines << " queued " << one.m_QueuedLines
                           << " before " << after.m_FreeLines << "/" << after.m_QueuedLines << " ring " << dma.RingSize()
                           << " line " << one.m_NextLine << " pending " << after.m_Pending << "/" << one.m_Pending;
    EXPECT_EQ(one.m_NextLine, 1);
    EXPECT_EQ(one.m_Pending, 0);
    EXPECT_EQ(one.m_Written, 0);
    // One header went into the ring (after the rest of a finished frame), nothing more.
    EXPECT_EQ(hostGrew, grows);
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(next.m_Started);
    EXPECT_EQ(next.m_NextLine, 2);
    EXPECT_EQ(next.m_Pending, 1);
    EXPECT_EQ(hostThen, hostGrew);  // its first line is still being converted: no second header
    std::lock_guard lock(m_Log.m_Mutex);
    std::string sentList;
    for (size_t i = m_Log.m_Sent.size() > 12 ? m_Log.m_Sent.size() - 12 : 0; i < m_Log.m_Sent.size(); ++i)
        sentList += " " + std::to_string(m_Log.m_Sent[i].m_FrameNo);
    ASSERT_TRUE(sentOn) << "frame " << frame << "; sent" << sentList << "; underflows " << m_Tx->Underflows()
                        << ", of the stage " << stage->GetNumUnderflows();
    // Under load the number may hold a black frame of the stage's own: one put in for a late
    // callback, or one of the delay's black frames after a re-prime.
    const uint16_t picture = one.m_Black ? uint16_t(0x040) : uint16_t(OpPictureValue(frame) << 2);
    int found = 0;
    for (const OpSent& s : m_Log.m_Sent) {
        if (s.m_FrameNo != int16_t(frame))
            continue;
        ++found;
        EXPECT_EQ(s.m_First, picture) << "frame " << frame << (one.m_Black ? " (black)" : "");
        EXPECT_EQ(s.m_Last, picture) << "frame " << frame << (one.m_Black ? " (black)" : "");
    }
    // Only a re-prime after an underflow (a loaded machine can starve the row once it runs
    // again) may skip the frame, and the frame it cut is the only bad header it may cost.
    if (found == 0)
        EXPECT_GT(m_Tx->Underflows(), 0u) << "frame " << frame << " was not sent; sent" << sentList;
    else
        EXPECT_EQ(found, 1);
    EXPECT_LE(m_Tx->BadHeaders(), m_Tx->Underflows());
    EXPECT_EQ(dma.Violations(), 0u);
}

// The number and level-B phase of every frame the row committed, in its order.
class PhaseRecordingProcess : public MxProcessMemless
{
public:
    void OnFrameSent(int row, IMxFrame* frame, const MxFrameStamp* stamp) override
    {
        if (frame != nullptr) {
            std::lock_guard lock(m_Mutex);
            m_Committed.push_back({frame->m_FrameNumber, static_cast<MxFrame*>(frame)->m_LevelBPhase});
        }
        MxProcessMemless::OnFrameSent(row, frame, stamp);
    }
    std::vector<std::pair<int64_t, int32_t>> Committed()
    {
        std::lock_guard lock(m_Mutex);
        return m_Committed;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::pair<int64_t, int32_t>> m_Committed;
};

// 1080p50 level B: the frames leave with phases 2, 1, 2, .. from the first black frame on,
// and each re-prime (an underflow; the numbers then jump a delay on) starts again at 2.
TEST_F(MxPostProcessMemlessTest, LevelBFramesAlternateTheirPhaseAndARePrimeStartsAt2)
{
    m_VidStd = 57;
    m_Tx->SetClockScale(2.0);
    auto process = StartProcess<PhaseRecordingProcess>();
    auto* stage = dynamic_cast<MxPostProcessMemless*>(process->GetOutputStageOfRow(0));
    ASSERT_NE(stage, nullptr);
    auto waitFor = [&](size_t n) {
        for (int i = 0; i < 1000 && process->Committed().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return process->Committed().size() >= n;
    };
    // An underflow as the transmitter's status reports it, until one re-prime came after a
    // frame of phase 2 (the phase would go on with 1 there).
    auto reprimedAfterPhase2 = [&] {
        const auto c = process->Committed();
        for (size_t i = 1; i < c.size(); ++i)
            if (c[i].first != c[i - 1].first + 1 && c[i - 1].second == 2)
                return true;
        return false;
    };
    bool enough = waitFor(8);
    for (int tries = 0; enough && tries < 6 && !reprimedAfterPhase2(); ++tries) {
        MxFmtEvent underflow;
        underflow.m_Synthetic = true;
        underflow.m_Underflow = true;
        stage->PostFmtEvent(underflow);
        enough = waitFor(process->Committed().size() + 3 + size_t(tries % 2));
    }
    process->Stop();
    ASSERT_TRUE(enough);
    const auto c = process->Committed();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.front().first, -process->m_Delay);
    EXPECT_EQ(c.front().second, 2);
    for (size_t i = 1; i < c.size(); ++i) {
        const bool reprimed = c[i].first != c[i - 1].first + 1;
        EXPECT_EQ(c[i].second, reprimed ? 2 : 3 - c[i - 1].second)
            << "frame " << c[i].first << " after " << c[i - 1].first << " of phase " << c[i - 1].second;
    }
    EXPECT_TRUE(reprimedAfterPhase2());
}

} // namespace
} // namespace Kvapi::Test
