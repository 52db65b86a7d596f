/*
 * Ties a frame's lifetime and memory to its collection and gives access to the data objects
 * attached to it. References and allocations go straight through to the collection, so the frame
 * has no count of its own. AddFrameData stores the data objects, and the line lookups work through
 * the typed pointers it sets. The part flags come from the row configuration whenever a status is
 * set.
 */
#include "Matrix/MxFrame.h"

#include "Matrix/MxAncLineInfo.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxRowConfig.h"

namespace Kvapi {

IMxFrame::IMxFrame(IMxFrameCollection* collection, int32_t rowIndex, const KvVideoStandard& standard,
                   int32_t linkStd)
    : m_RowIndex(rowIndex), m_Props(standard, linkStd), m_pCollection(collection)
{
    m_VidStd = standard;
}

IMxFrame::IMxFrame(IMxFrameCollection* collection, int32_t rowIndex, const MxVidStdPropsSdi& props)
    : m_RowIndex(rowIndex), m_Props(props), m_pCollection(collection)
{
    // With invalid properties m_VidStd keeps the value the base class gave it.
    if (props.IsValid())
        m_VidStd = props.GetVidStd();
}

IMxFrame::~IMxFrame()
{
    // The frame gives up one reference here, so whoever sets m_pRowConfig must take one first.
    if (m_pRowConfig != nullptr)
        const_cast<MxRowConfig*>(static_cast<const MxRowConfig*>(m_pRowConfig))->Release();
    // m_pCommonData, m_pDecData and m_pEncData are plain aliases into this list; releasing them as
    // well would drop a reference twice.
    for (MxFrameData* data : m_FrameData)
        data->Release();
    m_FrameData.clear();
}

void IMxFrame::AddRef()
{
    if (m_pCollection != nullptr)
        m_pCollection->AddRef();
}

void IMxFrame::Release()
{
    if (m_pCollection != nullptr)
        m_pCollection->Release();
}

int32_t IMxFrame::GetRefCount() const
{
    return m_pCollection != nullptr ? m_pCollection->GetRefCount() : 0;
}

void* IMxFrame::Allocate(int32_t size, int32_t alignment)
{
    return m_pCollection != nullptr ? m_pCollection->Allocate(size, alignment) : nullptr;
}

void IMxFrame::AddFrameData(MxFrameData* data)
{
    if (data == nullptr)
        return;
    m_FrameData.push_back(data);
    // A second object of the same kind replaces the typed pointer, but the first stays in
    // m_FrameData until the frame is destroyed.
    if (auto* common = dynamic_cast<MxCommonData*>(data))
        m_pCommonData = common;
    else if (auto* dec = dynamic_cast<MxDecData*>(data))
        m_pDecData = dec;
    else if (auto* enc = dynamic_cast<MxEncData*>(data))
        m_pEncData = enc;
}

void IMxFrame::SetStatusNoData(int32_t status)
{
    m_Status = status;
    m_HasRaw = m_HasVideo = m_Weave = m_HasAudio = m_HasAux = false;
}

void IMxFrame::SetStatusWithData(int32_t status)
{
    m_Status = status;
    // Without a configuration no part can be claimed, even though the status says there is data.
    if (m_pRowConfig == nullptr) {
        m_HasRaw = m_HasVideo = m_Weave = m_HasAudio = m_HasAux = false;
        return;
    }
    const KvMxRowConfig& c = *m_pRowConfig;
    m_HasAudio = c.m_Audio.m_Enable;
    m_HasAux = c.m_Aux.m_Enable;
    m_HasVideo = c.m_Video.m_Enable;
    m_Weave = c.m_Video.m_Enable && c.m_Video.m_Weave;
    m_HasRaw = c.m_Raw.m_Enable;
}

KVAPI_RESULT IMxFrame::MarkRawVbiLinesOfMap(const std::vector<int>& lines)
{
    if (!m_DataBuilt)
        return KVAPI_E_NOT_INITIALIZED;
    if (!m_Props.GetFrameProps().IsSd() || m_pEncData == nullptr || m_pCommonData == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (m_pRowConfig == nullptr || !m_pRowConfig->m_Aux.m_Enable
        || m_pRowConfig->m_Aux.m_RawVbi.m_Mode != 0)
        return KVAPI_E_CONFIG;
    KVAPI_RESULT result = KVAPI_OK;
    for (int line : lines) {
        const auto it = m_pCommonData->m_LineMap.find(line);
        if (it == m_pCommonData->m_LineMap.end() || it->second == nullptr) {
            result = KVAPI_E_NOT_FOUND;
            continue;
        }
        it->second->m_HasData = 1;
    }
    return result;
}

KVAPI_RESULT IMxFrame::GetRawVbiLinesOfMap(const std::vector<int>& lines,
                                           std::vector<MxAncLineInfo*>& out)
{
    if (!m_DataBuilt)
        return KVAPI_E_NOT_INITIALIZED;
    if (!m_Props.GetFrameProps().IsSd())
        return KVAPI_E_NOT_SUPPORTED;
    if (m_pRowConfig == nullptr || !m_pRowConfig->m_Aux.m_Enable)
        return KVAPI_E_CONFIG_AUX;
    if (!m_pRowConfig->m_Aux.m_RawVbi.m_Enable && m_pRowConfig->m_Aux.m_RawVbi.m_Mode != 0)
        return KVAPI_E_CONFIG_AUX_RAWVBI;
    if (m_pCommonData == nullptr)
        return KVAPI_OK;
    for (int line : lines) {
        const auto it = m_pCommonData->m_LineMap.find(line);
        // Lines nobody marked are skipped without an error. Hits are appended, so what the caller
        // already had in out stays.
        if (it != m_pCommonData->m_LineMap.end() && it->second != nullptr && it->second->m_HasData)
            out.push_back(it->second);
    }
    return KVAPI_OK;
}

MxCommonData::~MxCommonData()
{
    for (MxDataBufAudio* buf : m_AudioBufs)
        buf->Release();
    // Drops the pointers alone; the line infos are not deleted here.
    m_LineMap.clear();
    m_AudioBufs.clear();
}

MxCodecData::~MxCodecData()
{
    // Encode data may share its video buffers with decode data, so each side releases its own
    // reference.
    MxReleaseRef(m_pVideo[0]);
    MxReleaseRef(m_pVideo[1]);
    MxReleaseRef(m_pFurther);
    for (MxDataBuf*& anc : m_pAnc)
        MxReleaseRef(anc);
    for (MxDataBuf*& anc : m_pAnc2)
        MxReleaseRef(anc);
    MxReleaseRef(m_pRaw);
    MxReleaseRef(m_pWss[0]);
    MxReleaseRef(m_pWss[1]);
    MxReleaseRef(m_pLine21[0]);
    MxReleaseRef(m_pLine21[1]);
}

KVAPI_RESULT MxCodecData::GetFieldLine(int fieldIndex, int line, std::vector<MxVideoLineSegment>& out)
{
    if (fieldIndex < 0 || fieldIndex > 1 || m_pVideo[fieldIndex] == nullptr)
        return KVAPI_E_NOT_FOUND;
    return m_pVideo[fieldIndex]->GetLineSegments(line, out);
}

KVAPI_RESULT MxCodecData::GetFrameLine(int line, std::vector<MxVideoLineSegment>& out)
{
    if (m_pVideo[0] == nullptr)
        return KVAPI_E_NOT_FOUND;
    const int field1Lines = m_pVideo[0]->m_pDesc->m_NumLines;
    if (line < field1Lines)
        return GetFieldLine(0, line, out);
    if (m_pVideo[1] == nullptr)
        return KVAPI_E_NOT_FOUND;
    return GetFieldLine(1, line - field1Lines, out);
}

} // namespace Kvapi
