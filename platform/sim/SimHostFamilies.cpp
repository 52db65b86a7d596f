#include "sim/SimHostFamilies.h"

#include "sim/SimDescriptionValues.h"
#include "sim/SimModPorts.h"
#include "sim/SimNetDevDescription.h"

namespace KvSim {

std::map<std::string, SimFamily> SimBuiltInFamilies()
{
    return {{"pcie", SimPcieFamily()}, {"bb2", SimBb2Family()},   {"kva", SimKvaFamily()},
            {"kva9xx", SimKvaVersionFamily()}, {"usb", SimUsbFamily()}, {"usbold", SimUsbOldFamily()}};
}

const std::vector<SimPortKind>& SimPortKinds()
{
    static const std::vector<SimPortKind> kinds{
        // Modulators
        {"pcie", "mod", BuildPcieModPort},
        {"kva", "mod", BuildKvaModPort},
        {"usb", "mod", BuildUsbModPort},
    };
    return kinds;
}

bool BuildSimPortOfKind(SimPortBuild& build, std::string* error)
{
    const std::string& kind = build.m_options.at("kind");
    std::string known;
    for (const SimPortKind& k : SimPortKinds()) {
        if (k.m_family != build.m_card.m_family)
            continue;
        if (k.m_kind == kind)
            return k.m_build(build, error);
        known += (known.empty() ? "" : ", ") + k.m_kind;
    }
    *error = "no port of kind \"" + kind + "\" on " + build.m_card.m_family + " cards" +
             (known.empty() ? "" : " (kinds: " + known + ")");
    return false;
}

const std::vector<SimCableKind>& SimCableKinds()
{
    static const std::vector<SimCableKind> kinds{};
    return kinds;
}

bool BuildSimCableOfFamilies(SimCableBuild& build, std::string* error)
{
    for (const SimCableKind& k : SimCableKinds())
        if (k.m_from == build.m_from.m_family && k.m_to == build.m_to.m_family)
            return k.m_build(build, error);
    *error = "no cable joins a " + build.m_from.m_family + " port to a " + build.m_to.m_family + " port";
    return false;
}

const std::vector<SimCardType>& SimCardTypes()
{
    static const std::vector<SimCardType> types{
        // Modulators
        {"pcie", 5807, -1, "ports=1 subtype=0", {{0, "kind=mod"}}},
        {"pcie", 5062, 2, "ports=1", {{0, "kind=mod"}}},
        {"kva", 5062, -1, "", {{0, "kind=mod"}}},
        {"kva", 5394, -1, "", {{0, "kind=mod"}}},
        {"usb", 742, -1, "driver=4.9.2.118", {{0, "kind=mod"}}},
    };
    return types;
}

// Network devices: the keys are read where the stand-in device is configured from them.
bool CheckSimNetDev(const SimOptions& options, std::string* error)
{
    SimNetDevConfig config;
    return ParseSimNetDev(1, options, &config, error);
}

} // namespace KvSim
