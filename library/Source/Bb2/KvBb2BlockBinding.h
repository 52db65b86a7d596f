// Binding a block driver's vocabulary to a block of an attached device: its register-field
// names become positions in the description's field table and its setting names become
// numeric values, once; afterwards the driver queues field reads and writes by position.
// Also the handles on the other named entries that a block instance owns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Bb2/KvBb2DalRecords.h"
#include "KvapiResult.h"

namespace Kvapi {

class IDevice2;
class KvDal_Brp;

/// "Register.Field" or a bare register name, in the order the driver addresses them.
using KvBb2FieldNames = std::vector<std::string>;

/// An enumerated field and the setting names the driver uses, in order.
struct KvBb2EnumField
{
    std::string m_Field;
    std::vector<std::string> m_Settings;
};
using KvBb2EnumFields = std::vector<KvBb2EnumField>;

/// The numeric value of one setting; {0, false} when the description lacks it.
struct KvBb2FieldValue
{
    uint32_t m_Value = 0;
    bool m_Found = false;
    bool operator==(const KvBb2FieldValue&) const = default;
};

struct KvBb2BlockBinding
{
    bool m_Bound = false;
    KvDal_Brp* m_Brp = nullptr;  ///< the device's register object, not owned
    int m_BlockType = -1;        ///< position in the description's block-type table
    std::vector<int> m_FieldPositions;     ///< one per field name, -1 when absent
    std::vector<KvBb2FieldValue> m_Values; ///< one per setting name, field by field

    /// Appends a write of the setting to the field; nothing when either is unknown.
    void QueueFieldWrite(std::vector<KvBb2BrpOp>& batch, int field, int setting) const;
    /// Appends a read of the field; the position of its result in the batch's results, or
    /// -1 (nothing appended) when the field is unknown.
    int QueueFieldRead(std::vector<KvBb2BrpOp>& batch, int field) const;
};

/// Binds to the block type named blockName in the namespace of the owner instance (a
/// position in the block-instance table), which must be of that type. KVAPI_E_NOT_FOUND
/// for an unknown block type or an enumerated field of the list that has no enumeration
/// (the field positions are filled then), KVAPI_E_CONFIG for an owner of another type.
/// Fields and settings the description lacks are not errors.
KVAPI_RESULT BindBlock(KvBb2BlockBinding& binding, IDevice2& device, const std::string& blockName,
                       int owner, const KvBb2FieldNames& fields, const KvBb2EnumFields& enums);

/// A handle on a kind-1 entry that a block instance owns.
struct KvBb2LinkedEntry1Ref
{
    bool m_Bound = false;
    KvDal_Brp* m_Brp = nullptr;
    int m_Entry = -1;

    /// KVAPI_E_CONFIG when the owner's namespace has no such entry or the owner does not
    /// own it.
    KVAPI_RESULT Bind(IDevice2& device, const std::string& name, int owner);
};

/// A handle on a kind-2 entry; its size is twice the entry's word A when its flag is 0.
struct KvBb2LinkedEntry2Ref
{
    bool m_Bound = false;
    KvDal_Brp* m_Brp = nullptr;
    int m_Entry = -1;
    int m_Size = 0;

    KVAPI_RESULT Bind(IDevice2& device, const std::string& name, int owner);
};

} // namespace Kvapi
