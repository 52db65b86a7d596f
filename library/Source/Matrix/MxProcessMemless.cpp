/*
 * Plugs the memoryless stages into the base process: the two factory calls return a new transmit
 * or receive stage built with this process, and a profiling request goes to the memoryless report.
 */
#include "Matrix/MxProcessMemless.h"

#include "Matrix/MxPostProcess.h"
#include "Matrix/MxPostProcessMemless.h"
#include "Matrix/MxPreProcessMemless.h"
#include "Matrix/MxProcessMemlessReport.h"

namespace Kvapi {

MxProcessMemless::~MxProcessMemless() = default;

std::unique_ptr<MxPostProcess> MxProcessMemless::CreatePostProcess()
{
    return std::make_unique<MxPostProcessMemless>(this);
}

std::unique_ptr<MxPreProcess> MxProcessMemless::CreatePreProcess()
{
    return std::make_unique<MxPreProcessMemless>(this);
}

KVAPI_RESULT MxProcessMemless::PrintProfilingInfo()
{
    return PrintMemlessProfilingReport(*this);
}

} // namespace Kvapi
