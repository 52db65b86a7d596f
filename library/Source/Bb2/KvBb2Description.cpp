/*
 * Loads a device description into tables and answers lookups on it. Both load methods only supply
 * a source of items to LoadFrom, which runs one decoder per item over its elements and then builds
 * maps from key to table position. Relations and enumeration values are instead grouped by the
 * position they belong to. The Find and Get methods read these maps and expect a completed load;
 * changing a table without its map would make the positions wrong. Errors travel as KvExc during a
 * load and leave it as result codes.
 */
#include "Bb2/KvBb2Description.h"

#include <new>

#include "Bb2/KvBb2DescLists.h"

namespace Kvapi {

namespace {

// Raised for codes that were read whole but lie outside their range, with the same result code as
// the reader's own errors.
[[noreturn]] void FormatError()
{
    throw KvExc{KVAPI_E_INVALID_FORMAT};
}

// Fields carry no tags of their own, so here and in the other decoders the order of the reads is
// the wire format: swapping two reads would misplace the values or misread what follows.
void DecodeBlockType(KvBb2DescReader& r, KvBb2BlockType& t)
{
    t.m_Namespace = r.ReadInt32();
    t.m_Name = r.ReadString();
    t.m_WordA = r.ReadInt32();
    t.m_RegisterNamespace = r.ReadInt32();
    t.m_Text1 = r.ReadString();
    t.m_Text2 = r.ReadString();
    t.m_Text3 = r.ReadString();
}

void DecodeTextTriple(KvBb2DescReader& r, KvBb2TextTriple& t)
{
    t.m_Key = r.ReadString();
    t.m_Text1 = r.ReadString();
    t.m_Text2 = r.ReadString();
}

void DecodeField(KvBb2DescReader& r, KvBb2RegField& f)
{
    f.m_Namespace = r.ReadInt32();
    f.m_Name = r.ReadString();
    const uint8_t flags1 = r.ReadCode();
    // One byte packs the class in the high four bits, the mode in the next three and the flag in
    // the lowest. For 0x43 the class is 4, stored as 2, the mode is 1 and the flag is set.
    const int cls = flags1 >> 4;
    const int mode = (flags1 >> 1) & 7;
    if (cls > 4 || mode > 1)
        FormatError();
    f.m_Class = cls == 4 ? 2 : cls;
    f.m_Mode = mode;
    f.m_Flag = (flags1 & 1) != 0;
    f.m_WordA = r.ReadInt32();
    f.m_Text1 = r.ReadString();
    f.m_Text2 = r.ReadString();
    f.m_WordB = r.ReadInt32();
    f.m_Text3 = r.ReadString();
    f.m_WordC = r.ReadInt32();
    const uint8_t flags2 = r.ReadCode();
    static constexpr int kKindB[5] = {2, 0, 1, 3, 4};
    // Checked before use because the low four bits index kKindB, which has five entries. For 0x21,
    // m_KindA is 2 and m_KindB is kKindB[1], which is 0.
    if ((flags2 >> 4) > 2 || (flags2 & 15) > 4)
        FormatError();
    f.m_KindA = flags2 >> 4;
    f.m_KindB = kKindB[flags2 & 15];
    f.m_Text4 = r.ReadString();
    f.m_EnumIndex = r.ReadInt32();
}

void DecodeEntry1(KvBb2DescReader& r, KvBb2LinkedEntry1& e)
{
    e.m_Namespace = r.ReadInt32();
    e.m_Name = r.ReadString();
    e.m_Flag = r.ReadBool() ? 1 : 0;
    e.m_WordA = r.ReadInt32();
    e.m_WordB = r.ReadInt32();
}

void DecodeStream(KvBb2DescReader& r, KvBb2StreamEntry& s)
{
    s.m_Namespace = r.ReadInt32();
    s.m_Name = r.ReadString();
    const uint8_t kind = r.ReadCode();
    if (kind > 3)
        FormatError();
    s.m_StreamKind = kind;
}

void DecodeBlock(KvBb2DescReader& r, KvBb2BlockInstance& b)
{
    b.m_Namespace = r.ReadInt32();
    b.m_Name = r.ReadString();
}

void DecodeRelation(KvBb2DescReader& r, KvBb2Relation& rel)
{
    // Streams and kind-2 entries swap places between the wire and the tables.
    static constexpr int kKind[4] = {BB2_REL_BLOCK_TYPE, BB2_REL_ENTRY1, BB2_REL_STREAM, BB2_REL_ENTRY2};
    rel.m_Owner = r.ReadInt32();
    const uint8_t kind = r.ReadCode();
    if (kind > 3)
        FormatError();
    // Wire kind 2 is stored as 3 and wire kind 3 as 2; ContainsPair compares against the stored
    // numbering.
    rel.m_Kind = kKind[kind];
    rel.m_Target = r.ReadInt32();
}

void DecodeProperty(KvBb2DescReader& r, KvBb2Property& p)
{
    // Wire scope 0 becomes 3 and the others move down by one, so wire scope 2 is stored as the
    // scope 1 that GetIntProperty and GetStringProperty use.
    static constexpr int kScope[4] = {3, 0, 1, 2};
    p.m_Name = r.ReadString();
    const uint8_t scope = r.ReadCode();
    if (scope > 3)
        FormatError();
    p.m_Scope = kScope[scope];
    p.m_Index = r.ReadInt32();
    const uint8_t kind = r.ReadCode();
    if (kind > 1)
        FormatError();
    p.m_ValueKind = kind;
    // Only the member that matches the kind is filled, so the kind must be checked before a value
    // is used, as the scoped getters do.
    if (kind == 0)
        p.m_Number = r.ReadVarint();
    else
        p.m_Text = r.ReadString();
}

void DecodeEntry2(KvBb2DescReader& r, KvBb2LinkedEntry2& e)
{
    e.m_Namespace = r.ReadInt32();
    e.m_Name = r.ReadString();
    e.m_Flag = r.ReadBool() ? 1 : 0;
    e.m_WordA = r.ReadInt32();
    e.m_WordB = r.ReadInt32();
    e.m_WordC = r.ReadInt32();
    e.m_Text = r.ReadString();
}

void DecodeTrait(KvBb2DescReader& r, KvBb2TraitValue& t)
{
    t.m_Namespace = r.ReadInt32();
    t.m_Name = r.ReadString();
    const uint8_t form = r.ReadCode();
    if (form > 2)
        FormatError();
    // Wire forms 0, 1 and 2 become trait kinds 1, 2 and 3. Form 0 has no value, so nothing more is
    // read for it.
    t.m_Kind = form + 1;
    if (t.m_Kind == BB2_TRAIT_VALUE) {
        t.m_Value = r.ReadVarint();
    } else if (t.m_Kind == BB2_TRAIT_RANGES) {
        // A range is two varints of at least one byte each, hence the minimum of 2.
        const int32_t count = r.ReadCount(2);
        t.m_Ranges.resize(size_t(count));
        for (KvBb2Range& range : t.m_Ranges) {
            range.m_Low = r.ReadVarint();
            range.m_High = r.ReadVarint();
        }
    }
}

void DecodeEnum(KvBb2DescReader& r, KvBb2Enum& e)
{
    e.m_Namespace = r.ReadInt32();
    e.m_Name = r.ReadString();
}

// The first number is the position of the enumeration this value belongs to; LoadFrom groups the
// values by it.
void DecodeEnumValue(KvBb2DescReader& r, KvBb2EnumValue& v)
{
    v.m_EnumIndex = r.ReadInt32();
    v.m_Text = r.ReadString();
    v.m_Name = r.ReadString();
    v.m_Value = r.ReadUint32();
}

// First record keeps a key; a table with a repeated key is a configuration error.
template <class Key, class Record, class KeyOf>
void BuildMap(std::map<Key, int>& map, const std::vector<Record>& table, KeyOf keyOf)
{
    map.clear();
    // emplace leaves an existing key alone, so a repeat shows up only as a map smaller than its
    // table: keys A, B, A give two entries for three records, and the load fails.
    for (size_t i = 0; i < table.size(); ++i)
        map.emplace(keyOf(table[i]), int(i));
    if (map.size() < table.size())
        throw KvExc{KVAPI_E_CONFIG};
}

template <class Record>
KvBb2NameKey NameKey(const Record& r)
{
    return {r.m_Namespace, r.m_Name};
}

// A null position turns the lookup into a test of presence; on a miss the output is left
// unwritten.
template <class Map, class Key>
bool Find(const Map& map, const Key& key, int* position)
{
    const auto it = map.find(key);
    if (it == map.end())
        return false;
    if (position != nullptr)
        *position = it->second;
    return true;
}

// Copies the record out. The map must have been built from this very table, since the position
// found indexes it directly.
template <class Map, class Key, class Record>
bool Get(const Map& map, const Key& key, const std::vector<Record>& table, Record* record)
{
    int position;
    if (!Find(map, key, &position))
        return false;
    if (record != nullptr)
        *record = table[size_t(position)];
    return true;
}

// The work runs inside the try block because the item source, the reader and the decoders report
// failure by throwing. All items are decoded before the first map is built, so a malformed item
// ends the load with the maps as they were.
KVAPI_RESULT LoadFrom(KvBb2Description& d, const KvBb2ItemSource& source)
{
    try {
        // One buffer serves all items in turn, so a span from the driver source is valid only
        // until the next fetch. That is enough because each list is fully decoded, its texts
        // copied into strings, before the next item is asked for.
        std::vector<uint8_t> storage;
        auto item = [&](int n) { return source(n, storage); };
        auto list = [&](int n, auto& table, auto decode) {
            const std::span<const uint8_t> bytes = item(n);
            // An empty item counts as no list and leaves its table as it was; passed on, it would
            // fail at the missing count.
            if (!bytes.empty())
                KvBb2DecodeList(bytes, n, table, decode);
        };
        std::vector<KvBb2Relation> relations;
        std::vector<KvBb2EnumValue> enumValues;
        list(BB2_ITEM_BLOCK_TYPES, d.m_BlockTypes, DecodeBlockType);
        list(BB2_ITEM_TEXT_TRIPLES, d.m_TextTriples, DecodeTextTriple);
        list(BB2_ITEM_FIELDS, d.m_Fields, DecodeField);
        list(BB2_ITEM_ENTRIES1, d.m_Entries1, DecodeEntry1);
        list(BB2_ITEM_STREAMS, d.m_Streams, DecodeStream);
        list(BB2_ITEM_BLOCKS, d.m_Blocks, DecodeBlock);
        list(BB2_ITEM_RELATIONS, relations, DecodeRelation);
        list(BB2_ITEM_PROPERTIES, d.m_Properties, DecodeProperty);
        list(BB2_ITEM_ENTRIES2, d.m_Entries2, DecodeEntry2);
        list(BB2_ITEM_TRAITS, d.m_Traits, DecodeTrait);
        list(BB2_ITEM_ENUMS, d.m_Enums, DecodeEnum);
        list(BB2_ITEM_ENUM_VALUES, enumValues, DecodeEnumValue);

        BuildMap(d.m_BlockTypeMap, d.m_BlockTypes, NameKey<KvBb2BlockType>);
        BuildMap(d.m_TextTripleMap, d.m_TextTriples, [](const KvBb2TextTriple& t) { return t.m_Key; });
        BuildMap(d.m_FieldMap, d.m_Fields, NameKey<KvBb2RegField>);
        BuildMap(d.m_Entry1Map, d.m_Entries1, NameKey<KvBb2LinkedEntry1>);
        BuildMap(d.m_StreamMap, d.m_Streams, NameKey<KvBb2StreamEntry>);
        // Cleared first because the loop appends: a second load would otherwise add its relations
        // to the earlier ones.
        d.m_RelationMap.clear();
        for (const KvBb2Relation& r : relations)
            d.m_RelationMap[r.m_Owner].push_back(r);
        BuildMap(d.m_BlockMap, d.m_Blocks, NameKey<KvBb2BlockInstance>);
        BuildMap(d.m_PropertyMap, d.m_Properties, [](const KvBb2Property& p) {
            return KvBb2PropertyKey{p.m_Scope, p.m_Index, p.m_Name};
        });
        BuildMap(d.m_Entry2Map, d.m_Entries2, NameKey<KvBb2LinkedEntry2>);
        BuildMap(d.m_TraitMap, d.m_Traits, NameKey<KvBb2TraitValue>);
        BuildMap(d.m_EnumMap, d.m_Enums, NameKey<KvBb2Enum>);
        d.m_EnumValueMap.clear();
        for (const KvBb2EnumValue& v : enumValues)
            d.m_EnumValueMap[v.m_EnumIndex].push_back(v);
    } catch (const KvExc& e) {
        return e.m_Code;
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    d.m_Loaded = true;
    return KVAPI_OK;
}

} // namespace

bool KvBb2TraitValue::Contains(int64_t v) const
{
    if (m_Kind == BB2_TRAIT_VALUE)
        return v == m_Value;
    if (m_Kind == BB2_TRAIT_RANGES)
        for (const KvBb2Range& r : m_Ranges)
            if (r.m_Low <= v && v <= r.m_High)
                return true;
    return false;
}

bool KvBb2TraitValue::ContainsRange(int64_t low, int64_t high) const
{
    // A single point is passed on so that a trait with one value can match it too; the code below
    // accepts only ranges.
    if (low == high)
        return Contains(low);
    if (m_Kind != BB2_TRAIT_RANGES)
        return false;
    // Ranges are not joined: with 0 to 4 and 5 to 9, a query for 3 to 6 is false although each
    // number is covered.
    for (const KvBb2Range& r : m_Ranges)
        if (r.m_Low <= low && high <= r.m_High)
            return true;
    return false;
}

KVAPI_RESULT KvBb2Description::Load(IKvDal& dal)
{
    // The bytes go into LoadFrom's buffer, so the returned span stays valid after this lambda
    // ends. A failed read throws inside LoadFrom, which returns its code.
    return LoadFrom(*this, [&dal](int n, std::vector<uint8_t>& storage) {
        storage = FetchItem(dal, n);
        return std::span<const uint8_t>(storage);
    });
}

KVAPI_RESULT KvBb2Description::LoadFromBlob(std::span<const uint8_t> block)
{
    // The spans point straight into the block, so the buffer stays unused and the block need only
    // live until the load returns. A missing entry throws, while one of length zero counts as an
    // empty item.
    return LoadFrom(*this, [block](int n, std::vector<uint8_t>&) { return FindBlobItem(block, n); });
}

bool KvBb2Description::FindBlockTypeIndex(int ns, const std::string& name, int* position) const
{
    return Find(m_BlockTypeMap, KvBb2NameKey{ns, name}, position);
}

bool KvBb2Description::FindTextTripleIndex(const std::string& key, int* position) const
{
    return Find(m_TextTripleMap, key, position);
}

bool KvBb2Description::FindFieldIndex(int ns, const std::string& name, int* position) const
{
    return Find(m_FieldMap, KvBb2NameKey{ns, name}, position);
}

bool KvBb2Description::FindLinkedEntry1Index(int ns, const std::string& name, int* position) const
{
    return Find(m_Entry1Map, KvBb2NameKey{ns, name}, position);
}

bool KvBb2Description::FindStreamIndex(int ns, const std::string& name, int* position) const
{
    return Find(m_StreamMap, KvBb2NameKey{ns, name}, position);
}

bool KvBb2Description::FindBlockIndex(int ns, const std::string& name, int* position) const
{
    return Find(m_BlockMap, KvBb2NameKey{ns, name}, position);
}

bool KvBb2Description::FindRegisterIndex(int port, const std::string& name, int* position) const
{
    // Checked first because the port indexes the table to fetch a namespace. If block 2 lies in
    // namespace 7, port 2 looks for the name in namespace 7.
    if (port < 0 || size_t(port) >= m_Blocks.size())
        return false;
    return FindBlockIndex(m_Blocks[size_t(port)].m_Namespace, name, position);
}

bool KvBb2Description::FindPropertyIndex(int scope, int index, const std::string& name,
                                         int* position) const
{
    return Find(m_PropertyMap, KvBb2PropertyKey{scope, index, name}, position);
}

bool KvBb2Description::FindTraitIndex(int ns, const std::string& name, int* position) const
{
    return Find(m_TraitMap, KvBb2NameKey{ns, name}, position);
}

bool KvBb2Description::FindEnumIndex(int ns, const std::string& name, int* position) const
{
    return Find(m_EnumMap, KvBb2NameKey{ns, name}, position);
}

bool KvBb2Description::GetBlockType(int ns, const std::string& name, KvBb2BlockType* record) const
{
    return Get(m_BlockTypeMap, KvBb2NameKey{ns, name}, m_BlockTypes, record);
}

bool KvBb2Description::GetTextTriple(const std::string& key, KvBb2TextTriple* record) const
{
    return Get(m_TextTripleMap, key, m_TextTriples, record);
}

bool KvBb2Description::GetField(int ns, const std::string& name, KvBb2RegField* record) const
{
    return Get(m_FieldMap, KvBb2NameKey{ns, name}, m_Fields, record);
}

bool KvBb2Description::GetLinkedEntry1(int ns, const std::string& name, KvBb2LinkedEntry1* record) const
{
    return Get(m_Entry1Map, KvBb2NameKey{ns, name}, m_Entries1, record);
}

bool KvBb2Description::GetStream(int ns, const std::string& name, KvBb2StreamEntry* record) const
{
    return Get(m_StreamMap, KvBb2NameKey{ns, name}, m_Streams, record);
}

bool KvBb2Description::GetBlock(int ns, const std::string& name, KvBb2BlockInstance* record) const
{
    return Get(m_BlockMap, KvBb2NameKey{ns, name}, m_Blocks, record);
}

bool KvBb2Description::GetProperty(int scope, int index, const std::string& name,
                                   KvBb2Property* record) const
{
    return Get(m_PropertyMap, KvBb2PropertyKey{scope, index, name}, m_Properties, record);
}

bool KvBb2Description::FindTrait(int ns, const std::string& name, KvBb2TraitValue* record) const
{
    return Get(m_TraitMap, KvBb2NameKey{ns, name}, m_Traits, record);
}

bool KvBb2Description::GetEnum(int ns, const std::string& name, KvBb2Enum* record) const
{
    return Get(m_EnumMap, KvBb2NameKey{ns, name}, m_Enums, record);
}

bool KvBb2Description::ContainsPair(int owner, int kind, int target) const
{
    const auto it = m_RelationMap.find(owner);
    if (it == m_RelationMap.end())
        return false;
    for (const KvBb2Relation& r : it->second)
        if (r.m_Kind == kind && r.m_Target == target)
            return true;
    return false;
}

bool KvBb2Description::FindEnumValue(int enumIndex, const std::string& name, KvBb2EnumValue* value) const
{
    const auto it = m_EnumValueMap.find(enumIndex);
    if (it == m_EnumValueMap.end())
        return false;
    // Names are not checked for repeats at load, so the first in item order wins; a null value
    // only asks whether one exists.
    for (const KvBb2EnumValue& v : it->second)
        if (v.m_Name == name) {
            if (value != nullptr)
                *value = v;
            return true;
        }
    return false;
}

bool KvBb2Description::FindEnumValueByValue(int enumIndex, uint32_t number, KvBb2EnumValue* value) const
{
    const auto it = m_EnumValueMap.find(enumIndex);
    if (it == m_EnumValueMap.end())
        return false;
    // Several names may share a number; the first in item order is given.
    for (const KvBb2EnumValue& v : it->second)
        if (v.m_Value == number) {
            if (value != nullptr)
                *value = v;
            return true;
        }
    return false;
}

bool KvBb2Description::GetEnumValues(int ns, const std::string& name,
                                     std::vector<KvBb2EnumValue>* values) const
{
    int position;
    if (!FindEnumIndex(ns, name, &position))
        return false;
    // The values are keyed by the enumeration's position in its table, not by its name.
    const auto it = m_EnumValueMap.find(position);
    if (it == m_EnumValueMap.end() || it->second.empty())
        return false;
    if (values != nullptr)
        *values = it->second;
    return true;
}

KVAPI_RESULT KvBb2Description::GetScopedInt64Property(int scope, int index, const std::string& name,
                                                      int64_t* value) const
{
    int position;
    if (!FindPropertyIndex(scope, index, name, &position))
        return KVAPI_E_NOT_FOUND;
    const KvBb2Property& p = m_Properties[size_t(position)];
    if (p.m_ValueKind != 0)
        return KVAPI_E_INVALID_TYPE;
    if (value != nullptr)
        *value = p.m_Number;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Description::GetScopedInt32Property(int scope, int index, const std::string& name,
                                                      int* value) const
{
    int64_t number;
    // Reads into a local 64-bit number first, so that 2147483648 is refused with
    // KVAPI_E_INVALID_TYPE and the caller's value stays as it was.
    if (auto r = GetScopedInt64Property(scope, index, name, &number); r != KVAPI_OK)
        return r;
    if (number < INT32_MIN || number > INT32_MAX)
        return KVAPI_E_INVALID_TYPE;
    if (value != nullptr)
        *value = int(number);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Description::GetIntProperty(int index, const std::string& name, int* value) const
{
    return GetScopedInt32Property(1, index, name, value);
}

KVAPI_RESULT KvBb2Description::GetScopedStringProperty(int scope, int index, const std::string& name,
                                                       std::string* value) const
{
    int position;
    if (!FindPropertyIndex(scope, index, name, &position))
        return KVAPI_E_NOT_FOUND;
    const KvBb2Property& p = m_Properties[size_t(position)];
    // Numbers are not converted to text: kind 0 is refused here just as the integer form refuses
    // kind 1.
    if (p.m_ValueKind != 1)
        return KVAPI_E_INVALID_TYPE;
    if (value != nullptr)
        *value = p.m_Text;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Description::GetStringProperty(int index, const std::string& name,
                                                 std::string* value) const
{
    return GetScopedStringProperty(1, index, name, value);
}

} // namespace Kvapi
