// The profiling report of the frame engine: a fixed-width table of the timing of every
// step of the current configuration, read from the steps' profiles; and the two cell
// formatters that the memoryless report shares.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "KvapiResult.h"
#include "Matrix/MxProfile.h"

namespace Kvapi {

/// The text centred in the width, the odd blank on the left; a longer text is kept
/// whole. Formats at most 1023 characters; returns out.
char* FormatCentred(int width, char* out, size_t outSize, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/// A duration in milliseconds as the reports print it: "0.25", "0.75s", "2.5s", "61s",
/// "5.5min"; with forceSeconds, "0.25s" for 250 ms.
std::string FormatDuration(bool forceSeconds, double ms);

namespace Hlm1_0 {

/// What the report reads of the engine, filled by the engine when it prints: the
/// configuration and, per row, the profiles of its steps. The profiles are only read.
struct MxProfilingView
{
    struct Input
    {
        const MxProfile* m_Dma = nullptr;
        std::vector<const MxProfile*> m_DmaChannels;
        const MxProfile* m_Decode = nullptr;
    };
    struct Output
    {
        const MxProfile* m_Dma = nullptr;
        std::vector<const MxProfile*> m_DmaChannels;
    };
    struct Row
    {
        std::optional<Input> m_Input;         ///< none when the row has no input
        const MxProfile* m_Encode = nullptr;  ///< null when the row has no output row
        std::vector<Output> m_Outputs;
    };

    int m_RowsInUse = 0;
    int m_NumPhases = 0;
    int m_Delay = -1;  ///< -1 until set or chosen at start
    std::vector<Row> m_Rows;
    std::vector<const MxProfile*> m_Phases;
};

/// The whole report; every buffer belongs to the call, so reports may run at once.
std::string FormatProfilingInfo(const MxProfilingView& view);
/// The lines of one row (row >= 0) or of every phase (row -1), appended to out.
void FormatProfilingRow(const MxProfilingView& view, int row, std::string& out);
/// Writes the report to standard output; 0.
KVAPI_RESULT PrintProfilingInfo(const MxProfilingView& view);

} // namespace Hlm1_0

} // namespace Kvapi
