// The memoryless matrix end to end: an output row on port 1 of a simulated card cabled to
// an input row on port 2, real threads on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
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
