/*
 * Renders the profiles in a view as a text table of centred cells. FormatProfilingInfo writes the
 * heading, then calls FormatProfilingRow for each row in use and once more for the phases. That
 * function picks the profiles of the steps, and each becomes one or two table lines, built cell by
 * cell in a TableLine and appended to the caller's string. PrintProfilingInfo hands the finished
 * text to Xp.
 */
#include "Matrix/MxProfilingReport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Xp/Xp.h"

namespace Kvapi {

namespace {

constexpr int kTextSize = 1024;

// Column widths, left to right; they add up to the length of the rule.
constexpr int kWidths[10] = {5, 10, 9, 11, 9, 11, 9, 11, 9, 15};
constexpr int kRuleLength = 99;

// One table line: ten cells, each centred in its column.
class TableLine
{
public:
    // Fills the cells from left to right; m_Next picks both the width and the buffer, so a line
    // takes at most ten calls.
    template <class... Args>
    TableLine& Cell(const char* format, Args... args)
    {
        FormatCentred(kWidths[m_Next], m_Cells[m_Next], kTextSize, format, args...);
        m_Next++;
        return *this;
    }
    // Still takes its column, padded with blanks, so the cells after it stay aligned.
    TableLine& Blank() { return Cell("%s", ""); }
    void AppendTo(std::string& out) const
    {
        // Room for ten full cells, the newline and the terminator.
        char line[10 * kTextSize + 2];
        std::snprintf(line, sizeof line, "%s%s%s%s%s%s%s%s%s%s\n", m_Cells[0], m_Cells[1],
                      m_Cells[2], m_Cells[3], m_Cells[4], m_Cells[5], m_Cells[6], m_Cells[7],
                      m_Cells[8], m_Cells[9]);
        out += line;
    }

private:
    char m_Cells[10][kTextSize] = {};
    int m_Next = 0;
};

double Ms(uint64_t us)
{
    return double(us) / 1000.0;
}

// Rounded down; a record without frames gives 0 instead of a division by zero.
uint64_t Average(const MxProfile::Stats& s)
{
    return s.m_Count != 0 ? s.m_Total / s.m_Count : 0;
}

// An unused record still holds UINT64_MAX as its minimum, which would be printed as a huge time.
uint64_t Minimum(const MxProfile::Stats& s)
{
    return s.m_Count != 0 ? s.m_Min : 0;
}

// One line over a main record and, for a profile with idle time, its elapsed record.
void AppendStatsLine(const char* row, const char* step, const MxProfile::Stats& main,
                     const MxProfile::Stats* elapsed, long long first, long long last,
                     std::string& out)
{
    TableLine line;
    line.Cell("%s", row).Cell("%s", step);
    // Same order as the titles: average, maximum, minimum, each followed by its "(+idle)" cell.
    const uint64_t mainValues[3] = {Average(main), main.m_Max, Minimum(main)};
    for (int i = 0; i < 3; i++) {
        line.Cell("%s", FormatDuration(false, Ms(mainValues[i])).c_str());
        if (elapsed == nullptr) {
            line.Blank();
            continue;
        }
        const uint64_t idleValues[3] = {Average(*elapsed), elapsed->m_Max, Minimum(*elapsed)};
        line.Cell("(%s)", FormatDuration(false, Ms(idleValues[i])).c_str());
    }
    line.Cell("%s", FormatDuration(true, Ms(main.m_Total)).c_str());
    line.Cell("%lld..%lld", first, last);
    line.AppendTo(out);
}

// The first 100 frames on one line, the later ones on a second line when there are any.
void AppendProfileLines(const char* row, const char* step, const MxProfile& p,
                        std::string& out)
{
    // With idle time the busy record leads and the elapsed one goes in brackets; otherwise the
    // elapsed record stands alone. After 250 frames the lines cover 1..100 and 101..250.
    const auto& s = p.m_Stats;
    const long long n = (long long)s[0].m_Count;
    const long long m = (long long)s[1].m_Count;
    AppendStatsLine(row, step, p.m_HasIdle ? s[2] : s[0], p.m_HasIdle ? &s[0] : nullptr, 1, n,
                    out);
    if (m != 0)
        AppendStatsLine("", "", p.m_HasIdle ? s[3] : s[1], p.m_HasIdle ? &s[1] : nullptr,
                        n + 1, n + m, out);
}

// A null profile adds no line, so a step that does not exist simply drops out of the table.
void AppendProfileLines(const char* row, const char* step, const MxProfile* p,
                        std::string& out)
{
    if (p != nullptr)
        AppendProfileLines(row, step, *p, out);
}

void AppendChannelLines(const std::vector<const MxProfile*>& channels, std::string& out)
{
    for (const MxProfile* channel : channels)
        AppendProfileLines("", "- DMA  ", channel, out);
}

} // namespace

char* FormatCentred(int width, char* out, size_t outSize, const char* format, ...)
{
    if (out == nullptr || outSize == 0)
        return out;
    char text[kTextSize];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // After a formatting error the buffer's content cannot be relied on, so the cell becomes
    // empty.
    if (n < 0)
        text[0] = '\0';
    const int length = int(std::strlen(text));
    if (length >= width) {
        std::snprintf(out, outSize, "%s", text);
        return out;
    }
    // Half of the spare width, rounded down, goes to the right: "phase" in 10 columns gets 3
    // blanks on the left and 2 on the right.
    const int right = (width - length) / 2;
    const int left = width - length - right;
    // An empty string printed with a width yields that many blanks, and none for width 0.
    std::snprintf(out, outSize, "%*s%s%*s", left, "", text, right, "");
    return out;
}

// Tests run from the longest range down and are strict, so a value on a limit falls to the next
// branch: 300000 ms prints "300s" and 2000 ms "2.00s". Whole seconds are cut, not rounded. 400 ms
// prints "400.00", or "0.40s" with forceSeconds.
std::string FormatDuration(bool forceSeconds, double ms)
{
    char text[64];
    if (ms > 300000.0)
        std::snprintf(text, sizeof text, "%.1fmin", ms / 60000.0);
    else if (ms > 60000.0)
        std::snprintf(text, sizeof text, "%llds", (long long)(ms / 1000.0));
    else if (ms > 2000.0)
        std::snprintf(text, sizeof text, "%.1fs", ms / 1000.0);
    else if (ms > 500.0 || forceSeconds)
        std::snprintf(text, sizeof text, "%.2fs", ms / 1000.0);
    else
        std::snprintf(text, sizeof text, "%.2f", ms);
    return text;
}

namespace Hlm1_0 {

void FormatProfilingRow(const MxProfilingView& view, int row, std::string& out)
{
    if (row < 0) {
        char step[32];
        // Bounded by the phase count and by the list, as the view may hold fewer profiles than
        // phases.
        for (int p = 0; p < view.m_NumPhases && p < int(view.m_Phases.size()); p++) {
            std::snprintf(step, sizeof step, "PHASE-%d", p);
            AppendProfileLines("-", step, view.m_Phases[size_t(p)], out);
        }
        return;
    }
    // A row in use without an entry in the view adds no lines.
    if (row >= int(view.m_Rows.size()))
        return;
    const MxProfilingView::Row& r = view.m_Rows[size_t(row)];
    char label[16];
    // Rows are numbered from 1 in the table and from 0 in the view.
    std::snprintf(label, sizeof label, "%d", row + 1);
    if (r.m_Input) {
        AppendProfileLines(label, "IN-DMA", r.m_Input->m_Dma, out);
        AppendChannelLines(r.m_Input->m_DmaChannels, out);
        AppendProfileLines(label, "DECODE", r.m_Input->m_Decode, out);
    }
    AppendProfileLines(label, "ENCODE", r.m_Encode, out);
    for (const MxProfilingView::Output& output : r.m_Outputs) {
        AppendProfileLines(label, "OUT-DMA", output.m_Dma, out);
        AppendChannelLines(output.m_DmaChannels, out);
    }
}

std::string FormatProfilingInfo(const MxProfilingView& view)
{
    const std::string rule = std::string(kRuleLength, '=') + "\n";
    std::string out = "\n" + rule;
    out += "== Profiling Info. NOTE: time unit is ms, unless specified otherwise\n";
    out += "==\n";
    char config[128];
    std::snprintf(config, sizeof config, "== Config: #rows=%d, #phases=%d, delay=%d\n",
                  view.m_RowsInUse, view.m_NumPhases, view.m_Delay);
    out += config;
    out += "\n";
    TableLine titles;
    // Ten titles for the ten columns, centred by the same widths as the values.
    for (const char* title : {"row", "phase", "avg", "(+idle)", "max", "(+idle)", "min",
                              "(+idle)", "tot", "#frames"})
        titles.Cell("%s", title);
    titles.AppendTo(out);
    for (int row = 0; row < view.m_RowsInUse; row++) {
        FormatProfilingRow(view, row, out);
        out += "\n";
    }
    FormatProfilingRow(view, -1, out);
    out += "\n";
    out += rule;
    out += "\n";
    return out;
}

KVAPI_RESULT PrintProfilingInfo(const MxProfilingView& view)
{
    Xp::Instance().LogText(FormatProfilingInfo(view).c_str());
    return KVAPI_OK;
}

} // namespace Hlm1_0

} // namespace Kvapi
