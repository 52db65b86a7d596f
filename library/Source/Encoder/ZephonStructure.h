// The host copy of one encoder structure (its configuration and status images as host-order
// words) and the set of all structures of one encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Encoder/ZephonStructDescr.h"
#include "KvapiResult.h"

namespace Kvapi {

class ZephonStructure
{
public:
    ZephonStructure() = default;
    /// Sizes from the size word (low half configuration, high half status, whole words);
    /// a configuration half below the 12 header bytes gives an empty structure.
    ZephonStructure(const ZephonStructId& id, uint32_t sizeWord, uint32_t devAddr);
    virtual ~ZephonStructure() = default;
    ZephonStructure(const ZephonStructure&) = default;
    ZephonStructure& operator=(const ZephonStructure&) = default;

    /// No configuration words: default-made, or made from a size word too small.
    bool IsEmpty() const { return m_Config.empty(); }
    const ZephonStructId& GetId() const { return m_Id; }
    uint32_t GetDevAddr() const { return m_DevAddr; }
    const ZephonStructDescrBase* GetDescr() const { return m_Descr; }
    size_t GetConfigSize() const { return m_Config.size() * 4; }
    size_t GetStatusSize() const { return m_Status.size() * 4; }
    const std::vector<uint32_t>& GetConfigWords() const { return m_Config; }
    const std::vector<uint32_t>& GetStatusWords() const { return m_Status; }
    int GetNumFields() const { return m_Descr != nullptr ? m_Descr->GetNumFields() : 0; }
    /// Null for an index outside the descriptor.
    const ZephonFieldDescr* FieldDescr(int fieldIndex) const;

    bool HasField(const ZephonFieldDescr& d) const;
    uint32_t GetRaw(const ZephonFieldDescr& d) const;
    bool SetRaw(const ZephonFieldDescr& d, uint32_t value);

    /// 0 or false for an index outside the descriptor.
    bool GetBool(int fieldIndex) const;
    int32_t GetInt(int fieldIndex) const;
    uint32_t GetUInt(int fieldIndex) const;
    bool SetBool(int fieldIndex, uint8_t value);
    bool SetInt(int fieldIndex, int32_t value);
    bool SetUInt(int fieldIndex, uint32_t value);
    bool SetRawAt(int fieldIndex, uint32_t value);

    /// Big-endian images; a length other than the area's size is refused unchanged.
    bool GetConfigImage(uint8_t* buffer, size_t length) const;
    /// Stores the image and answers Validate.
    bool SetConfigImage(const uint8_t* buffer, size_t length);
    bool SetStatusImage(const uint8_t* buffer, size_t length);
    /// False, nothing stored, unless the words fit the configuration image from the offset.
    bool SetConfigWords(uint32_t byteOffset, const std::vector<uint32_t>& words);

    /// The first present, settable field whose word its check refuses.
    bool Validate(const ZephonFieldDescr*& badField) const;
    bool Equals(const ZephonStructure& other) const;
    /// KVAPI_E_INVALID when the read-back differs other than in the automatic fields.
    KVAPI_RESULT CheckReadBack(const ZephonStructure& readBack) const;

    std::string FieldName(int fieldIndex) const;
    std::string IdText() const { return m_Id.Text(); }

    // Text forms.
    std::string SizeText() const;
    std::string ValueText(int fieldIndex) const;
    static std::string TagText(const ZephonStructId& id);
    std::string ToText(bool configOnly) const;
    std::string DiffText(const ZephonStructure& other) const;
    std::string HexDump() const;

private:
    std::string ListLine(const char* prefix, int fieldIndex, const std::string& value) const;

    ZephonStructId m_Id;
    uint32_t m_DevAddr = 0;
    std::vector<uint32_t> m_Config;
    std::vector<uint32_t> m_Status;
    const ZephonStructDescrBase* m_Descr = nullptr;
};

/// What the generic encoder control sees of an encoder's configuration.
class EncConfigBase
{
public:
    virtual ~EncConfigBase() = default;
    virtual KVAPI_RESULT SetField(uint32_t idValue, const char* idText, int index, int fieldIndex,
                                  uint32_t value) = 0;
};

class ZephonConfig : public EncConfigBase
{
public:
    KVAPI_RESULT SetField(uint32_t idValue, const char* idText, int index, int fieldIndex,
                          uint32_t value) override;
    /// Replaces a structure stored under the id; the id is appended to the order.
    ZephonStructure& AddStructure(const ZephonStructId& id, uint32_t sizeWord, uint32_t devAddr);
    KVAPI_RESULT GetStructure(const ZephonStructId& id, ZephonStructure*& structure);
    /// The structure of the id at that position of the order; an empty one for a
    /// position outside it.
    ZephonStructure& StructureAt(size_t position);
    KVAPI_RESULT SetStructure(const ZephonStructure& structure);
    size_t GetNumStructures() const { return m_Structures.size(); }
    /// The ids whose structures differ in newConfig, in id order, but "TMX" 0 first when
    /// its bitrate rises and last when it falls.
    void ListChanged(const ZephonConfig& newConfig, std::vector<ZephonStructId>& changed) const;
    std::string ToText();

private:
    std::map<ZephonStructId, ZephonStructure> m_Structures;
    std::vector<ZephonStructId> m_Order;
    ZephonStructure m_Empty;
};

} // namespace Kvapi
