// What the encoder parameters read of a video standard.
#pragma once

namespace Kvapi {

struct EncVidStdProps
{
    bool m_IsHd = false;
    int m_Width = 0;   ///< active pixels per line
    int m_Lines = 0;   ///< active lines of the frame, 487 counted as 480
    bool m_IsInterlaced = false;
    double m_FrameRate = 0;
    double m_FieldRate = 0;
};

/// False for a code without properties (the 2160-line codes among them).
bool GetEncVidStdProps(int vidStd, EncVidStdProps& props);

} // namespace Kvapi
