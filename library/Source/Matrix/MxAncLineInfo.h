// One raw vertical-blanking line of a frame's ANC memory.
#pragma once

#include <cstdint>

namespace Kvapi {

struct MxAncLineInfo
{
    uint16_t* m_pLine = nullptr;  ///< null when the line lies outside the memory
    int32_t m_PixelFormat = -1;
    int32_t m_Line = -1;
    int32_t m_Pitch = 0;
    int32_t m_NumSymbols = 0;
    /// The line carries data.
    uint8_t m_HasData = 0;
};

} // namespace Kvapi
