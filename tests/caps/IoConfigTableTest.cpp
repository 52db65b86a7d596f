/*
 * Checks the tables that tie I/O configuration names to integer indexes and to the capabilities
 * they need. Names are first turned into indexes, which then go to the function under test, either
 * alone or as a group, value and sub-value triple. Index -1 stands for an absent part, 0 to 112
 * are table rows, and 113 is the first index past the end. Several tests preset the output
 * argument to an unrelated value, so that a call which leaves it untouched is caught. The tests
 * share only the const name maps, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "Caps/CapabilityTable.h"
#include "Caps/IoConfigTable.h"
#include "NameLists.h"
#include "support/CapsOf.h"

using namespace Kvapi;
using kvtest::CapsOf;
using kvtest::CapsRange;

namespace {

// The empty name gives -1, which lets the case tables write "" for an absent sub-value. EXPECT is
// used because gtest's ASSERT macros only compile in functions that return void; a failed lookup
// is reported with its name and the caller carries on.
int Index(const char* name)
{
    int index = -1;
    EXPECT_EQ(IoConfigNameToIndex(GetIoConfigNameMap(), name, &index), KVAPI_OK) << name;
    return index;
}

} // namespace

// Converts both ways through the map and compares with the separately kept list in NameLists.h.
// The size check comes first because the loop alone would not notice a table with more rows than
// the list.
TEST(IoConfigTableTest, EveryListedNameMapsToItsIndexAndBack)
{
    const IoConfigNameMap& map = GetIoConfigNameMap();
    const auto& names = IoConfigNames();
    ASSERT_EQ(names.size(), size_t(IoConfigCount));
    for (const auto& [i, name] : names) {
        SCOPED_TRACE(name);
        char buffer[64];
        ASSERT_EQ(IoConfigValueToName(map, i, buffer, sizeof buffer), KVAPI_OK);
        EXPECT_EQ(buffer, name);
        EXPECT_EQ(Index(name.c_str()), i);
    }
}

// Covers the names and indexes that need special answers: the empty name and -1 map to each other
// with KVAPI_OK, while lookups are case-sensitive and refuse "iodir".
TEST(IoConfigTableTest, NameConversionEdges)
{
    const IoConfigNameMap& map = GetIoConfigNameMap();
    int index = 5;
    EXPECT_EQ(IoConfigNameToIndex(map, "", &index), KVAPI_OK);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(IoConfigNameToIndex(map, "iodir", &index), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(index, -1);

    char buffer[32];
    // TODREF_STEADYCLOCK has 18 characters, so 19 bytes are just enough with the terminating zero.
    // With 18 bytes the call refuses and leaves an empty string, not a cut-off name.
    EXPECT_EQ(IoConfigValueToName(map, 112, buffer, 19), KVAPI_OK);
    EXPECT_STREQ(buffer, "TODREF_STEADYCLOCK");
    EXPECT_EQ(IoConfigValueToName(map, 112, buffer, 18), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_STREQ(buffer, "");
    // The buffer is already empty after the refusal above, so it gets some text to prove that
    // index -1 really writes an empty string.
    std::strcpy(buffer, "x");
    EXPECT_EQ(IoConfigValueToName(map, -1, buffer, sizeof buffer), KVAPI_OK);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(IoConfigValueToName(map, 113, buffer, sizeof buffer), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(IoConfigValueToName(map, -2, buffer, sizeof buffer), KVAPI_E_INVALID_ARG);
}

// A triple passes only if the value belongs to the group and the sub-value belongs to that value.
// A name may be valid in one position and refused in another, as INPUT is under IODIR and under
// FAILSAFE.
TEST(IoConfigTableTest, CheckIoConfigAllowsOnlyTheTableTriples)
{
    const struct { const char* group; const char* value; const char* sub; bool ok; } cases[] = {
        {"IODIR", "INPUT", "INPUT", true},
        {"IODIR", "INPUT", "SHAREDANT", true},
        {"IODIR", "OUTPUT", "LOOPTHR", true},
        {"IODIR", "INTOUTPUT", "DBLBUF", true},
        {"IODIR", "MONITOR", "MONITOR", true},
        {"IODIR", "DISABLED", "", true},
        {"IODIR", "INPUT", "", false},          // a value with sub-modes needs one
        {"IODIR", "DISABLED", "INPUT", false},  // a value without sub-modes takes none
        {"IODIR", "INPUT", "LOOPTHR", false},
        {"IODIR", "ASI", "", false},            // a value of another group
        {"IOSTD", "HDSDI", "", false},
        {"IOSTD", "ASI", "", true},
        {"IOSTD", "HDSDI", "720P60", true},
        {"IOSTD", "HDSDI", "1080I50", true},
        {"IOSTD", "12GSDI", "1080P50", false},
        {"IOSTD", "12GSDI", "2160P60B", true},
        {"IOSTD", "SDI", "625I50", true},
        {"IOSTD", "SPISDI", "SPI525I59_94", true},
        {"IOSTD", "SDI", "SPI625I50", false},
        {"FAILSAFE", "TRUE", "", true},
        {"FAILSAFE", "FALSE", "", true},
        {"FAILSAFE", "TRUE", "TRUE", false},   // boolean groups take no sub-value
        {"FAILSAFE", "INPUT", "", false},
        {"INPUT", "INPUT", "INPUT", false},    // a value is no group
        {"TRUE", "TRUE", "", false},           // boolean, but lists no values
        {"SPIMODE", "SPISER10B", "", true},
        {"TODREFSEL", "TODREF_STEADYCLOCK", "", true},
        {"TSRATESEL", "LOCK2INP", "", true},
        {"RFCLKSEL", "SPICLKEXT", "", false},
        {"IOSTD", "2160P50", "", false},       // a sub-value is no value
    };
    const IoConfigNameMap& map = GetIoConfigNameMap();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.group) + "/" + c.value + "/" + c.sub);
        EXPECT_EQ(CheckIoConfig(map, Index(c.group), Index(c.value), Index(c.sub)),
                  c.ok ? KVAPI_OK : KVAPI_E_INVALID_ARG);
    }
    // Raw indexes that no name lookup could produce, tried in each position. As a sub-value -1
    // means none, but as a group or value it is refused, and -2 is refused even as a sub-value.
    for (const auto& [g, v, s] : {std::tuple{-1, 21, 21}, {113, 21, 21}, {0, 113, -1}, {0, 21, 113},
                                  {0, -1, -1}, {1, 40, -2}}) {
        EXPECT_EQ(CheckIoConfig(map, g, v, s), KVAPI_E_INVALID_ARG) << g << " " << v << " " << s;
    }
}

// The result is the union of what the group, the value and the sub-value need.
// IODIR/INPUT/SHAREDANT gives 53 for the value and 58 for the sub-value, while FAILSAFE/TRUE gives
// only 31, which comes from the group.
TEST(IoConfigTableTest, CapabilitiesAChoiceNeeds)
{
    const struct { const char* group; const char* value; const char* sub; KvCaps want; } cases[] = {
        {"IOSTD", "SDI", "625I50", CapsOf({100, 142})},
        {"IODIR", "INPUT", "SHAREDANT", CapsOf({53, 58})},
        {"FAILSAFE", "TRUE", "", CapsOf({31})},
        {"IODIR", "DISABLED", "", CapsOf({52})},
        {"TODREFSEL", "TODREF_INTERNAL", "", CapsOf({226})},
        {"RFCLKSEL", "RFCLKINT", "", CapsOf({189})},
        {"PWRMODE", "LOWPWR", "", CapsOf({148})},
    };
    const IoConfigNameMap& map = GetIoConfigNameMap();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.group) + "/" + c.value + "/" + c.sub);
        // Capability 7 is in none of the expected sets, so it shows up if the call adds to the
        // caller's set without clearing it first.
        KvCaps caps = CapsOf({7});
        EXPECT_EQ(GetIoConfigValueCaps(map, Index(c.group), Index(c.value), Index(c.sub), &caps), KVAPI_OK);
        EXPECT_EQ(caps, c.want);
    }
    // A bad index stops the walk with what the earlier parts added.
    KvCaps caps;
    EXPECT_EQ(GetIoConfigValueCaps(map, Index("FAILSAFE"), 113, -1, &caps), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(caps, CapsOf({31}));
    // The set still holds 31 from the call before. A group index of -2 fails before anything is
    // added, yet the set must come back empty.
    EXPECT_EQ(GetIoConfigValueCaps(map, -2, -1, -1, &caps), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(caps.IsEmpty());
}

TEST(IoConfigTableTest, EveryRowNeedsTheCapabilityOfItsName)
{
    const IoConfigNameMap& ioMap = GetIoConfigNameMap();
    const CapabilityNameMap& capMap = GetCapabilityNameMap();
    for (const auto& [i, name] : IoConfigNames()) {
        SCOPED_TRACE(name);
        KvCaps caps;
        // With -1 for group and sub-value those parts are skipped, so the set holds what row i
        // needs by itself.
        ASSERT_EQ(GetIoConfigValueCaps(ioMap, -1, i, -1, &caps), KVAPI_OK);
        const bool noCapability = i <= 9 || i == 18 || i == 19;
        if (noCapability) {
            EXPECT_TRUE(caps.IsEmpty());
            continue;
        }
        // Rebuilding a set from its first index and comparing the two proves that the row needs
        // exactly one capability.
        const int cap = caps.FirstIndex();
        EXPECT_EQ(caps, KvCaps::FromIndex(cap));
        char capName[40];
        ASSERT_EQ(GetCapabilityName(capMap, cap, capName, sizeof capName), KVAPI_OK);
        EXPECT_EQ(capName, "CAP_" + name);
    }
}

// For a group with listed values the set covers the values' own capabilities, not those of the
// sub-values: IODIR has 53 for INPUT but not 58 for SHAREDANT. A boolean group such as FAILSAFE
// gives its own capability. TRUE is accepted with an empty set, and a refusal also clears the set.
TEST(IoConfigTableTest, CapabilitiesThatMakeAGroupMeaningful)
{
    const struct { const char* group; KVAPI_RESULT result; KvCaps want; } cases[] = {
        {"IODIR", KVAPI_OK, CapsRange(52, 57)},
        {"IOSTD", KVAPI_OK, CapsRange(84, 102)},
        {"SPISTD", KVAPI_OK, CapsRange(219, 221)},
        {"FAILSAFE", KVAPI_OK, CapsOf({31})},
        {"SWS2APSK", KVAPI_OK, CapsOf({35})},
        {"TRUE", KVAPI_OK, KvCaps{}},
        {"INPUT", KVAPI_E_INVALID_ARG, KvCaps{}},
        {"720P60", KVAPI_E_INVALID_ARG, KvCaps{}},
    };
    const IoConfigNameMap& map = GetIoConfigNameMap();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        KvCaps caps = CapsOf({7});
        EXPECT_EQ(GetIoConfigGroupCaps(map, Index(c.group), &caps), c.result);
        EXPECT_EQ(caps, c.want);
    }
    KvCaps caps;
    EXPECT_EQ(GetIoConfigGroupCaps(map, 113, &caps), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(GetIoConfigGroupCaps(map, -1, &caps), KVAPI_E_INVALID_ARG);
}

// An answer of -1 has two meanings that only the result code separates: with KVAPI_OK the row
// needs no capability, with KVAPI_E_INVALID_ARG the code is out of range.
TEST(IoConfigTableTest, CapabilityIndexOfEveryCode)
{
    const IoConfigNameMap& ioMap = GetIoConfigNameMap();
    const CapabilityNameMap& capMap = GetCapabilityNameMap();
    int seen = 0;
    for (const auto& [i, name] : IoConfigNames()) {
        SCOPED_TRACE(name);
        const bool noCapability = i <= 9 || i == 18 || i == 19;
        const int want = noCapability ? -1 : capMap.Find(name);
        // Without this check a -1 from Find would match a -1 from the table, and a name unknown to
        // the capability map would pass as a row that needs nothing.
        if (!noCapability) {
            EXPECT_NE(want, -1);
        }
        int got = -2;
        ASSERT_EQ(ioMap.GetIoConfigCapabilityIndex(i, &got), KVAPI_OK);
        EXPECT_EQ(got, want);
        ++seen;
    }
    EXPECT_EQ(seen, IoConfigCount);

    const struct
    {
        int code;
        KVAPI_RESULT result;
        int capability;
    } cases[] = {{0, KVAPI_OK, -1},   {10, KVAPI_OK, 28},  {34, KVAPI_OK, 87},
                 {112, KVAPI_OK, 227}, {-1, KVAPI_E_INVALID_ARG, -1},
                 {113, KVAPI_E_INVALID_ARG, -1}, {INT32_MIN, KVAPI_E_INVALID_ARG, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        int got = 5;
        EXPECT_EQ(ioMap.GetIoConfigCapabilityIndex(c.code, &got), c.result);
        EXPECT_EQ(got, c.capability);
    }
    EXPECT_EQ(ioMap.GetIoConfigCapabilityIndex(0, nullptr), KVAPI_E_INVALID_ARG);
}
