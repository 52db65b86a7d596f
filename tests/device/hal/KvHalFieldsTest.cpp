// The register-field defaults of the HAL base, driven through a family that has nothing
// but the register primitives.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "TestHal.h"

using Kvapi::KvHal;
using B = TestHal::RegBlock;

namespace {

constexpr uint32_t kBackground = 0x5A5A5A5A;

std::unique_ptr<TestHal> NewHal()
{
    auto hal = std::make_unique<TestHal>();
    hal->m_HasGpsRegs = true;
    return hal;
}

template <class T>
std::function<KVAPI_RESULT(KvHal&, int)> Set(KVAPI_RESULT (KvHal::*op)(T))
{
    return [op](KvHal& h, int v) { return (h.*op)(static_cast<T>(v)); };
}

template <class T>
std::function<KVAPI_RESULT(KvHal&, int*)> Get(KVAPI_RESULT (KvHal::*op)(T*))
{
    return [op](KvHal& h, int* v) {
        T out = static_cast<T>(*v);  // so that an untouched output shows
        const KVAPI_RESULT r = (h.*op)(&out);
        *v = static_cast<int>(out);
        return r;
    };
}

struct Round
{
    int m_Arg;        ///< what the setter is given
    uint32_t m_Bits;  ///< the field's bits in the word, in place
    int m_Read;       ///< what the getter answers for those bits
};

struct FieldCase
{
    const char* m_Name;
    B m_Block;
    int m_Offset;
    uint32_t m_Mask;
    std::function<KVAPI_RESULT(KvHal&, int)> m_Set;
    std::function<KVAPI_RESULT(KvHal&, int*)> m_Get;
    std::vector<Round> m_Rounds;
    std::vector<int> m_BadArgs = {};
    std::vector<uint32_t> m_BadFields = {};
    KVAPI_RESULT m_Refusal = KVAPI_E_INTERNAL;
};

const std::vector<FieldCase>& FieldCases()
{
    static const std::vector<FieldCase> cases = {
        {"ModReg48", B::Mod, 48, ~0u, Set(&KvHal::SetModReg48), Get(&KvHal::GetModReg48),
         {{0x12345678, 0x12345678, 0x12345678}}},
        {"ModCtrlA", B::Mod, 40, 0xF00, Set(&KvHal::SetModCtrlA), Get(&KvHal::GetModCtrlA),
         {{0, 0, 0}, {7, 0x700, 7}, {12, 0xC00, 12}}, {13, -1}, {0xD00, 0xF00}},
        {"RfFlag0", B::Rf, 48, 0x3, Set(&KvHal::SetRfFlag0), Get(&KvHal::GetRfFlag0),
         {{0, 0, 0}, {1, 1, 1}}, {2, -1}, {2, 3}},
        {"RfFlag2", B::Rf, 48, 0x4, Set(&KvHal::SetRfFlag2), Get(&KvHal::GetRfFlag2),
         {{0, 0, 0}, {1, 4, 1}}, {2}},
        {"SetRfFlag5", B::Rf, 48, 0x20, [](KvHal& h, int) { return h.SetRfFlag5(); }, nullptr,
         {{0, 0x20, 0}}},
        {"GetRfFlag5", B::Rf, 48, 0x20, nullptr, Get(&KvHal::GetRfFlag5), {{0, 0, 0}, {0, 0x20, 1}}},
        {"ModFlag17", B::Mod, 16, 1u << 17, Set(&KvHal::SetModFlag17), Get(&KvHal::GetModFlag17),
         {{0, 0, 0}, {1, 1u << 17, 1}, {5, 1u << 17, 1}}},
        {"ModCtrlB", B::Mod, 40, 0xE00, Set(&KvHal::SetModCtrlB), Get(&KvHal::GetModCtrlB),
         {{0, 0, 0}, {1, 0x200, 1}}, {2, -1}, {0x400, 0x600, 0xE00}},
        {"ModCtrlC", B::Mod, 40, 0xF, Set(&KvHal::SetModCtrlC), Get(&KvHal::GetModCtrlC),
         {{0, 0, 0}, {2, 1, 2}, {3, 2, 3}, {4, 3, 4}, {7, 4, 7}, {8, 5, 8}}, {1, 5, 6, 9},
         {6, 15}},
        // Argument bit 0 is a, bit 1 is b; any non-zero byte sets.
        {"ModReg40Flags", B::Mod, 40, 3u << 26,
         [](KvHal& h, int v) { return h.SetModReg40Flags(v & 1 ? 7 : 0, v & 2 ? 9 : 0); },
         nullptr, {{0, 0, 0}, {1, 1u << 26, 0}, {2, 1u << 27, 0}, {3, 3u << 26, 0}}},
        {"ModReg52", B::Mod, 52, ~0u, Set(&KvHal::SetModReg52), Get(&KvHal::GetModReg52),
         {{0x0BADF00D, 0x0BADF00D, 0x0BADF00D}}},
        {"ModReg40Byte2", B::Mod, 40, 0xFF0000, Set(&KvHal::SetModReg40Byte2),
         Get(&KvHal::GetModReg40Byte2), {{0, 0, 0}, {0xAB, 0xAB0000, 0xAB}}},
        {"RfField60", B::Rf, 60, 0x3FF000, Set(&KvHal::SetRfField60), Get(&KvHal::GetRfField60),
         {{5, 0x5000, 5}, {0x3FF, 0x3FF000, 0x3FF}}},
        {"ModReg44Lo", B::Mod, 44, 0xF, Set(&KvHal::SetModReg44Lo), Get(&KvHal::GetModReg44Lo),
         {{7, 7, 7}, {-1, 0xF, -1}, {-8, 8, -8}, {0x13, 3, 3}}},
        {"ModReg32Bit0", B::Mod, 32, 1, Set(&KvHal::SetModReg32Bit0),
         Get(&KvHal::GetModReg32Bit0), {{0, 0, 0}, {1, 1, 1}, {9, 1, 1}}},
        {"ModReg84Lo", B::Mod, 84, 0x1F, Set(&KvHal::SetModReg84Lo), Get(&KvHal::GetModReg84Lo),
         {{4, 4, 4}, {0x1F, 0x1F, 0x1F}}},
        {"ModReg40Nibble3", B::Mod, 40, 0xF000, Set(&KvHal::SetModReg40Nibble3),
         Get(&KvHal::GetModReg40Nibble3),
         {{5, 0, 5}, {6, 0x1000, 6}, {7, 0x2000, 7}, {8, 0x3000, 8}, {2, 0x4000, 2}},
         {0, 1, 3, 4, 9}, {0x5000, 0xF000}},
        {"RfField60Mid", B::Rf, 60, 0x3F000, Set(&KvHal::SetRfField60Mid),
         Get(&KvHal::GetRfField60Mid), {{0x3F, 0x3F000, 0x3F}, {1, 0x1000, 1}}},
        {"ModReg40Bit25", B::Mod, 40, 1u << 25, Set(&KvHal::SetModReg40Bit25), nullptr,
         {{0, 0, 0}, {1, 1u << 25, 0}, {7, 1u << 25, 0}}},
        {"ModReg40Top", B::Mod, 40, 0xF0000000, Set(&KvHal::SetModReg40Top),
         Get(&KvHal::GetModReg40Top), {{0, 0, 0}, {5, 0x50000000, 5}}, {6, -1},
         {0x60000000, 0xF0000000}},
        {"ModReg96", B::Mod, 96, 0xFFFFF0, Set(&KvHal::SetModReg96), Get(&KvHal::GetModReg96),
         {{1, 0x10, 1}, {0xFFFFF, 0xFFFFF0, 0xFFFFF}}},
        {"ModReg96Bit0", B::Mod, 96, 1, Set(&KvHal::SetModReg96Bit0),
         Get(&KvHal::GetModReg96Bit0), {{0, 0, 0}, {3, 1, 1}}},
        {"ModRegX78", B::Mod, 120, ~0u, nullptr, Get(&KvHal::GetModRegX78),
         {{0, 0x12345678, 0x12345678}}},
        {"AntPower", B::Rx, 4, 1u << 6, Set(&KvHal::SetAntPower), nullptr,
         {{1, 1u << 6, 0}, {0, 0, 0}, {2, 0, 0}}},
        {"AntPowerReg", B::Rx, 28, 1u << 8, Set(&KvHal::SetAntPowerReg), nullptr,
         {{1, 1u << 8, 0}, {2, 0, 0}}},
        {"RxControl", B::Rx, 4, 1u << 5, Set(&KvHal::SetRxControl), Get(&KvHal::GetRxControl),
         {{0, 0, 0}, {1, 0x20, 1}}, {2, -1}},
        {"RxPolarity", B::Rx, 4, 0xC, Set(&KvHal::RxPolarityControl), nullptr,
         {{0, 0, 0}, {2, 0x8, 0}, {3, 0xC, 0}}, {1, 4, -1}, {}, KVAPI_E_INVALID_MODE},
        {"RxReg4Bit25", B::Rx, 4, 1u << 25, Set(&KvHal::SetRxReg4Bit25), nullptr,
         {{0, 0, 0}, {3, 1u << 25, 0}}},
        {"RxFifoLoad", B::Rx, 24, ~0u, nullptr, Get(&KvHal::GetRxFifoLoad),
         {{0, 0x4000, 0x4000}}},
        {"TxControl", B::Tx, 4, 0x60, Set(&KvHal::SetTxControl), Get(&KvHal::GetTxControl),
         {{1, 0, 1}, {2, 0x20, 2}, {3, 0x60, 3}}, {0, 4}},
        {"TxControlNullIdle", B::Tx, 4, 0x60, nullptr, Get(&KvHal::GetTxControl),
         {{0, 0x40, 1}}},
        {"TxFifoLoad", B::Tx, 24, ~0u, nullptr, Get(&KvHal::GetTxFifoLoad),
         {{0, 0x8000, 0x8000}}},
        {"TxMaxFifoSize", B::Tx, 20, ~0u, Set(&KvHal::SetTxFifoSize),
         Get(&KvHal::GetTxMaxFifoSize), {{0x400000, 0x400000, 0x400000}}},
        {"TxReg", B::Tx, 12, ~0u, Set(&KvHal::SetTxRegDefault), Get(&KvHal::GetTxReg),
         {{0x1234, 0x1234, 0x1234}}},
        {"TxPolarity", B::Tx, 4, 1u << 24, Set(&KvHal::SetTxPolarity), nullptr,
         {{1, 1u << 24, 0}, {0, 0, 0}, {3, 0, 0}}},
        {"GpsSyncStatus", B::Gps, 4, 0x2, nullptr, Get(&KvHal::GetGpsSyncStatus),
         {{0, 0, 0}, {0, 0x2, 2}}},
        {"ClearGpsErrors", B::Gps, 4, 0xF0, [](KvHal& h, int) { return h.ClearGpsErrors(); },
         nullptr, {{0, 0xF0, 0}}},
        {"GpsErrors", B::Gps, 4, 0xF0, nullptr, Get(&KvHal::GetGpsErrors), {{0, 0xA0, 0xA}}},
        {"GpsPpsStatus", B::Gps, 4, 0x1, nullptr, Get(&KvHal::GetGpsPpsStatus),
         {{0, 0, 0}, {0, 1, 1}}},
        {"GpsMode", B::Gps, 0, 0x3, Set(&KvHal::SetGpsMode), Get(&KvHal::GetGpsMode),
         {{0, 0, 0}, {2, 2, 2}, {3, 3, 3}}, {4, -1}},
        {"GpsCounter", B::Gps, 8, ~0u, nullptr, Get(&KvHal::GetGpsCounter),
         {{0, 0x00C0FFEE, 0x00C0FFEE}}},
    };
    return cases;
}

} // namespace

TEST(KvHalFieldsTest, WritesAndReadsEachFieldAndKeepsItsNeighbours)
{
    for (const FieldCase& c : FieldCases()) {
        for (const Round& round : c.m_Rounds) {
            SCOPED_TRACE(testing::Message() << c.m_Name << " arg " << round.m_Arg);
            const uint32_t expected = (kBackground & ~c.m_Mask) | round.m_Bits;
            if (c.m_Set) {
                auto hal = NewHal();
                hal->Word(c.m_Block, c.m_Offset) = kBackground;
                EXPECT_EQ(c.m_Set(*hal, round.m_Arg), KVAPI_OK);
                EXPECT_EQ(hal->Word(c.m_Block, c.m_Offset), expected);
            }
            if (c.m_Get) {
                auto hal = NewHal();
                hal->Word(c.m_Block, c.m_Offset) = expected;
                int value = -12345;
                EXPECT_EQ(c.m_Get(*hal, &value), KVAPI_OK);
                EXPECT_EQ(value, round.m_Read);
                EXPECT_EQ(hal->Word(c.m_Block, c.m_Offset), expected) << "a read wrote";
            }
        }
    }
}

TEST(KvHalFieldsTest, RefusesValuesOutsideTheFieldsMapBeforeAnyAccess)
{
    for (const FieldCase& c : FieldCases()) {
        for (const int arg : c.m_BadArgs) {
            SCOPED_TRACE(testing::Message() << c.m_Name << " arg " << arg);
            auto hal = NewHal();
            hal->Word(c.m_Block, c.m_Offset) = kBackground;
            EXPECT_EQ(c.m_Set(*hal, arg), c.m_Refusal);
            EXPECT_TRUE(hal->m_Log.empty());
        }
        for (const uint32_t bits : c.m_BadFields) {
            SCOPED_TRACE(testing::Message() << c.m_Name << " field " << std::hex << bits);
            auto hal = NewHal();
            hal->Word(c.m_Block, c.m_Offset) = (kBackground & ~c.m_Mask) | bits;
            int value = -12345;
            EXPECT_EQ(c.m_Get(*hal, &value), KVAPI_E_INTERNAL);
            EXPECT_EQ(value, -12345);
        }
    }
}

TEST(KvHalFieldsTest, ModulationTypeFollowsTheCardsTypeNumberBothWays)
{
    using Reads = std::map<uint32_t, int>;
    using Writes = std::map<int, uint32_t>;
    const Writes common = {{0, 0}, {1, 1},  {3, 3},  {4, 4},   {5, 5},   {6, 6},  {7, 7},
                           {8, 8}, {10, 8}, {9, 9},  {11, 9},  {12, 10}, {13, 14}, {14, 15},
                           {16, 15}};
    const struct
    {
        std::vector<int> m_Types;
        int m_Offset;
        int m_Shift;
        uint32_t m_Max;
        Reads m_Reads;
        Writes m_Writes;
    } groups[] = {
        {{934, 5238}, 40, 4, 15, {{0, 0}, {8, 10}, {9, 11}, {10, 12}, {14, 13}, {15, 14}}, common},
        {{5394}, 44, 16, 63,
         {{0, 0}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 10}, {10, 11}, {11, 12},
          {12, 13}, {13, 14}},
         {{0, 0}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {10, 9}, {11, 10}, {12, 11},
          {13, 12}, {14, 13}, {15, 13}, {16, 13}, {17, 13}}},
        {{-1, 900, 5300},
         40,
         4,
         15,
         {{0, 0}, {1, 1}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}, {14, 13}, {15, 14}},
         common},
    };
    for (const auto& g : groups) {
        const uint32_t mask = g.m_Max << g.m_Shift;
        for (const int type : g.m_Types) {
            for (uint32_t code = 0; code <= g.m_Max; ++code) {
                SCOPED_TRACE(testing::Message() << "type " << type << " register " << code);
                auto hal = NewHal();
                hal->m_TypeNumber = type;
                hal->Word(B::Mod, g.m_Offset) = (kBackground & ~mask) | code << g.m_Shift;
                int value = -99;
                const auto it = g.m_Reads.find(code);
                if (it == g.m_Reads.end()) {
                    EXPECT_EQ(hal->GetModType(&value), KVAPI_E_INTERNAL);
                } else {
                    EXPECT_EQ(hal->GetModType(&value), KVAPI_OK);
                    EXPECT_EQ(value, it->second);
                }
            }
            for (int arg = -2; arg <= 20; ++arg) {
                SCOPED_TRACE(testing::Message() << "type " << type << " argument " << arg);
                auto hal = NewHal();
                hal->m_TypeNumber = type;
                hal->Word(B::Mod, g.m_Offset) = kBackground;
                const auto it = g.m_Writes.find(arg);
                if (it == g.m_Writes.end()) {
                    EXPECT_EQ(hal->SetModType(arg), KVAPI_E_INTERNAL);
                    EXPECT_TRUE(hal->m_Log.empty());
                } else {
                    EXPECT_EQ(hal->SetModType(arg), KVAPI_OK);
                    EXPECT_EQ(hal->Word(B::Mod, g.m_Offset),
                              (kBackground & ~mask) | it->second << g.m_Shift);
                }
            }
        }
    }
}

TEST(KvHalFieldsTest, ReceiveModeReadsTheFormatCodeAndItsFlags)
{
    const struct
    {
        uint32_t m_Word;
        bool m_Timestamp64;
        KVAPI_RESULT m_Result;
        int m_Mode;
    } cases[] = {
        {0x00, false, KVAPI_OK, 17},
        {0x01, false, KVAPI_OK, 18},
        {0x02, false, KVAPI_OK, 19},
        {0x03, false, KVAPI_OK, 20},
        {0x10, false, KVAPI_E_INVALID_MODE, 0},
        {0x11, false, KVAPI_OK, 24},
        {0x12, false, KVAPI_E_INVALID_MODE, 0},
        {0x13, false, KVAPI_OK, 25},
        {0x80, false, KVAPI_OK, 17 | 0x1000000},
        {0x100, false, KVAPI_OK, 17},
        {0x101, true, KVAPI_OK, 18 | 0x2000000},
        {0x183, true, KVAPI_OK, 20},  // raw mode carries no flags
        {0x193, true, KVAPI_OK, 25 | 0x3000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.m_Word << " ts64 " << c.m_Timestamp64);
        auto hal = NewHal();
        hal->m_Timestamp64 = c.m_Timestamp64;
        hal->Word(B::Rx, 4) = c.m_Word | 0xFFF0000;
        int mode = -1;
        EXPECT_EQ(hal->GetRxMode(&mode), c.m_Result);
        if (c.m_Result == KVAPI_OK) {
            EXPECT_EQ(mode, c.m_Mode);
        }
    }
}

TEST(KvHalFieldsTest, ReceiveModeWritesTheFormatCodeAndItsFlags)
{
    constexpr uint32_t kModeBits = 0x13 | 0x180;
    const struct
    {
        int m_Mode;
        uint32_t m_Bits;
    } cases[] = {
        {17, 0x00}, {18, 0x01}, {19, 0x02}, {20, 0x03}, {21, 0x10}, {24, 0x11},
        {25, 0x13}, {17 | 0x1000000, 0x80}, {18 | 0x2000000, 0x101}, {0x20 | 19, 0x02},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::hex << c.m_Mode);
        auto hal = NewHal();
        hal->Word(B::Rx, 4) = kBackground | kModeBits;
        EXPECT_EQ(hal->SetRxMode(c.m_Mode), KVAPI_OK);
        EXPECT_EQ(hal->Word(B::Rx, 4), (kBackground & ~kModeBits) | c.m_Bits);
    }
    for (const int mode : {0, 16, 22, 23, 26, 31}) {
        SCOPED_TRACE(mode);
        auto hal = NewHal();
        EXPECT_EQ(hal->SetRxMode(mode), KVAPI_E_INVALID_MODE);
        EXPECT_TRUE(hal->m_Log.empty());
    }

    // Mode 21 has a code of its own that no mode reads back.
    auto hal = NewHal();
    EXPECT_EQ(hal->SetRxMode(21), KVAPI_OK);
    int mode = -1;
    EXPECT_EQ(hal->GetRxMode(&mode), KVAPI_E_INVALID_MODE);
}

TEST(KvHalFieldsTest, TransmitModeBothWays)
{
    const struct
    {
        uint32_t m_Word;
        bool m_TxOnTime;
        KVAPI_RESULT m_Result;
        int m_Mode;
        int m_Stuffing;
    } reads[] = {
        {0x0, false, KVAPI_OK, 17, 0},
        {0x1, false, KVAPI_OK, 19, 0},
        {0x2, false, KVAPI_OK, 20, 0},
        {0x3, false, KVAPI_OK, 23, 0},
        {0x8, false, KVAPI_OK, 18, 0},
        {0x9, false, KVAPI_OK, 24, 0},
        {0xA, false, KVAPI_OK, 21, 0},
        {0xB, false, KVAPI_E_INVALID_MODE, 0, 0},
        {0x4 | 0x10, false, KVAPI_OK, 17 | 0x20, 1},
        {1u << 28, false, KVAPI_OK, 17, 0},
        {1u << 28, true, KVAPI_OK, 17 | 0x40, 0},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(testing::Message() << std::hex << c.m_Word << " on-time " << c.m_TxOnTime);
        auto hal = NewHal();
        hal->m_TxOnTime = c.m_TxOnTime;
        hal->Word(B::Tx, 4) = c.m_Word;
        int mode = -1;
        int stuffing = -1;
        EXPECT_EQ(hal->GetTxMode(&mode, &stuffing), c.m_Result);
        if (c.m_Result == KVAPI_OK) {
            EXPECT_EQ(mode, c.m_Mode);
            EXPECT_EQ(stuffing, c.m_Stuffing);
        }
    }

    constexpr uint32_t kModeBits = 0x1F | 1u << 28;
    const struct
    {
        int m_Mode;
        int m_Stuffing;
        bool m_TxOnTime;
        uint32_t m_Bits;
    } writes[] = {
        {17, 0, false, 0x0},  {18, 0, false, 0x8},          {19, 0, false, 0x1},
        {20, 0, false, 0x2},  {21, 0, false, 0xA},          {23, 0, false, 0x3},
        {24, 0, false, 0x9},  {17 | 0x20, 0, false, 0x4},   {17, 5, false, 0x10},
        {17 | 0x40, 0, false, 0}, {17 | 0x40, 0, true, 1u << 28},
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(testing::Message() << "mode " << std::hex << c.m_Mode);
        auto hal = NewHal();
        hal->m_TxOnTime = c.m_TxOnTime;
        hal->Word(B::Tx, 4) = kBackground | kModeBits;
        EXPECT_EQ(hal->SetTxMode(c.m_Mode, c.m_Stuffing), KVAPI_OK);
        EXPECT_EQ(hal->Word(B::Tx, 4), (kBackground & ~kModeBits) | c.m_Bits);
    }
    for (const int mode : {0, 22, 25, 31}) {
        SCOPED_TRACE(mode);
        auto hal = NewHal();
        EXPECT_EQ(hal->SetTxMode(mode, 0), KVAPI_E_INVALID_MODE);
        EXPECT_TRUE(hal->m_Log.empty());
    }
}

TEST(KvHalFieldsTest, ReceiveFormatFlagsBothWays)
{
    const struct
    {
        uint32_t m_Word;
        bool m_SdiTime;
        bool m_Timestamp64;
        int m_Flags;
    } reads[] = {
        {0x00, false, false, 0x1100},
        {0x01, false, false, 0x1200},
        {0x02, false, false, 0},
        {0x10, false, false, 0},
        {1u << 25, false, false, 0x1100 | 0x4000},
        {1u << 26, false, false, 0x1100 | 0x2000},
        {0x80, false, false, 0x1100},
        {0x80, true, false, 0x1100 | 0x1000000},
        {0x100, true, false, 0x1100},
        {0x100, true, true, 0x1100 | 0x2000000},
        {0x100, false, true, 0x1100},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(testing::Message() << std::hex << c.m_Word << " sdi " << c.m_SdiTime
                                        << " ts64 " << c.m_Timestamp64);
        auto hal = NewHal();
        hal->m_SdiTime = c.m_SdiTime;
        hal->m_Timestamp64 = c.m_Timestamp64;
        hal->Word(B::Rx, 4) = c.m_Word;
        int flags = -1;
        EXPECT_EQ(hal->GetRxReg4(&flags), KVAPI_OK);
        EXPECT_EQ(flags, c.m_Flags);
    }

    constexpr uint32_t kFlagBits = 0x13 | 0x180 | 3u << 25;
    const struct
    {
        int m_Flags;
        uint32_t m_Bits;
    } writes[] = {
        {0x1100, 0}, {0x1200, 1}, {0x1300, 0}, {0x4000, 1u << 25}, {0x2000, 1u << 26},
        {0x1000000, 0x80}, {0x2000000, 0x100},
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(testing::Message() << "flags " << std::hex << c.m_Flags);
        auto hal = NewHal();
        hal->Word(B::Rx, 4) = kBackground | kFlagBits;
        EXPECT_EQ(hal->SetRxReg4Flag(c.m_Flags), KVAPI_OK);
        EXPECT_EQ(hal->Word(B::Rx, 4), (kBackground & ~kFlagBits) | c.m_Bits);
    }
}

TEST(KvHalFieldsTest, TransmitFormatFlagsBothWays)
{
    const struct
    {
        uint32_t m_Word;
        int m_Flags;
        int m_Stuffing;
    } reads[] = {
        {0x0, 0x1100, 0},          {0x1, 0x1200, 0},          {0x2, 0, 0},
        {0x8, 0, 0},               {0x10, 0x1100, 1},         {1u << 26, 0x1100 | 0x4000, 0},
        {1u << 30, 0x1100 | 0x2000, 0},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(testing::Message() << std::hex << c.m_Word);
        auto hal = NewHal();
        hal->Word(B::Tx, 4) = c.m_Word;
        int flags = -1;
        int stuffing = -1;
        EXPECT_EQ(hal->GetTxReg4Bit30(&flags, &stuffing), KVAPI_OK);
        EXPECT_EQ(flags, c.m_Flags);
        EXPECT_EQ(stuffing, c.m_Stuffing);
    }

    constexpr uint32_t kFlagBits = 0x1B | 1u << 26 | 1u << 30;
    const struct
    {
        int m_Flags;
        int m_Stuffing;
        uint32_t m_Bits;
    } writes[] = {
        {0x1100, 0, 0}, {0x1200, 0, 1}, {0x1100, 3, 0x10}, {0x4000, 0, 1u << 26},
        {0x2000, 0, 1u << 30},
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(testing::Message() << "flags " << std::hex << c.m_Flags);
        auto hal = NewHal();
        hal->Word(B::Tx, 4) = kBackground | kFlagBits;
        EXPECT_EQ(hal->SetTxReg4Flags(c.m_Flags, c.m_Stuffing), KVAPI_OK);
        EXPECT_EQ(hal->Word(B::Tx, 4), (kBackground & ~kFlagBits) | c.m_Bits);
    }
}

TEST(KvHalFieldsTest, IdleIsWrittenAsNullPacketsOnlyWithTheTxNullFlag)
{
    for (const bool txNull : {false, true}) {
        SCOPED_TRACE(txNull);
        auto hal = NewHal();
        hal->m_TxNull = txNull;
        hal->Word(B::Tx, 4) = 0x60;
        EXPECT_EQ(hal->SetTxControl(1), KVAPI_OK);
        EXPECT_EQ(hal->Word(B::Tx, 4), txNull ? 0x40u : 0u);
        int control = 0;
        EXPECT_EQ(hal->GetTxControl(&control), KVAPI_OK);
        EXPECT_EQ(control, 1);
    }
}

TEST(KvHalFieldsTest, LedStatesSetControlAndColourBits)
{
    // Bits relative to the control bit: C, then A, then B.
    const struct
    {
        int m_State;
        uint32_t m_Before;
        uint32_t m_After;
    } cases[] = {
        {5, 0b111, 0b110}, {5, 0b000, 0b000}, {1, 0b000, 0b011}, {1, 0b110, 0b011},
        {3, 0b000, 0b111}, {2, 0b010, 0b101}, {4, 0b110, 0b001}, {0, 0b111, 0b001},
        {7, 0b111, 0b001},
    };
    const struct
    {
        const char* m_Name;
        B m_Block;
        int m_Offset;
        int m_ControlBit;
        KVAPI_RESULT (KvHal::*m_Op)(int);
    } leds[] = {
        {"LedControl", B::General, 0, 24, &KvHal::LedControl},
        {"RxLedControl", B::Rx, 4, 19, &KvHal::RxLedControl},
        {"SetTxLed", B::Tx, 4, 19, &KvHal::SetTxLed},
    };
    for (const auto& led : leds) {
        const uint32_t mask = 7u << led.m_ControlBit;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << led.m_Name << " state " << c.m_State);
            auto hal = NewHal();
            hal->Word(led.m_Block, led.m_Offset) =
                (kBackground & ~mask) | c.m_Before << led.m_ControlBit;
            EXPECT_EQ(((*hal).*led.m_Op)(c.m_State), KVAPI_OK);
            EXPECT_EQ(hal->Word(led.m_Block, led.m_Offset),
                      (kBackground & ~mask) | c.m_After << led.m_ControlBit);
        }
    }
}

TEST(KvHalFieldsTest, FifoSizeComesFromTheSizeCodeAndIsReadOnce)
{
    constexpr int kMiB = 1 << 20;
    const struct
    {
        uint32_t m_Code;
        int m_Bytes;
    } codes[] = {{0, 8 * kMiB},   {1, 16 * kMiB}, {2, 32 * kMiB}, {3, 64 * kMiB},
                 {4, 128 * kMiB}, {5, 8 * kMiB},  {9, 8 * kMiB},  {15, 8 * kMiB}};
    const struct
    {
        const char* m_Name;
        B m_Block;
        KVAPI_RESULT (KvHal::*m_Op)(int*);
    } fifos[] = {{"rx", B::Rx, &KvHal::GetRxMaxFifoSize}, {"tx", B::Tx, &KvHal::GetTxFifoSize}};
    for (const auto& fifo : fifos) {
        for (const auto& c : codes) {
            SCOPED_TRACE(testing::Message() << fifo.m_Name << " code " << c.m_Code);
            auto hal = NewHal();
            hal->Word(fifo.m_Block, 8) = (kBackground & ~0xF0u) | c.m_Code << 4;
            int bytes = 0;
            EXPECT_EQ(((*hal).*fifo.m_Op)(&bytes), KVAPI_OK);
            EXPECT_EQ(bytes, c.m_Bytes);
            // The size is kept for the HAL's life, whatever the register says later.
            hal->Word(fifo.m_Block, 8) = 2u << 4;
            bytes = 0;
            EXPECT_EQ(((*hal).*fifo.m_Op)(&bytes), KVAPI_OK);
            EXPECT_EQ(bytes, c.m_Bytes);
            EXPECT_EQ(hal->m_Log.size(), 1u);
        }
    }
}

TEST(KvHalFieldsTest, ModulatorCountersClearAndReport)
{
    const struct
    {
        int m_Flags;
        std::vector<int> m_Nibbles;  // shifts of the nibbles written, in order
    } clears[] = {
        {0x01, {4}}, {0x02, {8}}, {0x40, {12}}, {0x80, {16}}, {0xC3, {4, 8, 12, 16}},
        {0x3C, {}},
    };
    for (const auto& c : clears) {
        SCOPED_TRACE(testing::Message() << "flags " << std::hex << c.m_Flags);
        auto hal = NewHal();
        EXPECT_EQ(hal->ClearModCounters(c.m_Flags), KVAPI_OK);
        ASSERT_EQ(hal->m_Log.size(), c.m_Nibbles.size());
        uint32_t expected = 0;
        for (size_t i = 0; i < c.m_Nibbles.size(); ++i) {
            EXPECT_EQ(hal->m_Log[i].m_Mask, 0xFu << c.m_Nibbles[i]);
            expected |= 0xFu << c.m_Nibbles[i];
        }
        EXPECT_EQ(hal->Word(B::Mod, 100), expected);
    }

    const struct
    {
        uint32_t m_Word;
        int m_Status;
        int m_Flags;
    } reports[] = {
        {0x0, 0, 0}, {0x1, 1, 0}, {0x10, 0, 0x01}, {0x200, 0, 0x02}, {0x3000, 0, 0x40},
        {0x80000, 0, 0x80}, {0xFFFF1, 1, 0xC3}, {0xFFF00000, 0, 0},
    };
    for (const auto& c : reports) {
        SCOPED_TRACE(testing::Message() << std::hex << c.m_Word);
        auto hal = NewHal();
        hal->Word(B::Mod, 100) = c.m_Word;
        int status = -1;
        int flags = -1;
        EXPECT_EQ(hal->GetModCounterFlags(&status, &flags), KVAPI_OK);
        EXPECT_EQ(status, c.m_Status);
        EXPECT_EQ(flags, c.m_Flags);
    }
}

TEST(KvHalFieldsTest, ReceiveStatusBitsAndLoadWrittenOnFailure)
{
    auto hal = NewHal();
    hal->Word(B::Rx, 8) = kBackground | 5u << 15;
    hal->Word(B::Rx, 8) &= ~(1u << 16);
    int a = -1, b = -1, c = -1;
    EXPECT_EQ(hal->GetRxStatus(&a, &b, &c), KVAPI_OK);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 1);

    // The loads are written whatever the read answers.
    for (auto op : {&KvHal::GetRxFifoLoad, &KvHal::GetTxFifoLoad}) {
        auto failing = NewHal();
        failing->m_FailAt = 1;
        int bytes = -5;
        EXPECT_EQ(((*failing).*op)(&bytes), KVAPI_E_DEV_DRIVER);
        EXPECT_EQ(bytes, 0);
    }
}

TEST(KvHalFieldsTest, ALackingBlockAnswersForItsOwnFieldsOnly)
{
    auto hal = NewHal();
    hal->m_Missing = {B::Mod};
    int value = -1;
    EXPECT_EQ(hal->GetModCtrlA(&value), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(hal->SetModType(3), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(hal->SetModReg40Flags(1, 1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(hal->SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(hal->Word(B::Rx, 4), 0x20u);
}

TEST(KvHalFieldsTest, GpsDefaultsNeedTheGpsBlock)
{
    TestHal hal;  // no GPS register block
    int value = 0;
    uint32_t word = 0;
    uint32_t high = 0;
    EXPECT_EQ(hal.GetGpsSyncStatus(&value), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(hal.ClearGpsErrors(), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(hal.GetGpsErrors(&value), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(hal.GetGpsPpsStatus(&value), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(hal.GetGpsMode(&value), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(hal.SetGpsMode(1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(hal.GetGpsCounter(&word), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(hal.GetGpsTime(&word, &high), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(hal.m_Log.empty());
}

// A primitive's own success code becomes KVAPI_OK, except where an operation hands back its
// write's (or read's) result as it is.
TEST(KvHalFieldsTest, SuccessOfAPrimitiveIsNormalisedUnlessPassedOnAsIs)
{
    int v = 0;
    int w = 0;
    uint32_t u = 0;
    const struct
    {
        const char* m_Name;
        std::function<KVAPI_RESULT(KvHal&)> m_Op;
        KVAPI_RESULT m_Result;
    } cases[] = {
        {"SetModCtrlA", [](KvHal& h) { return h.SetModCtrlA(3); }, KVAPI_OK},
        {"GetModCtrlA", [&](KvHal& h) { return h.GetModCtrlA(&v); }, KVAPI_OK},
        {"SetModReg48", [](KvHal& h) { return h.SetModReg48(1); }, KVAPI_OK},
        {"LedControl", [](KvHal& h) { return h.LedControl(1); }, KVAPI_OK},
        {"SetRxReg4Flag", [](KvHal& h) { return h.SetRxReg4Flag(0x1200); }, KVAPI_OK},
        {"GetRxMode", [&](KvHal& h) { return h.GetRxMode(&v); }, KVAPI_OK},
        {"SetModReg40Flags", [](KvHal& h) { return h.SetModReg40Flags(1, 0); }, KVAPI_OK},
        {"SetTxControl", [](KvHal& h) { return h.SetTxControl(2); }, KVAPI_OK_PENDING},
        {"SetRxMode", [](KvHal& h) { return h.SetRxMode(18); }, KVAPI_OK_PENDING},
        {"RxPolarityControl", [](KvHal& h) { return h.RxPolarityControl(2); }, KVAPI_OK_PENDING},
        {"SetTxMode", [](KvHal& h) { return h.SetTxMode(19, 0); }, KVAPI_OK_PENDING},
        {"GetTxReg", [&](KvHal& h) { return h.GetTxReg(&u); }, KVAPI_OK_PENDING},
        {"SetTxRegDefault", [](KvHal& h) { return h.SetTxRegDefault(7); }, KVAPI_OK_PENDING},
        {"GetRxFifoLoad", [&](KvHal& h) { return h.GetRxFifoLoad(&w); }, KVAPI_OK_PENDING},
        {"GetTxFifoLoad", [&](KvHal& h) { return h.GetTxFifoLoad(&w); }, KVAPI_OK_PENDING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Name);
        auto hal = NewHal();
        hal->m_Success = KVAPI_OK_PENDING;
        EXPECT_EQ(c.m_Op(*hal), c.m_Result);
        EXPECT_FALSE(hal->m_Log.empty());
    }
}

// Every default built of several accesses stops at the first failing one and returns its
// result; the accesses already made stay made.
TEST(KvHalFieldsTest, FailingPrimitiveStopsTheOperationWithItsResult)
{
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int a = 0, b = 0, c = 0;
    uint32_t lo = 0, hi = 0;
    uint8_t byte = 0;
    const auto rfReady = [](TestHal& h) {
        h.m_BeforeRead = [&h](B block, int offset) {
            if (block == B::Rf && offset == 52)
                h.Word(B::Rf, 52) |= 1u << 18;
        };
        h.Word(B::Rf, 80) = 1;
    };
    const auto loopback = [](TestHal& h) {
        h.Word(B::Tx, 28) = 1u << 8;
        h.m_TxLoopbackWordMode = 1;
    };
    const auto none = [](TestHal&) {};
    const struct
    {
        const char* m_Name;
        std::function<void(TestHal&)> m_Prepare;
        std::function<KVAPI_RESULT(KvHal&)> m_Op;
        size_t m_Accesses;
    } cases[] = {
        {"SetModReg40Flags", none, [](KvHal& h) { return h.SetModReg40Flags(1, 1); }, 2},
        {"SetRxReg4Flag", none, [](KvHal& h) { return h.SetRxReg4Flag(0x1200); }, 2},
        {"SetTxReg4Flags", none, [](KvHal& h) { return h.SetTxReg4Flags(0x1200, 1); }, 2},
        {"SetRxMode", none, [](KvHal& h) { return h.SetRxMode(18); }, 2},
        {"SetTxMode", none, [](KvHal& h) { return h.SetTxMode(19, 1); }, 2},
        {"SetRxReg4Bit25", none, [](KvHal& h) { return h.SetRxReg4Bit25(1); }, 2},
        {"LedControl", none, [](KvHal& h) { return h.LedControl(3); }, 2},
        {"RxLedControl", none, [](KvHal& h) { return h.RxLedControl(1); }, 2},
        {"SetTxLed", none, [](KvHal& h) { return h.SetTxLed(2); }, 2},
        {"ClearModCounters", none, [](KvHal& h) { return h.ClearModCounters(0xC3); }, 4},
        {"GetModCounterFlags", none, [&](KvHal& h) { return h.GetModCounterFlags(&a, &b); }, 1},
        {"GetRxStatus", none, [&](KvHal& h) { return h.GetRxStatus(&a, &b, &c); }, 1},
        {"GetModType", none, [&](KvHal& h) { return h.GetModType(&a); }, 1},
        {"SetModType", none, [](KvHal& h) { return h.SetModType(3); }, 1},
        {"GetRxMaxFifoSize", none, [&](KvHal& h) { return h.GetRxMaxFifoSize(&a); }, 1},
        {"RfChipRead", rfReady, [&](KvHal& h) { return h.RfChipRead(5, &byte); }, 4},
        {"RfChipWrite", rfReady, [](KvHal& h) { return h.RfChipWrite(5, 9); }, 2},
        {"RfChipReset", rfReady, [](KvHal& h) { return h.RfChipReset(); }, 2},
        {"RfChipWriteBurst", rfReady,
         [&](KvHal& h) { return h.RfChipWriteBurst(0, 2, bytes); }, 3},
        {"GetGpsTime", none, [&](KvHal& h) { return h.GetGpsTime(&lo, &hi); }, 3},
        {"TxLoopbackRead", loopback, [&](KvHal& h) { return h.TxLoopbackRead(bytes, 8); }, 3},
    };
    for (const auto& op : cases) {
        SCOPED_TRACE(op.m_Name);
        auto hal = NewHal();
        op.m_Prepare(*hal);
        ASSERT_EQ(op.m_Op(*hal), KVAPI_OK);
        ASSERT_EQ(hal->m_Log.size(), op.m_Accesses);
        for (size_t k = 1; k <= op.m_Accesses; ++k) {
            SCOPED_TRACE(testing::Message() << "failing access " << k);
            auto failing = NewHal();
            op.m_Prepare(*failing);
            failing->m_FailAt = int(k);
            failing->m_Failure = KVAPI_E_DEV_DRIVER;
            EXPECT_EQ(op.m_Op(*failing), KVAPI_E_DEV_DRIVER);
            EXPECT_EQ(failing->m_Log.size(), k);
        }
    }
}
