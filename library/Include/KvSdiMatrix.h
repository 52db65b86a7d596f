// The SDI matrix as applications hold it: the ports of up to four devices joined into rows
// with one video standard and one frame numbering. The implementation is made on the first
// call that needs it.
#pragma once

#include <cstdint>

#include "IoConfigRecord.h"
#include "KvapiResult.h"

namespace Kvapi {

class IMatrixRow;
class KvDevice;
class SdiMatrixImpl;

class KvSdiMatrix
{
public:
    KvSdiMatrix() = default;
    virtual ~KvSdiMatrix();
    KvSdiMatrix(const KvSdiMatrix&) = delete;
    KvSdiMatrix& operator=(const KvSdiMatrix&) = delete;

    /// Adds the device's matrix ports as rows; *rows is the number of rows.
    virtual KVAPI_RESULT Attach(KvDevice* device, int32_t* rows);
    virtual KVAPI_RESULT Detach();
    /// Answers KVAPI_E_NOT_IMPLEMENTED.
    virtual KVAPI_RESULT SetParam(int32_t value);
    /// The row's frame buffer; throws the library's exception record for a bad row.
    virtual IMatrixRow* GetRow(int32_t row);
    /// Starts (true) or stops (false) every row together.
    virtual KVAPI_RESULT SetStarted(bool run);
    /// Applies an IO-configuration setting (group, value, sub-value, extras) to every row.
    virtual KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t extra0,
                                     int64_t extra1);
    /// The newest frame that is safe to use.
    virtual KVAPI_RESULT GetCurrentFrame(int64_t* last);
    /// The frames that are safe to use.
    virtual KVAPI_RESULT GetFrameRange(int64_t* first, int64_t* last);
    /// An "IOSTD" setting (port -1) for every row.
    virtual KVAPI_RESULT Configure(const IoConfigRecord& record);

private:
    SdiMatrixImpl* Impl();

    SdiMatrixImpl* m_Impl = nullptr;
};

} // namespace Kvapi
