// Encoder of the compact device description of new-generation devices, written from the
// format rather than from the library's decoder, so that simulated devices and tests
// describe themselves with readable tables instead of opaque bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Bb2/KvBb2DescRecords.h"
#include "Bb2/KvBb2FirmwareInfo.h"
#include "Bb2/KvBb2RangeTable.h"

namespace KvSim {

using Bytes = std::vector<uint8_t>;

/// The shortest varint of the value.
void PutVarint(Bytes& out, int64_t value);
/// The varint of the value in a form of exactly 1 to 5 bytes, or 9 (the 0xF8 form); the
/// value must fit the form. Lets a test write the non-shortest forms that decoders accept.
void PutVarintForm(Bytes& out, int64_t value, int bytes);
/// The bytes and a terminating zero.
void PutString(Bytes& out, const std::string& text);

/// {tag, varint length, content}.
Bytes Element(int tag, const Bytes& content);
/// A list item: the varint count, then one element per content, tagged item + 1.
Bytes ListItem(int item, const std::vector<Bytes>& contents);
/// A sub-device block: a 4-byte header, then {tag = item number, length, content} per item.
Bytes SubDeviceBlock(const std::map<int, Bytes>& items, std::array<uint8_t, 4> header = {});

// The element contents, in wire order, of each table's records.
Bytes EncodeBlockType(const Kvapi::KvBb2BlockType& t);
Bytes EncodeTextTriple(const Kvapi::KvBb2TextTriple& t);
Bytes EncodeField(const Kvapi::KvBb2RegField& f);
Bytes EncodeEntry1(const Kvapi::KvBb2LinkedEntry1& e);
Bytes EncodeStream(const Kvapi::KvBb2StreamEntry& s);
Bytes EncodeBlock(const Kvapi::KvBb2BlockInstance& b);
Bytes EncodeRelation(const Kvapi::KvBb2Relation& r);
Bytes EncodeProperty(const Kvapi::KvBb2Property& p);
Bytes EncodeEntry2(const Kvapi::KvBb2LinkedEntry2& e);
Bytes EncodeTrait(const Kvapi::KvBb2TraitValue& t);
Bytes EncodeEnum(const Kvapi::KvBb2Enum& e);
Bytes EncodeEnumValue(const Kvapi::KvBb2EnumValue& v);
Bytes EncodeRangeEntry(const Kvapi::KvBb2RangeEntry& e);

/// One release of the firmware history, its build date as text.
struct SimBb2Release
{
    int m_FirmwareVersion = 0;
    std::string m_BuildDate;  ///< "YYYY-MM-DD HH:MM"
    std::vector<Kvapi::KvBb2HistoryNote> m_Notes;
};

/// A whole description in the decoded records' terms (stored values, not wire codes).
struct SimBb2Desc
{
    std::vector<Kvapi::KvBb2BlockType> m_BlockTypes;
    std::vector<Kvapi::KvBb2TextTriple> m_TextTriples;
    std::vector<Kvapi::KvBb2RegField> m_Fields;
    std::vector<Kvapi::KvBb2LinkedEntry1> m_Entries1;
    std::vector<Kvapi::KvBb2StreamEntry> m_Streams;
    std::vector<Kvapi::KvBb2BlockInstance> m_Blocks;
    std::vector<Kvapi::KvBb2Relation> m_Relations;
    std::vector<Kvapi::KvBb2Property> m_Properties;
    std::vector<Kvapi::KvBb2LinkedEntry2> m_Entries2;
    std::vector<Kvapi::KvBb2TraitValue> m_Traits;
    std::vector<Kvapi::KvBb2Enum> m_Enums;
    std::vector<Kvapi::KvBb2EnumValue> m_EnumValues;
    std::vector<Kvapi::KvBb2RangeEntry> m_Ranges;

    std::array<int32_t, 6> m_FirmwareWords{};
    Kvapi::KvBb2FirmwareBlock1 m_Block1;
    Kvapi::KvBb2FirmwareBlock2 m_Block2;
    std::vector<SimBb2Release> m_History;

    /// Items 0..3 always; the list items of the tables that hold records.
    std::map<int, Bytes> Items() const;

    // Device-wide properties (scope 1, index 0), replacing one of the same name.
    void SetProperty(const std::string& name, int64_t number);
    void SetTextProperty(const std::string& name, const std::string& text);
    /// "Vpd.RoStart", "Vpd.RoSize", "Vpd.RwStart", "Vpd.RwSize" and "Vpd.PromSize".
    void SetVpdLayout(int roStart, int roSize, int rwStart, int rwSize, int promSize);
    /// "Vpd.<name>Start" and "Vpd.<name>Size".
    void SetVpdRegion(const std::string& name, int start, int size);

    // Traits of a port; its number (from 1) is the traits' namespace.
    void AddFlagTrait(int port, const std::string& name);
    void AddValueTrait(int port, const std::string& name, int64_t value);
    void AddRangeTrait(int port, const std::string& name, std::vector<Kvapi::KvBb2Range> ranges);

    /// A block instance of a block type, both in namespace ns (the type made on first use,
    /// with a register namespace of its own) and related to it; the instance's position.
    int AddBlock(const std::string& instance, const std::string& type, int ns = 0);
    /// A further block of an existing instance (a port): a block type named name in the
    /// instance's namespace, with a register namespace of its own; the type's position.
    int AddPortBlock(int instance, const std::string& name);
    /// A register field of a block type made by AddPortBlock, as AddField.
    int AddTypeField(int type, const std::string& name,
                     const std::vector<std::pair<std::string, uint32_t>>& settings = {});
    /// The register namespace of the block instance's type (-1 for an instance without).
    int RegisterNamespace(int block) const;
    /// A register field of the block's type; with settings, an enumeration of them. The
    /// field's position.
    int AddField(int block, const std::string& name,
                 const std::vector<std::pair<std::string, uint32_t>>& settings = {});
    /// A stream, kind-1 or kind-2 entry in the block's namespace that the block owns;
    /// the entry's position.
    int AddStream(int block, const std::string& name, int kind);
    int AddEntry1(int block, const std::string& name, int flag = 0, int wordA = 0);
    int AddEntry2(int block, const std::string& name, int flag = 0, int wordA = 0);
};

} // namespace KvSim
