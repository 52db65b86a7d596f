/*
 * Checks the level back-off that ModLevelOffset returns for a modulation type, its annex and a
 * generator design. Each row fills a fresh ModParsData with only the type and m_ParXtra0, so the
 * other fields keep their defaults, and the result must match exactly.
 */
#include <gtest/gtest.h>

#include "Modulation/ModLevelOffset.h"

namespace {

TEST(ModLevelOffset, BackoffByTypeAndGenerator)
{
    const struct
    {
        // m_xtra0 carries the annex, -1 for none. On 5238, type 4 gives -50 with annex 1 but -80
        // with annex 3.
        int m_type, m_xtra0, m_g, m_want;
    } cases[] = {
        {0, -1, 5238, 0},     {1, -1, 934, 0},                          // DVB-S: never
        {68, -1, 5394, -10},  {68, -1, 934, 0},     {70, -1, 5394, -10},  // S2X family
        {10, -1, 934, -30},   {55, -1, 5238, -50},  {49, -1, 742, 0},     // single carrier
        {32, -1, 5394, 0},    {35, -1, 5394, -10},  {36, -1, 5238, -50},  {13, -1, 934, -30},
        {4, 1, 5238, -50},    {6, 3, 934, -30},     {4, 3, 5238, -80},    // annex 3 only for 6 and 8
        {4, 0, 934, -30},                                                 // no annex: the OFDM rule
        {69, -1, 5394, -45},  {72, -1, 5394, -45},  {69, -1, 5238, -80},
        {71, -1, 5394, -30},  {71, -1, 742, 0},                           // DRM
        {11, -1, 742, 0},     {11, -1, 5238, -80},  {9, -1, 934, -30},    {48, -1, 5807, -30},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "type " << k.m_type << " annex " << k.m_xtra0 << " on " << k.m_g);
        Kvapi::ModParsData d;
        d.m_ModType = k.m_type;
        d.m_ParXtra0 = k.m_xtra0;
        EXPECT_EQ(Kvapi::ModLevelOffset(d, k.m_g), k.m_want);
    }
}

} // namespace
