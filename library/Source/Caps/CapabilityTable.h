// The capability table: one row per capability index with its name, whether it is probed
// on its own and the sub-modes it brings with it.
#pragma once

#include <map>
#include <string>

#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

struct CapabilityInfo
{
    const char* m_Name;  ///< without "CAP_"; null for a reserved row
    bool m_TopLevel;     ///< probed for a port on its own
    KvCaps m_Implied;    ///< the capabilities it brings with it
};

/// Process-wide registry of the capability table with its name-to-index map. The rows
/// are constant data; only the map is built, on the first call of GetCapabilityNameMap.
class CapabilityNameMap
{
public:
    CapabilityNameMap();
    CapabilityNameMap(const CapabilityNameMap&) = delete;
    CapabilityNameMap& operator=(const CapabilityNameMap&) = delete;

    static constexpr int Count() { return CapabilityCount; }
    /// Row 0 <= index < CapabilityCount.
    const CapabilityInfo& Row(int index) const;
    /// -1 when the bare name is not in the table.
    int Find(const std::string& name) const;
    size_t MapSize() const { return m_map.size(); }

private:
    std::map<std::string, int> m_map;
};

/// The registry; its map is built on the first call (thread-safe).
const CapabilityNameMap& GetCapabilityNameMap();

/// "CAP_" and the row's name. The buffer's first byte is zeroed first.
/// KVAPI_E_INVALID_ARG for an index outside the table or reserved, KVAPI_E_BUF_TOO_SMALL when
/// the text and its terminator do not fit.
KVAPI_RESULT GetCapabilityName(const CapabilityNameMap& map, int index, char* buffer, unsigned size);

/// The implied set of a top-level row; KVAPI_E_INVALID_ARG (out unchanged) for an index
/// outside the table, a reserved row or a row that is not top-level.
KVAPI_RESULT GetImpliedCaps(const CapabilityNameMap& map, int index, KvCaps* out);

/// Index of a bare name (no "CAP_"), byte-wise and case-sensitive; -1 and
/// KVAPI_E_INVALID_ARG for a null, empty or unknown name.
KVAPI_RESULT CapabilityNameToIndex(const CapabilityNameMap& map, const char* name, int* index);

} // namespace Kvapi
