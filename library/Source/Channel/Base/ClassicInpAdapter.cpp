#include "Channel/Base/ClassicInpAdapter.h"

#include <variant>

namespace Kvapi {

namespace {

// The classic channels name the DVB-S2 form apart.
template <class T>
KVAPI_RESULT ClassicGetSelection(InpChannel& channel, T* selection)
{
    return channel.GetStreamSelection(selection);
}

KVAPI_RESULT ClassicGetSelection(InpChannel& channel, KvDvbS2StreamSel* selection)
{
    return channel.GetS2StreamSelection(selection);
}

template <class T>
KVAPI_RESULT ClassicSetSelection(InpChannel& channel, const T* selection)
{
    return channel.SetStreamSelection(*selection);
}

KVAPI_RESULT ClassicSetSelection(InpChannel& channel, const KvDvbS2StreamSel* selection)
{
    return channel.SetS2StreamSelection(*selection);
}

} // namespace

KVAPI_RESULT ClassicInpAdapter::SetIoConfig(const std::vector<IoConfigRecord>& records)
{
    return m_Channel->SetIoConfig(records.data(), int(records.size()));
}

// The public cancel stands for both scans of a classic receiver: the blind scan's, and the
// spectrum scan's on a receiver that has no blind scan.
KVAPI_RESULT ClassicInpAdapter::CancelScan()
{
    const KVAPI_RESULT blind = m_Channel->CancelBlindScan();
    return blind == KVAPI_E_NOT_SUPPORTED ? m_Channel->CancelSpectrumScan() : blind;
}

KVAPI_RESULT ClassicInpAdapter::GetKindSelection(StreamSelOut selection)
{
    return std::visit([this](auto* record) { return ClassicGetSelection(*m_Channel, record); },
                      selection);
}

KVAPI_RESULT ClassicInpAdapter::SetKindSelection(StreamSelIn selection)
{
    return std::visit([this](auto* record) { return ClassicSetSelection(*m_Channel, record); },
                      selection);
}

} // namespace Kvapi
