/*
 * Fills and copies the parameter records of frame buffer transfers. Init stores the values
 * unchecked, and Clone lets code that holds a base pointer copy the record with its real type.
 */
#include "KvFrameBufTrPars.h"

namespace Kvapi {

int KvFrameBufTrPars::Init(int64_t frame, uint8_t* buffer, int bufSize, int dataFormat,
                           int startLine, int numLines)
{
    m_Frame = frame;
    m_Buffer = buffer;
    m_BufSize = bufSize;
    m_StartLine = startLine;
    m_NumLines = numLines;
    m_DataFormat = dataFormat;
    return 0;
}

KvFrameBufTrPars* KvFrameBufTrParsVideo::Clone() const
{
    // The caller owns the new record and has to delete it.
    return new KvFrameBufTrParsVideo(*this);
}

KvFrameBufTrPars* KvFrameBufTrParsAnc::Clone() const
{
    return new KvFrameBufTrParsAnc(*this);
}

KvFrameBufTrPars* KvFrameBufTrParsRaw::Clone() const
{
    return new KvFrameBufTrParsRaw(*this);
}

KvFrameBufTrParsAnc2::KvFrameBufTrParsAnc2(const KvFrameBufTrParsAnc& anc)
    : KvFrameBufTrPars(kAnc2), m_AncArea(anc.m_AncArea), m_AncMode(anc.m_AncMode), m_Flag(0)
{
    // The common fields are taken over through Init, so the new record refers to the same data
    // buffer as the source.
    Init(anc.m_Frame, anc.m_Buffer, anc.m_BufSize, anc.m_DataFormat, anc.m_StartLine,
         anc.m_NumLines);
}

KvFrameBufTrPars* KvFrameBufTrParsAnc2::Clone() const
{
    return new KvFrameBufTrParsAnc2(*this);
}

} // namespace Kvapi
