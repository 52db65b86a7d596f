/*
 * Holds one constant row per IO configuration index, saying whether it may act as a group, a value
 * or a sub-value, which capability belongs to it and which rows may stand below it. A setting is a
 * triple of group, value and sub-value, with -1 for no sub-value. CheckIoConfig follows the triple
 * down through the member sets, and the caps functions translate a triple or a whole group into
 * capabilities. Member sets borrow the KvCaps bit set, but their bits are row indices; only
 * m_Capability holds a capability index.
 */
#include "Caps/IoConfigTable.h"

#include <cstring>
#include <iterator>

#include "Caps/CapabilityTable.h"

namespace Kvapi {

namespace {

// The name of each row, beside the public index that names it.
struct IoConfigNameEntry
{
    IoConfigIndex m_Index;
    const char* m_Name;
};

// The entries must stand in the order of their index values without gaps; the assertions below
// stop the build otherwise.
constexpr IoConfigNameEntry kIoConfigNameEntries[] = {
    {IOCONFIG_IODIR, "IODIR"}, {IOCONFIG_IOSTD, "IOSTD"}, {IOCONFIG_IODOWNSCALE, "IODOWNSCALE"},
    {IOCONFIG_PWRMODE, "PWRMODE"}, {IOCONFIG_RFCLKSEL, "RFCLKSEL"},
    {IOCONFIG_SPICLKSEL, "SPICLKSEL"}, {IOCONFIG_SPIMODE, "SPIMODE"}, {IOCONFIG_SPISTD, "SPISTD"},
    {IOCONFIG_TSRATESEL, "TSRATESEL"}, {IOCONFIG_TODREFSEL, "TODREFSEL"},
    {IOCONFIG_AUTOBFGEN, "AUTOBFGEN"}, {IOCONFIG_BW, "BW"}, {IOCONFIG_DMATESTMODE, "DMATESTMODE"},
    {IOCONFIG_FAILSAFE, "FAILSAFE"}, {IOCONFIG_FRACMODE, "FRACMODE"},
    {IOCONFIG_GENLOCKED, "GENLOCKED"}, {IOCONFIG_GENREF, "GENREF"}, {IOCONFIG_SWS2APSK, "SWS2APSK"},
    {IOCONFIG_TRUE, "TRUE"}, {IOCONFIG_FALSE, "FALSE"}, {IOCONFIG_DISABLED, "DISABLED"},
    {IOCONFIG_INPUT, "INPUT"}, {IOCONFIG_INTINPUT, "INTINPUT"}, {IOCONFIG_INTOUTPUT, "INTOUTPUT"},
    {IOCONFIG_MONITOR, "MONITOR"}, {IOCONFIG_OUTPUT, "OUTPUT"}, {IOCONFIG_SHAREDANT, "SHAREDANT"},
    {IOCONFIG_DBLBUF, "DBLBUF"}, {IOCONFIG_LOOPS2L3, "LOOPS2L3"}, {IOCONFIG_LOOPS2TS, "LOOPS2TS"},
    {IOCONFIG_LOOPTHR, "LOOPTHR"}, {IOCONFIG_12GSDI, "12GSDI"}, {IOCONFIG_3GSDI, "3GSDI"},
    {IOCONFIG_6GSDI, "6GSDI"}, {IOCONFIG_ASI, "ASI"}, {IOCONFIG_AVENC, "AVENC"},
    {IOCONFIG_VORLEXST, "VORLEXST"}, {IOCONFIG_DEMOD, "DEMOD"}, {IOCONFIG_GPSTIME, "GPSTIME"},
    {IOCONFIG_HDMI, "HDMI"}, {IOCONFIG_HDSDI, "HDSDI"}, {IOCONFIG_IFADC, "IFADC"},
    {IOCONFIG_IP, "IP"}, {IOCONFIG_MOD, "MOD"}, {IOCONFIG_PHASENOISE, "PHASENOISE"},
    {IOCONFIG_RS422, "RS422"}, {IOCONFIG_SDIRX, "SDIRX"}, {IOCONFIG_SDI, "SDI"},
    {IOCONFIG_SPI, "SPI"}, {IOCONFIG_SPISDI, "SPISDI"}, {IOCONFIG_2160P50, "2160P50"},
    {IOCONFIG_2160P50B, "2160P50B"}, {IOCONFIG_2160P59_94, "2160P59_94"},
    {IOCONFIG_2160P59_94B, "2160P59_94B"}, {IOCONFIG_2160P60, "2160P60"},
    {IOCONFIG_2160P60B, "2160P60B"}, {IOCONFIG_1080P50, "1080P50"}, {IOCONFIG_1080P50B, "1080P50B"},
    {IOCONFIG_1080P59_94, "1080P59_94"}, {IOCONFIG_1080P59_94B, "1080P59_94B"},
    {IOCONFIG_1080P60, "1080P60"}, {IOCONFIG_1080P60B, "1080P60B"},
    {IOCONFIG_2160P23_98, "2160P23_98"}, {IOCONFIG_2160P24, "2160P24"},
    {IOCONFIG_2160P25, "2160P25"}, {IOCONFIG_2160P29_97, "2160P29_97"},
    {IOCONFIG_2160P30, "2160P30"}, {IOCONFIG_1080I50, "1080I50"},
    {IOCONFIG_1080I59_94, "1080I59_94"}, {IOCONFIG_1080I60, "1080I60"},
    {IOCONFIG_1080P23_98, "1080P23_98"}, {IOCONFIG_1080P24, "1080P24"},
    {IOCONFIG_1080P25, "1080P25"}, {IOCONFIG_1080P29_97, "1080P29_97"},
    {IOCONFIG_1080P30, "1080P30"}, {IOCONFIG_1080PSF23_98, "1080PSF23_98"},
    {IOCONFIG_1080PSF24, "1080PSF24"}, {IOCONFIG_1080PSF25, "1080PSF25"},
    {IOCONFIG_1080PSF29_97, "1080PSF29_97"}, {IOCONFIG_1080PSF30, "1080PSF30"},
    {IOCONFIG_720P23_98, "720P23_98"}, {IOCONFIG_720P24, "720P24"}, {IOCONFIG_720P25, "720P25"},
    {IOCONFIG_720P29_97, "720P29_97"}, {IOCONFIG_720P30, "720P30"}, {IOCONFIG_720P50, "720P50"},
    {IOCONFIG_720P59_94, "720P59_94"}, {IOCONFIG_720P60, "720P60"},
    {IOCONFIG_525I59_94, "525I59_94"}, {IOCONFIG_625I50, "625I50"},
    {IOCONFIG_SPI525I59_94, "SPI525I59_94"}, {IOCONFIG_SPI625I50, "SPI625I50"},
    {IOCONFIG_SCALE_12GTO3G, "SCALE_12GTO3G"}, {IOCONFIG_SCALE_BYPASS, "SCALE_BYPASS"},
    {IOCONFIG_MODHQ, "MODHQ"}, {IOCONFIG_LOWPWR, "LOWPWR"}, {IOCONFIG_RFCLKEXT, "RFCLKEXT"},
    {IOCONFIG_RFCLKINT, "RFCLKINT"}, {IOCONFIG_SPICLKEXT, "SPICLKEXT"},
    {IOCONFIG_SPICLKINT, "SPICLKINT"}, {IOCONFIG_SPIFIXEDCLK, "SPIFIXEDCLK"},
    {IOCONFIG_SPIDVBMODE, "SPIDVBMODE"}, {IOCONFIG_SPISER8B, "SPISER8B"},
    {IOCONFIG_SPISER10B, "SPISER10B"}, {IOCONFIG_SPILVDS1, "SPILVDS1"},
    {IOCONFIG_SPILVDS2, "SPILVDS2"}, {IOCONFIG_SPILVTTL, "SPILVTTL"},
    {IOCONFIG_EXTTSRATE, "EXTTSRATE"}, {IOCONFIG_EXTRATIO, "EXTRATIO"},
    {IOCONFIG_INTTSRATE, "INTTSRATE"}, {IOCONFIG_LOCK2INP, "LOCK2INP"},
    {IOCONFIG_TODREF_INTERNAL, "TODREF_INTERNAL"},
    {IOCONFIG_TODREF_STEADYCLOCK, "TODREF_STEADYCLOCK"},
};
static_assert(std::size(kIoConfigNameEntries) == IoConfigCount);

/// The names in row order; every row is named once, at its own index.
struct IoConfigNames
{
    // Every element starts as null, so the constexpr constructor leaves none uninitialised.
    const char* m_Names[IoConfigCount] = {};

    constexpr IoConfigNames()
    {
        for (const IoConfigNameEntry& e : kIoConfigNameEntries)
            m_Names[e.m_Index] = e.m_Name;
    }
};

// Compares each entry's index with its position. Together with the count assertion above, this
// proves that each index from 0 to IoConfigCount - 1 has exactly one name that is not null, which
// the name map's constructor relies on.
constexpr bool EveryRowNamedInOrder()
{
    int i = 0;
    for (const IoConfigNameEntry& e : kIoConfigNameEntries)
        if (e.m_Index != i++ || e.m_Name == nullptr)
            return false;
    return true;
}
static_assert(EveryRowNamedInOrder());

constexpr IoConfigNames kIoConfigNameTable;
// A reference to the array rather than a pointer, so its length stays part of the type.
constexpr const char* const (&kIoConfigNames)[IoConfigCount] = kIoConfigNameTable.m_Names;

// Builds a member set from a block of adjacent rows, both ends included. The arguments are
// IOCONFIG_ indices although the set type is KvCaps, so the result must be tested with row indices
// and not passed on as capabilities.
constexpr KvCaps Members(int first, int last)
{
    KvCaps c;
    for (int i = first; i <= last; ++i)
        c.OrAssign(KvCaps::FromIndex(i));
    return c;
}

// The rows by range; capability indices run in the same order as the rows.
constexpr IoConfigInfo Row(int i)
{
    // Starts without a capability, a role or members; the branches below add what applies. They
    // run in ascending index order, each covering the rows after the previous bound, so a new row
    // takes on the properties of the block it is placed in.
    IoConfigInfo r{kIoConfigNames[i], -1, false, false, false, false, KvCaps{}};
    // Carries a row's distance from the start of its block over to the capability indices.
    // IOCONFIG_BW lies one after IOCONFIG_AUTOBFGEN, so it gets CAP_AUTOBFGEN + 1, which is
    // CAP_BW. This holds only while both enumerations keep the same order within the block.
    auto capFrom = [i](int firstRow, int firstCap) { return firstCap + (i - firstRow); };
    if (i <= IOCONFIG_TODREFSEL) {
        // Pure groups keep the capability -1; only the values chosen under them stand for one.
        r.m_Group = true;
        switch (i) {
        case IOCONFIG_IODIR: r.m_Members = Members(IOCONFIG_DISABLED, IOCONFIG_OUTPUT); break;
        case IOCONFIG_IOSTD: r.m_Members = Members(IOCONFIG_12GSDI, IOCONFIG_SPISDI); break;
        case IOCONFIG_IODOWNSCALE: r.m_Members = Members(IOCONFIG_SCALE_12GTO3G, IOCONFIG_SCALE_BYPASS);
            break;
        case IOCONFIG_PWRMODE: r.m_Members = Members(IOCONFIG_MODHQ, IOCONFIG_LOWPWR); break;
        case IOCONFIG_RFCLKSEL: r.m_Members = Members(IOCONFIG_RFCLKEXT, IOCONFIG_RFCLKINT); break;
        case IOCONFIG_SPICLKSEL: r.m_Members = Members(IOCONFIG_SPICLKEXT, IOCONFIG_SPICLKINT); break;
        case IOCONFIG_SPIMODE: r.m_Members = Members(IOCONFIG_SPIFIXEDCLK, IOCONFIG_SPISER10B); break;
        case IOCONFIG_SPISTD: r.m_Members = Members(IOCONFIG_SPILVDS1, IOCONFIG_SPILVTTL); break;
        case IOCONFIG_TSRATESEL: r.m_Members = Members(IOCONFIG_EXTTSRATE, IOCONFIG_LOCK2INP); break;
        // Only IOCONFIG_TODREFSEL gets here, as the other rows up to the bound have a case of
        // their own.
        default:
            r.m_Members = Members(IOCONFIG_TODREF_INTERNAL, IOCONFIG_TODREF_STEADYCLOCK);
            break;
        }
    } else if (i <= IOCONFIG_SWS2APSK) {
        // These settings act as their own group, with TRUE and FALSE as the values below them. The
        // capability belongs to the setting, not to the value chosen.
        r.m_Capability = capFrom(IOCONFIG_AUTOBFGEN, CAP_AUTOBFGEN);
        r.m_Boolean = r.m_Value = true;
        r.m_Members = Members(IOCONFIG_TRUE, IOCONFIG_FALSE);
    } else if (i <= IOCONFIG_FALSE) {
        // TRUE and FALSE carry no capability and no members, so a setting that uses them takes -1
        // as its sub-value.
        r.m_Boolean = r.m_Value = r.m_SubValue = true;
    } else if (i == IOCONFIG_DISABLED) {
        // Kept apart from the directions that follow because it has no sub-modes: it is used with
        // sub-value -1, whereas they require one.
        r.m_Capability = CAP_DISABLED;
        r.m_Value = true;
    } else if (i <= IOCONFIG_OUTPUT) {
        r.m_Capability = capFrom(IOCONFIG_INPUT, CAP_INPUT);
        // A direction is a value and also one of its own sub-values. Plain input is therefore
        // written as IODIR, INPUT, INPUT, and input on a shared antenna as IODIR, INPUT,
        // SHAREDANT.
        r.m_Value = r.m_SubValue = true;
        switch (i) {
        case IOCONFIG_INPUT:
            r.m_Members = KvCaps::Or(KvCaps::FromIndex(IOCONFIG_INPUT), KvCaps::FromIndex(IOCONFIG_SHAREDANT));
            break;
        case IOCONFIG_INTINPUT: r.m_Members = KvCaps::FromIndex(IOCONFIG_INTINPUT); break;
        case IOCONFIG_INTOUTPUT:
            r.m_Members = KvCaps::Or(KvCaps::FromIndex(IOCONFIG_INTOUTPUT), Members(IOCONFIG_DBLBUF, IOCONFIG_LOOPTHR));
            break;
        case IOCONFIG_MONITOR: r.m_Members = KvCaps::FromIndex(IOCONFIG_MONITOR); break;
        // Only IOCONFIG_OUTPUT is left for this case. It accepts the same sub-modes as INTOUTPUT
        // but lists itself as the plain one.
        default:
            r.m_Members = KvCaps::Or(KvCaps::FromIndex(IOCONFIG_OUTPUT), Members(IOCONFIG_DBLBUF, IOCONFIG_LOOPTHR));
            break;
        }
    } else if (i <= IOCONFIG_LOOPTHR) {
        r.m_Capability = capFrom(IOCONFIG_SHAREDANT, CAP_SHAREDANT);
        // Not marked as values, so these sub-modes cannot be chosen directly under a group.
        r.m_SubValue = true;
    } else if (i <= IOCONFIG_SPISDI) {
        r.m_Capability = capFrom(IOCONFIG_12GSDI, CAP_12GSDI);
        r.m_Value = true;
        // The SDI carriers need a video standard as sub-value. The others, such as ASI or IP, keep
        // an empty member set and take -1.
        switch (i) {
        case IOCONFIG_12GSDI: r.m_Members = Members(IOCONFIG_2160P50, IOCONFIG_2160P60B); break;
        case IOCONFIG_3GSDI: r.m_Members = Members(IOCONFIG_1080P50, IOCONFIG_1080P60B); break;
        case IOCONFIG_6GSDI: r.m_Members = Members(IOCONFIG_2160P23_98, IOCONFIG_2160P30); break;
        // Spans the interlaced, progressive and segmented-frame 1080 standards and the 720 ones,
        // 21 rows in all. The faster 1080P50 to 1080P60B rows lie in an earlier block and belong
        // to 3GSDI.
        case IOCONFIG_HDSDI: r.m_Members = Members(IOCONFIG_1080I50, IOCONFIG_720P60); break;
        case IOCONFIG_SDI: r.m_Members = Members(IOCONFIG_525I59_94, IOCONFIG_625I50); break;
        case IOCONFIG_SPISDI: r.m_Members = Members(IOCONFIG_SPI525I59_94, IOCONFIG_SPI625I50); break;
        default: break;
        }
    } else if (i <= IOCONFIG_SPI625I50) {
        r.m_Capability = capFrom(IOCONFIG_2160P50, CAP_2160P50);
        r.m_SubValue = true;
    } else if (i <= IOCONFIG_LOWPWR) {
        r.m_Capability = capFrom(IOCONFIG_SCALE_12GTO3G, CAP_SCALE_12GTO3G);
        r.m_Value = true;
    } else if (i <= IOCONFIG_RFCLKINT) {
        // The clock rows follow LOWPWR directly here, but the capability table has the TX_ block
        // in between, so the distance has to be counted from a new start.
        r.m_Capability = capFrom(IOCONFIG_RFCLKEXT, CAP_RFCLKEXT);
        r.m_Value = true;
    } else {
        // Needs its own start as well, since the RX_ capabilities lie between RFCLKINT and
        // SPICLKEXT. The rest of the table, down to TODREF_STEADYCLOCK, runs in step with the
        // capabilities.
        r.m_Capability = capFrom(IOCONFIG_SPICLKEXT, CAP_SPICLKEXT);
        r.m_Value = true;
    }
    return r;
}

struct IoConfigRows
{
    IoConfigInfo m_Rows[IoConfigCount];
};

constexpr IoConfigRows BuildIoConfigRows()
{
    IoConfigRows t{};
    for (int i = 0; i < IoConfigCount; ++i)
        t.m_Rows[i] = Row(i);
    return t;
}

// Computed at compile time, so the row queries work without the name map having been built.
constexpr IoConfigRows kIoConfigRows = BuildIoConfigRows();

bool InTable(int index)
{
    return index >= 0 && index < IoConfigCount;
}

bool Contains(const KvCaps& set, int index)
{
    // Performs no range check; callers pass an index that is known to be in the table.
    return KvCaps::And(set, KvCaps::FromIndex(index)).IsNotEmpty();
}

} // namespace

const char* IoConfigName(int index)
{
    return index >= 0 && index < IoConfigCount ? kIoConfigNames[index] : nullptr;
}

const IoConfigInfo& IoConfigRow(int index)
{
    // The index is not checked, unlike in IoConfigName, so the caller has to test it first.
    return kIoConfigRows.m_Rows[index];
}

IoConfigNameMap::IoConfigNameMap()
{
    for (int i = 0; i < IoConfigCount; ++i)
        m_map.emplace(kIoConfigNames[i], i);
}

KVAPI_RESULT IoConfigNameMap::GetIoConfigCapabilityIndex(int code, int* capability) const
{
    if (capability == nullptr)
        return KVAPI_E_INVALID_ARG;
    *capability = -1;
    // A valid row without a capability, such as a group, still succeeds and reports -1; the result
    // code tells it apart from a bad index.
    if (code < 0 || code >= IoConfigCount)
        return KVAPI_E_INVALID_ARG;
    *capability = IoConfigRow(code).m_Capability;
    return KVAPI_OK;
}

int IoConfigNameMap::Find(const std::string& name) const
{
    const auto it = m_map.find(name);
    return it == m_map.end() ? -1 : it->second;
}

const IoConfigNameMap& GetIoConfigNameMap()
{
    static const IoConfigNameMap map;
    return map;
}

KVAPI_RESULT IoConfigNameToIndex(const IoConfigNameMap& map, const char* name, int* index)
{
    if (index == nullptr)
        return KVAPI_E_INVALID_ARG;
    *index = -1;
    if (name == nullptr)
        return KVAPI_E_INVALID_ARG;
    // An empty name means no value and succeeds with -1. IoConfigValueToName does the reverse, so
    // the pair round-trips an absent sub-value.
    if (name[0] == '\0')
        return KVAPI_OK;
    const int i = map.Find(name);
    if (i < 0)
        return KVAPI_E_INVALID_ARG;
    *index = i;
    return KVAPI_OK;
}

KVAPI_RESULT IoConfigValueToName(const IoConfigNameMap&, int index, char* buffer, unsigned size)
{
    if (buffer == nullptr || size == 0)
        return KVAPI_E_BUF_TOO_SMALL;
    buffer[0] = '\0';
    if (index == -1)
        return KVAPI_OK;
    const char* name = IoConfigName(index);
    if (name == nullptr)
        return KVAPI_E_INVALID_ARG;
    const size_t len = std::strlen(name);
    // The terminator counts, so IP needs 3 bytes. When the room is too small the buffer keeps the
    // empty string set above, not part of a name.
    if (len + 1 > size)
        return KVAPI_E_BUF_TOO_SMALL;
    std::memcpy(buffer, name, len + 1);
    return KVAPI_OK;
}

// Checks each level against the one above it. IOSTD, 3GSDI, 1080P50 passes, and so does IOSTD,
// ASI, -1. IOSTD, 3GSDI, 720P50 fails because that standard is a member of HDSDI.
KVAPI_RESULT CheckIoConfig(const IoConfigNameMap&, int group, int value, int subValue)
{
    // A group is either a pure group or a boolean setting that serves as its own group.
    if (!InTable(group) || !(kIoConfigRows.m_Rows[group].m_Group || kIoConfigRows.m_Rows[group].m_Boolean))
        return KVAPI_E_INVALID_ARG;
    if (!InTable(value) || !kIoConfigRows.m_Rows[value].m_Value)
        return KVAPI_E_INVALID_ARG;
    if (!Contains(kIoConfigRows.m_Rows[group].m_Members, value))
        return KVAPI_E_INVALID_ARG;
    // The sub-value may be left out only when the value has none to offer: HDSDI with -1 is
    // refused, as the video standard would be unknown.
    if (subValue == -1)
        return kIoConfigRows.m_Rows[value].m_Members.IsEmpty() ? KVAPI_OK : KVAPI_E_INVALID_ARG;
    // The range test must come first, because the later terms read the row and build a bit from
    // the index.
    if (!InTable(subValue) || kIoConfigRows.m_Rows[group].m_Boolean || !kIoConfigRows.m_Rows[subValue].m_SubValue ||
        !Contains(kIoConfigRows.m_Rows[value].m_Members, subValue))
        return KVAPI_E_INVALID_ARG;
    return KVAPI_OK;
}

// Joins the capabilities of the three indices without checking that they fit together; that is the
// task of CheckIoConfig. IOSTD, 3GSDI, 1080P50 gives CAP_3GSDI and CAP_1080P50, and AUTOBFGEN,
// TRUE, -1 gives CAP_AUTOBFGEN alone.
KVAPI_RESULT GetIoConfigValueCaps(const IoConfigNameMap&, int group, int value, int subValue,
                                  KvCaps* caps)
{
    if (caps == nullptr)
        return KVAPI_E_INVALID_ARG;
    caps->Clear();
    for (int index : {group, value, subValue}) {
        if (index == -1)
            continue;
        if (!InTable(index))
            return KVAPI_E_INVALID_ARG;
        // Groups, TRUE and FALSE have no capability, and -1 must not reach FromIndex.
        if (kIoConfigRows.m_Rows[index].m_Capability != -1)
            caps->OrAssign(KvCaps::FromIndex(kIoConfigRows.m_Rows[index].m_Capability));
    }
    return KVAPI_OK;
}

KVAPI_RESULT GetIoConfigGroupCaps(const IoConfigNameMap&, int group, KvCaps* caps)
{
    if (caps == nullptr)
        return KVAPI_E_INVALID_ARG;
    caps->Clear();
    if (!InTable(group))
        return KVAPI_E_INVALID_ARG;
    const IoConfigInfo& row = kIoConfigRows.m_Rows[group];
    if (row.m_Boolean) {
        *caps = KvCaps::FromIndex(row.m_Capability);
        return KVAPI_OK;
    }
    if (!row.m_Group)
        return KVAPI_E_INVALID_ARG;
    // Member bits are row indices, so each one is translated through its row instead of copying
    // the set. Only direct members count: PWRMODE gives CAP_MODHQ and CAP_LOWPWR, while IODIR
    // gives the directions and CAP_DISABLED but not CAP_SHAREDANT.
    for (int i = 0; i < IoConfigCount; ++i)
        if (Contains(row.m_Members, i) && kIoConfigRows.m_Rows[i].m_Capability != -1)
            caps->OrAssign(KvCaps::FromIndex(kIoConfigRows.m_Rows[i].m_Capability));
    return KVAPI_OK;
}

} // namespace Kvapi
