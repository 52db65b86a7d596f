#include "Channel/Sdi/HdChannel.h"

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"

namespace Kvapi {

namespace {
constexpr int kHdExclusiveRelease = 2;
}

HdChannel::HdChannel(bool output) : m_Output(output)
{
    m_PortCaps.Clear();
}

HdChannel::~HdChannel()
{
    HdChannel::Detach();
}

KVAPI_RESULT HdChannel::Detach()
{
    if (!m_ChannelHal)
        return KVAPI_E_NOT_ATTACHED;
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

} // namespace Kvapi
