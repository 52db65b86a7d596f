#include "Channel/Base/AsiSdiTxSlavePorts_Bb2.h"

#include "KvCaps.h"
#include "Device/Core/Device.h"
#include "Proxy/KvAf.h"
#include "Proxy/KvFbConventions.h"
#include "Proxy/KvProxySDITXP.h"
#include "Proxy/KvProxySDITXPHY.h"

namespace Kvapi {

namespace {

constexpr int kTxSlaveAfMonitor = 1;   // AF_ASISDIMON
constexpr int kTxSlaveAfOutput = 3;    // AF_ASISDITX
constexpr int kTxSlaveAfPhyOnly = 23;  // AF_SDIPHYONLYTX

} // namespace

AsiSdiTxSlavePorts_Bb2::AsiSdiTxSlavePorts_Bb2(Device* device) : m_device(device)
{
    if (m_device != nullptr)
        m_device->AddRef();
}

AsiSdiTxSlavePorts_Bb2::~AsiSdiTxSlavePorts_Bb2()
{
    Clear();
    if (m_device != nullptr)
        m_device->Release();
}

IoConfigRecord AsiSdiTxSlavePorts_Bb2::IoDir(int port)
{
    return m_ioDirs.try_emplace(port, IoConfigRecord{port, -1, -1, -1, -1, -1}).first->second;
}

KVAPI_RESULT AsiSdiTxSlavePorts_Bb2::FindSlavePorts(int masterPort, std::vector<int>& list)
{
    list.clear();
    if (m_device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    for (int i = 0; i < m_device->PortCount(); ++i) {
        int value = -1, subValue = -1;
        int64_t master = -1;
        if (auto r = m_device->GetIoConfigPar(i, IOCONFIG_IODIR, &value, &subValue, &master); r != KVAPI_OK)
            return r;
        if (master != static_cast<int64_t>(masterPort))
            continue;
        const bool monitor = value == IOCONFIG_MONITOR && subValue == IOCONFIG_MONITOR;
        const bool copy = (value == IOCONFIG_OUTPUT || value == IOCONFIG_INTOUTPUT) && subValue == IOCONFIG_DBLBUF;
        if (monitor || copy)
            list.push_back(i + 1);
    }
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiTxSlavePorts_Bb2::Init(const std::vector<int>& list)
{
    if (!m_ports.empty() || !m_afs.empty() || !m_phys.empty() || !m_protocols.empty() || !m_ioDirs.empty())
        return KVAPI_E_IN_USE;
    if (m_device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    m_ports = list;
    for (int p : m_ports) {
        int value = -1, subValue = -1;
        KVAPI_RESULT r = m_device->GetIoConfigSub(p - 1, IOCONFIG_IODIR, &value, &subValue);
        if (r == KVAPI_OK) {
            m_ioDirs[p] = IoConfigRecord{p, IOCONFIG_IODIR, value, subValue, -1, -1};
            const int afId = value == IOCONFIG_MONITOR  ? kTxSlaveAfMonitor
                             : value == IOCONFIG_OUTPUT ? kTxSlaveAfOutput
                                                        : kTxSlaveAfPhyOnly;
            auto af = std::make_unique<KvAf>();
            r = af->InitUnnamed(afId, m_device->GetCoreProxy(), p - 1);
            if (r == KVAPI_OK)
                r = af->ExclusiveAccess(1);
            if (r == KVAPI_OK) {
                KvAf& kept = *m_afs.emplace(p, std::move(af)).first->second;
                KvProxySDITXPHY* phy = nullptr;
                r = kept.GetPal("", &phy);
                if (r == KVAPI_OK) {
                    m_phys[p] = phy;
                    // A port without the protocol block simply has none.
                    KvProxySDITXP* protocol = nullptr;
                    if (kept.GetPal("", &protocol) == KVAPI_OK)
                        m_protocols[p] = protocol;
                }
            }
        }
        if (r != KVAPI_OK) {
            Clear();
            return r;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiTxSlavePorts_Bb2::SetIoConfigOnSlaves(Device* device, const std::vector<int>& list,
                                                         const IoConfigRecord& rec)
{
    if (list.empty())
        return KVAPI_OK;
    if (device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    const bool output = rec.m_Group == IOCONFIG_IODIR && rec.m_Value == IOCONFIG_OUTPUT &&
                        rec.m_SubValue == IOCONFIG_OUTPUT;
    std::vector<IoConfigRecord> records;
    for (int p : list) {
        IoConfigRecord item{p, rec.m_Group, rec.m_Value, rec.m_SubValue, rec.m_ParXtra0, rec.m_ParXtra1};
        if (output) {
            const KvCaps caps = device->GetPortCaps(p - 1);
            if (!caps.Has(CAP_OUTPUT)) {
                if (caps.Has(CAP_INTOUTPUT))
                    item.m_Value = item.m_SubValue = IOCONFIG_INTOUTPUT;
                else if (caps.Has(CAP_MONITOR))
                    item.m_Value = item.m_SubValue = IOCONFIG_MONITOR;
            }
        }
        records.push_back(item);
    }
    return device->SetIoConfig(records.data(), static_cast<int>(records.size()));
}

KVAPI_RESULT AsiSdiTxSlavePorts_Bb2::ApplyIoConfig(const IoConfigRecord& rec)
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

bool AsiSdiTxSlavePorts_Bb2::HasProtocolWork(int port)
{
    const int value = IoDir(port).m_Value;
    return (value == IOCONFIG_OUTPUT || value == IOCONFIG_INTOUTPUT) && m_protocols.count(port) != 0;
}

KVAPI_RESULT AsiSdiTxSlavePorts_Bb2::SetOperationalMode(int mode)
{
    for (int p : m_ports) {
        KvProxySDITXPHY* phy = m_phys.at(p);
        KvProxySDITXP* protocol = HasProtocolWork(p) ? m_protocols.at(p) : nullptr;
        KVAPI_RESULT r = KVAPI_OK;
        switch (mode) {
        case KvOpModeRun:
            if (protocol != nullptr)
                r = protocol->SetOperationalMode(KvOpModeRun);
            if (r == KVAPI_OK)
                r = phy->SetOperationalMode(KvOpModeRun);
            break;
        case KvOpModeStandby:
            // The protocol block knows only idle and run.
            r = phy->SetOperationalMode(KvOpModeStandby);
            if (r == KVAPI_OK && protocol != nullptr)
                r = protocol->SetOperationalMode(KvOpModeRun);
            break;
        case KvOpModeIdle:
            r = phy->SetOperationalMode(KvOpModeIdle);
            if (r == KVAPI_OK && protocol != nullptr)
                r = protocol->SetOperationalMode(KvOpModeIdle);
            break;
        default: return KVAPI_E_INVALID_ARG;
        }
        if (r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiTxSlavePorts_Bb2::SetPhyControl(int value)
{
    for (int p : m_ports) {
        if (auto r = m_phys.at(p)->SetControl(value); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiTxSlavePorts_Bb2::SetPhyControlPerPort(const std::vector<std::pair<int, int>>& pairs)
{
    for (const auto& [port, value] : pairs) {
        const auto it = m_phys.find(port);
        if (it == m_phys.end())
            return KVAPI_E_NO_SUCH_PORT;
        if (auto r = it->second->SetControl(value); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

void AsiSdiTxSlavePorts_Bb2::Clear()
{
    for (auto& [port, phy] : m_phys)
        phy->SetOperationalMode(KvOpModeIdle);
    for (auto& [port, protocol] : m_protocols)
        protocol->SetOperationalMode(KvOpModeIdle);
    for (auto& [port, af] : m_afs)
        af->ExclusiveAccess(2);
    m_phys.clear();
    m_protocols.clear();
    m_afs.clear();
    m_ports.clear();
    m_ioDirs.clear();
}

} // namespace Kvapi
