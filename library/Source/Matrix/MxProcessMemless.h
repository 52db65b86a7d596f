// The memoryless back end: the process with the stages of function-block devices.
#pragma once

#include "Matrix/MxProcess.h"

namespace Kvapi {

class MxProcessMemless : public MxProcess
{
public:
    MxProcessMemless() = default;
    ~MxProcessMemless() override;

    /// No hardware stages exist yet: attaching answers KVAPI_E_NOT_IMPLEMENTED.
    std::unique_ptr<MxPostProcess> CreatePostProcess() override;
    std::unique_ptr<MxPreProcess> CreatePreProcess() override;
    KVAPI_RESULT PrintProfilingInfo() override;
};

} // namespace Kvapi
