// The DVB-S2/S2X MODCOD table: constellation, code-rate and FEC-frame codes of the
// parameter records against the MODCOD numbers 0..132.
#pragma once

#include "KvModTypes.h"
#include "KvapiResult.h"

namespace Kvapi {

struct ModcodEntry
{
    int m_Index;
    int m_Constellation;  ///< -1 for a reserved entry
    int m_CodeRate;
    int m_FecFrame;       ///< 0 normal, 4 medium, 8 short
    bool m_S2x;
};

constexpr int kNumModcods = 133;

/// The first entry with all three codes; KVAPI_E_INVALID_MODTYPE, _RATE or
/// KVAPI_E_FECFRAMESIZE by how far a match got, *index -1 then.
KVAPI_RESULT LookupModcod(int constellation, int codeRate, int fecFrame, int* index);
/// As LookupModcod, with the -1 codes refused first.
KVAPI_RESULT CheckModcod(int constellation, int codeRate, int fecFrame, int* index);
/// The index, or -1 for a code of -1 or no entry.
int LookupModcodIndex(int constellation, int codeRate, int fecFrame);
/// KVAPI_E_NOT_FOUND (outputs untouched) for an index out of range or reserved.
KVAPI_RESULT GetModTableEntry(int index, int* constellation, int* codeRate, int* fecFrame);
/// The entry, or null for an index out of range.
const ModcodEntry* GetModcodEntry(int index);

} // namespace Kvapi
