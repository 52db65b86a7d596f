// The encoder's structures: fixed-layout records in encoder memory, each with a
// three-letter id and an instance index, a configuration area written by the host and a
// status area written by the encoder. One stateless descriptor per structure kind gives
// every field's offset, area, accepted values and change class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kvapi {

/// One structure instance: the id word (three letters in the high bytes), its text and
/// the instance index.
struct ZephonStructId
{
    uint32_t m_Value = 0;
    char m_Text[4] = {0, 0, 0, 0};
    int32_t m_Index = 0;

    ZephonStructId() = default;
    /// From up to three letters of a name; a shorter name leaves zeros.
    ZephonStructId(const char* name, int32_t index);
    ZephonStructId(uint32_t value, int32_t index);

    bool operator==(const ZephonStructId& o) const { return m_Value == o.m_Value && m_Index == o.m_Index; }
    bool operator!=(const ZephonStructId& o) const { return !(*this == o); }
    /// By value, then index, both unsigned.
    bool operator<(const ZephonStructId& o) const
    {
        return m_Value != o.m_Value ? m_Value < o.m_Value
                                    : static_cast<uint32_t>(m_Index) < static_cast<uint32_t>(o.m_Index);
    }
    /// The letters; "???" for a zero id.
    std::string Text() const;
};

enum : uint32_t {
    ZEPHON_FIELD_CONFIG = 0x01,
    ZEPHON_FIELD_STATUS = 0x02,
    ZEPHON_FIELD_READONLY = 0x04,
    ZEPHON_FIELD_CHG_INIT = 0x08,
    ZEPHON_FIELD_CHG_RESTART = 0x10,
    ZEPHON_FIELD_CHG_LIVE = 0x20,
};

enum : uint32_t {
    ZEPHON_CHECK_RANGE = 0,   ///< Min <= v <= Max, unsigned
    ZEPHON_CHECK_SRANGE = 1,  ///< Min <= v <= Max, signed
    ZEPHON_CHECK_BOOL = 2,    ///< v is Min or Max, at most 1
    ZEPHON_CHECK_LIST = 3,    ///< v is one of Values
};

struct ZephonFieldDescr
{
    uint32_t m_Offset;  ///< byte offset of the field's word in its area
    uint32_t m_Flags;
    uint32_t m_Kind;
    uint32_t m_Min;
    uint32_t m_Max;
    uint32_t m_NumValues;
    const int32_t* m_Values;
};

// The single checks of a field's value.
bool ZephonCheckRange(const ZephonFieldDescr& d, uint32_t v);
bool ZephonCheckSRange(const ZephonFieldDescr& d, int32_t v);
bool ZephonCheckList(const ZephonFieldDescr& d, int32_t v);
/// Kind 2 on the low byte of the value.
bool ZephonCheckTwoValues(const ZephonFieldDescr& d, uint8_t v);
/// The check of the field's kind; any other kind accepts nothing.
bool ZephonCheckValue(const ZephonFieldDescr& d, uint32_t v);
bool ZephonIsBoolField(const ZephonFieldDescr& d);
/// Kinds 1 to 3, or kind 0 with a Max that is not negative read as signed.
bool ZephonFitsSigned(const ZephonFieldDescr& d);
/// Kind 0 or 3.
bool ZephonIsUnsignedField(const ZephonFieldDescr& d);

/// Fields 0 to 2 are the header ("ID", "INDEX", "SIZE"), then the settable configuration
/// fields, then the status fields.
class ZephonStructDescrBase
{
public:
    virtual int GetNumFields() const = 0;
    virtual int GetNumConfigFields() const = 0;
    virtual int GetNumStatusFields() const = 0;
    virtual const ZephonFieldDescr* GetFieldDescrs() const = 0;
    virtual const char* const* GetFieldNames() const = 0;

    /// Field index to settable index (0-based among the configuration fields); -1 outside.
    int ToSettableIndex(int fieldIndex) const;
    /// Settable index to field index; -1 outside.
    int ToFieldIndex(int settableIndex) const;

protected:
    ~ZephonStructDescrBase() = default;
};

/// A descriptor over constant tables.
class ZephonStructDescrTable : public ZephonStructDescrBase
{
public:
    int GetNumFields() const override { return m_NumFields; }
    int GetNumConfigFields() const override { return m_NumConfig; }
    int GetNumStatusFields() const override { return m_NumStatus; }
    const ZephonFieldDescr* GetFieldDescrs() const override { return m_Fields; }
    const char* const* GetFieldNames() const override { return m_Names; }

protected:
    ZephonStructDescrTable(const ZephonFieldDescr* fields, const char* const* names, int numFields,
                           int numConfig, int numStatus)
        : m_Fields(fields), m_Names(names), m_NumFields(numFields), m_NumConfig(numConfig), m_NumStatus(numStatus)
    {}
    ~ZephonStructDescrTable() = default;

private:
    const ZephonFieldDescr* m_Fields;
    const char* const* m_Names;
    int m_NumFields, m_NumConfig, m_NumStatus;
};

#define ZEPHON_DESCR_CLASS(name)                        \
    class name final : public ZephonStructDescrTable    \
    {                                                   \
    public:                                             \
        name();                                         \
    };
ZEPHON_DESCR_CLASS(ZephonAacEnc)
ZEPHON_DESCR_CLASS(ZephonAc3Enc)
ZEPHON_DESCR_CLASS(ZephonAesEnc)
ZEPHON_DESCR_CLASS(ZephonAudCap)
ZEPHON_DESCR_CLASS(ZephonAudEnc)
ZEPHON_DESCR_CLASS(ZephonMpaEnc)
ZEPHON_DESCR_CLASS(ZephonChannel)
ZEPHON_DESCR_CLASS(ZephonDbyMeta)
ZEPHON_DESCR_CLASS(ZephonH264Enc)
ZEPHON_DESCR_CLASS(ZephonHardware)
ZEPHON_DESCR_CLASS(ZephonMp2vEnc)
ZEPHON_DESCR_CLASS(ZephonSystem)
ZEPHON_DESCR_CLASS(ZephonTsMux)
ZEPHON_DESCR_CLASS(ZephonTsPid)
ZEPHON_DESCR_CLASS(ZephonTsProg)
ZEPHON_DESCR_CLASS(ZephonVidCap)
ZEPHON_DESCR_CLASS(ZephonVidEnc)
#undef ZEPHON_DESCR_CLASS

/// The descriptor of an id value; the "264" descriptor for a value of no known kind.
const ZephonStructDescrBase& FindZephonDescr(uint32_t idValue);

/// The 57 structure instances that encoder arguments fill, in their fixed order.
const std::vector<ZephonStructId>& ZephonArgIds();

} // namespace Kvapi
