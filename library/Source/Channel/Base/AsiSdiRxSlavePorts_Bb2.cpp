/*
 * Keeps the physical-layer receivers of a multi-link input's extra ports in step with their
 * channel. Init hands the base class's OpenPorts a callback that opens, configures and records one
 * receiver per port. SetOperationalMode then switches the recorded receivers, and Clear idles and
 * closes them before the base drops the functions they were obtained from.
 */
#include "Channel/Base/AsiSdiRxSlavePorts_Bb2.h"

#include <string>

#include "KvCaps.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Core/KvFbConventions.h"
#include "Proxy/Sdi/KvPalCHSDIRXPHYONLY.h"

namespace Kvapi {

namespace {

constexpr int kRxSlaveAfInput = 2;     // AF_ASISDIRX
constexpr int kRxSlaveAfPhyOnly = 22;  // AF_SDIPHYONLYRX
constexpr int kRxSlaveIntInput = 22;   // the IO-configuration value INTINPUT

} // namespace

AsiSdiRxSlavePorts_Bb2::~AsiSdiRxSlavePorts_Bb2()
{
    // Must happen here: once this destructor ends, the base destructor can no longer reach this
    // class's receivers.
    Clear();
}

KVAPI_RESULT AsiSdiRxSlavePorts_Bb2::SetIoConfigOnSlaves(Device* device, const std::vector<int>& list,
                                                         const IoConfigRecord& rec)
{
    const bool input = rec.m_Group == IOCONFIG_IODIR && rec.m_Value == IOCONFIG_INPUT &&
                       rec.m_SubValue == IOCONFIG_INPUT;
    return WriteToSlaves(device, list, rec, [input](const KvCaps& caps, IoConfigRecord& item) {
        // A port with neither capability keeps INPUT, and the device call decides the result.
        if (input && !caps.Has(CAP_INPUT) && caps.Has(CAP_INTINPUT))
            item.m_Value = item.m_SubValue = kRxSlaveIntInput;
    });
}

KVAPI_RESULT AsiSdiRxSlavePorts_Bb2::WriteIoConfig(const IoConfigRecord& rec)
{
    return SetIoConfigOnSlaves(m_device, Ports(), rec);
}

KVAPI_RESULT AsiSdiRxSlavePorts_Bb2::Init(const std::vector<int>& list, int rate, bool exclusive)
{
    auto afIdFor = [](int ioDir) { return ioDir == IOCONFIG_INPUT ? kRxSlaveAfInput : kRxSlaveAfPhyOnly; };
    // The receivers are claimed through their own open, not through the function.
    return OpenPorts(list, afIdFor, false, [&](int port, KvAf& af) {
        KvPalCHSDIRXPHYONLY* pal = nullptr;
        if (auto r = af.GetPal("", &pal); r != KVAPI_OK)
            return r;
        std::string owner;  // the process's name and id
        if (auto r = pal->Open(exclusive, owner); r != KVAPI_OK)
            return r;
        if (auto r = pal->Configure(rate); r != KVAPI_OK) {
            // This receiver is not in m_pals yet, so the Clear that OpenPorts runs on failure
            // would miss it.
            pal->Close();
            return r;
        }
        m_pals[port] = pal;
        return KVAPI_OK;
    });
}

KVAPI_RESULT AsiSdiRxSlavePorts_Bb2::SetOperationalMode(int mode)
{
    const int applied = mode == KvOpModeStandby ? KvOpModeRun : mode;
    // Stops at the first failure; ports already switched stay in the new mode.
    for (int p : Ports()) {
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
    ForgetPorts();
}

} // namespace Kvapi
