// Host descriptions: the "pcie" family, PCIe cards of the new driver.
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <string>

#include "sim/SimDescriptionValues.h"
#include "sim/SimHost.h"
#include "sim/SimHostFamilies.h"
#include "sim/SimPcieCard.h"
#include "sim/SimPcieFirmware.h"

namespace KvSim {

namespace {

// "2023-11-20T14:02": the year in the 16-bit word at 44, then one byte each.
bool ParseBuildDate(const std::string& text, SimPcieCardConfig* config)
{
    int year, month, day, hour, minute;
    char end;
    // The trailing %c catches text after the minute: exactly 5 conversions means the string ended
    // there, while "2023-11-20T14:02x" yields 6 and is refused. The ranges are those of the fields
    // written below, 16 bits for the year and 8 bits for the rest, so no cast can cut a value.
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
    // Exactly 4 conversions are needed; a fifth means that something follows the maximum width.
    if (std::sscanf(text.c_str(), "%d/%dx%d/%d%c", &gen, &maxGen, &width, &maxWidth, &end) != 4)
        return false;
    // The widths go first and the generations second, the reverse of the text: "2/3x4/8" is stored
    // as 4, 8, 2, 3. The remaining words keep their defaults.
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
    // The length check ties the text to its fixed layout, which the substr calls rely on: index 10
    // holds the T, replaced by a space, so "2024-03-07T09:05" becomes "2024-03-07 09:05".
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
    // A value of -1 here and in the other numbers, or an empty date, means that the option was not
    // given.
    int m_version = -1;
    std::string m_date;
    long long m_lastVersion = -1;
    std::string m_tableDate;
    int m_obsolete = -1;
};

// Sets the firmware properties first and then, if a release version was given, writes the flash
// document. The card must already carry its final configuration, since the type number and variant
// are read back from it.
void AddPcieRelease(SimPcieCard& card, const PcieRelease& r)
{
    const std::string suffix = std::to_string(r.m_version);
    if (r.m_lastVersion >= 0)
        card.SetProperty("FIRMWARE_LAST_VER", -1, r.m_lastVersion);
    if (!r.m_tableDate.empty())
        card.SetStringProperty("FIRMWARE_RELEASE_BUILD_DATE_" + suffix, -1, r.m_tableDate);
    if (r.m_obsolete >= 0)
        card.SetProperty("FIRMWARE_RELEASE_OBSOLETE_" + suffix, -1, r.m_obsolete);
    // Without a release version the card gets no firmware flash, though the last-version property
    // above can still be set by itself.
    if (r.m_version < 0)
        return;
    const int variant = card.Config().m_firmwareVariant;
    SimRelease release;
    release.m_mnemonic = "KVA" + std::to_string(card.Config().m_typeNumber);
    release.m_version = r.m_version;
    release.m_buildDate = r.m_date;
    // The mnemonic must end in a single digit, hence the modulo: type 5086 with variant 1 gives
    // "KVA5086_1", and variant 12 would end in "_2".
    release.m_variants.push_back({.m_mnemonic = release.m_mnemonic + "_" + std::to_string(variant % 10),
                                  .m_version = r.m_version,
                                  .m_buildDate = r.m_date});
    // The flash holds 0x20000 bytes and the document starts at 0x10000, which leaves 0x10000 bytes
    // for the text and its terminator.
    SimAddFirmwareFlash(card, 0x20000, SimReleaseDocument(release));
}

// Collects all options in local values and creates the card only after they pass. A false return
// therefore sets the error text and leaves the host and the description untouched.
bool BuildPcieCard(SimHost& host, int index, const SimOptions& options, SimDescribedCard* described,
                   std::string* error)
{
    SimPcieCardConfig config;
    PcieRelease release;
    int dmaPorts = 0;
    long long dmaBudget = 0;
    for (const auto& [key, value] : options) {
        long long n = 0;
        bool ok;
        if (key == "driver") {
            ok = SimParseVersion(value, &config.m_driverVersion);
        } else if (key == "dmabudget") {
            // Counted in millions of bit/s; 0 stays reserved for "no budget", so the lowest
            // accepted value is 1.
            ok = SimParseInt(value, 1, 1000000, &dmaBudget);
        } else if (key == "nwdriver") {
            // "none" removes the driver and skips version parsing; other text must parse as a
            // version.
            config.m_hasNwDriver = value != "none";
            ok = !config.m_hasNwDriver || SimParseVersion(value, &config.m_nwDriverVersion);
        } else if (key == "olddeviceinfo") {
            ok = SimParseInt(value, 0, 1, &n);
            // The option is the inverse of the field: 1 turns the newer device-information request
            // off.
            config.m_newDeviceInfo = n == 0;
        } else if (key == "type") {
            ok = SimParseInt(value, 0, INT32_MAX, &n);
            config.m_typeNumber = int32_t(n);
        } else if (key == "serial") {
            ok = SimParseInt(value, 0, INT64_MAX, &n);
            config.m_serial = uint64_t(n);
        } else if (key == "bus") {
            ok = SimParseInt(value, 0, 255, &n);
            config.m_pciBus = int32_t(n);
        } else if (key == "slot") {
            ok = SimParseInt(value, 0, 255, &n);
            config.m_pciSlot = int32_t(n);
        } else if (key == "fw") {
            ok = SimParseInt(value, 0, INT32_MAX, &n);
            config.m_firmwareVersion = int32_t(n);
        } else if (key == "subtype") {
            ok = SimParseInt(value, 0, 26, &n);
            config.m_subType = int32_t(n);
        } else if (key == "variant") {
            ok = SimParseInt(value, 0, INT32_MAX, &n);
            config.m_firmwareVariant = int32_t(n);
        } else if (key == "fwstatus") {
            ok = SimParseInt(value, 0, UINT32_MAX, &n);
            config.m_firmwareStatus = uint32_t(n);
        } else if (key == "ports") {
            // -1 leaves out the port count property, and the checks below then treat the card as
            // having 0 ports.
            ok = SimParseInt(value, -1, 64, &n);
            config.m_portCount = int32_t(n);
        } else if (key == "builddate") {
            ok = ParseBuildDate(value, &config);
        } else if (key == "pcie") {
            ok = ParsePcieLink(value, &config);
        } else if (key == "dma") {
            ok = SimParseInt(value, 0, 8, &n);
            dmaPorts = int(n);
        } else if (key == "release") {
            const size_t at = value.find('@');
            // The form is "<version>@<date>": "7@2024-03-07T09:05" gives version 7 and the date
            // "2024-03-07 09:05". If a part is bad, the shared check below ends the build before
            // the version is used.
            ok = at != std::string::npos && SimParseInt(value.substr(0, at), 0, INT32_MAX, &n) &&
                 ParseReleaseDate(value.substr(at + 1), &release.m_date);
            release.m_version = int(n);
        } else if (key == "lastver") {
            ok = SimParseInt(value, 0, INT32_MAX, &release.m_lastVersion);
        } else if (key == "releasedate") {
            ok = ParseReleaseDate(value, &release.m_tableDate);
        } else if (key == "obsolete") {
            ok = SimParseInt(value, 0, 1, &n);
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
    // Checked after the loop because "dma" and "ports" may come in either order. The clamp makes a
    // port count of -1 count as 0, so dma=1 is then refused.
    if (dmaPorts > std::max(config.m_portCount, 0)) {
        *error = "dma=" + std::to_string(dmaPorts) + " names more ports than the card's " +
                 std::to_string(std::max(config.m_portCount, 0));
        return false;
    }
    described->m_type = config.m_typeNumber;
    described->m_portCount = std::max(config.m_portCount, 0);
    described->m_serial = config.m_serial;
    // The configuration is moved into the card, so the description is filled from it beforehand;
    // later steps must ask the card instead.
    SimPcieCard& card = SimPcieCard::AddTo(host, index, std::move(config));
    described->m_node = host.FindNode(SimPcieCard::NodePath(index));
    // With a budget the DMA ports are test paths measured by the card's accumulator.
    for (int port = 0; port < dmaPorts; ++port) {
        if (dmaBudget > 0)
            card.AddDmaTestPath(port, true);
        else
            card.AddDmaChannel(port);
    }
    if (dmaBudget > 0) {
        // Added after the test paths, with the switch that selects which of them is watched.
        card.AddDmaAccumulator(true);
        // Widened to 64 bits before scaling to bit/s: a budget of 8000 becomes 8000000000, which
        // would not fit in 32 bits.
        card.SetDmaBudget(uint64_t(dmaBudget) * 1000000);
    }
    AddPcieRelease(card, release);
    return true;
}

} // namespace

// The default type is read from a default configuration, so it follows the card's own default, now
// 5086, without a second constant to maintain.
SimFamily SimPcieFamily()
{
    return {.m_card = BuildPcieCard, .m_port = BuildSimPortOfKind, .m_cable = BuildSimCableOfFamilies,
            .m_defaultType = SimPcieCardConfig{}.m_typeNumber};
}

} // namespace KvSim
