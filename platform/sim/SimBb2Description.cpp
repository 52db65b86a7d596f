// Host descriptions: the "bb2" family, new-generation devices that describe themselves.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/SimBb2Desc.h"
#include "sim/SimBb2Device.h"
#include "sim/SimDescriptionValues.h"
#include "sim/SimHost.h"
#include "sim/SimHostFamilies.h"

namespace KvSim {

namespace {

// "FLAG", "NAME=<value>" or "NAME=<low>..<high>/<low>..<high>", comma-separated.
bool ParseTraits(const std::string& text, int port, SimBb2Desc* desc)
{
    // A trait without "=" is a flag; otherwise the text up to the first "=" is the name.
    // "A,B=5,C=0..3/8..15" adds a flag A, the value 5 under B, and the ranges 0 to 3 and 8 to 15
    // under C.
    for (const std::string& trait : SimSplit(text, ',')) {
        const size_t eq = trait.find('=');
        if (eq == std::string::npos) {
            desc->AddFlagTrait(port, trait);
            continue;
        }
        const std::string name = trait.substr(0, eq);
        const std::string value = trait.substr(eq + 1);
        long long n;
        // The two dots alone tell a range from a value, so "5" becomes a value trait while "5..5"
        // becomes a range trait with one range.
        if (value.find("..") == std::string::npos) {
            // A failure here leaves the traits before it in the description; the caller then gives
            // up the whole description, so nothing has to be undone.
            if (!SimParseInt(value, INT64_MIN, INT64_MAX, &n))
                return false;
            desc->AddValueTrait(port, name, n);
            continue;
        }
        std::vector<Kvapi::KvBb2Range> ranges;
        for (const std::string& range : SimSplit(value, '/')) {
            const size_t dots = range.find("..");
            long long low, high;
            // Once a value holds "..", all of its parts must be ranges: "1..2/7" is refused
            // because "7" has no dots. The +2 skips the two dots before the upper bound.
            if (dots == std::string::npos || !SimParseInt(range.substr(0, dots), INT64_MIN, INT64_MAX, &low) ||
                !SimParseInt(range.substr(dots + 2), INT64_MIN, INT64_MAX, &high))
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
    for (const std::string& field : SimSplit(text, ',')) {
        // "R.F:OFF=0/ON=1" splits at the colon into the field name and its settings, which are
        // then split at "/" and "=". A second colon makes a third part and is refused.
        const std::vector<std::string> parts = SimSplit(field, ':');
        if (parts.empty() || parts.size() > 2)
            return false;
        // Stays empty for a field without a colon, and AddField then makes a plain field rather
        // than an enumeration.
        std::vector<std::pair<std::string, uint32_t>> settings;
        if (parts.size() == 2)
            for (const std::string& setting : SimSplit(parts[1], '/')) {
                const size_t eq = setting.find('=');
                long long n;
                // Setting values are stored as uint32_t, so the range check here is what makes the
                // cast below lossless.
                if (eq == std::string::npos || !SimParseInt(setting.substr(eq + 1), 0, UINT32_MAX, &n))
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
    for (const std::string& stream : SimSplit(text, ',')) {
        const std::vector<std::string> parts = SimSplit(stream, ':');
        long long kind;
        // Both parts are required; a stream has no default kind, and kinds outside 0 to 3 are
        // refused.
        if (parts.size() != 2 || !SimParseInt(parts[1], 0, 3, &kind))
            return false;
        desc->AddStream(block, parts[0], int(kind));
    }
    return true;
}

// "<fw>@<YYYY-MM-DD>T<HH:MM>", comma-separated, or "none".
bool ParseHistory(const std::string& text, std::vector<SimBb2Release>* history)
{
    // Cleared before the test for "none", so that word yields an empty history and not whatever
    // the vector held.
    history->clear();
    if (text == "none")
        return true;
    for (const std::string& release : SimSplit(text, ',')) {
        const size_t at = release.find('@');
        long long version;
        if (at == std::string::npos || !SimParseInt(release.substr(0, at), INT32_MIN, INT32_MAX, &version))
            return false;
        std::string date = release.substr(at + 1);
        // "2024-01-15T09:30" has 16 characters with the "T" at index 10. Swapping it for a space
        // gives the date form that SimBb2Release keeps. The digits themselves are not checked.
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
bool BuildBb2Device(SimHost& host, int index, const SimOptions& options, SimDescribedCard* described,
                    std::string* error)
{
    SimBb2DeviceConfig config;
    SimBb2Desc desc;
    long long ports = 1;
    std::string bus = "PCIe";
    std::array<int32_t, 4> required{6, 8, 0, 0};
    // Tells an absent "history" option, which gets a default release below, from "history=none",
    // which must stay empty.
    bool historyGiven = false;
    int promSize = 512;
    std::map<std::string, int> blocks;
    // Trait options are collected here and parsed after the loop, because the "ports" option may
    // come later than they do.
    std::vector<std::pair<int, std::string>> traits;
    // Values are stored before ok is tested at the end of the loop body. That is harmless, since a
    // failure returns before anything is added to the host.
    for (const auto& [key, value] : options) {
        long long n = 0;
        bool ok = true;
        int start = 0, size = 0;
        if (key == "driver") {
            ok = SimParseVersion(value, &config.m_driverVersion);
        } else if (key == "type") {
            ok = SimParseInt(value, 0, INT16_MAX, &n);
            config.m_typeNumber = int16_t(n);
        } else if (key == "subtype") {
            ok = SimParseInt(value, 0, 255, &n);
            config.m_subType = uint8_t(n);
        } else if (key == "serial") {
            ok = SimParseInt(value, 0, INT64_MAX, &n);
            config.m_serial = n;
        } else if (key == "fw") {
            ok = SimParseInt(value, 0, INT16_MAX, &n);
            config.m_firmwareVersion = int16_t(n);
        } else if (key == "variant") {
            ok = SimParseInt(value, 0, INT16_MAX, &n);
            config.m_firmwareVariant = int16_t(n);
        } else if (key == "ports") {
            ok = SimParseInt(value, 0, 64, &ports);
        } else if (key == "bus") {
            bus = value;
        } else if (key == "usbbuffers") {
            // Borrows the "<start>+<size>" syntax: the first number is the read buffer's size and
            // the second the write buffer's.
            ok = SimParseRegion(value, &start, &size);
            desc.SetProperty("Usb.ReadBufferSize", start);
            desc.SetProperty("Usb.WriteBufferSize", size);
        } else if (key == "requires") {
            // The option names three parts while the parser fills four, hence the appended ".0".
            // The fourth part is not used afterwards.
            ok = SimParseVersion(value + ".0", &required);
        } else if (key == "history") {
            ok = ParseHistory(value, &desc.m_History);
            historyGiven = true;
        } else if (key == "vpd") {
            // "<ro start>+<ro size>,<rw start>+<rw size>,<memory size>"
            const std::vector<std::string> parts = SimSplit(value, ',');
            int roStart = 0, roSize = 0;
            long long prom = 0;
            // The read/write area goes into the config as well as the description, because the
            // device's raw write check takes its bounds from the config.
            ok = parts.size() == 3 && SimParseRegion(parts[0], &roStart, &roSize) &&
                 SimParseRegion(parts[1], &config.m_vpdRwStart, &config.m_vpdRwSize) &&
                 SimParseInt(parts[2], 0, 1 << 20, &prom);
            promSize = int(prom);
            desc.SetVpdLayout(roStart, roSize, config.m_vpdRwStart, config.m_vpdRwSize, promSize);
        } else if (key.rfind("region.", 0) == 0) {
            ok = SimParseRegion(value, &start, &size);
            desc.SetVpdRegion(key.substr(7), start, size);
        } else if (key == "vendor" || key == "product") {
            ok = SimParseInt(value, 0, 0xFFFF, &n);
            desc.SetProperty(key == "vendor" ? "Device.VendorId" : "Device.ProductId", n);
        } else if (key == "arch") {
            desc.SetTextProperty("Device.Architecture", value);
        } else if (key.rfind("traits", 0) == 0) {
            ok = SimParseInt(key.substr(6), 1, 64, &n);
            if (!ok) {
                *error = "traits<port> counts ports from 1: no port \"" + key.substr(6) + "\"";
                return false;
            }
            traits.emplace_back(int(n), key);
        } else if (key.rfind("block.", 0) == 0) {
            // Remembers the instance's position under its name, which is how the "field." and
            // "stream." options find it later.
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
    // Traits name ports, which are all known now.
    for (const auto& [port, key] : traits) {
        if (port > ports) {
            *error = key + ": the device has " + std::to_string(ports) + " ports, counted from 1";
            return false;
        }
        if (!ParseTraits(options.at(key), port, &desc)) {
            *error = "bad value \"" + options.at(key) + "\" for " + key;
            return false;
        }
    }
    // Fields and streams belong to blocks, which are all known now.
    for (const auto& [key, value] : options) {
        const bool field = key.rfind("field.", 0) == 0;
        if (!field && key.rfind("stream.", 0) != 0)
            continue;
        // Strips "field." (6 characters) or "stream." (7), leaving the block's name.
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
    // With firmware version 12 and the default requirement this gives {0, 0, 12, 6, 8, 0}.
    desc.m_FirmwareWords = {0, 0, config.m_firmwareVersion, required[0], required[1], required[2]};
    if (!historyGiven)
        desc.m_History = {{config.m_firmwareVersion, "2024-01-15 09:30", {}}};
    described->m_type = config.m_typeNumber;
    described->m_portCount = int(ports);
    described->m_serial = uint64_t(config.m_serial);
    // The config is copied into the device here, so it has to be complete by now; the description
    // and the raw VPD memory follow through setters.
    SimBb2Device& device = SimBb2Device::AddTo(host, index, config);
    described->m_node = host.FindNode(SimBb2Device::NodePath(index));
    device.SetDescription(desc);
    // The raw memory gets the size announced in the VPD layout, or 512 bytes without a "vpd"
    // option, filled with 0xFF.
    device.SetVpdRaw(Bytes(size_t(promSize), 0xFF));
    device.AddListEntry({config.m_typeNumber, config.m_subType, 0, 0, 0, 0, 0});
    return true;
}

} // namespace

// Ties the card builder above to the shared port and cable builders. The default type is read from
// a default config, so it matches what a device gets when no "type" option is given.
SimFamily SimBb2Family()
{
    return {.m_card = BuildBb2Device, .m_port = BuildSimPortOfKind, .m_cable = BuildSimCableOfFamilies,
            .m_defaultType = SimBb2DeviceConfig{}.m_typeNumber};
}

} // namespace KvSim
