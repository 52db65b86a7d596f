// The carrier-ID receiver's sample store: interleaved I/Q floats in fixed blocks of one
// code period, one writer and any number of readers with positions of their own. Blocks
// every reader has passed are recycled, except while frozen.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

class CidSampleBuffer
{
public:
    static constexpr int kBlockFloats = 65536;
    static constexpr int kNormalBlockLimit = 256;
    static constexpr int kFrozenBlockLimit = 4096;

    CidSampleBuffer();

    /// Room in floats: in the write block, in all allocated blocks, up to the block limit.
    KVAPI_RESULT GetWriteState(int64_t* inWriteBlock, int64_t* allocated, int64_t* toLimit) const;
    /// n even; KVAPI_E_BUF_TOO_SMALL and nothing written when it does not fit.
    KVAPI_RESULT WriteInt16(const int16_t* values, int n);
    KVAPI_RESULT WriteFloat(const float* values, int n);

    /// A reader at float offset a from the oldest block; the offset must be written.
    KVAPI_RESULT AddReader(int64_t offset, int* id);
    KVAPI_RESULT RemoveReader(int id);
    /// Floats readable in the reader's block and in all.
    KVAPI_RESULT GetReadState(int id, int64_t* inBlock, int64_t* inAll) const;
    /// The run readable in the reader's block; the pointer stays valid until the reader
    /// consumes past it (or is removed).
    KVAPI_RESULT GetReadBlock(int id, int* count, const float** data);
    /// Moves the reader on by n floats, within its block.
    KVAPI_RESULT Consume(int id, int n);

    /// Copies up to max floats of the reader's block and consumes them, in one step under
    /// the lock, so the caller never holds a pointer a Reset could free. KVAPI_E_INVALID_ARG
    /// for a reader of an earlier generation (the buffer was reset since AddReader).
    KVAPI_RESULT ReadCopy(int id, uint32_t generation, float* out, int max, int* count);
    /// Grows by one with every Reset.
    uint32_t Generation() const;

    void SetFrozen(bool frozen);
    /// Frees every block, drops every reader, freezes.
    void Reset();

    int BlockCount() const;
    int WriteBlockIndex() const;
    bool Frozen() const;
    std::vector<int32_t> TrimHistory() const;

private:
    using Block = std::unique_ptr<float[]>;
    struct Reader
    {
        int32_t m_Block = 0;
        int32_t m_Pos = 0;
    };

    static Block NewBlock();
    int64_t RoomToLimit() const;
    template <class Convert>
    KVAPI_RESULT Write(int n, Convert convert);
    int64_t AvailableInAll(const Reader& r) const;
    void Trim();

    mutable std::mutex m_Lock;
    std::deque<Block> m_Blocks;
    int32_t m_WriteBlock = 0;
    int32_t m_WritePos = 0;
    bool m_Frozen = true;
    std::map<int32_t, Reader> m_Readers;
    std::vector<int32_t> m_TrimHistory;
    uint32_t m_Generation = 0;
};

} // namespace Kvapi
