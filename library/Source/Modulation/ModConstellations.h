// Constellation tables of a hardware symbol mapper: point pairs scaled so that the largest
// coordinate becomes gain x 32767, first and second exchanged for spectral inversion.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

struct ModPointPair
{
    int32_t m_First;
    int32_t m_Second;
};

/// count: capacity in pairs on input, pairs written on output. KVAPI_E_BUF_TOO_SMALL
/// (nothing written) for a null array or a capacity below the builder's size.
KVAPI_RESULT BuildQpskTable(ModPointPair* table, int& count, double gain, bool invert);
/// Kinds 1 to 6: 4, 16, 32, 64, 128, 256 points; kind 0 as 6.
KVAPI_RESULT BuildQamTable(int kind, ModPointPair* table, int& count, double gain, bool invert);
/// 256 pairs of levels: 4 -> 8 levels, 3 -> 6, 2 -> 4, else 16.
KVAPI_RESULT BuildLevelPairTable(int levels, ModPointPair* table, int& count, double gain, bool invert);
/// The library's 280 DVB-S2/S2X points.
KVAPI_RESULT BuildS2ConstellationTable(ModPointPair* table, int& count, double gain, bool invert, int norm);
/// The first 8 of those, normalised.
KVAPI_RESULT BuildS2FirstPointsTable(ModPointPair* table, int& count, double gain, bool invert);

} // namespace Kvapi
