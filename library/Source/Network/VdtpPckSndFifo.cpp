/*
 * Keeps the latest outgoing 1024-byte packets in a ring so that one can be fetched again by its
 * 16-bit sequence number. Store writes at m_writeIndex and advances it together with m_nextSeq,
 * and Get relies on the two moving in step to turn a number into a slot. Store and Get fail until
 * Init has run; a changed size and Reset both restart the numbering at 1.
 */
#include "Network/VdtpPckSndFifo.h"

#include <algorithm>
#include <cstring>

#include "Xp/Threads/IXpMutex.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

class SndFifoLockGuard
{
public:
    explicit SndFifoLockGuard(IXpMutex* m) : m_m(m) { m_m->Lock(); }
    ~SndFifoLockGuard() { m_m->Unlock(); }
    SndFifoLockGuard(const SndFifoLockGuard&) = delete;
    SndFifoLockGuard& operator=(const SndFifoLockGuard&) = delete;

private:
    IXpMutex* m_m;
};

} // namespace

VdtpPckSndFifo::VdtpPckSndFifo() : m_lock(Xp::Instance().CreateMutex())
{
    m_lock->Create();
}

VdtpPckSndFifo::~VdtpPckSndFifo()
{
    if (m_initialised)
        Teardown();
    m_lock->Close();
    m_lock.reset();
}

KVAPI_RESULT VdtpPckSndFifo::Init(int maxSize)
{
    if (m_initialised)
        return KVAPI_E_INTERNAL;
    if (maxSize < 0)
        return KVAPI_E_INVALID_SIZE;
    {
        SndFifoLockGuard guard(m_lock.get());
        // Rounds up in 64 bits so that a size near the int limit cannot overflow; 2048 gives 2 + 2
        // = 4 block pointers.
        m_capacity = static_cast<int>((int64_t{maxSize} + kSlotBytes - 1) / kSlotBytes) + 2;
        m_count = 1;
        m_blocks = new uint8_t*[m_capacity]();
        m_valid = new bool[m_capacity]();
        m_initialised = true;
        // SetSize returns early for size 0 because m_count is already 1, so slot 0 must get its
        // block here.
        m_blocks[0] = new uint8_t[kSlotBytes]();
    }
    if (auto r = SetSize(std::min(maxSize, kMaxSize)); r != KVAPI_OK)
        return r;
    return Reset();
}

KVAPI_RESULT VdtpPckSndFifo::SetSize(int size)
{
    if (!m_initialised)
        return KVAPI_E_INTERNAL;
    // Reset locks again on this thread while the guard is held, so the mutex has to be recursive.
    SndFifoLockGuard guard(m_lock.get());
    if (size == (m_count - 1) * kSlotBytes)
        return KVAPI_OK;
    if (size < 0 || size % kSlotBytes != 0)
        return KVAPI_E_INVALID_SIZE;
    const int slots = size / kSlotBytes + 1;
    if (slots > m_capacity)
        return KVAPI_E_INVALID_SIZE;
    for (int i = 0; i < slots; ++i) {
        if (m_blocks[i] == nullptr)
            m_blocks[i] = new uint8_t[kSlotBytes]();
    }
    for (int i = slots; i < m_capacity; ++i) {
        delete[] m_blocks[i];
        m_blocks[i] = nullptr;
    }
    m_count = slots;
    // The write index may lie beyond the new slots: start over.
    return Reset();
}

KVAPI_RESULT VdtpPckSndFifo::Reset()
{
    if (!m_initialised)
        return KVAPI_E_INTERNAL;
    SndFifoLockGuard guard(m_lock.get());
    m_writeIndex = 0;
    m_nextSeq = 1;
    std::fill(m_valid, m_valid + m_capacity, false);
    return KVAPI_OK;
}

uint16_t VdtpPckSndFifo::NextSeqNum() const
{
    SndFifoLockGuard guard(m_lock.get());
    return m_nextSeq;
}

KVAPI_RESULT VdtpPckSndFifo::Store(const uint8_t* packet, uint16_t* seqNum)
{
    if (!m_initialised)
        return KVAPI_E_INTERNAL;
    SndFifoLockGuard guard(m_lock.get());
    std::memcpy(m_blocks[m_writeIndex], packet, kSlotBytes);
    m_valid[m_writeIndex] = true;
    if (seqNum != nullptr)
        *seqNum = m_nextSeq;
    ++m_nextSeq;
    m_writeIndex = (m_writeIndex + 1) % m_count;
    return KVAPI_OK;
}

KVAPI_RESULT VdtpPckSndFifo::Get(uint16_t seqNum, uint8_t* packet)
{
    if (!m_initialised)
        return KVAPI_E_INTERNAL;
    SndFifoLockGuard guard(m_lock.get());
    // The 16-bit subtraction survives the wrap of the numbering: with m_nextSeq 2, number 65535
    // has age 3. The signed cast turns numbers just ahead of the last one stored into zero or
    // negative ages.
    const int age = static_cast<int16_t>(static_cast<uint16_t>(m_nextSeq - seqNum));
    if (age <= 0 || age > m_count)
        return KVAPI_E_ATTACHED;
    // Age 1 is the newest packet. With m_writeIndex 1, 5 slots and age 3 the slot is (1 - 3 + 5) %
    // 5 = 3.
    const int slot = (m_writeIndex - age + m_count) % m_count;
    // Right after a reset, number 0 has age 1 and passes the range test, yet its slot has not been
    // written.
    if (!m_valid[slot])
        return KVAPI_E_ATTACHED;
    std::memcpy(packet, m_blocks[slot], kSlotBytes);
    return KVAPI_OK;
}

void VdtpPckSndFifo::Teardown()
{
    m_initialised = false;
    SndFifoLockGuard guard(m_lock.get());
    if (m_blocks != nullptr) {
        for (int i = 0; i < m_capacity; ++i)
            delete[] m_blocks[i];
    }
    delete[] m_blocks;
    delete[] m_valid;
    m_blocks = nullptr;
    m_valid = nullptr;
    m_count = 1;
}

} // namespace Kvapi
