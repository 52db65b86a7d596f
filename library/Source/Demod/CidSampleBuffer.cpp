/*
 * Passes float samples from a writer to several independent readers through a deque of equal
 * blocks, each place given as block index and position. Readers advance by GetReadBlock and
 * Consume or by ReadCopy; Trim then removes the blocks that writer and readers have all left and
 * shifts the indices down. RoomToLimit, AvailableInAll and Trim expect m_Lock to be held by their
 * caller, since the mutex cannot be taken twice. While frozen nothing is trimmed, so old samples
 * remain open to new readers; Reset freezes the buffer until SetFrozen(false).
 */
#include "Demod/CidSampleBuffer.h"

#include <algorithm>

namespace Kvapi {

namespace {
// Maps -32768 to -1.0 and 16384 to 0.5; the largest input stays just below 1.0.
constexpr float kCidInt16Scale = 1.0f / 32768.0f;
}

CidSampleBuffer::CidSampleBuffer()
{
    // At least one block exists from the start, so the write index refers to real memory even
    // before the first write.
    m_Blocks.push_back(NewBlock());
}

CidSampleBuffer::Block CidSampleBuffer::NewBlock()
{
    return std::make_unique<float[]>(size_t(kBlockFloats));
}

int64_t CidSampleBuffer::RoomToLimit() const
{
    const int64_t limit = m_Frozen ? kFrozenBlockLimit : kNormalBlockLimit;
    // Blocks already allocated beyond the limit may still be filled. With 10 blocks to count,
    // write block 2 and position 100, the room is 8 blocks less 100 floats.
    const int64_t blocks = std::max<int64_t>(limit, int64_t(m_Blocks.size()));
    return (blocks - m_WriteBlock) * kBlockFloats - m_WritePos;
}

KVAPI_RESULT CidSampleBuffer::GetWriteState(int64_t* inWriteBlock, int64_t* allocated, int64_t* toLimit) const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    const int64_t inBlock = kBlockFloats - m_WritePos;
    // Adds the spare blocks behind the write block: with 3 blocks and write block 0, two whole
    // ones.
    const int64_t inAllocated = inBlock + int64_t(m_Blocks.size() - 1 - size_t(m_WriteBlock)) * kBlockFloats;
    if (inWriteBlock != nullptr)
        *inWriteBlock = inBlock;
    if (allocated != nullptr)
        *allocated = inAllocated;
    if (toLimit != nullptr)
        *toLimit = RoomToLimit();
    return KVAPI_OK;
}

template <class Convert>
KVAPI_RESULT CidSampleBuffer::Write(int n, Convert convert)
{
    if (n < 0 || n % 2 != 0)
        return KVAPI_E_INVALID_ARG;
    std::lock_guard<std::mutex> guard(m_Lock);
    // Checked for all n values before the first is stored, under the same lock, so a write happens
    // completely or not at all.
    if (int64_t(n) > RoomToLimit())
        return KVAPI_E_BUF_TOO_SMALL;
    int done = 0;
    while (done < n) {
        // A filled block is left only when more data arrives, so the position may rest at
        // kBlockFloats between calls. Readers allow for that state too.
        if (m_WritePos == kBlockFloats) {
            ++m_WriteBlock;
            m_WritePos = 0;
        }
        if (size_t(m_WriteBlock) == m_Blocks.size())
            m_Blocks.push_back(NewBlock());
        // A write may span blocks: 300 values with 100 places left become pieces of 100 and 200,
        // and done tells convert where each piece starts in the source.
        const int take = std::min(n - done, kBlockFloats - m_WritePos);
        convert(m_Blocks[size_t(m_WriteBlock)].get() + m_WritePos, done, take);
        m_WritePos += take;
        done += take;
    }
    return KVAPI_OK;
}

KVAPI_RESULT CidSampleBuffer::WriteInt16(const int16_t* values, int n)
{
    return Write(n, [values](float* dst, int from, int count) {
        for (int i = 0; i < count; ++i)
            dst[i] = float(values[from + i]) * kCidInt16Scale;
    });
}

KVAPI_RESULT CidSampleBuffer::WriteFloat(const float* values, int n)
{
    return Write(n, [values](float* dst, int from, int count) {
        std::copy(values + from, values + from + count, dst);
    });
}

KVAPI_RESULT CidSampleBuffer::AddReader(int64_t offset, int* id)
{
    if (offset < 0 || id == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::lock_guard<std::mutex> guard(m_Lock);
    // The offset counts from the oldest block still held, not from the first sample ever written.
    const int64_t block = offset / kBlockFloats;
    const int32_t pos = int32_t(offset % kBlockFloats);
    // A reader may start right at the write position, with nothing to read yet, but not beyond it.
    if (block > m_WriteBlock || (block == m_WriteBlock && m_WritePos < pos))
        return KVAPI_E_INVALID_ARG;
    // One above the highest id in use: 0, 1 and 3 give 4. Ids start at 0 again once no reader is
    // left.
    const int32_t newId = m_Readers.empty() ? 0 : m_Readers.rbegin()->first + 1;
    m_Readers[newId] = Reader{int32_t(block), pos};
    *id = newId;
    return KVAPI_OK;
}

KVAPI_RESULT CidSampleBuffer::RemoveReader(int id)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_Readers.erase(id) == 0)
        return KVAPI_E_INVALID_ARG;
    // The removed reader may have been the one holding back old blocks.
    Trim();
    return KVAPI_OK;
}

int64_t CidSampleBuffer::AvailableInAll(const Reader& r) const
{
    if (r.m_Block == m_WriteBlock)
        return m_WritePos - r.m_Pos;
    // For a reader in block 1 and a writer in block 3: the rest of block 1, all of block 2 and the
    // written part of block 3.
    return int64_t(kBlockFloats - r.m_Pos) + int64_t(m_WriteBlock - r.m_Block - 1) * kBlockFloats + m_WritePos;
}

KVAPI_RESULT CidSampleBuffer::GetReadState(int id, int64_t* inBlock, int64_t* inAll) const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    const auto it = m_Readers.find(id);
    if (it == m_Readers.end())
        return KVAPI_E_INVALID_ARG;
    const Reader& r = it->second;
    if (inBlock != nullptr)
        *inBlock = r.m_Block == m_WriteBlock ? m_WritePos - r.m_Pos : kBlockFloats - r.m_Pos;
    if (inAll != nullptr)
        *inAll = AvailableInAll(r);
    return KVAPI_OK;
}

KVAPI_RESULT CidSampleBuffer::GetReadBlock(int id, int* count, const float** data)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    const auto it = m_Readers.find(id);
    if (it == m_Readers.end() || count == nullptr)
        return KVAPI_E_INVALID_ARG;
    Reader& r = it->second;
    // A reader that had used up the write block could not step on then; it does so now that the
    // writer has moved to a later block.
    if (r.m_Pos == kBlockFloats && r.m_Block != m_WriteBlock) {
        ++r.m_Block;
        r.m_Pos = 0;
    }
    const int end = r.m_Block == m_WriteBlock ? m_WritePos : kBlockFloats;
    *count = end - r.m_Pos;
    // The pointer is used after the lock is gone. Trim does not pass a reader's block, so it holds
    // until this reader consumes or is removed, or the buffer is reset. With a count of 0 it is
    // not set.
    if (*count != 0 && data != nullptr)
        *data = m_Blocks[size_t(r.m_Block)].get() + r.m_Pos;
    return KVAPI_OK;
}

KVAPI_RESULT CidSampleBuffer::Consume(int id, int n)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    const auto it = m_Readers.find(id);
    if (it == m_Readers.end() || n < 0)
        return KVAPI_E_INVALID_ARG;
    Reader& r = it->second;
    // One call cannot cross a block end, matching the stretch GetReadBlock hands out.
    if (AvailableInAll(r) < n || r.m_Pos + int64_t(n) > kBlockFloats)
        return KVAPI_E_INVALID_ARG;
    if (n == 0)
        return KVAPI_OK;
    r.m_Pos += n;
    if (r.m_Pos == kBlockFloats && r.m_Block != m_WriteBlock) {
        ++r.m_Block;
        r.m_Pos = 0;
    }
    Trim();
    return KVAPI_OK;
}

KVAPI_RESULT CidSampleBuffer::ReadCopy(int id, uint32_t generation, float* out, int max, int* count)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    const auto it = m_Readers.find(id);
    // Reader ids restart at 0 after a Reset, so an old id could match a new reader; the generation
    // tells them apart.
    if (it == m_Readers.end() || generation != m_Generation || count == nullptr || max < 0)
        return KVAPI_E_INVALID_ARG;
    Reader& r = it->second;
    if (r.m_Pos == kBlockFloats && r.m_Block != m_WriteBlock) {
        ++r.m_Block;
        r.m_Pos = 0;
    }
    const int end = r.m_Block == m_WriteBlock ? m_WritePos : kBlockFloats;
    // Stops at the block end, so a short count does not mean the buffer is empty. A count of 0
    // with KVAPI_OK means nothing was ready or max was 0.
    const int n = std::min(max, end - r.m_Pos);
    const float* src = m_Blocks[size_t(r.m_Block)].get() + r.m_Pos;
    // Copied under the lock, so a Reset cannot free the block halfway through.
    std::copy(src, src + n, out);
    *count = n;
    r.m_Pos += n;
    if (r.m_Pos == kBlockFloats && r.m_Block != m_WriteBlock) {
        ++r.m_Block;
        r.m_Pos = 0;
    }
    if (n > 0)
        Trim();
    return KVAPI_OK;
}

uint32_t CidSampleBuffer::Generation() const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Generation;
}

void CidSampleBuffer::Trim()
{
    if (m_Frozen)
        return;
    // Counts the leading blocks no one needs. With write block 5 and readers in 3 and 4, three
    // blocks go, the write block becomes 2 and the readers move to 0 and 1. Without readers
    // everything before the write block goes.
    int32_t c = m_WriteBlock;
    for (const auto& entry : m_Readers)
        c = std::min(c, entry.second.m_Block);
    for (int32_t i = 0; i < c; ++i) {
        Block oldest = std::move(m_Blocks.front());
        m_Blocks.pop_front();
        // Old blocks return to the back as spare room until the normal limit is reached; beyond
        // that they are freed, which shrinks a buffer that grew while frozen. Their old contents
        // stay unseen, as readers stop at the write position.
        if (m_Blocks.size() < size_t(kNormalBlockLimit))
            m_Blocks.push_back(std::move(oldest));
    }
    m_WriteBlock -= c;
    for (auto& entry : m_Readers)
        entry.second.m_Block -= c;
    m_TrimHistory.push_back(m_WriteBlock);
}

void CidSampleBuffer::SetFrozen(bool frozen)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    // Set before Trim, which does nothing while frozen: unfreezing drops the backlog at once,
    // freezing keeps it.
    m_Frozen = frozen;
    m_Blocks.push_back(NewBlock());
    Trim();
}

void CidSampleBuffer::Reset()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Blocks.clear();
    // Readers must go with their blocks, since their indices would point into memory that no
    // longer exists. Their next call then fails on the id or, in ReadCopy, on the generation.
    m_Readers.clear();
    ++m_Generation;
    m_Frozen = true;
    m_Blocks.push_back(NewBlock());
    m_WriteBlock = 0;
    m_WritePos = 0;
}

int CidSampleBuffer::BlockCount() const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return int(m_Blocks.size());
}

int CidSampleBuffer::WriteBlockIndex() const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_WriteBlock;
}

bool CidSampleBuffer::Frozen() const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Frozen;
}

std::vector<int32_t> CidSampleBuffer::TrimHistory() const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_TrimHistory;
}

} // namespace Kvapi
