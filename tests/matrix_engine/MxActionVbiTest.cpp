#include <gtest/gtest.h>

#include <random>

#include "EngineFixture.h"
#include "KvMxVideoProps.h"
#include "Matrix/MxActionVbi.h"
#include "Matrix/MxDataBuf.h"

namespace Kvapi::Test {
namespace {

using namespace Hlm1_0;

std::vector<uint8_t> EncodeWss(int bits, int numBits, int width = 720)
{
    KvMxWss wss;
    wss.m_Type = 1;
    wss.m_Bits = bits;
    wss.m_NumBits = numBits;
    // Sixteen filler bytes follow the line, so callers can check that the encoder stops at the
    // width.
    std::vector<uint8_t> line(size_t(width) + 16, 0xEE);
    EXPECT_EQ(WssEncodeSamples(wss, line.data(), width), KVAPI_OK);
    return line;
}

KvMxWss DecodeWss(const std::vector<uint8_t>& line)
{
    KvMxWss wss;
    // Type and bit count start at values that no test expects back, so a decoder that left them
    // alone could not pass.
    wss.m_Type = 2;
    wss.m_NumBits = 99;
    EXPECT_EQ(WssDecodeSamples(wss, line.data(), 720), KVAPI_OK);
    return wss;
}

// Goes through all 16384 words and stops at the first mismatch, since ASSERT leaves the test.
TEST(MxWss, EveryFourteenBitWordComesBack)
{
    for (int bits = 0; bits < (1 << 14); ++bits) {
        const KvMxWss wss = DecodeWss(EncodeWss(bits, 14));
        ASSERT_EQ(wss.m_Type, 1) << bits;
        ASSERT_EQ(wss.m_NumBits, 14) << bits;
        ASSERT_EQ(wss.m_Bits, bits) << bits;
    }
}

TEST(MxWss, ShorterWordsLevelsAndRefusals)
{
    const std::vector<uint8_t> line = EncodeWss(0x0008, 14);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(line[size_t(i)], 16) << i;
    // The first raised sample is a blend of two thirds high level and one third black: (338 + 16)
    // / 3 = 118.
    EXPECT_EQ(line[15], (2 * 169 + 16) / 3);
    EXPECT_EQ(line[719], 16);
    EXPECT_EQ(line[720], 0xEE);

    // Too few bits are no error for the encoder: EncodeWss still expects KVAPI_OK, and the line
    // then decodes as type 0. Surplus bits are cut, so 40 bits of ones come back as 14, 0x3FFF.
    const struct { int bits, numBits, wantBits, wantNum, wantType; } cases[] = {
        {0xA, 4, 0xA, 4, 1},   {0xF, 4, 0xF, 4, 1},     {0xA5, 8, 0xA5, 8, 1},  {0x5FF, 11, 0x5FF, 11, 1},
        {0x5, 3, 0, 0, 0},     // three bits are too few
        {0x7FFFFFFF, 40, 0x3FFF, 14, 1},  // at most 14 bits are sent
        {0x1234, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numBits);
        const std::vector<uint8_t> l = EncodeWss(c.bits, c.numBits);
        EXPECT_EQ(l[720], 0xEE);
        const KvMxWss wss = DecodeWss(l);
        EXPECT_EQ(wss.m_Type, c.wantType);
        EXPECT_EQ(wss.m_NumBits, c.wantNum);
        EXPECT_EQ(wss.m_Bits, c.wantBits);
    }

    // Not WSS: black lines, a broken run-in.
    std::vector<uint8_t> black(720, 16);
    EXPECT_EQ(DecodeWss(black).m_Type, 0);
    std::vector<uint8_t> broken = EncodeWss(0x1555, 14);
    // Ten samples near the start are forced to the high level. The decoder still returns KVAPI_OK,
    // and reports the missing word through a bit count of 0.
    std::fill(broken.begin() + 60, broken.begin() + 70, 169);
    EXPECT_EQ(DecodeWss(broken).m_NumBits, 0);

    // Lines narrower than 720 samples are refused, nothing written.
    std::vector<uint8_t> narrow(719, 0xEE);
    KvMxWss wss;
    wss.m_Type = 1;
    wss.m_NumBits = 14;
    EXPECT_EQ(WssEncodeSamples(wss, narrow.data(), 719), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(narrow[0], 0xEE);
    EXPECT_EQ(WssDecodeSamples(wss, narrow.data(), 719), KVAPI_E_INVALID_BUF);
    // The type was 1 before the call, so the decoder clears it even when it refuses the line.
    EXPECT_EQ(wss.m_Type, 0);
}

std::vector<uint8_t> EncodeLine21(uint8_t b0, uint8_t b1, bool valid = true)
{
    KvMxLine21 rec;
    rec.m_Data[0] = b0;
    rec.m_Data[1] = b1;
    rec.m_Valid = valid;
    std::vector<uint8_t> line(736, 0xEE);
    EXPECT_EQ(Line21EncodeSamples(rec, line.data(), 720), KVAPI_OK);
    return line;
}

TEST(MxLine21, CaptionPairsComeBack)
{
    // The list mixes bytes of odd and even parity, such as 0x94 and 0x14. All eight bits must come
    // back unchanged, so the parity bit is neither checked nor stripped at this level.
    std::vector<std::pair<uint8_t, uint8_t>> pairs{{0x80, 0x80}, {0xC1, 0xC2}, {0x14, 0x2C}, {0x94, 0xAE}, {0xFF, 0xFF},
                                                   {0x01, 0x80}, {0x00, 0x00}, {0x7F, 0xFE}};
    std::mt19937 rng(21);
    for (int i = 0; i < 200; ++i)
        pairs.emplace_back(uint8_t(rng()), uint8_t(rng()));
    for (const auto& [b0, b1] : pairs) {
        SCOPED_TRACE(b0 * 256 + b1);
        const std::vector<uint8_t> line = EncodeLine21(b0, b1);
        EXPECT_EQ(line[720], 0xEE);
        KvMxLine21 rec;
        EXPECT_EQ(Line21DecodeSamples(rec, line.data(), 720), KVAPI_OK);
        EXPECT_TRUE(rec.m_Valid);
        EXPECT_EQ(rec.m_Data[0], b0);
        EXPECT_EQ(rec.m_Data[1], b1);
    }
}

TEST(MxLine21, RunInOnlyAndShortLines)
{
    // With the valid flag off the two bytes must not reach the line: the run-in is there at sample
    // 26, but everything from sample 221 on stays at the low level.
    const std::vector<uint8_t> idle = EncodeLine21(0x41, 0x42, false);
    EXPECT_EQ(idle[26], 117);
    for (size_t i = 221; i < 720; ++i)
        ASSERT_EQ(idle[i], 1) << i;

    // Started late, the line holds fewer than 16 bits: the record is left alone.
    std::vector<uint8_t> late(720, 100);
    const std::vector<uint8_t> line = EncodeLine21(0x55, 0xAA);
    // Shifting the line by 80 samples pushes its last 80 off the end, and the final data bits with
    // them.
    std::copy(line.begin(), line.begin() + 640, late.begin() + 80);
    KvMxLine21 rec;
    // A preset value shows that an incomplete line leaves the old bytes in place, with KVAPI_OK
    // returned all the same.
    rec.m_Data[0] = 7;
    EXPECT_EQ(Line21DecodeSamples(rec, late.data(), 720), KVAPI_OK);
    EXPECT_FALSE(rec.m_Valid);
    EXPECT_EQ(rec.m_Data[0], 7);
    EXPECT_EQ(Line21DecodeSamples(rec, idle.data(), 719), KVAPI_E_INVALID_BUF);
}

/// A one-line two-plane 8-bit buffer with its memory.
class LineFixture : public ::testing::Test
{
protected:
    LineFixture() : m_Config(KvMxRowConfig(), MxVidStdPropsSdi(KvVideoStandard{KVAPI_VIDSTD_625I50, 0}, -1))
    {
        Hlm1_0::MxFrameDesc desc;
        desc.m_Rows.push_back({m_Config.m_P, 0});
        desc.m_VidStd = KvVideoStandard{KVAPI_VIDSTD_625I50, 0};
        m_Collection = std::make_unique<Hlm1_0::MxFrameCollection>(nullptr, 0, desc, nullptr);
        KvMxVideoConfig v;
        v.m_Enable = true;
        v.m_StartLine1 = 1;
        v.m_NumLines1 = 1;
        v.m_PixelFormat = 11;
        m_Line = new MxDataBufVideo(1, nullptr, -1);
        EXPECT_EQ(m_Line->ConfigureFromRowConfig(v, KvMxVideoProps(KvVideoStandard{KVAPI_VIDSTD_625I50, 0}, 11)), KVAPI_OK);
        EXPECT_EQ(m_Line->AllocFromFrame(Frame()), KVAPI_OK);
    }
    // The buffer goes first; the frame collection and the row configuration are members and are
    // destroyed after this body.
    ~LineFixture() override { m_Line->Release(); }
    IMxFrame& Frame() { return *m_Collection->m_Frames[0]; }

    HeldRowConfig m_Config;
    std::unique_ptr<Hlm1_0::MxFrameCollection> m_Collection;
    MxDataBufVideo* m_Line;
};

TEST_F(LineFixture, ActionsReportTheirCodesAndSetTheirEvents)
{
    ASSERT_EQ(m_Line->m_pDesc->m_Width, 720);
    KvMxWss wss;
    wss.m_Type = 1;
    wss.m_Bits = 0x2A5;
    wss.m_NumBits = 14;
    KvMxWss back;
    // The actions keep pointers to these records and read or write them when they run, so the
    // records must outlive the actions, and changing wss later affects the next run.
    auto* enc = new MxActionWssEnc(&wss);
    auto* dec = new MxActionWssDec(&back);
    enc->SetBuffer(m_Line);
    dec->SetBuffer(m_Line);
    EXPECT_EQ(enc->Execute(Frame(), true), KVAPI_OK);
    EXPECT_EQ(enc->m_Result, KVAPI_OK);
    // The encoder also writes the second plane, setting it to the neutral chroma value 0x80.
    EXPECT_EQ(m_Line->m_pDesc->m_Planes[1].m_pBuf[5], 0x80);
    EXPECT_EQ(dec->Execute(Frame(), true), KVAPI_OK);
    EXPECT_EQ(back.m_Bits, 0x2A5);
    wss.m_Type = 2;
    enc->Reset();
    enc->Execute(Frame(), true);
    EXPECT_EQ(enc->m_Result, KVAPI_E_NOT_SUPPORTED);
    // The event is set after a failed run too, so a waiting thread is woken and has to look at
    // m_Result.
    EXPECT_EQ(enc->m_pDone->WaitTimeout(0), KVAPI_OK);
    // The line still holds a good word; the false flag alone causes the error.
    dec->Execute(Frame(), false);
    EXPECT_EQ(dec->m_Result, KVAPI_E_INVALID_BUF);

    KvMxLine21 caption;
    caption.m_Data[0] = 0x94;
    caption.m_Data[1] = 0x2C;
    caption.m_Valid = true;
    KvMxLine21 got;
    auto* l21e = new MxActionLine21Enc(&caption);
    auto* l21d = new MxActionLine21Dec(&got);
    l21e->SetBuffer(m_Line);
    l21d->SetBuffer(m_Line);
    l21e->Execute(Frame(), true);
    EXPECT_FALSE(caption.m_Valid);  // sent once
    l21d->Execute(Frame(), true);
    EXPECT_TRUE(got.m_Valid);
    EXPECT_EQ(got.m_Data[1], 0x2C);
    // The next frame sends the run-in only.
    got = KvMxLine21();
    l21e->Execute(Frame(), true);
    l21d->Execute(Frame(), true);
    EXPECT_FALSE(got.m_Valid);

    // A target that is not a video buffer.
    auto* audio = new MxDataBufAudio;
    l21d->SetBuffer(audio);
    // The action holds its own reference after SetBuffer, so the test can drop the one from
    // creation at once.
    MxReleaseRef(audio);
    l21d->Execute(Frame(), true);
    EXPECT_EQ(l21d->m_Result, KVAPI_E_INVALID_BUF);
    // The list type is spelled out because the four pointers have different classes and no common
    // type could be deduced.
    for (MxAction* a : std::initializer_list<MxAction*>{enc, dec, l21e, l21d})
        a->Release();
}

TEST(MxWssDecodeAction, OtherStandardsAreNotSupported)
{
    HeldRowConfig config(KvMxRowConfig(), MxVidStdPropsSdi(KvVideoStandard{KVAPI_VIDSTD_525I59_94, 0}, -1));
    Hlm1_0::MxFrameDesc desc;
    desc.m_Rows.push_back({config.m_P, 0});
    desc.m_VidStd = KvVideoStandard{KVAPI_VIDSTD_525I59_94, 0};
    Hlm1_0::MxFrameCollection c(nullptr, 0, desc, nullptr);
    KvMxWss wss;
    auto* dec = new MxActionWssDec(&wss);
    // The buffer is never configured, yet the expected code is about the standard: the 525-line
    // frame is refused before the missing memory counts.
    auto* buf = new MxDataBufVideo(1, nullptr, -1);
    dec->SetBuffer(buf);
    MxReleaseRef(buf);
    EXPECT_EQ(dec->Execute(*c.m_Frames[0], true), KVAPI_OK);
    EXPECT_EQ(dec->m_Result, KVAPI_E_NOT_SUPPORTED);
    dec->Release();
}

} // namespace
} // namespace Kvapi::Test
