// The families a host description knows, their port kinds and cables, and the type table:
// each family's builders live beside its model (Sim<Family>Description.cpp), the kinds of
// port a family's cards take in the files of those ports.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sim/SimHostDescription.h"

namespace KvSim {

/// The family keywords a description knows from the start.
std::map<std::string, SimFamily> SimBuiltInFamilies();

SimFamily SimPcieFamily();
SimFamily SimKvaFamily();
SimFamily SimKvaVersionFamily();
SimFamily SimBb2Family();
SimFamily SimUsbFamily();
SimFamily SimUsbOldFamily();

/// One kind of port of one family: its builder reads the port line's keys (kind= is read).
struct SimPortKind
{
    std::string m_family;
    std::string m_kind;
    bool (*m_build)(SimPortBuild& build, std::string* error);
};
const std::vector<SimPortKind>& SimPortKinds();
/// Builds a port of the kind its options name, with the builder of the card's family.
bool BuildSimPortOfKind(SimPortBuild& build, std::string* error);

/// A cable from a port of one family to a port of another (or the same).
struct SimCableKind
{
    std::string m_from;
    std::string m_to;
    bool (*m_build)(SimCableBuild& build, std::string* error);
};
const std::vector<SimCableKind>& SimCableKinds();
bool BuildSimCableOfFamilies(SimCableBuild& build, std::string* error);

/// The keys of a netdev line; false with a message for a bad one.
bool CheckSimNetDev(const SimOptions& options, std::string* error);

} // namespace KvSim
