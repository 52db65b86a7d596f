// The memoryless profiling report: one input row, one output row and two phases, before
// and after frames.
#include <gtest/gtest.h>

#include <sstream>

#include "Matrix/MxProcessMemlessReport.h"
#include "Matrix/MxRowConfig.h"
#include "ScriptedStages.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

// Builds the profiling report as text and compares it whole, so a change of spacing or rounding
// fails the test as surely as a wrong figure. A scripted process with one row, used for input and
// output, is started and stopped without frames to fix its configuration, and the first report
// shows empty statistics. The test then writes samples straight into the profiles of the stages
// and phases, which stay reachable after the stop, and formats again. Samples are in microseconds
// and the table in milliseconds, apart from the totals in seconds.
void ReportCallback(KvMxData*, void*) {}

} // namespace

TEST_F(MemlessProcessTest, ProfilingReport)
{
    ScriptedProcess p;
    KvMxRowConfig config;
    config.m_Enable = true;
    ASSERT_EQ(p.AttachRowToInput(0, Port()), KVAPI_OK);
    ASSERT_EQ(p.AttachRowToOutput(0, Port(), 0), KVAPI_OK);
    ASSERT_EQ(p.SetRowConfig(0, config), KVAPI_OK);
    ASSERT_EQ(p.AddCallback(ReportCallback, nullptr), KVAPI_OK);
    ASSERT_EQ(p.SetNumPhases(2), KVAPI_OK);
    // No delay is set, so the delay=5 in the expected head is the one the process chose by itself.
    ASSERT_EQ(p.Start(), KVAPI_OK);
    ASSERT_EQ(p.Stop(), KVAPI_OK);

    const std::string rule(108, '=');
    const std::string head = "\n" + rule + "\n" +
                             "== Profiling Info. NOTE: time unit is ms, unless specified otherwise\n"
                             "==\n"
                             "== Configuration: #rows=1, #phases=2, delay=5\n"
                             "\n"
                             " row    phase     avg     (+idle)     max     (+idle)     min     (+idle)     tot       #frames       #buf  \n";
    // Without samples the frame range reads 1..0, and averages, extremes and buffers print as
    // zero. Row 0 appears as row 1, while the phases keep counting from 0.
    const std::string before = head +
        "  1    PREPROC    0.00                0.00                0.00               0.00s        1..0        0.0   \n"
        "  1   POSTPROC    0.00                0.00                0.00               0.00s        1..0        0.0   \n"
        "\n"
        "  -    PHASE-0    0.00                0.00                0.00               0.00s        1..0        0.0   \n"
        "  -    PHASE-1    0.00                0.00                0.00               0.00s        1..0        0.0   \n"
        "\n" + rule + "\n\n";
    EXPECT_EQ(FormatMemlessProfilingInfo(p), before);

    // Three samples of 10000 give an average of 10.00 ms, a total of 0.03 s and the range 1..3.
    for (int k = 0; k < 3; k++)
        p.m_Inputs[0]->m_Profile.AddSample(10000);
    p.m_Outputs[0]->m_Profile.AddSample(50000);
    p.m_Outputs[0]->m_Profile.AddSample(70000);
    // Phase 0 waited for 5 ms of its 8 ms.
    MxProfile& phase0 = p.m_PhaseProfiles[0];
    // With the idle flag set, the report prints the second set of figures in brackets: m_Stats[2]
    // gives the 3.00 and m_Stats[0] the (8.00).
    phase0.m_HasIdle = true;
    phase0.m_Stats[0].m_Total = phase0.m_Stats[0].m_Max = phase0.m_Stats[0].m_Min = 8000;
    phase0.m_Stats[0].m_Count = 1;
    phase0.m_Stats[0].m_MaxBacklog = 100000;
    phase0.m_Stats[2].m_Total = phase0.m_Stats[2].m_Max = phase0.m_Stats[2].m_Min = 3000;
    phase0.m_Stats[2].m_Count = 1;
    // The 101st sample opens a second line: the first covers frames 1..100 at 1.00 ms, the next
    // 101..101 at 2.50 ms.
    for (int k = 0; k < 101; k++)
        p.m_PhaseProfiles[1].AddSample(k < 100 ? 1000 : 2500);
    // A period of zero cannot divide the backlog; the expected #buf stays at 1.0 despite the
    // 80000.
    p.m_PhaseProfiles[1].m_Stats[1].m_Period = 0;
    p.m_PhaseProfiles[1].m_Stats[1].m_MaxBacklog = 80000;

    const std::string after = head +
        "  1    PREPROC   10.00               10.00               10.00               0.03s        1..3        1.0   \n"
        "  1   POSTPROC   60.00               70.00               50.00               0.12s        1..2        1.7   \n"
        "\n"
        "  -    PHASE-0    3.00     (8.00)     3.00     (8.00)     3.00     (8.00)    0.00s        1..1        2.5   \n"
        "  -    PHASE-1    1.00                1.00                1.00               0.10s       1..100       1.0   \n"
        "                  2.50                2.50                2.50               0.00s      101..101      1.0   \n"
        "\n" + rule + "\n\n";
    EXPECT_EQ(FormatMemlessProfilingInfo(p), after);
    // Every table line fills the 108 columns of the rule.
    std::istringstream lines(after.substr(after.find(" row ")));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != '=') {
            EXPECT_EQ(line.size(), 108u) << line;
        }
    }
    EXPECT_EQ(p.PrintProfilingInfo(), KVAPI_OK);
}
