/*
 * Checks the frame geometry that MxFramePropsSdi derives from a video standard code and variant. A
 * table gives the expected numbers for codes 50 to 89, and the other tests cover refused codes,
 * line and field lookups, timing reference words, the sample clock and the audio cadence. Objects
 * are initialised and then queried, so the tests share no mutable state. What a refused or
 * repeated Init leaves behind is checked as well.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VidStd/MxFramePropsSdi.h"

using namespace Kvapi;

namespace {

// One expected geometry. The period is the frame time in nanoseconds, rounded up: 1001/60000 s is
// 16683333.3 ns, hence 16683334. Horizontal sizes count luma and chroma symbols together, so a
// 1920-pixel line holds 3840 video symbols; of 5280 per line, 1416 are ancillary space and 24
// remain for EAV and SAV.
struct Row
{
    int code;
    int num, den;
    uint32_t period;
    int hanc, perLine, fields, activeLines;
};

// The geometry every code must come out with.
const Row kRows[] = {
    {50, 50, 1, 20000000, 1416, 5280, 1, 1080},    {51, 50, 1, 20000000, 1416, 5280, 1, 1080},
    {52, 60000, 1001, 16683334, 536, 4400, 1, 1080}, {53, 60000, 1001, 16683334, 536, 4400, 1, 1080},
    {54, 60, 1, 16666667, 536, 4400, 1, 1080},     {55, 60, 1, 16666667, 536, 4400, 1, 1080},
    {56, 50, 1, 20000000, 1416, 5280, 1, 1080},    {57, 50, 1, 20000000, 1416, 5280, 1, 1080},
    {58, 60000, 1001, 16683334, 536, 4400, 1, 1080}, {59, 60000, 1001, 16683334, 536, 4400, 1, 1080},
    {60, 60, 1, 16666667, 536, 4400, 1, 1080},     {61, 60, 1, 16666667, 536, 4400, 1, 1080},
    {62, 24000, 1001, 41708334, 1636, 5500, 1, 1080}, {63, 24, 1, 41666667, 1636, 5500, 1, 1080},
    {64, 25, 1, 40000000, 1416, 5280, 1, 1080},    {65, 30000, 1001, 33366667, 536, 4400, 1, 1080},
    {66, 30, 1, 33333334, 536, 4400, 1, 1080},     {67, 25, 1, 40000000, 1416, 5280, 2, 1080},
    {68, 30000, 1001, 33366667, 536, 4400, 2, 1080}, {69, 30, 1, 33333334, 536, 4400, 2, 1080},
    {70, 24000, 1001, 41708334, 1636, 5500, 1, 1080}, {71, 24, 1, 41666667, 1636, 5500, 1, 1080},
    {72, 25, 1, 40000000, 1416, 5280, 1, 1080},    {73, 30000, 1001, 33366667, 536, 4400, 1, 1080},
    {74, 30, 1, 33333334, 536, 4400, 1, 1080},     {75, 24000, 1001, 41708334, 1636, 5500, 2, 1080},
    {76, 24, 1, 41666667, 1636, 5500, 2, 1080},    {77, 25, 1, 40000000, 1416, 5280, 2, 1080},
    {78, 30000, 1001, 33366667, 536, 4400, 2, 1080}, {79, 30, 1, 33333334, 536, 4400, 2, 1080},
    {80, 24000, 1001, 41708334, 5666, 8250, 1, 720}, {81, 24, 1, 41666667, 5666, 8250, 1, 720},
    {82, 25, 1, 40000000, 5336, 7920, 1, 720},     {83, 30000, 1001, 33366667, 4016, 6600, 1, 720},
    {84, 30, 1, 33333334, 4016, 6600, 1, 720},     {85, 50, 1, 20000000, 1376, 3960, 1, 720},
    {86, 60000, 1001, 16683334, 716, 3300, 1, 720}, {87, 60, 1, 16666667, 716, 3300, 1, 720},
    {88, 30000, 1001, 33366667, 268, 1716, 2, 487}, {89, 25, 1, 40000000, 280, 1728, 2, 576},
};

// Flattens the cadence to its sample counts in frame order, so that comparing with a literal also
// catches a wrong sequence length.
std::vector<int> Cadence(const MxFramePropsSdi& g)
{
    std::vector<int> samples;
    for (const MxAudioCadenceEntry& e : g.GetAudioCadence())
        samples.push_back(e.m_NumSamples);
    return samples;
}

} // namespace

TEST(MxFramePropsSdiTest, GeometryOfEveryCode)
{
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.code);
        const MxFramePropsSdi g({r.code, 0});
        ASSERT_TRUE(g.IsValid());
        EXPECT_EQ(g.GetFrameRateNum(), r.num);
        EXPECT_EQ(g.GetFrameRateDen(), r.den);
        EXPECT_EQ(g.GetFramePeriod(), r.period);
        EXPECT_EQ(g.GetNumSymsHanc(false), r.hanc);
        EXPECT_EQ(g.GetNumSymsPerLine(), r.perLine);
        EXPECT_EQ(int(g.GetFields().size()), r.fields);
        EXPECT_EQ(g.GetNumVideoLines(3), r.activeLines);
        EXPECT_EQ(g.IsInterlaced(), r.fields == 2);
        // Segmented codes 75 to 79 have two fields too, so IsInterlaced is true for them and only
        // IsPsf separates them from codes 67 to 69.
        EXPECT_EQ(g.IsPsf(), r.code >= 75 && r.code <= 79);
        EXPECT_EQ(g.IsFractionalRate(), r.den == 1001);
        EXPECT_EQ(g.IsHd(), r.code <= 87);
        EXPECT_EQ(g.IsSd(), r.code >= 88);
        EXPECT_EQ(g.Is3g(), r.code >= 56 && r.code <= 61);
        EXPECT_EQ(g.Is3gLevelB(), r.code == 57 || r.code == 59 || r.code == 61);
        EXPECT_EQ(g.GetNumSymsPerFrame(), g.CountLines() * r.perLine);
        // Codes 50 to 55 get the wide audio of the 3G codes although Is3g is false for them.
        const bool wideAudio = (r.code >= 50 && r.code <= 61);
        EXPECT_EQ(g.GetNumAudioGroups(), wideAudio ? 8 : 4);
        EXPECT_EQ(g.GetNumAudioChannels(), wideAudio ? 32 : 16);
    }
}

TEST(MxFramePropsSdiTest, RefusesCodesAndVariantsOutsideTheTable)
{
    for (KvVideoStandard vs : {KvVideoStandard{-1, 0}, KvVideoStandard{1000, 0},
                               KvVideoStandard{1001, 0}, KvVideoStandard{1002, 0},
                               KvVideoStandard{56, 1}, KvVideoStandard{88, 2},
                               KvVideoStandard{89, 1}, KvVideoStandard{49, 0}}) {
        // Starting from a valid geometry shows that a refused Init also wipes the previous
        // contents.
        MxFramePropsSdi g({60, 0});
        EXPECT_FALSE(g.Init(vs)) << vs.m_VidStd << "/" << vs.m_Variant;
        EXPECT_FALSE(g.IsValid());
        EXPECT_EQ(g.GetNumLines(), 0);
        EXPECT_EQ(g.GetFirstLine(1), -1);
        EXPECT_EQ(g.GetFieldOfLine(1), -1);
        EXPECT_EQ(g.GetSampleRate(), KvFraction(-1, 1));
    }
}

TEST(MxFramePropsSdiTest, LineVariantsAndFieldQueries)
{
    EXPECT_EQ(MxFramePropsSdi({88, 1}).GetNumVideoLines(3), 512);
    EXPECT_EQ(MxFramePropsSdi({88, 0}).GetNumVideoLines(3), 487);
    EXPECT_EQ(MxFramePropsSdi({89, 2}).GetNumVideoLines(3), 608);
    EXPECT_EQ(MxFramePropsSdi({89, 0}).GetNumVideoLines(3), 576);
    EXPECT_EQ(MxFramePropsSdi({89, 2}).GetFirstVideoLine(2), 320);

    const MxFramePropsSdi i50({67, 0});
    EXPECT_EQ(i50.GetFieldOfLine(563), 1);
    EXPECT_EQ(i50.GetFieldOfLine(564), 2);
    EXPECT_EQ(i50.GetFieldOfLine(1126), -1);
    EXPECT_TRUE(i50.IsSwitchingLine(569));
    EXPECT_TRUE(i50.IsSwitchingLine(7));
    EXPECT_FALSE(i50.IsSwitchingLine(8));
    EXPECT_EQ(i50.GetNumVbiLines(1), 23);
    EXPECT_EQ(i50.GetNumVbiLines(2), 22);
    EXPECT_EQ(i50.GetNumSwitchingLines(), 2);
    EXPECT_TRUE(i50.IsVideoLine(21));
    EXPECT_TRUE(i50.IsVbiLine(561));
    EXPECT_FALSE(i50.IsVbiLine(600));

    const MxFramePropsSdi p60({60, 0});
    EXPECT_EQ(p60.GetFirstLine(2), -1) << "one field only";
    // Line lookups take a field number, so 3 names no field here, while the line counts read 3 as
    // both fields together.
    EXPECT_EQ(p60.GetLastLine(3), -1);
    EXPECT_EQ(p60.GetNumVideoLines(2), 0);

    // A two-field geometry initialised again with a one-field code keeps one field.
    MxFramePropsSdi g({67, 0});
    ASSERT_TRUE(g.Init({60, 0}));
    EXPECT_EQ(g.GetFields().size(), 1u);
    EXPECT_EQ(g.CountLines(), 1125);
}

TEST(MxFramePropsSdiTest, TimingReferenceWords)
{
    const MxFramePropsSdi p60({60, 0});
    EXPECT_EQ(p60.GetXyzWord(1, false), 0x2AC);
    EXPECT_EQ(p60.GetXyzWord(1, true), 0x2D8);
    EXPECT_EQ(p60.GetXyzWord(100, false), 0x200);
    EXPECT_EQ(p60.GetXyzWord(100, true), 0x274);
    const MxFramePropsSdi i50({67, 0});
    EXPECT_EQ(i50.GetXyzWord(600, false), 0x31C);
    EXPECT_EQ(i50.GetXyzWord(600, true), 0x368);
}

TEST(MxFramePropsSdiTest, SampleClockAndAudioCadence)
{
    // The clock counts luma samples, half the symbols: 1125 * 4400 * 60 / 2 = 148500000.
    // Fractional rates stay exact in lowest terms, which for code 58 takes a numerator wider than
    // 32 bits.
    EXPECT_EQ(MxFramePropsSdi({60, 0}).GetSampleRate(), KvFraction(148500000, 1));
    EXPECT_EQ(MxFramePropsSdi({58, 0}).GetSampleRate(), KvFraction(13500000000, 91));
    EXPECT_EQ(MxFramePropsSdi({88, 0}).GetSampleRate(), KvFraction(13500000, 1));
    EXPECT_EQ(MxFramePropsSdi({60, 0}).GetSampleClocksPerAudioSample(), KvFraction(12375, 4));

    // Samples per frame are 48000 divided by the frame rate. At 30000/1001 that is 1601.6, so the
    // counts repeat after five frames and must add up to 8008; at 60000/1001 it is 800.8, adding
    // up to 4004.
    const struct { int code; std::vector<int> samples; } cases[] = {
        {72, {1920}}, {56, {960}}, {74, {1600}}, {60, {800}}, {71, {2000}}, {70, {2002}},
        {73, {1602, 1601, 1602, 1601, 1602}}, {58, {801, 800, 801, 801, 801}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Cadence(MxFramePropsSdi({c.code, 0})), c.samples) << c.code;

    // 625 lines with two switching lines leave 623 to carry 1920 samples.
    EXPECT_EQ(MxFramePropsSdi({89, 0}).GetAudioCadence()[0].m_MaxSamplesPerLine, 4);
    // Level B splits the 1124 lines of 1080p50 between two streams.
    EXPECT_EQ(MxFramePropsSdi({57, 0}).GetAudioCadence()[0].m_MaxSamplesPerLine, 2);
    EXPECT_EQ(MxFramePropsSdi({60, 0}).GetAudioCadence()[0].m_MaxSamplesPerLine, 1);
}
