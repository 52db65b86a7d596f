// The profiling report of the memoryless back end: per row its input and output stage,
// then the callbacks of every phase, with the most frame periods of work a step had in hand.
#pragma once

#include <string>

#include "KvapiResult.h"

namespace Kvapi {

class MxProcess;

std::string FormatMemlessProfilingInfo(const MxProcess& process);
/// The lines of one row (row >= 0) or of every phase (row -1), appended to out.
void FormatMemlessProfilingRow(const MxProcess& process, int row, std::string& out);
/// Writes the report to standard output; 0.
KVAPI_RESULT PrintMemlessProfilingReport(const MxProcess& process);

} // namespace Kvapi
