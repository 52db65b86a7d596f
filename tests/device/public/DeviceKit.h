// What the device tests need beyond the simulated host: classic cards of the card driver
// added in one line, and a network-device double for the dispatcher's network-family slot
// (the network-device family finds nothing on this host), which records whether and how
// it was asked.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Device/Core/DeviceScanDispatch.h"
#include "Device/Core/IKveDevice.h"
#include "Device/Hal/KvHal.h"
#include "sim/SimBb2Desc.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"
#include "support/TestDevice.h"

namespace devkit {

/// A classic card at node n (bus and slot n) with its ports' capabilities by name.
inline KvSim::SimKvaCard& AddKvaCard(KvSim::SimHost& host, int node, int64_t serial, int type,
                                     const std::vector<std::vector<std::string>>& portCaps)
{
    KvSim::SimKvaCardConfig config;
    config.m_driverVersion = {4, 21, 0, 7};
    auto& card = KvSim::SimKvaCard::AddTo(host, node, config);
    card.SetInfo32(8, node);
    card.SetInfo32(12, node);
    card.SetInfo32(16, type);
    std::memcpy(card.Config().m_info.data() + 40, &serial, 8);
    card.SetProperty("REF_CLK_FREQ", -1, 27000000);
    card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 0);
    card.SetProperty("PORT_COUNT", -1, int64_t(portCaps.size()));
    for (size_t p = 0; p < portCaps.size(); p++)
        for (const std::string& cap : portCaps[p])
            card.SetProperty("CAP_" + cap, int(p), 1);
    return card;
}

/// A new-generation device at node n with ports without traits.
inline KvSim::SimBb2Device& AddBb2Device(KvSim::SimHost& host, int node, int64_t serial,
                                         int type, int ports)
{
    KvSim::SimBb2DeviceConfig config;
    config.m_serial = serial;
    config.m_typeNumber = int16_t(type);
    KvSim::SimBb2Desc desc;
    desc.SetProperty("Device.NumPorts", ports);
    desc.SetTextProperty("Device.Bus", "PCIe");
    desc.SetVpdLayout(0, 256, 256, 256, 512);
    auto& device = KvSim::SimBb2Device::AddTo(host, node, config);
    device.SetDescription(desc);
    return device;
}

/// The network device's HAL: its properties and a compact VPD area served as raw bytes.
class NetworkHal : public Kvapi::KvHal
{
public:
    std::map<std::string, int64_t> m_Properties;
    std::vector<uint8_t> m_Vpd;
    std::vector<int> m_RawSections;  ///< the sections of every raw read

    KVAPI_RESULT CreateChannelHal(std::unique_ptr<IKvHal>*, int, uint8_t) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT DetachDevice() override { return KVAPI_OK; }
    int GetVpdMaxItemSize() override { return 63; }
    int GetVpdMaxLongItemSize() override { return 0xFFFF; }
    KVAPI_RESULT GetPropertyValue(const char* name, const Kvapi::KvHalPropKey&, int,
                                  int64_t* value) override
    {
        const auto it = m_Properties.find(name);
        if (it == m_Properties.end())
            return KVAPI_E_NOT_FOUND;
        *value = it->second;
        return KVAPI_OK;
    }
    KVAPI_RESULT VpdReadRaw(int flags, uint8_t* buffer, int offset, const int* length,
                            int) override
    {
        m_RawSections.push_back(flags);
        for (int i = 0; i < *length; i++)
            buffer[i] = size_t(offset + i) < m_Vpd.size() ? m_Vpd[size_t(offset + i)] : 0xFF;
        return KVAPI_OK;
    }
};

/// A network device (category 3): display and manufacturing operations that record their
/// arguments and answer m_Answer.
class NetworkDouble : public TestDevice, public Kvapi::IKveDevice, public Kvapi::IKveDeviceInt
{
public:
    explicit NetworkDouble(int64_t serial = 8100000123)
        : TestDevice(new NetworkHal, nullptr, Kvapi::KV_CAT_NW)
    {
        m_Identity.m_Serial = serial;
        m_Identity.m_TypeNumber = 8116;
        ReadDescriptor();
    }
    NetworkHal& Hal() { return *static_cast<NetworkHal*>(GetHal()); }
    void SetPorts(std::vector<Kvapi::KvCaps> caps)
    {
        m_NumPorts = m_PortCount = int32_t(caps.size());
        m_PortCaps = std::move(caps);
    }

    KVAPI_RESULT m_Answer = KVAPI_OK;
    std::vector<std::string> m_Calls;
    std::string m_DisplayName = "STUDIO-A";
    std::vector<int> m_Args;

    KVAPI_RESULT FlashDisplay(int n, int on, int off) override
    {
        return Call("FlashDisplay", {n, on, off});
    }
    KVAPI_RESULT GetDisplayName(char* name) override
    {
        std::strncpy(name, m_DisplayName.c_str(), 15);
        name[15] = 0;
        return Call("GetDisplayName", {});
    }
    KVAPI_RESULT SetDisplayName(const char* name) override
    {
        m_DisplayName = name;
        return Call("SetDisplayName", {});
    }
    KVAPI_RESULT ExecuteTest(int command, int argument, int flags, int* code) override
    {
        *code = 77;
        return Call("ExecuteTest", {command, argument, flags});
    }
    KVAPI_RESULT GetApplication(int* application) override
    {
        *application = 5;
        return Call("GetApplication", {});
    }
    KVAPI_RESULT SetApplication(int application, int*) override
    {
        return Call("SetApplication", {application});
    }
    KVAPI_RESULT UploadFirmware(const uint8_t*, int length, bool noData, int*) override
    {
        return Call("UploadFirmware", {length, noData ? 1 : 0});
    }

private:
    KVAPI_RESULT Call(const char* name, std::vector<int> args)
    {
        m_Calls.push_back(name);
        m_Args = std::move(args);
        return m_Answer;
    }
};

/// How the dispatcher asked the families.
struct FamilyLog
{
    int m_Network = 0;
    int m_Nic = 0;
    int m_InternalCaller = -1;
    int64_t m_Serial = 0;
    std::array<uint8_t, 4> m_Address{};
};

/// Families that find nothing, but record; the network slot hands out the double (one
/// reference each time) when m_Network is set.
class FamilyDoubles
{
public:
    FamilyDoubles()
    {
        using namespace Kvapi;
        auto none = [](auto...) { return KVAPI_E_NO_SUCH_DEVICE; };
        m_Families.m_Pci = none;
        m_Families.m_Usb = none;
        m_Families.m_Pcie = none;
        m_Families.m_Bb2 = none;
        m_Families.m_Nic = [this](int, int internal, int, int*, DeviceDescriptor*, Device**, int,
                                  int, int64_t serial, const uint8_t*) {
            m_Log.m_Nic++;
            m_Log.m_InternalCaller = internal;
            m_Log.m_Serial = serial;
            return KVAPI_E_NO_SUCH_DEVICE;
        };
        m_Families.m_Network = [this](int, int internal, int, int* count, DeviceDescriptor*,
                                      Device** device, int, int, int*, int64_t serial,
                                      const uint8_t* address, uint8_t) {
            m_Log.m_Network++;
            m_Log.m_InternalCaller = internal;
            m_Log.m_Serial = serial;
            if (address != nullptr)
                std::memcpy(m_Log.m_Address.data(), address, 4);
            if (m_Network == nullptr || device == nullptr)
                return KVAPI_E_NO_SUCH_DEVICE;
            m_Network->AddRef();
            *device = m_Network;
            *count = 1;
            return KVAPI_OK;
        };
    }

    FamilyLog m_Log;
    NetworkDouble* m_Network = nullptr;
    Kvapi::DeviceFamilies m_Families;
};

} // namespace devkit
