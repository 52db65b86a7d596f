// Where the multi-PLP channel finds the modulation side: the provider the modulation
// channels put in place before main, or one a test installs over it.
#include "Channel/Mplp/MplpModulation.h"

namespace Kvapi {

namespace {

IMplpModulation* g_MplpDefault = nullptr;
IMplpModulation* g_MplpInstalled = nullptr;

} // namespace

IMplpModulation* GetMplpModulation()
{
    return g_MplpInstalled;
}

IMplpModulation* SetMplpModulation(IMplpModulation* modulation)
{
    IMplpModulation* old = g_MplpInstalled;
    g_MplpInstalled = modulation != nullptr ? modulation : g_MplpDefault;
    return old == g_MplpDefault ? nullptr : old;
}

void SetDefaultMplpModulation(IMplpModulation* modulation)
{
    if (g_MplpInstalled == g_MplpDefault)
        g_MplpInstalled = modulation;
    g_MplpDefault = modulation;
}

} // namespace Kvapi
