/*
 * Holds what the channel kinds share: the claim on a port, its release, and the check of an
 * IO-configuration item before it is applied. The claim goes through m_ChannelHal, so a derived
 * class has to make that first and set m_Port, which the release uses. Detach gives the claim back
 * before it drops the HAL.
 */
#include "Channel/Sdi/HdChannel.h"

#include "Caps/IoConfigTable.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"

namespace Kvapi {

namespace {
constexpr int kHdExclusiveClaim = 1;
constexpr int kHdExclusiveRelease = 2;
}

HdChannel::HdChannel(bool output) : m_Output(output)
{
    m_PortCaps.Clear();
}

HdChannel::~HdChannel()
{
    // The qualified name fixes the call to this class's Detach; after an earlier Detach it finds
    // no HAL and returns.
    HdChannel::Detach();
}

KVAPI_RESULT HdChannel::ClaimPortAndKeepIdentity(Device* device, int port, int noExclusive)
{
    m_ExclusiveClaimed = false;
    if (noExclusive == 0) {
        if (const KVAPI_RESULT r = m_ChannelHal->ExclusiveAccess(kHdExclusiveClaim, port - 1); r != KVAPI_OK)
            return r;
        m_ExclusiveClaimed = true;
    }
    m_PortCaps = device->GetPortCaps(port - 1);
    m_Category = device->Category();
    m_FirmwareVersion = device->FirmwareVersion();
    m_TypeNumber = device->TypeNumber();
    return KVAPI_OK;
}

KVAPI_RESULT HdChannel::Detach()
{
    if (!m_ChannelHal)
        return KVAPI_E_NOT_ATTACHED;
    // A channel attached with noExclusive set made no claim and must not release one.
    if (m_ExclusiveClaimed) {
        m_ChannelHal->ExclusiveAccess(kHdExclusiveRelease, m_Port - 1);
        m_ExclusiveClaimed = false;
    }
    m_ChannelHal.reset();
    if (m_Device != nullptr)
        m_Device->Release();
    m_Device = nullptr;
    return KVAPI_OK;
}

KVAPI_RESULT HdChannel::ApplyIoConfig(IoConfigRecord& record)
{
    if (!m_ChannelHal)
        return KVAPI_E_NOT_ATTACHED;
    if (record.m_Group < 0)
        return KVAPI_E_NOT_SUPPORTED;
    const IoConfigNameMap& map = GetIoConfigNameMap();
    if (const KVAPI_RESULT r = CheckIoConfig(map, record.m_Group, record.m_Value,
                                             record.m_SubValue);
        r != KVAPI_OK)
        return r;
    KvCaps needed;
    needed.Clear();
    if (const KVAPI_RESULT r = GetIoConfigValueCaps(map, record.m_Group, record.m_Value,
                                                    record.m_SubValue, &needed);
        r != KVAPI_OK)
        return r;
    // All needed caps must be present: with A and B needed and only A on the port, And gives A,
    // which differs, and the item is refused.
    if (KvCaps::And(needed, m_PortCaps) != needed)
        return KVAPI_E_NOT_SUPPORTED;
    record.m_Port = m_Port;
    return m_ChannelHal->SetIoConfig(&record, 1);
}

} // namespace Kvapi
