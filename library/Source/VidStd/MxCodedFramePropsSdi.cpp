#include "VidStd/MxCodedFramePropsSdi.h"

namespace Kvapi {

namespace {

KvVideoStandard PairOf(const MxVidStdPropsSdi& props)
{
    return props.IsValid() ? props.GetVidStd() : KvVideoStandard();
}

} // namespace

MxCodedFramePropsSdi::MxCodedFramePropsSdi(const KvVideoStandard& standard)
    : MxFramePropsSdi(KvVideoStandard())
{
    Init(standard);
}

MxCodedFramePropsSdi::MxCodedFramePropsSdi(const MxVidStdPropsSdi& props)
    : MxCodedFramePropsSdi(PairOf(props))
{
}

bool MxCodedFramePropsSdi::Init(const KvVideoStandard& standard)
{
    if (!MxFramePropsSdi::Init(standard))
        return false;
    if (!IsVidStd4k(standard)) {
        m_FactorH = m_FactorV = 1;
        return true;
    }
    // Four 1080-line sub-images: twice the symbols of every line part and twice the lines;
    // the audio layout stays that of one link.
    m_FactorH = m_FactorV = 2;
    m_NumSymsEav *= 2;
    m_NumSymsHanc *= 2;
    m_NumSymsSav *= 2;
    m_NumSymsVideo *= 2;
    MxFieldProps& f = m_Fields[0];
    f.m_LastLine *= 2;
    f.m_FirstVideoLine = 2 * f.m_FirstVideoLine - 1;
    f.m_LastVideoLine *= 2;
    f.m_SwitchingLine = 2 * f.m_SwitchingLine - 1;
    return true;
}

MxCodedFramePropsSdi& MxCodedFramePropsSdi::Assign(const MxVidStdPropsSdi& props)
{
    Init(PairOf(props));
    return *this;
}

} // namespace Kvapi
