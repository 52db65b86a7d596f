// Binding the block drivers' vocabularies to a simulated device's description, queueing
// field reads and writes by position, and the handles on a block's other entries.
#include <gtest/gtest.h>

#include "Bb2/KvBb2FieldLists.h"
#include "Bb2DeviceFixture.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

using Settings = std::vector<std::pair<std::string, uint32_t>>;

// The values a description gives each known setting: distinct, so a mix-up shows.
uint32_t SettingValue(const std::string& setting)
{
    // An unlisted setting makes at() throw, so a new name in a driver's list fails the test
    // instead of passing with a value of 0.
    static const std::map<std::string, uint32_t> values = {
        {"DISABLED", 10}, {"ENABLED", 11}, {"IDLE", 20}, {"STANDBY", 21}, {"RUN", 22},
        {"INCREMENTING", 30}, {"PRBS31", 31}, {"RX_ONLY", 40}, {"TX_ONLY", 41},
        {"RX_OR_TX", 42}, {"RX_AND_TX", 43}, {"RX", 50}, {"TX", 51}, {"PUSHPULL", 60},
        {"VIRTUAL_PUSH", 61},
    };
    return values.at(setting);
}

struct DriverKind
{
    const char* block;
    const KvBb2FieldNames* fields;
    const KvBb2EnumFields* enums;
};

// The order matters: FieldReadsAndWritesAreQueuedByPosition takes IqBurstFifo as index 7. The
// selectors share one pair of lists and so do the couplers; only the block name tells them apart.
const DriverKind kKinds[] = {
    {"TestModeSelect", &SelectorFields, &SelectorEnums},
    {"RawAdcSelect", &SelectorFields, &SelectorEnums},
    {"Fx3DataBridgeIn", &DataBridgeFields, &DataBridgeEnums},
    {"RawAdcCoupler", &CouplerFields, &CouplerEnums},
    {"IqCoupler", &CouplerFields, &CouplerEnums},
    {"ConstRateSource", &ConstRateSourceFields, &ConstRateSourceEnums},
    {"IqPacker", &IqPackerFields, &IqPackerEnums},
    {"IqBurstFifo", &BurstFifoFields, &BurstFifoEnums},
    {"IqDownsampler", &DownsamplerFields, &DownsamplerEnums},
    {"IqInvert", &InverterFields, &InverterEnums},
};

class KvBb2BlockBindingTest : public Bb2DeviceTest
{
protected:
    /// A block instance with every field of the driver's lists; enumerated fields carry
    /// all of their settings.
    int AddFullBlock(const DriverKind& kind, const std::string& instance)
    {
        const int block = m_desc.AddBlock(instance, kind.block);
        // Plain fields go in first and enumerated ones after them, so the description's order
        // differs from the driver's list. For a selector, Control.SwitchPos (8 in the list) is
        // added before Control.OperationalMode (7), and only a lookup by name gets both right.
        for (const std::string& field : *kind.fields)
            if (!IsEnumerated(*kind.enums, field))
                m_desc.AddField(block, field);
        for (const KvBb2EnumField& e : *kind.enums) {
            Settings settings;
            for (const std::string& s : e.m_Settings)
                settings.emplace_back(s, SettingValue(s));
            // Added here only; without the IsEnumerated check above, the field would be in the
            // block twice.
            m_desc.AddField(block, e.m_Field, settings);
        }
        return block;
    }

    static bool IsEnumerated(const KvBb2EnumFields& enums, const std::string& field)
    {
        return std::any_of(enums.begin(), enums.end(),
                           [&](const KvBb2EnumField& e) { return e.m_Field == field; });
    }
};

} // namespace

TEST_F(KvBb2BlockBindingTest, EveryDriverKindBindsItsBlock)
{
    // All the blocks go on one device, so each binding has to pick its own among nine others. They
    // must be added before Attach, which hands the description to the node.
    std::vector<int> blocks;
    // The instance name differs from the block's type name, which shows that BindBlock looks for
    // the type.
    for (const DriverKind& kind : kKinds)
        blocks.push_back(AddFullBlock(kind, std::string("the ") + kind.block));
    auto device = Attach();
    const KvBb2Description& d = device->GetDescription();

    for (size_t k = 0; k < std::size(kKinds); ++k) {
        const DriverKind& kind = kKinds[k];
        SCOPED_TRACE(kind.block);
        KvBb2BlockBinding binding;
        ASSERT_EQ(BindBlock(binding, *device, kind.block, blocks[k], *kind.fields, *kind.enums), KVAPI_OK);
        EXPECT_TRUE(binding.m_Bound);
        EXPECT_EQ(binding.m_Brp, device->GetDal()->GetBrp());
        EXPECT_EQ(d.m_BlockTypes[size_t(binding.m_BlockType)].m_Name, kind.block);
        // Stops here on a wrong size, because the loop below indexes one position per listed
        // field.
        ASSERT_EQ(binding.m_FieldPositions.size(), kind.fields->size());
        for (size_t f = 0; f < kind.fields->size(); ++f)
            EXPECT_EQ(d.m_Fields[size_t(binding.m_FieldPositions[f])].m_Name, (*kind.fields)[f]);
        // The expected values form one flat list: the settings of the first enumerated field, then
        // those of the next, in the driver's order.
        std::vector<KvBb2FieldValue> want;
        for (const KvBb2EnumField& e : *kind.enums)
            for (const std::string& s : e.m_Settings)
                want.push_back({SettingValue(s), true});
        EXPECT_EQ(binding.m_Values, want);
    }
    EXPECT_EQ(SelectorEnums.size(), 2u);
    EXPECT_EQ(BurstFifoEnums.size(), 5u);
}

TEST_F(KvBb2BlockBindingTest, WhatTheDescriptionLacksIsNotAnError)
{
    const int block = m_desc.AddBlock("Sel", "TestModeSelect");
    m_desc.AddField(block, "BlockId.IdChar");
    m_desc.AddField(block, "Control.BlockEnable", {{"ENABLED", 1}});  // DISABLED missing
    auto device = Attach();

    KvBb2BlockBinding binding;
    // Binding still succeeds; the gaps show as position -1 for a field and m_Found false for a
    // setting, and the later entries keep their indices.
    ASSERT_EQ(BindBlock(binding, *device, "TestModeSelect", block, SelectorFields, SelectorEnums), KVAPI_OK);
    EXPECT_NE(binding.m_FieldPositions[0], -1);
    EXPECT_EQ(binding.m_FieldPositions[8], -1) << "Control.SwitchPos";
    EXPECT_EQ(binding.m_Values, (std::vector<KvBb2FieldValue>{
                                    {0, false}, {1, true}, {0, false}, {0, false}, {0, false}}))
        << "no OperationalMode at all: IDLE, STANDBY and RUN are absent";
}

TEST_F(KvBb2BlockBindingTest, BindingFailsForAWrongOwnerOrAnUnenumeratedField)
{
    const int selector = m_desc.AddBlock("Sel", "TestModeSelect");
    // An enumerated field that is missing altogether is accepted, as the test above shows; one
    // that is present without its settings makes the binding fail.
    m_desc.AddField(selector, "Control.OperationalMode");  // exists, but not enumerated
    const int coupler = m_desc.AddBlock("Cpl", "IqCoupler");
    m_desc.AddBlock("Other", "IqPacker");
    auto device = Attach();

    KvBb2BlockBinding binding;
    EXPECT_EQ(BindBlock(binding, *device, "TestModeSelect", selector, SelectorFields, SelectorEnums),
              KVAPI_E_NOT_FOUND);
    EXPECT_FALSE(binding.m_Bound);
    EXPECT_EQ(binding.m_FieldPositions.size(), SelectorFields.size()) << "the positions were filled";
    // Index 7 is Control.OperationalMode, the field that caused the failure: its position was
    // found before its settings were looked up.
    EXPECT_NE(binding.m_FieldPositions[7], -1);

    KvBb2BlockBinding wrongOwner;
    // The type IqCoupler exists on the device, but the block passed as owner is a TestModeSelect.
    EXPECT_EQ(BindBlock(wrongOwner, *device, "IqCoupler", selector, CouplerFields, CouplerEnums),
              KVAPI_E_CONFIG);
    EXPECT_FALSE(wrongOwner.m_Bound);
    EXPECT_NE(wrongOwner.m_BlockType, -1) << "the type was found before the owner was checked";

    KvBb2BlockBinding unknown;
    // No block of type IqInvert was added, so the search for the type fails and the valid owner
    // index makes no difference.
    EXPECT_EQ(BindBlock(unknown, *device, "IqInvert", coupler, InverterFields, InverterEnums),
              KVAPI_E_NOT_FOUND);
    EXPECT_EQ(unknown.m_BlockType, -1) << "nothing changed";
    // Here the type exists and the owner index 99 is outside the description, which gives a
    // different error from an owner of the wrong type.
    EXPECT_EQ(BindBlock(unknown, *device, "IqCoupler", 99, CouplerFields, CouplerEnums),
              KVAPI_E_INVALID_ARG);
}

TEST_F(KvBb2BlockBindingTest, FieldReadsAndWritesAreQueuedByPosition)
{
    const DriverKind& fifo = kKinds[7];
    const int block = AddFullBlock(fifo, "Fifo");
    auto device = Attach();
    KvBb2BlockBinding binding;
    std::vector<KvBb2BrpOp> batch;
    // An unbound binding ignores the write and answers the read with -1, so a driver may queue
    // without checking first.
    binding.QueueFieldWrite(batch, 0, 0);
    EXPECT_EQ(binding.QueueFieldRead(batch, 0), -1);
    EXPECT_TRUE(batch.empty()) << "nothing while unbound";
    ASSERT_EQ(BindBlock(binding, *device, fifo.block, block, *fifo.fields, *fifo.enums), KVAPI_OK);

    const int mode = 8;  // Control.OperationalMode
    // Counted over the whole flat list: DISABLED, ENABLED, IDLE, STANDBY, RUN.
    const int run = 4;   // the fifth setting
    binding.QueueFieldWrite(batch, mode, run);
    // A read returns its index in the batch, which is where the caller finds its result later. The
    // write took index 0, so the two reads get 1 and 2.
    EXPECT_EQ(binding.QueueFieldRead(batch, 14), 1);  // Load
    EXPECT_EQ(binding.QueueFieldRead(batch, mode), 2);
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].m_Kind, BRP_MASKED_WRITE);
    // The masked operations carry positions in the description, not register addresses and bit
    // masks: m_Address holds the block type and m_Mask the field.
    EXPECT_EQ(batch[0].m_Address, binding.m_BlockType);
    EXPECT_EQ(batch[0].m_Mask, binding.m_FieldPositions[size_t(mode)]);
    // The value the description gives RUN, not the setting's index 4.
    EXPECT_EQ(batch[0].m_Value, 22);
    EXPECT_EQ(batch[0].m_Selector, 0);
    EXPECT_EQ(batch[1].m_Kind, BRP_MASKED_READ);
    EXPECT_EQ(batch[1].m_Mask, binding.m_FieldPositions[14]);

    // Unknown fields and settings queue nothing.
    for (auto [field, setting] : {std::pair{-1, 0}, {18, 0}, {mode, -1}, {mode, 13}}) {
        SCOPED_TRACE(std::to_string(field) + "/" + std::to_string(setting));
        binding.QueueFieldWrite(batch, field, setting);
        EXPECT_EQ(batch.size(), 3u);
    }
    // Every listed field was added to this block, so 18 can only be refused for lying beyond the
    // driver's list.
    EXPECT_EQ(binding.QueueFieldRead(batch, 18), -1);
    // From here the binding is edited by hand to look as if the description lacked first the
    // setting and then the field; neither call may add to the batch.
    binding.m_Values[size_t(run)].m_Found = false;
    binding.QueueFieldWrite(batch, mode, run);
    binding.m_FieldPositions[size_t(mode)] = -1;
    EXPECT_EQ(binding.QueueFieldRead(batch, mode), -1);
    EXPECT_EQ(batch.size(), 3u);

    // The queued batch goes to the driver in one request.
    m_host.ClearRequests();
    std::vector<KvBb2BrpResult> results;
    ASSERT_EQ(binding.m_Brp->Execute(batch, results), KVAPI_OK);
    // The write has a result entry as well, which keeps the indices returned by QueueFieldRead
    // valid.
    EXPECT_EQ(results.size(), 3u);
    EXPECT_EQ(RequestsOf(SimBb2Device::BrpCode).size(), 1u);
}

TEST_F(KvBb2BlockBindingTest, LinkedEntriesBindWhereTheirOwnerHasThem)
{
    const int owner = m_desc.AddBlock("Port1", "IqPacker");
    // The third argument puts this block in namespace 1, apart from the entries added for the
    // first block.
    const int other = m_desc.AddBlock("Port2", "IqPacker", 1);
    m_desc.AddEntry1(owner, "Irq");
    // The two entries differ in their flag: with 0, the 512 is doubled to a size of 1024; with 1,
    // Bind does not set a size.
    m_desc.AddEntry2(owner, "Words", 0, 512);
    m_desc.AddEntry2(owner, "Bytes", 1, 512);
    // Pushed directly instead of through AddEntry1, which would have given it an owner.
    m_desc.m_Entries1.push_back({0, "Loose", 0, 0, 0});  // in the namespace, owned by nobody
    auto device = Attach();

    KvBb2LinkedEntry1Ref irq;
    EXPECT_EQ(irq.Bind(*device, "Irq", owner), KVAPI_OK);
    EXPECT_TRUE(irq.m_Bound);
    EXPECT_EQ(irq.m_Entry, 0);
    KvBb2LinkedEntry1Ref loose;
    // The name is found in the namespace, but the entry does not belong to the block, so the
    // binding is refused.
    EXPECT_EQ(loose.Bind(*device, "Loose", owner), KVAPI_E_CONFIG);
    EXPECT_FALSE(loose.m_Bound);
    EXPECT_EQ(loose.Bind(*device, "Irq", other), KVAPI_E_CONFIG) << "another namespace";

    KvBb2LinkedEntry2Ref words, bytes;
    // A marker value that the description does not contain, so any write to the size by Bind would
    // show.
    bytes.m_Size = 7;
    EXPECT_EQ(words.Bind(*device, "Words", owner), KVAPI_OK);
    EXPECT_EQ(words.m_Size, 1024);
    EXPECT_EQ(bytes.Bind(*device, "Bytes", owner), KVAPI_OK);
    EXPECT_EQ(bytes.m_Size, 7) << "flag 1 leaves the size alone";
    EXPECT_EQ(bytes.Bind(*device, "Words", other), KVAPI_E_CONFIG);
}
