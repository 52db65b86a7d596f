/*
 * Forwards matrix calls to an SdiMatrixImpl that is made lazily: the first call that needs it
 * creates it through Impl(), and the destructor frees it.
 */
#include "KvSdiMatrix.h"

#include "Channel/Sdi/FrameBufImpl.h"
#include "Channel/Sdi/SdiMatrixImpl.h"

namespace Kvapi {

KvSdiMatrix::~KvSdiMatrix()
{
    delete m_Impl;
}

// Callers go through here rather than use m_Impl, which stays null until the first call.
SdiMatrixImpl* KvSdiMatrix::Impl()
{
    // Each row is a frame buffer owned by the matrix.
    if (m_Impl == nullptr)
        m_Impl = new SdiMatrixImpl(
            [](SdiMatrixImpl* matrix) { return std::make_unique<FrameBufImpl>(matrix); });
    return m_Impl;
}

KVAPI_RESULT KvSdiMatrix::Attach(KvDevice* device, int32_t* rows)
{
    return Impl()->Attach(device, rows);
}

KVAPI_RESULT KvSdiMatrix::Detach()
{
    return Impl()->Detach();
}

KVAPI_RESULT KvSdiMatrix::SetParam(int32_t value)
{
    return Impl()->SetParam(value);
}

IMatrixRow* KvSdiMatrix::GetRow(int32_t row)
{
    return Impl()->GetRow(row);
}

KVAPI_RESULT KvSdiMatrix::SetStarted(bool run)
{
    return Impl()->SetStarted(run);
}

KVAPI_RESULT KvSdiMatrix::GetFrameRange(int64_t* first, int64_t* last)
{
    return Impl()->GetFrameRange(first, last);
}

KVAPI_RESULT KvSdiMatrix::Configure(const IoConfigRecord& record)
{
    return Impl()->Configure(record);
}

// The record is filled by position, so this order must match the fields of IoConfigRecord; -1 goes
// into the field ahead of the group.
KVAPI_RESULT KvSdiMatrix::SetIoConfig(int group, int value, int subValue, int64_t extra0,
                                      int64_t extra1)
{
    return Configure(IoConfigRecord{-1, group, value, subValue, extra0, extra1});
}

// Reports the upper end of the frame range; the lower end is fetched and dropped.
KVAPI_RESULT KvSdiMatrix::GetCurrentFrame(int64_t* last)
{
    int64_t first = 0;
    return GetFrameRange(&first, last);
}

} // namespace Kvapi
