/*
 * Keeps one encoder structure as two arrays of host-order words and gives access to them through
 * its descriptor. Field access resolves an index to a field description, then goes through one
 * pair of raw accessors that check alignment and presence, so structures shorter than their
 * descriptor still work. Images from the encoder are converted from big-endian on the way in and
 * back on the way out. The configuration class holds the structures by id, with a separate list
 * for the order they were added in, and works out which ones differ from a new configuration.
 */
#include "Encoder/ZephonStructure.h"

#include <algorithm>
#include <cstdio>

namespace Kvapi {

namespace {

// Each byte is widened before the shift, so a first byte of 0x80 or more does not overflow a
// signed int, and the result does not depend on the host's byte order.
uint32_t ZephonLoadBe(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void ZephonStoreBe(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Range fields print unsigned and kinds 1 and 3 print signed: the word 0xFFFFFFFF gives
// "4294967295" for kind 0 but "-1" for kind 1.
std::string ZephonValueText(const ZephonFieldDescr& d, uint32_t word)
{
    if (d.m_Kind == ZEPHON_CHECK_RANGE)
        return std::to_string(word);
    if (d.m_Kind == ZEPHON_CHECK_BOOL)
        return word != 0 ? "true" : "false";
    return std::to_string(int32_t(word));
}

// The id, index and size words that the constructor writes at positions 0 to 2.
constexpr uint32_t kZephonHeaderWords = 3;

} // namespace

// ---- construction and field access

ZephonStructure::ZephonStructure(const ZephonStructId& id, uint32_t sizeWord, uint32_t devAddr)
    : m_Id(id), m_DevAddr(devAddr), m_Descr(&FindZephonDescr(id.m_Value))
{
    // Both halves of the size word count bytes, so each is divided by 4. For 0x00200040 the low
    // half 0x40 gives 16 configuration words and the high half 0x20 gives 8 status words.
    const uint32_t configWords = (sizeWord >> 2) & 0x3FFF;
    // The size word comes from encoder memory: one that cannot hold the header leaves the
    // structure empty rather than writing the header past its image.
    if (configWords < kZephonHeaderWords)
        return;
    m_Config.assign(configWords, 0);
    m_Status.assign(sizeWord >> 18, 0);
    m_Config[0] = id.m_Value;
    m_Config[1] = uint32_t(id.m_Index);
    m_Config[2] = sizeWord;
}

const ZephonFieldDescr* ZephonStructure::FieldDescr(int fieldIndex) const
{
    if (m_Descr == nullptr || fieldIndex < 0 || fieldIndex >= m_Descr->GetNumFields())
        return nullptr;
    return &m_Descr->GetFieldDescrs()[fieldIndex];
}

// The configuration flag is tested first, and a field with neither area flag is absent. Sizes are
// multiples of 4, so an aligned offset that passes here is a valid word index: with 16
// configuration words, offset 60 is present and 64 is not.
bool ZephonStructure::HasField(const ZephonFieldDescr& d) const
{
    if (d.m_Flags & ZEPHON_FIELD_CONFIG)
        return d.m_Offset < GetConfigSize();
    if (d.m_Flags & ZEPHON_FIELD_STATUS)
        return d.m_Offset < GetStatusSize();
    return false;
}

// An absent or misaligned field reads as 0, the same as a stored zero; callers that must tell them
// apart ask HasField first.
uint32_t ZephonStructure::GetRaw(const ZephonFieldDescr& d) const
{
    if (d.m_Offset % 4 != 0 || !HasField(d))
        return 0;
    return (d.m_Flags & ZEPHON_FIELD_CONFIG) ? m_Config[d.m_Offset / 4] : m_Status[d.m_Offset / 4];
}

bool ZephonStructure::SetRaw(const ZephonFieldDescr& d, uint32_t value)
{
    if (d.m_Offset % 4 != 0 || !HasField(d))
        return false;
    ((d.m_Flags & ZEPHON_FIELD_CONFIG) ? m_Config : m_Status)[d.m_Offset / 4] = value;
    return true;
}

bool ZephonStructure::GetBool(int fieldIndex) const
{
    return GetUInt(fieldIndex) != 0;
}

int32_t ZephonStructure::GetInt(int fieldIndex) const
{
    return int32_t(GetUInt(fieldIndex));
}

uint32_t ZephonStructure::GetUInt(int fieldIndex) const
{
    const ZephonFieldDescr* d = FieldDescr(fieldIndex);
    return d != nullptr ? GetRaw(*d) : 0;
}

// The value must equal the field's Min or Max, so a field whose two limits are the same accepts
// just that one value.
bool ZephonStructure::SetBool(int fieldIndex, uint8_t value)
{
    const ZephonFieldDescr* d = FieldDescr(fieldIndex);
    if (d == nullptr || (d->m_Flags & ZEPHON_FIELD_READONLY) || !ZephonIsBoolField(*d)
        || (value != d->m_Min && value != d->m_Max))
        return false;
    return SetRaw(*d, value);
}

// Acceptance by either the signed range check or the list check is enough. A refused value leaves
// the stored word as it was.
bool ZephonStructure::SetInt(int fieldIndex, int32_t value)
{
    const ZephonFieldDescr* d = FieldDescr(fieldIndex);
    if (d == nullptr || (d->m_Flags & ZEPHON_FIELD_READONLY) || !ZephonFitsSigned(*d))
        return false;
    if (!ZephonCheckSRange(*d, value) && !ZephonCheckList(*d, value))
        return false;
    return SetRaw(*d, uint32_t(value));
}

bool ZephonStructure::SetUInt(int fieldIndex, uint32_t value)
{
    const ZephonFieldDescr* d = FieldDescr(fieldIndex);
    if (d == nullptr || (d->m_Flags & ZEPHON_FIELD_READONLY) || !ZephonIsUnsignedField(*d))
        return false;
    // List values are held as signed integers, so the word is reinterpreted as signed for that
    // comparison.
    if (!ZephonCheckRange(*d, value) && !ZephonCheckList(*d, int32_t(value)))
        return false;
    return SetRaw(*d, value);
}

// Applies neither the read-only flag nor the value check, unlike the typed setters; it fails only
// for an unknown, absent or misaligned field. ZephonConfig::SetField writes through here.
bool ZephonStructure::SetRawAt(int fieldIndex, uint32_t value)
{
    const ZephonFieldDescr* d = FieldDescr(fieldIndex);
    return d != nullptr && SetRaw(*d, value);
}

// ---- images

bool ZephonStructure::GetConfigImage(uint8_t* buffer, size_t length) const
{
    // A null buffer is accepted only together with length 0, which matches an empty structure.
    if (length != GetConfigSize() || (buffer == nullptr && length != 0))
        return false;
    for (size_t i = 0; i < m_Config.size(); ++i)
        ZephonStoreBe(buffer + 4 * i, m_Config[i]);
    return true;
}

// The words are stored before they are checked, so false can mean two things: a wrong length or
// null buffer leaves the old words, while a refused value leaves the new image in place. The
// header words are overwritten too, but m_Id and the array sizes stay.
bool ZephonStructure::SetConfigImage(const uint8_t* buffer, size_t length)
{
    if (length != GetConfigSize() || (buffer == nullptr && length != 0))
        return false;
    for (size_t i = 0; i < m_Config.size(); ++i)
        m_Config[i] = ZephonLoadBe(buffer + 4 * i);
    const ZephonFieldDescr* bad = nullptr;
    return Validate(bad);
}

bool ZephonStructure::SetStatusImage(const uint8_t* buffer, size_t length)
{
    if (length != GetStatusSize() || (buffer == nullptr && length != 0))
        return false;
    for (size_t i = 0; i < m_Status.size(); ++i)
        m_Status[i] = ZephonLoadBe(buffer + 4 * i);
    return true;
}

bool ZephonStructure::SetConfigWords(uint32_t byteOffset, const std::vector<uint32_t>& words)
{
    const size_t first = byteOffset / 4;
    // Testing the start first keeps the subtraction from wrapping. With 16 words and byte offset
    // 56 the start is word 14, so two words fit and three are refused.
    if (first > m_Config.size() || words.size() > m_Config.size() - first)
        return false;
    std::copy(words.begin(), words.end(), m_Config.begin() + static_cast<std::ptrdiff_t>(first));
    return true;
}

// ---- checks and comparison

bool ZephonStructure::Validate(const ZephonFieldDescr*& badField) const
{
    // Stops at the first refused field; badField is written only then, so a caller must not read
    // it after true.
    for (int i = 0; i < GetNumFields(); ++i) {
        const ZephonFieldDescr& d = m_Descr->GetFieldDescrs()[i];
        if (!HasField(d) || (d.m_Flags & ZEPHON_FIELD_READONLY))
            continue;
        if (!ZephonCheckValue(d, GetRaw(d))) {
            badField = &d;
            return false;
        }
    }
    return true;
}

// Compares status and read-only fields as well as settable ones. A field the other structure lacks
// reads as 0 there, so it matches a stored 0.
bool ZephonStructure::Equals(const ZephonStructure& other) const
{
    for (int i = 0; i < GetNumFields(); ++i) {
        const ZephonFieldDescr& d = m_Descr->GetFieldDescrs()[i];
        if (HasField(d) && GetRaw(d) != other.GetRaw(d))
            return false;
    }
    return true;
}

KVAPI_RESULT ZephonStructure::CheckReadBack(const ZephonStructure& readBack) const
{
    // Fields written as 0 for "automatic", which the encoder replaces with its choice.
    static const struct
    {
        ZephonStructId id;
        int field;
    } kAutomatic[] = {{{"264", 0}, 5}, {{"MP2", 0}, 7}, {{"VEN", 0}, 12}};
    KVAPI_RESULT result = KVAPI_OK;
    for (int i = 0; i < GetNumFields(); ++i) {
        const ZephonFieldDescr& d = m_Descr->GetFieldDescrs()[i];
        const uint32_t word = GetRaw(d);
        if (!HasField(d) || word == readBack.GetRaw(d))
            continue;
        // The exemption needs a written 0, the same id with instance 0, and the listed field. For
        // "264" instance 0, field 5 written as 0 and read back as 3 passes; written as 2 and read
        // back as 3 fails.
        const bool automatic = word == 0 && std::any_of(std::begin(kAutomatic), std::end(kAutomatic), [&](const auto& a) {
                                   return a.id == m_Id && a.field == i;
                               });
        if (!automatic)
            result = KVAPI_E_INVALID;
    }
    return result;
}

std::string ZephonStructure::FieldName(int fieldIndex) const
{
    if (FieldDescr(fieldIndex) == nullptr)
        return std::string();
    const char* name = m_Descr->GetFieldNames()[fieldIndex];
    return name != nullptr ? name : std::string();
}

// ---- text forms

std::string ZephonStructure::SizeText() const
{
    // Reads the stored size word, not the array sizes: 0x00200040 gives "C64/S32", and an empty
    // structure gives "C0/S0".
    const uint32_t size = m_Config.size() > 2 ? m_Config[2] : 0;
    std::string text = "C";
    text += std::to_string(size & 0xFFFF);
    text += "/S";
    text += std::to_string(size >> 16);
    return text;
}

std::string ZephonStructure::ValueText(int fieldIndex) const
{
    const ZephonFieldDescr* d = FieldDescr(fieldIndex);
    return d != nullptr ? ZephonValueText(*d, GetRaw(*d)) : std::string();
}

std::string ZephonStructure::TagText(const ZephonStructId& id)
{
    return id.Text() + "(" + std::to_string(uint32_t(id.m_Index)) + ")";
}

// Pads the label to 20 columns so values line up; a longer label is not cut, and the value follows
// it directly.
std::string ZephonStructure::ListLine(const char* prefix, int fieldIndex, const std::string& value) const
{
    std::string line = prefix + FieldName(fieldIndex) + ": ";
    while (line.size() < 20)
        line += ' ';
    return line + value + "\n";
}

std::string ZephonStructure::ToText(bool configOnly) const
{
    std::string text;
    for (int i = 0; i < GetNumFields(); ++i) {
        const ZephonFieldDescr& d = m_Descr->GetFieldDescrs()[i];
        const bool config = (d.m_Flags & ZEPHON_FIELD_CONFIG) != 0;
        if (!HasField(d) || (configOnly && !config))
            continue;
        std::string value;
        // The id prints as letters, and the size line shows what the descriptor's field counts
        // imply rather than the stored word. With 10 configuration and 5 status fields it reads
        // "C52/S32".
        if (i == 0)
            value = IdText();
        else if (i == 2)
            value = " Expected C" + std::to_string((m_Descr->GetNumConfigFields() + 3) * 4) + "/S"
                  + std::to_string((m_Descr->GetNumStatusFields() + 3) * 4);
        else
            value = ValueText(i);
        text += ListLine(config ? "C " : "S ", i, value);
    }
    return text;
}

std::string ZephonStructure::DiffText(const ZephonStructure& other) const
{
    std::string text;
    for (int i = 0; i < GetNumFields(); ++i) {
        const ZephonFieldDescr& d = m_Descr->GetFieldDescrs()[i];
        const uint32_t mine = GetRaw(d), theirs = other.GetRaw(d);
        if (!HasField(d) || mine == theirs)
            continue;
        // The heading is added at the first difference, so an empty result means no present field
        // differs.
        if (text.empty())
            text = IdText() + "\n";
        std::string value;
        if (i == 0)
            value = IdText() + " : " + other.IdText();
        else if (i == 2)
            value = SizeText() + " : " + other.SizeText();
        else
            value = ZephonValueText(d, mine) + " : " + ZephonValueText(d, theirs);
        text += ListLine("", i, value);
    }
    return text;
}

std::string ZephonStructure::HexDump() const
{
    std::string text;
    char line[32];
    for (size_t i = 0; i < m_Config.size(); ++i) {
        std::snprintf(line, sizeof(line), "%03zx: %08x\n", 4 * i, unsigned(m_Config[i]));
        text += line;
    }
    return text;
}

// ---- the configuration of one encoder

KVAPI_RESULT ZephonConfig::SetField(uint32_t idValue, const char*, int index, int fieldIndex, uint32_t value)
{
    ZephonStructure* s = nullptr;
    if (auto r = GetStructure(ZephonStructId(idValue, index), s); r != KVAPI_OK)
        return r;
    return s->SetRawAt(fieldIndex, value) ? KVAPI_OK : KVAPI_E_INVALID_ARG;
}

// The map keeps its elements in place, so the returned reference stays valid while further
// structures are added.
ZephonStructure& ZephonConfig::AddStructure(const ZephonStructId& id, uint32_t sizeWord, uint32_t devAddr)
{
    ZephonStructure& s = m_Structures[id];
    s = ZephonStructure(id, sizeWord, devAddr);
    m_Order.push_back(id);
    return s;
}

KVAPI_RESULT ZephonConfig::GetStructure(const ZephonStructId& id, ZephonStructure*& structure)
{
    const auto it = m_Structures.find(id);
    if (it == m_Structures.end()) {
        structure = nullptr;
        return KVAPI_E_NOT_FOUND;
    }
    structure = &it->second;
    return KVAPI_OK;
}

ZephonStructure& ZephonConfig::StructureAt(size_t position)
{
    // The shared placeholder is reset on each such call, so whatever an earlier caller wrote into
    // it is gone.
    if (position >= m_Order.size()) {
        m_Empty = ZephonStructure();
        return m_Empty;
    }
    return m_Structures[m_Order[position]];
}

// Replaces only an id that is already stored, so the order list needs no change.
KVAPI_RESULT ZephonConfig::SetStructure(const ZephonStructure& structure)
{
    const auto it = m_Structures.find(structure.GetId());
    if (it == m_Structures.end())
        return KVAPI_E_NOT_FOUND;
    it->second = structure;
    return KVAPI_OK;
}

// Walks this configuration's map, so the list starts out in id order and ids found only in
// newConfig are not reported.
void ZephonConfig::ListChanged(const ZephonConfig& newConfig, std::vector<ZephonStructId>& changed) const
{
    changed.clear();
    for (const auto& [id, current] : m_Structures) {
        const auto it = newConfig.m_Structures.find(id);
        // An id the new configuration lacks counts as changed rather than being looked up.
        if (it == newConfig.m_Structures.end() || !current.Equals(it->second))
            changed.push_back(id);
    }
    const ZephonStructId tmx("TMX", 0);
    const auto pos = std::find(changed.begin(), changed.end(), tmx);
    const auto cur = m_Structures.find(tmx);
    const auto next = newConfig.m_Structures.find(tmx);
    if (pos == changed.end() || cur == m_Structures.end() || next == newConfig.m_Structures.end())
        return;
    // Field 3 is the first after the three header fields. For changes in "264", "TMX" and "VEN", a
    // rate going from 4 to 6 gives TMX, 264, VEN, and from 6 to 4 gives 264, VEN, TMX; with an
    // equal rate TMX keeps its place in id order.
    const uint32_t oldRate = cur->second.GetUInt(3), newRate = next->second.GetUInt(3);
    if (oldRate == newRate)
        return;
    changed.erase(pos);
    // Rising: the multiplexer first, so the streams that grow find room; falling: last.
    if (newRate > oldRate)
        changed.insert(changed.begin(), tmx);
    else
        changed.push_back(tmx);
}

std::string ZephonConfig::ToText()
{
    std::string text;
    for (size_t i = 0; i < GetNumStructures(); ++i)
        text += StructureAt(i).ToText(true) + "\n";
    return text;
}

} // namespace Kvapi
