/*
 * Hands out reusable aligned frames and queues pointers to them. FramePool owns the frames and
 * tracks which are out; FrameQueue holds bare pointers, so dropping one from the queue does not
 * give it back to the pool.
 */
#include "AvFifo/FramePool.h"

namespace Kvapi::AvFifo {

FramePool::FramePool(int alignment, int extraBytes)
    : m_Alignment(alignment < 1 ? 1 : alignment), m_Extra(extraBytes < 0 ? 0 : extraBytes)
{
}

void FramePool::Size(FrameImpl& frame, int32_t capacity) const
{
    const int32_t room = capacity < 0 ? 0 : capacity;
    frame.m_Capacity = capacity;
    frame.m_Storage.resize(size_t(room) + size_t(m_Alignment) + size_t(m_Extra));
    // Skips to the next multiple of the alignment: with alignment 16 and base % 16 = 5 it moves 11
    // bytes, with base % 16 = 0 none. The skip is at most alignment - 1, which the added alignment
    // bytes cover.
    const uintptr_t base = reinterpret_cast<uintptr_t>(frame.m_Storage.data());
    const uintptr_t a = uintptr_t(m_Alignment);
    frame.m_Data = frame.m_Storage.data() + (a - base % a) % a;
}

FrameImpl* FramePool::Take(int32_t capacity)
{
    std::lock_guard lock(m_Mutex);
    FrameImpl* frame = nullptr;
    if (!m_Free.empty()) {
        frame = m_Free.back();
        m_Free.pop_back();
    } else {
        m_Frames.push_back(std::make_unique<FrameImpl>());
        frame = m_Frames.back().get();
        Size(*frame, capacity);
    }
    // A reused frame keeps its storage unless the capacity differs from its last one.
    if (frame->m_Capacity != capacity || frame->m_Data == nullptr)
        Size(*frame, capacity);
    m_Out.insert(frame);
    return frame;
}

void FramePool::Return(FrameImpl* frame)
{
    std::lock_guard lock(m_Mutex);
    // The erase fails for foreign frames and second returns alike, without touching the frame.
    if (frame == nullptr || m_Out.erase(frame) == 0)
        throw UsageError("Frame was not taken from this pool or was already returned");
    m_Free.push_back(frame);
}

void FramePool::Clear()
{
    std::lock_guard lock(m_Mutex);
    m_Free.clear();
    m_Out.clear();
    m_Frames.clear();
}

size_t FramePool::FrameCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_Frames.size();
}

size_t FramePool::FreeCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_Free.size();
}

void FrameQueue::SetMaxSize(int frames)
{
    std::lock_guard lock(m_Mutex);
    m_MaxSize = frames;
}

int FrameQueue::MaxSize() const
{
    std::lock_guard lock(m_Mutex);
    return m_MaxSize;
}

bool FrameQueue::Push(FrameImpl* frame)
{
    std::lock_guard lock(m_Mutex);
    // Lowering the maximum drops nothing: with 4 queued and a new maximum of 2, pushes fail until
    // Pop has left 1. A refused frame stays with the caller.
    if (int(m_Frames.size()) >= m_MaxSize) {
        m_Overflow = true;
        return false;
    }
    m_Frames.push_back(frame);
    return true;
}

FrameImpl* FrameQueue::Pop()
{
    std::lock_guard lock(m_Mutex);
    if (m_Frames.empty())
        return nullptr;
    FrameImpl* frame = m_Frames.front();
    m_Frames.pop_front();
    return frame;
}

bool FrameQueue::Empty() const
{
    std::lock_guard lock(m_Mutex);
    return m_Frames.empty();
}

int FrameQueue::Size() const
{
    std::lock_guard lock(m_Mutex);
    return int(m_Frames.size());
}

void FrameQueue::Clear()
{
    std::lock_guard lock(m_Mutex);
    m_Frames.clear();
    m_Overflow = false;
}

bool FrameQueue::TakeOverflow()
{
    std::lock_guard lock(m_Mutex);
    // Read and cleared under one lock, so an overflow between the two steps cannot get lost.
    const bool was = m_Overflow;
    m_Overflow = false;
    return was;
}

} // namespace Kvapi::AvFifo
