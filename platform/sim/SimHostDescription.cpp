#include "sim/SimHostDescription.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"
#include "sim/SimPcieCard.h"

namespace KvSim {

namespace {

bool ParseInt(const std::string& text, long long min, long long max, long long* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *value = v;
    return true;
}

bool ParseVersion(const std::string& text, std::array<int32_t, 4>* version)
{
    std::array<int32_t, 4> v{};
    std::istringstream in(text);
    std::string part;
    for (int i = 0; i < 4; ++i) {
        long long n;
        if (!std::getline(in, part, '.') || !ParseInt(part, 0, INT32_MAX, &n))
            return false;
        v[i] = int32_t(n);
    }
    if (std::getline(in, part))
        return false;
    *version = v;
    return true;
}

// "2023-11-20T14:02": the year in the 16-bit word at 44, then one byte each.
bool ParseBuildDate(const std::string& text, SimPcieCardConfig* config)
{
    int year, month, day, hour, minute;
    char end;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d%c", &year, &month, &day, &hour, &minute,
                    &end) != 5 ||
        year < 0 || year > 65535 || month < 0 || month > 255 || day < 0 || day > 255 ||
        hour < 0 || hour > 255 || minute < 0 || minute > 255)
        return false;
    config->m_word44 = uint16_t(year);
    config->m_bytes46 = {uint8_t(month), uint8_t(day), uint8_t(hour), uint8_t(minute)};
    return true;
}

// "<generation>/<maximum generation>x<width>/<maximum width>", as "2/3x4/8".
bool ParsePcieLink(const std::string& text, SimPcieCardConfig* config)
{
    int gen, maxGen, width, maxWidth;
    char end;
    if (std::sscanf(text.c_str(), "%d/%dx%d/%d%c", &gen, &maxGen, &width, &maxWidth, &end) != 4)
        return false;
    config->m_pcieWords[0] = width;
    config->m_pcieWords[1] = maxWidth;
    config->m_pcieWords[2] = gen;
    config->m_pcieWords[3] = maxGen;
    return true;
}

bool BuildPcieCard(SimHost& host, int index, const SimOptions& options, std::string* error)
{
    SimPcieCardConfig config;
    int dmaPorts = 0;
    for (const auto& [key, value] : options) {
        long long n = 0;
        bool ok;
        if (key == "driver") {
            ok = ParseVersion(value, &config.m_driverVersion);
        } else if (key == "nwdriver") {
            config.m_hasNwDriver = value != "none";
            ok = !config.m_hasNwDriver || ParseVersion(value, &config.m_nwDriverVersion);
        } else if (key == "olddeviceinfo") {
            ok = ParseInt(value, 0, 1, &n);
            config.m_newDeviceInfo = n == 0;
        } else if (key == "type") {
            ok = ParseInt(value, 0, INT32_MAX, &n);
            config.m_typeNumber = int32_t(n);
        } else if (key == "serial") {
            ok = ParseInt(value, 0, INT64_MAX, &n);
            config.m_serial = uint64_t(n);
        } else if (key == "bus") {
            ok = ParseInt(value, 0, 255, &n);
            config.m_pciBus = int32_t(n);
        } else if (key == "slot") {
            ok = ParseInt(value, 0, 255, &n);
            config.m_pciSlot = int32_t(n);
        } else if (key == "fw") {
            ok = ParseInt(value, 0, INT32_MAX, &n);
            config.m_firmwareVersion = int32_t(n);
        } else if (key == "subtype") {
            ok = ParseInt(value, 0, 26, &n);
            config.m_subType = int32_t(n);
        } else if (key == "variant") {
            ok = ParseInt(value, 0, INT32_MAX, &n);
            config.m_firmwareVariant = int32_t(n);
        } else if (key == "fwstatus") {
            ok = ParseInt(value, 0, UINT32_MAX, &n);
            config.m_firmwareStatus = uint32_t(n);
        } else if (key == "ports") {
            ok = ParseInt(value, -1, 64, &n);
            config.m_portCount = int32_t(n);
        } else if (key == "builddate") {
            ok = ParseBuildDate(value, &config);
        } else if (key == "pcie") {
            ok = ParsePcieLink(value, &config);
        } else if (key == "dma") {
            ok = ParseInt(value, 0, 8, &n);
            dmaPorts = int(n);
        } else {
            *error = "unknown option \"" + key + "\"";
            return false;
        }
        if (!ok) {
            *error = "bad value \"" + value + "\" for " + key;
            return false;
        }
    }
    SimPcieCard& card = SimPcieCard::AddTo(host, index, std::move(config));
    for (int port = 0; port < dmaPorts; ++port)
        card.AddDmaChannel(port);
    return true;
}

// A new-generation device that describes itself with its port count and bus, and whose
// firmware information names its firmware version.
bool BuildBb2Device(SimHost& host, int index, const SimOptions& options, std::string* error)
{
    SimBb2DeviceConfig config;
    long long ports = 1;
    std::string bus = "PCIe";
    for (const auto& [key, value] : options) {
        long long n = 0;
        bool ok = true;
        if (key == "driver") {
            ok = ParseVersion(value, &config.m_driverVersion);
        } else if (key == "type") {
            ok = ParseInt(value, 0, INT16_MAX, &n);
            config.m_typeNumber = int16_t(n);
        } else if (key == "serial") {
            ok = ParseInt(value, 0, INT64_MAX, &n);
            config.m_serial = n;
        } else if (key == "fw") {
            ok = ParseInt(value, 0, INT16_MAX, &n);
            config.m_firmwareVersion = int16_t(n);
        } else if (key == "ports") {
            ok = ParseInt(value, 0, 64, &ports);
        } else if (key == "bus") {
            bus = value;
        } else {
            *error = "unknown option \"" + key + "\"";
            return false;
        }
        if (!ok) {
            *error = "bad value \"" + value + "\" for " + key;
            return false;
        }
    }
    SimBb2Desc desc;
    desc.m_Properties = {
        {1, 0, "Device.NumPorts", 0, ports, ""},
        {1, 0, "Device.Bus", 1, 0, bus},
    };
    desc.m_FirmwareWords = {0, 0, config.m_firmwareVersion, 6, 8, 0};
    desc.m_History = {{config.m_firmwareVersion, "2024-01-15 09:30", {}}};
    SimBb2Device& device = SimBb2Device::AddTo(host, index, config);
    device.SetDescription(desc);
    device.AddListEntry({config.m_typeNumber, config.m_subType, 0, 0, 0, 0, 0});
    return true;
}

std::mutex& RegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, SimFamilyBuilder>& Families()
{
    static std::map<std::string, SimFamilyBuilder> families{{"pcie", BuildPcieCard},
                                                            {"bb2", BuildBb2Device},
                                                            {"kva", BuildKvaCard}};
    return families;
}

} // namespace

void RegisterSimFamily(const std::string& keyword, SimFamilyBuilder builder)
{
    std::lock_guard lock(RegistryMutex());
    Families()[keyword] = std::move(builder);
}

bool BuildSimHost(SimHost& host, const std::string& description, std::string* error)
{
    std::istringstream lines(description);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (const size_t hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string family;
        std::string indexText;
        if (!(words >> family))
            continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        long long index;
        if (!(words >> indexText) || !ParseInt(indexText, 0, 49, &index)) {
            *error = where + "a device index 0 to 49 must follow \"" + family + "\"";
            return false;
        }
        SimOptions options;
        for (std::string word; words >> word;) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos || eq == 0) {
                *error = where + "\"" + word + "\" is not key=value";
                return false;
            }
            options[word.substr(0, eq)] = word.substr(eq + 1);
        }
        SimFamilyBuilder builder;
        {
            std::lock_guard lock(RegistryMutex());
            const auto it = Families().find(family);
            if (it != Families().end())
                builder = it->second;
        }
        if (!builder) {
            *error = where + "unknown device family \"" + family + "\"";
            return false;
        }
        std::string message;
        if (!builder(host, int(index), options, &message)) {
            *error = where + message;
            return false;
        }
    }
    return true;
}

const char* BuiltInSimHost(const std::string& name)
{
    if (name == "pcie")
        return "pcie 0\n";
    if (name == "pcie2")
        return "pcie 0 serial=5086200015 slot=0\npcie 1 serial=5086200016 slot=1\n";
    if (name == "none")
        return "";
    return nullptr;
}

bool LoadSimHost(SimHost& host, const std::string& source, std::string* error)
{
    if (const char* builtIn = BuiltInSimHost(source))
        return BuildSimHost(host, builtIn, error);
    std::ifstream file(source);
    if (!file) {
        *error = "\"" + source + "\" is neither a built-in host nor a readable file";
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return BuildSimHost(host, text.str(), error);
}

} // namespace KvSim
