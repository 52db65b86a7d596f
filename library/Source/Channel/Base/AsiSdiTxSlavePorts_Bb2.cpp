/*
 * Drives the output ports that repeat or monitor a master port's signal. FindSlavePorts derives
 * the list from the device's IO configuration, and Init claims each port's function and records
 * its physical-layer block and, where present, its protocol block. Mode changes then visit the
 * ports in order, with the port's current IODIR item deciding whether the protocol block takes
 * part. Clear idles the blocks before the base releases the claims.
 */
#include "Channel/Base/AsiSdiTxSlavePorts_Bb2.h"

#include "KvCaps.h"
#include "Device/Core/Device.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Core/KvFbConventions.h"
#include "Proxy/Sdi/KvProxySDITXP.h"
#include "Proxy/Sdi/KvProxySDITXPHY.h"

namespace Kvapi {

namespace {

constexpr int kTxSlaveAfMonitor = 1;   // AF_ASISDIMON
constexpr int kTxSlaveAfOutput = 3;    // AF_ASISDITX
constexpr int kTxSlaveAfPhyOnly = 23;  // AF_SDIPHYONLYTX

} // namespace

AsiSdiTxSlavePorts_Bb2::~AsiSdiTxSlavePorts_Bb2()
{
    Clear();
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
        // The IODIR item's extra parameter links a slave to its master. With masterPort 1, index 2
        // set to OUTPUT/DBLBUF with parameter 1 is listed as port 3.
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
    auto afIdFor = [](int ioDir) {
        // INTOUTPUT falls to the last case, so such a port is opened through the
        // physical-layer-only function.
        return ioDir == IOCONFIG_MONITOR ? kTxSlaveAfMonitor : ioDir == IOCONFIG_OUTPUT ? kTxSlaveAfOutput : kTxSlaveAfPhyOnly;
    };
    return OpenPorts(list, afIdFor, true, [this](int port, KvAf& af) {
        KvProxySDITXPHY* phy = nullptr;
        if (auto r = af.GetPal("", &phy); r != KVAPI_OK)
            return r;
        // Recorded at once, so that Clear also idles this block if a later port fails.
        m_phys[port] = phy;
        // A port without the protocol block simply has none.
        KvProxySDITXP* protocol = nullptr;
        if (af.GetPal("", &protocol) == KVAPI_OK)
            m_protocols[port] = protocol;
        return KVAPI_OK;
    });
}

KVAPI_RESULT AsiSdiTxSlavePorts_Bb2::SetIoConfigOnSlaves(Device* device, const std::vector<int>& list,
                                                         const IoConfigRecord& rec)
{
    const bool output = rec.m_Group == IOCONFIG_IODIR && rec.m_Value == IOCONFIG_OUTPUT &&
                        rec.m_SubValue == IOCONFIG_OUTPUT;
    return WriteToSlaves(device, list, rec, [output](const KvCaps& caps, IoConfigRecord& item) {
        // Only a plain OUTPUT/OUTPUT item is adapted; OUTPUT/DBLBUF, for example, passes
        // unchanged. INTOUTPUT is preferred to MONITOR, and a port with neither capability keeps
        // the original item.
        if (!output || caps.Has(CAP_OUTPUT))
            return;
        if (caps.Has(CAP_INTOUTPUT))
            item.m_Value = item.m_SubValue = IOCONFIG_INTOUTPUT;
        else if (caps.Has(CAP_MONITOR))
            item.m_Value = item.m_SubValue = IOCONFIG_MONITOR;
    });
}

KVAPI_RESULT AsiSdiTxSlavePorts_Bb2::WriteIoConfig(const IoConfigRecord& rec)
{
    return SetIoConfigOnSlaves(m_device, Ports(), rec);
}

bool AsiSdiTxSlavePorts_Bb2::HasProtocolWork(int port)
{
    // Judged by the current item on each call, since ApplyIoConfig can change it after Init. A
    // monitor port is excluded even if a protocol block was found for it.
    const int value = IoDir(port).m_Value;
    return (value == IOCONFIG_OUTPUT || value == IOCONFIG_INTOUTPUT) && m_protocols.count(port) != 0;
}

KVAPI_RESULT AsiSdiTxSlavePorts_Bb2::SetOperationalMode(int mode)
{
    for (int p : Ports()) {
        KvProxySDITXPHY* phy = m_phys.at(p);
        KvProxySDITXP* protocol = HasProtocolWork(p) ? m_protocols.at(p) : nullptr;
        KVAPI_RESULT r = KVAPI_OK;
        switch (mode) {
        case KvOpModeRun:
            // Going to run, the protocol block starts before the physical layer; standby and idle
            // switch the physical layer first. A failed first step skips the second.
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
        // Reached only when there is at least one port; an empty set returns KVAPI_OK for whatever
        // mode is given.
        default: return KVAPI_E_INVALID_ARG;
        }
        if (r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiTxSlavePorts_Bb2::SetPhyControl(int value)
{
    for (int p : Ports()) {
        if (auto r = m_phys.at(p)->SetControl(value); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiTxSlavePorts_Bb2::SetPhyControlPerPort(const std::vector<std::pair<int, int>>& pairs)
{
    // Pairs are applied in the given order, so an unknown port ends the call with the earlier
    // values already written.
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
    // Covers every recorded protocol block, whatever the port's IODIR item says now, so one
    // started before a direction change is idled too.
    for (auto& [port, protocol] : m_protocols)
        protocol->SetOperationalMode(KvOpModeIdle);
    m_phys.clear();
    m_protocols.clear();
    // Comes last because it destroys the function objects through which the blocks were obtained.
    ForgetPorts();
}

} // namespace Kvapi
