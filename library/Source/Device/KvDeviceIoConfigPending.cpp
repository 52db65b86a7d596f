// Stand-in until the IO-configuration table knows which capabilities each group and value
// needs: every group applies to every port, and a setting is accepted when its group,
// value and sub-value are rows of the table. Replace this file with the checks against
// the table's capability sets.
#include "Caps/IoConfigTable.h"
#include "KvDevice.h"

namespace Kvapi {

bool KvDevice::GroupAppliesToPort(const KvCaps&, int group)
{
    return group >= 0 && group < IoConfigCount;
}

bool KvDevice::IsValidIoConfig(const IoConfigRecord& r)
{
    return r.m_Group >= 0 && r.m_Group < IoConfigCount && r.m_Value >= 0 &&
           r.m_Value < IoConfigCount && r.m_SubValue >= -1 && r.m_SubValue < IoConfigCount;
}

} // namespace Kvapi
