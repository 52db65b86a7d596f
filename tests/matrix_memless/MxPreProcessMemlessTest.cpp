// The memoryless input end to end: a process with one input row whose source is a paced
// simulated channel receiver; frames reach the callback converted, numbered and in order,
// and the stage reacts to bad headers and silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Pcie/PcieDevice.h"
#include "Matrix/MxActionVbi.h"
#include "Matrix/MxChannelMemlessRx.h"
#include "Matrix/MxFrame.h"
#include "Matrix/MxPreProcessMemless.h"
#include "Matrix/MxProcessMemless.h"
#include "MemlessFixture.h"
#include "ScriptedStages.h"
#include "VidStd/MxCodedFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "Xp/Wire/MxRxFrameHeader.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSdiRx.h"

namespace Kvapi::Test {
namespace {

constexpr uint32_t kE2eRxBlockId = 0x330;
constexpr int kE2eAncVanc = 4;  // the VANC bit of an ANC type mask
constexpr int32_t kE2eRxRun = 2;  // the receiver's operational mode while it receives
// The card's clock runs slower than real time, so that a loaded machine (or a sanitized
// build, several times slower) converts each frame within its period; the frames stay closer
// together than the stage's 100 ms event wait. A quad link's whole 2160-line frame gets more.
constexpr double kE2ePeriodNs = 80e6;
constexpr double kE2eQuadLinkPeriodNs = 90e6;

// Symbols of one value, 10 bits each from bit 0 on, into an area that is still zero: four
// of them fill five bytes, so the bytes repeat every five (a 4K frame has some 27 million
// symbols).
void E2ePack10(uint8_t* out, int symbols, uint16_t value)
{
    uint8_t group[5] = {};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 10; ++b)
            if ((value >> b) & 1)
                group[(i * 10 + b) / 8] |= uint8_t(1u << ((i * 10 + b) % 8));
    const size_t whole = size_t(symbols / 4) * 5;
    if (whole > 0)
        std::memcpy(out, group, 5);
    for (size_t done = 5; done < whole; done *= 2)
        std::memcpy(out + done, out, std::min(done, whole - done));
    for (int i = symbols / 4 * 4; i < symbols; ++i)
        for (int b = 0; b < 10; ++b)
            if ((value >> b) & 1)
                out[size_t(i * 10 + b) / 8] |= uint8_t(1u << ((i * 10 + b) % 8));
}

uint16_t E2eLineValue(int line)
{
    return uint16_t(64 + 4 * (line % 200));
}

struct SeenFrame
{
    int64_t m_Number;
    int32_t m_Status;
    bool m_VideoOk;
    KvMxWss m_Wss[2];
    KvMxLine21 m_Line21[2];
    std::vector<std::vector<int32_t>> m_Audio;  // the samples of channels 0 to 3
};

struct CallbackLog
{
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::vector<SeenFrame> m_Frames;
    // Field 1's (or the frame's) first and last picture line and the picture width.
    int m_First = 21, m_Last = 560, m_Width = 1920;
    /// Runs on the callback thread with every frame, before it is logged.
    std::function<void(const KvMxFrame&)> m_OnFrame;

    bool WaitFor(size_t n, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_Mutex);
        return m_Cv.wait_for(lock, limit, [&] { return m_Frames.size() >= n; });
    }

    // Until one of the last `last` frames came converted.
    bool WaitForConvertedAmongLast(size_t last, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_Mutex);
        return m_Cv.wait_for(lock, limit, [&] {
            return m_Frames.size() >= last &&
                   std::any_of(m_Frames.end() - std::ptrdiff_t(last), m_Frames.end(),
                               [](const SeenFrame& f) { return f.m_VideoOk; });
        });
    }

    // Until at least `frames` frames have come, `converted` of them converted: a loaded
    // machine may hand some over late.
    bool WaitForConverted(size_t frames, int converted, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_Mutex);
        return m_Cv.wait_for(lock, limit, [&] {
            return m_Frames.size() >= frames &&
                   std::count_if(m_Frames.begin(), m_Frames.end(), [](const SeenFrame& f) { return f.m_VideoOk; }) >=
                       converted;
        });
    }
};

// The first and last picture rows of field 1 hold the values of their SDI lines.
bool E2eVideoMatches(const KvMxFrame& f, const CallbackLog& log)
{
    const KvMxPlaneBuf& p = f.m_VideoBuf1.m_Planes[0];
    if (p.m_pBuf == nullptr || p.m_Pitch <= 0)
        return false;
    const uint8_t first = uint8_t(E2eLineValue(log.m_First) >> 2), last = uint8_t(E2eLineValue(log.m_Last) >> 2);
    const size_t lastRow = size_t(log.m_Last - log.m_First) * size_t(p.m_Pitch);
    for (int i = 0; i < 2 * log.m_Width; ++i)
        if (p.m_pBuf[i] != first || p.m_pBuf[lastRow + size_t(i)] != last)
            return false;
    return true;
}

void E2eCallback(KvMxData* data, void* opaque)
{
    auto* log = static_cast<CallbackLog*>(opaque);
    if (data->m_Rows.size() == 0 || data->m_Rows[0].m_pFrame == nullptr)
        return;
    const KvMxFrame& f = *data->m_Rows[0].m_pFrame;
    if (log->m_OnFrame)
        log->m_OnFrame(f);
    const bool ok = f.m_Status == KV_FRMSTATUS_OK && E2eVideoMatches(f, *log);
    std::lock_guard lock(log->m_Mutex);
    std::vector<std::vector<int32_t>> audio;
    for (size_t c = 0; c < 4 && c < f.m_Audio.m_Channels.size(); ++c) {
        const KvMxAudioChannel& ch = f.m_Audio.m_Channels[c];
        audio.emplace_back(ch.m_pSamples, ch.m_pSamples + (ch.m_pSamples != nullptr ? std::max(0, ch.m_NumSamples) : 0));
    }
    log->m_Frames.push_back({data->m_FrameNumber, f.m_Status, ok, {f.m_Wss1, f.m_Wss2}, {f.m_Line21_1, f.m_Line21_2},
                             std::move(audio)});
    log->m_Cv.notify_all();
}

class MxPreProcessMemlessTest : public ::testing::Test
{
protected:
    void SetUp() override { Use(67); }

    /// The card's port carries the standard; the source's lines are built for it.
    /// A 2160-line standard uses the quad link of ports 1 to 4 (link standard 0), the
    /// slaves with their physical-layer receivers.
    void Use(int vidStd)
    {
        m_VidStd = vidStd;
        m_LinkStd = vidStd == 50 ? 0 : -1;
        const int ports = m_LinkStd == -1 ? 1 : 4;
        KvSim::SimPcieCardConfig config;
        config.m_portCount = ports;
        m_Card = &KvSim::SimPcieCard::AddTo(m_Host, 0, config);
        for (int port = 0; port < ports; ++port) {
            for (const char* cap : {"INPUT", "OUTPUT", "SDI", "HDSDI", "3GSDI", "1080I50", "1080P50", "1080P50B", "625I50",
                                    "525I59_94", "2160P50", "MATRIX2"})
                m_Card->SetProperty(std::string("CAP_") + cap, port, 1);
            m_Card->SetIoConfig(port, "IODIR", {"INPUT", "INPUT", -1});
            if (port > 0) {
                const uint32_t id = 0x480 + uint32_t(port);
                m_Card->AddBlock(std::make_unique<KvSim::SimSdiRx>(*m_Card, KvSim::SimSdiRx::Kind::ChSdiRxPhy, id, port));
                m_Card->AddAfInstance("AF_ASISDIRX", port, "", {{"DF_CHSDIRXPHYONLY_1", "", 56, id}});
            }
        }
        if (ports == 4)
            m_Card->SetProperty("CAP_QUADLINK", 0, 1);
        m_Rx = static_cast<KvSim::SimSdiRx*>(&m_Card->AddBlock(
            std::make_unique<KvSim::SimSdiRx>(*m_Card, KvSim::SimSdiRx::Kind::ChSdiRx, kE2eRxBlockId, 0,
                                              ports == 4 ? 256u << 20 : 64u << 20)));
        m_Card->AddAfInstance("AF_ASISDIRX", 0, "", {{"DF_CHSDIRX_1", "", 55, kE2eRxBlockId}});
        m_Rx->SetProperties({0, 0, 0, 0, 128});
        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &m_Device, -1, -1, -1, 0, &typeCounter,
                                     int64_t(config.m_serial), false),
                  KVAPI_OK);
        const MxVidStdPropsSdi props(KvVideoStandard{vidStd, 0}, m_LinkStd);
        ASSERT_EQ(MxChannelMemlessRx::BuildRxLineLayout(props, 128, m_Layout), KVAPI_OK);
        const MxCodedFramePropsSdi fp(props);
        m_Log.m_First = fp.GetFirstVideoLine(1);
        m_Log.m_Last = fp.GetLastVideoLine(1);
        m_Log.m_Width = fp.GetNumSymsVideo() / 2;
        const auto rate = props.GetFrameRate();
        m_PeriodNs = uint64_t(rate.second) * 1000000000ull / uint64_t(rate.first);
        const MxSdiLineLayout& l = m_Layout.m_Line;
        std::vector<uint8_t> lines(size_t(m_Layout.m_Lines) * size_t(l.m_Stride), 0);
        for (int n = 1; n <= m_Layout.m_Lines; ++n) {
            uint8_t* at = lines.data() + size_t(n - 1) * size_t(l.m_Stride);
            E2ePack10(at, l.m_HancSyms0, 0x200);
            E2ePack10(at + l.m_HancBytes0, l.m_HancSyms1, 0x200);
            E2ePack10(at + l.m_HancBytes0 + l.m_HancBytes1, l.m_VideoSyms, E2eLineValue(n));
        }
        m_SharedLines = std::make_shared<const std::vector<uint8_t>>(std::move(lines));
    }

    void TearDown() override
    {
        m_Rx->StopFrames();
        m_Process.reset();
        if (m_Device != nullptr)
            m_Device->Release();
    }

    MxPortData Port()
    {
        MxPortData data;
        for (int p = 1; p <= (m_LinkStd == -1 ? 1 : 4); ++p) {
            m_Device->AddRef();
            MxPhysPort entry;
            entry.m_Device = KvRef<Device>(m_Device);
            entry.m_Port = p;
            data.m_Ports.push_back(std::move(entry));
        }
        data.m_VidStd = KvVideoStandard{m_VidStd, 0};
        data.m_LinkStd = m_LinkStd;
        return data;
    }

    /// Frames of 1080i50 numbered from a first sequence number; tweak changes one.
    void StartSource(uint16_t firstSeq, std::function<bool(uint64_t, KvSim::SimRxFrame&)> tweak = nullptr)
    {
        m_Rx->StartFrames(
            [this, firstSeq, tweak](uint64_t index, KvSim::SimRxFrame& f) {
                const auto h = KvWire::MakeMxRxFrameHeader(m_LinkStd != -1, uint16_t(firstSeq + index), index * m_PeriodNs);
                f.m_header.assign(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
                f.m_sharedLines = m_SharedLines;
                return tweak ? tweak(index, f) : true;
            },
            m_PeriodNs, PaceScale());
    }

    /// The slowed card clock: a frame every 80 ms, a quad link's every 90 ms, never faster
    /// than the standard's own rate.
    double PaceScale() const
    {
        const double period = double(m_PeriodNs);
        return std::max(1.0, (m_LinkStd != -1 ? kE2eQuadLinkPeriodNs : kE2ePeriodNs) / period);
    }

    void StartProcess()
    {
        m_Process = std::make_unique<MxProcessMemless>();
        MxPortData port = Port();
        ASSERT_EQ(m_Process->AttachRowToInput(0, port), KVAPI_OK);
        ASSERT_EQ(m_Process->SetRowConfig(0, m_RowConfig), KVAPI_OK);
        ASSERT_EQ(m_Process->AddCallback(E2eCallback, &m_Log), KVAPI_OK);
        ASSERT_EQ(m_Process->Start(), KVAPI_OK);
    }

    MxPreProcessMemless* Stage() { return dynamic_cast<MxPreProcessMemless*>(m_Process->GetInputStageOfRow(0)); }

    /// 10-bit words from a byte of source line n on (the area is cleared first).
    void PutSourceWords(std::vector<uint8_t>& lines, int n, size_t offset, const std::vector<uint16_t>& words) const
    {
        uint8_t* at = lines.data() + size_t(n - 1) * size_t(m_Layout.m_Line.m_Stride) + offset;
        std::memset(at, 0, (words.size() * 10 + 7) / 8);
        for (size_t i = 0; i < words.size(); ++i)
            for (int b = 0; b < 10; ++b)
                if ((words[i] >> b) & 1)
                    at[(i * 10 + size_t(b)) / 8] |= uint8_t(1u << ((i * 10 + size_t(b)) % 8));
    }

    /// The picture of source line n: 8-bit luma samples, chroma at black level.
    void SetSourceLuma(int n, const uint8_t* luma, int samples)
    {
        std::vector<uint8_t> lines(*m_SharedLines);
        const MxSdiLineLayout& l = m_Layout.m_Line;
        std::vector<uint16_t> words(size_t(std::min(l.m_VideoSyms, 2 * samples)));
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = i % 2 == 0 ? uint16_t(0x200) : uint16_t(luma[i / 2] << 2);
        PutSourceWords(lines, n, size_t(l.m_HancBytes0 + l.m_HancBytes1), words);
        m_SharedLines = std::make_shared<const std::vector<uint8_t>>(std::move(lines));
    }

    KvMxRowConfig m_RowConfig = MemlessRow(UYVY422_8B);
    KvSim::SimHost m_Host;
    KvSim::SimPcieCard* m_Card = nullptr;
    KvSim::SimSdiRx* m_Rx = nullptr;
    Device* m_Device = nullptr;
    int m_VidStd = 67;
    int m_LinkStd = -1;
    uint64_t m_PeriodNs = 40000000;
    MxRxLayout m_Layout;
    std::shared_ptr<const std::vector<uint8_t>> m_SharedLines;
    CallbackLog m_Log;
    std::unique_ptr<MxProcessMemless> m_Process;
};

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
    for (const SeenFrame& f : m_Log.m_Frames) {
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

// Each fault hands one frame over with its status and no parts; the stage then finds the
// frames again and they arrive converted.
TEST_F(MxPreProcessMemlessTest, FaultsOfTheSourceGiveTheirStatusAndTheStageRecovers)
{
    using Tweak = std::function<bool(uint64_t, KvSim::SimRxFrame&)>;
    const struct
    {
        const char* what;
        Tweak tweak;
        int32_t status;
    } cases[] = {
        {"a bad marker", [](uint64_t i, KvSim::SimRxFrame& f) {
             if (i == 3)
                 f.m_header[0] ^= 0xFF;
             return true;
         }, KV_FRMSTATUS_LATE},
        {"a header out of sequence", [](uint64_t i, KvSim::SimRxFrame& f) {
             if (i == 3) {
                 f.m_counter = 103;
                 f.m_header[6] ^= 0x40;
             }
             return true;
         }, KV_FRMSTATUS_LATE},
        {"silence for 160 ms", [](uint64_t i, KvSim::SimRxFrame&) { return i < 3 || i > 6; }, KV_FRMSTATUS_LATE},
        {"no signal", [](uint64_t i, KvSim::SimRxFrame& f) {
             if (i == 3)
                 f.m_events = {{0, false}};
             return true;
         }, KV_FRMSTATUS_NO_SIGNAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(m_Log.m_Mutex);
            m_Log.m_Frames.clear();
        }
        StartSource(100, c.tweak);
        StartProcess();
        ASSERT_TRUE(m_Log.WaitFor(14, std::chrono::seconds(30)));
        // Converted frames again at the end (a loaded machine may hand a few more over late).
        const bool recovered = m_Log.WaitForConvertedAmongLast(4, std::chrono::seconds(30));
        m_Process->Stop();
        m_Rx->StopFrames();
        std::lock_guard lock(m_Log.m_Mutex);
        // The stage hands the faulty frame over with its status; whether the process still
        // calls back with it depends on how late it is, so the stage's count tells.
        EXPECT_EQ(Stage() != nullptr ? Stage()->GetNumFramesHandedOver(c.status) > 0 : false, true);
        if (c.status == KV_FRMSTATUS_OK) {
            // Re-based: the numbers of the converted frames go on rising through the restart.
            int64_t lastOk = INT64_MIN;
            for (const SeenFrame& f : m_Log.m_Frames) {
                if (f.m_VideoOk) {
                    EXPECT_GE(f.m_Number, lastOk);
                    lastOk = f.m_Number;
                }
            }
        } else {
            for (const SeenFrame& f : m_Log.m_Frames)
                EXPECT_TRUE(f.m_Status == KV_FRMSTATUS_OK || f.m_Status == c.status || f.m_Status == KV_FRMSTATUS_LATE)
                    << f.m_Status;  // the resynchronisation hands the frame in progress over late
        }
        EXPECT_TRUE(recovered);  // converted frames again at the end
        EXPECT_EQ(m_Rx->Violations(), 0u);
        m_Process.reset();
    }
}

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
    for (const SeenFrame& f : m_Log.m_Frames) {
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
    for (const SeenFrame& f : m_Log.m_Frames) {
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
        for (const SeenFrame& f : m_Log.m_Frames) {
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

// An output that keeps nothing of what its callbacks give it: the test reports its frames.
class DiscardingPostProcess : public ScriptedPostProcess
{
public:
    using ScriptedPostProcess::ScriptedPostProcess;
    void OutputFrame(IMxFrame* frame) override { frame->Release(); }
};

// The memoryless process with the real input stage and a scripted master output, whose
// reference clock and sent frames the test plays.
class ScriptedOutputProcess : public MxProcessMemless
{
public:
    ~ScriptedOutputProcess() override
    {
        StopThreads();
        Unprepare();
    }
    std::unique_ptr<MxPostProcess> CreatePostProcess() override
    {
        auto stage = std::make_unique<DiscardingPostProcess>(this);
        m_Output = stage.get();
        return stage;
    }
    DiscardingPostProcess* m_Output = nullptr;
};

struct RowOneLog
{
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    struct Seen
    {
        int64_t m_Set;    // the frame set's number
        int64_t m_Frame;  // the input row's frame
        int32_t m_Status;
    };
    std::vector<Seen> m_Seen;
};

void RowOneCallback(KvMxData* data, void* opaque)
{
    auto* log = static_cast<RowOneLog*>(opaque);
    if (data->m_Rows.size() < 2 || data->m_Rows[1].m_pFrame == nullptr)
        return;
    const auto* in = static_cast<const IMxFrame*>(data->m_Rows[1].m_pFrame);
    std::lock_guard lock(log->m_Mutex);
    log->m_Seen.push_back({data->m_FrameNumber, in->m_FrameNumber, in->m_Status});
    log->m_Cv.notify_all();
}

// An input beside a master output numbers its frames after the reference: one whose source
// starts after the output, or that sees the reference jump (a re-primed output restarts
// delay + 1 frames on), must not stay behind with every frame too old for its callback.
TEST_F(MxPreProcessMemlessTest, AnInputBesideAnOutputFollowsTheReference)
{
    const struct
    {
        const char* what;
        int sourceFrom;  // the frame time of the source's first frame
        int jumpAt;      // the frame time from which the reference runs `jump` frames on
        int jump;
    } cases[] = {
        {"a source that starts after the output", 8, -1, 0},
        {"a reference that jumps on", 0, 12, 5},
    };
    constexpr int kFrameTimes = 32;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RowOneLog log;
        m_Rx->AwaitFrames();  // as a cabled receiver: no made-up status while nothing comes
        auto process = std::make_unique<ScriptedOutputProcess>();
        MxPortData out = Port(), in = Port();
        ASSERT_EQ(process->AttachRowToOutput(0, out, 0), KVAPI_OK);
        ASSERT_EQ(process->AttachRowToInput(1, in), KVAPI_OK);
        ASSERT_EQ(process->SetRowConfig(0, MemlessRow(UYVY422_8B)), KVAPI_OK);
        ASSERT_EQ(process->SetRowConfig(1, MemlessRow(UYVY422_8B)), KVAPI_OK);
        ASSERT_EQ(process->AddCallback(RowOneCallback, &log), KVAPI_OK);
        ASSERT_EQ(process->Start(), KVAPI_OK);
        const int delay = process->m_Delay;
        ASSERT_EQ(delay, 4);
        for (int i = 0; i < 200 && m_Rx->Mode() != kE2eRxRun; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(m_Rx->Mode(), kE2eRxRun);
        // The output's prime: reference -delay - 1, frames -delay .. -1 committed.
        process->PostHlmClock(-delay - 1, SecNsTime());
        for (int64_t n = -delay; n < 0; ++n)
            process->m_Output->SendFresh(*process, n);
        int64_t firstDue = INT64_MAX;  // the first frame set after the disturbance
        for (int t = 0; t < kFrameTimes; ++t) {
            const int64_t ref = t - delay + (c.jumpAt >= 0 && t >= c.jumpAt ? c.jump : 0);
            if (t == std::max(c.sourceFrom, c.jumpAt))
                firstDue = ref + delay;
            process->PostHlmClock(ref, SecNsTime());
            process->m_Output->SendFresh(*process, ref + delay);
            if (t >= c.sourceFrom) {
                const auto h = KvWire::MakeMxRxFrameHeader(false, uint16_t(300 + t), uint64_t(t) * m_PeriodNs);
                m_Rx->ReceiveCabledFrame(reinterpret_cast<const uint8_t*>(&h), sizeof h, m_SharedLines->data(),
                                         m_SharedLines->size());
            }
            std::this_thread::sleep_for(std::chrono::nanoseconds(m_PeriodNs));
        }
        auto okAfter = [&] {
            return std::count_if(log.m_Seen.begin(), log.m_Seen.end(), [&](const RowOneLog::Seen& s) {
                return s.m_Set >= firstDue && s.m_Status == KV_FRMSTATUS_OK;
            });
        };
        {
            std::unique_lock lock(log.m_Mutex);
            log.m_Cv.wait_for(lock, std::chrono::seconds(5), [&] { return okAfter() >= 8; });
        }
        process->Stop();
        m_Rx->StopFrames();
        std::lock_guard lock(log.m_Mutex);
        // Of the 20 or so frame sets after it, a loaded machine may make a few late.
        EXPECT_GE(okAfter(), 8) << log.m_Seen.size() << " frame sets, the first due " << firstDue;
        int64_t previous = INT64_MIN;
        for (const RowOneLog::Seen& s : log.m_Seen) {
            if (s.m_Status != KV_FRMSTATUS_OK)
                continue;
            EXPECT_GT(s.m_Frame, previous) << "frame set " << s.m_Set;
            previous = s.m_Frame;
        }
    }
}

} // namespace
} // namespace Kvapi::Test
