/*
 * Checks descriptor lookup, single structures and whole configurations of the encoder library
 * against literal expected values. The descriptor says where each field sits, how its value is
 * checked and when it may change; the tests compare it with a hand-written table, then use
 * structures built from it to exercise setters, byte images, comparison and text. The last test
 * puts several structures into one configuration and looks at the order in which changed ones are
 * reported. Each test builds its own objects, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "Encoder/ZephonStructure.h"

using namespace Kvapi;

namespace {

// Packs both area sizes into one word, config bytes in the low 16 bits and status bytes in the
// high 16. SizeWord(36, 24) gives 0x00180024. A config size of 65536 or more would spill into the
// status half.
uint32_t SizeWord(uint32_t configBytes, uint32_t statusBytes)
{
    return configBytes | statusBytes << 16;
}

// A structure of the id with room for every field its descriptor names.
ZephonStructure Full(const char* name, int index = 0)
{
    // The lookup uses the id value alone, so the index has no effect on the layout. A name the
    // library does not know would silently be sized from the "264" descriptor.
    const ZephonStructDescrBase& d = FindZephonDescr(ZephonStructId(name, index).m_Value);
    // The three header words take config bytes 0 to 11 in every structure, so the config area
    // starts at 12. The status area may have no fields at all and starts at 0.
    uint32_t config = 12, status = 0;
    for (int i = 0; i < d.GetNumFields(); ++i) {
        const ZephonFieldDescr& f = d.GetFieldDescrs()[i];
        uint32_t& end = (f.m_Flags & ZEPHON_FIELD_CONFIG) ? config : status;
        // Each area must reach the end of its furthest 4-byte field, gaps included. For "TMX" the
        // last config field is at 36 and the last status field at 8, which gives 40 and 12 bytes.
        end = std::max(end, f.m_Offset + 4);
    }
    return ZephonStructure(ZephonStructId(name, index), SizeWord(config, status), 0x1000);
}

int FieldIndex(const ZephonStructure& s, const std::string& name)
{
    for (int i = 0; i < s.GetNumFields(); ++i)
        if (s.FieldName(i) == name)
            return i;
    // The setters answer false for index -1, so an EXPECT_FALSE on a misspelt field name would
    // pass unnoticed. Recording a failure here makes the typo visible while the test carries on.
    ADD_FAILURE() << "no field " << name;
    return -1;
}

} // namespace

TEST(ZephonStructDescrTest, DescriptorsMatchTheLayouts)
{
    // Per structure: field counts, every field's byte offset in its area, and for the
    // settable fields their check kind (r range, s signed, b boolean, l list) and change
    // class (i init, r restart, l live).
    const struct
    {
        const char* id;
        // The field count is the three header fields plus the config and status counts: "AEN" has
        // 3 + 11 + 2 = 16. A new row has to keep that sum.
        int fields, config, status;
        // Header offsets are left out. Config offsets come first, then status offsets counted from
        // the start of their own area, so in the "AEN" row 4 and 8 follow 56 without being out of
        // order.
        std::vector<uint32_t> offsets;
        // This string and the next need exactly one letter per config field, since the loop
        // indexes both by field number minus 3 and nothing checks their length beforehand.
        const char* kinds;
        const char* changes;
    } layouts[] = {
        {"AAC", 8, 5, 0, {16, 20, 24, 28, 32}, "rrbrr", "rrrrr"},
        {"AC3", 8, 5, 0, {20, 24, 28, 32, 36}, "bbbbb", "rrrrr"},
        {"AE3", 4, 1, 0, {16}, "r", "r"},
        {"MPA", 4, 1, 0, {16}, "b", "r"},
        {"DMD", 36, 33, 0,
         {24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76, 80, 84, 88, 92, 96, 100, 104, 108, 128, 132,
          136, 140, 144, 148, 152, 156, 160, 164, 168},
         "rbrrrrrbbbbrrrbbrrrbbbrrrrrrrrbbb", "iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii"},
        {"AEN", 16, 11, 2, {16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 4, 8}, "rslbbrrlssb", "iiiiillilii"},
        {"ACP", 6, 2, 1, {16, 20, 4}, "rr", "ii"},
        {"VCP", 41, 14, 24,
         {16, 20, 24, 28, 32, 36, 40, 44, 52, 56, 60, 64, 68, 84, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44,
          48, 52, 56, 60, 64, 68, 72, 76, 80, 84, 88, 92},
         "llrrrllrbbrrls", "iiiiilllllllil"},
        {"VEN", 38, 27, 8,
         {16, 20, 24, 28, 36, 40, 48, 56, 88, 104, 108, 112, 124, 128, 132, 140, 144, 148, 152, 156, 164, 168,
          184, 188, 192, 196, 212, 4, 8, 12, 16, 20, 24, 28, 32},
         "rsrlrrlbbrrbllbrrrrrrrrlblr", "irililrrrrllrlrrirlrlllrrir"},
        {"264", 8, 5, 0, {20, 24, 56, 60, 64}, "bbrbb", "llrlr"},
        {"MP2", 9, 6, 0, {16, 20, 24, 28, 44, 48}, "rrrbrb", "llllrr"},
        {"TMX", 8, 3, 2, {16, 20, 36, 4, 8}, "rrr", "lli"},
        {"TPG", 7, 4, 0, {20, 24, 28, 32}, "rrrr", "iill"},
        {"SYS", 8, 1, 4, {16, 0, 4, 8, 12}, "l", "i"},
        {"CNL", 5, 1, 1, {16, 4}, "l", "l"},
        {"HW0", 5, 0, 2, {20, 24}, "", ""},
        {"TPD", 6, 0, 3, {4, 12, 16}, "", ""},
    };
    ASSERT_EQ(std::size(layouts), 17u);
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.id);
        const ZephonStructDescrBase& d = FindZephonDescr(ZephonStructId(l.id, 0).m_Value);
        // Unknown ids fall back to the "264" descriptor, so an id missing from the library's table
        // would otherwise be compared with a foreign layout. Only "264" itself may resolve to that
        // address.
        if (std::string(l.id) != "264") {
            EXPECT_NE(&d, &FindZephonDescr(ZephonStructId("264", 0).m_Value));
        }
        // These counts stop the test when they differ, because the loops below use them to index
        // the descriptor's arrays and the row's offsets. Going on after a mismatch could read past
        // an end.
        ASSERT_EQ(d.GetNumFields(), l.fields);
        ASSERT_EQ(d.GetNumConfigFields(), l.config);
        ASSERT_EQ(d.GetNumStatusFields(), l.status);
        ASSERT_EQ(l.offsets.size(), size_t(l.fields - 3));
        const ZephonFieldDescr* f = d.GetFieldDescrs();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(f[i].m_Offset, uint32_t(4 * i));
            EXPECT_EQ(f[i].m_Flags, ZEPHON_FIELD_CONFIG | ZEPHON_FIELD_READONLY);
        }
        EXPECT_STREQ(d.GetFieldNames()[0], "ID");
        EXPECT_STREQ(d.GetFieldNames()[1], "INDEX");
        EXPECT_STREQ(d.GetFieldNames()[2], "SIZE");
        for (int i = 3; i < l.fields; ++i) {
            SCOPED_TRACE(d.GetFieldNames()[i]);
            EXPECT_EQ(f[i].m_Offset, l.offsets[size_t(i - 3)]);
            if (i < 3 + l.config) {
                // The kind's numeric value picks the letter, which ties the enumerators to the
                // order range 0, signed 1, boolean 2, list 3. Renumbering them breaks this line
                // even if the library still works.
                const char kind = "rsbl"[f[i].m_Kind];
                EXPECT_EQ(kind, l.kinds[i - 3]);
                // Only the change bits are kept here, and the comparison then demands exactly one
                // of the three classes. The check on the remaining bits shows that a settable
                // field carries the config flag and is not read-only.
                const uint32_t change = f[i].m_Flags & (ZEPHON_FIELD_CHG_INIT | ZEPHON_FIELD_CHG_RESTART | ZEPHON_FIELD_CHG_LIVE);
                const char want = l.changes[i - 3];
                EXPECT_EQ(change, want == 'i' ? ZEPHON_FIELD_CHG_INIT : want == 'r' ? ZEPHON_FIELD_CHG_RESTART : ZEPHON_FIELD_CHG_LIVE);
                EXPECT_EQ(f[i].m_Flags & ~change, ZEPHON_FIELD_CONFIG);
                if (f[i].m_Kind == ZEPHON_CHECK_BOOL) {
                    EXPECT_EQ(f[i].m_Min, 0u);
                    EXPECT_EQ(f[i].m_Max, 1u);
                }
                // Works in both directions: a list field needs a non-empty value array, and a
                // field of another kind must not have one.
                EXPECT_EQ(f[i].m_Kind == ZEPHON_CHECK_LIST, f[i].m_NumValues > 0 && f[i].m_Values != nullptr);
            } else {
                EXPECT_EQ(f[i].m_Flags, ZEPHON_FIELD_STATUS | ZEPHON_FIELD_READONLY);
            }
        }
        // Settable indexes count config fields after the header, so field 3 is settable 0. With 5
        // config fields, settable 4 maps to field 7, while settable 5 and field 8, the first past
        // the config fields, both give -1. Header fields give -1 too.
        EXPECT_EQ(d.ToSettableIndex(2), -1);
        EXPECT_EQ(d.ToSettableIndex(3 + l.config), -1);
        EXPECT_EQ(d.ToFieldIndex(l.config), -1);
        EXPECT_EQ(d.ToFieldIndex(-1), -1);
        if (l.config > 0) {
            EXPECT_EQ(d.ToSettableIndex(3), 0);
            EXPECT_EQ(d.ToFieldIndex(l.config - 1), l.config + 2);
        }
    }
    // Ranges and lists that the letters above do not show.
    const ZephonStructure aen = Full("AEN"), ven = Full("VEN"), dmd = Full("DMD");
    const ZephonFieldDescr& bitrate = *aen.FieldDescr(10);
    // Whole vectors are compared, so order counts as well as membership: 17 stands before 15 here,
    // and the "VEN" list below holds 0 twice.
    EXPECT_EQ(std::vector<int32_t>(bitrate.m_Values, bitrate.m_Values + bitrate.m_NumValues),
              (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 15, 18}));
    const ZephonFieldDescr& level = *ven.FieldDescr(16);
    EXPECT_EQ(std::vector<int32_t>(level.m_Values, level.m_Values + level.m_NumValues),
              (std::vector<int32_t>{0, 30, 31, 32, 40, 41, 0, 2, 4, 5, 6, 8}));
    EXPECT_EQ(aen.FieldDescr(8)->m_Min, 1073741824u);
    EXPECT_EQ(aen.FieldDescr(8)->m_Max, 2147483647u);
    // Bounds are stored as unsigned words even for signed fields, so -100 is held as 0xFFFFFF9C
    // and has to be cast back before comparing.
    EXPECT_EQ(int32_t(aen.FieldDescr(11)->m_Min), -100);
    EXPECT_EQ(dmd.FieldDescr(29)->m_Min, 3u);
    EXPECT_EQ(ven.FieldDescr(21)->m_Max, 80000000u);

    // Unknown ids, zero among them, take the "264" descriptor.
    const ZephonStructDescrBase* h264 = &FindZephonDescr(ZephonStructId("264", 0).m_Value);
    EXPECT_EQ(&FindZephonDescr(0), h264);
    EXPECT_EQ(&FindZephonDescr(ZephonStructId("XYZ", 0).m_Value), h264);
    EXPECT_EQ(&FindZephonDescr(0x54504400u), &FindZephonDescr(ZephonStructId("TPD", 0).m_Value));
}

TEST(ZephonStructDescrTest, IdsAndArgumentIds)
{
    const ZephonStructId ven("VEN", 2);
    // The letters fill the word from the top byte down and the lowest byte stays zero: V, E, N are
    // 0x56, 0x45, 0x4E. The index 2 is kept apart and does not show in the value.
    EXPECT_EQ(ven.m_Value, 0x56454E00u);
    EXPECT_STREQ(ven.m_Text, "VEN");
    EXPECT_EQ(ZephonStructId("264", 0).m_Value, 0x32363400u);
    EXPECT_EQ(ZephonStructId(0x56454E00u, 2), ven);
    EXPECT_EQ(ZephonStructId(0x56454E00u, 2).Text(), "VEN");
    EXPECT_EQ(ZephonStructId().Text(), "???");
    EXPECT_EQ(ZephonStructId("VENTURE", 0).m_Value, 0x56454E00u);  // only three letters are taken
    EXPECT_EQ(ZephonStructId("AB", 0).m_Value, 0x41420000u);
    EXPECT_EQ(ZephonStructId(nullptr, 0).m_Value, 0u);
    // The id value is compared before the index, so "AAC" with index 7 still sorts ahead of "AC3"
    // with index 0.
    EXPECT_TRUE(ZephonStructId("AAC", 7) < ZephonStructId("AC3", 0));
    EXPECT_TRUE(ZephonStructId("AAC", 1) < ZephonStructId("AAC", -1));  // indexes compare unsigned

    const std::vector<ZephonStructId>& ids = ZephonArgIds();
    // The positions are pinned because the list is not alphabetical: "MPA" starts at 32, ahead of
    // "ACP" at 40, and "264" comes only at 50.
    ASSERT_EQ(ids.size(), 57u);
    EXPECT_EQ(ids[0], ZephonStructId("AAC", 0));
    EXPECT_EQ(ids[7], ZephonStructId("AAC", 7));
    EXPECT_EQ(ids[8], ZephonStructId("AC3", 0));
    EXPECT_EQ(ids[32], ZephonStructId("MPA", 0));
    EXPECT_EQ(ids[40], ZephonStructId("ACP", 0));
    EXPECT_EQ(ids[41], ZephonStructId("ACP", 1));
    EXPECT_EQ(ids[42], ZephonStructId("AEN", 0));
    EXPECT_EQ(ids[50], ZephonStructId("264", 0));
    EXPECT_EQ(ids[56], ZephonStructId("VEN", 0));
}

TEST(ZephonStructureTest, SizesAndAbsentFields)
{
    const ZephonStructure s(ZephonStructId("AEN", 1), SizeWord(36, 24), 0x2000);
    EXPECT_EQ(s.GetConfigWords().size(), 9u);
    EXPECT_EQ(s.GetStatusWords().size(), 6u);
    // The constructor fills the three header words from its own arguments, so id, index and size
    // word can be read back before any setter has run.
    EXPECT_EQ(s.GetUInt(0), 0x41454E00u);
    EXPECT_EQ(s.GetUInt(1), 1u);
    EXPECT_EQ(s.GetUInt(2), SizeWord(36, 24));
    EXPECT_EQ(s.SizeText(), "C36/S24");
    // Storage holds whole words only: 38 bytes round down to 9 words. The size word itself is kept
    // as given, which is why the text still says C38/S26.
    EXPECT_EQ(ZephonStructure(ZephonStructId("AEN", 1), SizeWord(38, 26), 0).GetConfigWords().size(), 9u);
    EXPECT_EQ(ZephonStructure(ZephonStructId("AEN", 1), SizeWord(38, 26), 0).SizeText(), "C38/S26");

    // "BITRATE" at 44 lies beyond these 36 bytes: absent, read as 0, not set, not checked.
    const ZephonFieldDescr& bitrate = *s.FieldDescr(10);
    EXPECT_FALSE(s.HasField(bitrate));
    EXPECT_EQ(s.GetRaw(bitrate), 0u);
    ZephonStructure t = s;
    EXPECT_FALSE(t.SetRaw(bitrate, 5));
    EXPECT_FALSE(t.SetUInt(10, 5));
    const ZephonFieldDescr* bad = nullptr;
    EXPECT_FALSE(t.Validate(bad));  // PID 0 is present and out of range
    EXPECT_EQ(bad, t.FieldDescr(3));
    EXPECT_TRUE(t.SetUInt(3, 512));
    EXPECT_TRUE(t.SetInt(5, 2));
    // Field 8 would fail at 0, as its minimum is 1073741824, but it starts at byte 36 and so lies
    // outside this structure. Only present fields have to pass.
    EXPECT_TRUE(t.Validate(bad));
    EXPECT_TRUE(t.HasField(*t.FieldDescr(15)));  // status at 8 of 24 bytes

    ZephonFieldDescr odd = *s.FieldDescr(3);
    // Offset 18 lies within the 36 bytes but not on a word boundary, so the field can be neither
    // read nor written. With offset 16 restored, the cleared flags alone make it absent, since it
    // then belongs to neither area.
    odd.m_Offset = 18;
    EXPECT_EQ(s.GetRaw(odd), 0u);
    EXPECT_FALSE(t.SetRaw(odd, 1));
    odd.m_Flags = 0;
    odd.m_Offset = 16;
    EXPECT_FALSE(s.HasField(odd));

    EXPECT_EQ(ZephonStructure().IdText(), "???");
    EXPECT_EQ(Full("264").IdText(), "264");
}

TEST(ZephonStructureTest, TooSmallSizeWordGivesAnEmptyStructure)
{
    // The header needs 12 config bytes. Anything less drops the whole structure, including the 44
    // status bytes asked for, and reads give 0 while writes are refused. Exactly 12 is enough, as
    // the check after the loop shows.
    for (uint32_t config : {0u, 4u, 8u, 11u}) {
        SCOPED_TRACE(config);
        ZephonStructure s(ZephonStructId("VEN", 0), SizeWord(config, 44), 0);
        EXPECT_TRUE(s.IsEmpty());
        EXPECT_TRUE(s.GetStatusWords().empty());
        EXPECT_EQ(s.GetUInt(0), 0u);
        EXPECT_FALSE(s.SetRawAt(0, 1));
        EXPECT_FALSE(s.SetConfigWords(0, {1}));
        uint8_t none[4] = {};
        EXPECT_FALSE(s.SetConfigImage(none, 4));
        // An image size must equal the config size, and an empty structure has size 0, so copying
        // out zero bytes succeeds.
        EXPECT_TRUE(s.GetConfigImage(none, 0));
        EXPECT_EQ(s.ToText(false), "");
        EXPECT_EQ(s.HexDump(), "");
    }
    EXPECT_FALSE(ZephonStructure(ZephonStructId("VEN", 0), SizeWord(12, 0), 0).IsEmpty());
}

TEST(ZephonStructureTest, TypedSetters)
{
    ZephonStructure aac = Full("AAC"), vcp = Full("VCP"), aen = Full("AEN"), sys = Full("SYS");
    // The setter has to suit the field's kind. CONTAINER is refused because it is not a boolean,
    // whatever the value; a real boolean takes 1 but not 2.
    EXPECT_FALSE(aac.SetBool(FieldIndex(aac, "CONTAINER"), 1));
    EXPECT_TRUE(aac.SetBool(FieldIndex(aac, "CRC_MODE"), 1));
    EXPECT_FALSE(aac.SetBool(FieldIndex(aac, "CRC_MODE"), 2));
    EXPECT_TRUE(aac.GetBool(FieldIndex(aac, "CRC_MODE")));
    // An unsigned range field refuses SetInt even for a small positive number, and a signed one
    // refuses SetUInt. The list field of "SYS" further down takes either, provided the value is on
    // its list.
    EXPECT_FALSE(vcp.SetInt(FieldIndex(vcp, "PTS_OFFSET_L"), 5));
    EXPECT_TRUE(vcp.SetUInt(FieldIndex(vcp, "PTS_OFFSET_L"), 0xFFFFFFFFu));
    EXPECT_EQ(vcp.GetUInt(FieldIndex(vcp, "PTS_OFFSET_L")), 0xFFFFFFFFu);
    EXPECT_TRUE(vcp.SetInt(FieldIndex(vcp, "CLOSED_CAP"), -1));
    EXPECT_FALSE(vcp.SetInt(FieldIndex(vcp, "CLOSED_CAP"), 2));
    EXPECT_FALSE(vcp.SetUInt(FieldIndex(vcp, "VBI_SOURCE"), 1));  // a signed field
    EXPECT_TRUE(aen.SetInt(FieldIndex(aen, "STREAM_ID"), -1));
    EXPECT_EQ(aen.GetInt(FieldIndex(aen, "STREAM_ID")), -1);
    EXPECT_FALSE(aen.SetInt(FieldIndex(aen, "STREAM_ID"), 256));
    EXPECT_TRUE(sys.SetInt(3, 350));
    EXPECT_FALSE(sys.SetInt(3, 300));
    EXPECT_FALSE(sys.SetInt(3, 0));  // a list field accepts nothing off its list
    EXPECT_TRUE(sys.SetUInt(3, 650));
    EXPECT_EQ(sys.GetInt(3), 650);
    // Header and status fields are read-only; indexes outside the descriptor are refused.
    for (int i : {0, 1, 2, 4, 5})
        EXPECT_FALSE(sys.SetUInt(i, 1)) << i;
    // "SYS" has 8 fields, numbered 0 to 7, so 8 is the first index past the end and -1 the nearest
    // one before the start.
    EXPECT_FALSE(sys.SetInt(-1, 1));
    EXPECT_FALSE(sys.SetBool(8, 1));
    EXPECT_FALSE(sys.SetRawAt(8, 1));
    EXPECT_EQ(sys.GetUInt(8), 0u);
    EXPECT_EQ(sys.FieldName(8), "");
    EXPECT_TRUE(sys.SetRawAt(3, 300));  // unchecked
    const ZephonFieldDescr* bad = nullptr;
    EXPECT_FALSE(sys.Validate(bad));
    EXPECT_EQ(bad, sys.FieldDescr(3));
}

TEST(ZephonStructureTest, BigEndianImages)
{
    ZephonStructure s = Full("TMX");
    ASSERT_EQ(s.GetConfigSize(), 40u);
    ASSERT_EQ(s.GetStatusSize(), 12u);
    ASSERT_TRUE(s.SetUInt(3, 0x01020304));
    std::vector<uint8_t> image(40);
    // Words are written high byte first whatever the host's byte order, so 0x01020304 becomes 1,
    // 2, 3, 4. The buffer size must match the 40 config bytes exactly.
    ASSERT_TRUE(s.GetConfigImage(image.data(), image.size()));
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 4), (std::vector<uint8_t>{'T', 'M', 'X', 0}));
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 16, image.begin() + 20), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(s.GetConfigImage(image.data(), 36));

    ZephonStructure t = Full("TMX");
    const std::vector<uint32_t> before = t.GetConfigWords();
    EXPECT_FALSE(t.SetConfigImage(image.data(), 36));
    EXPECT_FALSE(t.SetConfigImage(image.data(), 44));
    EXPECT_EQ(t.GetConfigWords(), before);
    // The image is stored even when a field fails its check; the answer says so.
    EXPECT_FALSE(t.SetConfigImage(image.data(), 40));  // PAT_ITV 0
    EXPECT_EQ(t.GetUInt(3), 0x01020304u);
    // Byte 23 is the lowest byte of the big-endian word at offset 20, which is field 4. Its other
    // bytes are zero, so the field becomes 50 and the image now passes its checks.
    image[23] = 50;
    EXPECT_TRUE(t.SetConfigImage(image.data(), 40));

    // The three words read 1, 7 and 0xFF000000. Fields 6 and 7 sit at status offsets 4 and 8, so
    // no descriptor field covers the first word.
    const uint8_t status[12] = {0, 0, 0, 1, 0, 0, 0, 7, 0xFF, 0, 0, 0};
    EXPECT_FALSE(t.SetStatusImage(status, 8));
    EXPECT_TRUE(t.SetStatusImage(status, 12));
    EXPECT_EQ(t.GetUInt(6), 7u);
    EXPECT_EQ(t.GetUInt(7), 0xFF000000u);

    // The first argument is a byte offset. One word at 36 ends exactly at 40, two would run over.
    // An empty list is accepted at 40, the very end, but not at 44.
    EXPECT_TRUE(t.SetConfigWords(36, {9}));
    EXPECT_EQ(t.GetUInt(5), 9u);
    EXPECT_FALSE(t.SetConfigWords(36, {1, 2}));
    EXPECT_FALSE(t.SetConfigWords(44, {}));
    EXPECT_TRUE(t.SetConfigWords(40, {}));
    EXPECT_EQ(t.GetUInt(5), 9u);
}

TEST(ZephonStructureTest, ComparisonAndReadBack)
{
    ZephonStructure a = Full("VEN");
    ZephonStructure b = a;
    EXPECT_TRUE(a.Equals(b));
    // Raw writes reach status fields, which the typed setters refuse. The comparison then shows
    // that Equals looks at the status area too.
    b.SetRawAt(35, 99);  // a status field
    EXPECT_FALSE(a.Equals(b));
    // Fields only the other copy has are not looked at.
    const ZephonStructure shortVen(ZephonStructId("VEN", 0), SizeWord(120, 44), 0);
    ZephonStructure longVen(ZephonStructId("VEN", 0), SizeWord(120, 44), 0);
    EXPECT_TRUE(shortVen.Equals(Full("VEN")) == false);  // the size words differ
    longVen = shortVen;
    EXPECT_TRUE(longVen.Equals(shortVen));

    // Certain fields may read back differently when they were written as 0: "264" field 5 written
    // as 0 may return 400. The same field written as 100, or belonging to index 1, must match, and
    // so must neighbours such as field 4.
    const struct
    {
        const char* id;
        int index, field;
        uint32_t written, read;
        KVAPI_RESULT want;
    } cases[] = {
        {"264", 0, 5, 0, 400, KVAPI_OK},
        {"264", 0, 5, 100, 400, KVAPI_E_INVALID},
        {"264", 1, 5, 0, 400, KVAPI_E_INVALID},
        {"264", 0, 4, 0, 1, KVAPI_E_INVALID},
        {"MP2", 0, 7, 0, 300, KVAPI_OK},
        {"VEN", 0, 12, 0, 3, KVAPI_OK},
        {"VEN", 0, 13, 0, 3, KVAPI_E_INVALID},
        {"TMX", 0, 3, 5, 5, KVAPI_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << "(" << c.index << ") field " << c.field);
        ZephonStructure written = Full(c.id, c.index);
        // Copying first leaves the two structures alike except for the one field under test, so
        // the result depends on that field alone.
        ZephonStructure readBack = written;
        written.SetRawAt(c.field, c.written);
        readBack.SetRawAt(c.field, c.read);
        EXPECT_EQ(written.CheckReadBack(readBack), c.want);
    }
}

TEST(ZephonStructureTest, TextForms)
{
    ZephonStructure aen(ZephonStructId("AEN", 3), SizeWord(60, 12), 0);
    aen.SetUInt(3, 512);
    aen.SetInt(4, -1);
    aen.SetRawAt(5, 0xFFFFFFFFu);  // a list field lists signed
    aen.SetRawAt(6, 2);             // a boolean with any non-zero word is true
    aen.SetRawAt(9, 0xFFFFFFFFu);   // a range field lists unsigned
    aen.SetInt(11, -100);
    // Field 14 is a status field, so only a raw write can give it a value to print.
    aen.SetRawAt(14, 48000);
    EXPECT_EQ(aen.ToText(false),
              "C ID:               AEN\n"
              "C INDEX:            3\n"
              "C SIZE:              Expected C56/S20\n"
              "C PID:              512\n"
              "C STREAM_ID:        -1\n"
              "C ENCODER_TYPE:     -1\n"
              "C PASS_THROUGH:     true\n"
              "C VOLUME_ADJUSTMENT: false\n"
              "C ADJUST_MANTISSA:  0\n"
              "C ADJUST_EXPONENT:  4294967295\n"
              "C BITRATE:          0\n"
              "C AUDIO_DELAY:      -100\n"
              "C STEREO_MODE:      0\n"
              "C ALIGNED_PES:      false\n"
              "S NUM_SAMPS:        48000\n"
              "S NUM_FRAMES:       0\n");
    // Config fields are listed before status fields, so the config-only text is an exact prefix of
    // the full one. A colon follows each field name, so "S " could only come from a status line.
    const std::string configOnly = aen.ToText(true);
    EXPECT_EQ(configOnly.find("S "), std::string::npos);
    EXPECT_EQ(configOnly, aen.ToText(false).substr(0, configOnly.size()));
    EXPECT_EQ(aen.SizeText(), "C60/S12");
    EXPECT_EQ(ZephonStructure::TagText(aen.GetId()), "AEN(3)");
    EXPECT_EQ(ZephonStructure::TagText(ZephonStructId("AEN", -1)), "AEN(4294967295)");

    const ZephonStructure ven = Full("VEN");
    const std::string venText = ven.ToText(true);
    // Area letter, name and colon are padded to 20 columns and the value follows. A label that
    // fills them, such as VOLUME_ADJUSTMENT above, still gets one space.
    EXPECT_EQ(venText.substr(0, venText.find('\n')), "C ID:" + std::string(15, ' ') + "VEN");
    EXPECT_NE(venText.find(" Expected C120/S44\n"), std::string::npos);
    EXPECT_EQ(ven.HexDump().substr(0, 14), "000: 56454e00\n");

    ZephonStructure aac(ZephonStructId("AAC", 0), SizeWord(20, 0), 0);
    EXPECT_FALSE(aac.SetUInt(3, 0xABCDEF));  // outside the check
    aac.SetRawAt(3, 0xABCDEF);
    EXPECT_EQ(aac.HexDump(), "000: 41414300\n004: 00000000\n008: 00000014\n00c: 00000000\n010: 00abcdef\n");

    ZephonStructure tmx = Full("TMX");
    ZephonStructure other = tmx;
    // Equal structures give an empty string, without even the id line, so callers can test the
    // text for emptiness.
    EXPECT_EQ(tmx.DiffText(tmx), "");
    tmx.SetUInt(3, 20000000);
    other.SetUInt(3, 40000000);
    EXPECT_EQ(tmx.DiffText(other), "TMX\nBITRATE:" + std::string(12, ' ') + "20000000 : 40000000\n");
    // Raw writes reach header words too. The diff then lists INDEX and SIZE like other fields,
    // with the size word shown in its C/S form and not as a number.
    other.SetRawAt(1, 5);
    other.SetRawAt(2, SizeWord(40, 8));
    EXPECT_EQ(tmx.DiffText(other), "TMX\n"
                                   "INDEX:              0 : 5\n"
                                   "SIZE:               C40/S12 : C40/S8\n"
                                   "BITRATE:            20000000 : 40000000\n");
    ZephonStructure dmd = Full("DMD"), dmd2 = Full("DMD");
    dmd.SetUInt(29, 3);
    dmd2.SetUInt(29, 4);
    EXPECT_EQ(dmd.DiffText(dmd2), "DMD\nLT_RT_SUR_MIX_LEVEL: 3 : 4\n");
    // Fields only the other copy has are never listed.
    ZephonStructure small(ZephonStructId("DMD", 0), SizeWord(24, 0), 0), big = Full("DMD");
    // Giving both copies the same size word keeps a SIZE line out of the diff. The small copy's 24
    // bytes stop right before the first settable "DMD" field at offset 24, so field 29 exists only
    // in the big one.
    big.SetRawAt(2, SizeWord(24, 0));
    big.SetUInt(29, 4);
    EXPECT_EQ(small.DiffText(big), "");
}

TEST(ZephonConfigTest, StructuresAndChangeOrder)
{
    ZephonConfig cfg;
    cfg.AddStructure(ZephonStructId("VEN", 0), SizeWord(216, 36), 0x100);
    cfg.AddStructure(ZephonStructId("TMX", 0), SizeWord(40, 12), 0x200);
    cfg.AddStructure(ZephonStructId("AEN", 0), SizeWord(60, 12), 0x300);
    EXPECT_EQ(cfg.GetNumStructures(), 3u);
    // Structures keep the order in which they were added, and a position past the end yields an
    // empty structure.
    EXPECT_EQ(cfg.StructureAt(1).GetId(), ZephonStructId("TMX", 0));
    EXPECT_TRUE(cfg.StructureAt(7).IsEmpty());

    ZephonStructure* s = nullptr;
    EXPECT_EQ(cfg.GetStructure(ZephonStructId("SYS", 0), s), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(cfg.SetField(ZephonStructId("SYS", 0).m_Value, "SYS", 0, 3, 350), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(cfg.SetField(ZephonStructId("TMX", 0).m_Value, "TMX", 0, 3, 20000000), KVAPI_OK);
    EXPECT_EQ(cfg.SetField(ZephonStructId("TMX", 0).m_Value, "TMX", 0, 99, 1), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(cfg.GetStructure(ZephonStructId("TMX", 0), s), KVAPI_OK);
    EXPECT_EQ(s->GetUInt(3), 20000000u);
    // SetStructure only replaces a structure that is already there; it does not add one. A missing
    // structure and a bad field index, as with 99 above, give different result codes.
    EXPECT_EQ(cfg.SetStructure(ZephonStructure(ZephonStructId("SYS", 0), SizeWord(20, 16), 0)), KVAPI_E_NOT_FOUND);

    const struct
    {
        // The direction of the "TMX" rate change decides its place: first when the rate rises,
        // last when it falls. When it stays the same, the ids come in their normal sorted order,
        // "AEN", "TMX", "VEN".
        uint32_t oldRate, newRate;
        std::vector<ZephonStructId> want;
    } orders[] = {
        {20000000, 40000000, {ZephonStructId("TMX", 0), ZephonStructId("AEN", 0), ZephonStructId("VEN", 0)}},
        {40000000, 20000000, {ZephonStructId("AEN", 0), ZephonStructId("VEN", 0), ZephonStructId("TMX", 0)}},
        {20000000, 20000000, {ZephonStructId("AEN", 0), ZephonStructId("TMX", 0), ZephonStructId("VEN", 0)}},
    };
    for (const auto& o : orders) {
        SCOPED_TRACE(testing::Message() << o.oldRate << " -> " << o.newRate);
        ZephonConfig cur = cfg;
        cur.SetField(ZephonStructId("TMX", 0).m_Value, "TMX", 0, 3, o.oldRate);
        ZephonConfig next = cur;
        next.SetField(ZephonStructId("TMX", 0).m_Value, "TMX", 0, 3, o.newRate);
        // A second "TMX" field changes as well, so the structure still counts as changed in the
        // case where both rates are equal.
        next.SetField(ZephonStructId("TMX", 0).m_Value, "TMX", 0, 4, 10);
        next.SetField(ZephonStructId("VEN", 0).m_Value, "VEN", 0, 21, 7000000);
        next.SetField(ZephonStructId("AEN", 0).m_Value, "AEN", 0, 3, 512);
        // The vector starts with an unrelated id, and no expected list contains it, which proves
        // that ListChanged clears old contents before filling in its own.
        std::vector<ZephonStructId> changed{ZephonStructId("CNL", 0)};
        cur.ListChanged(next, changed);
        EXPECT_EQ(changed, o.want);
    }
    std::vector<ZephonStructId> changed;
    cfg.ListChanged(cfg, changed);
    EXPECT_TRUE(changed.empty());
    ZephonConfig lacking;
    cfg.ListChanged(lacking, changed);  // ids the new set lacks count as changed
    EXPECT_EQ(changed.size(), 3u);

    // This is a copy, so the new value reaches the configuration only through SetStructure.
    ZephonStructure tmx = cfg.StructureAt(1);
    tmx.SetUInt(4, 42);
    EXPECT_EQ(cfg.SetStructure(tmx), KVAPI_OK);
    EXPECT_EQ(cfg.StructureAt(1).GetUInt(4), 42u);

    ZephonConfig two;
    two.AddStructure(ZephonStructId("CNL", 0), SizeWord(20, 8), 0);
    two.AddStructure(ZephonStructId("HW0", 0), SizeWord(12, 28), 0);
    // The configuration's text covers config fields only: both structures have status fields, yet
    // no "S" line appears. A blank line follows each structure, the last one included.
    EXPECT_EQ(two.ToText(), "C ID:               CNL\n"
                            "C INDEX:            0\n"
                            "C SIZE:              Expected C16/S16\n"
                            "C COMMAND:          0\n"
                            "\n"
                            "C ID:               HW0\n"
                            "C INDEX:            0\n"
                            "C SIZE:              Expected C12/S20\n"
                            "\n");
}
