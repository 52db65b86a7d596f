// Records of a decoded device description. Positions in the tables are the identifiers by
// which the tables refer to one another; texts are byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kvapi {

struct KvBb2BlockType
{
    int m_Namespace = 0;
    std::string m_Name;
    int m_WordA = 0;
    int m_RegisterNamespace = 0;  ///< namespace of this type's register fields
    std::string m_Text1;
    std::string m_Text2;
    std::string m_Text3;
    bool operator==(const KvBb2BlockType&) const = default;
};

struct KvBb2TextTriple
{
    std::string m_Key;
    std::string m_Text1;
    std::string m_Text2;
    bool operator==(const KvBb2TextTriple&) const = default;
};

struct KvBb2RegField
{
    int m_Namespace = 0;
    std::string m_Name;  ///< "Register.Field" or a bare register name
    int m_Class = 0;     ///< 0..3
    int m_WordA = 0;
    std::string m_Text1;
    std::string m_Text2;
    int m_Mode = 0;  ///< 0 or 1
    bool m_Flag = false;
    int m_WordB = 0;
    std::string m_Text3;
    int m_WordC = 0;
    int m_KindA = 0;  ///< 0..2
    int m_KindB = 0;  ///< 0..4
    std::string m_Text4;
    int m_EnumIndex = -1;  ///< position in the enumeration table, -1 when not enumerated
    bool operator==(const KvBb2RegField&) const = default;
};

struct KvBb2LinkedEntry1
{
    int m_Namespace = 0;
    std::string m_Name;
    int m_Flag = 0;
    int m_WordA = 0;
    int m_WordB = 0;
    bool operator==(const KvBb2LinkedEntry1&) const = default;
};

struct KvBb2StreamEntry
{
    int m_Namespace = 0;
    std::string m_Name;
    int m_StreamKind = 0;  ///< 0..3
    bool operator==(const KvBb2StreamEntry&) const = default;
};

struct KvBb2BlockInstance
{
    int m_Namespace = 0;
    std::string m_Name;
    bool operator==(const KvBb2BlockInstance&) const = default;
};

/// Relation kinds: what the target position indexes.
enum KvBb2RelationKind : int {
    BB2_REL_BLOCK_TYPE = 0,
    BB2_REL_ENTRY1 = 1,
    BB2_REL_ENTRY2 = 2,
    BB2_REL_STREAM = 3,
};

struct KvBb2Relation
{
    int m_Owner = 0;  ///< block-instance position
    int m_Kind = 0;
    int m_Target = 0;
    bool operator==(const KvBb2Relation&) const = default;
};

struct KvBb2Property
{
    int m_Scope = 0;  ///< 0..3
    int m_Index = 0;
    std::string m_Name;
    int m_ValueKind = 0;  ///< 0 number, 1 text; only that value is written
    int64_t m_Number = 0;
    std::string m_Text;
    bool operator==(const KvBb2Property&) const = default;
};

struct KvBb2LinkedEntry2
{
    int m_Namespace = 0;
    std::string m_Name;
    int m_Flag = 0;
    int m_WordA = 0;
    int m_WordB = 0;
    int m_WordC = 0;
    std::string m_Text;
    bool operator==(const KvBb2LinkedEntry2&) const = default;
};

struct KvBb2Range
{
    int64_t m_Low = 0;
    int64_t m_High = 0;
    bool operator==(const KvBb2Range&) const = default;
};

/// Trait kinds.
enum KvBb2TraitKind : int {
    BB2_TRAIT_NO_VALUE = 1,
    BB2_TRAIT_VALUE = 2,
    BB2_TRAIT_RANGES = 3,
};

struct KvBb2TraitValue
{
    int m_Namespace = 0;
    std::string m_Name;
    int m_Kind = 0;
    int64_t m_Value = 0;              ///< kind 2
    std::vector<KvBb2Range> m_Ranges; ///< kind 3

    /// The single value equals v, or one range holds it; false for a trait without value.
    bool Contains(int64_t v) const;
    /// One single range holds [low, high]; low == high is Contains(low).
    bool ContainsRange(int64_t low, int64_t high) const;
    bool operator==(const KvBb2TraitValue&) const = default;
};

struct KvBb2Enum
{
    int m_Namespace = 0;
    std::string m_Name;
    bool operator==(const KvBb2Enum&) const = default;
};

struct KvBb2EnumValue
{
    int m_EnumIndex = 0;
    std::string m_Text;
    std::string m_Name;  ///< the key, such as "RUN"
    uint32_t m_Value = 0;
    bool operator==(const KvBb2EnumValue&) const = default;
};

} // namespace Kvapi
