// A device description is outside input: the fuzzer's bytes are a sub-device block whose
// items the description, firmware-information and range-table decoders read. Whatever
// they accept must be consistent: every map points at a record with its own key.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Bb2/KvBb2DescReader.h"
#include "Bb2/KvBb2Description.h"
#include "Bb2/KvBb2FirmwareInfo.h"
#include "Bb2/KvBb2RangeTable.h"
#include "FuzzCheck.h"

using namespace Kvapi;

namespace {

// Hands the same input bytes to three decoders in turn: the full description, the firmware
// information and the range table. A description that loads goes to CheckDescription, which runs
// CheckNameMap over each name table before it looks at single records. CheckNameMap compares sizes
// as well as keys: map keys are unique, so equal sizes mean that no two records share a namespace
// and name.
template <class Map, class Table>
void CheckNameMap(const Map& map, const Table& table)
{
    FuzzCheck(map.size() == table.size());
    for (const auto& [key, position] : map) {
        FuzzCheck(position >= 0 && size_t(position) < table.size());
        FuzzCheck(key.first == table[size_t(position)].m_Namespace);
        FuzzCheck(key.second == table[size_t(position)].m_Name);
    }
}

void CheckDescription(const KvBb2Description& d)
{
    CheckNameMap(d.m_BlockTypeMap, d.m_BlockTypes);
    CheckNameMap(d.m_FieldMap, d.m_Fields);
    CheckNameMap(d.m_Entry1Map, d.m_Entries1);
    CheckNameMap(d.m_StreamMap, d.m_Streams);
    CheckNameMap(d.m_BlockMap, d.m_Blocks);
    CheckNameMap(d.m_Entry2Map, d.m_Entries2);
    CheckNameMap(d.m_TraitMap, d.m_Traits);
    CheckNameMap(d.m_EnumMap, d.m_Enums);
    // Only the sizes are compared here; the lookups by scope, index and name in the property loop
    // below test the entries themselves.
    FuzzCheck(d.m_PropertyMap.size() == d.m_Properties.size());
    for (const KvBb2RegField& f : d.m_Fields) {
        FuzzCheck(f.m_Class >= 0 && f.m_Class <= 3 && f.m_Mode >= 0 && f.m_Mode <= 1);
        FuzzCheck(f.m_KindA >= 0 && f.m_KindA <= 2 && f.m_KindB >= 0 && f.m_KindB <= 4);
    }
    for (const auto& [owner, relations] : d.m_RelationMap)
        for (const KvBb2Relation& r : relations)
            FuzzCheck(r.m_Owner == owner && r.m_Kind >= 0 && r.m_Kind <= 3 &&
                  d.ContainsPair(owner, r.m_Kind, r.m_Target));
    for (const KvBb2Property& p : d.m_Properties) {
        FuzzCheck(p.m_Scope >= 0 && p.m_Scope <= 3);
        int64_t number;
        std::string text;
        // Both typed getters run on each property. With value kind 1 the integer getter must give
        // KVAPI_E_INVALID_TYPE and the string getter KVAPI_OK; a property that cannot be found
        // fails both checks.
        const KVAPI_RESULT r = d.GetScopedInt64Property(p.m_Scope, p.m_Index, p.m_Name, &number);
        FuzzCheck(r == (p.m_ValueKind == 0 ? KVAPI_OK : KVAPI_E_INVALID_TYPE));
        FuzzCheck(d.GetScopedStringProperty(p.m_Scope, p.m_Index, p.m_Name, &text) ==
              (p.m_ValueKind == 1 ? KVAPI_OK : KVAPI_E_INVALID_TYPE));
    }
    for (const KvBb2TraitValue& t : d.m_Traits) {
        FuzzCheck(t.m_Kind >= 1 && t.m_Kind <= 3);
        // A range whose low end is above its high end is let through: 5 to 3 passes, while 3 to 5
        // needs Contains(3) to hold.
        for (const KvBb2Range& range : t.m_Ranges)
            FuzzCheck(t.m_Kind != BB2_TRAIT_RANGES || range.m_Low > range.m_High || t.Contains(range.m_Low));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> block(data, size);

    KvBb2Description description;
    if (description.LoadFromBlob(block) == KVAPI_OK)
        CheckDescription(description);
    else
        FuzzCheck(!description.m_Loaded);

    KvBb2FirmwareInfo info;
    if (info.LoadFromBlob(block) == KVAPI_OK) {
        for (const KvBb2FirmwareHistoryEntry& e : info.m_History) {
            // These are digit-width bounds, not calendar ones, so month 13 passes.
            FuzzCheck(e.m_Year >= 0 && e.m_Year <= 9999 && e.m_Month >= 0 && e.m_Month <= 99);
            for (const KvBb2HistoryNote& n : e.m_Notes)
                FuzzCheck(n.m_Kind >= 0 && n.m_Kind <= 2);
        }
    }

    // The item lookup may throw on a malformed block, which is accepted only with the
    // invalid-format code.
    try {
        const std::span<const uint8_t> item = FindBlobItem(block, BB2_ITEM_RANGES);
        KvBb2RangeTable ranges;
        // The first byte serves as an argument too, with 0 for empty input so that data[0] is not
        // read.
        if (ranges.LoadItem(item, size > 0 ? data[0] : 0) == KVAPI_OK)
            for (const auto& [key, position] : ranges.m_Map)
                FuzzCheck(size_t(position) < ranges.m_Table.size() &&
                      ranges.m_Table[size_t(position)].m_Name == key.second);
    } catch (const KvExc& e) {
        FuzzCheck(e.m_Code == KVAPI_E_INVALID_FORMAT);
    }
    return 0;
}
