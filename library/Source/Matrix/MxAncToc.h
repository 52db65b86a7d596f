// The table of contents of a frame's ancillary packets of one link: where each packet
// sits in the frame's ANC memory and what it is. The packet operations over it come with
// the ANC parser and builder.
#pragma once

#include <cstdint>
#include <vector>

namespace Kvapi {

struct MxAncTocEntry
{
    int32_t m_Offset = 0;    ///< first symbol in the ANC memory
    int32_t m_NumWords = 0;  ///< symbols of the whole packet
    int32_t m_Did = -1;
    int32_t m_Sdid = -1;
    int32_t m_Line = -1;
    int32_t m_Stream = 0;
    int32_t m_AncType = 0;  ///< 2 HANC, 4 VANC
    int32_t m_Mark = 0;     ///< 1 deleted, 2 the second mark
};

struct MxAncToc
{
    void Clear()
    {
        m_Hanc.clear();
        m_Vanc.clear();
    }

    std::vector<MxAncTocEntry> m_Hanc;
    std::vector<MxAncTocEntry> m_Vanc;
};

} // namespace Kvapi
