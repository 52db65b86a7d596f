// The card HAL's modulator fields: what each operation leaves in the MOD block and the
// general block's clock switch, the refusals that come before any write, and the reads.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Xp/Base/XpFunctions.h"
#include "sim/SimHostDescription.h"
#include "support/KvaCardFixture.h"

namespace {

using Kvapi::KvaHal;
using namespace KvaTest;

// Words the modulator operations touch, as window offsets.
constexpr uint32_t kGen48 = 48;
constexpr uint32_t kMod32 = kMod + 32;
constexpr uint32_t kMod64 = kMod + 64;
constexpr uint32_t kMod84 = kMod + 84;
constexpr uint32_t kMod104 = kMod + 104;
constexpr uint32_t kMod108 = kMod + 108;
constexpr uint32_t kMod112 = kMod + 112;
constexpr uint32_t kMod116 = kMod + 116;
// These eight words are both seeded before and compared after each operation, so a stray write to
// one of them shows up. A new operation that touches another word needs that word here, or its
// effect goes unchecked.
constexpr uint32_t kTracked[] = {kGen48,  kMod32,  kMod64,  kMod84,
                                 kMod104, kMod108, kMod112, kMod116};

// The list is a function-local static because the hook is a plain function with no fixture pointer
// to record into. It outlives a test, so Attach empties it before an operation is measured.
std::vector<unsigned>& ModSleeps()
{
    static std::vector<unsigned> sleeps;
    return sleeps;
}

void RecordModSleep(unsigned ms)
{
    ModSleeps().push_back(ms);
}

class KvaHalModTest : public KvaCardTest
{
protected:
    // Puts back the hook that Attach replaced, so a later test does not record into this list. If
    // Attach did not get that far, m_previousSleep is still null and null is installed. The body
    // runs before m_hal is destroyed.
    ~KvaHalModTest() override { Kvapi::XpSetSleepHook(m_previousSleep); }

    // The type number must be in the card's information before AttachDevice, since the operations
    // choose by it. A failed assertion here leaves Attach but not the calling test.
    void Attach(int typeNumber)
    {
        m_card.SetInfo32(16, typeNumber);
        ASSERT_EQ(m_hal.AttachDevice(0, 0, 0), KVAPI_OK);
        // The hook goes in after the attach, so delays during attaching are not recorded. Calling
        // Attach twice without restoring the hook would save RecordModSleep itself as the previous
        // one.
        m_previousSleep = Kvapi::XpSetSleepHook(&RecordModSleep);
        ModSleeps().clear();
    }

    KvaHal m_hal;
    Kvapi::XpSleepHook m_previousSleep = nullptr;
};

// One row of the operation table: the state before the call, the call, and the complete expected
// state after it. A tracked word missing from m_Words must still hold m_Seed, which is how a
// refused call proves that it wrote nothing.
struct ModCase
{
    const char* m_Name;
    int m_Type;
    // A seed of all ones exposes bits that should have been kept or cleared, a seed of zero
    // exposes bits that were set. For the clock switch, 0xFFFFFFFF with value 1 becomes
    // 0xFFFFFFDF: bits 4-5 turn from 11 to 01 and the rest stay.
    uint32_t m_Seed;  // every tracked word before the call
    std::function<KVAPI_RESULT(KvaHal&)> m_Op;
    KVAPI_RESULT m_Result;
    std::vector<std::pair<uint32_t, uint32_t>> m_Words;  // tracked words that change
    std::vector<unsigned> m_Sleeps;
};

TEST_F(KvaHalModTest, EachOperationWritesItsBitsAndNothingElse)
{
    // Refused values sit just outside the field: 16 and -1 for a four-bit field, 4 for the two-bit
    // one. The row with type 2111 succeeds without a write or a delay. In the SetRateNco row, mode
    // 0 over a zero seed leaves word 104 as it was, so that word is not listed.
    const ModCase cases[] = {
        // Transmit output enable: MOD word 32 bit 0.
        {"output on", 5062, 0xFFFFFFFE, [](KvaHal& h) { return h.SetModReg32Bit0(1); },
         KVAPI_OK, {{kMod32, 0xFFFFFFFF}}, {}},
        {"output off", 5062, 0xFFFFFFFF, [](KvaHal& h) { return h.SetModReg32Bit0(0); },
         KVAPI_OK, {{kMod32, 0xFFFFFFFE}}, {}},
        // Control field: MOD word 84 bits 0-4.
        {"control field", 5062, 0xFFFFFFFF, [](KvaHal& h) { return h.SetModReg84Lo(0x15); },
         KVAPI_OK, {{kMod84, 0xFFFFFFF5}}, {}},
        // Select: MOD word 84 bit 30 = flag, bits 26-29 = value.
        {"select set", 5062, 0, [](KvaHal& h) { return h.SetModReg84Hi(1, 9); }, KVAPI_OK,
         {{kMod84, (1u << 30) | (9u << 26)}}, {}},
        {"select clear", 5062, 0xFFFFFFFF, [](KvaHal& h) { return h.SetModReg84Hi(0, 5); },
         KVAPI_OK, {{kMod84, (0xFFFFFFFFu & ~(0x1Fu << 26)) | (5u << 26)}}, {}},
        {"select 16", 5062, 0, [](KvaHal& h) { return h.SetModReg84Hi(1, 16); },
         KVAPI_E_INVALID_ARG, {}, {}},
        {"select -1", 5062, 0, [](KvaHal& h) { return h.SetModReg84Hi(1, -1); },
         KVAPI_E_INVALID_ARG, {}, {}},
        // Rate NCO: mode into MOD word 104 bits 0-3, then the words 108, 112 and 116.
        {"rate nco", 5062, 0xFFFFFFFF,
         [](KvaHal& h) { return h.SetModTableEntry(3, 7, 0x12345678, 0x9ABCDEF0); }, KVAPI_OK,
         {{kMod104, 0xFFFFFFF3}, {kMod108, 7}, {kMod112, 0x12345678}, {kMod116, 0x9ABCDEF0}},
         {}},
        {"rate nco mode 16", 5062, 0xFFFFFFFF,
         [](KvaHal& h) { return h.SetModTableEntry(16, 1, 2, 3); }, KVAPI_E_INVALID_ARG, {}, {}},
        {"rate nco mode -1", 5062, 0xFFFFFFFF,
         [](KvaHal& h) { return h.SetModTableEntry(-1, 1, 2, 3); }, KVAPI_E_INVALID_ARG, {}, {}},
        // Modulator enable: general word 48 bits 4-5 on the 5062, then 1 ms.
        {"enable on 5062", 5062, 0xFFFFFFFF, [](KvaHal& h) { return h.SetClockSelect(1); },
         KVAPI_OK, {{kGen48, 0xFFFFFFDF}}, {1}},
        {"enable off 5062", 5062, 0xFFFFFFFF, [](KvaHal& h) { return h.SetClockSelect(0); },
         KVAPI_OK, {{kGen48, 0xFFFFFFCF}}, {1}},
        {"enable other card", 2111, 0xFFFFFFFF, [](KvaHal& h) { return h.SetClockSelect(1); },
         KVAPI_OK, {}, {}},
        {"enable 4", 5062, 0, [](KvaHal& h) { return h.SetClockSelect(4); },
         KVAPI_E_INVALID_ARG, {}, {}},
        // The same fields by the names the modulator channel calls.
        {"rate nco as named", 5394, 0,
         [](KvaHal& h) { return h.SetRateNco(0, 4, 5, 6); }, KVAPI_OK,
         {{kMod108, 4}, {kMod112, 5}, {kMod116, 6}}, {}},
        {"modulator enable as named", 5062, 0, [](KvaHal& h) { return h.EnableModulator(1); },
         KVAPI_OK, {{kGen48, 0x10}}, {1}},
        {"output enable as named", 5062, 0, [](KvaHal& h) { return h.SetTxOutputEnable(1); },
         KVAPI_OK, {{kMod32, 1}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Name);
        Attach(c.m_Type);
        // Seeding follows the attach, so what attaching wrote to these words does not matter to
        // the comparison.
        for (uint32_t w : kTracked)
            m_card.Reg(w) = c.m_Seed;
        EXPECT_EQ(c.m_Op(m_hal), c.m_Result);
        for (uint32_t w : kTracked) {
            // The expectation starts as the seed and is replaced if the row lists this word, so
            // unlisted words are checked for being untouched.
            uint32_t want = c.m_Seed;
            for (const auto& [offset, value] : c.m_Words)
                if (offset == w)
                    want = value;
            EXPECT_EQ(m_card.Reg(w), want) << "word " << w;
        }
        EXPECT_EQ(ModSleeps(), c.m_Sleeps);
        // The hook is restored inside the loop because the next Attach saves the current hook as
        // the previous one. The detach then lets the same HAL object attach again under the next
        // row's type number.
        Kvapi::XpSetSleepHook(m_previousSleep);
        m_hal.DetachDevice();
    }
}

TEST_F(KvaHalModTest, ReadsTakeTheirBitsApart)
{
    Attach(5062);
    // The low five bits belong to the neighbouring control field. They are set here so that a
    // missing mask in the flag or value would change the 1 or the 9.
    m_card.Reg(kMod84) = (1u << 30) | (9u << 26) | 0x1F;
    uint8_t flag = 0;
    int value = 0;
    ASSERT_EQ(m_hal.GetModReg84Hi(&flag, &value), KVAPI_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(value, 9);

    m_card.Reg(kMod104) = 0xFFFFFFF0;
    m_card.Reg(kMod108) = 11;
    m_card.Reg(kMod112) = 22;
    m_card.Reg(kMod116) = 33;
    uint32_t a = 0, b = 0, c = 0;
    // Reading an entry also writes: the index goes into the low nibble of word 104, turning
    // 0xFFFFFFF0 into 0xFFFFFFF5, and then the three data words are read. The refused index 16
    // below must leave that 5 in place.
    ASSERT_EQ(m_hal.GetModTableEntry(5, &a, &b, &c), KVAPI_OK);
    EXPECT_EQ(m_card.Reg(kMod104), 0xFFFFFFF5u);
    EXPECT_EQ(a, 11u);
    EXPECT_EQ(b, 22u);
    EXPECT_EQ(c, 33u);
    EXPECT_EQ(m_hal.GetModTableEntry(16, &a, &b, &c), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_card.Reg(kMod104), 0xFFFFFFF5u);

    // Sample clock: MOD word 64 bit 2.
    const struct
    {
        uint32_t word;
        int mhz;
    } clocks[] = {{0xFFFFFFFB, 1600}, {0x4, 2400}, {0, 1600}};
    // Bit 2 alone decides the clock: 0xFFFFFFFB has every other bit set and still gives 1600,
    // while 0x4 gives 2400.
    for (const auto& k : clocks) {
        m_card.Reg(kMod64) = k.word;
        int mhz = 0;
        ASSERT_EQ(m_hal.GetSampleClockMhz(&mhz), KVAPI_OK);
        EXPECT_EQ(mhz, k.mhz);
    }
    EXPECT_EQ(m_hal.GetSampleClockMhz(nullptr), KVAPI_E_INVALID_ARG);
}

// Uses a device attached with port -1 and a channel HAL created from it for port 1. The channel's
// accesses must land in port 1's own blocks, whose offsets come from the simulated card instead of
// the fixture's constants.
TEST(KvaHalModPortTest, ModulatorPortOfTheSimulatedCardReachesItsOwnBlocks)
{
    KvSim::SimHost host;
    KvSim::SimKvaCard& card = KvSim::SimKvaCard::AddTo(host, 0);
    card.SetInfo32(16, 5062);
    card.SetProperty("PORT_COUNT", -1, 2);
    card.AddModulatorPort(1);
    KvaHal device;
    ASSERT_EQ(device.AttachDevice(0, -1, 0), KVAPI_OK);
    std::unique_ptr<Kvapi::IKvHal> channel;
    ASSERT_EQ(device.CreateChannelHal(&channel, 1, 0), KVAPI_OK);

    const uint32_t mod = KvSim::SimKvaCard::ModBlockOffset(1);
    ASSERT_EQ(channel->SetModReg84Hi(1, 9), KVAPI_OK);
    EXPECT_EQ(card.Reg(mod + 84), (1u << 30) | (9u << 26));
    card.Reg(mod + 64) = 1u << 2;
    int mhz = 0;
    ASSERT_EQ(channel->GetSampleClockMhz(&mhz), KVAPI_OK);
    EXPECT_EQ(mhz, 2400);
    // The select value goes in above bit 1 of the RF block's word 64, so 2 is stored as 8.
    ASSERT_EQ(channel->SetRfSelect(2), KVAPI_OK);
    EXPECT_EQ(card.Reg(KvSim::SimKvaCard::RfBlockOffset(1) + 64), 2u << 2);

    Kvapi::KvHalPropKey key;
    key.m_Port = 1;
    int64_t value = 0;
    ASSERT_EQ(device.GetPropertyValue("CAP_MOD", key, 0, &value), KVAPI_OK);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(device.GetPropertyValue("MOD_LEVEL_MAX", key, 0, &value), KVAPI_OK);
    EXPECT_EQ(value, -90);
    // Port 0 was not made a modulator port, yet the query succeeds and gives 0. The variable still
    // held -90 from the query before, so the 0 was really written.
    key.m_Port = 0;
    ASSERT_EQ(device.GetPropertyValue("CAP_MOD", key, 0, &value), KVAPI_OK);
    EXPECT_EQ(value, 0);
}

// The description counts ports from 1 and the card's properties from 0: modports=1,3 marks ports 0
// and 2 and leaves port 1 without the property.
TEST(KvaHalModPortTest, DescriptionKeyMakesModulatorPorts)
{
    KvSim::SimHost host;
    std::string error;
    ASSERT_TRUE(KvSim::BuildSimHost(host, "kva 0 type=5062 ports=3 modports=1,3\n", &error))
        << error;
    // The cast gives null when the node is absent or is of another kind, so it is asserted before
    // the pointer is used.
    const auto card = std::dynamic_pointer_cast<KvSim::SimKvaCard>(
        host.FindNode(KvSim::SimKvaCard::NodePath(0)));
    ASSERT_TRUE(card);
    EXPECT_EQ(card->FindProperty("CAP_MOD", 0), 1);
    EXPECT_EQ(card->FindProperty("CAP_MOD", 1), std::nullopt);
    EXPECT_EQ(card->FindProperty("CAP_MOD", 2), 1);
    EXPECT_EQ(card->FindProperty("REGISTERS_MOD", 2),
              int64_t(KvSim::SimKvaCard::ModBlockOffset(2)));
    EXPECT_EQ(card->FindProperty("MOD_SAMPRATE_HW_MIN", 2), 4687500);

    // An empty list, numbers outside the range, an empty item and trailing text must each make the
    // whole description fail. Each string gets a new host, so nothing built for one can affect the
    // next.
    for (const char* bad : {"modports=", "modports=17", "modports=0", "modports=1,,2",
                            "modports=1x"}) {
        KvSim::SimHost other;
        EXPECT_FALSE(KvSim::BuildSimHost(other, std::string("kva 0 ") + bad + "\n", &error))
            << bad;
    }
}

} // namespace
