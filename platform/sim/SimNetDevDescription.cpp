#include "sim/SimNetDevDescription.h"

#include <cctype>
#include <cstdio>

#include "sim/SimDescriptionValues.h"
#include "sim/SimHost.h"

namespace KvSim {

namespace {

// The library looks for network devices among these serial numbers only.
constexpr long long kNetDevSerialMin = 8100000000LL, kNetDevSerialMax = 8199999999LL;
constexpr int kNetDevMaxPorts = 16;
// The room the library gives a display name, its terminating zero included.
constexpr size_t kNetDevNameRoom = 16;

const char* const kNetPortKindNames[] = {"in", "out", "off"};

// "port3" -> ("port", 3); false for a key without a trailing number.
bool IndexedKey(const std::string& key, std::string* stem, int* index)
{
    size_t digits = key.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(key[digits - 1])))
        --digits;
    if (digits == key.size() || digits == 0 || key.size() - digits > 3)
        return false;
    *stem = key.substr(0, digits);
    *index = std::stoi(key.substr(digits));
    return true;
}

bool ParseMac(const std::string& text, uint8_t mac[6])
{
    const std::vector<std::string> parts = SimSplit(text, ':');
    if (parts.size() != 6)
        return false;
    for (size_t i = 0; i < 6; ++i) {
        long long b;
        if (parts[i].size() != 2 || !SimParseInt("0x" + parts[i], 0, 255, &b))
            return false;
        mac[i] = uint8_t(b);
    }
    return true;
}

std::string PortKindName(SimNetPortKind kind)
{
    return kNetPortKindNames[int(kind)];
}

bool ParseLoops(const std::string& key, const std::string& text, SimNetDevConfig* c, std::string* error)
{
    const int ports = int(c->m_ports.size());
    for (const std::string& pair : SimSplit(text, ',')) {
        const std::vector<std::string> ends = SimSplit(pair, ':');
        long long out, in;
        if (ends.size() != 2 || !SimParseInt(ends[0], 1, ports, &out) || !SimParseInt(ends[1], 1, ports, &in)) {
            *error = SimBadValue(key, text) + " (<output port>:<input port>, ports 1 to " + std::to_string(ports) +
                     ", pairs separated by commas)";
            return false;
        }
        const std::string o = std::to_string(out), i = std::to_string(in);
        if (c->m_ports[size_t(out - 1)] != SimNetPortKind::kOutput) {
            *error = key + ": port " + o + " is not an output (port" + o + "=out)";
            return false;
        }
        if (c->m_ports[size_t(in - 1)] != SimNetPortKind::kInput) {
            *error = key + ": port " + i + " is not an input (port" + i + "=in)";
            return false;
        }
        for (const auto& [from, to] : c->m_loops) {
            if (from == out - 1 || to == in - 1) {
                *error = key + ": port " + (from == out - 1 ? o : i) + " is looped twice";
                return false;
            }
        }
        c->m_loops[int(out - 1)] = int(in - 1);
    }
    return true;
}

} // namespace

int SimNetDevConfig::FileRate(int port) const
{
    const auto it = m_rates.find(port);
    return it != m_rates.end() ? it->second : kDefaultFileRate;
}

bool ParseSimNetDev(int address, const SimOptions& options, SimNetDevConfig* config, std::string* error)
{
    SimNetDevConfig c;
    c.m_address = address;
    SimKeyReader keys(options);
    long long n = 0;
    if (!keys.Int("type", 8100, 8299, &n, error))
        return false;
    if (keys.Has("type"))
        c.m_type = int(n);
    n = kNetDevSerialMin + (c.m_type % 100) * 1000000LL + address;
    if (const std::string* s = keys.Find("serial"); s != nullptr && !SimParseInt(*s, kNetDevSerialMin, kNetDevSerialMax, &n)) {
        *error = SimBadValue("serial", *s) + " (a network device's serial number is " +
                 std::to_string(kNetDevSerialMin) + " to " + std::to_string(kNetDevSerialMax) + ")";
        return false;
    }
    c.m_serial = n;
    n = 2;
    if (!keys.Int("ports", 1, kNetDevMaxPorts, &n, error))
        return false;
    const int ports = int(n);
    n = c.m_firmware;
    if (!keys.Int("fw", 0, 0xFFFF, &n, error))
        return false;
    c.m_firmware = int(n);
    n = c.m_variant;
    if (!keys.Int("variant", 0, 0xFF, &n, error))
        return false;
    c.m_variant = int(n);
    c.m_name = "kvnet" + std::to_string(address);
    keys.Text("name", &c.m_name);
    if (c.m_name.size() >= kNetDevNameRoom) {
        *error = "name: at most " + std::to_string(kNetDevNameRoom - 1) + " characters";
        return false;
    }
    const uint8_t mac[6] = {0x02, 0x4b, 0x56, 0x00, 0x00, uint8_t(address)};
    std::copy(mac, mac + 6, c.m_mac);
    if (const std::string* m = keys.Find("mac"); m != nullptr && !ParseMac(*m, c.m_mac)) {
        *error = SimBadValue("mac", *m) + " (six hexadecimal bytes: 02:4b:56:00:00:05)";
        return false;
    }

    // Every key with a port number names a port the device has.
    for (const auto& [key, value] : options) {
        std::string stem;
        int number;
        if (IndexedKey(key, &stem, &number) && (stem == "port" || stem == "file" || stem == "rate") &&
            (number < 1 || number > ports)) {
            *error = key + ": the device has " + std::to_string(ports) + " ports, counted from 1";
            return false;
        }
    }
    // Keys name ports from 1; the configuration keeps them from 0. Without a kind, odd
    // ports are inputs and even ports outputs.
    for (int p = 0; p < ports; ++p) {
        int kind = p % 2 == 0 ? 0 : 1;
        if (!keys.Choice("port" + std::to_string(p + 1),
                         {kNetPortKindNames[0], kNetPortKindNames[1], kNetPortKindNames[2]}, &kind, error))
            return false;
        c.m_ports.push_back(SimNetPortKind(kind));
    }
    for (int p = 0; p < ports; ++p) {
        const std::string number = std::to_string(p + 1), key = "file" + number;
        const std::string* file = keys.Find(key);
        if (file == nullptr)
            continue;
        if (file->empty() || c.m_ports[size_t(p)] == SimNetPortKind::kDisabled) {
            *error = file->empty() ? key + ": no file named" : key + ": port " + number + " is off";
            return false;
        }
        c.m_files[p] = *file;
    }
    for (int p = 0; p < ports; ++p) {
        const std::string number = std::to_string(p + 1), key = "rate" + number;
        if (!keys.Has(key))
            continue;
        if (c.m_ports[size_t(p)] != SimNetPortKind::kInput || c.m_files.count(p) == 0) {
            *error = key + ": port " + number + " is no input that reads a file (file" + number + "=)";
            return false;
        }
        n = 0;
        if (!keys.Int(key, 8 * 1024, 1000000000, &n, error))
            return false;
        c.m_rates[p] = int(n);
    }
    if (const std::string* loop = keys.Find("loop"); loop != nullptr && !ParseLoops("loop", *loop, &c, error))
        return false;
    for (const auto& [out, in] : c.m_loops) {
        if (c.m_files.count(in) != 0) {
            *error = "loop: input " + std::to_string(in + 1) + " reads file" + std::to_string(in + 1) +
                     " already; it cannot take a loop as well";
            return false;
        }
    }
    if (!keys.Done(error))
        return false;
    *config = std::move(c);
    return true;
}

bool CheckSimNetDevAgainst(const SimNetDevEntry& entry, const std::vector<SimNetDevEntry>& before, std::string* error)
{
    SimNetDevConfig mine, theirs;
    if (!ParseSimNetDev(entry.m_address, entry.m_options, &mine, error))
        return false;
    for (const SimNetDevEntry& other : before) {
        if (!ParseSimNetDev(other.m_address, other.m_options, &theirs, error))
            return false;
        if (theirs.m_serial == mine.m_serial) {
            *error = "serial number " + std::to_string(mine.m_serial) + " is already netdev " +
                     std::to_string(other.m_address) + "'s (line " + std::to_string(other.m_line) + ")";
            return false;
        }
        if (theirs.m_type == mine.m_type && theirs.m_ports != mine.m_ports) {
            std::string kinds;
            for (SimNetPortKind k : theirs.m_ports)
                kinds += (kinds.empty() ? "" : ",") + PortKindName(k);
            *error = "type " + std::to_string(mine.m_type) + " has the ports of line " +
                     std::to_string(other.m_line) + " (" + kinds + "): devices of one type have the same ports";
            return false;
        }
    }
    return true;
}

bool SimNetDevConfigs(const SimHostServices& services, std::vector<SimNetDevConfig>* configs, std::string* error)
{
    configs->clear();
    for (const SimNetDevEntry& e : services.m_netDevs) {
        SimNetDevConfig c;
        if (!ParseSimNetDev(e.m_address, e.m_options, &c, error)) {
            *error = "line " + std::to_string(e.m_line) + ": " + *error;
            return false;
        }
        c.m_line = e.m_line;
        configs->push_back(std::move(c));
    }
    return true;
}

bool LoadSimNetDevs(const std::string& source, std::vector<SimNetDevConfig>* configs, std::string* error)
{
    SimHost host(SimHost::Detached{});
    SimHostServices services;
    return LoadSimHost(host, source, error, &services) && SimNetDevConfigs(services, configs, error);
}

Kvapi::KveDeviceInfo SimNetDevListEntry(const SimNetDevConfig& c)
{
    Kvapi::KveDeviceInfo info;
    info.m_Serial = c.m_serial;
    info.m_TypeNumber = c.m_type;
    info.m_FirmwareVersion = c.m_firmware;
    info.m_FirmwareVariant = c.m_variant;
    const uint8_t ip[4] = {127, 0, 0, uint8_t(c.m_address)};
    std::copy(ip, ip + 4, info.m_Ip);
    std::copy(c.m_mac, c.m_mac + 6, info.m_Mac);
    info.m_OpMode = 0;
    info.m_Port = 8000;
    return info;
}

std::vector<SimNetDevProperty> SimNetDevProperties(const SimNetDevConfig& c)
{
    // What the library asks of a network device's type: its ports, its reference clock,
    // and per port the capabilities that tell an ASI input or output.
    std::vector<SimNetDevProperty> props = {{"PORT_COUNT", -1, int64_t(c.m_ports.size())},
                                            {"REF_CLK_FREQ", -1, 54000000}};
    for (int p = 0; p < int(c.m_ports.size()); ++p) {
        const SimNetPortKind k = c.m_ports[size_t(p)];
        props.push_back({"CAP_ASI", p, k != SimNetPortKind::kDisabled ? 1 : 0});
        props.push_back({"CAP_DEMOD", p, 0});
        props.push_back({"CAP_INPUT", p, k == SimNetPortKind::kInput ? 1 : 0});
        props.push_back({"CAP_OUTPUT", p, k == SimNetPortKind::kOutput ? 1 : 0});
    }
    return props;
}

} // namespace KvSim
