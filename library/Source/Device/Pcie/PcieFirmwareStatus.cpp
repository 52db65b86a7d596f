/*
 * Turns the facts about one firmware variant into a status code and folds several codes into the
 * worst. The version decides first, then the build date and obsolete mark, unless the flash is
 * newer. Merging compares weights because the codes are not in order of severity.
 */
#include "Device/Pcie/PcieFirmwareStatus.h"

namespace Kvapi {

namespace {

constexpr int kUpToDate = 0, kBeta = 1, kOld = 2, kNew = 3, kTainted = 4, kObsolete = 5;

// Lower is worse: unknown, obsolete, tainted, old, beta, new, up to date.
int Weight(int status)
{
    static const int kWeights[] = {6, 4, 3, 5, 2, 1};
    return status >= 0 && status <= 5 ? kWeights[status] : 0;
}

} // namespace

int VariantFirmwareStatus(const VariantFirmwareFacts& f)
{
    if (f.m_LastVersion < 0)
        return -1;
    if (f.m_LastVersion == f.m_Version) {
        if (f.m_Obsolete)
            return f.m_SameDate ? kObsolete : kTainted;
        // With equal versions, a differing known date means tainted and a missing one beta.
        return f.m_SameDate ? kUpToDate : f.m_DateKnown ? kTainted : kBeta;
    }
    if (f.m_LastVersion > f.m_Version) {
        if (f.m_Obsolete)
            return f.m_SameDate ? kObsolete : kTainted;
        return f.m_SameDate ? kOld : kTainted;
    }
    return kNew;
}

int MergeFirmwareStatus(int status, int variant)
{
    if (status < 0 || status > 5)
        return -1;
    return Weight(variant) < Weight(status) ? variant : status;
}

} // namespace Kvapi
