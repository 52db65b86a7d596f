// KvDeviceInt's firmware release information: release notes, build dates, descriptions and
// histories of a device type's firmware variants and packages, read from the driver's
// property store (classic devices) or the new-generation device's firmware information.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "Bb2/KvBb2Device.h"
#include "Device/Core/Device.h"
#include "KvDeviceInt.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"

namespace Kvapi {

namespace {

// Each byte becomes one wide character of the same value, 0 to 255. Multi-byte encodings are not
// decoded: a two-byte UTF-8 character yields two wide characters.
std::wstring Widen(const std::string& text)
{
    std::wstring w;
    for (unsigned char c : text)
        w.push_back(wchar_t(c));
    return w;
}

// A decimal number at the start of a field: leading white space and one sign, digits up
// to the first other character; none gives 0.
int FieldNumber(const std::string& text, size_t at, size_t length)
{
    size_t i = at;
    const size_t end = at + length;
    while (i < end && std::isspace(static_cast<unsigned char>(text[i])))
        i++;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int v = 0;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; i++)
        v = v * 10 + (text[i] - '0');
    return negative ? -v : v;
}

/// "YYYY-MM-DD HH:MM"; any other length leaves the date unknown.
FwBuildDate ParseDate(const std::string& text)
{
    if (text.size() != 16)
        return {};
    // The fields lie at offsets 0, 5, 8, 11 and 14; the separators between them are skipped
    // unchecked, and a field without digits gives 0.
    return FwBuildDate{FieldNumber(text, 0, 4), FieldNumber(text, 5, 2), FieldNumber(text, 8, 2),
                       FieldNumber(text, 11, 2), FieldNumber(text, 14, 2)};
}

std::string Numbered(const char* prefix, int n)
{
    return prefix + std::to_string(n);
}

} // namespace

// Replaces all three selectors with the device's own, so a sub-type passed next to a type number
// of -1 has no effect.
void KvDeviceInt::OwnSelectors(int& typeNumber, int& subType, int& third) const
{
    typeNumber = m_Descriptor.m_TypeNumber;
    subType = m_Descriptor.m_SubType;
    third = m_Descriptor.m_HwRevision;
}

namespace {

// A text property of the device level, at most 95 characters.
KVAPI_RESULT ReadText(KvDeviceInt& dev, const std::string& name, int type, int subType,
                      int third, int version, int variant, std::string& text)
{
    // strnlen bounds the length to 95, so the text ends inside the buffer even if a value fills
    // all 96 bytes. On failure text keeps what it held before, and the callers here pass an empty
    // string.
    char buffer[96] = {};
    int length = int(sizeof buffer);
    const KVAPI_RESULT r =
        dev.GetProperty(name.c_str(), -1, buffer, &length, type, subType, third, version, variant);
    if (!KvapiFailed(r))
        text.assign(buffer, strnlen(buffer, sizeof buffer - 1));
    return r;
}

} // namespace

// Classic devices keep one property per line, so version 7 is read as FIRMWARE_RELEASE_N7_0,
// FIRMWARE_RELEASE_N7_1 and so on until a name is not found. The version is part of the name, and
// the version selector passed on is 0. Only this path reports a version without notes as
// KVAPI_E_NOT_FOUND; with m_Bb2 set, a version missing from the history gives KVAPI_OK and empty
// notes.
KVAPI_RESULT KvDeviceInt::GetFirmwareReleaseNotes(int version, std::vector<std::wstring>& notes,
                                                  int typeNumber, int subType, int third,
                                                  int variant)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    notes.clear();
    if (m_Bb2 != nullptr) {
        FwHistory history;
        // GetFirmwareHistory calls back into this method only when m_Bb2 is null, so the two do
        // not recurse into each other endlessly.
        if (const KVAPI_RESULT r = GetFirmwareHistory(history, typeNumber, subType, third, variant);
            KvapiFailed(r))
            return r;
        if (const auto it = history.m_Releases.find(version); it != history.m_Releases.end())
            notes = it->second.m_Notes;
        return KVAPI_OK;
    }
    for (int line = 0;; line++) {
        char name[50];
        std::snprintf(name, sizeof name, "FIRMWARE_RELEASE_N%d_%d", version, line);
        std::string text;
        const KVAPI_RESULT r = ReadText(*this, name, typeNumber, subType, third, 0, variant, text);
        if (r == KVAPI_E_NOT_FOUND)
            return notes.empty() ? KVAPI_E_NOT_FOUND : KVAPI_OK;
        if (KvapiFailed(r))
            return r;
        notes.push_back(Widen(text));
    }
}

KVAPI_RESULT KvDeviceInt::GetAllFirmwareReleaseNotes(
    std::map<int32_t, std::vector<std::wstring>>& notes, int typeNumber, int subType, int third,
    int variant)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    notes.clear();
    if (m_Bb2 != nullptr) {
        FwHistory history;
        if (const KVAPI_RESULT r = GetFirmwareHistory(history, typeNumber, subType, third, variant);
            KvapiFailed(r))
            return r;
        for (const auto& [version, release] : history.m_Releases)
            notes[version] = release.m_Notes;
        return KVAPI_OK;
    }
    int newest = -1;
    if (const KVAPI_RESULT r = QueryLastFirmwareVersion(newest, -1, -1, 0, -1); KvapiFailed(r))
        return r;
    for (int version = 0; version <= newest; version++) {
        std::vector<std::wstring> lines;
        const KVAPI_RESULT r =
            GetFirmwareReleaseNotes(version, lines, typeNumber, subType, third, variant);
        // Versions without notes get no entry, so the map may have gaps and its size is not the
        // number of versions.
        if (r == KVAPI_E_NOT_FOUND)
            continue;
        if (KvapiFailed(r))
            return r;
        notes[version] = std::move(lines);
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvDeviceInt::GetPackageBuildDates(std::map<int32_t, FwBuildDate>& dates,
                                               int typeNumber, int subType)
{
    dates.clear();
    if (m_Bb2 != nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    int32_t last = -1;
    if (const KVAPI_RESULT r = GetLastPackageIndex(last, typeNumber, subType); KvapiFailed(r))
        return r;
    for (int package = 0; package <= last; package++) {
        // Indexing creates the entry before the read, so every package from 0 to last is in the
        // map, with the default date if its property cannot be read. A last of -1 leaves the map
        // empty.
        FwBuildDate& date = dates[package];
        std::string text;
        // A date that cannot be read stays unknown.
        if (!KvapiFailed(ReadText(*this, Numbered("FIRMWARE_PACKAGE_BUILD_DATE_", package),
                                  typeNumber, subType, 0, 0, -1, text)))
            date = ParseDate(text);
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvDeviceInt::GetPackageReleaseNotes(
    std::map<int32_t, std::vector<FwVariantNotes>>& notes, int typeNumber, int subType)
{
    notes.clear();
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    int third = 0;
    if (typeNumber == -1) {
        if (LastFirmwareVersion() < 0)
            return KVAPI_E_NOT_SUPPORTED;
        OwnSelectors(typeNumber, subType, third);
    }
    std::vector<int32_t> variants;
    if (const KVAPI_RESULT r = GetFirmwareVariants(variants, typeNumber, subType); KvapiFailed(r))
        return r;
    for (int32_t variant : variants) {
        std::map<int32_t, int32_t> history;
        if (const KVAPI_RESULT r = GetFirmwarePackageHistory(variant, history, typeNumber, subType);
            KvapiFailed(r))
            return r;
        // Lists a variant's notes only at packages where its version changed. With versions 2, 2,
        // -1, 3 in packages 0 to 3, packages 0 and 3 get an entry. previous also takes the -1, so
        // 2, -1, 2 lists version 2 twice. This needs the map's ascending package order.
        int32_t previous = -1;
        for (const auto& [package, version] : history) {
            if (version != -1 && version != previous) {
                FwVariantNotes entry{variant, {}};
                if (const KVAPI_RESULT r = GetFirmwareReleaseNotes(
                        version, entry.m_Notes, typeNumber, subType, third, variant);
                    KvapiFailed(r))
                    return r;
                notes[package].push_back(std::move(entry));
            }
            previous = version;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvDeviceInt::GetFirmwareDescriptions(std::map<int32_t, std::wstring>& descriptions,
                                                  int typeNumber, int subType)
{
    descriptions.clear();
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Bb2 != nullptr) {
        std::map<int32_t, FwHistory> histories;
        const KVAPI_RESULT r = GetFirmwareHistories(histories, typeNumber, subType, 0, -1);
        // The key is the variant stored in the history, as the device reported it, and not the key
        // of histories, which is the variant asked for.
        if (!KvapiFailed(r))
            for (const auto& [variant, history] : histories)
                descriptions[history.m_Variant] = history.m_Description;
        return r;
    }
    // Another type is queried with version and revision 0; the device's own type uses the version
    // and revision in its descriptor.
    int version = 0, third = 0;
    if (typeNumber == -1) {
        OwnSelectors(typeNumber, subType, third);
        version = m_Descriptor.m_FirmwareVersion;
    }
    std::vector<int32_t> variants;
    if (const KVAPI_RESULT r = GetFirmwareVariants(variants, typeNumber, subType);
        KvapiFailed(r) && r != KVAPI_E_NOT_FOUND)
        return r;
    // Devices without variants are queried once with the selector -1, and their description is
    // stored under the key -1.
    if (variants.empty())
        variants.push_back(-1);
    for (int32_t variant : variants) {
        std::string text;
        const KVAPI_RESULT r =
            ReadText(*this, "FIRMWARE_DESCR", typeNumber, subType, third, version, variant, text);
        if (r == KVAPI_E_NOT_FOUND)
            continue;
        if (KvapiFailed(r))
            return r;
        descriptions[variant] = Widen(text);
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvDeviceInt::GetFirmwareHistories(std::map<int32_t, FwHistory>& histories,
                                               int typeNumber, int subType, int third,
                                               int variant)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // A type number of -1 stands for this device: the caller's sub-type, revision and variant are
    // all replaced by its own. If its own variant is -1, the expansion into all variants below
    // still applies.
    if (typeNumber == -1) {
        OwnSelectors(typeNumber, subType, third);
        variant = m_Descriptor.m_FirmwareVariant;
    }
    std::vector<int32_t> variants{variant};
    if (m_Bb2 != nullptr) {
        if (typeNumber != m_Bb2->GetTypeNumber())
            return KVAPI_E_NOT_SUPPORTED;
        if (variant == -1)
            if (const KVAPI_RESULT r = GetFirmwareVariants(variants, typeNumber, subType);
                KvapiFailed(r))
                return r;
    } else if (variant == -1 && LastFirmwareVersion() >= 0) {
        // Finding no variants is not a failure here: assign drops whatever the list holds and
        // leaves the single selector -1.
        const KVAPI_RESULT r = GetFirmwareVariants(variants, typeNumber, subType);
        if (r == KVAPI_E_NOT_FOUND)
            variants.assign(1, -1);
        else if (KvapiFailed(r))
            return r;
    }
    // Cleared only now, so the failures above leave the caller's map as it was. A failure in the
    // loop keeps the variants already stored.
    histories.clear();
    for (int32_t v : variants) {
        FwHistory history;
        history.m_Variant = v;
        history.m_NewestVersion = 0;
        if (const KVAPI_RESULT r = GetFirmwareHistory(history, typeNumber, subType, third, v);
            KvapiFailed(r))
            return r;
        histories[v] = std::move(history);
    }
    return KVAPI_OK;
}

// m_Releases is added to and not cleared, so callers pass a fresh FwHistory. With m_Bb2 set, one
// query brings the whole history; classic devices are asked version by version from 0 to the
// newest.
KVAPI_RESULT KvDeviceInt::GetFirmwareHistory(FwHistory& history, int typeNumber, int subType,
                                             int third, int variant)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    history.m_Variant = variant;
    if (m_Bb2 != nullptr) {
        if (typeNumber != -1 && typeNumber != m_Bb2->GetTypeNumber())
            return KVAPI_E_NOT_SUPPORTED;
        KvBb2FirmwareInfo info;
        if (const KVAPI_RESULT r = m_Bb2->GetFirmwareInfo(variant, &info); KvapiFailed(r))
            return r;
        // Word 1 carries the variant, word 2 the firmware version.
        history.m_Variant = info.m_Words[1];
        history.m_NewestVersion = info.m_Words[2];
        history.m_Description =
            Widen(info.m_Block2.m_FlagA ? info.m_Block1.m_Text1 : info.m_Block1.m_Text2);
        for (const KvBb2FirmwareHistoryEntry& e : info.m_History) {
            FwRelease release;
            release.m_Version = e.m_FirmwareVersion;
            release.m_Variant = info.m_Words[1];
            release.m_Date = FwBuildDate{e.m_Year, e.m_Month, e.m_Day, e.m_Hour, e.m_Minute};
            for (const KvBb2HistoryNote& note : e.m_Notes)
                release.m_Notes.push_back(Widen(note.m_Text1));
            history.m_Releases[release.m_Version] = std::move(release);
        }
        return KVAPI_OK;
    }
    if (typeNumber == -1) {
        OwnSelectors(typeNumber, subType, third);
        variant = m_Descriptor.m_FirmwareVariant;
    }
    std::string description;
    // A description that cannot be read is not a failure: the text stays empty and the history
    // goes on.
    ReadText(*this, "FIRMWARE_DESCR", typeNumber, subType, third, 0, variant, description);
    history.m_Description = Widen(description);
    // Set before the query, so that a failed query leaves -1 and not the value the caller brought.
    history.m_NewestVersion = -1;
    int newest = -1;
    if (const KVAPI_RESULT r = QueryLastFirmwareVersion(newest, typeNumber, subType, third, variant);
        KvapiFailed(r))
        return r;
    history.m_NewestVersion = newest;
    for (int version = 0; version <= newest; version++) {
        FwRelease release;
        release.m_Version = version;
        release.m_Variant = variant;
        KVAPI_RESULT r =
            GetFirmwareReleaseNotes(version, release.m_Notes, typeNumber, subType, third, variant);
        // A version counts as released only if it has notes; without them its date and obsolete
        // flag are not asked for.
        if (r == KVAPI_E_NOT_FOUND)
            continue;
        if (KvapiFailed(r))
            return r;
        std::string date;
        // Here the version goes both into the name and into the selector. A missing date is
        // accepted and leaves the default; other failures end the call.
        r = ReadText(*this, Numbered("FIRMWARE_RELEASE_BUILD_DATE_", version), typeNumber,
                     subType, third, version, variant, date);
        if (!KvapiFailed(r))
            release.m_Date = ParseDate(date);
        else if (r != KVAPI_E_NOT_FOUND)
            return r;
        bool obsolete = false;
        r = GetProperty(Numbered("FIRMWARE_RELEASE_OBSOLETE_", version).c_str(), -1, &obsolete,
                        typeNumber, subType, third, version, variant);
        if (KvapiFailed(r) && r != KVAPI_E_NOT_FOUND)
            return r;
        // A missing property means the release is not obsolete; the flag counts only after a
        // successful read.
        release.m_Obsolete = !KvapiFailed(r) && obsolete;
        history.m_Releases[version] = std::move(release);
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvDeviceInt::GetFirmwarePackageHistory(int variant,
                                                    std::map<int32_t, int32_t>& history,
                                                    int typeNumber, int subType)
{
    history.clear();
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    std::vector<KvTableEntry> entries;
    const KVAPI_RESULT r =
        QueryWholeTable("FIRMWARE_PACKAGE_HISTORY", typeNumber, subType, variant, entries);
    // Word 0 is used as the package number and word 2 as the firmware version, the pairs
    // GetPackageReleaseNotes walks through. If a package occurs twice, the later row wins.
    if (!KvapiFailed(r))
        for (const KvTableEntry& e : entries)
            history[e.m_word[0]] = e.m_word[2];
    return r;
}

} // namespace Kvapi
