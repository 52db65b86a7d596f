// The physical device ports one matrix row uses and the video and link standard they carry.
#pragma once

#include <memory>

#include "KvapiResult.h"
#include "KvapiVidStd.h"

namespace Kvapi {

class KvDevice;
class MxPortData;

class KvMxPort
{
public:
    KvMxPort();
    /// Results are not reported: a refused standard leaves the port without one.
    KvMxPort(const KvVideoStandard& standard, int linkStd);
    /// A refused device leaves the port empty.
    KvMxPort(KvDevice* device, int port, int value1, int value2);
    KvMxPort(const KvMxPort& other);
    KvMxPort& operator=(const KvMxPort& other);
    virtual ~KvMxPort();

    /// KVAPI_E_INVALID_VIDSTD for a refused standard, KVAPI_E_INVALID_LINKSTD for a link
    /// standard outside -1..3.
    KVAPI_RESULT SetVidStd(const KvVideoStandard& standard, int linkStd);
    /// Ports count from 1. KVAPI_E_NOT_ATTACHED for a null or detached device,
    /// KVAPI_E_NOT_SUPPORTED for a new-generation device; the entries stay as they were.
    KVAPI_RESULT AddPhysicalPort(KvDevice* device, int port, int value1, int value2);

    /// Null until the port gets a standard or a physical port.
    MxPortData* GetData() const { return m_pData.get(); }

private:
    std::unique_ptr<MxPortData> m_pData;
};

} // namespace Kvapi
