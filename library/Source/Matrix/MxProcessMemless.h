// The memoryless back end: the process with the stages of function-block devices.
#pragma once

#include "Matrix/MxProcess.h"

namespace Kvapi {

class MxProcessMemless : public MxProcess
{
public:
    MxProcessMemless() = default;
    ~MxProcessMemless() override;

    /// Input rows get the receive stage, output rows the transmit stage.
    std::unique_ptr<MxPostProcess> CreatePostProcess() override;
    std::unique_ptr<MxPreProcess> CreatePreProcess() override;
    KVAPI_RESULT PrintProfilingInfo() override;
};

} // namespace Kvapi
