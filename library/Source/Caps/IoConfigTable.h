// The IO-configuration table: the names that drivers exchange for groups, values and
// sub-values, and the conversions between names and indices.
#pragma once

#include <map>
#include <string>

#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

/// One row of the table. Members are IO-configuration indices: a group's allowed values,
/// a value's allowed sub-values.
struct IoConfigInfo
{
    const char* m_Name;
    int m_Capability;  ///< capability a port needs for this row, -1 for none
    bool m_Boolean;    ///< a boolean group, or TRUE / FALSE
    bool m_Group;      ///< a group with a list of values
    bool m_Value;      ///< may stand in the value field
    bool m_SubValue;   ///< may stand in the sub-value field
    KvCaps m_Members;
};

/// Name of a row (index 0 .. IoConfigCount - 1), null outside the table.
const char* IoConfigName(int index);
/// Row 0 <= index < IoConfigCount.
const IoConfigInfo& IoConfigRow(int index);

/// Process-wide registry of the table with its name-to-index map.
class IoConfigNameMap
{
public:
    IoConfigNameMap();
    /// -1 when the name is not in the table.
    int Find(const std::string& name) const;
    /// The capability that bears the code's name, -1 for a group code and for TRUE and
    /// FALSE; KVAPI_E_INVALID_ARG (and -1) for a code outside the table. Reads the table only.
    KVAPI_RESULT GetIoConfigCapabilityIndex(int code, int* capability) const;

private:
    std::map<std::string, int> m_map;
};

/// The registry; its map is built on the first call.
const IoConfigNameMap& GetIoConfigNameMap();

/// Index of a name: -1 for the empty name (no item); KVAPI_E_INVALID_ARG and -1 for a name
/// that is not in the table. Case-sensitive.
KVAPI_RESULT IoConfigNameToIndex(const IoConfigNameMap& map, const char* name, int* index);

/// Name of any row with its terminator; -1 gives the empty text. KVAPI_E_INVALID_ARG outside
/// the table, KVAPI_E_BUF_TOO_SMALL when name and terminator do not fit (buffer emptied).
KVAPI_RESULT IoConfigValueToName(const IoConfigNameMap& map, int index, char* buffer,
                                 unsigned size);

/// KVAPI_OK when the table allows the (group, value, sub-value) triple, else
/// KVAPI_E_INVALID_ARG. A value with sub-modes needs one; a boolean group takes none.
KVAPI_RESULT CheckIoConfig(const IoConfigNameMap& map, int group, int value, int subValue);

/// The capabilities a port needs for this choice (-1 parts skipped). KVAPI_E_INVALID_ARG
/// for an index below -1 or beyond the table; the set then holds what came before it.
KVAPI_RESULT GetIoConfigValueCaps(const IoConfigNameMap& map, int group, int value, int subValue,
                                  KvCaps* caps);

/// The capabilities that make a group meaningful for a port: any value's capability for a
/// group, its own for a boolean group. KVAPI_E_INVALID_ARG for any other row.
KVAPI_RESULT GetIoConfigGroupCaps(const IoConfigNameMap& map, int group, KvCaps* caps);

} // namespace Kvapi
