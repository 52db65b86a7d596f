#include "KvStreamSel.h"

namespace Kvapi {

namespace {

// How many leading parameter words each stream type compares; -1: never equal.
int StreamSelComparedWords(int32_t type)
{
    switch (type) {
    case 0: case 5: case 6: case 11: case 12: case 13: case 14: case 15: case 21: case 23:
        return 0;
    case 1: case 22:
        return 1;
    case 16: case 17: case 18: case 19: case 20: case 25: case 26: case 27: case 28:
        return 2;
    case 7: case 8: case 9: case 10: case 24: case 29:
        return 3;
    case 3:
        return 4;
    case 4:
        return 6;
    default:
        return -1;  // 2 has no row; below 0 and above 29 neither
    }
}

} // namespace

bool KvStreamSelPars::operator==(const KvStreamSelPars& other) const
{
    if (m_StreamType != other.m_StreamType)
        return false;
    const int words = StreamSelComparedWords(m_StreamType);
    if (words < 0)
        return false;
    for (int i = 0; i < words; i++) {
        if (m_Pars[i] != other.m_Pars[i])
            return false;
    }
    return true;
}

} // namespace Kvapi
