/*
 * Checks how the shared proxy helpers treat modes, listed codes, lists and flag words, through a
 * small proxy defined here. A table of cases goes to Check, each with a name, a call, the expected
 * result and the expected request, and where a reply matters its size and bytes. A bad value from
 * the caller gives KVAPI_E_INVALID_ARG and an empty expected request, while an unacceptable value
 * in a reply gives KVAPI_E_DEV_DRIVER. The flag helpers are plain functions and need no fixture.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/CommandGolden.h"

using namespace Kvapi;

namespace {

// A two-state block (no standby) with an enumerated reading of its own, as the receive
// blocks have them.
class TwoStateProxy : public KvProxyBase<KvProxyType::ASIRX>
{
public:
    using KvProxyBase::KvProxyBase;
    KVAPI_RESULT GetMode(int* mode) { return GetOpMode(IoctlCode, 0, KvOpModes::TwoState, mode); }
    KVAPI_RESULT SetMode(int mode) { return SetOpMode(IoctlCode, 7, KvOpModes::TwoState, mode); }
    // The list has a gap at 1, so a plain range check from 0 to 3 would not be enough to pass the
    // cases below.
    KVAPI_RESULT GetPolarity(int* code) { return GetOneOf(IoctlCode, 2, {0, 2, 3}, code); }
    KVAPI_RESULT SetPolarity(int code) { return SetOneOf(IoctlCode, 9, {0, 2, 3}, code); }
    KVAPI_RESULT ReadMany(int count, std::vector<int32_t>* values) { return ReadList(IoctlCode, 3, count, values); }
};

class FbConventionsTest : public CommandGoldenTest
{
};

} // namespace

TEST_F(FbConventionsTest, TwoStateBlocksHaveNoStandby)
{
    using P = TwoStateProxy;
    P p = Make<P>();
    int value = -1;
    // Starts with two elements so that the refused list read can be seen to empty it.
    std::vector<int32_t> values{1, 2};
    Check<P>({
        {"run",
         [&] {
             const auto r = p.GetMode(&value);
             EXPECT_EQ(value, 2);
             return r;
         },
         KVAPI_OK, Req<P>(0), 4, Wire().U32(2)},
        {"standby from the driver", [&] { return p.GetMode(&value); }, KVAPI_E_DEV_DRIVER, Req<P>(0), 4, Wire().U32(1)},
        {"set standby", [&] { return p.SetMode(1); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set run", [&] { return p.SetMode(2); }, KVAPI_OK, Req<P>(7).I32(2)},
        {"a listed code",
         [&] {
             const auto r = p.GetPolarity(&value);
             EXPECT_EQ(value, 3);
             return r;
         },
         KVAPI_OK, Req<P>(2), 4, Wire().U32(3)},
        {"a code between listed ones", [&] { return p.GetPolarity(&value); }, KVAPI_E_DEV_DRIVER, Req<P>(2), 4,
         Wire().U32(1)},
        {"a word beyond every int", [&] { return p.GetPolarity(&value); }, KVAPI_E_DEV_DRIVER, Req<P>(2), 4,
         Wire().U32(0x80000002u)},
        {"set an unlisted code", [&] { return p.SetPolarity(1); }, KVAPI_E_INVALID_ARG, Wire()},
        {"a list longer than a request can carry",
         [&] {
             const auto r = p.ReadMany(KvFbMaxListCount + 1, &values);
             EXPECT_TRUE(values.empty());
             return r;
         },
         KVAPI_E_INVALID_ARG, Wire()},
    });
}

TEST(FbConventionsFlagsTest, ReadingsOfReplyWords)
{
    const struct
    {
        uint32_t word;
        bool isOne;
        bool nonZero;
        int flags01;
        uint32_t swapped;
    } cases[] = {
        {0, false, false, 0, 0}, {1, true, true, 1, 2}, {2, false, true, 2, 1},
        {3, false, true, 3, 3},  {6, false, true, 2, 1}, {0xFFFFFFFF, false, true, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // The whole word is compared with 1, so 3 is not "one" although its lowest bit is set.
        EXPECT_EQ(KvFbFlagIsOne(c.word), c.isOne);
        EXPECT_EQ(KvFbFlagNonZero(c.word), c.nonZero);
        // Only the two lowest bits count: 6 is binary 110, which gives 2 here and 1 once those
        // bits are swapped.
        EXPECT_EQ(KvFbFlags01(c.word), c.flags01);
        EXPECT_EQ(KvFbSwapBits01(c.word), c.swapped);
    }
}
