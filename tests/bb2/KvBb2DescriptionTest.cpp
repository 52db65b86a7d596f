// A description written as readable tables, encoded, served by a simulated device and
// loaded back; the wire's own quirks pinned with hand-made bytes.
#include <gtest/gtest.h>

#include "Bb2/KvBb2Dal.h"
#include "Bb2/KvBb2Description.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"
#include "sim/SimHostDescription.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// The tests address rows by position: relations name their target by index, enumeration values
// name their enumeration by index, and the lookup test expects fixed positions. Append new rows at
// the end of a table; a row put in front of others shifts those numbers.
SimBb2Desc SampleDesc()
{
    SimBb2Desc d;
    // The key of a block type is namespace plus name, so the two "IqPacker" rows can stand
    // together. The lookup for namespace 1 has to give position 2, not 0.
    d.m_BlockTypes = {
        {0, "IqPacker", 1, 10, "packs", "", "v2"},
        {0, "ConstRateSource", 2, 11, "", "", ""},
        {1, "IqPacker", 3, 12, "", "", ""},  // same name in another namespace
    };
    d.m_TextTriples = {{"Fw.Name", "a", "b"}};
    // The three fields share namespace 10 and differ in name alone. The negative numbers are there
    // because signed values must survive the round trip.
    d.m_Fields = {
        {10, "Control.OperationalMode", 3, 4, "t1", "t2", 1, true, 5, "t3", 6, 2, 0, "t4", 0},
        {10, "WordCnt", 0, -7, "", "", 0, false, 0, "", 0, 0, 4, "", -1},
        {10, "Control.BlockEnable", 1, 0, "", "", 0, false, 0, "", 0, 1, 1, "", -1},
    };
    d.m_Entries1 = {{0, "Irq", 1, 7, 8}};
    d.m_Streams = {{0, "RxIq", 1}, {0, "TxIq", 2}};
    d.m_Blocks = {{0, "Port1"}, {0, "Port2"}};
    // The pair of 0 with stream 0 stands twice on purpose. Repeated relations are no error, and a
    // load keeps both copies, which is why five entries are expected under key 0.
    d.m_Relations = {
        {0, BB2_REL_BLOCK_TYPE, 0}, {0, BB2_REL_STREAM, 0}, {0, BB2_REL_ENTRY1, 0},
        {0, BB2_REL_ENTRY2, 0},     {0, BB2_REL_STREAM, 0}, {1, BB2_REL_BLOCK_TYPE, 1},
    };
    // Columns are scope, index, name, kind (0 number, 1 text), number and text. "Device.NumPorts"
    // appears in scopes 1 and 0 with different values, so a lookup that ignored the scope would
    // show. "Port.Big" is 2147483648, one more than an int32 holds, while "Port.Small" is the
    // lowest value that still fits.
    d.m_Properties = {
        {1, 0, "Device.NumPorts", 0, 2, ""},
        {1, 0, "Device.Bus", 1, 0, "USB"},
        {0, 0, "Device.NumPorts", 0, 5, ""},
        {1, 0, "Port.Big", 0, int64_t(1) << 31, ""},
        {1, 0, "Port.Small", 0, INT32_MIN, ""},
        {3, 2, "Vpd.RoSize", 0, 256, ""},
        {2, 1, "Port.Name", 1, 0, "in"},
    };
    d.m_Entries2 = {{0, "Buf", 0, 512, 1, 2, "txt"}};
    // One trait of each kind. The two ranges leave a gap between 860000000 and 950000000, which
    // the range test probes with 900000000.
    d.m_Traits = {
        {1, "RX_RFFREQ", BB2_TRAIT_RANGES, 0, {{50000000, 860000000}, {950000000, 1800000000}}},
        {1, "RX_BANDWIDTH", BB2_TRAIT_VALUE, 8000000, {}},
        {2, "HAS_X", BB2_TRAIT_NO_VALUE, 0, {}},
    };
    // The first column of the enumeration values below is a position in this table. Those rows
    // name position 0, so "Empty" at position 1 is an enumeration without values.
    d.m_Enums = {{10, "OperationalMode"}, {10, "Empty"}};
    d.m_EnumValues = {
        {0, "idle", "IDLE", 0},
        {0, "standby", "STANDBY", 1},
        {0, "run", "RUN", 2},
        {0, "run again", "RUN", 7},  // a repeated name: the first wins
    };
    return d;
}

// Joins a simulated host, one described node and an open connection. Member order matters: m_host
// has to exist before m_node is added to it, and since members are destroyed in reverse, m_dal
// goes away while the host is still there.
class KvBb2DescriptionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_node.SetDescription(m_desc);
        // A fatal failure here makes gtest skip the test body, so the tests can use m_dal without
        // checking it again. The description is not fixed by opening: tests swap it later on the
        // same connection.
        ASSERT_EQ(m_dal.OpenByIndex(0, true), KVAPI_OK);
    }

    // Serves another description over the connection that is already open and loads it into a
    // fresh object. The fresh object matters because a load leaves a table as it was when its item
    // is empty, so rows of an earlier case could otherwise remain.
    KVAPI_RESULT Reload(const SimBb2Desc& desc)
    {
        m_node.SetDescription(desc);
        m_loaded = KvBb2Description{};
        return m_loaded.Load(m_dal);
    }

    /// Loads a description whose one item is the given bytes.
    KVAPI_RESULT LoadItem(int item, const Bytes& bytes)
    {
        // Starting from an empty description keeps the sample's rows out, so the result of the
        // load depends on the hand-made bytes alone.
        m_node.SetDescription(SimBb2Desc{});
        m_node.SetItem(item, bytes);
        m_loaded = KvBb2Description{};
        return m_loaded.Load(m_dal);
    }

    SimHost m_host;
    // A reference, because AddTo is given the host and returns the node it placed there under
    // number 0. Changes made through it take effect for later loads.
    SimBb2Device& m_node = SimBb2Device::AddTo(m_host, 0);
    SimBb2Desc m_desc = SampleDesc();
    KvBb2Dal m_dal;
    KvBb2Description m_loaded;
};

} // namespace

TEST_F(KvBb2DescriptionTest, EveryTableLoadsAsWritten)
{
    ASSERT_EQ(m_loaded.Load(m_dal), KVAPI_OK);
    EXPECT_TRUE(m_loaded.m_Loaded);
    EXPECT_EQ(m_loaded.m_BlockTypes, m_desc.m_BlockTypes);
    EXPECT_EQ(m_loaded.m_TextTriples, m_desc.m_TextTriples);
    EXPECT_EQ(m_loaded.m_Fields, m_desc.m_Fields);
    EXPECT_EQ(m_loaded.m_Entries1, m_desc.m_Entries1);
    EXPECT_EQ(m_loaded.m_Streams, m_desc.m_Streams);
    EXPECT_EQ(m_loaded.m_Blocks, m_desc.m_Blocks);
    EXPECT_EQ(m_loaded.m_Properties, m_desc.m_Properties);
    EXPECT_EQ(m_loaded.m_Entries2, m_desc.m_Entries2);
    EXPECT_EQ(m_loaded.m_Traits, m_desc.m_Traits);
    EXPECT_EQ(m_loaded.m_Enums, m_desc.m_Enums);
    // Relations and enumeration values load into maps grouped by their first column, so they can't
    // be compared with the flat source tables as the others are. The six relation rows fall under
    // keys 0 and 1.
    ASSERT_EQ(m_loaded.m_RelationMap.size(), 2u);
    // Five of the six rows have key 0, counting the repeated stream pair twice.
    EXPECT_EQ(m_loaded.m_RelationMap.at(0).size(), 5u);
    // Only enumeration 0 has values. "Empty" gets no entry in the map, not even an empty list.
    ASSERT_EQ(m_loaded.m_EnumValueMap.size(), 1u);
    EXPECT_EQ(m_loaded.m_EnumValueMap.at(0), m_desc.m_EnumValues);
}

// The Find...Index calls yield a row's position in its table, and the Get... calls fill in the row
// itself. Both use the same keys: namespace and name for most tables, the name alone for text
// triples, and scope, index and name for properties.
TEST_F(KvBb2DescriptionTest, LookupsByKey)
{
    ASSERT_EQ(m_loaded.Load(m_dal), KVAPI_OK);
    int position = -1;
    EXPECT_TRUE(m_loaded.FindBlockTypeIndex(1, "IqPacker", &position));
    EXPECT_EQ(position, 2);
    EXPECT_TRUE(m_loaded.FindFieldIndex(10, "WordCnt", &position));
    EXPECT_EQ(position, 1);
    EXPECT_TRUE(m_loaded.FindStreamIndex(0, "TxIq", &position));
    EXPECT_EQ(position, 1);
    EXPECT_TRUE(m_loaded.FindBlockIndex(0, "Port2", &position));
    EXPECT_EQ(position, 1);
    EXPECT_TRUE(m_loaded.FindPropertyIndex(3, 2, "Vpd.RoSize", &position));
    EXPECT_EQ(position, 5);
    EXPECT_TRUE(m_loaded.FindTraitIndex(2, "HAS_X", &position));
    EXPECT_EQ(position, 2);
    EXPECT_TRUE(m_loaded.FindEnumIndex(10, "Empty", &position));
    EXPECT_EQ(position, 1);
    // The position is not compared for this lookup and the next, as each of the two tables has a
    // single row.
    EXPECT_TRUE(m_loaded.FindTextTripleIndex("Fw.Name", &position));
    EXPECT_TRUE(m_loaded.FindLinkedEntry1Index(0, "Irq", &position));

    // Exact in namespace, case and length.
    EXPECT_FALSE(m_loaded.FindFieldIndex(10, "control.operationalmode", &position));
    EXPECT_FALSE(m_loaded.FindFieldIndex(10, "Control.OperationalMod", &position));
    // The name exists, but under namespace 10. Namespace 11 is merely what "ConstRateSource"
    // refers to and holds no fields.
    EXPECT_FALSE(m_loaded.FindFieldIndex(11, "WordCnt", &position));
    EXPECT_FALSE(m_loaded.FindBlockTypeIndex(2, "IqPacker", &position));

    KvBb2RegField field;
    ASSERT_TRUE(m_loaded.GetField(10, "Control.OperationalMode", &field));
    EXPECT_EQ(field, m_desc.m_Fields[0]);
    KvBb2BlockType type;
    ASSERT_TRUE(m_loaded.GetBlockType(0, "ConstRateSource", &type));
    EXPECT_EQ(type.m_RegisterNamespace, 11);
    KvBb2StreamEntry stream;
    ASSERT_TRUE(m_loaded.GetStream(0, "RxIq", &stream));
    EXPECT_EQ(stream.m_StreamKind, 1);
    KvBb2LinkedEntry1 entry1;
    ASSERT_TRUE(m_loaded.GetLinkedEntry1(0, "Irq", &entry1));
    EXPECT_EQ(entry1, m_desc.m_Entries1[0]);
    KvBb2BlockInstance block;
    ASSERT_TRUE(m_loaded.GetBlock(0, "Port1", &block));
    KvBb2Property property;
    ASSERT_TRUE(m_loaded.GetProperty(2, 1, "Port.Name", &property));
    EXPECT_EQ(property.m_Text, "in");
    KvBb2TraitValue trait;
    ASSERT_TRUE(m_loaded.FindTrait(1, "RX_BANDWIDTH", &trait));
    EXPECT_EQ(trait.m_Value, 8000000);
    KvBb2Enum enumeration;
    ASSERT_TRUE(m_loaded.GetEnum(10, "OperationalMode", &enumeration));
    KvBb2TextTriple triple;
    ASSERT_TRUE(m_loaded.GetTextTriple("Fw.Name", &triple));
    EXPECT_EQ(triple.m_Text2, "b");
    EXPECT_FALSE(m_loaded.GetTextTriple("fw.name", &triple));
    EXPECT_TRUE(m_loaded.m_Entry2Map.count({0, "Buf"}) == 1);
}

// A relation matches when key, kind and target index all agree. The negative checks change one
// part at a time: a wrong target under key 1, a wrong target under key 0, then a key with no rows.
TEST_F(KvBb2DescriptionTest, RelationsAndEnumerationValues)
{
    ASSERT_EQ(m_loaded.Load(m_dal), KVAPI_OK);
    EXPECT_TRUE(m_loaded.ContainsPair(0, BB2_REL_BLOCK_TYPE, 0));
    EXPECT_TRUE(m_loaded.ContainsPair(0, BB2_REL_STREAM, 0));
    EXPECT_TRUE(m_loaded.ContainsPair(0, BB2_REL_ENTRY1, 0));
    EXPECT_TRUE(m_loaded.ContainsPair(0, BB2_REL_ENTRY2, 0));
    EXPECT_TRUE(m_loaded.ContainsPair(1, BB2_REL_BLOCK_TYPE, 1));
    EXPECT_FALSE(m_loaded.ContainsPair(1, BB2_REL_BLOCK_TYPE, 0));
    EXPECT_FALSE(m_loaded.ContainsPair(0, BB2_REL_STREAM, 1));
    EXPECT_FALSE(m_loaded.ContainsPair(5, BB2_REL_BLOCK_TYPE, 0));

    KvBb2EnumValue value;
    // "RUN" is listed with values 2 and 7, and a search by name gives the earlier row. The later
    // one stays reachable by its value, as the search for 7 below shows.
    ASSERT_TRUE(m_loaded.FindEnumValue(0, "RUN", &value));
    EXPECT_EQ(value.m_Value, 2u);
    EXPECT_EQ(value.m_Text, "run");
    // The search compares the name column, "RUN". The text column, "run", does not count as a
    // name.
    EXPECT_FALSE(m_loaded.FindEnumValue(0, "run", &value));
    EXPECT_FALSE(m_loaded.FindEnumValue(1, "RUN", &value));
    ASSERT_TRUE(m_loaded.FindEnumValueByValue(0, 7, &value));
    EXPECT_EQ(value.m_Text, "run again");
    EXPECT_FALSE(m_loaded.FindEnumValueByValue(0, 3, &value));

    // Starts with one blank element so that the comparison below also proves the call replaces the
    // vector's contents and does not append to them.
    std::vector<KvBb2EnumValue> values{{}};
    ASSERT_TRUE(m_loaded.GetEnumValues(10, "OperationalMode", &values));
    EXPECT_EQ(values, m_desc.m_EnumValues);
    // An enumeration that exists without values gives the same false as one that is missing, so a
    // caller can't tell the two apart from this result.
    EXPECT_FALSE(m_loaded.GetEnumValues(10, "Empty", &values));
    EXPECT_FALSE(m_loaded.GetEnumValues(10, "Missing", &values));
}

TEST_F(KvBb2DescriptionTest, PropertyValuesByKindAndScope)
{
    ASSERT_EQ(m_loaded.Load(m_dal), KVAPI_OK);
    // Each call starts with value at 99. A row that expects 99 along with an error therefore
    // checks that a failed read leaves the caller's variable alone.
    const struct { const char* name; int scope; KVAPI_RESULT result; int value; } ints[] = {
        {"Device.NumPorts", 1, KVAPI_OK, 2},
        {"Port.Small", 1, KVAPI_OK, INT32_MIN},
        {"Device.Bus", 1, KVAPI_E_INVALID_TYPE, 99},
        {"Port.Big", 1, KVAPI_E_INVALID_TYPE, 99},  // 2^31 does not fit
        {"Missing", 1, KVAPI_E_NOT_FOUND, 99},
        {"Device.NumPorts", 0, KVAPI_OK, 5},
        {"Vpd.RoSize", 3, KVAPI_E_NOT_FOUND, 99},  // stored under index 2
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.name);
        int value = 99;
        EXPECT_EQ(m_loaded.GetScopedInt32Property(c.scope, 0, c.name, &value), c.result);
        EXPECT_EQ(value, c.value);
    }
    int value = 99;
    // The short form takes an index and reads scope 1: it gives 2, the scope 1 value, and not the
    // 5 stored under scope 0.
    EXPECT_EQ(m_loaded.GetIntProperty(0, "Device.NumPorts", &value), KVAPI_OK);
    EXPECT_EQ(value, 2);
    int64_t big = 0;
    // The same property that the 32-bit read refuses is returned whole here. Reading a text
    // property as a number remains a type error at either width.
    EXPECT_EQ(m_loaded.GetScopedInt64Property(1, 0, "Port.Big", &big), KVAPI_OK);
    EXPECT_EQ(big, int64_t(1) << 31);
    EXPECT_EQ(m_loaded.GetScopedInt64Property(2, 1, "Port.Name", &big), KVAPI_E_INVALID_TYPE);

    std::string text = "x";
    EXPECT_EQ(m_loaded.GetStringProperty(0, "Device.Bus", &text), KVAPI_OK);
    EXPECT_EQ(text, "USB");
    // Reset so that the two failing reads below can be seen to leave the string unchanged.
    text = "x";
    EXPECT_EQ(m_loaded.GetStringProperty(0, "Device.NumPorts", &text), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(m_loaded.GetStringProperty(1, "Port.Name", &text), KVAPI_E_NOT_FOUND);  // scope 2
    EXPECT_EQ(text, "x");
    EXPECT_EQ(m_loaded.GetScopedStringProperty(2, 1, "Port.Name", &text), KVAPI_OK);
    EXPECT_EQ(text, "in");
}

// Contains asks about one value and ContainsRange about a whole span. The hand-built traits cover
// the rules on small numbers, and the loaded one shows that they hold for decoded data.
TEST_F(KvBb2DescriptionTest, TraitValuesAndRanges)
{
    ASSERT_EQ(m_loaded.Load(m_dal), KVAPI_OK);
    KvBb2TraitValue two;
    two.m_Kind = BB2_TRAIT_RANGES;
    // The ranges overlap and together cover 0 to 12, yet they are not merged. For 5 to 10, the
    // first holds 5 but not 10 and the second holds 10 but not 5, so the answer is false; as the
    // single range 0 to 12 it is true.
    two.m_Ranges = {{0, 7}, {6, 12}};
    KvBb2TraitValue one = two;
    one.m_Ranges = {{0, 12}};
    KvBb2TraitValue single;
    single.m_Kind = BB2_TRAIT_VALUE;
    single.m_Value = 5;
    KvBb2TraitValue none;
    none.m_Kind = BB2_TRAIT_NO_VALUE;

    EXPECT_FALSE(two.ContainsRange(5, 10));  // no single range holds both ends
    EXPECT_TRUE(one.ContainsRange(5, 10));
    EXPECT_TRUE(two.ContainsRange(7, 7));
    // Range ends are inclusive: 12 is in and 13 is out.
    EXPECT_TRUE(two.Contains(12));
    EXPECT_FALSE(two.Contains(13));
    EXPECT_FALSE(two.Contains(-1));
    EXPECT_TRUE(single.Contains(5));
    EXPECT_FALSE(single.Contains(6));
    // A single value acts like a range from 5 to 5, so a span matches only when both of its ends
    // are 5.
    EXPECT_FALSE(single.ContainsRange(5, 6));
    EXPECT_TRUE(single.ContainsRange(5, 5));
    // A trait without a value contains nothing, and that includes zero.
    EXPECT_FALSE(none.Contains(0));
    EXPECT_FALSE(none.ContainsRange(0, 0));

    KvBb2TraitValue rf;
    ASSERT_TRUE(m_loaded.FindTrait(1, "RX_RFFREQ", &rf));
    EXPECT_TRUE(rf.Contains(474999999));
    EXPECT_FALSE(rf.Contains(900000000));
    EXPECT_TRUE(rf.ContainsRange(950000000, 1800000000));
}

// Several codes on the wire differ from the numbers kept in memory. Hand-made bytes are used
// because a round trip through the encoder would pass even if encoder and decoder shared the same
// wrong mapping.
TEST_F(KvBb2DescriptionTest, WireCodesMapToTheirStoredValues)
{
    // A property whose scope byte 0 means scope 3, its index a non-shortest -1 and its
    // number the one-byte second zero.
    Bytes property{'P', 0, 0x00, 0xBF, 0xFF, 0x00, 0xFF};
    ASSERT_EQ(LoadItem(30, ListItem(30, {property})), KVAPI_OK);
    ASSERT_EQ(m_loaded.m_Properties.size(), 1u);
    EXPECT_EQ(m_loaded.m_Properties[0], (KvBb2Property{3, -1, "P", 0, 0, ""}));

    // Relation kind bytes 2 and 3 name a stream and a kind-2 entry.
    ASSERT_EQ(LoadItem(28, ListItem(28, {{0x00, 2, 0x05}, {0x00, 3, 0x06}, {0x00, 1, 0x07}})), KVAPI_OK);
    EXPECT_TRUE(m_loaded.ContainsPair(0, BB2_REL_STREAM, 5));
    EXPECT_TRUE(m_loaded.ContainsPair(0, BB2_REL_ENTRY2, 6));
    EXPECT_TRUE(m_loaded.ContainsPair(0, BB2_REL_ENTRY1, 7));

    // Field flags: class 4 reads as 2, kind B 0 as 2, 1 as 0, 2 as 1; the namespace in a
    // two-byte form.
    auto field = [](uint8_t flags1, uint8_t flags2) {
        // Only the two flag bytes vary. In flags1 the high half is the class, bits 1 and 2 are the
        // mode and bit 0 is the flag; in flags2 the high half is kind A and the low half kind B.
        return Bytes{0x80, 0x0A, 'F', 0, flags1, 0x01, 0, 0, 0x02, 0, 0x03, flags2, 0, 0x7F};
    };
    ASSERT_EQ(LoadItem(20, ListItem(20, {field(0x43, 0x20), field(0x30, 0x01), field(0x10, 0x12),
                                          field(0x00, 0x04)})),
              KVAPI_E_CONFIG);  // all four share {10, "F"}; the table is decoded first
    // The load failed over the repeated key, but the decoded rows stay in m_Fields, so their
    // contents can still be checked.
    ASSERT_EQ(m_loaded.m_Fields.size(), 4u);
    const KvBb2RegField& f = m_loaded.m_Fields[0];
    EXPECT_EQ(f.m_Namespace, 10);
    // Field 0 has flags 0x43 and 0x20. The high half 4 of 0x43 is stored as class 2, and the low
    // half 3 gives mode 1 with the flag set. In 0x20, the 2 is kind A and the 0 is stored as kind
    // B 2.
    EXPECT_EQ(f.m_Class, 2);
    EXPECT_EQ(f.m_Mode, 1);
    EXPECT_TRUE(f.m_Flag);
    EXPECT_EQ(f.m_KindA, 2);
    EXPECT_EQ(f.m_KindB, 2);
    // The closing 0x7F is the one-byte form of -1.
    EXPECT_EQ(f.m_EnumIndex, -1);
    EXPECT_EQ(m_loaded.m_Fields[1].m_Class, 3);
    EXPECT_EQ(m_loaded.m_Fields[1].m_KindB, 0);
    EXPECT_EQ(m_loaded.m_Fields[2].m_KindA, 1);
    EXPECT_EQ(m_loaded.m_Fields[2].m_KindB, 1);
    // Kind B code 4 is stored unchanged, unlike codes 0, 1 and 2.
    EXPECT_EQ(m_loaded.m_Fields[3].m_KindB, 4);

    // Trait forms 0, 1 and 2 are kinds 1, 2 and 3.
    ASSERT_EQ(LoadItem(36, ListItem(36, {{0x01, 'A', 0, 0}, {0x01, 'B', 0, 1, 0x05}, {0x01, 'C', 0, 2, 0x01, 0x01, 0x02}})),
              KVAPI_OK);
    EXPECT_EQ(m_loaded.m_Traits[0].m_Kind, BB2_TRAIT_NO_VALUE);
    EXPECT_EQ(m_loaded.m_Traits[1].m_Kind, BB2_TRAIT_VALUE);
    EXPECT_EQ(m_loaded.m_Traits[1].m_Value, 5);
    // After form 2 comes the number of ranges, here 1, and then the two ends of each range, here 1
    // and 2.
    EXPECT_EQ(m_loaded.m_Traits[2].m_Ranges, (std::vector<KvBb2Range>{{1, 2}}));
}

TEST_F(KvBb2DescriptionTest, CodesOutsideTheirTablesAreFormatErrors)
{
    // Each entry is a single row with one thing wrong, mostly the first code past the accepted
    // ones. The two range count cases matter because the count comes from the data: a negative
    // one, or one larger than the remaining bytes can hold, has to be refused.
    const struct { const char* name; int item; Bytes content; } cases[] = {
        {"field class 5", 20, {0x00, 'F', 0, 0x50, 0, 0, 0, 0, 0, 0, 0x00, 0, 0x7F}},
        {"field mode 2", 20, {0x00, 'F', 0, 0x04, 0, 0, 0, 0, 0, 0, 0x00, 0, 0x7F}},
        {"field kind A 3", 20, {0x00, 'F', 0, 0x00, 0, 0, 0, 0, 0, 0, 0x30, 0, 0x7F}},
        {"field kind B 5", 20, {0x00, 'F', 0, 0x00, 0, 0, 0, 0, 0, 0, 0x05, 0, 0x7F}},
        {"kind-1 flag byte 2", 22, {0x00, 'E', 0, 2, 0, 0}},
        {"stream kind 4", 24, {0x00, 'S', 0, 4}},
        {"relation kind 4", 28, {0x00, 4, 0x00}},
        {"property scope 4", 30, {'P', 0, 4, 0x00, 0x00, 0x00}},
        {"property kind 2", 30, {'P', 0, 0, 0x00, 2, 0x00}},
        {"trait form 3", 36, {0x00, 'T', 0, 3}},
        {"trait with a negative range count", 36, {0x00, 'T', 0, 2, 0x7F}},
        {"trait with more ranges than bytes", 36, {0x00, 'T', 0, 2, 0x20, 0x01, 0x02}},
        {"enumeration value of -1", 40, {0x00, 0, 'N', 0, 0x7F}},
        {"namespace beyond 32 bits", 26, {0xF3, 0xFF, 0xFF, 0xFF, 0xFF, 'B', 0}},
        {"name without terminator", 26, {0x00, 'B'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadItem(c.item, ListItem(c.item, {c.content})), KVAPI_E_INVALID_FORMAT);
        EXPECT_FALSE(m_loaded.m_Loaded);
    }
}

TEST_F(KvBb2DescriptionTest, RepeatedKeysAreConfigurationErrors)
{
    // Changes a fresh copy of the sample, so each case differs from a loadable description by one
    // added row.
    auto with = [](auto change) {
        SimBb2Desc d = SampleDesc();
        change(d);
        return d;
    };
    // Some added rows repeat the key but differ elsewhere: "RxIq" with another stream kind,
    // "Device.Bus" as a number instead of a text. Uniqueness is thus judged by key, not by whole
    // row. Relations and enumeration value names are not listed, as the sample repeats both and
    // still loads.
    const struct { const char* name; SimBb2Desc desc; } cases[] = {
        {"block types", with([](SimBb2Desc& d) { d.m_BlockTypes.push_back(d.m_BlockTypes[0]); })},
        {"text triples", with([](SimBb2Desc& d) { d.m_TextTriples.push_back({"Fw.Name", "", ""}); })},
        {"register fields", with([](SimBb2Desc& d) { d.m_Fields.push_back(d.m_Fields[1]); })},
        {"streams", with([](SimBb2Desc& d) { d.m_Streams.push_back({0, "RxIq", 0}); })},
        {"properties", with([](SimBb2Desc& d) { d.m_Properties.push_back({1, 0, "Device.Bus", 0, 1, ""}); })},
        {"traits", with([](SimBb2Desc& d) { d.m_Traits.push_back({2, "HAS_X", 1, 0, {}}); })},
        {"enumerations", with([](SimBb2Desc& d) { d.m_Enums.push_back({10, "Empty"}); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Reload(c.desc), KVAPI_E_CONFIG);
        EXPECT_FALSE(m_loaded.m_Loaded);
    }
}

TEST_F(KvBb2DescriptionTest, FailedItemReadEndsTheLoadWithItsResult)
{
    // The failure applies to one request only, which is why the last load in this test succeeds
    // without any reset.
    m_host.FailNextIoctlStatus(KvWire::DRV_E_TIMEOUT);
    EXPECT_EQ(m_loaded.Load(m_dal), KVAPI_E_TIMEOUT);
    EXPECT_FALSE(m_loaded.m_Loaded);
    // Never opened, so the load ends with a driver error and no node is involved.
    KvBb2Dal closed;
    EXPECT_EQ(m_loaded.Load(closed), KVAPI_E_DEV_DRIVER);
    // The next load tries again.
    EXPECT_EQ(m_loaded.Load(m_dal), KVAPI_OK);
}

TEST_F(KvBb2DescriptionTest, EmptyItemsKeepTheirTables)
{
    ASSERT_EQ(m_loaded.Load(m_dal), KVAPI_OK);
    SimBb2Desc d = SampleDesc();
    d.m_BlockTypes.clear();  // item 16 absent now
    d.m_Relations.clear();
    d.m_Streams = {{0, "Other", 0}};
    m_node.SetDescription(d);
    // Loads into the same object on purpose. Reload would start from a fresh one and hide what is
    // kept from the first load.
    ASSERT_EQ(m_loaded.Load(m_dal), KVAPI_OK);
    EXPECT_EQ(m_loaded.m_BlockTypes.size(), 3u);
    // The position may be null when only the existence of a row matters.
    EXPECT_TRUE(m_loaded.FindBlockTypeIndex(0, "IqPacker", nullptr));
    // An item with rows replaces its table: "Other" is now the only stream, and "RxIq" from the
    // first load is gone.
    EXPECT_EQ(m_loaded.m_Streams, d.m_Streams);
    EXPECT_FALSE(m_loaded.FindStreamIndex(0, "RxIq", nullptr));
    // Relations come from their item alone.
    EXPECT_FALSE(m_loaded.ContainsPair(0, BB2_REL_BLOCK_TYPE, 0));
}

TEST_F(KvBb2DescriptionTest, LoadsFromASubDeviceBlock)
{
    std::map<int, Bytes> items = m_desc.Items();
    std::map<int, Bytes> block;
    // The block must carry each of these twelve items. Indexing the map inserts an empty entry for
    // an item the description did not produce, so the number is present even without content.
    for (int n : {16, 18, 20, 22, 24, 26, 28, 30, 34, 36, 38, 40})
        block[n] = items[n];  // present, possibly empty
    ASSERT_EQ(m_loaded.LoadFromBlob(SubDeviceBlock(block)), KVAPI_OK);
    EXPECT_EQ(m_loaded.m_Fields, m_desc.m_Fields);
    EXPECT_TRUE(m_loaded.ContainsPair(0, BB2_REL_STREAM, 0));

    // Leaving an item out of a block is a format error, while a load from the device accepts an
    // absent item, as the test before this one shows with item 16.
    block.erase(34);
    KvBb2Description other;
    EXPECT_EQ(other.LoadFromBlob(SubDeviceBlock(block)), KVAPI_E_INVALID_FORMAT);
    EXPECT_FALSE(other.m_Loaded);
}

// Lookups on an object that was never loaded report "not found" in their usual way, so callers
// need no separate check first.
TEST_F(KvBb2DescriptionTest, NothingIsFoundBeforeALoad)
{
    KvBb2Description empty;
    int position = 0;
    EXPECT_FALSE(empty.FindBlockTypeIndex(0, "IqPacker", &position));
    EXPECT_FALSE(empty.ContainsPair(0, 0, 0));
    int value = 0;
    EXPECT_EQ(empty.GetIntProperty(0, "Device.NumPorts", &value), KVAPI_E_NOT_FOUND);
}

TEST(KvBb2HostDescriptionTest, DescribedDeviceServesItsDescription)
{
    SimHost host;
    std::string error;
    // One text line sets up node 2. Its serial is above 2147483647 and so also checks that serials
    // are carried in more than 32 bits.
    ASSERT_TRUE(BuildSimHost(host, "bb2 2 serial=2178000099 ports=4 bus=USB fw=9\n", &error)) << error;
    // An unknown key is refused. The same host is used afterwards, so the refusal must leave node
    // 2 working.
    EXPECT_FALSE(BuildSimHost(host, "bb2 3 colour=red\n", &error));
    KvBb2Dal dal;
    ASSERT_EQ(dal.OpenByIndex(2, true), KVAPI_OK);
    KvBb2Description description;
    ASSERT_EQ(description.Load(dal), KVAPI_OK);
    int ports = 0;
    EXPECT_EQ(description.GetIntProperty(0, "Device.NumPorts", &ports), KVAPI_OK);
    EXPECT_EQ(ports, 4);
    std::string bus;
    EXPECT_EQ(description.GetStringProperty(0, "Device.Bus", &bus), KVAPI_OK);
    EXPECT_EQ(bus, "USB");
    KvBb2DeviceInfo info;
    // The serial and firmware number of the text line come back through the device info, while
    // ports and bus come back as properties of the description.
    ASSERT_EQ(dal.GetDevice()->GetDeviceInfo(info), KVAPI_OK);
    EXPECT_EQ(info.m_Serial, 2178000099);
    EXPECT_EQ(info.m_FirmwareVersion, 9);
}
