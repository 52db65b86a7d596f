/*
 * Decides whether two stream selections mean the same stream. The type is compared first, then as
 * many leading words of m_Pars as the table assigns to that type, so words beyond that count never
 * affect the result.
 */
#include "KvStreamSel.h"

namespace Kvapi {

namespace {

// How many leading parameter words each stream type compares; -1: never equal.
int StreamSelComparedWords(int32_t type)
{
    switch (type) {
    case KVAPI_STREAM_ATSC_TS: case KVAPI_STREAM_DAB_ENSEMBLE: case KVAPI_STREAM_DAB_FIC:
    case KVAPI_STREAM_DVBS_TS: case KVAPI_STREAM_DVBS2_TS: case KVAPI_STREAM_DVBS2_L3:
    case KVAPI_STREAM_DVBS2_GSE: case KVAPI_STREAM_DVBT_TS: case KVAPI_STREAM_ISDBT_TS:
    case KVAPI_STREAM_QAM_TS:
        // With no words to compare, equal types alone make two selections equal.
        return 0;
    case KVAPI_STREAM_ATSC3_PLP: case KVAPI_STREAM_MER:
        return 1;
    case KVAPI_STREAM_DVBT2_PLP: case KVAPI_STREAM_DVBT2_BB: case KVAPI_STREAM_DVBT2_GSE:
    case KVAPI_STREAM_DVBT2_BB_GSE: case KVAPI_STREAM_IMPULSE: case KVAPI_STREAM_T2MI:
    case KVAPI_STREAM_FREQ_AMPLITUDE: case KVAPI_STREAM_FREQ_PHASE: case KVAPI_STREAM_GROUP_DELAY:
        return 2;
    case KVAPI_STREAM_DVBC2_PLP: case KVAPI_STREAM_DVBC2_BB: case KVAPI_STREAM_DVBC2_GSE:
    case KVAPI_STREAM_DVBC2_BB_GSE: case KVAPI_STREAM_SPECTRUM: case KVAPI_STREAM_TXID:
        return 3;
    case KVAPI_STREAM_CONSTELLATION:
        return 4;
    case KVAPI_STREAM_DAB_SUBCH:
        return 6;
    default:
        return -1;  // KVAPI_STREAM_ATSC3_BB has no row; below 0 and above 29 neither
    }
}

} // namespace

bool KvStreamSelPars::operator==(const KvStreamSelPars& other) const
{
    if (m_StreamType != other.m_StreamType)
        return false;
    const int words = StreamSelComparedWords(m_StreamType);
    // A type without a row makes the selection unequal even to itself.
    if (words < 0)
        return false;
    // For example, KVAPI_STREAM_DAB_SUBCH compares m_Pars[0] to m_Pars[5], while KVAPI_STREAM_MER
    // looks at m_Pars[0] only.
    for (int i = 0; i < words; i++) {
        if (m_Pars[i] != other.m_Pars[i])
            return false;
    }
    return true;
}

} // namespace Kvapi
