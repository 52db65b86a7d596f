// The matrix's own view of a frame: the public frame with its frame number, field, row,
// standard properties, the data objects a back end attaches and the collection that owns
// its memory; and the base classes of those data objects.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "KvMxFrame.h"
#include "Matrix/MxAncToc.h"
#include "Matrix/MxTeletextLine.h"
#include "Matrix/MxRefCountObject.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

class MxCommonData;
class MxDataBuf;
class MxDataBufAudio;
class MxDataBufRawSdi;
class MxDataBufVideo;
class MxDecData;
class MxEncData;
class MxFrameData;
struct MxAncLineInfo;

/// The frames of one frame time and the memory pool they share.
class IMxFrameCollection
{
public:
    /// Memory that lives as long as the collection; null when there is none.
    virtual void* Allocate(int32_t size, int32_t alignment) = 0;
    virtual void AddRef() = 0;
    virtual KVAPI_RESULT Prepare(int64_t frameNumber, int32_t status) = 0;
    /// The last release of all frames returns the collection to its pool.
    virtual void Release() = 0;
    virtual ~IMxFrameCollection() = default;

    virtual int32_t GetRefCount() const = 0;
};

class IMxFrame : public KvMxFrame
{
public:
    IMxFrame(IMxFrameCollection* collection, int32_t rowIndex, const KvVideoStandard& standard,
             int32_t linkStd);
    IMxFrame(IMxFrameCollection* collection, int32_t rowIndex, const MxVidStdPropsSdi& props);
    ~IMxFrame() override;

    int32_t GetField() const override { return m_Field; }
    virtual void AddRef();
    virtual void Reset() = 0;
    virtual int GetAudioCadencePos() = 0;
    virtual void SetStatusNoData(int32_t status);
    virtual void SetStatusWithData(int32_t status);
    virtual void Release();
    virtual int32_t GetRefCount() const;

    void* Allocate(int32_t size, int32_t alignment);
    /// Takes over one reference on the data object and files it under its kind.
    void AddFrameData(MxFrameData* data);

    int64_t m_FrameNumber = -1;
    /// 3G level B: which line parity carries link A (1 or 2); 0 outside level B.
    int32_t m_LevelBPhase = 0;
    std::vector<MxTeletextLine> m_TeletextLines;
    int32_t m_Field = 0;
    int32_t m_RowIndex;
    bool m_IsBlack = false;
    bool m_DataBuilt = false;
    MxVidStdPropsSdi m_Props;
    MxCommonData* m_pCommonData = nullptr;
    MxDecData* m_pDecData = nullptr;
    MxEncData* m_pEncData = nullptr;
    std::vector<MxFrameData*> m_FrameData;
    IMxFrameCollection* m_pCollection;

protected:
    /// The raw vertical-blanking operations over the common data's line map, for the
    /// back ends that carry such lines.
    KVAPI_RESULT MarkRawVbiLinesOfMap(const std::vector<int>& lines);
    KVAPI_RESULT GetRawVbiLinesOfMap(const std::vector<int>& lines, std::vector<MxAncLineInfo*>& out);
};

class MxFrameData : public MxRefCountObject
{
public:
    explicit MxFrameData(IMxFrame* frame) : m_pFrame(frame) {}

    IMxFrame* m_pFrame;
};

class MxCommonData : public MxFrameData
{
public:
    explicit MxCommonData(IMxFrame* frame) : MxFrameData(frame) {}
    virtual void Reset() = 0;
    virtual KVAPI_RESULT Reserved3() = 0;

    MxAncToc m_AncToc[4];
    std::vector<MxDataBufAudio*> m_AudioBufs;
    uint16_t* m_pAncMemory = nullptr;
    int32_t m_AncMemorySize = 0;  ///< 16-bit symbols
    int32_t m_AncWritePos = 0;
    std::map<int, MxAncLineInfo*> m_LineMap;

protected:
    ~MxCommonData() override;
};

/// The buffers of one frame; null where absent. Both kinds hold the same slots.
class MxCodecData : public MxFrameData
{
public:
    explicit MxCodecData(IMxFrame* frame) : MxFrameData(frame) {}
    virtual void Reset() = 0;
    virtual KVAPI_RESULT Reserved3() = 0;
    /// Field index 0 or 1; KVAPI_E_NOT_FOUND without the field's buffer.
    virtual KVAPI_RESULT GetFieldLine(int fieldIndex, int line, std::vector<MxVideoLineSegment>& out);
    /// Lines of field 1 first, then those of field 2.
    virtual KVAPI_RESULT GetFrameLine(int line, std::vector<MxVideoLineSegment>& out);

    MxDataBufVideo* m_pVideo[2] = {nullptr, nullptr};
    MxDataBuf* m_pFurther = nullptr;
    MxDataBuf* m_pAnc[4] = {};
    MxDataBuf* m_pAnc2[4] = {};
    MxDataBufRawSdi* m_pRaw = nullptr;
    MxDataBufVideo* m_pWss[2] = {nullptr, nullptr};
    MxDataBufVideo* m_pLine21[2] = {nullptr, nullptr};

protected:
    ~MxCodecData() override;
};

class MxDecData : public MxCodecData
{
public:
    explicit MxDecData(IMxFrame* frame) : MxCodecData(frame) {}
};

class MxEncData : public MxCodecData
{
public:
    explicit MxEncData(IMxFrame* frame) : MxCodecData(frame) {}
};

} // namespace Kvapi
