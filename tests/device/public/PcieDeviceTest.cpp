/*
 * Tests how PCIe devices are found and how a PcieDevice turns its operations into commands to the
 * blocks of a card. The blocks are simulated: each returns replies set by the test and records the
 * calls and arguments it receives. PcieFamilyOpsTest builds one card with such blocks in SetUp; a
 * test then adjusts the card, calls Attach, uses m_Pcie and inspects the blocks. Blocks have to be
 * on the card before Attach, while status replies can be set later.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Device/Pcie/PcieDevice.h"
#include "Proxy/Core/KvProxy.h"
#include "Proxy/Board/KvProxyTODCLKCTRL.h"
#include "SimCards.h"
#include "sim/SimScriptedBlock.h"
#include "support/FbCodes.h"

using namespace Kvapi;

using PcieDeviceTest = SimCardsTest;

TEST_F(PcieDeviceTest, FindsTheNthDeviceOfAType)
{
    // Serial numbers follow the position, so type 2179 has 100, 102 and 103 and type 5086 has 101
    // and 104.
    const int types[] = {2179, 5086, 2179, 2179, 5086};
    std::vector<KvSim::SimPcieCardConfig> configs;
    for (size_t i = 0; i < std::size(types); i++) {
        configs.push_back(Card(int64_t(100 + i)));
        configs.back().m_typeNumber = types[i];
    }
    AddCards(configs);

    // The index counts from 0 within one type. For 2179 #1, card 100 is passed over, 101 does not
    // count because it is a 5086, and 102 is taken, which leaves the counter at 2. A failed search
    // leaves the number of devices of that type, 3 for 2179 and 0 for 7777.
    const struct
    {
        int type;
        int index;
        KVAPI_RESULT result;
        int64_t serial;    // of the device handed out
        int typeCounter;   // devices of the type passed over, the one taken included
    } cases[] = {
        {2179, 0, KVAPI_OK, 100, 1},
        {2179, 1, KVAPI_OK, 102, 2},
        {2179, 2, KVAPI_OK, 103, 3},
        {5086, 1, KVAPI_OK, 104, 2},
        {2179, 3, KVAPI_E_NO_SUCH_DEVICE, -1, 3},
        {7777, 0, KVAPI_E_NO_SUCH_DEVICE, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " #" + std::to_string(c.index));
        // Both counters start at -1, a value that no expected result has, so a counter left
        // unwritten would show.
        int count = -1;
        int typeCounter = -1;
        Device* device = nullptr;
        // The search goes by type and index, with -1 as the serial number; Attach does the
        // opposite.
        EXPECT_EQ(PcieDevice::Create(3, 0, 0, &count, nullptr, &device, -1, -1, c.type, c.index,
                                     &typeCounter, -1, false),
                  c.result);
        EXPECT_EQ(typeCounter, c.typeCounter);
        if (c.result != KVAPI_OK) {
            EXPECT_EQ(device, nullptr);
            continue;
        }
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->Serial(), c.serial);
        EXPECT_EQ(device->TypeNumber(), c.type);
        EXPECT_EQ(count, 1);
        // The caller owns the device handed out and has to release it; a failed Create hands out
        // null and leaves nothing to release.
        device->Release();
    }
}

namespace {

using KvSim::SimScriptedBlock;
namespace FbCmd = KvWire::FbCmd;

// Packs the values as they lie in memory, so the bytes are little-endian on a little-endian host.
// Naming T fixes the width of each field: LeBytes<int32_t>({1, 250, 1}) gives 12 bytes.
template <class T>
std::vector<uint8_t> LeBytes(std::initializer_list<T> values)
{
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}

// The copy avoids an unaligned read. If the arguments end before the field does, the result is
// zero, so an expected 0 does not by itself prove that the field was sent.
template <class T>
T ArgAt(const std::vector<uint8_t>& args, size_t offset)
{
    T v{};
    if (offset + sizeof v <= args.size())
        std::memcpy(&v, args.data() + offset, sizeof v);
    return v;
}

// A card with a genlock controller, clock counters, keep-alive on port 1 and a network
// block on port 0; the device is attached by serial once the test has set it up.
class PcieFamilyOpsTest : public SimCardsTest
{
protected:
    // This body runs before the base class is destroyed, so the device is let go ahead of the
    // fixture's own members. The pointer is null if the test never attached.
    ~PcieFamilyOpsTest() override
    {
        if (m_Device != nullptr)
            m_Device->Release();
    }

    // Controllers and network blocks are announced as device functions, the rest as
    // building blocks.
    static std::string Prefix(uint32_t code)
    {
        return code == kvtest::FbCode::GENLOCKCTRL || code == kvtest::FbCode::Nw ? "DF_" : "BC_";
    }

    // Adds the block to the first card and announces it under an instance with a single entry. The
    // entry name is the prefix, the name and the id in decimal, so the genlock block 0x700 becomes
    // "DF_GENLOCK1792". The card owns the block; the reference returned lets the test set replies
    // and read calls, and must not outlive it.
    SimScriptedBlock& Block(uint32_t code, uint32_t fbId, int port, const char* af,
                            const char* name, int64_t typeCode)
    {
        auto& b = static_cast<SimScriptedBlock&>(m_cards[0]->AddBlock(
            std::make_unique<SimScriptedBlock>(code, fbId, port)));
        m_cards[0]->AddAfInstance(af, port, "",
                                  {{Prefix(code) + std::string(name) + std::to_string(fbId),
                                    name, typeCode, fbId}});
        return b;
    }

    void SetUp() override
    {
        AddCards({Card(5086200015, 4)});
        KvSim::SimPcieCard& card = *m_cards[0];
        m_Genlock = &Block(kvtest::FbCode::GENLOCKCTRL, 0x700, -1, "AF_GENLOCKCTRL_AF", "GENLOCK", 32);
        // Both counters are blocks of one instance.
        for (auto [block, fbId] : {std::pair{&m_Frac, 0x701u}, std::pair{&m_NonFrac, 0x702u}})
            *block = &static_cast<SimScriptedBlock&>(card.AddBlock(std::make_unique<SimScriptedBlock>(
                kvtest::FbCode::CLKCNT, fbId, -1)));
        // The ids tie each entry to its block, FRAC_CLK to m_Frac and NON_FRAC_CLK to m_NonFrac,
        // which is how a reference's clock kind leads to the right counter.
        card.AddAfInstance("AF_TXCLKCNTRS", -1, "",
                           {{"BC_CLKCNT_0", "FRAC_CLK", 72, 0x701},
                            {"BC_CLKCNT_1", "NON_FRAC_CLK", 72, 0x702}});
        m_KeepAlive = &Block(kvtest::FbCode::KA, 0x703, 1, "AF_KEEPALIVE", "KA", 10);
        m_Nw = &Block(kvtest::FbCode::Nw, 0x704, 0, "AF_NW", "", 46);
        // Port 1 alone gets this capability, so port 0 can serve as the refused case in the
        // failsafe test.
        card.SetProperty("CAP_FAILSAFE", 1, 1);
        // Ports 2 and 3 are SDI and ASI outputs: the genlocked ones.
        card.SetProperty("CAP_OUTPUT", 2, 1);
        card.SetProperty("CAP_SDI", 2, 1);
        card.SetProperty("CAP_OUTPUT", 3, 1);
        card.SetProperty("CAP_ASI", 3, 1);
        // Port 0 has SDI but no output capability, so it has to stay out of the genlocked ports.
        // GetGenlockRefs is expected to list 3 and 4, the one-based numbers of ports 2 and 3.
        card.SetProperty("CAP_SDI", 0, 1);
        // Two references: id 7 on the fractional clock, id 9 on the other.
        SetRefs({{7, 0, 27000000, 1000000, 2000000}, {9, 1, 148500000, 0, 0}});
    }

    // The three frequencies are in Hz, and the device reports them in MHz. The first has 64 bits
    // and travels as two words.
    struct Ref
    {
        uint32_t id, kind;
        uint64_t a;
        uint32_t b, c;
    };
    // Builds the reply to GetEntries: four header words starting with the count, then six words
    // for each reference. Two references make 16 words, or 64 bytes. Kind 0 is sent as flag 1 and
    // other kinds as 0, the third frequency goes before the second, and the first goes last with
    // its low word ahead of the high one. A later call replaces the reply.
    void SetRefs(const std::vector<Ref>& refs)
    {
        std::vector<uint32_t> words{uint32_t(refs.size()), 0, 0, 0};
        for (const Ref& r : refs) {
            // The driver's flag word is 0 for the fractional clock.
            words.insert(words.end(), {r.id, r.kind == 0 ? 1u : 0u, r.c, r.b, uint32_t(r.a),
                                       uint32_t(r.a >> 32)});
        }
        std::vector<uint8_t> reply(words.size() * 4);
        std::memcpy(reply.data(), words.data(), reply.size());
        m_Genlock->SetReply(FbCmd::GENLOCKCTRL::GetEntries, reply);
    }

    void Attach()
    {
        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &m_Device, -1, -1, -1, 0,
                                     &typeCounter, 5086200015, false),
                  KVAPI_OK);
        ASSERT_NE(m_Device, nullptr);
        // This is the same object seen through its own class, so it is not released separately.
        m_Pcie = dynamic_cast<PcieDevice*>(m_Device);
        ASSERT_NE(m_Pcie, nullptr);
    }

    Device* m_Device = nullptr;
    PcieDevice* m_Pcie = nullptr;
    SimScriptedBlock* m_Genlock = nullptr;
    SimScriptedBlock* m_Frac = nullptr;
    SimScriptedBlock* m_NonFrac = nullptr;
    SimScriptedBlock* m_KeepAlive = nullptr;
    SimScriptedBlock* m_Nw = nullptr;
};

} // namespace

TEST_F(PcieFamilyOpsTest, GenlockOffsetsAndReferenceFrequencies)
{
    Attach();
    // 511 is the centre, and each step away from it is worth 50000000 / 512 = 97656.25, cut off
    // towards zero. So 512 gives 97656, 1023 gives 512 steps or 50000000, and 0 gives -511 steps
    // or -49902343. With enable 0 the offset sent is 0 whatever the value.
    const struct
    {
        uint8_t enable;
        int value;
        KVAPI_RESULT result;
        int32_t offset;
    } offsets[] = {
        {1, 511, KVAPI_OK, 0},           {1, 0, KVAPI_OK, -49902343}, {1, 1023, KVAPI_OK, 50000000},
        {1, 512, KVAPI_OK, 97656},       {0, 1023, KVAPI_OK, 0},      {0, 3, KVAPI_OK, 0},
        {1, 1024, KVAPI_E_INVALID_ARG, 0}, {1, -1, KVAPI_E_INVALID_ARG, 0},
    };
    for (const auto& c : offsets) {
        SCOPED_TRACE(std::to_string(c.enable) + "/" + std::to_string(c.value));
        const int calls = m_Genlock->Calls(FbCmd::GENLOCKCTRL::SetParams6);
        ASSERT_EQ(m_Pcie->SetGenlock(c.enable, c.value), c.result);
        if (c.result != KVAPI_OK) {
            // A value outside 0 to 1023 has to be refused before anything is sent to the block.
            EXPECT_EQ(m_Genlock->Calls(FbCmd::GENLOCKCTRL::SetParams6), calls);
            continue;
        }
        const auto args = m_Genlock->LastArguments(FbCmd::GENLOCKCTRL::SetParams6);
        // The first argument is -1 for an offset. SetGenlockRefFreq uses the same command with the
        // reference index in this place, and refuses a negative index.
        EXPECT_EQ(ArgAt<int32_t>(args, 0), -1);
        EXPECT_EQ(ArgAt<int32_t>(args, 4), c.offset);
    }

    // The frequency is sent as whole Hz after adding one half: 148.5 / 1.001 MHz is 148351648.35
    // Hz and becomes 148351648, while -2.5 MHz becomes -2499999.5 and is cut to -2499999. Values
    // that do not fit into 32 bits are refused, and so is 2147.483647, which lands exactly on the
    // largest one.
    const struct
    {
        int index;
        double mhz;
        KVAPI_RESULT result;
        int32_t sent;
    } freqs[] = {
        {0, 27.0, KVAPI_OK, 27000000},
        {2, 148.5 / 1.001, KVAPI_OK, 148351648},
        {1, -2.5, KVAPI_OK, -2499999},  // truncated towards zero after the half is added
        {0, 2147.4836, KVAPI_OK, 2147483600},  // near the top, clear of rounding doubts
        {0, 2147.483647, KVAPI_E_INVALID_ARG, 0},
        {0, -2147.49, KVAPI_E_INVALID_ARG, 0},
        {-1, 1.0, KVAPI_E_INVALID_ARG, 0},
    };
    for (const auto& c : freqs) {
        SCOPED_TRACE(std::to_string(c.index) + "/" + std::to_string(c.mhz));
        ASSERT_EQ(m_Pcie->SetGenlockRefFreq(c.index, c.mhz), c.result);
        if (c.result != KVAPI_OK)
            continue;
        const auto args = m_Genlock->LastArguments(FbCmd::GENLOCKCTRL::SetParams6);
        EXPECT_EQ(ArgAt<int32_t>(args, 0), c.index);
        EXPECT_EQ(ArgAt<int32_t>(args, 4), c.sent);
    }

    // The frequency is the third word of the reply, in Hz. The other words are 0, so reading the
    // wrong one would give 0 MHz.
    m_Genlock->SetReply(FbCmd::GENLOCKCTRL::GetParams5, LeBytes<int32_t>({0, 0, 74175824, 0}));
    double mhz = 0;
    ASSERT_EQ(m_Pcie->GetGenlockRefFreq(3, &mhz), KVAPI_OK);
    EXPECT_DOUBLE_EQ(mhz, 74.175824);
    EXPECT_EQ(ArgAt<int32_t>(m_Genlock->LastArguments(FbCmd::GENLOCKCTRL::GetParams5), 0), 3);
    EXPECT_EQ(m_Pcie->GetGenlockRefFreq(-1, &mhz), KVAPI_E_INVALID_ARG);
}

TEST_F(PcieFamilyOpsTest, GenlockReferencesAreCachedWhenThereAreSeveral)
{
    Attach();
    // Attaching has already read the references, so the count is taken here to show that
    // GetGenlockRefs answers without another request.
    const int afterAttach = m_Genlock->Calls(FbCmd::GENLOCKCTRL::GetEntries);
    EXPECT_GE(afterAttach, 1);
    std::vector<KvGenlockRef> refs;
    ASSERT_EQ(m_Pcie->GetGenlockRefs(&refs), KVAPI_OK);
    EXPECT_EQ(m_Genlock->Calls(FbCmd::GENLOCKCTRL::GetEntries), afterAttach);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].m_Id, 7);
    EXPECT_EQ(refs[0].m_ClockKind, 0);
    // The frequencies arrive in Hz and are reported in MHz. B and C differ, which proves that
    // their reversed order in the reply is undone.
    EXPECT_DOUBLE_EQ(refs[0].m_FreqA, 27.0);
    EXPECT_DOUBLE_EQ(refs[0].m_FreqB, 1.0);
    EXPECT_DOUBLE_EQ(refs[0].m_FreqC, 2.0);
    EXPECT_EQ(refs[1].m_ClockKind, 1);
    EXPECT_DOUBLE_EQ(refs[1].m_FreqA, 148.5);
    EXPECT_EQ(refs[0].m_OutputPorts, (std::vector<int32_t>{3, 4}));

    // Clock counts by reference id: the counter of the reference's clock kind.
    m_Frac->SetReply(FbCmd::CLKCNT::GetCounters, LeBytes<int32_t>({1111, 5}));
    m_NonFrac->SetReply(FbCmd::CLKCNT::GetCounters, LeBytes<int32_t>({2222, 6}));
    int32_t count = 0;
    // Reference 7 has clock kind 0 and reads m_Frac, while 9 has kind 1 and reads m_NonFrac; the
    // different counts show which block was asked. Id 8 belongs to no reference.
    EXPECT_EQ(m_Pcie->GetClockCount(7, &count), KVAPI_OK);
    EXPECT_EQ(count, 1111);
    EXPECT_EQ(m_Pcie->GetClockCount(9, &count), KVAPI_OK);
    EXPECT_EQ(count, 2222);
    EXPECT_EQ(m_Pcie->GetClockCount(8, &count), KVAPI_E_NOT_FOUND);
}

TEST_F(PcieFamilyOpsTest, OneGenlockReferenceIsReadAgainEveryTime)
{
    // More than the first request has room for, and later only one.
    SetRefs({{1, 0, 1, 0, 0}, {2, 0, 2, 0, 0}, {3, 0, 3, 0, 0}, {4, 0, 4, 0, 0}, {5, 1, 5, 0, 0}});
    m_cards[0]->SetIoConfig(0, "IODIR", {"INPUT", "", -1, -1});
    Attach();
    std::vector<KvGenlockRef> refs;
    ASSERT_EQ(m_Pcie->GetGenlockRefs(&refs), KVAPI_OK);
    EXPECT_EQ(refs.size(), 5u);

    SetRefs({{7, 0, 27000000, 0, 0}});
    ASSERT_EQ(m_Pcie->InitPorts(), KVAPI_OK);
    // The count is taken after InitPorts, so the one extra request must come from GetGenlockRefs
    // itself. Several references would have been answered from the cache.
    const int calls = m_Genlock->Calls(FbCmd::GENLOCKCTRL::GetEntries);
    ASSERT_EQ(m_Pcie->GetGenlockRefs(&refs), KVAPI_OK);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(m_Genlock->Calls(FbCmd::GENLOCKCTRL::GetEntries), calls + 1);
}

TEST_F(PcieFamilyOpsTest, NetworkSpeedFromTheLinkState)
{
    Attach();
    // States 0 to 5 give the speeds 1 to 6, and 7 and 8 give their own number. States 6 and 9 have
    // no speed and give 0, which is still a successful call.
    const int speeds[] = {1, 2, 3, 4, 5, 6, 0, 7, 8, 0};  // link states 0..9
    for (uint32_t state = 0; state < std::size(speeds); state++) {
        m_Nw->SetReply(FbCmd::Nw::GetLinkStatus, LeBytes<uint32_t>({state}));
        // Both outputs start with values the call must overwrite, 9 for the flag and -1 for the
        // speed.
        uint8_t flag = 9;
        int speed = -1;
        ASSERT_EQ(m_Pcie->GetNwSpeed(0, &flag, &speed), KVAPI_OK) << state;
        EXPECT_EQ(speed, speeds[state]) << state;
        EXPECT_EQ(flag, 0);
    }
    uint8_t flag = 0;
    int speed = 0;
    // The card's network block sits on port 0, so port 2 has none to ask. Setting the speed is
    // refused even on port 0.
    EXPECT_EQ(m_Pcie->GetNwSpeed(2, &flag, &speed), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(m_Pcie->SetNwSpeed(0, 0, 1), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(PcieFamilyOpsTest, FailsafeNeedsTheCapabilityAndTheSetting)
{
    Attach();
    // The second word is the timeout that GetFailsafeConfig returns further down.
    m_KeepAlive->SetReply(FbCmd::KA::GetStatus, LeBytes<int32_t>({1, 250, 1}));
    bool alive = false, enable = false;
    int timeout = 0;
    EXPECT_EQ(m_Pcie->GetFailsafeAlive(0, &alive), KVAPI_E_NOT_SUPPORTED);
    ASSERT_EQ(m_Pcie->GetFailsafeAlive(1, &alive), KVAPI_OK);
    EXPECT_TRUE(alive);
    EXPECT_EQ(m_Pcie->SetFailsafeAlive(1), KVAPI_OK);
    EXPECT_EQ(m_KeepAlive->Calls(FbCmd::KA::Trigger), 1);

    // The alive calls above need the capability alone, but reading or writing the configuration
    // also needs the FAILSAFE setting of the port. Without it the call fails before the block
    // receives a SetConfig.
    EXPECT_EQ(m_Pcie->GetFailsafeConfig(1, &enable, &timeout), KVAPI_E_CONFIG);
    EXPECT_EQ(m_Pcie->SetFailsafeConfig(1, 1, 100), KVAPI_E_CONFIG);
    EXPECT_EQ(m_KeepAlive->Calls(FbCmd::KA::SetConfig), 0);
    // The setting is changed after Attach and takes effect at once, without a new InitPorts.
    m_cards[0]->SetIoConfig(1, "FAILSAFE", {"TRUE", "", -1, -1});
    ASSERT_EQ(m_Pcie->GetFailsafeConfig(1, &enable, &timeout), KVAPI_OK);
    EXPECT_TRUE(enable);
    EXPECT_EQ(timeout, 250);
    ASSERT_EQ(m_Pcie->SetFailsafeConfig(1, 1, 100), KVAPI_OK);
    const auto args = m_KeepAlive->LastArguments(FbCmd::KA::SetConfig);
    EXPECT_EQ(ArgAt<uint32_t>(args, 0), 1u);
    EXPECT_EQ(ArgAt<int32_t>(args, 4), 100);
}

TEST_F(PcieFamilyOpsTest, ChannelDeviceIsASecondDeviceOnTheSameCard)
{
    Attach();
    Device* channel = nullptr;
    ASSERT_EQ(m_Pcie->CreateChannelDevice(&channel, 0), KVAPI_OK);
    ASSERT_NE(channel, nullptr);
    EXPECT_NE(channel, m_Device);
    EXPECT_EQ(channel->Serial(), 5086200015);
    EXPECT_EQ(channel->PortCount(), 4);
    EXPECT_NE(dynamic_cast<PcieDevice*>(channel), nullptr);
    // The channel device has its own lifetime. Releasing it leaves m_Device usable, as the calls
    // that follow rely on.
    channel->Release();
    PciIdentity ids;
    EXPECT_EQ(m_Pcie->GetPciIds(&ids), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Pcie->GetNumSubDevices(), 1);
}

TEST_F(PcieFamilyOpsTest, InitVpdErasesAndWritesTheIdentifier)
{
    m_cards[0]->SetStringProperty("VPD_ID", -1, "KVA-5086 quad SDI");
    Attach();
    EXPECT_EQ(m_Pcie->InitVpd(5086, 0, 0), KVAPI_E_INVALID_ARG);
    // This call differs from the accepted one below in its first argument alone: type 5087 is
    // refused, while -1 names no type and goes through.
    EXPECT_EQ(m_Pcie->InitVpd(5087, 0, -1), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(m_Pcie->InitVpd(-1, 0, -1), KVAPI_OK);
    EXPECT_EQ(m_cards[0]->LastVpdErase().first, 6);
    KvSim::SimVpdItem item;
    // The text of the VPD_ID property is stored in the item as plain characters without a
    // terminator, since the bytes compare equal to the string as they are.
    ASSERT_TRUE(m_cards[0]->GetVpdItem("VPDID", &item));
    EXPECT_EQ(std::string(item.m_data.begin(), item.m_data.end()), "KVA-5086 quad SDI");
}

TEST_F(PcieFamilyOpsTest, GenlockAndClockStatesFromTheirBlocks)
{
    // The block is added by hand because Block() would announce this code with the prefix "BC_",
    // and the entry here is a device function, "DF_TODCLK_0". It has to be on the card before
    // Attach.
    auto& tod = static_cast<SimScriptedBlock&>(m_cards[0]->AddBlock(std::make_unique<SimScriptedBlock>(
        kvtest::FbCode::TODCLKCTRL, 0x705, -1)));
    m_cards[0]->AddAfInstance("AF_TODCLKCTRL_AF", -1, "", {{"DF_TODCLK_0", "TODCLK", 43, 0x705}});
    m_cards[0]->SetTimeOfDay(1700000000, 250, 0);
    Attach();
    // Locked (driver state 1), two frames of time, the time of the last change.
    m_Genlock->SetReply(FbCmd::GENLOCKCTRL::GetStatus,
                        LeBytes<uint32_t>({1, 0, 0, 0, 7, 8, 1, 1234, 5678, 9}));
    GenlockStatusRecord status;
    ASSERT_EQ(m_Pcie->GetGenlockStatus(&status), KVAPI_OK);
    // The driver's state is translated, not passed on: 1 in the reply becomes 4 in the record. The
    // time and the last change are the final three words of the reply.
    EXPECT_EQ(status.m_State, 4);
    EXPECT_EQ(status.m_Time.m_seconds, 1234u);
    EXPECT_EQ(status.m_Time.m_nanoseconds, 5678u);
    EXPECT_EQ(status.m_Last, 9);

    tod.SetReply(FbCmd::TODCLKCTRL::GetStatus, LeBytes<uint32_t>({1, 5, 1, 0, 0, 0, 0, 0}));
    KvTodClockStatus clock;
    ASSERT_EQ(m_Pcie->GetTodClockState(&clock), KVAPI_OK);
    // State and source are translated as well; neither 2 nor 112 occurs in the reply.
    EXPECT_EQ(clock.m_state, 2);
    EXPECT_EQ(clock.m_source, 112);

    SecNsTime now;
    // This time comes from the clock of the card set before Attach, not from the scripted block.
    ASSERT_EQ(m_Pcie->GetTime(&now), KVAPI_OK);
    EXPECT_EQ(now.m_seconds, 1700000000u);
    EXPECT_EQ(now.m_nanoseconds, 250u);
}
