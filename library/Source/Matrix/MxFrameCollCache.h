// The frames of one frame time of the memoryless pipeline (one per registered row) with
// their memory, and the per-row cache that makes all of them when the process prepares and
// hands them out from a normal and a reserve pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Matrix/MxFrameMemless.h"

namespace Kvapi {

class MxFrameCollCache;
class MxRowConfig;

struct MxFrameCollRow
{
    MxRowConfig* m_pConfig = nullptr;  ///< one reference, held by the cache
    int32_t m_RowIndex = 0;
};

class MxFrameCollection : public IMxFrameCollection
{
public:
    MxFrameCollection(MxFrameCollCache* cache, const std::vector<MxFrameCollRow>& rows,
                      const MxVidStdPropsSdi& props);
    ~MxFrameCollection() override;

    /// Null for a size or alignment of 0 or less, or without memory. Every page of a
    /// block is touched once.
    void* Allocate(int32_t size, int32_t alignment) override;
    void AddRef() override { m_RefCount.fetch_add(1); }
    /// One reference per frame; part flags from the status; frames numbered and reset.
    KVAPI_RESULT Prepare(int64_t frameNumber, int32_t status) override;
    void Release() override { ReleaseRef(); }
    int32_t GetRefCount() const override { return m_RefCount.load(); }
    /// 1 when that was the last reference and the collection went back to its cache.
    int32_t ReleaseRef();

    int32_t GetPoolKind() const;
    MxFrame* GetFrame(size_t i) const { return i < m_Frames.size() ? m_Frames[i].get() : nullptr; }
    size_t GetNumFrames() const { return m_Frames.size(); }
    bool IsInUse() const { return m_InUse; }
    size_t GetNumBlocks() const { return m_MemBlocks.size(); }

private:
    friend class MxFrameCollCache;

    struct FreeBlock
    {
        void operator()(void* p) const;
    };

    std::atomic<int32_t> m_RefCount{0};
    std::vector<std::unique_ptr<MxFrame>> m_Frames;
    MxFrameCollCache* m_pCache;
    bool m_InUse = false;
    std::vector<std::unique_ptr<void, FreeBlock>> m_MemBlocks;
    /// The next of the cache's pool while this one waits there.
    MxFrameCollection* m_pNextCached = nullptr;
};

class MxFrameCollCache
{
public:
    /// Above this many collections a cache refuses to be sized.
    static constexpr int64_t kMaxCollections = (int64_t(1) << 30) - 1;

    MxFrameCollCache();
    ~MxFrameCollCache();
    MxFrameCollCache(const MxFrameCollCache&) = delete;
    MxFrameCollCache& operator=(const MxFrameCollCache&) = delete;

    /// Deletes the cached collections; those out come back on their last release.
    void Clear();
    /// Releases the rows and clears.
    void Reset();
    /// Takes a reference on the configuration.
    void AddRow(MxRowConfig* config, int32_t rowIndex);
    void SetVidStdProps(const MxVidStdPropsSdi& props) { m_VidStdProps = props; }
    const MxVidStdPropsSdi& GetVidStdProps() const { return m_VidStdProps; }
    /// Makes numNormal collections, then numReserve with black encode pictures; throws
    /// std::length_error beyond kMaxCollections.
    KVAPI_RESULT Init(int32_t numNormal, int32_t numReserve);
    std::unique_ptr<MxFrameCollection> Create(int64_t frameNumber, int32_t status);
    /// The oldest returned collection of the pool, prepared; null when there is none.
    MxFrameCollection* Get(int64_t frameNumber, int32_t status, int32_t poolKind);
    void Return(MxFrameCollection* collection);
    int32_t GetNumCached() const;
    int32_t GetNumTotal() const { return m_NumTotal; }

private:
    /// A pool's returned collections, oldest first, linked through m_pNextCached.
    struct Pool
    {
        MxFrameCollection* m_pHead = nullptr;
        MxFrameCollection* m_pTail = nullptr;
    };
    Pool& PoolOf(int32_t poolKind) { return m_Pools[poolKind == MxFrame::kReservePool ? 1 : 0]; }

    std::vector<MxFrameCollRow> m_Rows;
    MxVidStdPropsSdi m_VidStdProps;
    mutable std::mutex m_Lock;
    Pool m_Pools[2];  // the cache owns what they hold
    int32_t m_NumCached = 0;
    int32_t m_NumTotal = 0;
};

} // namespace Kvapi
