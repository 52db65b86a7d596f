/*
 * Turns a text description into cards, ports and cables on a SimHost, and collects the network
 * devices and services it asks for. LoadSimHost picks a built-in text or a file, and Builder::Run
 * cuts it into words and options line by line. Card, netdev and service lines take effect as they
 * are read, while port and cable lines wait until the cards exist. Cards, ports and cables are
 * made by their family's builders, looked up in a registry guarded by a mutex. The first error
 * stops the run without undoing what earlier entries added.
 */
#include "sim/SimHostDescription.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "sim/SimDescriptionValues.h"
#include "sim/SimHostFamilies.h"
#include "sim/SimNetDevDescription.h"

namespace KvSim {

namespace {

// A function-local static is made on first use, so a family can be registered even from another
// file's static initializer.
std::mutex& RegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Starts from the built-in families. The returned reference is to be used only while
// RegistryMutex() is held.
std::map<std::string, SimFamily>& Families()
{
    static std::map<std::string, SimFamily> families = SimBuiltInFamilies();
    return families;
}

// Copies the family out under the lock, so its builders run unlocked and a later registration
// cannot change them mid-call. An unknown keyword leaves *family as it was.
bool FindFamily(const std::string& keyword, SimFamily* family)
{
    std::lock_guard lock(RegistryMutex());
    const auto it = Families().find(keyword);
    if (it == Families().end())
        return false;
    *family = it->second;
    return true;
}

// One line cut into words; a double-quoted part of a word keeps its spaces and '#', with
// \" and \\ inside.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error)
{
    // Words are appended to what *words already holds; the callers that parse type options rely on
    // this to keep their two placeholder words in front.
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // A backslash escapes only a quote or another backslash; before other characters it
            // stays in the value, so "a\b" keeps its backslash.
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                word += line[++i];
            else if (c == '"')
                quoted = false;
            else
                word += c;
            continue;
        }
        // Outside quotes '#' ends the line even inside a word: a=1#x gives a=1.
        if (c == '#')
            break;
        // Counting '\r' as a blank lets files with CRLF line ends parse the same.
        if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord)
                words->push_back(std::exchange(word, {}));
            inWord = false;
            continue;
        }
        // Set before the quote is looked at, so that "" on its own still counts as a word, though
        // an empty one.
        inWord = true;
        if (c == '"')
            quoted = true;
        else
            word += c;
    }
    // The input is a single line, so a quoted value cannot run on into the next one.
    if (quoted) {
        *error = "a quoted value has no closing quote";
        return false;
    }
    if (inWord)
        words->push_back(word);
    return true;
}

// Reads the words from index first on as key=value. The first '=' splits, so a=b=c gives key a the
// value b=c, and a= gives an empty value; a word that starts with '=' is refused.
bool ParseOptions(const std::vector<std::string>& words, size_t first, SimOptions* options,
                  std::string* error)
{
    for (size_t i = first; i < words.size(); ++i) {
        const std::string& word = words[i];
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "\"" + word + "\" is not key=value";
            return false;
        }
        if (!options->emplace(word.substr(0, eq), word.substr(eq + 1)).second) {
            *error = "\"" + word.substr(0, eq) + "\" is given twice";
            return false;
        }
    }
    return true;
}

// One line of the description. m_words keeps every word, the key=value ones included, so a handler
// that expects a name at a fixed place must check that it did not get an option there.
struct Entry
{
    int m_line = 0;
    std::vector<std::string> m_words;
    SimOptions m_options;
};

// A resolved "<card>:<port>"; m_port counts from 0, unlike the text.
struct PortRef
{
    SimDescribedCard* m_card = nullptr;
    int m_port = 0;
};

// Holds the state of one description, so duplicate cards, ports and cables are noticed within a
// single run. The host and services are held by reference and must outlive it.
class Builder
{
public:
    Builder(SimHost& host, SimHostServices& services) : m_host(host), m_services(services) {}

    bool Run(const std::string& description, std::string* error);

private:
    // Returns false so that a caller can report and leave in one statement. It writes through
    // m_error, which Run sets first.
    bool Fail(const Entry& e, const std::string& message)
    {
        *m_error = "line " + std::to_string(e.m_line) + ": " + message;
        return false;
    }
    bool Card(const Entry& e, const SimFamily& family);
    bool Port(const Entry& e);
    bool TypePorts();
    bool BuildPort(const Entry& e, SimDescribedCard& card, int port, const SimOptions& options);
    bool Cable(const Entry& e);
    bool NetDev(const Entry& e);
    bool Service(const Entry& e);
    bool Resolve(const Entry& e, const std::string& text, PortRef* ref);

    SimHost& m_host;
    SimHostServices& m_services;
    std::string* m_error = nullptr;
    // Stable addresses: builders keep references while later lines are built.
    std::vector<std::unique_ptr<SimDescribedCard>> m_cards;
    std::map<std::pair<std::string, int>, int> m_portLines;  ///< card name, port: line
    // Outputs and inputs are tracked apart, so one port may end one cable and begin another, but
    // not serve twice in the same role.
    std::map<std::pair<std::string, int>, int> m_cabledOut, m_cabledIn;
};

bool Builder::Run(const std::string& description, std::string* error)
{
    m_error = error;
    std::istringstream lines(description);
    std::string line;
    std::vector<Entry> ports, cables;
    // Blank and comment lines count too, so the number matches what an editor shows.
    for (int number = 1; std::getline(lines, line); ++number) {
        Entry e;
        e.m_line = number;
        std::string message;
        if (!SplitWords(line, &e.m_words, &message))
            return Fail(e, message);
        if (e.m_words.empty())
            continue;
        const std::string& keyword = e.m_words[0];
        // Options start after the keyword and its index or name, or after both ports of a cable:
        // in "cable a:1 b:1 x=y" at word 3. A line that is too short gets no options here, and its
        // own handler reports the missing word.
        const size_t optionsAt = keyword == "cable" ? 3 : 2;
        if (!ParseOptions(e.m_words, std::min(optionsAt, e.m_words.size()), &e.m_options, &message))
            return Fail(e, message);
        if (keyword == "port") {
            // keyword refers into e, so it must not be read once e has been moved from.
            ports.push_back(std::move(e));
        } else if (keyword == "cable") {
            cables.push_back(std::move(e));
        } else if (keyword == "netdev") {
            if (!NetDev(e))
                return false;
        } else if (keyword == "service") {
            if (!Service(e))
                return false;
        } else {
            // The four fixed keywords are tested first, so a family registered under one of them
            // would not be reached.
            SimFamily family;
            if (!FindFamily(keyword, &family))
                return Fail(e, "unknown device family \"" + keyword + "\"");
            if (!Card(e, family))
                return false;
        }
    }
    // Cards first, so that a port or cable line may name a card described after it.
    for (const Entry& e : ports)
        if (!Port(e))
            return false;
    // Runs after the port lines, whose entries in m_portLines it skips, and before the cables, so
    // that cable builders find both sorts of port in place.
    if (!TypePorts())
        return false;
    for (const Entry& e : cables)
        if (!Cable(e))
            return false;
    return true;
}

// Checks index and name, merges the type's options, then lets the family builder make the node and
// fill in port count, serial and board. The card joins m_cards only once all checks have passed.
bool Builder::Card(const Entry& e, const SimFamily& family)
{
    const std::string& keyword = e.m_words[0];
    long long index;
    if (e.m_words.size() < 2 || !SimParseInt(e.m_words[1], 0, 49, &index))
        return Fail(e, "a device index 0 to 49 must follow \"" + keyword + "\"");
    auto card = std::make_unique<SimDescribedCard>();
    card->m_family = keyword;
    card->m_index = int(index);
    card->m_line = e.m_line;
    // A copy, because name= is taken out before the family builder sees the options and the type's
    // keys are added.
    SimOptions options = e.m_options;
    if (const auto it = options.find("name"); it != options.end()) {
        card->m_name = it->second;
        options.erase(it);
        // Resolve separates the port from the name by ':', so a name must not contain one.
        if (card->m_name.empty() || card->m_name.find(':') != std::string::npos)
            return Fail(e, "a card name is not empty and has no ':'");
    } else {
        card->m_name = keyword + std::to_string(index);
    }
    // Default names take part as well: a card given name=kva1 clashes with a kva card of index 1
    // that has no name=.
    for (const auto& other : m_cards) {
        if (other->m_family == keyword && other->m_index == card->m_index)
            return Fail(e, keyword + " " + std::to_string(index) + " is already described on line " +
                               std::to_string(other->m_line));
        if (other->m_name == card->m_name)
            return Fail(e, "the name \"" + card->m_name + "\" is already the card's of line " +
                               std::to_string(other->m_line));
    }
    // The keys its type implies, beneath those of the line.
    long long type = family.m_defaultType, subType = -1;
    if (const auto it = options.find("type"); it != options.end())
        SimParseInt(it->second, 0, INT32_MAX, &type);
    // Without subtype= the value stays -1, which finds only a row meant for any subtype. A pcie
    // card of type 5062 thus gets no row unless subtype=2 is given.
    if (const auto it = options.find("subtype"); it != options.end())
        SimParseInt(it->second, 0, INT32_MAX, &subType);
    card->m_typeRow = FindSimCardType(keyword, int(type), int(subType));
    if (const SimCardType* row = card->m_typeRow) {
        // The two empty words stand for keyword and index, so the options start at word 2 as on a
        // card line.
        std::vector<std::string> words{"", ""};
        std::string message;
        SplitWords(row->m_options, &words, &message);
        SimOptions implied;
        ParseOptions(words, 2, &implied, &message);
        // insert leaves existing keys alone, so the line wins: type=5248 implies ports=3, but
        // ports=2 on the line stays 2.
        options.insert(implied.begin(), implied.end());
    }
    std::string message;
    if (!family.m_card(m_host, card->m_index, options, card.get(), &message))
        return Fail(e, message);
    // The serial is known only after the family builder has run. Two cards may share one only if
    // both are kva cards with the same nonzero board.
    if (card->m_serial) {
        for (const auto& other : m_cards) {
            const bool sameBoard = other->m_family == "kva" && keyword == "kva" && card->m_board != 0 &&
                                   other->m_board == card->m_board;
            if (other->m_serial == card->m_serial && !sameBoard)
                return Fail(e, "serial number " + std::to_string(*card->m_serial) + " is already " +
                                   other->m_name + "'s (line " + std::to_string(other->m_line) + ")");
        }
    }
    m_cards.push_back(std::move(card));
    return true;
}

// "<card>:<port>", the card by its name.
bool Builder::Resolve(const Entry& e, const std::string& text, PortRef* ref)
{
    // The last colon is the separator, since card names hold none.
    const size_t colon = text.rfind(':');
    long long port;
    if (colon == std::string::npos || colon == 0 || !SimParseInt(text.substr(colon + 1), 0, 1024, &port))
        return Fail(e, "\"" + text + "\" is not <card>:<port>");
    const std::string name = text.substr(0, colon);
    for (const auto& card : m_cards) {
        if (card->m_name != name)
            continue;
        // The parse above lets 0 and too large numbers through so that they get this clearer
        // message, with the card's real port count.
        if (port < 1 || port > card->m_portCount)
            return Fail(e, name + " has " + std::to_string(card->m_portCount) + " port" +
                               (card->m_portCount == 1 ? "" : "s") + ", counted from 1: no port " +
                               std::to_string(port));
        ref->m_card = card.get();
        // From here on ports count from 0: "kva0:2" becomes port 1.
        ref->m_port = int(port) - 1;
        return true;
    }
    return Fail(e, "no card is named \"" + name + "\"");
}

// Points into the static type table, so the result stays valid. Null when the card has no row or
// its row leaves this port out, as kva type 5248 does for ports 0 and 1.
const SimTypePort* TypePortOf(const SimDescribedCard& card, int port)
{
    if (card.m_typeRow != nullptr)
        for (const SimTypePort& p : card.m_typeRow->m_ports)
            if (p.m_port == port)
                return &p;
    return nullptr;
}

// Parses a port's options from the type table. Errors are dropped, so the table's texts must be
// well-formed key=value words.
SimOptions OptionsOf(const std::string& text)
{
    std::vector<std::string> words{"", ""};
    std::string message;
    SplitWords(text, &words, &message);
    SimOptions options;
    ParseOptions(words, 2, &options, &message);
    return options;
}

bool Builder::Port(const Entry& e)
{
    // Catches a line such as "port kind=mod", where an option stands in place of the port.
    if (e.m_words.size() < 2 || e.m_words[1].find('=') != std::string::npos)
        return Fail(e, "a port <card>:<port> must follow \"port\"");
    PortRef ref;
    if (!Resolve(e, e.m_words[1], &ref))
        return false;
    const auto key = std::make_pair(ref.m_card->m_name, ref.m_port);
    if (const auto it = m_portLines.find(key); it != m_portLines.end())
        return Fail(e, e.m_words[1] + " is already described on line " + std::to_string(it->second));
    m_portLines[key] = e.m_line;
    SimOptions options = e.m_options;
    if (const SimTypePort* typePort = TypePortOf(*ref.m_card, ref.m_port)) {
        const SimOptions implied = OptionsOf(typePort->m_options);
        // A line that gives another kind replaces the type's port as a whole.
        const auto kind = options.find("kind");
        const auto typeKind = implied.find("kind");
        // On port 1 of a pcie 5134 card of subtype 1, the type gives kind=asi dir=out. A line with
        // only dir=in becomes kind=asi dir=in, while one with kind=sdi inherits nothing, not even
        // dir=out.
        if (kind == options.end() || (typeKind != implied.end() && kind->second == typeKind->second))
            options.insert(implied.begin(), implied.end());
    }
    // BuildSimPortOfKind reads the kind with at(), which throws if the key is absent.
    if (options.find("kind") == options.end())
        return Fail(e, e.m_words[1] + " needs a kind= (its card's type gives it none)");
    return BuildPort(e, *ref.m_card, ref.m_port, options);
}

// Shared by port lines and type ports; e supplies only the line number for messages.
bool Builder::BuildPort(const Entry& e, SimDescribedCard& card, int port, const SimOptions& options)
{
    SimFamily family;
    // The result needs no check: the card was made through this keyword, and registration replaces
    // families but does not remove them.
    FindFamily(card.m_family, &family);
    if (!family.m_port)
        return Fail(e, card.m_family + " cards take no port lines");
    // build holds references to the card and options, so it is good only for the duration of this
    // call.
    SimPortBuild build{m_host, card, port, options, m_services};
    std::string message;
    if (!family.m_port(build, &message))
        return Fail(e, card.m_name + ":" + std::to_string(port + 1) + ": " + message);
    card.m_describedPorts.push_back(port);
    return true;
}

// The ports a card's type gives it that no port line described.
bool Builder::TypePorts()
{
    for (const auto& card : m_cards) {
        const SimCardType* row = card->m_typeRow;
        if (row == nullptr)
            continue;
        for (const SimTypePort& p : row->m_ports) {
            // A card may have fewer ports than its type's row lists; the surplus ports are left
            // out rather than reported as errors.
            if (p.m_port >= card->m_portCount || m_portLines.count({card->m_name, p.m_port}) != 0)
                continue;
            // No port line exists here, so errors point to the card's line.
            Entry e;
            e.m_line = card->m_line;
            if (!BuildPort(e, *card, p.m_port, OptionsOf(p.m_options)))
                return false;
        }
    }
    return true;
}

bool Builder::Cable(const Entry& e)
{
    // Catches an option in place of the input port, as in "cable kva0:1 x=y".
    if (e.m_words.size() < 3 || e.m_words[2].find('=') != std::string::npos)
        return Fail(e, "an output <card>:<port> and an input <card>:<port> must follow \"cable\"");
    PortRef from, to;
    if (!Resolve(e, e.m_words[1], &from) || !Resolve(e, e.m_words[2], &to))
        return false;
    if (from.m_card == to.m_card && from.m_port == to.m_port)
        return Fail(e, "a cable joins two ports");
    const auto out = std::make_pair(from.m_card->m_name, from.m_port);
    const auto in = std::make_pair(to.m_card->m_name, to.m_port);
    if (const auto it = m_cabledOut.find(out); it != m_cabledOut.end())
        return Fail(e, e.m_words[1] + " is already cabled on line " + std::to_string(it->second));
    if (const auto it = m_cabledIn.find(in); it != m_cabledIn.end())
        return Fail(e, e.m_words[2] + " is already cabled on line " + std::to_string(it->second));
    // The output's family decides, even when the input's card belongs to another one.
    SimFamily family;
    FindFamily(from.m_card->m_family, &family);
    if (!family.m_cable)
        return Fail(e, from.m_card->m_family + " cards take no cables");
    SimCableBuild build{m_host, *from.m_card, from.m_port, *to.m_card, to.m_port, e.m_options, m_services};
    std::string message;
    if (!family.m_cable(build, &message))
        return Fail(e, message);
    // Recorded only after the builder has succeeded.
    m_cabledOut[out] = e.m_line;
    m_cabledIn[in] = e.m_line;
    return true;
}

// Makes no node: the checked entry goes to the services, for the caller to act on.
bool Builder::NetDev(const Entry& e)
{
    long long address;
    if (e.m_words.size() < 2 || !SimParseInt(e.m_words[1], 1, 254, &address))
        return Fail(e, "an address 1 to 254 (127.0.0.N) must follow \"netdev\"");
    // m_netDevs belongs to the caller, so entries it already held count as duplicates too.
    for (const SimNetDevEntry& other : m_services.m_netDevs)
        if (other.m_address == address)
            return Fail(e, "netdev " + std::to_string(address) + " is already described on line " +
                               std::to_string(other.m_line));
    std::string message;
    const SimNetDevEntry entry{e.m_line, int(address), e.m_options};
    if (!CheckSimNetDev(e.m_options, &message) || !CheckSimNetDevAgainst(entry, m_services.m_netDevs, &message))
        return Fail(e, message);
    m_services.m_netDevs.push_back(entry);
    // A netdev line switches its service on by itself, without a "service netdev" line.
    m_services.m_netDevService = true;
    return true;
}

// Only sets flags, so repeating a service does no harm. A missing name ends in the same message as
// an unknown one.
bool Builder::Service(const Entry& e)
{
    const std::string name = e.m_words.size() >= 2 ? e.m_words[1] : "";
    if (!e.m_options.empty())
        return Fail(e, "a service takes no keys");
    if (name == "demod")
        m_services.m_demodService = true;
    else if (name == "par")
        m_services.m_parService = true;
    else if (name == "netdev")
        m_services.m_netDevService = true;
    else
        return Fail(e, "a service is demod, par or netdev");
    return true;
}

} // namespace

// Takes effect for later lookups; a copy already handed out by FindFamily keeps the old builders.
void RegisterSimFamily(const std::string& keyword, SimFamily family)
{
    std::lock_guard lock(RegistryMutex());
    Families()[keyword] = std::move(family);
}

// An exact subtype wins wherever it stands in the table; a row for any subtype is only remembered
// as the fallback until the search ends.
const SimCardType* FindSimCardType(const std::string& family, int type, int subType)
{
    const SimCardType* found = nullptr;
    for (const SimCardType& row : SimCardTypes()) {
        if (row.m_family != family || row.m_type != type)
            continue;
        if (row.m_subType == subType)
            return &row;
        if (row.m_subType < 0)
            found = &row;
    }
    return found;
}

bool BuildSimHost(SimHost& host, const std::string& description, std::string* error,
                  SimHostServices* services)
{
    // With null services the lines are still checked, but what they ask for is discarded.
    SimHostServices ignored;
    Builder builder(host, services != nullptr ? *services : ignored);
    return builder.Run(description, error);
}

const char* BuiltInSimHost(const std::string& name)
{
    if (name == "pcie")
        return "pcie 0 dma=2 dmabudget=4000\n";
    // The serials have to differ, as Builder::Card refuses two pcie cards that share one.
    if (name == "pcie2")
        return "pcie 0 serial=5086200015 slot=0 dma=2 dmabudget=4000\n"
               "pcie 1 serial=5086200016 slot=1 dma=2 dmabudget=4000\n";
    if (name == "none")
        return "";
    return nullptr;
}

// Built-in names come first, so a file called pcie in the working directory has to be given as
// ./pcie. error must not be null, since failures write through it.
bool LoadSimHost(SimHost& host, const std::string& source, std::string* error, SimHostServices* services)
{
    if (const char* builtIn = BuiltInSimHost(source))
        return BuildSimHost(host, builtIn, error, services);
    // Only a regular file of a sane size: a FIFO would block the program before main and
    // a device such as /dev/zero would be read until memory runs out.
    constexpr std::uintmax_t kMaxHostFileBytes = 16u << 20;
    // The error_code overloads report a missing or unreadable path here instead of throwing.
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(source, ec);
    const std::uintmax_t size = regular ? std::filesystem::file_size(source, ec) : 0;
    // Stays unopened when a check fails, so a missing path, a directory and a file above 16 MiB
    // all end in the one message below.
    std::ifstream file;
    if (regular && !ec && size <= kMaxHostFileBytes)
        file.open(source);
    if (!file.is_open() || !file) {
        *error = "\"" + source + "\" is neither a built-in host nor a readable file";
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (BuildSimHost(host, text.str(), error, services))
        return true;
    *error = source + ": " + *error;
    return false;
}

} // namespace KvSim
