/*
 * Turns the profiling counters of a process into a fixed-width text table and logs it. The table
 * is built by asking for the lines of each row in turn and then, with row -1, for those of the
 * callback phases. A profile gives one or two lines, and a line is eleven centred cells filled
 * from left to right. Nothing here changes the process or takes a lock.
 */
#include "Matrix/MxProcessMemlessReport.h"

#include <cstdio>

#include "Matrix/MxPostProcess.h"
#include "Matrix/MxPreProcess.h"
#include "Matrix/MxProcess.h"
#include "Matrix/MxProfilingReport.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

constexpr int kMemlessCellSize = 1024;
constexpr int kMemlessColumns = 11;
// The widths add up to 108, the length of the rule above and below the table; change both
// together.
constexpr int kMemlessWidths[kMemlessColumns] = {5, 10, 9, 11, 9, 11, 9, 11, 9, 15, 9};
constexpr int kMemlessRuleLength = 108;

class MemlessReportLine
{
public:
    // Fills the next cell and moves on, so the order of the calls decides the column. A line takes
    // at most kMemlessColumns cells, since m_Next indexes both arrays.
    template <class... Args>
    MemlessReportLine& Cell(const char* format, Args... args)
    {
        FormatCentred(kMemlessWidths[m_Next], m_Cells[m_Next], kMemlessCellSize, format, args...);
        m_Next++;
        return *this;
    }
    MemlessReportLine& Blank() { return Cell("%s", ""); }
    void AppendTo(std::string& out) const
    {
        // Room for eleven full cells, the line feed and the terminating zero.
        char line[kMemlessColumns * kMemlessCellSize + 2];
        std::snprintf(line, sizeof line, "%s%s%s%s%s%s%s%s%s%s%s\n", m_Cells[0], m_Cells[1], m_Cells[2],
                      m_Cells[3], m_Cells[4], m_Cells[5], m_Cells[6], m_Cells[7], m_Cells[8], m_Cells[9],
                      m_Cells[10]);
        out += line;
    }

private:
    // Zeroed, so a cell that was not filled prints as an empty string.
    char m_Cells[kMemlessColumns][kMemlessCellSize] = {};
    int m_Next = 0;
};

double MemlessMs(uint64_t us)
{
    return double(us) / 1000.0;
}

// Whole microseconds, rounded down: a total of 10 over 4 frames gives 2. No frames give 0 instead
// of a division by zero.
uint64_t MemlessAverage(const MxProfile::Stats& s)
{
    return s.m_Count != 0 ? s.m_Total / s.m_Count : 0;
}

uint64_t MemlessMinimum(const MxProfile::Stats& s)
{
    return s.m_Count != 0 ? s.m_Min : 0;
}

// The largest backlog in frame periods: a backlog of 50000 with a period of 20000 gives 2.5.
// Without a period it reports 1.0.
double MemlessBuffered(const MxProfile::Stats& elapsed)
{
    return elapsed.m_Period > 0 ? double(elapsed.m_MaxBacklog) / double(elapsed.m_Period) : 1.0;
}

// Two labels, three value pairs (average, maximum, minimum), the total, the frame range and the
// buffer figure make the eleven cells. A null elapsed means that there are no idle figures.
void MemlessStatsLine(const char* row, const char* step, const MxProfile::Stats& main,
                      const MxProfile::Stats* elapsed, const MxProfile::Stats& buffered, long long first,
                      long long last, std::string& out)
{
    MemlessReportLine line;
    line.Cell("%s", row).Cell("%s", step);
    const uint64_t mainValues[3] = {MemlessAverage(main), main.m_Max, MemlessMinimum(main)};
    for (int i = 0; i < 3; i++) {
        line.Cell("%s", FormatDuration(false, MemlessMs(mainValues[i])).c_str());
        // The blank cell keeps the later values under their titles.
        if (elapsed == nullptr) {
            line.Blank();
            continue;
        }
        const uint64_t idleValues[3] = {MemlessAverage(*elapsed), elapsed->m_Max, MemlessMinimum(*elapsed)};
        line.Cell("(%s)", FormatDuration(false, MemlessMs(idleValues[i])).c_str());
    }
    line.Cell("%s", FormatDuration(true, MemlessMs(main.m_Total)).c_str());
    line.Cell("%lld..%lld", first, last);
    line.Cell("%.1f", MemlessBuffered(buffered));
    line.AppendTo(out);
}

// Slots 0 and 1 hold two successive spans of frames. With idle figures, slots 2 and 3 give the
// main values and 0 and 1 move into the parentheses; the frame counts and backlog come from 0 and
// 1 either way. Counts of 100 and 50 print as 1..100 and 101..150.
void MemlessProfileLines(const char* row, const char* step, const MxProfile& p, std::string& out)
{
    const auto& s = p.m_Stats;
    const long long n = (long long)s[0].m_Count;
    const long long m = (long long)s[1].m_Count;
    MemlessStatsLine(row, step, p.m_HasIdle ? s[2] : s[0], p.m_HasIdle ? &s[0] : nullptr, s[0], 1, n, out);
    if (m != 0)
        MemlessStatsLine("", "", p.m_HasIdle ? s[3] : s[1], p.m_HasIdle ? &s[1] : nullptr, s[1], n + 1, n + m,
                         out);
}

} // namespace

void FormatMemlessProfilingRow(const MxProcess& process, int row, std::string& out)
{
    if (row < 0) {
        char step[32];
        // Stops at kMaxPhases even if m_NumPhases is larger.
        for (int p = 0; p < process.m_NumPhases && p < MxProcess::kMaxPhases; p++) {
            std::snprintf(step, sizeof step, "PHASE-%d", p);
            MemlessProfileLines("-", step, process.m_PhaseProfiles[p], out);
        }
        return;
    }
    if (row >= MxProcess::kMaxRows)
        return;
    // Rows count from 0 in the code and from 1 in the report.
    char label[16];
    std::snprintf(label, sizeof label, "%d", row + 1);
    const MxProcess::RowInfo& info = process.m_Rows[row];
    if (info.m_InputIndex != -1 && process.m_InputStages[info.m_InputIndex] != nullptr)
        MemlessProfileLines(label, "PREPROC", process.m_InputStages[info.m_InputIndex]->m_Profile, out);
    if (info.m_OutputIndex != -1 && process.m_OutputStages[info.m_OutputIndex] != nullptr)
        MemlessProfileLines(label, "POSTPROC", process.m_OutputStages[info.m_OutputIndex]->m_Profile, out);
}

std::string FormatMemlessProfilingInfo(const MxProcess& process)
{
    const std::string rule = std::string(kMemlessRuleLength, '=') + "\n";
    std::string out = "\n" + rule;
    out += "== Profiling Info. NOTE: time unit is ms, unless specified otherwise\n";
    out += "==\n";
    char config[128];
    std::snprintf(config, sizeof config, "== Configuration: #rows=%d, #phases=%d, delay=%d\n", process.m_NumRows,
                  process.m_NumPhases, process.m_Delay);
    out += config;
    out += "\n";
    MemlessReportLine titles;
    for (const char* title :
         {"row", "phase", "avg", "(+idle)", "max", "(+idle)", "min", "(+idle)", "tot", "#frames", "#buf"})
        titles.Cell("%s", title);
    titles.AppendTo(out);
    for (int row = 0; row < process.m_NumRows; row++) {
        FormatMemlessProfilingRow(process, row, out);
        out += "\n";
    }
    FormatMemlessProfilingRow(process, -1, out);
    out += "\n";
    out += rule;
    out += "\n";
    return out;
}

KVAPI_RESULT PrintMemlessProfilingReport(const MxProcess& process)
{
    Xp::Instance().LogText(FormatMemlessProfilingInfo(process).c_str());
    return KVAPI_OK;
}

} // namespace Kvapi
