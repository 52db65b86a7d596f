// Events of the carrier-ID receiver and the queue the application polls them from.
// Events are shared objects: one taken from the queue stays valid after Pop.
#pragma once

#include <cstdint>
#include <memory>

namespace Kvapi {

class CidEventQueue;

/// KvCidAcqStateUpdate::m_State: how far the acquisition got.
enum : int32_t {
    KVAPI_CID_ACQ_SCANNING = 1,  ///< the search runs
    KVAPI_CID_ACQ_FINISHED = 2,  ///< the search covered the whole span
};

/// The fields of one frame: words, entries, CRCs and the low 32 bits of the BCH parities.
struct CidFrameFields
{
    uint32_t m_Field0A = 0;
    uint32_t m_Field0B = 0;
    uint8_t m_Field1A = 0;
    int32_t m_Field2A = 0;
    int32_t m_CrcA = 0;
    int32_t m_BchA = 0;
    int32_t m_Field1B = 0;
    int32_t m_Field2B = 0;
    int32_t m_CrcB = 0;
    int32_t m_BchB = 0;
};

/// A frame as received or as combined by the vote.
struct CidFrameResult
{
    CidFrameFields m_Fields;
    int32_t m_CrcRemainderA = 0;
    int32_t m_CrcRemainderB = 0;
    int32_t m_Reserved = 0;
    int32_t m_BchStatus = 0;
    /// Received: the frame checked. Combined: the frame or the vote over the history checked.
    bool m_Ok = false;
};

class KvCidEvent
{
public:
    enum Type : int32_t {
        AcqNewSignal = 0,
        DemodNewFrame = 1,
        AcqStateUpdate = 2,
        DemodLockLost = 3,
        QueueOverFlow = 4,
        HwFifoOverflow = 5,
        BufOverflow = 6,
    };
    explicit KvCidEvent(int32_t type) : m_Type(type) {}
    virtual ~KvCidEvent() = default;

    int32_t m_Type;
};

class KvCidAcqNewSignal : public KvCidEvent
{
public:
    KvCidAcqNewSignal() : KvCidEvent(AcqNewSignal) {}
    KvCidAcqNewSignal(int32_t id, uint64_t reserved, double frequency)
        : KvCidEvent(AcqNewSignal), m_SignalId(id), m_Reserved(reserved), m_Frequency(frequency) {}

    int32_t m_SignalId = 0;
    uint64_t m_Reserved = 0;
    double m_Frequency = 0.0;
};

class KvCidDemodNewFrame : public KvCidEvent
{
public:
    KvCidDemodNewFrame() : KvCidEvent(DemodNewFrame) {}
    KvCidDemodNewFrame(int32_t id, int32_t historyLength, const CidFrameFields& fields,
                       const CidFrameResult& received, const CidFrameResult& combined)
        : KvCidEvent(DemodNewFrame), m_SignalId(id), m_HistoryLength(historyLength), m_Fields(fields),
          m_Received(received), m_Combined(combined) {}

    int32_t m_SignalId = 0;
    int32_t m_HistoryLength = 0;
    CidFrameFields m_Fields;
    CidFrameResult m_Received;
    CidFrameResult m_Combined;
};

class KvCidAcqStateUpdate : public KvCidEvent
{
public:
    KvCidAcqStateUpdate() : KvCidEvent(AcqStateUpdate) {}
    explicit KvCidAcqStateUpdate(int32_t state) : KvCidEvent(AcqStateUpdate), m_State(state) {}

    int32_t m_State = 0;  ///< KVAPI_CID_ACQ_
};

class KvCidDemodLockLost : public KvCidEvent
{
public:
    KvCidDemodLockLost() : KvCidEvent(DemodLockLost) {}
    explicit KvCidDemodLockLost(int32_t value) : KvCidEvent(DemodLockLost), m_Value(value) {}

    int32_t m_Value = 0;
};

class KvCidQueueOverFlow : public KvCidEvent
{
public:
    KvCidQueueOverFlow() : KvCidEvent(QueueOverFlow) {}
    explicit KvCidQueueOverFlow(int32_t count) : KvCidEvent(QueueOverFlow), m_Count(count) {}

    /// Overflows of this queue so far.
    int32_t m_Count = 0;
};

class KvCidHwFifoOverflow : public KvCidEvent
{
public:
    KvCidHwFifoOverflow() : KvCidEvent(HwFifoOverflow) {}
};

class KvCidBufOverflow : public KvCidEvent
{
public:
    KvCidBufOverflow() : KvCidEvent(BufOverflow) {}
};

/// The application's view of a receiver's event queue: while not Empty, take Front, act on
/// its type, Pop. Front of an empty queue is null; Pop of an empty queue does nothing.
class KvCidEventQueue
{
public:
    KvCidEventQueue();
    ~KvCidEventQueue();
    KvCidEventQueue(const KvCidEventQueue&) = delete;
    KvCidEventQueue& operator=(const KvCidEventQueue&) = delete;

    std::shared_ptr<KvCidEvent> Front() const;
    int Size() const;
    bool Empty() const;
    void Pop();

    CidEventQueue& Queue() { return *m_Queue; }

private:
    std::unique_ptr<CidEventQueue> m_Queue;
};

} // namespace Kvapi
