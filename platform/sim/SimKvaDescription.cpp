// Host descriptions: the "kva" family, cards of the classic driver, and "kva9xx", the
// version-only node.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/SimDescriptionValues.h"
#include "sim/SimHost.h"
#include "sim/SimHostFamilies.h"
#include "sim/SimKvaCard.h"
#include "sim/SimModPorts.h"
#include "Xp/Wire/KvaRequests.h"

namespace KvSim {

namespace {

// Serves both as the type of a card described without "type" and as the default type SimKvaFamily
// reports, so the two stay equal.
constexpr int32_t kKvaDefaultType = 2145;

// Numbers read before a mismatch are already stored in v, so after a false return its contents are
// mixed and the caller must drop them. "4.20" overwrites the first two elements and leaves the
// other two.
bool ParseKvaDriverVersion(const std::string& value, std::array<int32_t, 4>* v)
{
    return std::sscanf(value.c_str(), "%d.%d.%d.%d", &(*v)[0], &(*v)[1], &(*v)[2], &(*v)[3]) == 4;
}

/// "0.1,0.2,1.1": card port i (in list order) is port p of sub-device s, ports counted from
/// 1 as the driver's table entries count them.
using PortMapTables = std::map<int, std::vector<std::array<int32_t, 4>>>;

// Fills one table per sub-device while counting card ports across the whole list. "0.1,0.2,1.1"
// gives sub-device 0 the entries {1,0,1,0} and {2,0,2,0}, and sub-device 1 the entry {3,0,1,0}. On
// a false return the map keeps the items parsed so far.
bool ParsePortMap(const std::string& value, PortMapTables* map)
{
    int cardPort = 0;
    size_t at = 0;
    while (at <= value.size()) {
        // For the last item find() gives npos, which the minimum turns into the end of the string;
        // at then becomes size + 1 and the loop stops. An empty value or a trailing comma yields
        // an empty item, which is refused.
        const size_t end = std::min(value.find(',', at), value.size());
        int subDevice = -1, port = -1, used = 0;
        const std::string item = value.substr(at, end - at);
        // sscanf does not count %n in its result, so 2 means both numbers were read. Comparing
        // used with the item's length then refuses trailing text, as in "0.1x".
        if (std::sscanf(item.c_str(), "%d.%d%n", &subDevice, &port, &used) != 2 ||
            size_t(used) != item.size() || subDevice < 0 || subDevice >= 50 || port < 1 ||
            port > 1024 || cardPort >= 1024)
            return false;
        (*map)[subDevice].push_back({cardPort + 1, 0, port, 0});
        ++cardPort;
        at = end + 1;
    }
    return true;
}

/// "1,2": modulator ports, counted from 1 (kept from 0); the blocks of 16 ports fit the
/// default window.
bool ParseModPorts(const std::string& value, std::vector<int>* ports)
{
    size_t at = 0;
    while (at <= value.size()) {
        size_t end = value.find(',', at);
        if (end == std::string::npos)
            end = value.size();
        const std::string item = value.substr(at, end - at);
        char* stop = nullptr;
        const long n = std::strtol(item.c_str(), &stop, 10);
        // The *stop test refuses an item with text after the number, such as "2x". Repeated ports
        // are not refused: the list keeps them, and their order, as written.
        if (item.empty() || *stop != '\0' || n < 1 || n > 16)
            return false;
        ports->push_back(int(n) - 1);
        at = end + 1;
    }
    return true;
}

/// Nodes of one board share the card: its first node answers for the others.
void LinkCardNodes(SimHost& host, int index, int64_t board)
{
    // Gives null both for an index without a node and for a node that is not a SimKvaCard, so the
    // callers need just one test.
    const auto cardAt = [&host](int n) {
        return std::dynamic_pointer_cast<SimKvaCard>(host.FindNode(SimKvaCard::NodePath(n)));
    };
    const auto self = cardAt(index);
    // Reads the word at byte 20 of the info block, the offset BuildKvaCard uses for "subdvc"; the
    // two places must change together.
    const auto subDvcOf = [](SimKvaCard& card) {
        int32_t v = 0;
        std::memcpy(&v, card.Config().m_info.data() + 20, 4);
        return v;
    };
    for (int n = 0; n < 50 && self; ++n) {
        const auto other = cardAt(n);
        // A card without the board property compares unequal to any number, so it is skipped like
        // a card of another board.
        if (!other || other == self || other->FindProperty(KvWire::KvaBoardIdProperty, -1) != board)
            continue;
        // Both directions are tried because the nodes of a board can be added in either order:
        // whichever comes second finds the first. The link is always made on the node with
        // sub-device 0; two zeros or two non-zero numbers link nothing.
        if (subDvcOf(*other) == 0 && subDvcOf(*self) > 0)
            other->LinkSubDevice(subDvcOf(*self), self);
        else if (subDvcOf(*self) == 0 && subDvcOf(*other) > 0)
            self->LinkSubDevice(subDvcOf(*other), other);
    }
}

bool BuildKvaVersionNode(SimHost& host, int index, const SimOptions& options, SimDescribedCard*,
                         std::string* error)
{
    std::array<int32_t, 4> version{4, 20, 1, 0};
    for (const auto& [key, value] : options) {
        if (key != "driver" || !ParseKvaDriverVersion(value, &version)) {
            *error = "kva9xx: driver=<a.b.c.d>";
            return false;
        }
    }
    SimKvaVersionNode::AddTo(host, index, version);
    return true;
}

// Reads and checks every option before it touches the host, so a refused description leaves no
// half-built node behind. Only after that does it add the card, fill its info block and
// properties, and link it to its board.
bool BuildKvaCard(SimHost& host, int index, const SimOptions& options, SimDescribedCard* described,
                  std::string* error)
{
    SimKvaCardConfig config;
    int32_t type = kKvaDefaultType;
    int64_t serial = 0;
    std::optional<int64_t> board;
    std::map<std::string, int32_t> words;
    PortMapTables portMap;
    std::vector<int> modPorts;
    for (const auto& [key, value] : options) {
        char* end = nullptr;
        // Base 0 also accepts hexadecimal and octal, so "0x10" is 16 and "010" is 8. The number
        // flag requires the whole value to be used up, which makes "12a" fail the numeric
        // branches.
        const long long n = std::strtoll(value.c_str(), &end, 0);
        const bool number = !value.empty() && *end == '\0';
        // The range is tested before narrowing to 32 bits. A value outside it matches no branch
        // and ends in the unknown option error, as do the other numeric options when out of range.
        if (key == "type" && number && n >= 0 && n <= INT32_MAX) {
            type = int32_t(n);
        } else if (key == "serial" && number) {
            serial = int64_t(n);
        } else if (key == "board" && number) {
            board = int64_t(n);
        } else if ((key == "bus" || key == "slot" || key == "fw" || key == "variant" ||
                    key == "subdvc" || key == "ports") &&
                   number && n >= 0 && n <= INT32_MAX) {
            words[key] = int32_t(n);
        } else if (key == "portmap") {
            if (!ParsePortMap(value, &portMap)) {
                *error = "kva: portmap=<sub-device>.<port>,... (one per card port, ports from 1)";
                return false;
            }
        } else if (key == "modports") {
            if (!ParseModPorts(value, &modPorts)) {
                *error = "kva: modports=<port>,... (counted from 1, up to 16)";
                return false;
            }
        } else if (key == "info" && number && (n == 64 || n == 65 || n == 48 || n == 40)) {
            config.m_infoLayout = int(n);
        } else if ((key == "driver" || key == "nwdriver") && value == "none") {
            (key == "driver" ? config.m_driverVersion : config.m_nwDriverVersion).reset();
        } else if (key == "driver" || key == "nwdriver") {
            // The value "none" was taken by the branch above, which clears the optional version,
            // so here only four numbers are acceptable.
            std::array<int32_t, 4> v{};
            if (!ParseKvaDriverVersion(value, &v)) {
                *error = "kva: " + key + "=<a.b.c.d> or none";
                return false;
            }
            (key == "driver" ? config.m_driverVersion : config.m_nwDriverVersion) = v;
        } else {
            *error = "kva: unknown option \"" + key + "=" + value + "\"";
            return false;
        }
    }
    // Every card of the driver has ports; the library refuses a card without the count.
    const int32_t ports = words.count("ports") != 0 ? words["ports"] : 2;
    // This check waits for the end of the loop because "ports" may follow "modports" in the
    // options. With the default of 2 ports, modports=3 is kept as 2, fails 2 >= 2, and the message
    // adds 1 to show port 3 again.
    for (int port : modPorts) {
        if (port >= ports) {
            *error = "modports: the card has " + std::to_string(ports) + " ports, counted from 1: no port " +
                     std::to_string(port + 1);
            return false;
        }
    }
    described->m_type = type;
    described->m_portCount = ports;
    described->m_serial = uint64_t(serial);
    described->m_board = board.value_or(0);
    // The config is moved into the card here; later changes must go through card.Config() or the
    // card's setters.
    SimKvaCard& card = SimKvaCard::AddTo(host, index, std::move(config));
    described->m_node = host.FindNode(SimKvaCard::NodePath(index));
    card.SetInfo32(16, type);
    // The serial number is one 64-bit field at bytes 40 to 47, so it is copied whole instead of
    // through SetInfo32.
    std::memcpy(card.Config().m_info.data() + 40, &serial, 8);
    const std::pair<const char*, size_t> fields[] = {
        {"bus", 8}, {"slot", 12}, {"subdvc", 20}, {"fw", 28}, {"variant", 32}};
    // Only fields named in the options are written; the others keep what the card holds after
    // AddTo.
    for (const auto& [name, offset] : fields)
        if (const auto it = words.find(name); it != words.end())
            card.SetInfo32(offset, it->second);
    card.SetProperty("PORT_COUNT", -1, ports);
    if (board)
        card.SetProperty(KvWire::KvaBoardIdProperty, -1, *board);
    // What every card of the driver answers at the device level.
    card.SetProperty("REF_CLK_FREQ", -1, 27000000);
    card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 0);
    for (int port : modPorts)
        SimAddKvaModPort(card, type, port);
    for (auto& [subDevice, entries] : portMap)
        card.SetTableProperty("SUBDVC_PORT_MAP", subDevice, std::move(entries), type);
    // Comes after the info fields are set because LinkCardNodes reads this card's sub-device
    // number from them. Board 0 is stored as a property but links nothing.
    if (board && *board != 0)
        LinkCardNodes(host, index, *board);
    return true;
}


} // namespace

SimFamily SimKvaFamily()
{
    return {.m_card = BuildKvaCard, .m_port = BuildSimPortOfKind, .m_cable = BuildSimCableOfFamilies,
            .m_defaultType = kKvaDefaultType};
}

SimFamily SimKvaVersionFamily()
{
    // BuildKvaVersionNode takes no type and fills in no card description, hence the empty port and
    // cable builders and the type 0.
    return {.m_card = BuildKvaVersionNode, .m_port = {}, .m_cable = {}, .m_defaultType = 0};
}

} // namespace KvSim
