/*
 * Fills tables of timing words and blanking flags for each frame line once, at construction, so
 * that later lookups are plain array reads.
 */
#include "Channel/Sdi/SdiSdLines.h"

#include "VidStd/SdiFrameProps.h"

namespace Kvapi {

SdiSdLines::SdiSdLines(bool is625) : m_Layout(is625 ? kSdiLayout625 : kSdiLayout525)
{
    SdiFrameProps props;
    props.Init({is625 ? 89 : 88, 0}, 1);
    const size_t n = size_t(m_Layout.m_Lines);
    m_Eav.resize(n);
    m_Sav.resize(n);
    m_Vbi.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // Frame lines count from 1, table entries from 0.
        const int line = int(i) + 1;
        m_Eav[i] = uint16_t(props.GetXyzWord(line, true));
        m_Sav[i] = uint16_t(props.GetXyzWord(line, false));
        m_Vbi[i] = props.IsVbiLine(line) ? 1 : 0;
    }
}

} // namespace Kvapi
