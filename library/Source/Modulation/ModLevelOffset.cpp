/*
 * Picks the offset by the first test that matches, modulation type before generator design, so the
 * order of the tests is part of the rule.
 */
#include "Modulation/ModLevelOffset.h"

namespace Kvapi {

int ModLevelOffset(const ModParsData& p, int g)
{
    if (p.IsDvbS())
        return 0;
    if (p.IsDvbS2X() || p.IsType68() || p.IsIsdbS3())
        return g == kModGen5394 ? -10 : 0;
    if (!p.IsDrm()) {
        // Single-carrier types: S2X records were taken above, so 32 to 35 are plain DVB-S2.
        const bool singleCarrier = p.IsDtmb49() || p.IsAtsc() || p.IsAtscMh() || p.IsDvbS2Code() ||
                                   p.IsType36() || p.IsIsdbS() || p.IsQamJ83();
        if (singleCarrier) {
            if (g == kModGen934)
                return -30;
            if (g == kModGen5238)
                return -50;
            return g == kModGen5394 && p.m_ModType == 35 ? -10 : 0;
        }
        // On other generators these types fall through: 742 gives 0, 5238 gives -80 and the rest
        // -30.
        if ((p.IsAtsc3() || p.IsAtsc3Stltp()) && g == kModGen5394)
            return -45;
    }
    if (g == kModGen742)
        return 0;
    return g == kModGen5238 ? -80 : -30;
}

} // namespace Kvapi
