// The transfer-parameter records: defaults, Init, heap copies of their own kind and the
// ANC-to-ANC2 conversion.
#include <gtest/gtest.h>

#include <memory>

#include "KvFrameBufTrPars.h"

using namespace Kvapi;

namespace {

// Fills transfer-parameter records through their constructors and Init, and checks that the values
// survive copying by Clone and conversion from one ANC record type to the other. Constructors take
// the settings of their own kind, while Init sets the frame, buffer, size, format and line range
// common to the kinds. Clone is called through each type and returns a base pointer the caller
// owns, so the tests recover the concrete type with dynamic_cast.
TEST(KvFrameBufTrParsTest, DefaultsInitAndClones)
{
    KvFrameBufTrParsVideo video(2, 3, 64, 4);
    // Until Init runs, -1 marks the frame and line range as unset, and the buffer is null with
    // size 0.
    EXPECT_EQ(video.m_Frame, -1);
    EXPECT_EQ(video.m_Buffer, nullptr);
    EXPECT_EQ(video.m_BufSize, 0);
    EXPECT_EQ(video.m_StartLine, -1);
    EXPECT_EQ(video.m_NumLines, -1);
    EXPECT_EQ(video.m_Kind, KvFrameBufTrPars::kVideo);
    alignas(32) uint8_t buf[64];
    // The arguments are frame, buffer, size, data format, first line and line count, and 0 is
    // returned on success.
    EXPECT_EQ(video.Init(77, buf, 64, 256, 5, 9), 0);

    std::unique_ptr<KvFrameBufTrPars> copy(video.Clone());
    auto* v = dynamic_cast<KvFrameBufTrParsVideo*>(copy.get());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->m_Frame, 77);
    // The copy refers to the same memory, so the buffer must outlive both records.
    EXPECT_EQ(v->m_Buffer, buf);
    EXPECT_EQ(v->m_BufSize, 64);
    EXPECT_EQ(v->m_StartLine, 5);
    EXPECT_EQ(v->m_NumLines, 9);
    EXPECT_EQ(v->m_DataFormat, 256);
    EXPECT_EQ(v->m_Field, 2);
    EXPECT_EQ(v->m_Scaling, 3);
    EXPECT_EQ(v->m_Stride, 64);
    EXPECT_EQ(v->m_VideoOption, 4);

    // Clone also works on a record that never went through Init.
    KvFrameBufTrParsRaw raw(0, -1);
    std::unique_ptr<KvFrameBufTrPars> rawCopy(raw.Clone());
    EXPECT_EQ(rawCopy->m_Kind, KvFrameBufTrPars::kRaw);
    ASSERT_NE(dynamic_cast<KvFrameBufTrParsRaw*>(rawCopy.get()), nullptr);
}

TEST(KvFrameBufTrParsTest, AncToAnc2KeepsAreaAndModeWithFlagZero)
{
    KvFrameBufTrParsAnc anc(4, 3);
    alignas(32) uint8_t buf[32];
    anc.Init(12, buf, 32, 128, 7, 2);
    // The conversion takes over the Init values as well as the area and mode. What only the second
    // type has, its flags and second buffer, starts at zero.
    KvFrameBufTrParsAnc2 anc2(anc);
    EXPECT_EQ(anc2.m_Kind, KvFrameBufTrPars::kAnc2);
    EXPECT_EQ(anc2.m_Frame, 12);
    EXPECT_EQ(anc2.m_Buffer, buf);
    EXPECT_EQ(anc2.m_BufSize, 32);
    EXPECT_EQ(anc2.m_StartLine, 7);
    EXPECT_EQ(anc2.m_NumLines, 2);
    EXPECT_EQ(anc2.m_DataFormat, 128);
    EXPECT_EQ(anc2.m_AncArea, 4);
    EXPECT_EQ(anc2.m_AncMode, 3);
    EXPECT_EQ(anc2.m_Flag, 0);
    EXPECT_EQ(anc2.m_Flag2, 0);
    EXPECT_EQ(anc2.m_BufSize2, 0);
    EXPECT_EQ(anc2.m_Buffer2, nullptr);
    // The source is a temporary that is gone after this statement, so the clone has to stand on
    // its own.
    std::unique_ptr<KvFrameBufTrPars> copy(KvFrameBufTrParsAnc2(2, 1, 1).Clone());
    auto* c = dynamic_cast<KvFrameBufTrParsAnc2*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->m_Flag, 1);
    EXPECT_EQ(c->m_AncArea, 2);
}

} // namespace
