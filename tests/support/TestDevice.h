// A device object of no family: the operations every family gives a body of its own answer
// as a family without them would, and reading the descriptor fills what a test sets in
// m_Identity. Takes the HAL or core proxy it is given, as a family does.
#pragma once

#include <cstdint>

#include "Device/Core/Device.h"

class TestDevice : public Kvapi::Device
{
public:
    struct Identity
    {
        int64_t m_Serial = 4711;
        int32_t m_TypeNumber = 2172;
        int32_t m_SubType = 1;
        int32_t m_FirmwareVersion = 3;
        int32_t m_FirmwareVariant = 2;
        int32_t m_FirmwareStatus = 0;
        int32_t m_HwRevision = 5;
        int32_t m_DeviceId = 0x2172;
        int32_t m_FamilyWords[5] = {11, 12, 13, 14, 15};
        int32_t m_PcieInfo[7] = {};  ///< what the family's descriptor adds
    };

    explicit TestDevice(Kvapi::IKvHal* hal = nullptr, Kvapi::KvPcieProxyCORE* core = nullptr,
                        int category = Kvapi::KV_CAT_PCI)
        : Device(category, hal, core)
    {
    }

    Identity m_Identity;
    KVAPI_RESULT m_ReadResult = KVAPI_OK;
    int m_Reads = 0;

    KVAPI_RESULT ReadDescriptor() override
    {
        m_Reads++;
        if (KvapiFailed(m_ReadResult))
            return m_ReadResult;
        m_Serial = m_Identity.m_Serial;
        m_TypeNumber = m_Identity.m_TypeNumber;
        m_SubType = m_Identity.m_SubType;
        m_FirmwareVersion = m_Identity.m_FirmwareVersion;
        m_FirmwareVariant = m_Identity.m_FirmwareVariant;
        m_FirmwareStatus = m_Identity.m_FirmwareStatus;
        m_HwRevision = m_Identity.m_HwRevision;
        m_DeviceId = m_Identity.m_DeviceId;
        for (int i = 0; i < 5; i++)
            m_FamilyWords[i] = m_Identity.m_FamilyWords[i];
        return KVAPI_OK;
    }
    KVAPI_RESULT GetDescriptor(Kvapi::DeviceDescriptor* d) override
    {
        const KVAPI_RESULT r = Device::GetDescriptor(d);
        for (int i = 0; i < 7; i++)
            d->m_PcieInfo[i] = m_Identity.m_PcieInfo[i];
        return r;
    }
    KVAPI_RESULT CreateChannelDevice(Device**, uint8_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT RebootDevice(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT InitVpd(int, uint8_t, int) override { return KVAPI_E_NOT_SUPPORTED; }

    // Members a test sets directly, as a family's own reading would.
    using Device::m_Category;
    using Device::m_FracClk;
    using Device::m_NonFracClk;
    using Device::m_Serial;
    using Device::m_TypeNumber;
    using Device::m_VpdMaxItemSize;
    using Device::m_VpdMaxLongItemSize;
};
