// The memoryless input end to end: a process with one input row whose source is a paced
// simulated channel receiver; frames reach the callback converted, numbered and in order,
// and the stage reacts to bad headers and silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Matrix/MxActionVbi.h"
#include "RxSourceFixture.h"

namespace Kvapi::Test {
namespace {

// Each standard on its own card; 1080i50 counts through the 16-bit counter's wrap.
class MxPreProcessMemlessStdTest : public MxPreProcessMemlessTest, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override { Use(GetParam()); }
};

TEST_P(MxPreProcessMemlessStdTest, ReceivedFramesReachTheCallbackConverted)
{
    StartSource(65530);  // the counter wraps during the run
    StartProcess();
    ASSERT_NE(Stage(), nullptr);
    EXPECT_EQ(Stage()->GetRingFrames(), 5);
    const bool converted = m_Log.WaitForConverted(12, 5, std::chrono::seconds(30));
    m_Process->Stop();
    std::lock_guard lock(m_Log.m_Mutex);
    // On a loaded machine a late frame may be handed over late or left out; the frames
    // that come are numbered on and the converted ones carry the source's lines.
    int ok = 0;
    int64_t lastOk = INT64_MIN;
    for (const RxSeenFrame& f : m_Log.m_Frames) {
        if (!f.m_VideoOk)
            continue;
        ++ok;
        EXPECT_GE(f.m_Number, lastOk);  // a late input frame may serve two frame times
        lastOk = f.m_Number;
    }
    EXPECT_TRUE(converted);
    EXPECT_GE(ok, 5) << m_Log.m_Frames.size() << " frames, the first status " << (m_Log.m_Frames.empty() ? 0 : m_Log.m_Frames[0].m_Status);
    EXPECT_EQ(m_Rx->Violations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Standards, MxPreProcessMemlessStdTest, ::testing::Values(67, 89, 88, 57, 50));

// Wide-screen signalling on lines 23 and 336 of 625 lines and captions on lines 18 and 281
// of 525 lines, each field its own: the converted frames carry them decoded.
class MxPreProcessMemlessVbiTest : public MxPreProcessMemlessTest, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override { Use(GetParam()); }
};

TEST_P(MxPreProcessMemlessVbiTest, WssAndLine21OfTheSourceAreDecoded)
{
    const bool wss = GetParam() == 89;
    const int lines[2] = {wss ? 23 : 18, wss ? 336 : 281};
    KvMxWss sentWss[2];
    KvMxLine21 sentLine21[2];
    for (int field = 0; field < 2; ++field) {
        std::vector<uint8_t> luma(720, 16);
        if (wss) {
            sentWss[field].m_Type = 1;
            sentWss[field].m_NumBits = 14;
            sentWss[field].m_Bits = field == 0 ? 0x0A59 : 0x1368;
            ASSERT_EQ(Hlm1_0::WssEncodeSamples(sentWss[field], luma.data(), 720), KVAPI_OK);
        } else {
            sentLine21[field].m_Data[0] = field == 0 ? 0xC1 : 0x2F;  // odd parity in bit 7
            sentLine21[field].m_Data[1] = field == 0 ? 0x52 : 0x80;
            sentLine21[field].m_Valid = true;
            ASSERT_EQ(Hlm1_0::Line21EncodeSamples(sentLine21[field], luma.data(), 720), KVAPI_OK);
        }
        SetSourceLuma(lines[field], luma.data(), 720);
    }
    StartSource(7);
    StartProcess();
    const bool enough = m_Log.WaitFor(8, std::chrono::seconds(30));
    m_Process->Stop();
    std::lock_guard lock(m_Log.m_Mutex);
    EXPECT_TRUE(enough);
    int decoded = 0;
    for (const RxSeenFrame& f : m_Log.m_Frames) {
        if (f.m_Status != KV_FRMSTATUS_OK)
            continue;
        ++decoded;
        for (int field = 0; field < 2; ++field) {
            SCOPED_TRACE(field);
            if (wss) {
                EXPECT_EQ(f.m_Wss[field].m_Type, 1);
                EXPECT_EQ(f.m_Wss[field].m_NumBits, 14);
                EXPECT_EQ(f.m_Wss[field].m_Bits, sentWss[field].m_Bits);
            } else {
                ASSERT_TRUE(f.m_Line21[field].m_Valid);
                EXPECT_EQ(f.m_Line21[field].m_Data[0], sentLine21[field].m_Data[0]);
                EXPECT_EQ(f.m_Line21[field].m_Data[1], sentLine21[field].m_Data[1]);
            }
        }
    }
    EXPECT_GE(decoded, 4);
}

INSTANTIATE_TEST_SUITE_P(WssOn625AndLine21On525, MxPreProcessMemlessVbiTest, ::testing::Values(89, 88));

// 10-bit ANC word of an 8-bit value: even parity in bit 8, its inverse in bit 9.
uint16_t E2eAncWord(uint32_t v)
{
    const uint16_t b8 = uint16_t(__builtin_popcount(v & 0xFF) & 1);
    return uint16_t((v & 0xFF) | b8 << 8 | (b8 ^ 1) << 9);
}

// A 9-bit ANC data word with bit 9 the inverse of bit 8.
uint16_t E2eAnc9(uint32_t v)
{
    return uint16_t((v & 0x1FF) | ((~v >> 8) & 1) << 9);
}

uint32_t E2eSample(int channel, int i)
{
    return uint32_t(i * 12345 + channel * 777 + 5) & 0xFFFFF;
}

class MxPreProcessMemless625Test : public MxPreProcessMemlessTest
{
protected:
    void SetUp() override { Use(89); }
};

// Four channels of group 1 embedded in the HANC of every 625 line (a packet of three or
// four sample sets after the EAV, 1920 samples a frame, a block start every 192): each
// converted frame carries the 1920 samples of every channel, 20 bits at the top of 24.
TEST_F(MxPreProcessMemless625Test, EmbeddedAudioIsDeEmbedded)
{
    const MxVidStdPropsSdi props(KvVideoStandard{89, 0});
    const MxFramePropsSdi& fp = props.GetFrameProps();
    const int hancSyms = m_Layout.m_Line.m_HancSyms0;
    std::vector<uint8_t> lines(*m_SharedLines);
    int sample = 0;
    for (int n = 1; n <= m_Layout.m_Lines; ++n) {
        std::vector<uint16_t> w(static_cast<size_t>(hancSyms), uint16_t(0));
        for (size_t i = 0; i < w.size(); ++i)
            w[i] = i % 2 == 0 ? 0x200 : 0x040;
        w[0] = 0x3FF, w[1] = 0, w[2] = 0, w[3] = uint16_t(fp.GetXyzWord(n, true));
        w[w.size() - 4] = 0x3FF, w[w.size() - 3] = 0, w[w.size() - 2] = 0;
        w[w.size() - 1] = uint16_t(fp.GetXyzWord(n, false));
        const int sets = n <= 45 ? 4 : 3;
        std::vector<uint16_t> p = {0x000, 0x3FF, 0x3FF, 0x2FF, E2eAncWord(uint32_t((n - 1) % 255 + 1)),
                                   E2eAncWord(uint32_t(12 * sets))};
        for (int set = 0; set < sets; ++set, ++sample) {
            for (int k = 0; k < 4; ++k) {
                uint32_t aes = uint32_t(sample % 192 == 0) | uint32_t(k) << 1 | E2eSample(k, sample) << 3;
                aes |= uint32_t(__builtin_popcount(aes) & 1) << 26;  // even parity
                for (int part = 0; part < 3; ++part)
                    p.push_back(E2eAnc9(aes >> (9 * part)));
            }
        }
        uint32_t sum = 0;
        for (size_t i = 3; i < p.size(); ++i)
            sum += p[i] & 0x1FF;
        p.push_back(E2eAnc9(sum));
        std::copy(p.begin(), p.end(), w.begin() + 4);
        PutSourceWords(lines, n, 0, w);
    }
    ASSERT_EQ(sample, 1920);
    m_SharedLines = std::make_shared<const std::vector<uint8_t>>(std::move(lines));
    m_RowConfig.m_Audio.m_Default.m_Mode = 0;  // linear PCM as 24-bit samples
    StartSource(7);
    StartProcess();
    const bool enough = m_Log.WaitFor(8, std::chrono::seconds(30));
    m_Process->Stop();
    std::lock_guard lock(m_Log.m_Mutex);
    EXPECT_TRUE(enough);
    int checked = 0;
    for (const RxSeenFrame& f : m_Log.m_Frames) {
        if (f.m_Status != KV_FRMSTATUS_OK)
            continue;
        ++checked;
        ASSERT_EQ(f.m_Audio.size(), 4u);
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(f.m_Audio[size_t(k)].size(), 1920u);
            for (int i = 0; i < 1920; ++i)
                ASSERT_EQ(uint32_t(f.m_Audio[size_t(k)][size_t(i)]), E2eSample(k, i) << 12) << i;
        }
    }
    EXPECT_GE(checked, 4);
}

class MxPreProcessMemlessQuadLinkTest : public MxPreProcessMemlessTest
{
protected:
    void SetUp() override { Use(50); }
};

// A quad link's coded line carries two sub-images side by side (odd coded lines 0 and 1,
// even ones 2 and 3): a packet in the Y stream of each sub-image's half of blanking line
// 10 reaches that sub-image's packets, not another's.
TEST_F(MxPreProcessMemlessQuadLinkTest, VancOfEverySubImageReachesItsLink)
{
    const MxSdiLineLayout& l = m_Layout.m_Line;
    ASSERT_EQ(l.m_NumVancPlanes, 2);
    std::vector<uint8_t> lines(*m_SharedLines);
    for (int sub = 0; sub < 4; ++sub) {
        std::vector<uint16_t> w(static_cast<size_t>(l.m_VancSyms0), uint16_t(0));
        for (size_t i = 0; i < w.size(); ++i)
            w[i] = i % 2 == 0 ? 0x200 : 0x040;
        std::vector<uint16_t> p = {0x000, 0x3FF, 0x3FF, E2eAncWord(0x45), E2eAncWord(0x01), E2eAncWord(3),
                                   E2eAncWord(uint32_t(0x10 + sub)), E2eAncWord(0x5A), E2eAncWord(uint32_t(sub))};
        uint32_t sum = 0;
        for (size_t i = 3; i < p.size(); ++i)
            sum += p[i] & 0x1FF;
        p.push_back(E2eAnc9(sum));
        for (size_t i = 0; i < p.size(); ++i)
            w[2 * i + 1] = p[i];  // the Y stream
        const int coded = 2 * 10 - 1 + sub / 2;
        PutSourceWords(lines, coded, size_t(l.m_HancBytes0 + l.m_HancBytes1 + (sub % 2) * l.m_VancBytes0), w);
    }
    m_SharedLines = std::make_shared<const std::vector<uint8_t>>(std::move(lines));
    std::mutex mutex;
    std::vector<std::vector<int>> found;  // per converted frame: the first payload word per link
    m_Log.m_OnFrame = [&](const KvMxFrame& f) {
        if (f.m_Status != KV_FRMSTATUS_OK)
            return;
        std::vector<int> payload;
        for (int link = 0; link < 4; ++link) {
            KvMxAncPacket packets[4];
            int32_t count = 4;
            const KVAPI_RESULT r =
                const_cast<KvMxFrame&>(f).GetAncPackets(0x45, 0x01, packets, count, kE2eAncVanc, -1, link, -1, -1);
            payload.push_back(r == KVAPI_OK && count == 1 && packets[0].m_pData != nullptr && packets[0].m_Line == 10 &&
                                      packets[0].m_NumWords == 3
                                  ? packets[0].m_pData[0] & 0xFF
                                  : -1 - count);
        }
        std::lock_guard lock(mutex);
        found.push_back(payload);
    };
    StartSource(7);
    StartProcess();
    const bool enough = m_Log.WaitFor(6, std::chrono::seconds(30));
    m_Process->Stop();
    EXPECT_TRUE(enough);
    std::lock_guard lock(mutex);
    ASSERT_GE(found.size(), 3u);
    for (const auto& payload : found)
        EXPECT_EQ(payload, (std::vector<int>{0x10, 0x11, 0x12, 0x13}));
}

// A counter that restarts (header and events alike) is re-based: no fault, and the frames
// keep their own rising numbers through the restart. A source that starts silent makes the
// stage's first event the made-up one of the 100 ms wait, which must not set the base.
TEST_F(MxPreProcessMemlessTest, ACounterThatRestartsIsRebased)
{
    const struct
    {
        const char* what;
        uint64_t silentFrames;
    } cases[] = {
        {"frames from the start", 0},
        {"after 240 ms of silence at the start", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(m_Log.m_Mutex);
            m_Log.m_Frames.clear();
        }
        const uint64_t restart = c.silentFrames + 4;
        StartSource(100, [&c, restart](uint64_t i, KvSim::SimRxFrame& f) {
            if (i >= restart) {
                f.m_header[6] = uint8_t(i - restart);
                f.m_header[7] = 0;
            }
            return i >= c.silentFrames;
        });
        StartProcess();
        ASSERT_TRUE(m_Log.WaitFor(14, std::chrono::seconds(30)));
        // Converted frames again at the end (a loaded machine may hand a few more over late).
        const bool recovered = m_Log.WaitForConvertedAmongLast(4, std::chrono::seconds(30));
        m_Process->Stop();
        m_Rx->StopFrames();
        std::lock_guard lock(m_Log.m_Mutex);
        ASSERT_NE(Stage(), nullptr);
        EXPECT_GT(Stage()->GetNumFramesHandedOver(KV_FRMSTATUS_OK), 0);
        // Every frame has a number of its own, rising through the restart.
        int64_t lastOk = INT64_MIN;
        int ok = 0;
        for (const RxSeenFrame& f : m_Log.m_Frames) {
            if (!f.m_VideoOk)
                continue;
            EXPECT_GT(f.m_Number, lastOk);
            lastOk = f.m_Number;
            ++ok;
        }
        EXPECT_GE(ok, 5);
        EXPECT_TRUE(recovered);  // converted frames again at the end, long after the restart
        EXPECT_EQ(m_Rx->Violations(), 0u);
        m_Process.reset();
    }
}

} // namespace
} // namespace Kvapi::Test
