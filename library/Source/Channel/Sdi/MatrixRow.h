// One row of an SDI matrix as the matrix drives it: the operations of the row's frame
// buffer, which holds the row's input channel and output channels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "IoConfigRecord.h"
#include "KvapiResult.h"
#include "KvapiVidStd.h"

namespace Kvapi {

class SdiMatrixImpl;

class IMatrixRow
{
public:
    virtual ~IMatrixRow() = default;
    /// Whether an input channel, or any channel, is attached.
    virtual bool HasInput() const = 0;
    virtual bool HasChannel() const = 0;
    /// Of the output channel when one is attached, else of the input.
    virtual KVAPI_RESULT GetCurrentFrame(int64_t* frame) = 0;
    /// KVAPI_E_TIMEOUT while there is no last frame yet.
    virtual KVAPI_RESULT GetFirstLastFrame(int64_t* first, int64_t* last) = 0;
    virtual KVAPI_RESULT Start(bool run, int64_t startFrame, int option0, int option1,
                               int option2) = 0;
    virtual KVAPI_RESULT Configure(const IoConfigRecord& record) = 0;
    virtual KVAPI_RESULT SetVideoStandard(const KvVideoStandard& standard, bool force) = 0;
    virtual KVAPI_RESULT Resync() = 0;
    /// 999 when the row has no output.
    virtual KVAPI_RESULT GetMinOutputDelay(int32_t* frames) = 0;
};

/// Makes the rows of a matrix.
using MatrixRowFactory = std::function<std::unique_ptr<IMatrixRow>(SdiMatrixImpl* matrix)>;

} // namespace Kvapi
