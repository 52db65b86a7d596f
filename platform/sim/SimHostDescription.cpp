#include "sim/SimHostDescription.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"
#include "sim/SimPcieCard.h"
#include "sim/SimIqMod5807.h"
#include "sim/SimPcieFirmware.h"
#include "sim/SimUsbDevice.h"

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

// "2024-03-07T09:05" as the release document and the firmware properties write it.
bool ParseReleaseDate(const std::string& text, std::string* date)
{
    int year, month, day, hour, minute;
    char end;
    if (text.size() != 16 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d%c", &year, &month,
                                          &day, &hour, &minute, &end) != 5)
        return false;
    *date = text.substr(0, 10) + " " + text.substr(11);
    return true;
}

// A release document of one variant (the card's) in a firmware flash, and the driver's
// firmware properties of its version.
struct PcieRelease
{
    int m_version = -1;
    std::string m_date;
    long long m_lastVersion = -1;
    std::string m_tableDate;
    int m_obsolete = -1;
};

void AddPcieRelease(SimPcieCard& card, const PcieRelease& r)
{
    const std::string suffix = std::to_string(r.m_version);
    if (r.m_lastVersion >= 0)
        card.SetProperty("FIRMWARE_LAST_VER", -1, r.m_lastVersion);
    if (!r.m_tableDate.empty())
        card.SetStringProperty("FIRMWARE_RELEASE_BUILD_DATE_" + suffix, -1, r.m_tableDate);
    if (r.m_obsolete >= 0)
        card.SetProperty("FIRMWARE_RELEASE_OBSOLETE_" + suffix, -1, r.m_obsolete);
    if (r.m_version < 0)
        return;
    const int variant = card.Config().m_firmwareVariant;
    SimRelease release;
    release.m_mnemonic = "KVA" + std::to_string(card.Config().m_typeNumber);
    release.m_version = r.m_version;
    release.m_buildDate = r.m_date;
    release.m_variants.push_back({.m_mnemonic = release.m_mnemonic + "_" + std::to_string(variant % 10),
                                  .m_version = r.m_version,
                                  .m_buildDate = r.m_date});
    SimAddFirmwareFlash(card, 0x20000, SimReleaseDocument(release));
}

bool BuildPcieCard(SimHost& host, int index, const SimOptions& options, std::string* error)
{
    SimPcieCardConfig config;
    PcieRelease release;
    int dmaPorts = 0;
    long long dmaBudget = 0;
    for (const auto& [key, value] : options) {
        long long n = 0;
        bool ok;
        if (key == "driver") {
            ok = ParseVersion(value, &config.m_driverVersion);
        } else if (key == "dmabudget") {
            ok = ParseInt(value, 1, 1000000, &dmaBudget);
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
        } else if (key == "release") {
            const size_t at = value.find('@');
            ok = at != std::string::npos && ParseInt(value.substr(0, at), 0, INT32_MAX, &n) &&
                 ParseReleaseDate(value.substr(at + 1), &release.m_date);
            release.m_version = int(n);
        } else if (key == "lastver") {
            ok = ParseInt(value, 0, INT32_MAX, &release.m_lastVersion);
        } else if (key == "releasedate") {
            ok = ParseReleaseDate(value, &release.m_tableDate);
        } else if (key == "obsolete") {
            ok = ParseInt(value, 0, 1, &n);
            release.m_obsolete = int(n);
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
    // With a budget the DMA ports are test paths measured by the card's accumulator.
    for (int port = 0; port < dmaPorts; ++port) {
        if (dmaBudget > 0)
            card.AddDmaTestPath(port, true);
        else
            card.AddDmaChannel(port);
    }
    if (dmaBudget > 0) {
        card.AddDmaAccumulator(true);
        card.SetDmaBudget(uint64_t(dmaBudget) * 1000000);
    }
    AddPcieRelease(card, release);
    SimAddIqModPortsOfType(card);
    return true;
}

// A device of the USB driver ("usb"), or one of its older nodes that answer only the
// version query ("usbold").
bool BuildUsbDevice(SimHost& host, int index, const SimOptions& options, std::string* error)
{
    SimUsbConfig config;
    for (const auto& [key, value] : options) {
        long long n = 0;
        bool ok;
        if (key == "driver") {
            ok = ParseVersion(value, &config.m_driverVersion);
        } else if (key == "type") {
            ok = ParseInt(value, 600, 799, &n);
            config.m_typeNumber = int32_t(n);
        } else if (key == "id") {
            ok = ParseInt(value, 0, 0xFFFF, &n);
            config.m_usbDeviceId = uint16_t(n);
        } else if (key == "subtype") {
            ok = ParseInt(value, 0, INT32_MAX, &n);
            config.m_subType = int32_t(n);
        } else if (key == "vendor") {
            ok = ParseInt(value, 0, 0xFFFF, &n);
            config.m_usbVendorId = uint16_t(n);
        } else if (key == "address") {
            ok = ParseInt(value, 0, INT32_MAX, &n);
            config.m_usbAddress = int32_t(n);
        } else if (key == "serial") {
            ok = ParseInt(value, 0, INT64_MAX, &n);
            config.m_serial = int64_t(n);
        } else if (key == "fw") {
            ok = ParseInt(value, 0, INT32_MAX, &n);
            config.m_firmwareVersion = int32_t(n);
        } else if (key == "variant") {
            ok = ParseInt(value, 0, INT32_MAX, &n);
            config.m_firmwareVariant = int32_t(n);
        } else if (key == "hwrev") {
            ok = ParseInt(value, 0, INT32_MAX, &n);
            config.m_hwRevision = int32_t(n);
        } else if (key == "ports") {
            ok = ParseInt(value, -1, 64, &n);
            config.m_portCount = int32_t(n);
        } else {
            *error = "unknown option \"" + key + "\"";
            return false;
        }
        if (!ok) {
            *error = "bad value \"" + value + "\" for " + key;
            return false;
        }
    }
    SimUsbDevice::AddTo(host, index, std::move(config));
    return true;
}

bool BuildUsbOldNode(SimHost& host, int index, const SimOptions& options, std::string* error)
{
    std::array<int32_t, 4> version{3, 9, 2, 41};
    for (const auto& [key, value] : options) {
        if (key != "driver") {
            *error = "unknown option \"" + key + "\"";
            return false;
        }
        if (!ParseVersion(value, &version)) {
            *error = "bad value \"" + value + "\" for " + key;
            return false;
        }
    }
    SimUsbOldNode::AddTo(host, index, version);
    return true;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

// "<start>+<size>"
bool ParseRegion(const std::string& text, int* start, int* size)
{
    const std::vector<std::string> parts = Split(text, '+');
    long long a, b;
    if (parts.size() != 2 || !ParseInt(parts[0], INT32_MIN, INT32_MAX, &a) ||
        !ParseInt(parts[1], INT32_MIN, INT32_MAX, &b))
        return false;
    *start = int(a);
    *size = int(b);
    return true;
}

// "FLAG", "NAME=<value>" or "NAME=<low>..<high>/<low>..<high>", comma-separated.
bool ParseTraits(const std::string& text, int port, SimBb2Desc* desc)
{
    for (const std::string& trait : Split(text, ',')) {
        const size_t eq = trait.find('=');
        if (eq == std::string::npos) {
            desc->AddFlagTrait(port, trait);
            continue;
        }
        const std::string name = trait.substr(0, eq);
        const std::string value = trait.substr(eq + 1);
        long long n;
        if (value.find("..") == std::string::npos) {
            if (!ParseInt(value, INT64_MIN, INT64_MAX, &n))
                return false;
            desc->AddValueTrait(port, name, n);
            continue;
        }
        std::vector<Kvapi::KvBb2Range> ranges;
        for (const std::string& range : Split(value, '/')) {
            const size_t dots = range.find("..");
            long long low, high;
            if (dots == std::string::npos || !ParseInt(range.substr(0, dots), INT64_MIN, INT64_MAX, &low) ||
                !ParseInt(range.substr(dots + 2), INT64_MIN, INT64_MAX, &high))
                return false;
            ranges.push_back({low, high});
        }
        desc->AddRangeTrait(port, name, std::move(ranges));
    }
    return true;
}

// "<Register.Field>[:<SETTING>=<value>/...]", comma-separated.
bool ParseFields(const std::string& text, int block, SimBb2Desc* desc)
{
    for (const std::string& field : Split(text, ',')) {
        const std::vector<std::string> parts = Split(field, ':');
        if (parts.empty() || parts.size() > 2)
            return false;
        std::vector<std::pair<std::string, uint32_t>> settings;
        if (parts.size() == 2)
            for (const std::string& setting : Split(parts[1], '/')) {
                const size_t eq = setting.find('=');
                long long n;
                if (eq == std::string::npos || !ParseInt(setting.substr(eq + 1), 0, UINT32_MAX, &n))
                    return false;
                settings.emplace_back(setting.substr(0, eq), uint32_t(n));
            }
        desc->AddField(block, parts[0], settings);
    }
    return true;
}

// "<name>:<kind>", comma-separated.
bool ParseStreams(const std::string& text, int block, SimBb2Desc* desc)
{
    for (const std::string& stream : Split(text, ',')) {
        const std::vector<std::string> parts = Split(stream, ':');
        long long kind;
        if (parts.size() != 2 || !ParseInt(parts[1], 0, 3, &kind))
            return false;
        desc->AddStream(block, parts[0], int(kind));
    }
    return true;
}

// "<fw>@<YYYY-MM-DD>T<HH:MM>", comma-separated, or "none".
bool ParseHistory(const std::string& text, std::vector<SimBb2Release>* history)
{
    history->clear();
    if (text == "none")
        return true;
    for (const std::string& release : Split(text, ',')) {
        const size_t at = release.find('@');
        long long version;
        if (at == std::string::npos || !ParseInt(release.substr(0, at), INT32_MIN, INT32_MAX, &version))
            return false;
        std::string date = release.substr(at + 1);
        if (date.size() != 16 || date[10] != 'T')
            return false;
        date[10] = ' ';
        history->push_back({int(version), date, {}});
    }
    return true;
}

// A new-generation device that describes itself: ports and their traits, bus, VPD layout
// and regions, identity properties, blocks with their fields and streams, and the
// firmware's version, history and the library version it requires.
bool BuildBb2Device(SimHost& host, int index, const SimOptions& options, std::string* error)
{
    SimBb2DeviceConfig config;
    SimBb2Desc desc;
    long long ports = 1;
    std::string bus = "PCIe";
    std::array<int32_t, 4> required{6, 8, 0, 0};
    bool historyGiven = false;
    int promSize = 512;
    std::map<std::string, int> blocks;
    for (const auto& [key, value] : options) {
        long long n = 0;
        bool ok = true;
        int start = 0, size = 0;
        if (key == "driver") {
            ok = ParseVersion(value, &config.m_driverVersion);
        } else if (key == "type") {
            ok = ParseInt(value, 0, INT16_MAX, &n);
            config.m_typeNumber = int16_t(n);
        } else if (key == "subtype") {
            ok = ParseInt(value, 0, 255, &n);
            config.m_subType = uint8_t(n);
        } else if (key == "serial") {
            ok = ParseInt(value, 0, INT64_MAX, &n);
            config.m_serial = n;
        } else if (key == "fw") {
            ok = ParseInt(value, 0, INT16_MAX, &n);
            config.m_firmwareVersion = int16_t(n);
        } else if (key == "variant") {
            ok = ParseInt(value, 0, INT16_MAX, &n);
            config.m_firmwareVariant = int16_t(n);
        } else if (key == "ports") {
            ok = ParseInt(value, 0, 64, &ports);
        } else if (key == "bus") {
            bus = value;
        } else if (key == "usbbuffers") {
            ok = ParseRegion(value, &start, &size);
            desc.SetProperty("Usb.ReadBufferSize", start);
            desc.SetProperty("Usb.WriteBufferSize", size);
        } else if (key == "requires") {
            ok = ParseVersion(value + ".0", &required);
        } else if (key == "history") {
            ok = ParseHistory(value, &desc.m_History);
            historyGiven = true;
        } else if (key == "vpd") {
            // "<ro start>+<ro size>,<rw start>+<rw size>,<memory size>"
            const std::vector<std::string> parts = Split(value, ',');
            int roStart = 0, roSize = 0;
            long long prom = 0;
            ok = parts.size() == 3 && ParseRegion(parts[0], &roStart, &roSize) &&
                 ParseRegion(parts[1], &config.m_vpdRwStart, &config.m_vpdRwSize) &&
                 ParseInt(parts[2], 0, 1 << 20, &prom);
            promSize = int(prom);
            desc.SetVpdLayout(roStart, roSize, config.m_vpdRwStart, config.m_vpdRwSize, promSize);
        } else if (key.rfind("region.", 0) == 0) {
            ok = ParseRegion(value, &start, &size);
            desc.SetVpdRegion(key.substr(7), start, size);
        } else if (key == "vendor" || key == "product") {
            ok = ParseInt(value, 0, 0xFFFF, &n);
            desc.SetProperty(key == "vendor" ? "Device.VendorId" : "Device.ProductId", n);
        } else if (key == "arch") {
            desc.SetTextProperty("Device.Architecture", value);
        } else if (key.rfind("traits", 0) == 0) {
            ok = ParseInt(key.substr(6), 1, 64, &n) && ParseTraits(value, int(n), &desc);
        } else if (key.rfind("block.", 0) == 0) {
            blocks[key.substr(6)] = desc.AddBlock(key.substr(6), value);
        } else if (key.rfind("field.", 0) != 0 && key.rfind("stream.", 0) != 0) {
            *error = "unknown option \"" + key + "\"";
            return false;
        }
        if (!ok) {
            *error = "bad value \"" + value + "\" for " + key;
            return false;
        }
    }
    // Fields and streams belong to blocks, which are all known now.
    for (const auto& [key, value] : options) {
        const bool field = key.rfind("field.", 0) == 0;
        if (!field && key.rfind("stream.", 0) != 0)
            continue;
        const auto block = blocks.find(key.substr(field ? 6 : 7));
        if (block == blocks.end()) {
            *error = "no block for " + key;
            return false;
        }
        if (!(field ? ParseFields(value, block->second, &desc) : ParseStreams(value, block->second, &desc))) {
            *error = "bad value \"" + value + "\" for " + key;
            return false;
        }
    }
    desc.SetProperty("Device.NumPorts", ports);
    desc.SetTextProperty("Device.Bus", bus);
    desc.m_FirmwareWords = {0, 0, config.m_firmwareVersion, required[0], required[1], required[2]};
    if (!historyGiven)
        desc.m_History = {{config.m_firmwareVersion, "2024-01-15 09:30", {}}};
    SimBb2Device& device = SimBb2Device::AddTo(host, index, config);
    device.SetDescription(desc);
    device.SetVpdRaw(Bytes(size_t(promSize), 0xFF));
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
                                                            {"kva", BuildKvaCard},
                                                            {"kva9xx", BuildKvaVersionNode},
                                                            {"usb", BuildUsbDevice},
                                                            {"usbold", BuildUsbOldNode}};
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
        return "pcie 0 dma=2 dmabudget=4000\n";
    if (name == "pcie2")
        return "pcie 0 serial=5086200015 slot=0 dma=2 dmabudget=4000\n"
               "pcie 1 serial=5086200016 slot=1 dma=2 dmabudget=4000\n";
    if (name == "none")
        return "";
    return nullptr;
}

bool LoadSimHost(SimHost& host, const std::string& source, std::string* error)
{
    if (const char* builtIn = BuiltInSimHost(source))
        return BuildSimHost(host, builtIn, error);
    // Only a regular file of a sane size: a FIFO would block the program before main and
    // a device such as /dev/zero would be read until memory runs out.
    constexpr std::uintmax_t kMaxHostFileBytes = 16u << 20;
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(source, ec);
    const std::uintmax_t size = regular ? std::filesystem::file_size(source, ec) : 0;
    std::ifstream file;
    if (regular && !ec && size <= kMaxHostFileBytes)
        file.open(source);
    if (!file.is_open() || !file) {
        *error = "\"" + source + "\" is neither a built-in host nor a readable file";
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return BuildSimHost(host, text.str(), error);
}

} // namespace KvSim
