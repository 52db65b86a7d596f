/*
 * Looks for the first Bb2 node, from 0 to 49, whose driver version can be read, and compares a
 * version with a minimum. The two functions are independent: finding a device does not check its
 * version.
 */
#include "Bb2/KvBb2Dal.h"
#include "Bb2/KvBb2Device.h"

namespace Kvapi {

namespace {

constexpr int kNodes = 50;

const Bb2DriverVersion& MinimumBb2DriverVersion()
{
    static const Bb2DriverVersion minimum{0, 0, 0, 0};
    return minimum;
}

} // namespace

KVAPI_RESULT OpenFirstBb2Device(Bb2DriverVersion* version)
{
    if (version == nullptr)
        return KVAPI_E_INVALID_ARG;
    for (int node = 0; node < kNodes; ++node) {
        int v[4];
        if (ReadBb2DriverVersion(node, v) == KVAPI_OK) {
            *version = Bb2DriverVersion{v[0], v[1], v[2], v[3]};
            return KVAPI_OK;
        }
    }
    return KVAPI_E_NO_DEVICE;
}

KVAPI_RESULT CheckBb2DriverVersion(const Bb2DriverVersion& v)
{
    const Bb2DriverVersion& m = MinimumBb2DriverVersion();
    const int32_t a[4] = {v.m_Major, v.m_Minor, v.m_Bugfix, v.m_Build};
    const int32_t b[4] = {m.m_Major, m.m_Minor, m.m_Bugfix, m.m_Build};
    for (int i = 0; i < 4; i++)
        if (a[i] != b[i])
            return a[i] < b[i] ? KVAPI_E_DRIVER_INCOMP : KVAPI_OK;
    return KVAPI_OK;
}

} // namespace Kvapi
