#include "sim/SimHostFamilies.h"

#include "sim/SimAsiSdiPorts.h"
#include "sim/SimDescriptionValues.h"
#include "sim/SimIpPorts.h"
#include "sim/SimModPorts.h"
#include "sim/SimNetDevDescription.h"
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
        // Modulators
        {"pcie", "mod", BuildPcieModPort},
        {"kva", "mod", BuildKvaModPort},
        {"usb", "mod", BuildUsbModPort},
        // ASI and SDI
        {"kva", "asi", BuildKvaAsiPort},
        {"kva", "sdi", BuildKvaSdiPort},
        {"pcie", "asi", BuildPcieAsiPort},
        {"pcie", "sdi", BuildPcieSdiPort},
        // Receivers
        {"kva", "demod", BuildKvaDemodPort},
        {"pcie", "iq", BuildPcieIqPort},
        {"bb2", "sdr", BuildBb2SdrPort},
        {"bb2", "cid", BuildBb2CidPort},
        // IP
        {"pcie", "ip", BuildPcieIpPort},
        {"kva", "ip", BuildKvaIpPort},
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
    static const std::vector<SimCableKind> kinds{
        // ASI and SDI
        {"kva", "kva", BuildAsiSdiCable},
        {"pcie", "pcie", BuildAsiSdiCable},
        {"kva", "pcie", BuildAsiSdiCable},
        {"pcie", "kva", BuildAsiSdiCable},
    };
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
        // ASI and SDI
        // Eight SDI ports up to 3G, outputs and inputs in turn, each pair with its frame
        // memory on the card's one clock: a quad link carries 2160-line pictures.
        {"kva", 2154, -1, "ports=8",
         {{0, "kind=sdi dir=out std=1080i50 link=3g"}, {1, "kind=sdi dir=in std=1080i50 link=3g"},
          {2, "kind=sdi dir=out std=1080i50 link=3g"}, {3, "kind=sdi dir=in std=1080i50 link=3g"},
          {4, "kind=sdi dir=out std=1080i50 link=3g"}, {5, "kind=sdi dir=in std=1080i50 link=3g"},
          {6, "kind=sdi dir=out std=1080i50 link=3g"}, {7, "kind=sdi dir=in std=1080i50 link=3g"}}},
        // A standard-definition frame-buffer card: one output, one input.
        {"kva", 5043, -1, "ports=2", {{0, "kind=sdi dir=out std=625i50"}, {1, "kind=sdi dir=in std=625i50"}}},
        // The memoryless SDI card of the function-block driver: port 0 transmits, port 1
        // receives (the matrix's pipeline, without frame memory).
        {"pcie", 5086, 1, "ports=2", {{0, "kind=sdi dir=out std=1080i50 link=3g"}, {1, "kind=sdi dir=in std=1080i50 link=3g"}}},
        // The ASI card of the function-block driver: transmitters on even, receivers on odd ports.
        {"pcie", 5134, 1, "ports=4",
         {{0, "kind=asi dir=out"}, {1, "kind=asi dir=in"}, {2, "kind=asi dir=out"}, {3, "kind=asi dir=in"}}},
        // Receivers
        {"kva", 2172, -1, "ports=1", {{0, "kind=demod"}}},
        {"kva", 5248, -1, "ports=3", {{2, "kind=demod"}}},
        {"pcie", 5376, -1, "ports=1", {{0, "kind=iq"}}},
        {"pcie", 5923, -1, "ports=1", {{0, "kind=iq"}}},
        {"bb2", 757, -1, "ports=1", {{0, "kind=cid"}}},
        // IP
        // The classic IP card (its inputs take source-specific groups only with source filters).
        {"kva", 5517, -1, "ports=2", {{0, "kind=ip"}, {1, "kind=ip"}}},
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
