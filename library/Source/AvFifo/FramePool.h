// The frames of one data interface, and the queue of frames between a FIFO and its
// application. Both take their own mutex for every operation.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "KvAvFifoFrame.h"

namespace Kvapi::AvFifo {

class FramePool
{
public:
    /// Data pointers are multiples of alignment; every frame has extra bytes behind its
    /// capacity.
    FramePool(int alignment, int extraBytes);

    /// A free frame (or a new one) with room for capacity bytes.
    FrameImpl* Take(int32_t capacity);
    /// UsageError for a frame this pool did not hand out, or has back already.
    void Return(FrameImpl* frame);
    /// Deletes every frame; frames handed out before are invalid afterwards.
    void Clear();

    size_t FrameCount() const;
    size_t FreeCount() const;

private:
    void Size(FrameImpl& frame, int32_t capacity) const;

    const int32_t m_Alignment;
    const int32_t m_Extra;
    mutable std::mutex m_Mutex;
    std::vector<std::unique_ptr<FrameImpl>> m_Frames;
    std::vector<FrameImpl*> m_Free;
    std::unordered_set<FrameImpl*> m_Out;
};

class FrameQueue
{
public:
    static constexpr int kDefaultMaxSize = 4;

    void SetMaxSize(int frames);
    int MaxSize() const;
    /// False, with the overflow flag latched, when the queue already holds its maximum.
    bool Push(FrameImpl* frame);
    /// Null when empty.
    FrameImpl* Pop();
    bool Empty() const;
    int Size() const;
    /// Drops every pointer and the overflow flag.
    void Clear();
    bool TakeOverflow();

private:
    mutable std::mutex m_Mutex;
    std::deque<FrameImpl*> m_Frames;
    int m_MaxSize = kDefaultMaxSize;
    bool m_Overflow = false;
};

} // namespace Kvapi::AvFifo
