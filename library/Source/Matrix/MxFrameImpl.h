// The frame engine's frames: one row's frame of one frame time with its data objects and
// DMA data, and the collection that holds the frames of one frame description and is
// their memory pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "KvapiVidStd.h"
#include "Matrix/MxFrame.h"

namespace Kvapi {

class MxAncBuildState;
class MxAncParseState;
class MxRowConfig;

namespace Hlm1_0 {

class MxAction;
class MxFrameCollection;
class MxFrameImpl;

/// What the collection builder asks of a row's input DMA side.
class IMxInputSide
{
public:
    virtual ~IMxInputSide() = default;
    /// The transfers of one frame time for the rows of the description.
    virtual KVAPI_RESULT BuildFrameTransfers(MxFrameImpl& frame, const std::vector<MxRowConfig*>& configs,
                                             std::vector<MxAction*>& actions, bool wholeFrame) = 0;
    virtual int32_t GetNumDecodeThreads() const = 0;
    virtual KVAPI_RESULT BuildDecodeActions(MxFrameImpl& frame, MxRowConfig& config,
                                            std::vector<std::vector<MxAction*>>& lists) = 0;
    /// The ANC parse contexts of the row's first decode thread, one per stream; they
    /// outlive single frames. Null before the threads exist.
    virtual std::vector<MxAncParseState>* GetAncParseStates() = 0;
};

/// What the collection builder asks of one output DMA side of a row.
class IMxOutputSide
{
public:
    virtual ~IMxOutputSide() = default;
    virtual KVAPI_RESULT BuildFrameTransfers(MxFrameImpl& frame, MxRowConfig& config,
                                             std::vector<MxAction*>& actions, bool wholeFrame,
                                             std::vector<MxAction*> inputActions) = 0;
};

/// A row's encode stage.
class IMxOutputEncode
{
public:
    virtual ~IMxOutputEncode() = default;
    virtual int32_t GetNumThreads() const = 0;
    /// The ANC build contexts of the row's first encode thread, one per stream.
    virtual std::vector<MxAncBuildState>* GetAncBuildStates() = 0;
};

/// The process's row lookups.
class IMxRowSides
{
public:
    virtual ~IMxRowSides() = default;
    virtual IMxInputSide* GetRowInputSide(int32_t row) = 0;
    virtual IMxOutputEncode* GetRowOutputEncode(int32_t row) = 0;
    virtual std::vector<IMxOutputSide*> GetRowOutputSides(int32_t row) = 0;
};

/// Takes a collection back when its last frame is released: keeps it for reuse or
/// deletes it.
class IMxCollectionOwner
{
public:
    virtual ~IMxCollectionOwner() = default;
    virtual void ReturnFrameCollection(MxFrameCollection* collection) = 0;
};

struct MxFrameDescRow
{
    MxRowConfig* m_pConfig = nullptr;  ///< not held; each frame takes its own reference
    int32_t m_RowIndex = -1;
};

/// The rows that share an input, or one output-only row.
struct MxFrameDesc
{
    std::vector<MxFrameDescRow> m_Rows;
    KvVideoStandard m_VidStd;
    int32_t m_LinkStd = -1;
    int32_t m_Version = 0;
};

/// The DMA transfers that move one frame's data between device and host.
class MxDmaData : public MxFrameData
{
public:
    explicit MxDmaData(IMxFrame* frame) : MxFrameData(frame) {}

    virtual void Reset();
    KVAPI_RESULT PrepareActions();
    void SetFrameNumber(int32_t frame);

    /// One reference each.
    std::vector<MxAction*> m_Actions;

protected:
    ~MxDmaData() override;
};

class MxFrameImpl : public IMxFrame
{
public:
    class CommonData;
    class DecData;
    class EncData;

    MxFrameImpl(IMxRowSides* process, MxFrameCollection* collection, int32_t rowIndex,
                const KvVideoStandard& standard, int32_t linkStd);
    ~MxFrameImpl() override;

    KVAPI_RESULT AddAncPacket(KvMxAncPacket& packet, int ancType, int stream, int link) override;
    KVAPI_RESULT DeleteAncPackets(int did, int sdid, int firstLine, int numLines, int ancType,
                                  int stream, int mode, int link) override;
    KVAPI_RESULT GetAncPackets(int did, int sdid, KvMxAncPacket* packets, int32_t& count,
                               int ancTypeMask, int streamMask, int link, int firstLine,
                               int numLines) override;
    KVAPI_RESULT MarkRawVbiLines(const std::vector<int>&) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetRawVbiLines(std::vector<MxAncLineInfo*>&) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetRawVbiLines(const std::vector<int>&, std::vector<MxAncLineInfo*>&) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    void Reset() override;
    /// 1-based; 1 for an empty cadence.
    int GetAudioCadencePos() override;

    IMxInputSide* GetRowInputSide() const;
    IMxOutputEncode* GetRowOutputEncode() const;
    std::vector<IMxOutputSide*> GetRowOutputSides() const;
    const std::vector<MxFrameImpl*>& GetCollectionFrames() const;
    const MxRowConfig* GetMxRowConfig() const;

    int32_t m_BufIdx = -1;
    bool m_Skip = false;
    IMxRowSides* m_pProcess;
    MxDmaData* m_pInputDma = nullptr;
    std::vector<MxDmaData*> m_OutputDma;
    bool m_TransferDone = false;
    bool m_Unused = false;

private:
    MxFrameCollection* m_pOwnCollection;
};

class MxFrameCollection : public IMxFrameCollection
{
public:
    /// Builds every frame with its data; never fails (a failed builder leaves its frame
    /// with what it built so far).
    MxFrameCollection(IMxRowSides* process, int32_t kind, const MxFrameDesc& desc,
                      IMxCollectionOwner* owner);
    ~MxFrameCollection() override;
    MxFrameCollection(const MxFrameCollection&) = delete;
    MxFrameCollection& operator=(const MxFrameCollection&) = delete;

    void* Allocate(int32_t size, int32_t alignment) override;
    void AddRef() override;
    KVAPI_RESULT Prepare(int64_t frameNumber, int32_t status) override;
    void Release() override;
    int32_t GetRefCount() const override { return m_RefCount.load(); }
    /// 1 when this call released the last frame (and returned the collection), else 0.
    int32_t ReleaseFrame();

    std::atomic<int32_t> m_RefCount{0};
    std::vector<MxFrameImpl*> m_Frames;
    IMxCollectionOwner* m_pOwner;
    int32_t m_Version;
    int32_t m_Kind;
    bool m_InUse = false;
    std::vector<void*> m_Blocks;

private:
    std::vector<std::unique_ptr<MxFrameImpl>> m_OwnedFrames;
    void BuildFrameData(IMxRowSides* process, int32_t kind);
};

} // namespace Hlm1_0
} // namespace Kvapi
