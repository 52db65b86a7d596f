// SD vertical-interval waveforms: video index bits in chroma, VITC edges and lead-in,
// teletext levels, and the VANC line choice of the SD builder.
#include <gtest/gtest.h>

#include <vector>

#include "../matrix_public/MatrixFrameFixture.h"
#include "KvMxVideoProps.h"
#include "KvapiVidStd.h"
#include "Matrix/MxAncBuilder.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxRowConfig.h"
#include "VidStd/MxVidStdPropsSdi.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

// Words alternate chroma and luma, so luma sample k sits at word 2k + 1. Both from and n count
// luma samples, not words.
std::vector<int> Luma(const std::vector<uint16_t>& words, size_t from, size_t n)
{
    std::vector<int> out;
    for (size_t k = 0; k < n; k++)
        out.push_back(words[2 * (from + k) + 1]);
    return out;
}

TEST(MxAncVbiTest, WaveformsOfTheThreeKinds)
{
    const MxFramePropsSdi props(KvVideoStandard{KVAPI_VIDSTD_625I50, 0});
    MxSdAncBuilder b(props);

    // 720 chroma and 720 luma words. The 0xFFFF fill is no value the checks accept, so any word a
    // writer skips is noticed.
    std::vector<uint16_t> line(1440, 0xFFFF);
    uint16_t* cur = line.data();
    KvMxVidIndex vi;
    std::fill(std::begin(vi.m_Data), std::end(vi.m_Data), uint8_t(0x01));
    b.WriteVideoIndexLine(cur, line.data() + 1440, vi);
    EXPECT_EQ(cur - line.data(), 1440);
    for (int i = 0; i < 720; i++) {
        // Each chroma sample carries one bit, lowest first: 0x204 for a set bit, 0x200 for a clear
        // one. With every byte 0x01, only each eighth sample is raised. Luma stays at 0x040.
        ASSERT_EQ(line[size_t(2 * i)], i % 8 == 0 ? 0x204 : 0x200) << i;
        ASSERT_EQ(line[size_t(2 * i + 1)], 0x040);
    }
    cur = line.data();
    // One word short of a full line: the cursor must stay put, since callers tell from it how much
    // was written.
    b.WriteVideoIndexLine(cur, line.data() + 1439, vi);  // no room: nothing
    EXPECT_EQ(cur, line.data());

    TestFrameCollection collection;
    TestFrame frame(&collection, 0, KvVideoStandard{KVAPI_VIDSTD_625I50, 0}, -1);
    MxAncBuildState s;
    s.m_pFrame = &frame;
    KvMxVitc vitc;
    KvMxTimecode tc;
    tc.m_Hours = 10;
    tc.m_Minutes = 20;
    tc.m_Seconds = 30;
    tc.m_Frames = 12;
    ASSERT_EQ(vitc.SetTimecode(tc), KVAPI_OK);
    std::fill(line.begin(), line.end(), 0xFFFF);
    cur = line.data();
    ASSERT_EQ(b.WriteVitcLine(s, cur, line.data() + 1440, vitc), KVAPI_OK);
    EXPECT_EQ(cur - line.data(), 1440);
    EXPECT_EQ(Luma(line, 0, 25), std::vector<int>(25, 0x040));
    EXPECT_EQ(Luma(line, 25, 1), std::vector<int>{0x0A8});
    // The first sync bit starts at sample 26 and rises over several samples to the high level
    // 0x300, then falls towards 0x040. The edge already begins at sample 25 and is still falling
    // at sample 34.
    EXPECT_EQ(Luma(line, 26, 8), (std::vector<int>{0x1A0, 0x298, 0x300, 0x300, 0x300, 0x300, 0x300, 0x250}));
    EXPECT_EQ(Luma(line, 34, 1), std::vector<int>{0x0F0});
    for (size_t k = 0; k < 720; k++)
        ASSERT_EQ(line[2 * k], 0x200) << k;
    EXPECT_EQ(Luma(line, 703, 17), std::vector<int>(17, 0x040));
    // Read back at the middle of every bit: sync pairs, then the bytes the time code gives.
    std::vector<uint8_t> bytes(9, 0);
    for (int i = 0; i < 90; i++) {
        // Two bits span 15 samples, so odd bits start 8 after their pair, and 3 more reaches the
        // flat part. Bit 3 gives 26 + 15 + 8 + 3 = sample 52, which is word 105.
        const int level = line[size_t(2 * (26 + 15 * (i / 2) + (i % 2 ? 8 : 0) + 3) + 1)];
        ASSERT_TRUE(level == 0x040 || level == 0x300) << i;
        const int bit = level == 0x300 ? 1 : 0;
        // Each group of ten bits opens with the sync pair 1, 0, followed by eight data bits,
        // lowest first. Bit 12 is thus bit 0 of byte 1.
        if (i % 10 < 2)
            ASSERT_EQ(bit, i % 10 == 0 ? 1 : 0) << i;
        else
            bytes[size_t(i / 10)] |= uint8_t(bit << (i % 10 - 2));
    }
    KvMxTimecode back;
    ASSERT_EQ(back.FromVitc(bytes, false), KVAPI_OK);
    EXPECT_EQ(back.m_Hours, 10);
    EXPECT_EQ(back.m_Minutes, 20);
    EXPECT_EQ(back.m_Seconds, 30);
    EXPECT_EQ(back.m_Frames, 12);
    // Never given a time code, so the writer must refuse it with an error rather than emit a
    // waveform.
    KvMxVitc invalid;
    cur = line.data();
    EXPECT_EQ(b.WriteVitcLine(s, cur, line.data() + 1440, invalid), KVAPI_E_INVALID);

    // Teletext of zero bytes settles at 70 after the framing code.
    frame.m_TeletextLines.push_back(MxTeletextLine{7, {}});
    s.m_pTeletext = &frame.m_TeletextLines;
    s.m_Line = 7;
    std::fill(line.begin(), line.end(), 0xFFFF);
    cur = line.data();
    ASSERT_EQ(b.WriteTeletextLine(cur, line.data() + 1440, s), KVAPI_OK);
    EXPECT_EQ(cur - line.data(), 1440);
    EXPECT_EQ(Luma(line, 0, 6), (std::vector<int>{64, 146, 620, 620, 76, 160}));
    EXPECT_EQ(Luma(line, 100, 620), std::vector<int>(620, 0x046));
    // A line without a teletext entry is not an error: the call succeeds and leaves the cursor
    // unmoved.
    s.m_Line = 8;
    cur = line.data();
    ASSERT_EQ(b.WriteTeletextLine(cur, line.data() + 1440, s), KVAPI_OK);
    EXPECT_EQ(cur, line.data());
}

TEST(MxAncVbiTest, EngineFramesChooseWaveformLinesFromTheRow)
{
    TestFrameCollection collection;
    TestFrame frame(&collection, 0, KvVideoStandard{KVAPI_VIDSTD_625I50, 0}, -1);
    KvMxRowConfig c;
    c.m_Aux.m_Enable = true;
    c.m_Aux.m_VidIndex.m_Mode = 0;
    c.m_Aux.m_VidIndex.m_Line1 = 10;
    c.m_Aux.m_Vitc.m_Mode = 1;
    c.m_Aux.m_Teletext.m_Mode = 0;
    frame.m_pRowConfig = new MxRowConfig(c);  // the frame's reference
    frame.m_VidIndex1.m_Valid = true;
    frame.m_VidIndex1.m_Data[0] = 0x02;
    KvMxTimecode tc;
    tc.m_Hours = 1;
    tc.m_Minutes = 2;
    tc.m_Seconds = 3;
    tc.m_Frames = 4;
    ASSERT_EQ(frame.m_Vitc2.SetTimecode(tc), KVAPI_OK);
    frame.m_Vitc2.m_Line = 13;
    // Handed to the build state by address, so it has to outlive Build.
    std::vector<MxTeletextLine> teletext{MxTeletextLine{14, {}}};

    MxDataBufAnc* buf = new MxDataBufAnc();
    ASSERT_EQ(buf->ConfigureVanc(KvMxVancProps(UYVY422_16B, 720, 6, 10), -1), KVAPI_OK);
    ASSERT_EQ(buf->AllocFromFrame(frame), KVAPI_OK);
    MxAncBuildState s;
    ASSERT_EQ(s.BeginFrame(frame, buf, nullptr, nullptr, nullptr, &teletext), KVAPI_OK);
    const auto b = MxAncBuilder::Create(frame.m_Props.GetFrameProps());
    ASSERT_EQ(b->Build(s), KVAPI_OK);
    const uint16_t* w = reinterpret_cast<const uint16_t*>(buf->m_Planes[0].m_pData);
    // Data byte 0x02 has bit 1 set, which lands on chroma sample 1, word 2.
    EXPECT_EQ(w[2], 0x204);             // line 10: video index from the row's line
    // Word 53 is luma sample 26, where the first VITC sync bit starts with 0x1A0.
    EXPECT_EQ(w[3 * 1440 + 53], 0x1A0); // line 13: VITC from the frame's record line
    EXPECT_EQ(w[4 * 1440 + 5], 620);    // line 14: teletext
    EXPECT_EQ(w[1440], 0x200);          // line 11: blanking
    EXPECT_EQ(w[1441], 0x040);
    // The plane pointer w belongs to this buffer, so the release comes after the last read.
    buf->Release();
}

} // namespace
