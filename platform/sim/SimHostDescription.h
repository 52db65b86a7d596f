// Simulated hosts described in text, for the preloaded library, the runner and tests.
// One entry per line, '#' starts a comment, values may be double-quoted:
//   <family> <index> [key=value ...]           a card: the node /dev/<...><index>
//   port <card>:<port> [key=value ...]         what one port of a card is and does
//   cable <card>:<port> <card>:<port> [...]    an output port wired to an input port
//   netdev <N> [key=value ...]                 a network device on 127.0.0.N
//   service <name> [key=value ...]             a background service the host runs
// A card is named "<family><index>" ("kva0") or by its name= key. Ports count from 1 in
// every line and key, as the library's public interface counts them; builders get the
// models' index (from 0). Each family registers the builders of its cards, ports and cables.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KvSim {

class SimHost;
class SimNode;

using SimOptions = std::map<std::string, std::string>;

/// A card of a description once its node is made.
struct SimDescribedCard
{
    std::string m_family;
    int m_index = 0;
    int m_line = 0;
    std::string m_name;               ///< how port and cable lines name it
    int m_type = 0;
    int m_portCount = 0;              ///< port lines may name ports 1 to m_portCount
    std::optional<uint64_t> m_serial;
    int64_t m_board = 0;              ///< nodes of one board share their serial number
    std::shared_ptr<SimNode> m_node;
    std::vector<int> m_describedPorts; ///< ports given a kind (from 0), by a port line or the type
    const struct SimCardType* m_typeRow = nullptr;  ///< the card's row of the type table
};

/// A network device of the description, started beside the program by the runner.
struct SimNetDevEntry
{
    int m_line = 0;
    int m_address = 0;  ///< 127.0.0.N
    SimOptions m_options;
};

/// What a description asks for beyond device nodes. The runner starts it beside the
/// program (scripts/simrun); the preloaded library alone serves device nodes only.
struct SimHostServices
{
    std::vector<SimNetDevEntry> m_netDevs;
    bool m_demodService = false;
    bool m_parService = false;
    bool m_netDevService = false;

    bool Any() const { return !m_netDevs.empty() || m_demodService || m_parService || m_netDevService; }
};

/// What a port or cable builder works on.
struct SimPortBuild
{
    SimHost& m_host;
    SimDescribedCard& m_card;
    int m_port;                   ///< the model's index: the line's port number less one
    const SimOptions& m_options;  ///< the port line's keys, the type's defaults beneath
    SimHostServices& m_services;
};

struct SimCableBuild
{
    SimHost& m_host;
    SimDescribedCard& m_from;
    int m_fromPort;  ///< from 0, as m_port
    SimDescribedCard& m_to;
    int m_toPort;
    const SimOptions& m_options;
    SimHostServices& m_services;
};

/// The builders of one family keyword. A builder returns false with a message.
struct SimFamily
{
    /// Makes the card's node; fills the card's type, port count, serial and board.
    std::function<bool(SimHost&, int index, const SimOptions&, SimDescribedCard*, std::string*)> m_card;
    /// A port of the given kind ("kind" is in the options); null: no port lines.
    std::function<bool(SimPortBuild&, std::string*)> m_port;
    /// A cable from a port of this family's card; null: no cables from it.
    std::function<bool(SimCableBuild&, std::string*)> m_cable;
    /// The type of a card line without type=.
    int m_defaultType = 0;
};

/// Makes a family keyword known (replacing one of the same keyword).
void RegisterSimFamily(const std::string& keyword, SimFamily family);

/// The ports a card of a type has when its description names none: per port its kind
/// and keys, as a port line would give them.
struct SimTypePort
{
    int m_port;             ///< the model's index, from 0 (port 1 of a line is 0)
    std::string m_options;  ///< "kind=mod standard=dvbt"
};
struct SimCardType
{
    std::string m_family;
    int m_type;
    int m_subType;          ///< -1: any
    std::string m_options;  ///< card keys the type implies, "ports=2"
    std::vector<SimTypePort> m_ports;
};
/// The table of card types; the row of a card, or null.
const std::vector<SimCardType>& SimCardTypes();
const SimCardType* FindSimCardType(const std::string& family, int type, int subType);

/// Adds every entry of the description; false with "line N: ...".
bool BuildSimHost(SimHost& host, const std::string& description, std::string* error,
                  SimHostServices* services = nullptr);

/// The description of a built-in host ("pcie", "pcie2", "none"); null for another name.
const char* BuiltInSimHost(const std::string& name);

/// A built-in host by name, or a description file by path ("<path>: line N: ...").
bool LoadSimHost(SimHost& host, const std::string& source, std::string* error,
                 SimHostServices* services = nullptr);

} // namespace KvSim
