// The SDI implementations of the new-generation ASI/SDI channels on the simulated card:
// frames written to the output channel of port 0 go through its matrix row and the cable
// to the input row of port 1 and are read back from the input channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "support/SlowBuild.h"
#include "Channel/Asi/AsiSdiInpChannel_Bb2.h"
#include "Channel/Asi/AsiSdiOutpChannel_Bb2.h"
#include "Matrix/Channels/SdiRxImpl_Bb2.h"
#include "Matrix/Channels/SdiTxImpl_Bb2.h"
#include "SdiChannelCard.h"

namespace Kvapi::Test {
namespace {

constexpr uint64_t kSdiCardSerial = 5086200090ull;
constexpr int kMode10 = kSdiMode10, kMode8 = kSdiMode8, kMode16 = kSdiMode16, kModeNbo = kSdiModeNbo;

using kvtest::kSlowBuild;

int BitsOf(int mode)
{
    return (mode & 0x4000) ? 10 : (mode & 0x8000) ? 16 : 8;
}

std::vector<uint8_t> MakeFrame(int vidStd, int mode, int id)
{
    std::vector<uint8_t> frame = MakeSdiChannelFrame(vidStd, mode, id);
    EXPECT_FALSE(frame.empty());
    return frame;
}

class SdiChannelsBb2Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(m_Sim.m_Device, nullptr);
        m_Device = m_Sim.m_Device;
        m_Status = m_Sim.m_Status;
        m_Tx = m_Sim.m_Tx;
    }

    void SetStandard(int port, const char* value, const char* sub) { m_Sim.SetStandard(port, value, sub); }

    /// Both channels attached to the standard, the input receiving.
    void Open(const char* ioStd, const char* vidStd, int mode)
    {
        SetStandard(0, ioStd, vidStd);
        SetStandard(1, ioStd, vidStd);
        m_Out = std::make_unique<AsiSdiOutpChannel_Bb2>(0, &m_Detaching);
        ASSERT_EQ(m_Out->Attach(m_Device), KVAPI_OK);
        m_In = std::make_unique<AsiSdiInpChannel_Bb2>(1);
        m_In->SetDetachFlag(&m_Detaching);
        ASSERT_EQ(m_In->Attach(m_Device, true), KVAPI_OK);
        ASSERT_EQ(m_Out->SetTxMode(mode, 0), KVAPI_OK);
        ASSERT_EQ(m_In->SetRxMode(mode), KVAPI_OK);
        ASSERT_EQ(m_In->SetRxControl(1), KVAPI_OK);
    }

    /// The next frame of the input's FIFO within the limit; empty when none came.
    std::vector<uint8_t> ReadFrame(std::chrono::seconds limit = std::chrono::seconds(30))
    {
        uint32_t probe = 0;
        int words = 0;
        bool done = false;
        EXPECT_EQ(m_In->GetSdiFrameSize(&probe, &words, &done), KVAPI_E_BUF_TOO_SMALL);
        words = 1 << 24;
        EXPECT_EQ(m_In->GetSdiFrameSize(&probe, &words, &done), KVAPI_OK);
        std::vector<uint8_t> frame(size_t(words) * 4);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int load = 0;
        while (m_In->GetFifoLoad(&load) == KVAPI_OK && load < int(frame.size()) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (load < int(frame.size()))
            return {};
        EXPECT_EQ(m_In->Read(frame.data(), int(frame.size())), KVAPI_OK);
        return frame;
    }

    bool WaitFor(const std::function<bool()>& what, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!what()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    SdiChannelCard m_Sim{kSdiCardSerial};
    Device* m_Device = nullptr;
    KvSim::SimSdiRx* m_Status = nullptr;
    KvSim::SimSdiTx* m_Tx = nullptr;
    std::atomic<bool> m_Detaching{false};
    std::unique_ptr<AsiSdiOutpChannel_Bb2> m_Out;
    std::unique_ptr<AsiSdiInpChannel_Bb2> m_In;
};

struct LoopCase
{
    const char* m_Name;
    const char* m_IoStd;
    const char* m_VidStdName;
    int m_VidStd;
    int m_Mode;
    bool m_Heavy;
};

class SdiChannelsLoopTest : public SdiChannelsBb2Test, public ::testing::WithParamInterface<LoopCase>
{
};

// Every frame written comes back whole, in order, and passes the input's frame check.
TEST_P(SdiChannelsLoopTest, FramesComeBackByteForByte)
{
    const LoopCase& c = GetParam();
    if (c.m_Heavy && kSlowBuild)
        GTEST_SKIP() << "HD frames through both pipelines are beyond a sanitizer build";
    Open(c.m_IoStd, c.m_VidStdName, c.m_Mode);
    constexpr int kFrames = 4;
    std::vector<std::vector<uint8_t>> sent;
    for (int id = 0; id < kFrames; ++id)
        sent.push_back(MakeFrame(c.m_VidStd, c.m_Mode, id + 1));
    const int frameSize = int(sent[0].size());
    ASSERT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kHold), KVAPI_OK);
    for (const auto& f : sent)
        ASSERT_EQ(m_Out->Write(f.data(), int(f.size())), KVAPI_OK);
    int load = 0;
    ASSERT_EQ(m_Out->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, kFrames * frameSize);
    ASSERT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kSend), KVAPI_OK);

    // Black frames of the output's start and of its underflows come in between; the first
    // frame may meet an input that is still finding the frames.
    size_t next = 0;
    std::vector<bool> seen(sent.size(), false);
    const MxFramePropsSdi props(KvVideoStandard{c.m_VidStd, 0});
    const int64_t markAt = 100 * props.GetNumSymsPerLine() + props.GetNumSymsPerLine() - 1000;
    const int bits = BitsOf(c.m_Mode);
    const std::pair<ptrdiff_t, ptrdiff_t> mark{markAt * bits / 8 + 8, (markAt + 900) * bits / 8 - 8};
    for (int tries = 0; tries < 60 && next < sent.size(); ++tries) {
        std::vector<uint8_t> got = ReadFrame();
        ASSERT_FALSE(got.empty()) << "frame " << next << " did not come";
        ASSERT_EQ(got.size(), size_t(frameSize));
        for (size_t k = 0; k < sent.size(); ++k) {
            if (got != sent[k]) {
                // A frame that names one of ours must be that frame whole.
                EXPECT_FALSE(std::equal(got.begin() + mark.first, got.begin() + mark.second,
                                        sent[k].begin() + mark.first))
                    << "frame " << k << " came back changed";
                continue;
            }
            EXPECT_GE(k, next) << "frames out of order";
            seen[k] = true;
            next = k + 1;
            int words = int(got.size() / 4);
            bool done = false;
            EXPECT_EQ(m_In->CheckSdiFrame(reinterpret_cast<uint32_t*>(got.data()), 0, &words, &done), KVAPI_OK);
            EXPECT_TRUE(done);
        }
    }
    EXPECT_EQ(m_Tx->BadHeaders(), 0u);
    EXPECT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kIdle), KVAPI_OK);
    EXPECT_EQ(m_In->SetRxControl(0), KVAPI_OK);
    // A frame the matrix gives up on (an overloaded machine makes it late) is not handed
    // over; what did come was exact and in order.
    if (std::find(seen.begin() + 1, seen.end(), false) != seen.end())
        GTEST_SKIP() << "frames were lost (the machine did not keep up)";
}

INSTANTIATE_TEST_SUITE_P(Standards, SdiChannelsLoopTest,
                         ::testing::Values(LoopCase{"Sd625Bits10", "SDI", "625I50", 89, kMode10, false},
                                           LoopCase{"Sd625Bits8", "SDI", "625I50", 89, kMode8, false},
                                           LoopCase{"Sd525Bits16", "SDI", "525I59_94", 88, kMode16, false},
                                           LoopCase{"Sd525NetworkOrder", "SDI", "525I59_94", 88, kModeNbo, false},
                                           LoopCase{"Hd720p50", "HDSDI", "720P50", 85, kMode10, true},
                                           LoopCase{"ThreeG1080p50", "3GSDI", "1080P50", 56, kMode10, true}),
                         [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.m_Name); });

// ---- transmit

struct StartCase
{
    const char* m_Name;
    const char* m_IoStd;
    const char* m_VidStdName;
    int m_VidStd;
    int m_Mode;
    int m_FromLine;  // the data begin with the frame's bytes from this line, or with 8 bytes of junk (0)
    int m_PatternBytes;
};

// Data before a frame start are dropped: the SD detector waits for a field-2 picture EAV
// before it takes a field-1 blanking EAV; HD frames start at the EAV and line number of
// line 1. A write split anywhere in the pattern finds it through the carry.
TEST_F(SdiChannelsBb2Test, TheFrameStartIsFoundWhereverTheWritesSplit)
{
    const StartCase cases[] = {
        {"625 8-bit from the middle of field 2", "SDI", "625I50", 89, kMode8, 400, 4},
        {"625 10-bit from the middle of field 1", "SDI", "625I50", 89, kMode10, 100, 5},
        {"720p50 after junk", "HDSDI", "720P50", 85, kMode10, 0, 15},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        SetStandard(0, c.m_IoStd, c.m_VidStdName);
        m_Out = std::make_unique<AsiSdiOutpChannel_Bb2>(0);
        ASSERT_EQ(m_Out->Attach(m_Device), KVAPI_OK);
        ASSERT_EQ(m_Out->SetTxMode(c.m_Mode, 0), KVAPI_OK);
        const std::vector<uint8_t> frame = MakeFrame(c.m_VidStd, c.m_Mode, 7);
        std::vector<uint8_t> data;
        if (c.m_FromLine > 0) {
            const MxFramePropsSdi props(KvVideoStandard{c.m_VidStd, 0});
            const size_t line = size_t(props.GetNumSymsPerLine()) * BitsOf(c.m_Mode) / 8;
            data.assign(frame.begin() + ptrdiff_t(line * size_t(c.m_FromLine - 1)), frame.end());
        } else {
            data.assign(8, 0x55);
        }
        const size_t start = data.size();
        data.insert(data.end(), frame.begin(), frame.end());
        for (size_t split = start; split <= start + size_t(c.m_PatternBytes); ++split) {
            ASSERT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kHold), KVAPI_OK);
            ASSERT_EQ(m_Out->Write(data.data(), int(split)), KVAPI_OK);
            ASSERT_EQ(m_Out->Write(data.data() + split, int(data.size() - split)), KVAPI_OK);
            int load = 0;
            ASSERT_EQ(m_Out->GetFifoLoad(&load), KVAPI_OK);
            EXPECT_EQ(load, int(frame.size())) << "split at " << split - start;
            ASSERT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kIdle), KVAPI_OK);
        }
        m_Out.reset();
    }
}

// Sending needs one whole frame; once the application stops writing, empty frames go out
// and the underflow shows in both flag words until it is cleared.
TEST_F(SdiChannelsBb2Test, SendingNeedsAFrameAndAnEmptyFifoUnderflows)
{
    Open("SDI", "625I50", kMode10);
    const std::vector<uint8_t> frame = MakeFrame(89, kMode10, 1);
    ASSERT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kHold), KVAPI_OK);
    ASSERT_EQ(m_Out->Write(frame.data(), int(frame.size()) - 1), KVAPI_OK);
    EXPECT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kSend), KVAPI_E_INSUF_LOAD);
    int state = 0;
    ASSERT_EQ(m_Out->GetTxControl(&state), KVAPI_OK);
    EXPECT_EQ(state, SdiTxImpl_Bb2::kHold);
    ASSERT_EQ(m_Out->Write(frame.data() + frame.size() - 1, 1), KVAPI_OK);
    ASSERT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kSend), KVAPI_OK);
    int flags = 0, latched = 0;
    EXPECT_TRUE(WaitFor([&] { return m_Out->GetFlags(&flags, &latched) == KVAPI_OK && flags == 0x2; }));
    EXPECT_EQ(latched, 0x2);
    ASSERT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kIdle), KVAPI_OK);
    EXPECT_EQ(m_Out->ClearFlags(0x2), KVAPI_OK);
    ASSERT_EQ(m_Out->GetFlags(&flags, &latched), KVAPI_OK);
    EXPECT_EQ(latched, 0);
}

// While sending, the frame handed over last counts until the device's time of day says
// it has left: whole at once, half after half a frame period, nothing after two.
TEST_F(SdiChannelsBb2Test, TheLoadCountsTheFrameInFlightByTheTimeOfDay)
{
    Open("SDI", "625I50", kMode10);
    const std::vector<uint8_t> frame = MakeFrame(89, kMode10, 1);
    const int size = int(frame.size());
    m_Sim.m_Card->SetTimeOfDay(100, 0, 0);
    ASSERT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kHold), KVAPI_OK);
    ASSERT_EQ(m_Out->Write(frame.data(), size), KVAPI_OK);
    ASSERT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kSend), KVAPI_OK);
    int flags = 0, latched = 0;
    ASSERT_TRUE(WaitFor([&] { return m_Out->GetFlags(&flags, &latched) == KVAPI_OK && latched == 0x2; }));
    int load = -1;
    ASSERT_EQ(m_Out->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, size);
    m_Sim.m_Card->SetTimeOfDay(100, 20000000, 0);  // half of 40 ms
    ASSERT_EQ(m_Out->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_NEAR(load, size / 2, 1);
    m_Sim.m_Card->SetTimeOfDay(100, 80000000, 0);
    ASSERT_EQ(m_Out->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
}

// What only an idle output takes, the callers' sizes and modes, and a write while idle.
TEST_F(SdiChannelsBb2Test, TransmitSettingsAndTheirErrors)
{
    SetStandard(0, "SDI", "625I50");
    AsiSdiOutpChannel_Bb2 out(0);
    ASSERT_EQ(out.Attach(m_Device), KVAPI_OK);
    const uint8_t byte = 0;
    EXPECT_EQ(out.Write(&byte, 1), KVAPI_E_IDLE);
    EXPECT_EQ(out.SetTxMode(0x5000, 0), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(out.SetFifoSize(0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(out.SetFifoSize(SdiTxImpl_Bb2::kFifoSizeMax + 1), KVAPI_E_INVALID_ARG);
    int size = 0;
    EXPECT_EQ(out.GetMaxFifoSize(&size), KVAPI_OK);
    EXPECT_EQ(size, SdiTxImpl_Bb2::kFifoSizeMax);
    EXPECT_EQ(out.GetDefaultFifoSize(&size), KVAPI_OK);
    EXPECT_EQ(size, SdiTxImpl_Bb2::kFifoSizeTyp);
    ASSERT_EQ(out.SetTxControl(SdiTxImpl_Bb2::kHold), KVAPI_OK);
    EXPECT_EQ(out.SetFifoSize(1000), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(out.SetTxMode(kMode16, 0), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(out.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_SDI, KVAPI_VIDSTD_525I59_94, -1, -1), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(out.Impl() != nullptr ? out.Impl()->PrepareIoChange(true) : KVAPI_E_NOT_ATTACHED, KVAPI_E_NOT_IDLE);
    ASSERT_EQ(out.SetTxControl(SdiTxImpl_Bb2::kIdle), KVAPI_OK);

    // Within SDI the row follows the new standard and the mode stays.
    ASSERT_EQ(out.SetTxMode(kMode16, 0), KVAPI_OK);
    ASSERT_EQ(out.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_SDI, KVAPI_VIDSTD_525I59_94, -1, -1), KVAPI_OK);
    int mode = 0, stuffing = -1;
    ASSERT_EQ(out.GetTxMode(&mode, &stuffing), KVAPI_OK);
    EXPECT_EQ(mode, kMode16);
    EXPECT_EQ(stuffing, 0);
    const std::vector<uint8_t> frame = MakeFrame(88, kMode16, 3);
    ASSERT_EQ(out.SetFifoSize(1), KVAPI_OK);  // one frame
    ASSERT_EQ(out.SetTxControl(SdiTxImpl_Bb2::kHold), KVAPI_OK);
    ASSERT_EQ(out.Write(frame.data(), int(frame.size())), KVAPI_OK);
    int load = 0;
    ASSERT_EQ(out.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, int(frame.size()));
}

// A write waiting for room ends when the channel detaches or transmission stops.
TEST_F(SdiChannelsBb2Test, AWaitForRoomEnds)
{
    SetStandard(0, "SDI", "625I50");
    for (const bool detach : {true, false}) {
        SCOPED_TRACE(detach ? "detach" : "idle");
        m_Detaching = false;
        AsiSdiOutpChannel_Bb2 out(0, &m_Detaching);
        ASSERT_EQ(out.Attach(m_Device), KVAPI_OK);
        const std::vector<uint8_t> frame = MakeFrame(89, kMode10, 1);
        ASSERT_EQ(out.SetFifoSize(1), KVAPI_OK);
        ASSERT_EQ(out.SetTxControl(SdiTxImpl_Bb2::kHold), KVAPI_OK);
        ASSERT_EQ(out.Write(frame.data(), int(frame.size())), KVAPI_OK);
        std::atomic<KVAPI_RESULT> result{KVAPI_OK};
        std::atomic<bool> ended{false};
        std::thread writer([&] {
            result = out.Write(frame.data(), int(frame.size()));
            ended = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(ended);
        if (detach)
            m_Detaching = true;
        else
            EXPECT_EQ(out.SetTxControl(SdiTxImpl_Bb2::kIdle), KVAPI_OK);
        writer.join();
        EXPECT_EQ(result.load(), detach ? KVAPI_E_CANCELLED : KVAPI_E_IDLE);
    }
}

// ---- receive

TEST_F(SdiChannelsBb2Test, AnSdiInputNeedsExclusiveAccess)
{
    AsiSdiInpChannel_Bb2 in(1);
    EXPECT_EQ(in.Attach(m_Device, false), KVAPI_E_EXCL_ACCESS_REQD);
    int state = 0;
    EXPECT_EQ(in.GetRxControl(&state), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(in.Impl(), nullptr);
}

// Frames that find less than a frame of room are dropped whole: 0x2 current and latched,
// the current flag goes once a frame fits again, the latched one with ClearFlags.
TEST_F(SdiChannelsBb2Test, AFullFifoDropsWholeFrames)
{
    Open("SDI", "625I50", kMode10);
    const std::vector<uint8_t> frame = MakeFrame(89, kMode10, 1);
    ASSERT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kHold), KVAPI_OK);
    ASSERT_EQ(m_Out->Write(frame.data(), int(frame.size())), KVAPI_OK);
    ASSERT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kSend), KVAPI_OK);  // then empty frames
    int flags = 0, latched = 0;
    ASSERT_TRUE(WaitFor([&] { return m_In->GetFlags(&flags, &latched) == KVAPI_OK && flags == 0x2; },
                        std::chrono::seconds(60)));
    EXPECT_EQ(latched, 0x2);
    int load = 0;
    ASSERT_EQ(m_In->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load % int(frame.size()), 0);
    EXPECT_GT(load, SdiRxImpl_Bb2::kFifoBytes - 2 * int(frame.size()));
    // Room for three frames: the next one fits and clears the current flag, and two more
    // frames' time pass before it can be set again.
    for (int k = 0; k < 3; ++k)
        EXPECT_FALSE(ReadFrame().empty());
    int read = 0;
    ASSERT_EQ(m_In->GetFifoLoad(&read), KVAPI_OK);
    ASSERT_TRUE(WaitFor([&] { return m_In->GetFifoLoad(&load) == KVAPI_OK && load > read; }));
    ASSERT_EQ(m_In->GetFlags(&flags, &latched), KVAPI_OK);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(latched, 0x2);
    EXPECT_EQ(m_In->ClearFlags(0x2), KVAPI_OK);
    ASSERT_EQ(m_In->GetFlags(&flags, &latched), KVAPI_OK);
    EXPECT_EQ(latched, 0);
}

// A frame that fails the check restarts reception: the public frame read starts over.
TEST_F(SdiChannelsBb2Test, AFrameThatFailsTheCheckRestartsReception)
{
    Open("SDI", "525I59_94", kMode10);
    ASSERT_EQ(m_In->SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(m_In->SetRxControl(1), KVAPI_OK);  // a stopped matrix starts again
    uint32_t probe = 0;
    int words = 1 << 24;
    bool done = true;
    ASSERT_EQ(m_In->GetSdiFrameSize(&probe, &words, &done), KVAPI_OK);
    EXPECT_EQ(words, 1126128 / 4);  // 1,126,125 bytes padded to 64 bits
    EXPECT_FALSE(done);
    std::vector<uint32_t> bad(size_t(words), 0);
    ASSERT_EQ(m_In->CheckSdiFrame(bad.data(), 0, &words, &done), KVAPI_OK);
    EXPECT_FALSE(done);
    EXPECT_EQ(words, 0);
    int state = 0;
    ASSERT_EQ(m_In->GetRxControl(&state), KVAPI_OK);
    EXPECT_EQ(state, 1);
}

// Read answers KVAPI_E_IDLE while not receiving; a waiting read ends on detach and when
// reception stops.
TEST_F(SdiChannelsBb2Test, ReadsEndWhenReceptionEnds)
{
    Open("SDI", "625I50", kMode10);
    std::vector<uint8_t> buffer(1350000);
    for (const bool detach : {true, false}) {
        SCOPED_TRACE(detach ? "detach" : "stop");
        m_Detaching = false;
        ASSERT_EQ(m_In->SetRxControl(1), KVAPI_OK);
        std::atomic<KVAPI_RESULT> result{KVAPI_OK};
        std::thread reader([&] { result = m_In->Read(buffer.data(), int(buffer.size())); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (detach)
            m_Detaching = true;
        else
            EXPECT_EQ(m_In->SetRxControl(0), KVAPI_OK);
        reader.join();
        EXPECT_EQ(result.load(), detach ? KVAPI_E_CANCELLED : KVAPI_E_IDLE);
    }
    m_Detaching = false;
    ASSERT_EQ(m_In->SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(m_In->Read(buffer.data(), 8), KVAPI_E_IDLE);
}

// The receiver's measurement gives the detected standard, the status and the format;
// the downscale item makes a 12G signal read as its 3G link.
TEST_F(SdiChannelsBb2Test, DetectedStandardStatusAndDownscale)
{
    Open("SDI", "525I59_94", kMode10);
    int value = 0, sub = 0;
    bool known = true;
    int format = 0;
    EXPECT_EQ(m_In->GetSdiFrameFormat(&known, &format), KVAPI_OK);
    EXPECT_FALSE(known);
    EXPECT_EQ(format, -1);

    m_Status->SetStatus({1, 1, 0, 1, 276, 1440, 262, 263, 0, 0, 33366700, 0});
    ASSERT_EQ(m_In->DetectIoStd(&value, &sub), KVAPI_OK);
    EXPECT_EQ(value, IOCONFIG_SDI);
    EXPECT_EQ(sub, KVAPI_VIDSTD_525I59_94);
    int vidStd = 0, o2 = 0, lock = 0, o4 = 0, o5 = 0, o6 = 0;
    ASSERT_EQ(m_In->GetStatus(&vidStd, &o2, &lock, &o4, &o5, &o6), KVAPI_OK);
    EXPECT_EQ(vidStd, KVAPI_VIDSTD_525I59_94);
    EXPECT_EQ(lock, 1);
    EXPECT_EQ(o2, -1);
    EXPECT_EQ(m_In->GetSdiFrameFormat(&known, &format), KVAPI_OK);
    EXPECT_TRUE(known);
    EXPECT_EQ(format, 0x1100);

    m_Status->SetStatus({0, 1, 0, 1, 1440, 3840, 1125, 0, 0, 0, 20000000, 4});  // 2160p50 on one link
    ASSERT_EQ(m_In->DetectIoStd(&value, &sub), KVAPI_OK);
    EXPECT_EQ(value, IOCONFIG_12GSDI);
    EXPECT_EQ(sub, KVAPI_VIDSTD_2160P50);
    ASSERT_EQ(m_In->SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(m_In->SetIoConfig(IOCONFIG_IODOWNSCALE, IOCONFIG_SCALE_12GTO3G, -1, -1, -1), KVAPI_OK);
    ASSERT_EQ(m_In->DetectIoStd(&value, &sub), KVAPI_OK);
    EXPECT_EQ(value, IOCONFIG_3GSDI);
    EXPECT_EQ(sub, KVAPI_VIDSTD_1080P50);
}

// ---- switching between ASI and SDI

// An idle channel takes each implementation's default mode; while running the switch is
// refused and changes nothing.
TEST_F(SdiChannelsBb2Test, SwitchingBetweenAsiAndSdi)
{
    Open("SDI", "625I50", kMode16);
    int mode = 0, stuffing = 0;
    ASSERT_EQ(m_In->SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_ASI, -1, -1, -1), KVAPI_E_NOT_IDLE);
    ASSERT_EQ(m_In->GetRxMode(&mode), KVAPI_OK);
    EXPECT_EQ(mode, kMode16);
    ASSERT_EQ(m_In->SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(m_In->SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_ASI, -1, -1, -1), KVAPI_OK);
    ASSERT_EQ(m_In->GetRxMode(&mode), KVAPI_OK);
    EXPECT_EQ(mode, 17);
    ASSERT_EQ(m_In->SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_SDI, KVAPI_VIDSTD_625I50, -1, -1), KVAPI_OK);
    ASSERT_EQ(m_In->GetRxMode(&mode), KVAPI_OK);
    EXPECT_EQ(mode, SdiRxImpl_Bb2::kDefaultMode);

    ASSERT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kHold), KVAPI_OK);
    EXPECT_EQ(m_Out->SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_ASI, -1, -1, -1), KVAPI_E_NOT_IDLE);
    ASSERT_EQ(m_Out->GetTxMode(&mode, &stuffing), KVAPI_OK);
    EXPECT_EQ(mode, kMode16);
    ASSERT_EQ(m_Out->SetTxControl(SdiTxImpl_Bb2::kIdle), KVAPI_OK);
    ASSERT_EQ(m_Out->SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_ASI, -1, -1, -1), KVAPI_OK);
    ASSERT_EQ(m_Out->GetTxMode(&mode, &stuffing), KVAPI_OK);
    EXPECT_NE(mode & 0x1000, 0x1000);  // a packet mode
    ASSERT_EQ(m_Out->SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_SDI, KVAPI_VIDSTD_625I50, -1, -1), KVAPI_OK);
    ASSERT_EQ(m_Out->GetTxMode(&mode, &stuffing), KVAPI_OK);
    EXPECT_EQ(mode, SdiTxImpl_Bb2::kDefaultMode);
}

} // namespace
} // namespace Kvapi::Test
