/*
 * Carries bytes from a producer to an output port through a ring with one read and one write
 * position. Write copies into the ring and then publishes m_Write; Run, on the worker thread,
 * hands the bytes to the port and then publishes m_Read, so while running each side moves just its
 * own position. Equal positions mean an empty ring, which is why HasSpace holds four bytes back.
 * Port calls are qualified with KvOutpChannel::, so an override in a derived channel is not
 * entered.
 */
#include "Channel/Mplp/AsyncWriter.h"

#include <algorithm>
#include <cstring>

#include "HwFunctionDescriptor.h"
#include "KvCaps.h"
#include "KvOutpChannel.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {
constexpr int kSend = 3;
}

AsyncWriter::AsyncWriter(KvOutpChannel* channel) : m_Channel(channel)
{
    m_Ring = static_cast<uint8_t*>(AlignedAlloc(4096, size_t(kRingSize)));
    m_Size = m_Ring != nullptr ? kRingSize : 0;
}

AsyncWriter::~AsyncWriter()
{
    Stop();  // the thread reads the ring: end it before the ring goes
    AlignedFree(m_Ring);
}

bool AsyncWriter::Write(const void* data, int64_t bytes)
{
    if (bytes < 0 || !WaitForSpace(false, bytes))
        return false;
    const int64_t at = m_Write.load(std::memory_order_relaxed);
    // The copy splits at the ring's end: at 1048000 with 1000 bytes, 576 go there and 424 to the
    // start.
    const int64_t first = std::min(bytes, m_Size - at);
    const uint8_t* src = static_cast<const uint8_t*>(data);
    std::memcpy(m_Ring + at, src, size_t(first));
    std::memcpy(m_Ring, src + first, size_t(bytes - first));
    const int64_t next = at + bytes;
    // Release pairs with the acquire in Pending, so the worker sees the copied bytes before the
    // new position.
    m_Write.store(next >= m_Size ? next - m_Size : next, std::memory_order_release);
    SignalData();
    return true;
}

void AsyncWriter::Run()
{
    int fifoSize = 0;
    if (KvapiFailed(m_Channel->KvOutpChannel::GetFifoSize(fifoSize)))
        fifoSize = 0;  // a port that cannot say gets nothing
    while (!Stopping()) {
        if (!WaitForData(true, kMinBlock))
            break;
        int load = 0;
        const KVAPI_RESULT r = m_Channel->KvOutpChannel::GetFifoLoad(load);
        const int64_t free = KvapiFailed(r) ? 0 : int64_t(fifoSize) - load;
        if (free < kMinBlock) {
            XpSleep(kPollMs);
            continue;
        }
        WatchUnderflow(load);

        // Takes all that is pending and fits, not just one block, rounded down to a multiple of
        // four: 300000 pending with 262147 free moves 262144.
        int64_t move = std::min(Pending(), free) & ~int64_t(3);
        int64_t at = m_Read.load(std::memory_order_relaxed);
        while (move > 0) {
            const int64_t piece = std::min(move, m_Size - at);
            // A refused piece stays in the ring for the next round.
            if (const KVAPI_RESULT w = m_Channel->KvOutpChannel::Write(m_Ring + at, int(piece));
                KvapiFailed(w)) {
                KVAPI_RESULT none = KVAPI_OK;
                // Succeeds only from KVAPI_OK, so a later failure does not replace the first.
                m_WriteError.compare_exchange_strong(none, w);
                XpSleep(kPollMs);
                break;
            }
            at += piece;
            if (at == m_Size)
                at = 0;
            move -= piece;
            // Published after the port took the piece, since the producer may then overwrite it.
            m_Read.store(at, std::memory_order_release);
        }
        SignalSpace();
    }
}

bool AsyncWriter::SfnHolds()
{
    // A non-zero status: the SFN logic holds the output back, so a low load is expected.
    int status = 0, errors = 0;
    return m_Channel->KvOutpChannel::GetSfnStatus(status, errors) == KVAPI_OK && status != 0;
}

void AsyncWriter::WatchUnderflow(int load)
{
    HwFunctionDescriptor d{};
    if (m_Channel->KvOutpChannel::GetDescriptor(d) == KVAPI_OK && d.m_Caps.Has(CAP_TX_SFN) &&
        SfnHolds())
        return;
    if (load >= kUnderflowLoad) {
        m_Underflow = false;
        return;
    }
    int state = 0;
    if (m_Channel->KvOutpChannel::GetTxControl(state) == KVAPI_OK && state == kSend) {
        m_Underflow = true;
        m_UnderflowLatched = true;
    }
}

KVAPI_RESULT AsyncWriter::GetFlags(int& current, int& latched)
{
    int state = 0;
    const bool sending = m_Channel->KvOutpChannel::GetTxControl(state) == KVAPI_OK && state == kSend;
    // m_Underflow keeps its last value when sending ends, so the transmit state is checked again
    // here.
    current = sending && m_Underflow ? 2 : 0;
    latched = m_UnderflowLatched ? 2 : 0;
    return KVAPI_OK;
}

void AsyncWriter::ClearFlags(int flags)
{
    if (flags & 2) {
        m_Underflow = false;
        m_UnderflowLatched = false;
    }
}

void AsyncWriter::Rewind()
{
    m_Read = 0;
    m_Write = 0;
    m_WriteError = KVAPI_OK;
}

} // namespace Kvapi
