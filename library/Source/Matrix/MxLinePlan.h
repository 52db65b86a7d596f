// What one line of a received or transmitted coded frame feeds: the pieces it carries, the
// ends of fields and blanking runs it closes, and its place in each piece.
#pragma once

#include <cstdint>
#include <vector>

namespace Kvapi {

struct MxLinePlanEntry
{
    int32_t m_Line = -1;  ///< picture line number, from 1
    bool m_PairSecond = false;
    int32_t m_InField2 = 0;
    bool m_FieldEnd = false;
    bool m_FieldEndPair = false;
    bool m_FrameEnd = false;
    bool m_FrameEndPair = false;
    bool m_Raw = false;
    bool m_Hanc = false;
    bool m_Vbi = false;
    bool m_VbiRunEnd = false;
    bool m_VbiRunEndPair = false;
    bool m_Video = false;
    bool m_VideoFieldEnd = false;
    bool m_VideoFieldEndPair = false;
    bool m_Wss = false;
    bool m_Line21 = false;
    bool m_RawVbi = false;
    std::vector<int32_t> m_SubImages;
    int32_t m_LineIndex = -1;
    int32_t m_VbiIndex = -1;
    int32_t m_VideoIndex = -1;
    int32_t m_VideoFieldIndex = -1;
};

} // namespace Kvapi
