#include "KvDevice.h"

#include <algorithm>

#include "Caps/IoConfigTable.h"
#include "Bb2/KvBb2Device.h"
#include "Device/Device.h"
#include "Device/DeviceScanDispatch.h"
#include "Device/PcieDevice.h"
#include "Caps/CapabilityTable.h"

namespace Kvapi {

namespace {

// The capabilities of a port (1-based) of whichever implementation is held.
KvCaps PortCaps(const Device* device, const KvBb2Device* bb2, int port)
{
    if (device != nullptr)
        return device->GetPortCaps(port - 1);
    return bb2 != nullptr ? bb2->GetPortCaps(port - 1) : KvCaps();
}

} // namespace

// Out of line: the holder of the classic device releases an object the header only declares.
KvDevice::KvDevice() = default;

KvDevice::~KvDevice()
{
    KvDevice::DoDetach();
}

KVAPI_RESULT KvDevice::AttachToSerial(int64_t serial)
{
    if (IsAttached())
        return KVAPI_E_ATTACHED;
    const bool network = serial >= 8100000000LL && serial <= 8199999999LL;
    int count = 0;
    const KVAPI_RESULT r = DeviceScanDispatch(SCAN_BY_SERIAL, false, 0, &count, nullptr,
                                              m_Device.Receive(), &m_Bb2, -1, -1, -1, 0, serial,
                                              nullptr, false, network, false, 0);
    return FinishAttach(r);
}

KVAPI_RESULT KvDevice::FinishAttach(KVAPI_RESULT dispatched)
{
    if (dispatched == KVAPI_E_DRIVER_INCOMP)
        return dispatched;
    if (dispatched > 4095 || !IsAttached()) {
        DoDetach();
        return KVAPI_E_NO_SUCH_DEVICE;
    }
    RefreshDescriptors();
    if (m_Descriptor.m_FirmwareStatus == 5)
        return KVAPI_OK_OBSOLETE_FW;
    if (m_Descriptor.m_FirmwareStatus == 4)
        return KVAPI_OK_TAINTED_FW;
    return dispatched;
}

KVAPI_RESULT KvDevice::Detach()
{
    return DoDetach();
}

KVAPI_RESULT KvDevice::DoDetach()
{
    if (!m_Device && m_Bb2 == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    m_HwFuncs.clear();
    m_Device.Reset();
    KvBb2Device* bb2 = m_Bb2;
    m_Bb2 = nullptr;
    delete bb2;
    return KVAPI_OK;
}

KVAPI_RESULT KvDevice::GetDescriptor(DeviceDescriptor* descriptor)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (descriptor == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_Bb2 != nullptr) {
        *descriptor = m_Bb2->Descriptor();
        return KVAPI_OK;
    }
    return m_Device->GetDescriptor(descriptor);
}

void KvDevice::RefreshDescriptors()
{
    GetDescriptor(&m_Descriptor);
    const int ports = m_Descriptor.m_NumPorts > 0 ? m_Descriptor.m_NumPorts : 0;
    m_HwFuncs.assign(size_t(ports), HwFunctionDescriptor{});
    int count = 0;
    GetHwFuncDescs(ports, &count, m_HwFuncs.data());
}

int KvDevice::NumPorts() const
{
    if (m_Device)
        return m_Device->NumPorts();
    if (m_Bb2 != nullptr)
        return m_Bb2->Descriptor().m_NumPorts;
    return 0;
}

KVAPI_RESULT KvDevice::GetHwFuncDescs(int room, int* count, HwFunctionDescriptor* functions)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (count == nullptr || room < 0 || (room > 0 && functions == nullptr))
        return KVAPI_E_INVALID_ARG;
    *count = 0;
    const int ports = NumPorts();
    int written = 0;
    for (int p = 1; p <= ports; p++) {
        if (written < room) {
            HwFunctionDescriptor& f = functions[written];
            f = HwFunctionDescriptor{};
            if (const KVAPI_RESULT r = GetDescriptor(&f.m_Device); r != KVAPI_OK)
                return r;
            f.m_Port = p;
            f.m_PortClass = ClassifyPort(p);
            f.m_Caps = PortCaps(m_Device.Get(), m_Bb2, p);
            written++;
        }
        ++*count;
    }
    int inputs = 0, outputs = 0;
    for (int i = 0; i < written; i++) {
        HwFunctionDescriptor& f = functions[i];
        f.m_ClassIndex = f.m_PortClass == KV_PORT_INPUT    ? inputs++
                         : f.m_PortClass == KV_PORT_OUTPUT ? outputs++
                                                           : -1;
    }
    return *count > room ? KVAPI_E_BUF_TOO_SMALL : KVAPI_OK;
}

int KvDevice::ClassifyPort(int port)
{
    if (port < 1 || !IsAttached() || port > NumPorts())
        return KV_PORT_INVALID;
    const KvCaps caps = PortCaps(m_Device.Get(), m_Bb2, port);
    const int byCaps = caps.Has(CAP_IP)       ? KV_PORT_IP
                       : caps.Has(CAP_OUTPUT) ? KV_PORT_OUTPUT
                       : caps.Has(CAP_INPUT)  ? KV_PORT_INPUT
                                                 : KV_PORT_NONE;
    const bool both = caps.Has(CAP_INPUT) && caps.Has(CAP_OUTPUT);
    if (!caps.Has(CAP_DBLBUF) && !caps.Has(CAP_LOOPTHR) && !caps.Has(CAP_DISABLED) &&
        !both)
        return byCaps;
    int value, subValue;
    int64_t extra0, extra1;
    if (GetIoConfig(port, IOCONFIG_IODIR, value, subValue, extra0, extra1) != KVAPI_OK)
        return KV_PORT_INVALID;
    if (value == IOCONFIG_DISABLED)
        return KV_PORT_NONE;
    if (value == IOCONFIG_INPUT)
        return KV_PORT_INPUT;
    if (value == IOCONFIG_OUTPUT)
        return subValue == IOCONFIG_DBLBUF    ? KV_PORT_DBLBUF
               : subValue == IOCONFIG_LOOPTHR ? KV_PORT_LOOPTHR
                                              : KV_PORT_OUTPUT;
    return byCaps;
}

int KvDevice::LastFirmwareVersion()
{
    if (!IsAttached() || m_Bb2 != nullptr)
        return -1;
    return m_Device->LastFirmwareVersion();
}

int KvDevice::FirmwareStatus()
{
    if (!IsAttached() || m_Bb2 != nullptr)
        return -1;
    // Cards of the new PCIe driver judge their firmware from the flash's release record.
    if (auto* pcie = dynamic_cast<PcieDevice*>(m_Device.Get()))
        return pcie->GetFirmwareStatus();
    return m_Device->FirmwareStatus();
}

KVAPI_RESULT KvDevice::GetIoConfig(IoConfigRecord& record)
{
    int value, subValue;
    int64_t extra0, extra1;
    const KVAPI_RESULT r = GetIoConfig(record.m_Port, record.m_Group, value, subValue, extra0, extra1);
    record.m_Value = value;
    record.m_SubValue = subValue;
    record.m_ParXtra0 = extra0;
    record.m_ParXtra1 = extra1;
    return r;
}

KVAPI_RESULT KvDevice::GetIoConfig(int port, int group, int& value, int& subValue,
                                   int64_t& extra0, int64_t& extra1)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    value = subValue = -1;
    extra0 = extra1 = -1;
    if (port <= 0 || port > NumPorts())
        return KVAPI_E_NO_SUCH_PORT;
    if (m_Bb2 != nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = m_Device->CheckFirmwareStatus(); r != KVAPI_OK)
        return r;
    if (group < 0 || group >= IoConfigCount)
        return KVAPI_E_INVALID_ARG;
    if (!GroupAppliesToPort(m_Device->GetPortCaps(port - 1), group))
        return KVAPI_E_NOT_SUPPORTED;
    int v, s;
    int64_t e0, e1;
    const KVAPI_RESULT r = m_Device->GetIoConfig(port - 1, group, &v, &s, &e0, &e1);
    if (r == KVAPI_OK) {
        value = v;
        subValue = s;
        extra0 = e0;
        extra1 = e1;
    }
    return r;
}

KVAPI_RESULT KvDevice::SetIoConfig(const IoConfigRecord* records, int count)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (records == nullptr || count < 0)
        return KVAPI_E_INVALID_ARG;
    if (m_Bb2 != nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = m_Device->CheckFirmwareStatus(); r != KVAPI_OK)
        return r;
    GetDescriptor(&m_Descriptor);
    const int ports = m_Descriptor.m_NumPorts;
    for (int i = 0; i < count; i++) {
        if (records[i].m_Port < 1 || records[i].m_Port > ports)
            return KVAPI_E_NO_SUCH_PORT;
        if (!IsValidIoConfig(records[i]))
            return KVAPI_E_INVALID_ARG;
    }
    const KVAPI_RESULT r = m_Device->SetIoConfig(records, count);
    GetDescriptor(&m_Descriptor);
    if (m_Descriptor.m_NumPorts != ports)
        m_HwFuncs.assign(size_t(std::max(0, m_Descriptor.m_NumPorts)), HwFunctionDescriptor{});
    int n = 0;
    GetHwFuncDescs(int(m_HwFuncs.size()), &n, m_HwFuncs.data());
    return r;
}

} // namespace Kvapi
