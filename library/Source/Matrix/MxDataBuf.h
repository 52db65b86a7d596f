// One piece of a matrix frame's data (raw SDI lines, a video field, the samples of one
// audio channel, the ANC data of one link): what it holds, its size and layout, and where
// its memory is. The memory belongs to the frame's pool or to a partner buffer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "KvMxAudio.h"
#include "KvMxFrame.h"
#include "KvMxRowConfig.h"
#include "KvapiResult.h"
#include "Matrix/MxAncLineInfo.h"
#include "Matrix/MxRefCountObject.h"

namespace Kvapi {

class IMxFrame;
class KvFrameBufTrPars;
class KvFrameBufTrParsAnc2;
class KvFrameBufTrParsRaw;
class KvFrameBufTrParsVideo;
class KvMxFramePieceProps;
class MxFramePropsSdi;
class MxVidStdPropsSdi;

struct MxDataBufUse
{
    int32_t m_FirstLine;
    int32_t m_NumLines;  ///< -1 all lines
    int32_t m_Kind;      ///< 1 or 2
};

class MxDataBuf : public MxRefCountObject
{
public:
    enum Kind : int32_t { kRawSdi = 1, kVideo = 2, kAudio = 3, kAnc = 4 };
    enum State : int32_t { kEmpty = 0, kConfigured = 1, kMemory = 2 };

    explicit MxDataBuf(int32_t kind) : m_Kind(kind) {}

    /// Writes the buffer's memory into a transfer record before a DMA.
    virtual KVAPI_RESULT PrepareTransfer(KvFrameBufTrPars* pars, bool isOutput) = 0;
    /// Lays the planes, lines or samples out over the memory; null or 0 clears them.
    virtual KVAPI_RESULT AssignMemory(uint8_t* address, int32_t size) = 0;
    /// AssignMemory, then state 2 when there was memory.
    KVAPI_RESULT SetMemory(uint8_t* address, int32_t size);
    virtual KVAPI_RESULT AllocFromFrame(IMxFrame& frame);
    KVAPI_RESULT AllocSizeFromFrame(IMxFrame& frame, int32_t size, int32_t alignment);
    /// State 2 without memory, for work done in place.
    KVAPI_RESULT MarkAllocated();
    int32_t GetSize() const { return m_State >= kConfigured ? m_Size : -1; }
    bool RegisterUse(int32_t kind, int32_t firstLine, int32_t numLines);
    bool CanRegisterUse(int32_t kind, int32_t firstLine, int32_t numLines) const;

    const int32_t m_Kind;
    int32_t m_State = kEmpty;
    int32_t m_Size = 0;
    int32_t m_Alignment = 32;
    std::vector<MxDataBufUse> m_Uses;
};

struct MxAncPlane
{
    uint8_t* m_pData = nullptr;
    int32_t m_Size = 0;
    int32_t m_NumSymsUsed = 0;
    int32_t m_Pitch = 0;  ///< 0 or less: no fixed pitch
};

class MxDataBufAnc : public MxDataBuf
{
public:
    MxDataBufAnc() : MxDataBuf(kAnc) {}

    KVAPI_RESULT PrepareTransfer(KvFrameBufTrPars* pars, bool isOutput) override;
    KVAPI_RESULT AssignMemory(uint8_t* address, int32_t size) override;

    KVAPI_RESULT ConfigureFromTransferPars(const KvFrameBufTrParsAnc2& pars,
                                           const MxFramePropsSdi& props, int32_t linkIndex);
    KVAPI_RESULT ConfigureFromPieceProps(const KvMxFramePieceProps& piece, int32_t linkIndex);
    KVAPI_RESULT ConfigureHanc(KvMxFramePieceProps piece, int32_t linkIndex);
    KVAPI_RESULT ConfigureVanc(KvMxFramePieceProps piece, int32_t linkIndex);
    KVAPI_RESULT ConfigureLike(const MxDataBufAnc& source, int32_t pixelFormat, int32_t includeSav);
    KVAPI_RESULT ConfigureLike(const MxDataBufAnc& source, int32_t pixelFormat, int32_t includeSav,
                               int32_t firstLine, int32_t numLines);
    int32_t GetPlaneSize(int plane) const;
    int32_t GetTotalSize() const;
    void SetUsedSymbols(int32_t n);
    int32_t GetUsedSymbols() const;
    bool HasSameLayout(const MxDataBuf& other) const;
    /// Lines stored back to back with their timing references (no line pitch, SAV flag set);
    /// otherwise lines of m_NumSymsPerLine words each.
    bool IsRefMode() const { return m_NumPlanes > 0 && m_Planes[0].m_Pitch <= 0 && m_IncludeSav != 0; }
    /// Lines of the pieces' ranges, numbered in order, that the list names; empty unless
    /// the numbering counts exactly the buffer's lines.
    std::map<int, MxAncLineInfo> GetLineMap(const std::vector<KvMxFramePieceProps>& pieces,
                                            const std::vector<int>& lines) const;

    MxAncPlane m_Planes[2];
    int32_t m_NumPlanes = 0;
    int32_t m_PixelFormat = -1;
    int32_t m_AncType = 0;  ///< 2 HANC, 4 VANC
    int32_t m_FirstLine = 0;
    int32_t m_NumLines = 0;
    int32_t m_IncludeSav = 0;
    int32_t m_LinkIndex = -1;
    int32_t m_NumSymsPerLine = -1;

private:
    void ClearAncPlanes();
};

class MxDataBufAudio : public MxDataBuf
{
public:
    /// Without a channel the buffer makes and owns one.
    explicit MxDataBufAudio(KvMxAudioChannel* channel = nullptr);

    KVAPI_RESULT PrepareTransfer(KvFrameBufTrPars*, bool) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT AssignMemory(uint8_t* address, int32_t size) override;
    KVAPI_RESULT Configure(int32_t index, const KvMxAudioChannelConfig& config,
                           const MxFramePropsSdi& props);
    /// Twice the largest per-frame sample count of the cadence, 4 bytes a sample.
    int32_t ComputeSize(const MxFramePropsSdi& props) const;

    struct ChannelCfg
    {
        int32_t m_Format = 1;
        int32_t m_Mode = 1;
        uint8_t m_Enable = 0;
        uint8_t m_Flag2 = 0;
    };

    KvMxAudioChannel* m_pChannel;
    ChannelCfg m_ChannelCfg;

private:
    std::unique_ptr<KvMxAudioChannel> m_pOwnedChannel;
};

class MxDataBufVideo : public MxDataBuf
{
public:
    /// Without a record the buffer makes and owns one.
    MxDataBufVideo(int32_t field, KvMxVideoBuf* desc, int32_t linkIndex);
    ~MxDataBufVideo() override;

    KVAPI_RESULT PrepareTransfer(KvFrameBufTrPars* pars, bool isOutput) override;
    KVAPI_RESULT AssignMemory(uint8_t* address, int32_t size) override;
    KVAPI_RESULT AllocFromFrame(IMxFrame& frame) override;

    /// The piece is the video piece of the row's standard in the section's format.
    KVAPI_RESULT ConfigureFromRowConfig(const KvMxVideoConfig& video, const KvMxFramePieceProps& piece);
    KVAPI_RESULT ConfigureFromTransferPars(const KvFrameBufTrParsVideo& pars,
                                           const MxVidStdPropsSdi& stdProps);
    /// For a record the caller filled: pitches from the format at 16-byte alignment.
    KVAPI_RESULT ConfigureFromDescriptor();
    int32_t GetPlaneSize(int plane) const;
    int32_t GetTotalSize() const;
    bool IsWithin(const MxDataBufVideo& other) const;
    KVAPI_RESULT AllocFieldPair(IMxFrame& frame, MxDataBufVideo& second, bool interleave);
    /// Both fields as one woven record; empty unless the pair shares its memory.
    static KvMxVideoBuf MergeFieldPair(const MxDataBufVideo& first, const MxDataBufVideo& second);
    KVAPI_RESULT GetLineSegments(int line, std::vector<MxVideoLineSegment>& out) const;

    KvMxVideoBuf* m_pDesc;
    int32_t m_LinkIndex;
    int32_t m_SizeClass = 1;
    uint8_t m_IsLine21 = 0;
    uint8_t m_IsWss = 0;
    std::vector<std::vector<MxVideoLineSegment>> m_LineTable;
    int32_t m_FieldIndex;
    MxDataBufVideo* m_pPartner = nullptr;
    uint8_t m_Interleaved = 0;

private:
    void RebuildLinePointers();
    std::unique_ptr<KvMxVideoBuf> m_pOwnedDesc;
};

class MxDataBufRawSdi : public MxDataBuf
{
public:
    /// Without a record the buffer makes and owns one.
    MxDataBufRawSdi(KvMxRawBuf* desc, int32_t linkIndex);

    KVAPI_RESULT PrepareTransfer(KvFrameBufTrPars* pars, bool isOutput) override;
    KVAPI_RESULT AssignMemory(uint8_t* address, int32_t size) override;
    KVAPI_RESULT ConfigureFromTransferPars(const KvFrameBufTrParsRaw& pars, const MxFramePropsSdi& props,
                                           int32_t subImages);
    KVAPI_RESULT ConfigureFromRowConfig(const KvMxRawSdiConfig& sdi, const MxFramePropsSdi& props,
                                        int32_t subImages);
    int32_t ComputeSize() const;
    bool IsWithin(const MxDataBufRawSdi& other) const;

    KvMxRawBuf* m_pDesc;
    int32_t m_LinkIndex;

private:
    std::unique_ptr<KvMxRawBuf> m_pOwnedDesc;
};

} // namespace Kvapi
