#include "KvDeviceInt.h"

#include "Device/PcieDevice.h"
#include "Device/DeviceScanDispatch.h"

namespace Kvapi {

KVAPI_RESULT KvDeviceInt::AttachToSerialInt(int64_t serial, bool skipDriverCheck)
{
    if (IsAttached())
        return KVAPI_E_ATTACHED;
    const bool network = (serial >= 8100000000LL && serial <= 8299999999LL) || serial == -1;
    const bool nics = serial >= (int64_t(1) << 62);
    int count = 0;
    const KVAPI_RESULT r = DeviceScanDispatch(SCAN_BY_SERIAL, true, 0, &count, nullptr,
                                              m_Device.Receive(), &m_Bb2, -1, -1, -1, 0, serial,
                                              nullptr, skipDriverCheck, network, nics, 0);
    return FinishAttach(r);
}

KVAPI_RESULT KvDeviceInt::GetFirmwareReleaseInfo(KvFirmwareReleaseInfo* record, bool reread)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (record == nullptr)
        return KVAPI_E_INVALID_ARG;
    auto* pcie = dynamic_cast<PcieDevice*>(m_Device.Get());
    if (pcie == nullptr || !pcie->HasCoreProxy())
        return KVAPI_E_NOT_SUPPORTED;
    const KVAPI_RESULT r = pcie->GetFirmwareReleaseInfo(record, reread);
    return r < 4096 ? KVAPI_OK : r;
}

} // namespace Kvapi
