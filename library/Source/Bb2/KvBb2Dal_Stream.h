#pragma once

#include "Bb2/IKvDal.h"

namespace Kvapi {

class KvBb2Dal_Stream : public KvDal_Stream
{
public:
    explicit KvBb2Dal_Stream(IXpDriver& driver) : m_driver(driver) {}

    /// Hands the ring to the driver, which fills it until the buffer is released.
    KVAPI_RESULT MapBuffer(int stream, void* buffer, int size) override;
    KVAPI_RESULT ReleaseBuffer(int stream) override;
    KVAPI_RESULT GetStatus(int stream, int* writeOffset, int* statusWord) override;
    KVAPI_RESULT SetReadOffset(int stream, int offset) override;
    KVAPI_RESULT Start(int stream, int64_t rate) override;
    KVAPI_RESULT Stop(int stream) override;

private:
    IXpDriver& m_driver;
};

} // namespace Kvapi
