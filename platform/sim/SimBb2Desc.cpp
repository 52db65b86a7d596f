/*
 * Builds a card description as tables in memory and turns it into a tagged binary form. The Set
 * and Add methods fill the tables, and blocks are tied to their types, streams and entries by
 * relation rows that hold table positions. Items() then encodes each table row by row into
 * numbered items, and SubDeviceBlock() joins such items behind a four-byte header. A block has to
 * be added before anything that hangs on it, since the later calls take the index AddBlock()
 * returned. Rows that relations point at must keep their positions, because a moved row would
 * silently change what a relation means.
 */
#include "sim/SimBb2Desc.h"

#include <stdexcept>

namespace KvSim {

using namespace Kvapi;

namespace {

// Two's complement range check: 7 bits take -64 to 63, 14 bits take -8192 to 8191. The callers
// here ask for at most 35 bits, so the shift stays well inside 64 bits.
bool Fits(int64_t value, int bits)
{
    const int64_t half = int64_t(1) << (bits - 1);
    return value >= -half && value < half;
}

void PutInt(Bytes& out, int64_t v)
{
    PutVarint(out, v);
}

// Encodes rows in table order. That order matters, as relations and enum indexes name a row by its
// position.
template <class Record>
std::vector<Bytes> Contents(const std::vector<Record>& table, Bytes (*encode)(const Record&))
{
    std::vector<Bytes> contents;
    for (const Record& r : table)
        contents.push_back(encode(r));
    return contents;
}

void PutTexts(Bytes& out, const std::vector<std::string>& texts)
{
    PutInt(out, int64_t(texts.size()));
    for (const std::string& t : texts)
        PutString(out, t);
}

} // namespace

// Tries the short forms from one byte up and takes the first that fits, so 63 takes one byte and
// 64 takes two. Beyond the 35 signed bits of the five-byte form it goes straight to nine bytes;
// there is no form of six to eight.
void PutVarint(Bytes& out, int64_t value)
{
    for (int n = 1; n <= 5; ++n)
        if (Fits(value, 7 * n)) {
            PutVarintForm(out, value, n);
            return;
        }
    PutVarintForm(out, value, 9);
}

// Writes a value in a form of the caller's choosing, which may be longer than needed. Forms are 1
// to 5 bytes or 9; another length, or a value too wide for a short form, throws before anything is
// appended.
void PutVarintForm(Bytes& out, int64_t value, int bytes)
{
    if (bytes == 9) {
        // The lead byte has five leading ones, one more than the five-byte form's 11110, so the
        // two can't be confused. The full 64-bit value follows, high byte first, and needs no
        // range check.
        out.push_back(0xF8);
        for (int i = 7; i >= 0; --i)
            out.push_back(uint8_t(uint64_t(value) >> (8 * i)));
        return;
    }
    if (bytes < 1 || bytes > 5 || !Fits(value, 7 * bytes))
        throw std::invalid_argument("value does not fit the varint form");
    // Masking drops the sign extension, which would otherwise run into the prefix bits. With two
    // bytes -65 becomes 0x3FBF and goes out as BF BF; 1000 becomes 0x03E8 and goes out as 83 E8.
    const uint64_t bits = uint64_t(value) & ((uint64_t(1) << (7 * bytes)) - 1);
    // n - 1 leading ones and a zero, then the 7n-bit number.
    const uint64_t prefix = bytes == 1 ? 0 : (uint64_t(0xFF) << (9 - bytes)) & 0xFF;
    for (int i = bytes - 1; i >= 0; --i) {
        uint8_t b = uint8_t(bits >> (8 * i));
        // Only the first byte carries the prefix. The number leaves its top n bits free there,
        // because 7n bits are n short of n whole bytes.
        if (i == bytes - 1)
            b = uint8_t(b | prefix);
        out.push_back(b);
    }
}

// Text ends at its zero byte and has no length in front, so it must not contain a zero byte
// itself.
void PutString(Bytes& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// Tag byte, content length as a varint, then the content. With tag 2 and 100 bytes of content the
// element starts 02 80 64, since 100 no longer fits one varint byte. The tag has to fit one byte.
Bytes Element(int tag, const Bytes& content)
{
    Bytes out{uint8_t(tag)};
    PutVarint(out, int64_t(content.size()));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The content of a table item: the row count, then each row as an element tagged one above the
// item's own number. The item's own tag and length are added later by SubDeviceBlock().
Bytes ListItem(int item, const std::vector<Bytes>& contents)
{
    Bytes out;
    PutVarint(out, int64_t(contents.size()));
    for (const Bytes& c : contents) {
        const Bytes e = Element(item + 1, c);
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

Bytes SubDeviceBlock(const std::map<int, Bytes>& items, std::array<uint8_t, 4> header)
{
    Bytes out(header.begin(), header.end());
    // The map iterates by key, so items go out in ascending number whatever order they were put
    // in.
    for (const auto& [n, content] : items) {
        const Bytes e = Element(n, content);
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// Like the other row encoders, this writes bare values with no field tags. The order of the calls
// is the format itself, so swapping two of them changes what a decoder reads.
Bytes EncodeBlockType(const KvBb2BlockType& t)
{
    Bytes out;
    PutInt(out, t.m_Namespace);
    PutString(out, t.m_Name);
    PutInt(out, t.m_WordA);
    PutInt(out, t.m_RegisterNamespace);
    PutString(out, t.m_Text1);
    PutString(out, t.m_Text2);
    PutString(out, t.m_Text3);
    return out;
}

Bytes EncodeTextTriple(const KvBb2TextTriple& t)
{
    Bytes out;
    PutString(out, t.m_Key);
    PutString(out, t.m_Text1);
    PutString(out, t.m_Text2);
    return out;
}

Bytes EncodeField(const KvBb2RegField& f)
{
    // Kind B on the wire: 0 means 2, 1 means 0, 2 means 1; 3 and 4 as they are.
    static constexpr uint8_t kKindB[5] = {1, 2, 0, 3, 4};
    Bytes out;
    PutInt(out, f.m_Namespace);
    PutString(out, f.m_Name);
    // Class takes the high four bits, mode the three above the flag. Class 2, mode 3 with the flag
    // set gives 0x27; a mode above 7 would spill into the class.
    out.push_back(uint8_t(f.m_Class << 4 | f.m_Mode << 1 | (f.m_Flag ? 1 : 0)));
    PutInt(out, f.m_WordA);
    PutString(out, f.m_Text1);
    PutString(out, f.m_Text2);
    PutInt(out, f.m_WordB);
    PutString(out, f.m_Text3);
    PutInt(out, f.m_WordC);
    // Kind B indexes the five-entry table unchecked, so it must be 0 to 4. Kind A fills the high
    // half of the byte.
    out.push_back(uint8_t(f.m_KindA << 4 | kKindB[f.m_KindB]));
    PutString(out, f.m_Text4);
    PutInt(out, f.m_EnumIndex);
    return out;
}

Bytes EncodeEntry1(const KvBb2LinkedEntry1& e)
{
    Bytes out;
    PutInt(out, e.m_Namespace);
    PutString(out, e.m_Name);
    out.push_back(uint8_t(e.m_Flag));
    PutInt(out, e.m_WordA);
    PutInt(out, e.m_WordB);
    return out;
}

Bytes EncodeStream(const KvBb2StreamEntry& s)
{
    Bytes out;
    PutInt(out, s.m_Namespace);
    PutString(out, s.m_Name);
    out.push_back(uint8_t(s.m_StreamKind));
    return out;
}

Bytes EncodeBlock(const KvBb2BlockInstance& b)
{
    Bytes out;
    PutInt(out, b.m_Namespace);
    PutString(out, b.m_Name);
    return out;
}

Bytes EncodeRelation(const KvBb2Relation& r)
{
    // On the wire 2 is a stream and 3 a kind-2 entry.
    static constexpr uint8_t kKind[4] = {0, 1, 3, 2};
    Bytes out;
    PutInt(out, r.m_Owner);
    // The kind is used as an index without a check and must be 0 to 3.
    out.push_back(kKind[r.m_Kind]);
    PutInt(out, r.m_Target);
    return out;
}

Bytes EncodeProperty(const KvBb2Property& p)
{
    // Scope 3 travels as 0, the others one higher.
    Bytes out;
    PutString(out, p.m_Name);
    out.push_back(uint8_t((p.m_Scope + 1) % 4));
    PutInt(out, p.m_Index);
    out.push_back(uint8_t(p.m_ValueKind));
    // The kind byte written just before tells a reader which form follows: a varint for 0, a
    // zero-terminated text for the rest.
    if (p.m_ValueKind == 0)
        PutInt(out, p.m_Number);
    else
        PutString(out, p.m_Text);
    return out;
}

Bytes EncodeEntry2(const KvBb2LinkedEntry2& e)
{
    Bytes out;
    PutInt(out, e.m_Namespace);
    PutString(out, e.m_Name);
    out.push_back(uint8_t(e.m_Flag));
    PutInt(out, e.m_WordA);
    PutInt(out, e.m_WordB);
    PutInt(out, e.m_WordC);
    PutString(out, e.m_Text);
    return out;
}

Bytes EncodeTrait(const KvBb2TraitValue& t)
{
    Bytes out;
    PutInt(out, t.m_Namespace);
    PutString(out, t.m_Name);
    // Kinds travel one lower than they are held. A kind with neither value nor ranges ends at this
    // byte.
    out.push_back(uint8_t(t.m_Kind - 1));
    if (t.m_Kind == BB2_TRAIT_VALUE) {
        PutInt(out, t.m_Value);
    } else if (t.m_Kind == BB2_TRAIT_RANGES) {
        PutInt(out, int64_t(t.m_Ranges.size()));
        for (const KvBb2Range& r : t.m_Ranges) {
            PutInt(out, r.m_Low);
            PutInt(out, r.m_High);
        }
    }
    return out;
}

Bytes EncodeEnum(const KvBb2Enum& e)
{
    Bytes out;
    PutInt(out, e.m_Namespace);
    PutString(out, e.m_Name);
    return out;
}

Bytes EncodeEnumValue(const KvBb2EnumValue& v)
{
    Bytes out;
    PutInt(out, v.m_EnumIndex);
    PutString(out, v.m_Text);
    PutString(out, v.m_Name);
    PutInt(out, v.m_Value);
    return out;
}

Bytes EncodeRangeEntry(const KvBb2RangeEntry& e)
{
    Bytes out;
    PutInt(out, e.m_Namespace);
    PutString(out, e.m_Name);
    PutInt(out, e.m_MinRevision);
    PutInt(out, int64_t(e.m_Ranges.size()));
    for (const KvBb2Range& r : e.m_Ranges) {
        PutInt(out, r.m_Low);
        PutInt(out, r.m_High);
    }
    return out;
}

// Encodes the whole description afresh on each call and leaves the tables untouched. Items 0 to 3
// are written even when they hold nothing, while a table item appears only if its table has rows.
std::map<int, Bytes> SimBb2Desc::Items() const
{
    std::map<int, Bytes> items;

    // The words go out without a count, unlike the lists below; only the length of the enclosing
    // element bounds them.
    Bytes& words = items[0];
    for (int32_t w : m_FirmwareWords)
        PutInt(words, w);

    Bytes& b1 = items[1];
    PutInt(b1, m_Block1.m_Word);
    PutString(b1, m_Block1.m_Text1);
    PutString(b1, m_Block1.m_Text2);
    PutString(b1, m_Block1.m_Text3);
    PutTexts(b1, m_Block1.m_Texts);

    Bytes& b2 = items[2];
    PutInt(b2, m_Block2.m_Word);
    b2.push_back(m_Block2.m_FlagA ? 1 : 0);
    // A set flag stands in for the text, which is then left out entirely. The second flag does the
    // same for both its text and the list after it.
    if (!m_Block2.m_FlagA)
        PutString(b2, m_Block2.m_TextA);
    b2.push_back(m_Block2.m_FlagB ? 1 : 0);
    if (!m_Block2.m_FlagB) {
        PutString(b2, m_Block2.m_TextB);
        PutTexts(b2, m_Block2.m_Texts);
    }

    // Three levels deep: releases, each with its own counted notes, each note a kind byte and two
    // texts.
    Bytes& history = items[3];
    PutInt(history, int64_t(m_History.size()));
    for (const SimBb2Release& r : m_History) {
        PutInt(history, r.m_FirmwareVersion);
        PutString(history, r.m_BuildDate);
        PutInt(history, int64_t(r.m_Notes.size()));
        for (const KvBb2HistoryNote& n : r.m_Notes) {
            history.push_back(uint8_t(n.m_Kind));
            PutString(history, n.m_Text1);
            PutString(history, n.m_Text2);
        }
    }

    // An empty table leaves its item number out of the map instead of writing a count of zero.
    auto list = [&items](int n, std::vector<Bytes> contents) {
        if (!contents.empty())
            items[n] = ListItem(n, contents);
    };
    list(BB2_ITEM_BLOCK_TYPES, Contents(m_BlockTypes, EncodeBlockType));
    list(BB2_ITEM_TEXT_TRIPLES, Contents(m_TextTriples, EncodeTextTriple));
    list(BB2_ITEM_FIELDS, Contents(m_Fields, EncodeField));
    list(BB2_ITEM_ENTRIES1, Contents(m_Entries1, EncodeEntry1));
    list(BB2_ITEM_STREAMS, Contents(m_Streams, EncodeStream));
    list(BB2_ITEM_BLOCKS, Contents(m_Blocks, EncodeBlock));
    list(BB2_ITEM_RELATIONS, Contents(m_Relations, EncodeRelation));
    list(BB2_ITEM_PROPERTIES, Contents(m_Properties, EncodeProperty));
    list(BB2_ITEM_ENTRIES2, Contents(m_Entries2, EncodeEntry2));
    list(BB2_ITEM_TRAITS, Contents(m_Traits, EncodeTrait));
    list(BB2_ITEM_ENUMS, Contents(m_Enums, EncodeEnum));
    list(BB2_ITEM_ENUM_VALUES, Contents(m_EnumValues, EncodeEnumValue));
    list(BB2_ITEM_RANGES, Contents(m_Ranges, EncodeRangeEntry));
    return items;
}

// Replaces a property of scope 1 and index 0, dropping an earlier one of that name whether it held
// a number or a text. The new one goes to the end of the table; same-named properties of another
// scope or index stay.
void SimBb2Desc::SetProperty(const std::string& name, int64_t number)
{
    std::erase_if(m_Properties, [&](const KvBb2Property& p) {
        return p.m_Scope == 1 && p.m_Index == 0 && p.m_Name == name;
    });
    m_Properties.push_back({1, 0, name, 0, number, ""});
}

void SimBb2Desc::SetTextProperty(const std::string& name, const std::string& text)
{
    std::erase_if(m_Properties, [&](const KvBb2Property& p) {
        return p.m_Scope == 1 && p.m_Index == 0 && p.m_Name == name;
    });
    m_Properties.push_back({1, 0, name, 1, 0, text});
}

void SimBb2Desc::SetVpdLayout(int roStart, int roSize, int rwStart, int rwSize, int promSize)
{
    SetVpdRegion("Ro", roStart, roSize);
    SetVpdRegion("Rw", rwStart, rwSize);
    SetProperty("Vpd.PromSize", promSize);
}

void SimBb2Desc::SetVpdRegion(const std::string& name, int start, int size)
{
    SetProperty("Vpd." + name + "Start", start);
    SetProperty("Vpd." + name + "Size", size);
}

// The port number is stored as the trait's namespace. The three trait methods only append, so a
// repeated name gives a second row.
void SimBb2Desc::AddFlagTrait(int port, const std::string& name)
{
    m_Traits.push_back({port, name, BB2_TRAIT_NO_VALUE, 0, {}});
}

void SimBb2Desc::AddValueTrait(int port, const std::string& name, int64_t value)
{
    m_Traits.push_back({port, name, BB2_TRAIT_VALUE, value, {}});
}

void SimBb2Desc::AddRangeTrait(int port, const std::string& name, std::vector<KvBb2Range> ranges)
{
    m_Traits.push_back({port, name, BB2_TRAIT_RANGES, 0, std::move(ranges)});
}

// Adds an instance and links it to its type, creating the type only if the namespace has none of
// that name. Instances of one type therefore share its register namespace and the fields in it.
// The result is the block index that the other Add methods expect.
int SimBb2Desc::AddBlock(const std::string& instance, const std::string& type, int ns)
{
    int typeAt = -1;
    for (size_t i = 0; i < m_BlockTypes.size(); ++i)
        if (m_BlockTypes[i].m_Namespace == ns && m_BlockTypes[i].m_Name == type)
            typeAt = int(i);
    if (typeAt < 0) {
        typeAt = int(m_BlockTypes.size());
        // The register namespace follows from the type's position, so each type added here or in
        // AddPortBlock() gets its own: the first 1000, the third 1002.
        m_BlockTypes.push_back({ns, type, 0, 1000 + typeAt, "", "", ""});
    }
    const int at = int(m_Blocks.size());
    m_Blocks.push_back({ns, instance});
    m_Relations.push_back({at, BB2_REL_BLOCK_TYPE, typeAt});
    return at;
}

// Gives an existing instance a further type, new on each call even if the name repeats. The result
// is an index of a type, not of a block, so it goes to AddTypeField() and not to AddField(). The
// instance index is not checked.
int SimBb2Desc::AddPortBlock(int instance, const std::string& name)
{
    const int typeAt = int(m_BlockTypes.size());
    m_BlockTypes.push_back({m_Blocks[size_t(instance)].m_Namespace, name, 0, 1000 + typeAt, "", "", ""});
    m_Relations.push_back({instance, BB2_REL_BLOCK_TYPE, typeAt});
    return typeAt;
}

// Adds a field to the register namespace of a type. Settings, if there are any, become a new enum
// named after the field, with each setting serving as both text and name of its value; without
// settings the enum index stays -1.
int SimBb2Desc::AddTypeField(int type, const std::string& name,
                             const std::vector<std::pair<std::string, uint32_t>>& settings)
{
    const int ns = m_BlockTypes[size_t(type)].m_RegisterNamespace;
    int enumIndex = -1;
    if (!settings.empty()) {
        enumIndex = int(m_Enums.size());
        m_Enums.push_back({ns, name});
        for (const auto& [setting, value] : settings)
            m_EnumValues.push_back({enumIndex, setting, setting, value});
    }
    KvBb2RegField field;
    field.m_Namespace = ns;
    field.m_Name = name;
    field.m_EnumIndex = enumIndex;
    m_Fields.push_back(field);
    return int(m_Fields.size()) - 1;
}

// Returns the namespace of the first type linked to the block. For a block made by AddBlock() that
// is its own type, as types from AddPortBlock() are linked later; -1 means no type is linked.
int SimBb2Desc::RegisterNamespace(int block) const
{
    for (const KvBb2Relation& r : m_Relations)
        if (r.m_Owner == block && r.m_Kind == BB2_REL_BLOCK_TYPE)
            return m_BlockTypes[size_t(r.m_Target)].m_RegisterNamespace;
    return -1;
}

// Works like AddTypeField() but starts from a block index. The field lands in the namespace of the
// block's first type, so fields of a port block's type have to go through AddTypeField().
int SimBb2Desc::AddField(int block, const std::string& name,
                         const std::vector<std::pair<std::string, uint32_t>>& settings)
{
    const int ns = RegisterNamespace(block);
    int enumIndex = -1;
    if (!settings.empty()) {
        enumIndex = int(m_Enums.size());
        m_Enums.push_back({ns, name});
        for (const auto& [setting, value] : settings)
            m_EnumValues.push_back({enumIndex, setting, setting, value});
    }
    KvBb2RegField field;
    field.m_Namespace = ns;
    field.m_Name = name;
    field.m_EnumIndex = enumIndex;
    m_Fields.push_back(field);
    return int(m_Fields.size()) - 1;
}

// The stream takes the namespace of the block itself, not the register namespace that fields use.
// The relation added with it is what ties it to this block among others in that namespace.
int SimBb2Desc::AddStream(int block, const std::string& name, int kind)
{
    const int at = int(m_Streams.size());
    m_Streams.push_back({m_Blocks[size_t(block)].m_Namespace, name, kind});
    m_Relations.push_back({block, BB2_REL_STREAM, at});
    return at;
}

int SimBb2Desc::AddEntry1(int block, const std::string& name, int flag, int wordA)
{
    const int at = int(m_Entries1.size());
    m_Entries1.push_back({m_Blocks[size_t(block)].m_Namespace, name, flag, wordA, 0});
    m_Relations.push_back({block, BB2_REL_ENTRY1, at});
    return at;
}

// Follows the same pattern as AddEntry1() in a separate table with its own relation kind, so equal
// indexes from the two methods name different rows. The remaining words start at zero and the text
// empty.
int SimBb2Desc::AddEntry2(int block, const std::string& name, int flag, int wordA)
{
    const int at = int(m_Entries2.size());
    m_Entries2.push_back({m_Blocks[size_t(block)].m_Namespace, name, flag, wordA, 0, 0, ""});
    m_Relations.push_back({block, BB2_REL_ENTRY2, at});
    return at;
}

} // namespace KvSim
