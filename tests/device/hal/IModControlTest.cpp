#include "Device/Hal/IModControl.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace Kvapi;

// Overrides nothing: every call reaches the shared default.
class BareModControl : public IModControl
{
};

// Output targets filled with marks; a default must leave every one as it was.
struct Outputs
{
    int i1 = 0x5A5A;
    int i2 = -77;
    int64_t w = 0x1234567890LL;
    bool b1 = true;
    bool b2 = false;
    double d = -3.25;
    KvFraction f{7, 3};
    IndexedValue items[2] = {{11, 12}, {13, 14}};
    int values[4] = {21, 22, 23, 24};
    KvTableEntry* table = nullptr;
    int written = 99;

    bool Unchanged() const
    {
        return i1 == 0x5A5A && i2 == -77 && w == 0x1234567890LL && b1 && !b2 && d == -3.25 &&
               f == KvFraction(7, 3) && items[0].m_Index == 11 &&
               items[0].m_Value == 12 && items[1].m_Index == 13 && items[1].m_Value == 14 &&
               values[0] == 21 && values[3] == 24 && table == nullptr && written == 99;
    }
};

TEST(IModControlTest, EveryDefaultAnswersNotSupportedAndLeavesItsOutputs)
{
    const KvFraction rate(9000000);
    const RawLevelSettings raw{0x10000, 3, {1, 2, 3}};
    const uint8_t data[4] = {1, 2, 3, 4};
    using Call = std::function<KVAPI_RESULT(IModControl&, Outputs&)>;
    const struct
    {
        int slot;
        Call call;
    } slots[] = {
        {0, [](IModControl& m, Outputs&) { return m.Init(); }},
        {1, [](IModControl& m, Outputs&) { return m.ClearFlags(-1); }},
        {2, [](IModControl& m, Outputs& o) { return m.GetTransferSize(o.i1); }},
        {3, [](IModControl& m, Outputs& o) { return m.Reserved3(o.i1); }},
        {4, [](IModControl& m, Outputs& o) { return m.GetFirCoefs(o.items, 2); }},
        {5, [](IModControl& m, Outputs& o) { return m.GetIqPacking(o.i1); }},
        {6, [](IModControl& m, Outputs& o) { return m.GetUnpackTable(o.values, 2); }},
        {7, [](IModControl& m, Outputs& o) { return m.GetIqMute(o.b1, o.b2); }},
        {8, [](IModControl& m, Outputs& o) { return m.GetRfFrequency(o.d); }},
        {9, [](IModControl& m, Outputs& o) { return m.GetSampleRate(o.f); }},
        {10, [](IModControl& m, Outputs& o) { return m.GetNoise(o.i1, o.d); }},
        {11, [](IModControl& m, Outputs& o) { return m.GetOutputFlag(o.b1); }},
        {12,
         [](IModControl& m, Outputs& o) {
             return m.GetTable(0, 0, "MOD_TABLE", o.table, o.i1, o.i2);
         }},
        {13, [](IModControl& m, Outputs& o) { return m.GetTxControl(o.i1); }},
        {14, [](IModControl& m, Outputs& o) { return m.GetFifoLoad(o.i1); }},
        {15, [](IModControl& m, Outputs& o) { return m.GetFifoSize(o.i1); }},
        {16, [](IModControl& m, Outputs& o) { return m.GetMaxFifoSize(o.i1); }},
        {17, [](IModControl& m, Outputs& o) { return m.GetFlags(o.i1, o.i2); }},
        {18, [](IModControl& m, Outputs&) { return m.Reserved18(); }},
        {19, [](IModControl& m, Outputs&) { return m.Reserved19(1); }},
        {21, [&](IModControl& m, Outputs&) { return m.SetRawLevelSettings(5, &raw); }},
        {22, [](IModControl& m, Outputs& o) { return m.SetFirCoefs(o.items, 2); }},
        {23, [](IModControl& m, Outputs&) { return m.SetIqPacking(13); }},
        {24, [](IModControl& m, Outputs& o) { return m.SetUnpackTable(o.items, 2); }},
        {25, [](IModControl& m, Outputs&) { return m.SetIqMute(true, true); }},
        {26, [](IModControl& m, Outputs&) { return m.SetOutputLevel(0, -10, 0, 474); }},
        {27, [](IModControl& m, Outputs&) { return m.SetRfFrequency(474e6); }},
        {28, [](IModControl& m, Outputs&) { return m.SetTestMode(0, 0); }},
        {29, [&](IModControl& m, Outputs&) { return m.SetSampleRate(&rate); }},
        {30, [](IModControl& m, Outputs&) { return m.SetNoise(1, 20, 0); }},
        {31, [](IModControl& m, Outputs&) { return m.SetOutputFlag(true); }},
        {32, [](IModControl& m, Outputs& o) { return m.SetSfnDelayOverride(100, o.w); }},
        {33, [](IModControl& m, Outputs&) { return m.SetTxControl(3, -1); }},
        {34, [](IModControl& m, Outputs&) { return m.SetFifoSize(1 << 20); }},
        {35, [](IModControl& m, Outputs&) { return m.SetTxMode(0, 0); }},
        {36, [](IModControl& m, Outputs&) { return m.SetSfnTimeOffset(4); }},
        {37, [](IModControl& m, Outputs&) { return m.ApplySfnDelay(2); }},
        {38, [](IModControl& m, Outputs&) { return m.SetSfnMode(5); }},
        {39, [&](IModControl& m, Outputs& o) { return m.GetSfnMinDelay(&rate, o.i1); }},
        {40, [](IModControl& m, Outputs& o) { return m.Reserved40(o.i1); }},
        {41, [&](IModControl& m, Outputs&) { return m.SetSfnParams(5, &rate, 1000); }},
        {42, [](IModControl& m, Outputs&) { return m.ClearSfnFlags(~0u); }},
        {43, [](IModControl& m, Outputs& o) { return m.GetSfnStatus(o.i1, o.i2); }},
        {44, [](IModControl& m, Outputs&) { return m.Reserved44(); }},
        {45, [](IModControl& m, Outputs&) { return m.Reset(0); }},
        {46, [&](IModControl& m, Outputs& o) { return m.Write(data, 4, &o.written); }},
    };
    BareModControl bare;
    for (const auto& s : slots) {
        SCOPED_TRACE(s.slot);
        Outputs out;
        EXPECT_EQ(s.call(bare, out), KVAPI_E_NOT_SUPPORTED);
        EXPECT_TRUE(out.Unchanged());
    }
    EXPECT_TRUE(bare.IsOutputOn());
}

} // namespace
