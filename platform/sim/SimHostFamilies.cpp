#include "sim/SimHostFamilies.h"

#include "sim/SimDescriptionValues.h"
#include "sim/SimReceiverPorts.h"

namespace KvSim {

std::map<std::string, SimFamily> SimBuiltInFamilies()
{
    return {{"pcie", SimPcieFamily()}, {"bb2", SimBb2Family()},   {"kva", SimKvaFamily()},
            {"kva9xx", SimKvaVersionFamily()}, {"usb", SimUsbFamily()}, {"usbold", SimUsbOldFamily()}};
}

const std::vector<SimPortKind>& SimPortKinds()
{
    static const std::vector<SimPortKind> kinds{
        // Receivers
        {"kva", "demod", BuildKvaDemodPort},
        {"pcie", "iq", BuildPcieIqPort},
        {"bb2", "sdr", BuildBb2SdrPort},
        {"bb2", "cid", BuildBb2CidPort},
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
        // Receivers
        {"kva", 2172, -1, "ports=1", {{0, "kind=demod"}}},
        {"kva", 5248, -1, "ports=3", {{2, "kind=demod"}}},
        {"pcie", 5376, -1, "ports=1", {{0, "kind=iq"}}},
        {"pcie", 5923, -1, "ports=1", {{0, "kind=iq"}}},
        {"bb2", 757, -1, "ports=1", {{0, "kind=cid"}}},
    };
    return types;
}

bool CheckSimNetDev(const SimOptions& options, std::string* error)
{
    SimKeyReader keys(options);
    long long n = 0;
    return keys.Int("serial", 0, INT64_MAX, &n, error) && keys.Int("type", 8100, 8299, &n, error) &&
           keys.Int("ports", 1, 16, &n, error) && keys.Done(error);
}

} // namespace KvSim
