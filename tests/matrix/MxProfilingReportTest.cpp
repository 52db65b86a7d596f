/*
 * Pins the text of the profiling report down to single columns. Profiles are filled with samples
 * or set figures and reached through a view that holds pointers to them; the row formatter turns
 * one row or the phases into table lines, and the full report puts rules, a configuration line and
 * titles around them. The duration and centring helpers are checked alone, at their limits. The
 * last case formats one view on several threads and compares the printed report with the returned
 * one.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "Matrix/MxProfilingReport.h"

using namespace Kvapi;
using namespace Kvapi::Hlm1_0;

namespace {

// getline drops line ends and yields nothing after a final one, so an empty last entry means that
// the text closes with a blank line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Binary mode keeps line ends as stored. A file that can't be opened reads as empty text, so the
// comparison with a report fails.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Profiles of one row with an input of two DMA channels, an output row and one output of
// one channel, and of eight phases.
struct Engine
{
    MxProfile inDma, decode, encode, outDma;
    MxProfile inChannels[2], outChannel;
    MxProfile phases[8];

    // The view points into this object, so the Engine must outlive it. All eight phases are listed
    // whatever numPhases says; the report goes by the number, so 2 gives two phase lines.
    MxProfilingView View(int numPhases, int delay)
    {
        MxProfilingView view;
        view.m_RowsInUse = 1;
        view.m_NumPhases = numPhases;
        view.m_Delay = delay;
        MxProfilingView::Row row;
        row.m_Input = MxProfilingView::Input{&inDma, {&inChannels[0], &inChannels[1]}, &decode};
        row.m_Encode = &encode;
        row.m_Outputs.push_back({&outDma, {&outChannel}});
        view.m_Rows.push_back(row);
        for (MxProfile& p : phases)
            view.m_Phases.push_back(&p);
        return view;
    }
};

} // namespace

TEST(MxProfilingReportTest, ReportOfAnIdleConfiguration)
{
    Engine engine;
    const std::string report = FormatProfilingInfo(engine.View(2, 3));
    EXPECT_EQ(report, ReadFile(KV_TEST_DATA_DIR "/matrix/engine_profiling_empty.txt"));

    const std::vector<std::string> lines = Lines(report);
    // Six lines through the blank after the configuration, one of titles, seven for the row and
    // its channels, a blank, two phases, a blank, the rule and a last blank: 6 + 1 + 7 + 1 + 2 + 1
    // + 1 + 1 = 20.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[4], "== Config: #rows=1, #phases=2, delay=3");
    // The rule, the titles and every table line are 99 columns wide.
    for (const size_t i : {1, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 18})
        EXPECT_EQ(lines[i].size(), 99u) << lines[i];
    for (const size_t i : {0, 5, 14, 17, 19})
        EXPECT_EQ(lines[i], "") << i;
}

TEST(MxProfilingReportTest, LaterFramesOnASecondLine)
{
    MxProfile p;
    // 100 samples of 1.5 ms make 0.15 s, and 150 of 2.5 ms make 0.375 s, printed as 0.38.
    for (int i = 0; i < 250; i++)
        p.AddSample(i < 100 ? 1500 : 2500);
    MxProfilingView view;
    view.m_RowsInUse = 1;
    view.m_Rows.resize(1);
    view.m_Rows[0].m_Encode = &p;
    std::string out;
    FormatProfilingRow(view, 0, out);
    const std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "  1    ENCODE     1.50                1.50                1.50        "
                        "       0.15s       1..100    ");
    EXPECT_EQ(lines[1], "                  2.50                2.50                2.50        "
                        "       0.38s      101..250   ");
}

TEST(MxProfilingReportTest, IdleTimeInBrackets)
{
    MxProfile p;
    p.m_HasIdle = true;  // as a frame with idle time leaves it
    p.m_Stats[0].m_Total = 24000;
    p.m_Stats[0].m_Max = 14000;
    p.m_Stats[0].m_Min = 10000;
    p.m_Stats[0].m_Count = 2;
    p.m_Stats[2].m_Total = 14000;
    p.m_Stats[2].m_Max = 8000;
    p.m_Stats[2].m_Min = 6000;
    p.m_Stats[2].m_Count = 2;
    MxProfilingView view;
    view.m_NumPhases = 1;
    view.m_Phases = {&p};
    std::string out;
    FormatProfilingRow(view, -1, out);
    // Busy time stands first, elapsed time in brackets: 14000 / 2 us = 7.00 ms and 24000 / 2 us =
    // 12.00 ms. The total is the busy 14 ms; elapsed time would print 0.02s.
    EXPECT_EQ(out, "  -    PHASE-0    7.00    (12.00)     8.00    (14.00)     6.00    (10.00)  "
                   "  0.01s        1..2     \n");
}

TEST(MxProfilingReportTest, RowsWithoutInputsOrOutputs)
{
    Engine engine;
    MxProfilingView view = engine.View(0, -1);
    view.m_RowsInUse = 3;
    view.m_Rows.resize(3);
    view.m_Rows[1].m_Outputs.push_back({&engine.outDma, {}});
    // Row 3 has neither: only the blank line after it.
    const std::vector<std::string> lines = Lines(FormatProfilingInfo(view));
    std::vector<std::string> steps;
    for (const std::string& line : lines)
        if (line.size() == 99 && line[0] == ' ')
            steps.push_back(line.substr(0, 15));
    EXPECT_EQ(steps, (std::vector<std::string>{
                         " row    phase  ",
                         "  1    IN-DMA  ", "       - DMA   ", "       - DMA   ",
                         "  1    DECODE  ", "  1    ENCODE  ", "  1    OUT-DMA ",
                         "       - DMA   ", "  2    OUT-DMA ",
                     }));
    EXPECT_EQ(lines[4], "== Config: #rows=3, #phases=0, delay=-1");
    EXPECT_EQ(lines.size(), 21u) << "three rows, each closed by a blank line, and no phases";
}

TEST(MxProfilingReportTest, DurationsAtEachBoundary)
{
    // Each limit still belongs to the format below it: 500.0 stays in milliseconds, 500.5 turns to
    // seconds. Forcing gives seconds even under 500 ms and changes nothing at 2500.
    const struct
    {
        bool force;
        double ms;
        const char* text;
    } cases[] = {
        {false, 0.25, "0.25"},      {false, 500.0, "500.00"},    {false, 500.5, "0.50s"},
        {false, 750.0, "0.75s"},    {false, 2000.0, "2.00s"},    {false, 2000.5, "2.0s"},
        {false, 2500.0, "2.5s"},    {false, 60000.0, "60.0s"},   {false, 60000.5, "60s"},
        {false, 61000.0, "61s"},    {false, 300000.0, "300s"},   {false, 300000.5, "5.0min"},
        {false, 330000.0, "5.5min"}, {true, 250.0, "0.25s"},     {true, 0.0, "0.00s"},
        {true, 2500.0, "2.5s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDuration(c.force, c.ms), c.text) << c.ms << (c.force ? " forced" : "");
}

TEST(MxProfilingReportTest, CentredCells)
{
    char cell[64];
    EXPECT_STREQ(FormatCentred(5, cell, sizeof cell, "%s", "row"), " row ");
    // Five blanks to share: three go left and two right.
    EXPECT_STREQ(FormatCentred(10, cell, sizeof cell, "%s", "phase"), "   phase  ");
    EXPECT_STREQ(FormatCentred(9, cell, sizeof cell, "%s", "12.345678"), "12.345678");
    EXPECT_STREQ(FormatCentred(5, cell, sizeof cell, "%s", "longer text"), "longer text");
    EXPECT_STREQ(FormatCentred(3, cell, sizeof cell, "%s", ""), "   ");
    EXPECT_STREQ(FormatCentred(9, cell, sizeof cell, "%s", "12.34567"), " 12.34567")
        << "one short of the width: the blank goes left";
    // The whole cell would be two blanks, the 7 and a blank; three bytes hold two characters and
    // the terminator.
    EXPECT_STREQ(FormatCentred(4, cell, 3, "%d", 7), "  ") << "cut to the output's size";
}

TEST(MxProfilingReportTest, ReportsRunAtOnce)
{
    Engine engine;
    for (int i = 0; i < 150; i++)
        engine.phases[1].AddSample(uint64_t(1000 + i));
    const MxProfilingView view = engine.View(2, 3);
    const std::string want = FormatProfilingInfo(view);
    std::vector<std::thread> threads;
    // All threads add to this one counter, read only after the joins: 4 threads times 20 equal
    // reports give 80.
    std::atomic<int> same{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; i++)
                same += FormatProfilingInfo(view) == want;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(same.load(), 80);
    testing::internal::CaptureStdout();
    EXPECT_EQ(PrintProfilingInfo(view), KVAPI_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
}
