// The decoded description of a new-generation device: its block types and instances,
// register fields and their enumerated values, streams, linked entries, properties and
// traits. Every table is kept in item order and as a map from its key to the position.
#pragma once

#include <map>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Bb2/KvBb2DescRecords.h"
#include "KvapiResult.h"

namespace Kvapi {

class IKvDal;

/// {namespace, name}
using KvBb2NameKey = std::pair<int, std::string>;
/// {scope, index, name}
using KvBb2PropertyKey = std::tuple<int, int, std::string>;

class KvBb2Description
{
public:
    /// Reads description items 16 to 40 from the device. KVAPI_E_INVALID_FORMAT for a
    /// malformed item, KVAPI_E_CONFIG when two records of a table share a key, or the
    /// result of a failed item read. A failed load leaves what it decoded and loaded false.
    KVAPI_RESULT Load(IKvDal& dal);
    /// The same with the items taken from a sub-device block; all twelve must be present.
    KVAPI_RESULT LoadFromBlob(std::span<const uint8_t> block);

    bool FindBlockTypeIndex(int ns, const std::string& name, int* position) const;
    bool FindTextTripleIndex(const std::string& key, int* position) const;
    bool FindFieldIndex(int ns, const std::string& name, int* position) const;
    bool FindLinkedEntry1Index(int ns, const std::string& name, int* position) const;
    bool FindStreamIndex(int ns, const std::string& name, int* position) const;
    bool FindBlockIndex(int ns, const std::string& name, int* position) const;
    bool FindPropertyIndex(int scope, int index, const std::string& name, int* position) const;
    bool FindTraitIndex(int ns, const std::string& name, int* position) const;
    bool FindEnumIndex(int ns, const std::string& name, int* position) const;
    /// The driver function (a block instance) of that name in the namespace of the port
    /// (a position in the block-instance table); its position is what exclusive access
    /// takes. False for a port outside the table.
    bool FindRegisterIndex(int port, const std::string& name, int* position) const;

    bool GetBlockType(int ns, const std::string& name, KvBb2BlockType* record) const;
    bool GetTextTriple(const std::string& key, KvBb2TextTriple* record) const;
    bool GetField(int ns, const std::string& name, KvBb2RegField* record) const;
    bool GetLinkedEntry1(int ns, const std::string& name, KvBb2LinkedEntry1* record) const;
    bool GetStream(int ns, const std::string& name, KvBb2StreamEntry* record) const;
    bool GetBlock(int ns, const std::string& name, KvBb2BlockInstance* record) const;
    bool GetProperty(int scope, int index, const std::string& name, KvBb2Property* record) const;
    bool FindTrait(int ns, const std::string& name, KvBb2TraitValue* record) const;
    bool GetEnum(int ns, const std::string& name, KvBb2Enum* record) const;

    /// Whether the owner instance has a relation of exactly this kind and target.
    bool ContainsPair(int owner, int kind, int target) const;
    /// The first value of the enumeration with this name.
    bool FindEnumValue(int enumIndex, const std::string& name, KvBb2EnumValue* value) const;
    /// The first value of the enumeration with this number.
    bool FindEnumValueByValue(int enumIndex, uint32_t number, KvBb2EnumValue* value) const;
    /// Replaces the list with the enumeration's values; false when it has none.
    bool GetEnumValues(int ns, const std::string& name, std::vector<KvBb2EnumValue>* values) const;

    // Property values: KVAPI_E_NOT_FOUND when absent, KVAPI_E_INVALID_TYPE for the other
    // kind (or a number beyond 32 bits for the int form); out written only on success.
    KVAPI_RESULT GetScopedInt64Property(int scope, int index, const std::string& name,
                                        int64_t* value) const;
    KVAPI_RESULT GetScopedInt32Property(int scope, int index, const std::string& name,
                                        int* value) const;
    /// Device-wide and port properties live in scope 1.
    KVAPI_RESULT GetIntProperty(int index, const std::string& name, int* value) const;
    KVAPI_RESULT GetScopedStringProperty(int scope, int index, const std::string& name,
                                         std::string* value) const;
    KVAPI_RESULT GetStringProperty(int index, const std::string& name, std::string* value) const;

    bool m_Loaded = false;
    std::map<KvBb2NameKey, int> m_BlockTypeMap;
    std::vector<KvBb2BlockType> m_BlockTypes;
    std::map<std::string, int> m_TextTripleMap;
    std::vector<KvBb2TextTriple> m_TextTriples;
    std::map<KvBb2NameKey, int> m_FieldMap;
    std::vector<KvBb2RegField> m_Fields;
    std::map<KvBb2NameKey, int> m_Entry1Map;
    std::vector<KvBb2LinkedEntry1> m_Entries1;
    std::map<KvBb2NameKey, int> m_StreamMap;
    std::vector<KvBb2StreamEntry> m_Streams;
    std::map<KvBb2NameKey, int> m_BlockMap;
    std::vector<KvBb2BlockInstance> m_Blocks;
    /// Owner position to its relations in item order.
    std::map<int, std::vector<KvBb2Relation>> m_RelationMap;
    std::map<KvBb2PropertyKey, int> m_PropertyMap;
    std::vector<KvBb2Property> m_Properties;
    std::map<KvBb2NameKey, int> m_Entry2Map;
    std::vector<KvBb2LinkedEntry2> m_Entries2;
    std::map<KvBb2NameKey, int> m_TraitMap;
    std::vector<KvBb2TraitValue> m_Traits;
    std::map<KvBb2NameKey, int> m_EnumMap;
    std::vector<KvBb2Enum> m_Enums;
    /// Enumeration position to its values in item order.
    std::map<int, std::vector<KvBb2EnumValue>> m_EnumValueMap;
};

/// Item numbers of the description; the tag of a list item's elements is one more.
enum KvBb2DescItem : int {
    BB2_ITEM_BLOCK_TYPES = 16,
    BB2_ITEM_TEXT_TRIPLES = 18,
    BB2_ITEM_FIELDS = 20,
    BB2_ITEM_ENTRIES1 = 22,
    BB2_ITEM_STREAMS = 24,
    BB2_ITEM_BLOCKS = 26,
    BB2_ITEM_RELATIONS = 28,
    BB2_ITEM_PROPERTIES = 30,
    BB2_ITEM_ENTRIES2 = 34,
    BB2_ITEM_TRAITS = 36,
    BB2_ITEM_ENUMS = 38,
    BB2_ITEM_ENUM_VALUES = 40,
    BB2_ITEM_RANGES = 48,
};

} // namespace Kvapi
