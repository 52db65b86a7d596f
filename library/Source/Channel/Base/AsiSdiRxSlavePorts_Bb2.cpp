#include "Channel/Base/AsiSdiRxSlavePorts_Bb2.h"

#include <string>

#include "KvCaps.h"
#include "Device/Core/Device.h"
#include "Proxy/KvAf.h"
#include "Proxy/KvFbConventions.h"
#include "Proxy/KvPalCHSDIRXPHYONLY.h"

namespace Kvapi {

namespace {

constexpr int kRxSlaveAfInput = 2;     // AF_ASISDIRX
constexpr int kRxSlaveAfPhyOnly = 22;  // AF_SDIPHYONLYRX
constexpr int kRxSlaveIntInput = 22;   // the IO-configuration value INTINPUT

} // namespace

AsiSdiRxSlavePorts_Bb2::AsiSdiRxSlavePorts_Bb2(Device* device) : m_device(device)
{
    if (m_device != nullptr)
        m_device->AddRef();
}

AsiSdiRxSlavePorts_Bb2::~AsiSdiRxSlavePorts_Bb2()
{
    Clear();
    if (m_device != nullptr)
        m_device->Release();
}

IoConfigRecord AsiSdiRxSlavePorts_Bb2::IoDir(int port)
{
    return m_ioDirs.try_emplace(port, IoConfigRecord{port, -1, -1, -1, -1, -1}).first->second;
}

KVAPI_RESULT AsiSdiRxSlavePorts_Bb2::SetIoConfigOnSlaves(Device* device, const std::vector<int>& list,
                                                         const IoConfigRecord& rec)
{
    if (list.empty())
        return KVAPI_OK;
    if (device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    const bool input = rec.m_Group == IOCONFIG_IODIR && rec.m_Value == IOCONFIG_INPUT &&
                       rec.m_SubValue == IOCONFIG_INPUT;
    std::vector<IoConfigRecord> records;
    for (int p : list) {
        IoConfigRecord item{p, rec.m_Group, rec.m_Value, rec.m_SubValue, rec.m_ParXtra0, rec.m_ParXtra1};
        if (input) {
            const KvCaps caps = device->GetPortCaps(p - 1);
            if (!caps.Has(CAP_INPUT) && caps.Has(CAP_INTINPUT))
                item.m_Value = item.m_SubValue = kRxSlaveIntInput;
        }
        records.push_back(item);
    }
    return device->SetIoConfig(records.data(), static_cast<int>(records.size()));
}

KVAPI_RESULT AsiSdiRxSlavePorts_Bb2::Init(const std::vector<int>& list, int rate, bool exclusive)
{
    if (!m_ports.empty() || !m_afs.empty() || !m_pals.empty() || !m_ioDirs.empty())
        return KVAPI_E_IN_USE;
    if (m_device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    m_ports = list;
    for (int p : m_ports) {
        int value = -1, subValue = -1;
        KVAPI_RESULT r = m_device->GetIoConfigSub(p - 1, IOCONFIG_IODIR, &value, &subValue);
        KvPalCHSDIRXPHYONLY* pal = nullptr;
        if (r == KVAPI_OK) {
            m_ioDirs[p] = IoConfigRecord{p, IOCONFIG_IODIR, value, subValue, -1, -1};
            auto af = std::make_unique<KvAf>();
            r = af->InitUnnamed(value == IOCONFIG_INPUT ? kRxSlaveAfInput : kRxSlaveAfPhyOnly,
                                m_device->GetCoreProxy(), p - 1);
            if (r == KVAPI_OK)
                r = m_afs.emplace(p, std::move(af)).first->second->GetPal("", &pal);
        }
        if (r == KVAPI_OK) {
            std::string owner;  // the process's name and id
            r = pal->Open(exclusive, owner);
            if (r == KVAPI_OK) {
                r = pal->Configure(rate);
                if (r == KVAPI_OK)
                    m_pals[p] = pal;
                else
                    pal->Close();
            }
        }
        if (r != KVAPI_OK) {
            Clear();
            return r;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiRxSlavePorts_Bb2::ApplyIoConfig(const IoConfigRecord& rec)
{
    if (auto r = SetIoConfigOnSlaves(m_device, m_ports, rec); r != KVAPI_OK)
        return r;
    if (rec.m_Group != IOCONFIG_IODIR)
        return KVAPI_OK;
    for (int p : m_ports) {
        IoConfigRecord d{p, IOCONFIG_IODIR, -1, -1, -1, -1};
        if (auto r = m_device->GetIoConfig(p - 1, IOCONFIG_IODIR, &d.m_Value, &d.m_SubValue, &d.m_ParXtra0,
                                           &d.m_ParXtra1);
            r != KVAPI_OK)
            return r;
        m_ioDirs[p] = d;
    }
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiRxSlavePorts_Bb2::SetOperationalMode(int mode)
{
    const int applied = mode == KvOpModeStandby ? KvOpModeRun : mode;
    for (int p : m_ports) {
        if (auto r = m_pals.at(p)->SetOperationalMode(applied); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

void AsiSdiRxSlavePorts_Bb2::Clear()
{
    for (auto& [port, pal] : m_pals) {
        pal->SetOperationalMode(KvOpModeIdle);
        pal->Close();
    }
    m_pals.clear();
    m_afs.clear();
    m_ports.clear();
    m_ioDirs.clear();
}

} // namespace Kvapi
