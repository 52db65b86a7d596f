/*
 * Pins the result codes and their names, which applications depend on, by looking up samples and
 * then scanning the whole range. Codes below 4096 are successes, those from 4096 up are failures,
 * and a number without a name gets one fixed text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "KvapiResult.h"

TEST(KvapiResultTest, EveryCodeHasItsNameAndValue)
{
    // Values and names as applications see them; a sample across every block.
    const struct { KVAPI_RESULT code; const char* name; } cases[] = {
        {0, "KVAPI_OK"},
        {1, "KVAPI_OK_FAILSAFE"},
        {5, "KVAPI_OK_OBSOLETE_FW"},
        {4096, "KVAPI_E_ATTACHED"},
        {4105, "KVAPI_E_INVALID_BUF"},
        {4107, "KVAPI_E_INVALID_FLAGS"},
        {4119, "KVAPI_E_NOT_SUPPORTED"},
        {4140, "KVAPI_E_INVALID_ARG"},
        {4157, "KVAPI_E_TIMEOUT"},
        {4226, "KVAPI_E_CANCELLED"},
        {4315, "KVAPI_E_INVALID_ENC_TYPE"},
        {4317, "KVAPI_E_NO_ENCODER"},
        {4340, "KVAPI_E_INVALID_FECTYPE"},
        {4342, "KVAPI_E_INVALID_VERSION"},
        {4378, "KVAPI_E_ALREADY_EXCL_ACCESS"},
        {4380, "KVAPI_E_CPU_NO_AVX2"},
        {4381, "KVAPI_E_INVALID_MIMO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(KvapiResultName(c.code), c.name);
    }
    EXPECT_EQ(KVAPI_E_NOT_SUPPORTED, 4119u);
    EXPECT_EQ(KVAPI_E_INVALID_MIMO, 0x111Du);
}

TEST(KvapiResultTest, ValuesWithoutNameAreUnknown)
{
    // Covers the ends of both blocks and the four gaps in the failures: 4106, 4316, 4341 and 4379.
    for (KVAPI_RESULT code : {6u, 4095u, 4106u, 4316u, 4341u, 4379u, 4382u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(KvapiResultName(code), "??? UNKNOWN KVAPI_RESULT ???");
    }
}

TEST(KvapiResultTest, NamesAreUniqueAndCoverTheTable)
{
    // 6 successes and 282 failures between 4096 and 4381 (four gaps).
    int named = 0;
    std::set<std::string> names;
    // Runs past the last code, 4381, so a code added behind it changes the count. The failures
    // span 286 numbers, less four gaps makes 282, plus 6 successes gives 288.
    for (KVAPI_RESULT code = 0; code < 5000; code++) {
        const std::string name = KvapiResultName(code);
        if (name == "??? UNKNOWN KVAPI_RESULT ???")
            continue;
        named++;
        EXPECT_TRUE(names.insert(name).second) << name;
        // rfind from position 0 tests for a prefix.
        EXPECT_EQ(name.rfind(code < 4096 ? "KVAPI_OK" : "KVAPI_E_", 0), 0u) << name;
    }
    EXPECT_EQ(named, 288);
}

TEST(KvapiResultTest, SuccessIsBelow4096)
{
    EXPECT_TRUE(KvapiSucceeded(KVAPI_OK_TAINTED_FW));
    // This value has no name but is still a success, because the range decides.
    EXPECT_TRUE(KvapiSucceeded(4095));
    EXPECT_TRUE(KvapiFailed(KVAPI_E_ATTACHED));
}
