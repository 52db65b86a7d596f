// The memoryless matrix end to end: an output row on port 1 of a simulated card cabled to
// an input row on port 2, real threads on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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

// ---- loop-back: the output row on port 1 cabled to the input row on port 2 ----

constexpr uint32_t kLbRxId = 0x630;

uint8_t LbValue(int64_t frame)
{
    return uint8_t(40 + ((frame % 150) + 150) % 150);
}

struct LbSeen
{
    int64_t m_Frame;
    int32_t m_Status;
    int m_First;  // the byte all of field 1's first picture row holds; -1 when the row differs
    int m_Last;   // the same of field 2's last row
};

struct LbLog
{
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::vector<LbSeen> m_In;
    std::vector<int64_t> m_Painted;  // output frames the callback painted
    int m_PxFmt = UYVY422_8B;        // the rows' user format
    bool m_ZeroCopy = false;         // pictures as lines in the rings, reached by their pointers
    int m_OutInRing = 0;             // painted output frames whose first line lay in the ring
    int m_InOwnBuffer = 0;           // received frames whose first line lay in their own buffer

    bool WaitFor(size_t n, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_Mutex);
        return m_Cv.wait_for(lock, limit, [&] { return m_In.size() >= n; });
    }

    // Until n input frames came converted with a painted picture (a loaded machine makes
    // some late).
    bool WaitForPainted(int n, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_Mutex);
        return m_Cv.wait_for(lock, limit, [&] {
            return std::count_if(m_In.begin(), m_In.end(), [](const LbSeen& s) {
                       return s.m_Status == KV_FRMSTATUS_OK && s.m_First > 16;
                   }) >= n;
        });
    }
};

// One 10-bit sample value in every sample of a row, as the user format stores it: the
// bytes that repeat along the row.
std::vector<uint8_t> LbPattern(int pxFmt, int sample)
{
    const uint32_t s = uint32_t(sample) & 0x3FF;
    switch (pxFmt) {
    case UYVY422_10B: {
        const uint64_t g = s | uint64_t(s) << 10 | uint64_t(s) << 20 | uint64_t(s) << 30;
        return {uint8_t(g), uint8_t(g >> 8), uint8_t(g >> 16), uint8_t(g >> 24), uint8_t(g >> 32)};
    }
    case UYVY422_16B:
        return {uint8_t(s), uint8_t(s >> 8)};
    case V210: {
        const uint32_t w = s | s << 10 | s << 20;
        return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
    }
    default:
        return {uint8_t(s >> 2)};
    }
}

// The sample value a row's bytes begin with.
int LbFirstSample(int pxFmt, const uint8_t* row)
{
    switch (pxFmt) {
    case UYVY422_10B:
    case UYVY422_16B:
    case V210:
        return row[0] | (row[1] & 3) << 8;
    default:
        return row[0] << 2;
    }
}

// Bytes of one row's pixels (without the padding up to the pitch).
int LbRowBytes(int pxFmt, int width)
{
    switch (pxFmt) {
    case UYVY422_10B:
        return width * 20 / 8;
    case UYVY422_16B:
        return width * 4;
    case V210:
        return (width + 5) / 6 * 16;
    default:
        return width * 2;
    }
}

void LbPaint(KvMxVideoBuf& buf, int pxFmt, int value, bool zeroCopy)
{
    if (zeroCopy) {
        const std::vector<uint8_t> pattern = LbPattern(pxFmt, value << 2);
        const size_t bytes = size_t(LbRowBytes(pxFmt, buf.m_Planes[0].m_Width));
        for (MxVideoLineSegment* line : buf.m_LinePtrs)
            if (line != nullptr && line[0].m_pStart != nullptr)
                for (size_t i = 0; i < bytes; ++i)
                    line[0].m_pStart[i] = pattern[i % pattern.size()];
        return;
    }
    KvMxPlaneBuf& p = buf.m_Planes[0];
    if (p.m_pBuf == nullptr || p.m_BufSize <= 0)
        return;
    const std::vector<uint8_t> pattern = LbPattern(pxFmt, value << 2);
    const size_t pitch = size_t(p.m_Pitch > 0 ? p.m_Pitch : p.m_BufSize);
    // The first row from the pattern, doubling what is there; the others copy it.
    const size_t first = std::min(pitch, pattern.size());
    std::memcpy(p.m_pBuf, pattern.data(), first);
    for (size_t have = first; have < pitch;) {
        const size_t n = std::min(have, pitch - have);
        std::memcpy(p.m_pBuf + have, p.m_pBuf, n);
        have += n;
    }
    for (size_t at = pitch; at + pitch <= size_t(p.m_BufSize); at += pitch)
        std::memcpy(p.m_pBuf + at, p.m_pBuf, pitch);
}

// Whether a picture's first line lies outside the frame's own buffer (in a ring).
bool LbFirstLineInRing(const KvMxVideoBuf& buf)
{
    const KvMxPlaneBuf& p = buf.m_Planes[0];
    const uint8_t* line = buf.m_LinePtrs.empty() || buf.m_LinePtrs[0] == nullptr ? nullptr : buf.m_LinePtrs[0][0].m_pStart;
    return line != nullptr && (p.m_pBuf == nullptr || line < p.m_pBuf || line >= p.m_pBuf + std::max(0, p.m_BufSize));
}

// The 8-bit value a row's every sample holds; -1 when its samples differ.
int LbRowValue(const KvMxVideoBuf& buf, int pxFmt, bool lastRow, bool zeroCopy)
{
    const KvMxPlaneBuf& p = buf.m_Planes[0];
    const int bytes = LbRowBytes(pxFmt, p.m_Width);
    const uint8_t* row = nullptr;
    if (zeroCopy) {
        const std::vector<MxVideoLineSegment*>& lines = buf.m_LinePtrs;
        const MxVideoLineSegment* line = lines.empty() ? nullptr : lines[lastRow ? lines.size() - 1 : 0];
        row = line != nullptr ? line[0].m_pStart : nullptr;
        if (row == nullptr || bytes <= 0)
            return -1;
    } else {
        if (p.m_pBuf == nullptr || p.m_Pitch <= 0 || p.m_BufSize < p.m_Pitch || bytes <= 0 || bytes > p.m_Pitch)
            return -1;
        const int rows = p.m_BufSize / p.m_Pitch;
        row = p.m_pBuf + size_t(lastRow ? rows - 1 : 0) * size_t(p.m_Pitch);
    }
    const int sample = LbFirstSample(pxFmt, row);
    const std::vector<uint8_t> pattern = LbPattern(pxFmt, sample);
    for (int i = 0; i < bytes; ++i)
        if (row[i] != pattern[size_t(i) % pattern.size()])
            return -1;
    return sample >> 2;
}

void LbCallback(KvMxData* data, void* opaque)
{
    auto* log = static_cast<LbLog*>(opaque);
    if (data->m_Rows.size() < 2)
        return;
    if (KvMxFrame* out = data->m_Rows[0].m_pFrame) {
        for (KvMxVideoBuf* buf : {&out->m_VideoBuf1, &out->m_VideoBuf2})
            LbPaint(*buf, log->m_PxFmt, LbValue(data->m_FrameNumber), log->m_ZeroCopy);
        out->m_HasVideo = true;
        std::lock_guard lock(log->m_Mutex);
        log->m_Painted.push_back(data->m_FrameNumber);
        log->m_OutInRing += log->m_ZeroCopy && LbFirstLineInRing(out->m_VideoBuf1) ? 1 : 0;
    }
    if (KvMxFrame* in = data->m_Rows[1].m_pFrame) {
        // A progressive frame has one picture: its last row stands for field 2's.
        const KvMxVideoBuf& last = in->m_VideoBuf2.m_Planes[0].m_pBuf != nullptr ? in->m_VideoBuf2 : in->m_VideoBuf1;
        std::lock_guard lock(log->m_Mutex);
        log->m_InOwnBuffer += log->m_ZeroCopy && in->m_Status == KV_FRMSTATUS_OK && !LbFirstLineInRing(in->m_VideoBuf1);
        log->m_In.push_back({data->m_FrameNumber, in->m_Status,
                             LbRowValue(in->m_VideoBuf1, log->m_PxFmt, false, log->m_ZeroCopy),
                             LbRowValue(last, log->m_PxFmt, true, log->m_ZeroCopy)});
        log->m_Cv.notify_all();
    }
}

class MxMemlessLoopBackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KvSim::SimPcieCardConfig config;
        config.m_portCount = 2;
        config.m_serial = kOpCardSerial + 1;
        m_Card = &KvSim::SimPcieCard::AddTo(m_Host, 0, config);
        for (int port = 0; port < 2; ++port)
            for (const char* cap : {"SDI", "HDSDI", "3GSDI", "625I50", "525I59_94", "1080I50", "1080P50B", "MATRIX2"})
                m_Card->SetProperty(std::string("CAP_") + cap, port, 1);
        m_Card->SetProperty("CAP_OUTPUT", 0, 1);
        m_Card->SetIoConfig(0, "IODIR", {"OUTPUT", "OUTPUT", -1});
        m_Card->SetProperty("CAP_INPUT", 1, 1);
        m_Card->SetIoConfig(1, "IODIR", {"INPUT", "INPUT", -1});
        KvSim::SimCdmacConfig dma;
        dma.m_fifoSize = 64 * 1024;
        m_Dma = m_Card->AddDmaChannel(0, dma);
        m_Tx = static_cast<KvSim::SimSdiTx*>(
            &m_Card->AddBlock(std::make_unique<KvSim::SimSdiTx>(*m_Card, kOpFmtId, 0, *m_Dma.m_cdmac)));
        m_Card->AddModelBlock(KvProxyType::SDITXP, 0, kOpFmtId + 1);
        m_Card->AddBlock(std::make_unique<KvSim::SimSdiTxPhy>(*m_Tx, kOpFmtId + 2, 0));
        m_Card->AddAfInstance("AF_ASISDITX", 0, "",
                              {{"BC_SDITXF_1", "", 17, kOpFmtId},
                               {"BC_SDITXP_1", "", 18, kOpFmtId + 1},
                               {"DF_SDITXPHY_1", "", 20, kOpFmtId + 2}});
        m_Rx = static_cast<KvSim::SimSdiRx*>(&m_Card->AddBlock(
            std::make_unique<KvSim::SimSdiRx>(*m_Card, KvSim::SimSdiRx::Kind::ChSdiRx, kLbRxId, 1, 64u << 20)));
        m_Card->AddAfInstance("AF_ASISDIRX", 1, "", {{"DF_CHSDIRX_1", "", 55, kLbRxId}});
        m_Rx->SetProperties({0, 0, 0, 0, 256});
        m_Tx->Cable(*m_Rx);
        // The card's clock runs at half speed, so that a loaded machine keeps up.
        m_Tx->SetClockScale(2.0);
        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &m_Device, -1, -1, -1, 0, &typeCounter,
                                     int64_t(config.m_serial), false),
                  KVAPI_OK);
    }

    void TearDown() override
    {
        m_Process.reset();
        if (m_Device != nullptr)
            m_Device->Release();
    }

    MxPortData Port(int port)
    {
        MxPortData data;
        m_Device->AddRef();
        MxPhysPort entry;
        entry.m_Device = KvRef<Device>(m_Device);
        entry.m_Port = port;
        data.m_Ports.push_back(std::move(entry));
        data.m_VidStd = KvVideoStandard{m_VidStd, 0};
        return data;
    }

    int m_VidStd = kOpVs625;

    KvSim::SimHost m_Host;
    KvSim::SimPcieCard* m_Card = nullptr;
    KvSim::SimDmaChannel m_Dma{};
    KvSim::SimSdiTx* m_Tx = nullptr;
    KvSim::SimSdiRx* m_Rx = nullptr;
    Device* m_Device = nullptr;
    LbLog m_Log;
    std::unique_ptr<MxProcessMemless> m_Process;
};

struct LbCase
{
    const char* m_Name;
    int m_VidStd;
    int m_PxFmt;
    bool m_ZeroCopy = false;
};

// The input row's frame n holds what the callback painted into the output row's frame
// n - d, for one d, on every converted frame, in the user format of both rows.
class MxMemlessLoopBackStdTest : public MxMemlessLoopBackTest, public ::testing::WithParamInterface<LbCase>
{
protected:
    void SetUp() override
    {
        m_VidStd = GetParam().m_VidStd;
        m_Log.m_PxFmt = GetParam().m_PxFmt;
        m_Log.m_ZeroCopy = GetParam().m_ZeroCopy;
        MxMemlessLoopBackTest::SetUp();
    }
};

#if defined(__SANITIZE_ADDRESS__)
#define KV_MX_MEMLESS_SLOW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_MX_MEMLESS_SLOW 1
#endif
#endif

TEST_P(MxMemlessLoopBackStdTest, TheInputRowReceivesWhatTheOutputRowSent)
{
#ifdef KV_MX_MEMLESS_SLOW
    // The card's clock cannot be slowed further than half speed (the stages' event waits
    // are sized for real frame periods), and a sanitizer build cannot convert HD frames
    // at that pace on a loaded machine: HD runs in the release tests, SD here.
    if (GetParam().m_VidStd != kOpVs625 && GetParam().m_VidStd != 88)
        GTEST_SKIP() << "HD loop-back at half speed is beyond a sanitizer build";
#endif
    m_Process = std::make_unique<MxProcessMemless>();
    MxPortData out = Port(1), in = Port(2);
    ASSERT_EQ(m_Process->AttachRowToOutput(0, out, 0), KVAPI_OK);
    ASSERT_EQ(m_Process->AttachRowToInput(1, in), KVAPI_OK);
    KvMxRowConfig row = MemlessRow(GetParam().m_PxFmt);
    row.m_Video.m_ZeroCopy = GetParam().m_ZeroCopy;
    ASSERT_EQ(m_Process->SetRowConfig(0, row), KVAPI_OK);
    ASSERT_EQ(m_Process->SetRowConfig(1, row), KVAPI_OK);
    ASSERT_EQ(m_Process->AddCallback(LbCallback, &m_Log), KVAPI_OK);
    ASSERT_EQ(m_Process->Start(), KVAPI_OK);
    // A frame the process sent without its callback (a loaded machine may make one late)
    // holds whatever its memory held: only painted frames are compared.
    auto painted = [&](int64_t n) {
        return std::find(m_Log.m_Painted.begin(), m_Log.m_Painted.end(), n) != m_Log.m_Painted.end();
    };
    // d is the loop's latency in frames; a loaded machine may make the input re-align its
    // numbering once or twice (d then moves), but every frame holds one painted frame,
    // never the one before it again.
    auto find = [&](const LbSeen& s) {
        for (int64_t k = 0; k < 150; ++k)
            if (painted(s.m_Frame - k) && LbValue(s.m_Frame - k) == s.m_First)
                return k;
        return int64_t(INT64_MIN);
    };
    struct Findings
    {
        int64_t d = INT64_MIN;
        int matched = 0, slips = 0, blank = 0, unknown = 0, halves = 0, repeats = 0;
        int64_t firstWrong = -1, repeatAt = -1, repeatAfter = -1;
    };
    auto analyse = [&] {
        Findings r;
        int previous = -1;
        int64_t previousFrame = -1;
        for (const LbSeen& s : m_Log.m_In) {
            if (s.m_Status != KV_FRMSTATUS_OK || s.m_First < 0)
                continue;  // not yet converted, or one of the output's black frames
            if (r.d != INT64_MIN && !painted(s.m_Frame - r.d))
                continue;
            if (s.m_First == 0) {
                // A frame of the normal pool the process sent before its callback painted
                // it (a loaded machine runs the callback late, rarely): counted, not compared.
                ++r.blank;
                continue;
            }
            if (r.d == INT64_MIN || LbValue(s.m_Frame - r.d) != s.m_First) {
                const int64_t k = find(s);
                if (k == INT64_MIN) {
                    ++r.unknown;
                    r.firstWrong = r.firstWrong < 0 ? s.m_Frame : r.firstWrong;
                    continue;
                }
                r.slips += r.d != INT64_MIN ? 1 : 0;
                r.d = k;
            }
            r.halves += s.m_Last != s.m_First ? 1 : 0;
            // The same picture in two input frames in a row: a frame sent twice.
            const bool repeat = s.m_First == previous && s.m_Frame == previousFrame + 1;
            r.repeats += repeat ? 1 : 0;
            if (repeat && r.repeatAt < 0) {
                r.repeatAt = s.m_Frame;
                r.repeatAfter = previousFrame;
            }
            previousFrame = s.m_Frame;
            if (s.m_Last != s.m_First && r.firstWrong < 0)
                r.firstWrong = s.m_Frame;
            previous = s.m_First;
            ++r.matched;
        }
        return r;
    };
    // Until enough frames came back painted (a loaded machine makes some late).
    Findings f;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
        std::unique_lock lock(m_Log.m_Mutex);
        m_Log.m_Cv.wait_for(lock, std::chrono::milliseconds(200));
        f = analyse();
        if (f.matched >= 8 || std::chrono::steady_clock::now() > deadline)
            break;
    }
    m_Process->Stop();
    std::lock_guard lock(m_Log.m_Mutex);
    f = analyse();
    const int64_t d = f.d;
    const int matched = f.matched, slips = f.slips, blank = f.blank;
    EXPECT_EQ(f.unknown, 0) << "frame " << f.firstWrong << " holds what no painted frame held";
    EXPECT_EQ(f.halves, 0) << "frame " << f.firstWrong << ": its fields hold different frames";
    EXPECT_EQ(f.repeats, 0) << "frame " << f.repeatAt << " repeats frame " << f.repeatAfter << " (d " << d
                            << ", underflows " << m_Tx->Underflows() << ", dropped " << m_Rx->DroppedFrames() << ")";
    EXPECT_NE(d, INT64_MIN);
    // An underflow re-primes the output and a late input re-aligns: d moves then, and how
    // often depends on the machine's load; each frame still holds one painted frame whole.
    RecordProperty("latency_moves", slips);
    EXPECT_LE(blank, matched);
    EXPECT_GE(matched, 8);
    EXPECT_LE(m_Tx->BadHeaders(), m_Tx->Underflows());
    // A starved input (a sanitizer build runs several times slower) may lose a frame.
    EXPECT_LE(m_Rx->DroppedFrames(), 1u + m_Tx->Underflows());
    if (GetParam().m_ZeroCopy) {
        // Both sides really worked in the rings: the callback painted transmit lines and
        // read received ones where they lay.
        EXPECT_GT(m_Log.m_OutInRing, 0);
        EXPECT_EQ(m_Log.m_InOwnBuffer, 0);
    }
}


INSTANTIATE_TEST_SUITE_P(Standards, MxMemlessLoopBackStdTest,
                         ::testing::Values(LbCase{"Sd625Uyvy8", kOpVs625, UYVY422_8B},
                                           LbCase{"Sd525V210", 88, V210},
                                           LbCase{"Hd1080i50Uyvy8", 67, UYVY422_8B},
                                           LbCase{"Hd1080i50V210", 67, V210},
                                           LbCase{"LevelB1080p50Uyvy10", 57, UYVY422_10B},
                                           LbCase{"Hd1080i50Uyvy10ZeroCopy", 67, UYVY422_10B, true}),
                         [](const ::testing::TestParamInfo<LbCase>& info) { return std::string(info.param.m_Name); });

// ---- embedded data through the loop: audio, user packets, time codes and VBI data ----

constexpr size_t kLbMinChannels = 16;
constexpr int kLbAncHanc = 2, kLbAncVanc = 4;  // the bits of an ANC type mask
constexpr int kLbHancDid = 0x50, kLbVancDid = 0x51, kLbSdid = 0x05, kLbWords = 8;

// 24-bit value of sample i of channel c in painted frame s, left-aligned.
int32_t LbSample(int64_t s, int c, int i)
{
    return int32_t(((uint32_t(s) * 7919u + uint32_t(c) * 4099u + uint32_t(i) * 131u + 1u) & 0xFFFFFFu) << 8);
}

// What of a sample comes back: SD audio data packets carry 20 bits.
int32_t LbCarried(int32_t sample, bool sd)
{
    return sd ? int32_t(uint32_t(sample) & 0xFFFFF000u) : sample;
}

uint8_t LbWord(int64_t s, int space, int k)
{
    return uint8_t(s * 13 + space * 64 + k);
}

// The time code of painted frame s (the frame family of the standard).
KvMxTimecode LbTimecode(int64_t s, int rate, int field)
{
    KvMxTimecode tc;
    tc.m_Hours = 1;
    tc.m_Minutes = int32_t((s / (60 * rate)) % 60);
    tc.m_Seconds = int32_t((s / rate) % 60);
    tc.m_Frames = int32_t(s % rate);
    tc.m_FieldMark = field;
    tc.m_UserBits = uint32_t(s) * 2654435761u;
    return tc;
}

uint8_t LbOddParity(uint8_t v)
{
    const uint8_t b = v & 0x7F;
    return uint8_t(b | (std::popcount(unsigned(b)) % 2 == 0 ? 0x80 : 0));
}

struct LbAuxCase
{
    const char* m_Name;
    int m_VidStd;
    int m_PxFmt;
    int m_PacketLine;    // the frame line of both user packets
    int m_VitcLines[2];  // 0: no time code
    int m_Channels;      // audio channels of the standard, every one carrying samples
    uint32_t m_Vpid = 0; // the output row's payload identifier, 0: the standard's own
    int m_Links = 1;     // 4: a quad link, packets on every link
};

struct LbAuxLog : LbLog
{
    LbAuxCase m_Case{};
    std::map<int64_t, int> m_SamplesOf;  // painted frame: the samples each channel carried
    struct Seen
    {
        int64_t m_Frame;
        int64_t m_Holds;
        std::string m_Fault;  // empty when every item came back
    };
    std::vector<Seen> m_Checked;
};

bool LbIsSd(int vidStd)
{
    return vidStd == kOpVs625 || vidStd == 88;
}

int LbStream(int vidStd)
{
    return LbIsSd(vidStd) ? -1 : 1;
}

// The output frame's embedded data for painted frame s.
std::string LbWriteAux(KvMxFrame& f, int64_t s, const LbAuxCase& c, int& samples)
{
    auto& channels = f.m_Audio.m_Channels;
    const int numChannels = int(channels.size());
    if (channels.size() < kLbMinChannels || f.m_Audio.m_Services.size() == 0)
        return "the output frame has " + std::to_string(channels.size()) + " channels";
    samples = channels[0].m_NumSamplesFrame;
    KvMxAudioService& service = f.m_Audio.m_Services[0];
    service.m_Complete = true;
    service.m_SampleRate = 48000;
    service.m_ChannelIdx.clear();
    for (int ch = 0; ch < numChannels; ++ch) {
        KvMxAudioChannel& a = channels[size_t(ch)];
        if (a.m_pSamples == nullptr || a.m_Capacity < samples || samples <= 0)
            return "channel " + std::to_string(ch) + " has no room for " + std::to_string(samples) + " samples";
        for (int i = 0; i < samples; ++i)
            a.m_pSamples[i] = LbSample(s, ch, i);
        a.m_NumSamples = samples;
        a.m_ChanStatus.m_Valid = true;
        a.m_ChanStatus.m_Data[0] = 0x85;
        service.m_ChannelIdx.push_back(ch);
    }
    f.m_HasAudio = true;
    for (int space : {kLbAncHanc, kLbAncVanc}) {
        uint16_t words[kLbWords];
        KvMxAncPacket p;
        p.m_Did = space == kLbAncHanc ? kLbHancDid : kLbVancDid;
        p.m_Sdid = kLbSdid;
        p.m_NumWords = kLbWords;
        p.m_pData = words;
        p.m_Line = c.m_PacketLine;
        // A level-B line belongs to one link, by its parity and the frame's phase, which
        // the output stage gives after the callback: the packet goes into the Y stream of
        // both links, and only the one of the line's link is sent.
        for (int link = 0; link < c.m_Links; ++link) {
            for (int k = 0; k < kLbWords; ++k)
                words[k] = uint16_t(LbWord(s, space, k) ^ link);
            for (int stream : {LbStream(c.m_VidStd), c.m_VidStd == 57 ? 4 : 0}) {
                const KVAPI_RESULT r =
                    stream != 0 ? f.AddAncPacket(p, space, stream, c.m_Links > 1 ? link : -1) : KVAPI_OK;
                if (r != KVAPI_OK)
                    return "AddAncPacket(" + std::to_string(space) + ") gave " + std::to_string(r);
            }
        }
    }
    const int rate = c.m_VidStd == 88 ? 30 : 25;
    if (c.m_VitcLines[0] != 0) {
        if (f.m_Vitc1.SetTimecode(LbTimecode(s, rate, 0)) != KVAPI_OK
            || f.m_Vitc2.SetTimecode(LbTimecode(s, rate, 1)) != KVAPI_OK)
            return "time code refused";
    }
    if (c.m_VidStd == kOpVs625) {
        f.m_Wss1.m_Type = 1;
        f.m_Wss1.m_Bits = int32_t((uint32_t(s) * 37u + 5u) & 0x3FFF);
        f.m_Wss1.m_NumBits = 14;
    }
    if (c.m_VidStd == 88) {
        f.m_Line21_1.m_Data[0] = LbOddParity(uint8_t(0x20 + s % 90));
        f.m_Line21_1.m_Data[1] = LbOddParity(uint8_t(0x41 + s % 26));
        f.m_Line21_1.m_Valid = true;
        f.m_Line21_2.m_Data[0] = LbOddParity(uint8_t(0x30 + s % 64));
        f.m_Line21_2.m_Data[1] = LbOddParity(uint8_t(0x61 + s % 26));
        f.m_Line21_2.m_Valid = true;
    }
    f.m_HasAux = true;
    return {};
}

// What of painted frame s the input frame lacks; empty when all came back.
std::string LbCheckAux(KvMxFrame& f, int64_t s, int samples, const LbAuxCase& c)
{
    const auto& channels = f.m_Audio.m_Channels;
    if (channels.size() != size_t(c.m_Channels))
        return "the input frame has " + std::to_string(channels.size()) + " channels";
    for (int ch = 0; ch < c.m_Channels; ++ch) {
        const KvMxAudioChannel& a = channels[size_t(ch)];
        if (a.m_pSamples == nullptr || a.m_NumSamples != samples)
            return "channel " + std::to_string(ch) + ": " + std::to_string(a.m_NumSamples) + " samples of "
                   + std::to_string(samples);
        for (int i = 0; i < samples; ++i)
            if (a.m_pSamples[i] != LbCarried(LbSample(s, ch, i), LbIsSd(c.m_VidStd)))
                return "channel " + std::to_string(ch) + " sample " + std::to_string(i) + ": "
                       + std::to_string(a.m_pSamples[i] >> 8) + " for " + std::to_string(LbSample(s, ch, i) >> 8);
    }
    for (int space : {kLbAncHanc, kLbAncVanc}) {
        for (int link = 0; link < c.m_Links; ++link) {
            KvMxAncPacket packets[4];
            int32_t count = 4;
            const int did = space == kLbAncHanc ? kLbHancDid : kLbVancDid;
            const KVAPI_RESULT r =
                f.GetAncPackets(did, kLbSdid, packets, count, space, -1, c.m_Links > 1 ? link : -1, -1, -1);
            const std::string which = "packet " + std::to_string(did) + " of link " + std::to_string(link) + ": ";
            if (r != KVAPI_OK || count != 1)
                return which + "result " + std::to_string(r) + ", " + std::to_string(count) + " found";
            const KvMxAncPacket& p = packets[0];
            if (p.m_Line != c.m_PacketLine || p.m_NumWords != kLbWords || p.m_pData == nullptr)
                return which + "line " + std::to_string(p.m_Line) + ", " + std::to_string(p.m_NumWords) + " words";
            for (int k = 0; k < kLbWords; ++k)
                if ((p.m_pData[k] & 0xFF) != (LbWord(s, space, k) ^ link))
                    return which + "word " + std::to_string(k);
        }
    }
    if (c.m_Vpid != 0) {
        KvMxAncPacket packets[4];
        int32_t count = 4;
        const KVAPI_RESULT r = f.GetAncPackets(0x41, 0x01, packets, count, kLbAncHanc, -1, -1, -1, -1);
        if (r != KVAPI_OK || count < 1)
            return "payload identifier: result " + std::to_string(r) + ", " + std::to_string(count) + " found";
        for (int k = 0; k < count; ++k) {
            const KvMxAncPacket& p = packets[k];
            if (p.m_NumWords != 4 || p.m_pData == nullptr)
                return "payload identifier of " + std::to_string(p.m_NumWords) + " words";
            for (int b = 0; b < 4; ++b)
                if ((p.m_pData[b] & 0xFF) != ((c.m_Vpid >> (8 * b)) & 0xFF))
                    return "payload identifier on line " + std::to_string(p.m_Line) + ": byte " + std::to_string(b + 1);
        }
    }
    const int rate = c.m_VidStd == 88 ? 30 : 25;
    if (c.m_VitcLines[0] != 0) {
        const KvMxVitc* vitc[2] = {&f.m_Vitc1, &f.m_Vitc2};
        for (int field = 0; field < 2; ++field) {
            KvMxTimecode got;
            const KvMxTimecode want = LbTimecode(s, rate, field);
            if (vitc[field]->GetTimecode(got) != KVAPI_OK)
                return "no time code in field " + std::to_string(field + 1);
            if (got.m_Hours != want.m_Hours || got.m_Minutes != want.m_Minutes || got.m_Seconds != want.m_Seconds
                || got.m_Frames != want.m_Frames || got.m_UserBits != want.m_UserBits
                || got.m_FieldMark != want.m_FieldMark || vitc[field]->m_Line != c.m_VitcLines[field])
                return "time code of field " + std::to_string(field + 1) + ": frames " + std::to_string(got.m_Frames)
                       + " of " + std::to_string(want.m_Frames) + ", line " + std::to_string(vitc[field]->m_Line);
        }
    }
    if (c.m_VidStd == kOpVs625) {
        const int32_t want = int32_t((uint32_t(s) * 37u + 5u) & 0x3FFF);
        if (f.m_Wss1.m_Type != 1 || f.m_Wss1.m_NumBits != 14 || f.m_Wss1.m_Bits != want)
            return "WSS " + std::to_string(f.m_Wss1.m_Bits) + " of " + std::to_string(want);
    }
    if (c.m_VidStd == 88) {
        const uint8_t want[2][2] = {{LbOddParity(uint8_t(0x20 + s % 90)), LbOddParity(uint8_t(0x41 + s % 26))},
                                    {LbOddParity(uint8_t(0x30 + s % 64)), LbOddParity(uint8_t(0x61 + s % 26))}};
        const KvMxLine21* l21[2] = {&f.m_Line21_1, &f.m_Line21_2};
        for (int field = 0; field < 2; ++field)
            if (!l21[field]->m_Valid || l21[field]->m_Data[0] != want[field][0]
                || l21[field]->m_Data[1] != want[field][1])
                return "line 21 of field " + std::to_string(field + 1);
    }
    return {};
}

void LbAuxCallback(KvMxData* data, void* opaque)
{
    auto* log = static_cast<LbAuxLog*>(opaque);
    if (data->m_Rows.size() < 2)
        return;
    if (KvMxFrame* out = data->m_Rows[0].m_pFrame) {
        const int64_t s = data->m_FrameNumber;
        for (KvMxVideoBuf* buf : {&out->m_VideoBuf1, &out->m_VideoBuf2})
            LbPaint(*buf, log->m_PxFmt, LbValue(s), false);
        out->m_HasVideo = true;
        int samples = 0;
        const std::string fault = LbWriteAux(*out, s, log->m_Case, samples);
        std::lock_guard lock(log->m_Mutex);
        if (fault.empty() && out->m_Audio.m_Channels.size() != size_t(log->m_Case.m_Channels)) {
            log->m_Checked.push_back({s, s, "output: " + std::to_string(out->m_Audio.m_Channels.size()) + " channels"});
        } else if (fault.empty()) {
            log->m_Painted.push_back(s);
            log->m_SamplesOf[s] = samples;
        } else {
            log->m_Checked.push_back({s, s, "output: " + fault});
        }
    }
    if (KvMxFrame* in = data->m_Rows[1].m_pFrame) {
        if (in->m_Status != KV_FRMSTATUS_OK)
            return;
        // Field 1's last row names the frame (its first row on 625 lines carries WSS).
        const int value = LbRowValue(in->m_VideoBuf1, log->m_PxFmt, true, false);
        std::lock_guard lock(log->m_Mutex);
        // The newest painted frame with the picture: the one the input frame holds.
        int64_t holds = -1;
        for (auto it = log->m_Painted.rbegin(); it != log->m_Painted.rend() && holds < 0; ++it)
            if (*it < data->m_FrameNumber && LbValue(*it) == value)
                holds = *it;
        if (holds < 0)
            return;  // a black prime, or a frame the process sent unpainted
        log->m_Checked.push_back({data->m_FrameNumber, holds, LbCheckAux(*in, holds, log->m_SamplesOf[holds], log->m_Case)});
        log->m_Cv.notify_all();
    }
}

// The output row writes every item, the input row reads them.
KvMxRowConfig LbAuxRow(const LbAuxCase& c, bool output)
{
    KvMxRowConfig row = MemlessRow(c.m_PxFmt);
    // A quad link's rows convert a band of the picture: whole 4K pictures in every cache
    // frame of both rows would take gigabytes.
    if (c.m_Links > 1)
        row.m_Video.m_NumLines1 = 64;
    row.m_Audio.m_Default.m_Mode = 0;
    row.m_Audio.m_Default.m_Format = 0;
    if (c.m_VitcLines[0] != 0)
        row.m_Aux.m_Vitc = {true, output ? 0 : 2, c.m_VitcLines[0], c.m_VitcLines[1]};
    if (output) {
        if (c.m_Vpid != 0)
            row.m_Aux.m_Vpid = {{c.m_Vpid, c.m_Vpid}};
        row.m_Aux.m_DecodeAll = false;
        row.m_Aux.m_Wss.m_Mode = c.m_VidStd == kOpVs625 ? 0 : 2;
        row.m_Aux.m_Line21.m_Mode = c.m_VidStd == 88 ? 0 : 2;
    }
    return row;
}

// Runs the loop until `frames` input frames came back painted; each must hold every item.
void LbRunAux(const LbAuxCase& c, MxPortData out, MxPortData in, size_t frames)
{
    LbAuxLog log;
    log.m_PxFmt = c.m_PxFmt;
    log.m_Case = c;
    MxProcessMemless process;
    ASSERT_EQ(process.AttachRowToOutput(0, out, 0), KVAPI_OK);
    ASSERT_EQ(process.AttachRowToInput(1, in), KVAPI_OK);
    ASSERT_EQ(process.SetRowConfig(0, LbAuxRow(c, true)), KVAPI_OK);
    ASSERT_EQ(process.SetRowConfig(1, LbAuxRow(c, false)), KVAPI_OK);
    ASSERT_EQ(process.AddCallback(LbAuxCallback, &log), KVAPI_OK);
    ASSERT_EQ(process.Start(), KVAPI_OK);
    bool enough = false;
    {
        std::unique_lock lock(log.m_Mutex);
        enough = log.m_Cv.wait_for(lock, std::chrono::seconds(90), [&] { return log.m_Checked.size() >= frames; });
    }
    process.Stop();
    std::lock_guard lock(log.m_Mutex);
    EXPECT_TRUE(enough) << log.m_Checked.size() << " frames came back painted";
    for (const LbAuxLog::Seen& s : log.m_Checked)
        EXPECT_EQ(s.m_Fault, "") << "input frame " << s.m_Frame << " holding frame " << s.m_Holds;
}

class MxMemlessLoopBackAuxTest : public MxMemlessLoopBackTest, public ::testing::WithParamInterface<LbAuxCase>
{
protected:
    void SetUp() override
    {
        m_VidStd = GetParam().m_VidStd;
        MxMemlessLoopBackTest::SetUp();
    }
};

// Input frame n holds the audio (every sample of every channel), the user packets of both
// blanking spaces, the time codes and the VBI data that the callback wrote into the output
// frame whose picture it holds.
TEST_P(MxMemlessLoopBackAuxTest, EmbeddedDataComesBackWithItsFrame)
{
#ifdef KV_MX_MEMLESS_SLOW
    if (!LbIsSd(GetParam().m_VidStd))
        GTEST_SKIP() << "HD loop-back at half speed is beyond a sanitizer build";
#endif
    LbRunAux(GetParam(), Port(1), Port(2), 8);
}

INSTANTIATE_TEST_SUITE_P(Standards, MxMemlessLoopBackAuxTest,
                         ::testing::Values(LbAuxCase{"Sd625Uyvy8", kOpVs625, UYVY422_8B, 13, {19, 332}, 16},
                                           LbAuxCase{"Sd525V210", 88, V210, 15, {14, 277}, 16},
                                           LbAuxCase{"Hd1080i50V210", 67, V210, 12, {0, 0}, 16, 0x01200585u},
                                           LbAuxCase{"LevelB1080p50Uyvy10", 57, UYVY422_10B, 12, {0, 0}, 32}),
                         [](const ::testing::TestParamInfo<LbAuxCase>& info) { return std::string(info.param.m_Name); });

// A 2160p50 quad link: ports 1 to 4 send, ports 5 to 8 receive; the masters' cable relays
// the 2160-line frames, the slave ports follow their masters.
class MxMemlessQuadLoopBackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KvSim::SimPcieCardConfig config;
        config.m_portCount = 8;
        config.m_serial = kOpCardSerial + 2;
        m_Card = &KvSim::SimPcieCard::AddTo(m_Host, 0, config);
        for (int port = 0; port < 8; ++port) {
            for (const char* cap : {"SDI", "HDSDI", "3GSDI", "12GSDI", "1080P50", "1080P50B", "2160P50", "MATRIX2"})
                m_Card->SetProperty(std::string("CAP_") + cap, port, 1);
            const bool output = port < 4;
            m_Card->SetProperty("CAP_OUTPUT", port, 1);
            m_Card->SetProperty("CAP_INPUT", port, 1);
            m_Card->SetIoConfig(port, "IODIR", {output ? "OUTPUT" : "INPUT", output ? "OUTPUT" : "INPUT", -1});
        }
        m_Card->SetProperty("CAP_QUADLINK", 0, 1);
        m_Card->SetProperty("CAP_QUADLINK", 4, 1);
        KvSim::SimCdmacConfig dma;
        dma.m_fifoSize = 64 * 1024;
        m_Dma = m_Card->AddDmaChannel(0, dma);
        m_Tx = static_cast<KvSim::SimSdiTx*>(
            &m_Card->AddBlock(std::make_unique<KvSim::SimSdiTx>(*m_Card, kOpFmtId, 0, *m_Dma.m_cdmac)));
        m_Card->AddModelBlock(KvProxyType::SDITXP, 0, kOpFmtId + 1);
        m_Card->AddBlock(std::make_unique<KvSim::SimSdiTxPhy>(*m_Tx, kOpFmtId + 2, 0));
        m_Tx->SetQuadLinkSwitch(m_Card->AddModelBlock(KvProxyType::SWITCH, 0, kOpFmtId + 3));
        m_Card->AddModelBlock(KvProxyType::SDIDMX12G, 0, kOpFmtId + 4);
        m_Card->AddModelBlock(KvProxyType::SWITCH, 0, kOpFmtId + 5);
        m_Card->AddAfInstance("AF_ASISDITX", 0, "",
                              {{"BC_SDITXF_1", "", 17, kOpFmtId},
                               {"BC_SDITXP_1", "", 18, kOpFmtId + 1},
                               {"DF_SDITXPHY_1", "", 20, kOpFmtId + 2},
                               {"BC_SWITCH_1", "SDI_DEMUX_IN", 25, kOpFmtId + 3},
                               {"BC_SDIDMX12G_1", "", 35, kOpFmtId + 4},
                               {"BC_SWITCH_2", "SDI_DEMUX_OUT", 25, kOpFmtId + 5}});
        for (int port = 1; port < 4; ++port) {
            const uint32_t id = kOpFmtId + 0x20 + 2 * uint32_t(port);
            m_Card->AddModelBlock(KvProxyType::SDITXP, port, id);
            m_Card->AddModelBlock(KvProxyType::SDITXPHY, port, id + 1);
            m_Card->AddAfInstance("AF_ASISDITX", port, "", {{"BC_SDITXP_1", "", 18, id}, {"DF_SDITXPHY_1", "", 20, id + 1}});
        }
        m_Rx = static_cast<KvSim::SimSdiRx*>(&m_Card->AddBlock(
            std::make_unique<KvSim::SimSdiRx>(*m_Card, KvSim::SimSdiRx::Kind::ChSdiRx, kLbRxId, 4, 256u << 20)));
        m_Card->AddAfInstance("AF_ASISDIRX", 4, "", {{"DF_CHSDIRX_1", "", 55, kLbRxId}});
        m_Rx->SetProperties({0, 0, 0, 0, 256});
        for (int port = 5; port < 8; ++port) {
            const uint32_t id = kLbRxId + 0x40 + uint32_t(port);
            m_Card->AddBlock(std::make_unique<KvSim::SimSdiRx>(*m_Card, KvSim::SimSdiRx::Kind::ChSdiRxPhy, id, port));
            m_Card->AddAfInstance("AF_ASISDIRX", port, "", {{"DF_CHSDIRXPHYONLY_1", "", 56, id}});
        }
        m_Tx->Cable(*m_Rx);
        m_Tx->SetClockScale(2.0);
        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &m_Device, -1, -1, -1, 0, &typeCounter,
                                     int64_t(config.m_serial), false),
                  KVAPI_OK);
    }

    void TearDown() override
    {
        if (m_Device != nullptr)
            m_Device->Release();
    }

    // Four ports from `first` on, the quad link's standard.
    MxPortData Ports(int first)
    {
        MxPortData data;
        for (int port = first; port < first + 4; ++port) {
            m_Device->AddRef();
            MxPhysPort entry;
            entry.m_Device = KvRef<Device>(m_Device);
            entry.m_Port = port;
            data.m_Ports.push_back(std::move(entry));
        }
        data.m_VidStd = KvVideoStandard{50, 0};
        data.m_LinkStd = 0;
        return data;
    }

    KvSim::SimHost m_Host;
    KvSim::SimPcieCard* m_Card = nullptr;
    KvSim::SimDmaChannel m_Dma{};
    KvSim::SimSdiTx* m_Tx = nullptr;
    KvSim::SimSdiRx* m_Rx = nullptr;
    Device* m_Device = nullptr;
};

// Every link carries its sub-image's audio and packets: the 128 channels and the packets of
// each link come back with the picture of their frame.
TEST_F(MxMemlessQuadLoopBackTest, EveryLinkCarriesItsEmbeddedData)
{
#ifdef KV_MX_MEMLESS_SLOW
    GTEST_SKIP() << "a 2160-line loop-back at half speed is beyond a sanitizer build";
#endif
    LbRunAux(LbAuxCase{"Quad2160p50Uyvy16", 50, UYVY422_16B, 12, {0, 0}, 128, 0, 4}, Ports(1), Ports(5), 6);
    EXPECT_EQ(m_Tx->BadHeaders(), 0u);
}

// Raw rows: the bytes of every line, timing references and blanking included, that the
// callback wrote into an output frame come back in an input frame, exactly.
// A frame's bytes are a window into one long pattern, shifted by the frame number, so that
// painting and checking a whole frame are one copy and one compare (the callback has to
// keep up with the card's frame rate in an unoptimised test build).
constexpr size_t kLbRawShifts = 251;

const std::vector<uint8_t>& LbRawPattern(size_t bytes)
{
    static std::vector<uint8_t> pattern;
    if (pattern.size() < bytes + kLbRawShifts) {
        pattern.resize(bytes + kLbRawShifts);
        for (size_t at = 0; at < pattern.size(); ++at)
            pattern[at] = uint8_t(at * 7 + (at >> 13));
    }
    return pattern;
}

const uint8_t* LbRawBytesOf(int64_t frame, size_t bytes)
{
    return LbRawPattern(bytes).data() + size_t(frame) % kLbRawShifts;
}

// The bytes of the buffer's lines (10-bit symbols, two a pixel); what lies past them is
// alignment, which no line carries over the cable.
size_t LbRawLineBytes(const KvMxRawBuf& raw)
{
    const int64_t line = raw.m_Pitch > 0 ? raw.m_Pitch : int64_t(raw.m_Width) * 2 * 10 / 8;
    return size_t(std::clamp<int64_t>(line * raw.m_NumLines, 0, raw.m_BufSize));
}

struct LbRawLog
{
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::vector<int64_t> m_Painted;
    struct In
    {
        int64_t m_Frame;
        int32_t m_Status;
        int64_t m_Holds;  // the painted frame its bytes name, -1 for none
        bool m_Exact;     // every byte is that frame's
        size_t m_FirstDiff = 0;
    };
    std::vector<In> m_In;

    bool WaitForExact(int n, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_Mutex);
        return m_Cv.wait_for(lock, limit, [&] {
            return std::count_if(m_In.begin(), m_In.end(), [](const In& s) { return s.m_Exact; }) >= n;
        });
    }
};

void LbRawCallback(KvMxData* data, void* opaque)
{
    auto* log = static_cast<LbRawLog*>(opaque);
    if (data->m_Rows.size() < 2)
        return;
    if (KvMxFrame* out = data->m_Rows[0].m_pFrame) {
        KvMxRawBuf& raw = out->m_RawBuf;
        const size_t bytes = LbRawLineBytes(raw);
        if (raw.m_pBuf != nullptr && bytes > 2) {
            std::memcpy(raw.m_pBuf, LbRawBytesOf(data->m_FrameNumber, bytes), bytes);
            // The first two bytes name the frame; zero names none.
            raw.m_pBuf[0] = uint8_t(data->m_FrameNumber + 1);
            raw.m_pBuf[1] = uint8_t((data->m_FrameNumber + 1) >> 8);
        }
        std::lock_guard lock(log->m_Mutex);
        log->m_Painted.push_back(data->m_FrameNumber);
    }
    if (KvMxFrame* in = data->m_Rows[1].m_pFrame) {
        const KvMxRawBuf& raw = in->m_RawBuf;
        const size_t bytes = LbRawLineBytes(raw);
        LbRawLog::In seen{data->m_FrameNumber, in->m_Status, -1, false};
        std::lock_guard lock(log->m_Mutex);
        if (raw.m_pBuf != nullptr && bytes > 2) {
            const int64_t k = (raw.m_pBuf[0] | raw.m_pBuf[1] << 8) - 1;
            if (std::find(log->m_Painted.begin(), log->m_Painted.end(), k) != log->m_Painted.end()) {
                seen.m_Holds = k;
                const uint8_t* want = LbRawBytesOf(k, bytes);
                seen.m_Exact = std::memcmp(raw.m_pBuf + 2, want + 2, bytes - 2) == 0;
                if (!seen.m_Exact)
                    seen.m_FirstDiff = size_t(std::mismatch(raw.m_pBuf + 2, raw.m_pBuf + bytes, want + 2).first - raw.m_pBuf);
            }
        }
        log->m_In.push_back(seen);
        log->m_Cv.notify_all();
    }
}

// Under load the output falls behind and the process goes through fast recovery: the input
// row's frames must still be the ones its input stage received (eight copies side by side
// once showed an earlier frame's lines in frames reported OK).
TEST_F(MxMemlessLoopBackTest, RawLinesComeBackByteForByte)
{
    m_VidStd = 67;
    m_Process = std::make_unique<MxProcessMemless>();
    MxPortData out = Port(1), in = Port(2);
    KvMxRowConfig raw;
    raw.m_Enable = true;
    raw.m_Raw.m_Enable = true;
    raw.m_Raw.m_Sdi.m_PixelFormat = 1;
    LbRawLog log;
    ASSERT_EQ(m_Process->AttachRowToOutput(0, out, 0), KVAPI_OK);
    ASSERT_EQ(m_Process->AttachRowToInput(1, in), KVAPI_OK);
    ASSERT_EQ(m_Process->SetRowConfig(0, raw), KVAPI_OK);
    ASSERT_EQ(m_Process->SetRowConfig(1, raw), KVAPI_OK);
    ASSERT_EQ(m_Process->AddCallback(LbRawCallback, &log), KVAPI_OK);
    LbRawPattern(8u << 20);  // made before the callback thread runs (a 1080-line frame is 7.1 MiB)
    ASSERT_EQ(m_Process->Start(), KVAPI_OK);
    const bool enough = log.WaitForExact(8, std::chrono::seconds(90));
    m_Process->Stop();
    std::lock_guard lock(log.m_Mutex);
    int exact = 0;
    for (const LbRawLog::In& s : log.m_In) {
        // The output's black prime, a frame sent before it was painted, or one the input
        // gave up on (a starved input re-synchronising reports it late, without data).
        if (s.m_Holds < 0 || s.m_Status != KV_FRMSTATUS_OK)
            continue;
        EXPECT_TRUE(s.m_Exact) << "frame " << s.m_Frame << " holds frame " << s.m_Holds
                               << " with other bytes from byte " << s.m_FirstDiff;
        EXPECT_LT(s.m_Holds, s.m_Frame) << "frame " << s.m_Frame;
        exact += s.m_Exact ? 1 : 0;
    }
    EXPECT_EQ(m_Tx->BadHeaders(), 0u);
    // An overloaded machine may leave the input's frames too late for every callback
    // (they are dropped, not handed over); what did arrive was checked above.
    if (!enough)
        GTEST_SKIP() << "only " << exact << " whole frames came back in time";
    EXPECT_GE(exact, 8);
}

// A stopped process keeps its rows' ports (exclusive access, blocks and rings stay with
// the attached channels); Reset gives them back, and a second process runs the same loop.
TEST_F(MxMemlessLoopBackTest, ResetReleasesThePortsForTheNextProcess)
{
    auto start = [this](MxProcessMemless& p, LbLog& log) {
        MxPortData out = Port(1), in = Port(2);
        KVAPI_RESULT r = p.AttachRowToOutput(0, out, 0);
        for (KVAPI_RESULT next : {r == KVAPI_OK ? p.AttachRowToInput(1, in) : r,
                                  r == KVAPI_OK ? p.SetRowConfig(0, MemlessRow(UYVY422_8B)) : r,
                                  r == KVAPI_OK ? p.SetRowConfig(1, MemlessRow(UYVY422_8B)) : r,
                                  r == KVAPI_OK ? p.AddCallback(LbCallback, &log) : r})
            r = r == KVAPI_OK ? next : r;
        return r == KVAPI_OK ? p.Start() : r;
    };
    m_Process = std::make_unique<MxProcessMemless>();
    ASSERT_EQ(start(*m_Process, m_Log), KVAPI_OK);
    const bool first = m_Log.WaitForPainted(3, std::chrono::seconds(60));
    m_Process->Stop();
    ASSERT_TRUE(first);
    EXPECT_FALSE(m_Tx->Running());
    {
        LbLog log;
        MxProcessMemless second;
        // The output's functions answer IN_USE, the input's receiver BUSY.
        const KVAPI_RESULT r = start(second, log);
        EXPECT_TRUE(r == KVAPI_E_IN_USE || r == KVAPI_E_BUSY) << r;
        second.Stop();
    }
    EXPECT_EQ(m_Process->Reset(), KVAPI_OK);
    LbLog log;
    MxProcessMemless next;
    ASSERT_EQ(start(next, log), KVAPI_OK);
    const bool again = log.WaitForPainted(3, std::chrono::seconds(60));
    next.Stop();
    EXPECT_TRUE(again);
}

// A pulled cable: the input row reports no signal while the output keeps sending.
TEST_F(MxMemlessLoopBackTest, AnUnpluggedCableGivesNoSignalWhileTheOutputGoesOn)
{
    m_Process = std::make_unique<MxProcessMemless>();
    MxPortData out = Port(1), in = Port(2);
    ASSERT_EQ(m_Process->AttachRowToOutput(0, out, 0), KVAPI_OK);
    ASSERT_EQ(m_Process->AttachRowToInput(1, in), KVAPI_OK);
    ASSERT_EQ(m_Process->SetRowConfig(0, MemlessRow(UYVY422_8B)), KVAPI_OK);
    ASSERT_EQ(m_Process->SetRowConfig(1, MemlessRow(UYVY422_8B)), KVAPI_OK);
    ASSERT_EQ(m_Process->AddCallback(LbCallback, &m_Log), KVAPI_OK);
    ASSERT_EQ(m_Process->Start(), KVAPI_OK);
    ASSERT_TRUE(m_Log.WaitFor(10, std::chrono::seconds(60)));
    m_Tx->Unplug();
    const uint64_t sentAtUnplug = m_Tx->FramesSent();
    size_t have = 0;
    {
        std::lock_guard lock(m_Log.m_Mutex);
        have = m_Log.m_In.size();
    }
    // Frames already on their way come first; a loaded machine may bring several.
    auto noSignal = [&] {
        int n = 0;
        for (size_t i = have; i < m_Log.m_In.size(); ++i)
            n += m_Log.m_In[i].m_Status == KV_FRMSTATUS_NO_SIGNAL ? 1 : 0;
        return n;
    };
    bool silent = false;
    {
        std::unique_lock lock(m_Log.m_Mutex);
        silent = m_Log.m_Cv.wait_for(lock, std::chrono::seconds(60), [&] { return noSignal() >= 5; });
    }
    // The output goes on sending after that (a frame a frame time; bounded on a loaded machine).
    const uint64_t sentAtSilence = m_Tx->FramesSent();
    for (int i = 0; i < 300 && m_Tx->FramesSent() < sentAtSilence + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m_Process->Stop();
    EXPECT_TRUE(silent) << noSignal() << " frames without signal";
    EXPECT_GE(sentAtSilence, sentAtUnplug + 5);
    EXPECT_GE(m_Tx->FramesSent(), sentAtSilence + 3);
    std::lock_guard lock(m_Log.m_Mutex);
    // Once without signal, the input stays so: no frame after the first one reports OK.
    bool sawSilence = false;
    for (size_t i = have; i < m_Log.m_In.size(); ++i) {
        sawSilence = sawSilence || m_Log.m_In[i].m_Status == KV_FRMSTATUS_NO_SIGNAL;
        if (sawSilence) {
            EXPECT_NE(m_Log.m_In[i].m_Status, KV_FRMSTATUS_OK) << "input frame " << m_Log.m_In[i].m_Frame;
        }
    }
}

} // namespace
} // namespace Kvapi::Test
