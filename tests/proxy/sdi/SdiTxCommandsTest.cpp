/*
 * Checks the SDI transmit proxies command by command against fixed wire data. Each row of a table
 * names a call, the result it must return and the request it must send, and where the device
 * answers, the reply's size in bytes and its words. The lambdas also check the decoded outputs.
 * They share the output variables of their test by reference, so a row may start from what an
 * earlier one left, and some rows depend on that order. Arguments refused with KVAPI_E_INVALID_ARG
 * are paired with an empty request.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "support/CommandGolden.h"
#include "Proxy/Sdi/KvProxyS12GTO3G.h"
#include "Proxy/Sdi/KvProxySDIMUX12G.h"
#include "Proxy/Sdi/KvProxySDITXF.h"
#include "Proxy/Sdi/KvProxySDITXP.h"
#include "Proxy/Sdi/KvProxySDITXPHY.h"
#include "Proxy/Sdi/KvProxySDIXCFG.h"

using namespace Kvapi;

namespace {

using SdiTxCommandsTest = CommandGoldenTest;

} // namespace

// ModeRows at the end adds the operational mode rows for commands 1 and 3, the two numbers between
// 0 and 6 that the rows written out here do not use.
TEST_F(SdiTxCommandsTest, Framer)
{
    using P = KvProxySDITXF;
    P p = Make<P>();
    int32_t a = 0, b = 0;
    uint32_t w0 = 0, w1 = 0;
    bool flagA = true, flagB = false;
    SecNsTime time;
    // The two rate code rows mark the upper limit: a reply of 4 is accepted, while 5 is reported
    // as KVAPI_E_DEV_DRIVER, an error of the answer and not of the caller.
    int rate = -1;
    Check<P>(std::vector<Golden>{
        {"params 0",
         [&] {
             const auto r = p.GetParams0(&a, &b);
             EXPECT_EQ(a, -1);
             EXPECT_EQ(b, 2);
             return r;
         },
         KVAPI_OK, Req<P>(0), 8, Wire().I32(-1).I32(2)},
        {"params 0, the first only",
         [&] {
             // The second output may be omitted. The reply is still 8 bytes long, and its second
             // word, 10, is dropped.
             const auto r = p.GetParams0(&a);
             EXPECT_EQ(a, 9);
             return r;
         },
         KVAPI_OK, Req<P>(0), 8, Wire().I32(9).I32(10)},
        {"set params 2", [&] { return p.SetParams2(1, -2); }, KVAPI_OK, Req<P>(2).I32(1).I32(-2)},
        {"set params 2, the second 0", [&] { return p.SetParams2(7); }, KVAPI_OK, Req<P>(2).I32(7).I32(0)},
        {"status with its time",
         [&] {
             // The order on the wire differs from the order of the arguments: both flag words come
             // before the time. Word 0 makes flagA false, word 2 makes flagB true, and 5 s with
             // 250000000 ns gives 5 * 1000000000 + 250000000 = 5250000000 ns, which no longer fits
             // in 32 bits.
             const auto r = p.GetStatus(3, &w0, &w1, &flagA, &time, &flagB);
             EXPECT_EQ(w0, 0x1234FFFFu);
             EXPECT_EQ(w1, 9u);
             EXPECT_FALSE(flagA);
             EXPECT_TRUE(flagB);
             EXPECT_EQ(time.ToNs(), 5250000000u);
             return r;
         },
         KVAPI_OK, Req<P>(4).I32(3), 24, Wire().U32(0x1234FFFF).U32(9).U32(0).U32(2).U32(5).U32(250000000)},
        {"status without time",
         [&] {
             // Without the last two outputs the request and the 24-byte reply keep their form.
             // Only the first three words are looked at here.
             const auto r = p.GetStatus(0, &w0, &w1, &flagA);
             EXPECT_EQ(w0, 1u);
             EXPECT_TRUE(flagA);
             return r;
         },
         KVAPI_OK, Req<P>(4).I32(0), 24, Wire().U32(1).U32(0).U32(1).U32(0).U32(0).U32(0)},
        {"status with a nanosecond count of a whole second",
         [&] {
             // Clears the 1 left by the row before, so that the 7 in this reply would show if it
             // were written. A nanosecond part of 1000000000 is out of range and fails the whole
             // answer, and time must still hold the 5250000000 ns read two rows earlier, not 6 s
             // or 7 s.
             w0 = 0;
             const auto r = p.GetStatus(0, &w0, &w1, &flagA, &time, &flagB);
             EXPECT_EQ(w0, 0u);
             EXPECT_EQ(time.ToNs(), 5250000000u);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(4).I32(0), 24, Wire().U32(7).U32(0).U32(0).U32(0).U32(6).U32(1000000000)},
        {"rate code", [&] { return p.GetRateCode(&rate); }, KVAPI_OK, Req<P>(5), 4, Wire().U32(4)},
        {"rate code 5", [&] { return p.GetRateCode(&rate); }, KVAPI_E_DEV_DRIVER, Req<P>(5), 4, Wire().U32(5)},
        {"param 6",
         [&] {
             const auto r = p.GetParam6(&a);
             EXPECT_EQ(a, -6);
             return r;
         },
         KVAPI_OK, Req<P>(6), 4, Wire().I32(-6)},
    } + ModeRows(p, 1, 3));
}

// This block has two states, 0 and 2, so its mode rows are written out and not taken from
// ModeRows. Mode 1 is refused in both directions: as KVAPI_E_DEV_DRIVER when the device reports
// it, and as KVAPI_E_INVALID_ARG when the caller asks for it.
TEST_F(SdiTxCommandsTest, ProtocolStage)
{
    using P = KvProxySDITXP;
    P p = Make<P>();
    std::array<bool, 3> flags{};
    int value = -1;
    bool flag = false;
    Check<P>(std::vector<Golden>{
        {"flags: any nonzero word",
         [&] {
             // A flag word counts as true when it is not zero, so 0, 1 and 0xFFFFFFFF decode to
             // false, true and true.
             const auto r = p.GetFlags(&flags);
             EXPECT_EQ(flags, (std::array<bool, 3>{false, true, true}));
             return r;
         },
         KVAPI_OK, Req<P>(1), 12, Wire().U32(0).U32(1).U32(0xFFFFFFFF)},
        {"rate code", [&] { return p.GetRateCode(&value); }, KVAPI_OK, Req<P>(2), 4, Wire().U32(3)},
        {"run",
         [&] {
             const auto r = p.GetOperationalMode(&value);
             EXPECT_EQ(value, 2);
             return r;
         },
         KVAPI_OK, Req<P>(3), 4, Wire().U32(2)},
        {"standby from a two-state block", [&] { return p.GetOperationalMode(&value); }, KVAPI_E_DEV_DRIVER,
         Req<P>(3), 4, Wire().U32(1)},
        {"set idle", [&] { return p.SetOperationalMode(0); }, KVAPI_OK, Req<P>(6).I32(0)},
        {"set standby", [&] { return p.SetOperationalMode(1); }, KVAPI_E_INVALID_ARG, Wire()},
        {"configuration",
         [&] {
             // Rate 4 is the highest one accepted, and flag word 3 reads as true because it is not
             // zero.
             const auto r = p.GetConfig(&value, &flag);
             EXPECT_EQ(value, 4);
             EXPECT_TRUE(flag);
             return r;
         },
         KVAPI_OK, Req<P>(4), 8, Wire().U32(4).U32(3)},
        {"configuration with rate 5 writes nothing",
         [&] {
             // The row before left 4 in value. Resetting it to -1 makes a write of the refused
             // rate 5 visible.
             value = -1;
             const auto r = p.GetConfig(&value, &flag);
             EXPECT_EQ(value, -1);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(4), 8, Wire().U32(5).U32(0)},
        {"set flags as bytes", [&] { return p.SetFlags(1, 0, 0x100); }, KVAPI_OK, Req<P>(5).U32(1).U32(0).U32(0)},
        {"set rate and flag", [&] { return p.SetConfig(2, 0x1FF); }, KVAPI_OK, Req<P>(5).I32(2).U32(0xFF)},
        {"set rate 5", [&] { return p.SetConfig(5, 0); }, KVAPI_E_INVALID_ARG, Wire()},
    });
}

// Replies and arguments are held to different rules from command to command, so neighbouring rows
// that look alike must not be merged. ModeRows covers commands 0 and 4, the numbers up to 13 that
// have no row of their own.
TEST_F(SdiTxCommandsTest, PhysicalLayer)
{
    using P = KvProxySDITXPHY;
    P p = Make<P>();
    int value = -1;
    int32_t param = 0;
    bool flag = false;
    Check<P>(std::vector<Golden>{
        {"configuration",
         [&] {
             const auto r = p.GetConfig(&value, &flag);
             EXPECT_EQ(value, 1);
             EXPECT_FALSE(flag);
             return r;
         },
         KVAPI_OK, Req<P>(1), 8, Wire().U32(1).U32(0)},
        {"configuration with rate 5 writes neither output",
         [&] {
             // Both outputs are set to something other than the reply's 5 and 1. A proxy that
             // stored the flag before it checked the rate would turn flag true and fail here.
             value = -1;
             flag = false;
             const auto r = p.GetConfig(&value, &flag);
             EXPECT_EQ(value, -1);
             EXPECT_FALSE(flag);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(1), 8, Wire().U32(5).U32(1)},
        {"flag 2 of 2",
         [&] {
             // Flag is false from the row before, so true must come from the reply. Word 2 is
             // accepted here as nonzero, while GetFlag3 in the next row gets the same word and
             // must reject it.
             const auto r = p.GetFlag2(&flag);
             EXPECT_TRUE(flag);
             return r;
         },
         KVAPI_OK, Req<P>(2), 4, Wire().U32(2)},
        {"flag 3 of 2", [&] { return p.GetFlag3(&value); }, KVAPI_E_DEV_DRIVER, Req<P>(3), 4, Wire().U32(2)},
        {"set configuration: the flag as a byte", [&] { return p.SetConfig(3, 0x1FF); }, KVAPI_OK,
         Req<P>(5).I32(3).U32(0xFF)},
        {"set rate 5", [&] { return p.SetConfig(5, 0); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set flag 6", [&] { return p.SetFlag6(1); }, KVAPI_OK, Req<P>(6).I32(1)},
        {"set flag 6 to 2", [&] { return p.SetFlag6(2); }, KVAPI_E_INVALID_ARG, Wire()},
        {"command 7", [&] { return p.Command7(); }, KVAPI_OK, Req<P>(7)},
        {"flag 8 of 0",
         [&] {
             // Set to true first, because the expected answer is false and an untouched output
             // would otherwise pass.
             flag = true;
             const auto r = p.GetFlag8(&flag);
             EXPECT_FALSE(flag);
             return r;
         },
         KVAPI_OK, Req<P>(8), 4, Wire().U32(0)},
        {"flag 9",
         [&] {
             // This flag is returned through an int, so the check is for the value 1 itself and
             // not just for a nonzero one.
             const auto r = p.GetFlag9(&value);
             EXPECT_EQ(value, 1);
             return r;
         },
         KVAPI_OK, Req<P>(9), 4, Wire().U32(1)},
        {"set params 10", [&] { return p.SetParams10(2, -1, 5); }, KVAPI_OK, Req<P>(10).I32(2).I32(-1).I32(5)},
        {"set params 10 in mode 3", [&] { return p.SetParams10(3, 0, 0); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set params 10 in mode -1", [&] { return p.SetParams10(-1, 0, 0); }, KVAPI_E_INVALID_ARG, Wire()},
        {"rate code", [&] { return p.GetRateCode(&value); }, KVAPI_OK, Req<P>(11), 4, Wire().U32(0)},
        {"param 12",
         [&] {
             // The reply word is read as signed, so negative values come through. The first
             // argument of SetParams10 above is limited instead: 2 goes out, while 3 and -1 are
             // refused.
             const auto r = p.GetParam12(&param);
             EXPECT_EQ(param, -12);
             return r;
         },
         KVAPI_OK, Req<P>(12), 4, Wire().I32(-12)},
        {"set control", [&] { return p.SetControl(-7); }, KVAPI_OK, Req<P>(13).I32(-7)},
    } + ModeRows(p, 0, 4));
}

TEST_F(SdiTxCommandsTest, MultiplexerAndConverter)
{
    // The multiplexer is checked for its mode alone, on commands 0 and 2, the same pair that
    // ModeRows gets for the converter below.
    CheckModeOnly<KvProxySDIMUX12G>(0, 2);
    using P = KvProxyS12GTO3G;
    P p = Make<P>();
    bool flag = false;
    Check<P>(std::vector<Golden>{
        {"flag 1 of 1",
         [&] {
             // Only the word 1 is shown to mean true for this flag. The next row answers 2 and
             // expects false, unlike GetFlag2 of KvProxySDITXPHY, where 2 is true.
             const auto r = p.GetFlag1(&flag);
             EXPECT_TRUE(flag);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().U32(1)},
        {"flag 1 of 2 is false",
         [&] {
             // Flag is still true from the row before, so false can only come from decoding the 2.
             const auto r = p.GetFlag1(&flag);
             EXPECT_FALSE(flag);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().U32(2)},
        {"set flag 3 as a byte", [&] { return p.SetFlag3(0x102); }, KVAPI_OK, Req<P>(3).U32(2)},
    } + ModeRows(p, 0, 2));
}

TEST_F(SdiTxCommandsTest, PortConfiguration)
{
    using P = KvProxySDIXCFG;
    P p = Make<P>();
    // Starts with one entry, so the row with an empty table also proves that GetConfigTable clears
    // what the caller's vector held.
    std::vector<KvSdiXCfgEntry> entries{{1, 1, 1}};
    // Builds a reply of fixed size: the count and ten slots of three words, 31 words or 124 bytes.
    // The count is separate from the slots given, so a row can announce 11 entries in a reply that
    // has room for ten.
    auto table = [](uint32_t count, std::vector<std::array<uint32_t, 3>> slots) {
        Wire w = Wire().U32(count);
        // Fills up to ten slots with zeros. Without it the reply would be shorter than the 124
        // bytes the rows declare.
        slots.resize(10);
        for (const auto& s : slots)
            w.U32(s[0]).U32(s[1]).U32(s[2]);
        return w;
    };
    // Makes the call for a row. The expected entries are captured by value, since the parameter is
    // gone once read returns, while p and entries live until the end of the test.
    auto read = [&](std::vector<KvSdiXCfgEntry> want) {
        return [&p, &entries, want] {
            const auto r = p.GetConfigTable(&entries);
            // Compared whatever the result is, so the failing rows also fix what is left in the
            // vector.
            EXPECT_EQ(entries, want);
            return r;
        };
    };
    const Wire request = Req<P>(0).U32(10);
    // The middle word of a slot is translated: 1 becomes 0, 3 becomes 2 and 0 becomes 3. The
    // counts 11 and 0x80000000 are refused and leave no entries, although the row before them left
    // three. In the table with the unknown code 4, the first slot is kept as {1, 3, 2}, and the
    // third is dropped although its code is valid.
    Check<P>(std::vector<Golden>{
        {"no entries", read({}), KVAPI_OK, request, 124, table(0, {})},
        {"codes mapped", read({{5, 0, -1}, {6, 2, 7}, {8, 3, 9}}), KVAPI_OK, request, 124,
         table(3, {{5, 1, 0xFFFFFFFF}, {6, 3, 7}, {8, 0, 9}})},
        {"more entries than the table", read({}), KVAPI_E_OUTBUF_TOO_SMALL, request, 124, table(11, {})},
        {"a negative count", read({}), KVAPI_E_OUTBUF_TOO_SMALL, request, 124, table(0x80000000u, {})},
        {"an unknown code keeps the entries before it", read({{1, 3, 2}}), KVAPI_E_DEV_DRIVER, request, 124,
         table(3, {{1, 0, 2}, {3, 4, 5}, {6, 1, 7}})},
        {"set", [&] { return p.SetConfig(1, -5); }, KVAPI_OK, Req<P>(1).I32(1).I32(-5)},
        {"set selector 2", [&] { return p.SetConfig(2, 0); }, KVAPI_E_INVALID_ARG, Wire()},
    });
}
