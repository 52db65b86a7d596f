/*
 * Adds low-level calls to the channel classes: register access, loop-back, modulator settings, a
 * cancellable write and raw network output. Most of them hand their arguments to the attached
 * implementation after a null check. WriteCancellable feeds the transmit FIFO piece by piece while
 * it watches a flag set by another thread. WriteRawData and SendRawData share RawData, which puts
 * a descriptor with a running time stamp in front of each piece of payload. The section record at
 * the end just stores a transfer's parameters.
 */
#include "KvChannelInt.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Channel/Base/IInpChannel2.h"
#include "Channel/Base/OutpChannel.h"
#include "Xp/Wire/IpTxRing.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// Transmit control state in which the FIFO writes below are refused with KVAPI_E_IDLE.
constexpr int kIdle = 1;
// Below this load the FIFO is as good as empty: a chunk that does not fit shrinks to the room.
constexpr int kNearlyEmpty = 203;
// Largest payload of one entry; 3000 bytes become entries of 1400, 1400 and 200.
constexpr int kRawChunk = 1400;
// 1316 bytes at the rate, in ticks of the 54 MHz reference clock.
constexpr uint64_t kRawStepTicks = 1316ull * 8 * 54000000;

} // namespace

// --- input ------------------------------------------------------------------------------

// A new-generation receiver answers these with its interface's defaults.
#define KV_INP(call) return m_Impl == nullptr ? KVAPI_E_NOT_ATTACHED : m_Impl->call

// KV_INP expands to the whole return statement, so nothing can follow it in a method. These calls
// take no use count themselves, so the channel must stay attached until they return.
KVAPI_RESULT KvInpChannelInt::ReadRegister(int offset, uint32_t& value)
{
    KV_INP(ReadRegister(offset, &value));
}

KVAPI_RESULT KvInpChannelInt::ReadRegisterField(int offset, uint32_t mask, int shift,
                                                uint32_t& value)
{
    KV_INP(ReadRegisterField(offset, mask, shift, &value));
}

KVAPI_RESULT KvInpChannelInt::WriteRegister(int offset, uint32_t value)
{
    KV_INP(WriteRegister(offset, value));
}

KVAPI_RESULT KvInpChannelInt::WriteRegisterField(int offset, uint32_t mask, int shift,
                                                 uint32_t value)
{
    KV_INP(WriteRegisterField(offset, mask, shift, value));
}

KVAPI_RESULT KvInpChannelInt::SetLoopBackMode(int on)
{
    KV_INP(SetLoopBackMode(on));
}

KVAPI_RESULT KvInpChannelInt::WriteLoopBackData(const uint8_t* data, int length)
{
    KV_INP(WriteLoopBackData(data, length));
}

#undef KV_INP

// --- output -----------------------------------------------------------------------------

#define KV_OUTP(call) return m_Impl == nullptr ? KVAPI_E_NOT_ATTACHED : m_Impl->call

// KV_OUTP works like the input macro: a null implementation gives KVAPI_E_NOT_ATTACHED, otherwise
// the implementation's own result is returned.
KVAPI_RESULT KvOutpChannelInt::ReadLoopBackData(uint8_t* buffer, int length)
{
    KV_OUTP(ReadLoopBackData(buffer, length));
}

KVAPI_RESULT KvOutpChannelInt::SetTxJitter(int maxMs, int exponent)
{
    KV_OUTP(SetTxJitter(maxMs, exponent));
}

KVAPI_RESULT KvOutpChannelInt::SetLoopBackMode(int on)
{
    KV_OUTP(SetLoopBackMode(on));
}

KVAPI_RESULT KvOutpChannelInt::SetTxPacketDrop(int media, int rowFec, int columnFec)
{
    KV_OUTP(SetTxPacketDrop(media, rowFec, columnFec));
}

KVAPI_RESULT KvOutpChannelInt::SetTxControlNoFlush(int state)
{
    KV_OUTP(SetTxControlNoFlush(state));
}

KVAPI_RESULT KvOutpChannelInt::IqModQuery(int a, int b, int c)
{
    KV_OUTP(IqModQuery(a, b, c));
}

KVAPI_RESULT KvOutpChannelInt::IqModSetData(const uint8_t* data, int value)
{
    KV_OUTP(IqModSetData(data, value));
}

KVAPI_RESULT KvOutpChannelInt::GetHwInfo(int selector, int& value)
{
    // The public methods take references where the implementation takes pointers, so the address
    // passed on is not null.
    KV_OUTP(GetHwInfo(selector, &value));
}

KVAPI_RESULT KvOutpChannelInt::SetAttenuators2(int first, int second)
{
    KV_OUTP(SetAttenuators2(first, second));
}

KVAPI_RESULT KvOutpChannelInt::SetAttenuators(int count, const int* values)
{
    KV_OUTP(SetAttenuators(count, values));
}

KVAPI_RESULT KvOutpChannelInt::SetIqCorrection(bool enable, int a, int b, int c, int d)
{
    KV_OUTP(SetIqCorrection(enable, a, b, c, d));
}

KVAPI_RESULT KvOutpChannelInt::SetRfControlInt(int64_t hz, int mode)
{
    KV_OUTP(SetRfControlInt(hz, mode));
}

KVAPI_RESULT KvOutpChannelInt::IqModExchange(int a, int b, int c)
{
    KV_OUTP(IqModExchange(a, b, c));
}

KVAPI_RESULT KvOutpChannelInt::SetHwSelect(bool flag, int value)
{
    KV_OUTP(SetHwSelect(flag, value));
}

KVAPI_RESULT KvOutpChannelInt::ReadRegister(int offset, uint32_t& value)
{
    KV_OUTP(ReadRegister(offset, &value));
}

KVAPI_RESULT KvOutpChannelInt::ReadRegisterField(int offset, uint32_t mask, int shift,
                                                 uint32_t& value)
{
    KV_OUTP(ReadRegisterField(offset, mask, shift, &value));
}

KVAPI_RESULT KvOutpChannelInt::WriteRegister(int offset, uint32_t value)
{
    KV_OUTP(WriteRegister(offset, value));
}

KVAPI_RESULT KvOutpChannelInt::WriteRegisterField(int offset, uint32_t mask, int shift,
                                                  uint32_t value)
{
    KV_OUTP(WriteRegisterField(offset, mask, shift, value));
}

#undef KV_OUTP

// Splits the data into pieces that fit the FIFO and checks the cancel byte before each one. The
// channel lock is held for the whole transfer, sleeps included, so pieces from another locked
// writer cannot land in between. After a cancel or an error the pieces already written stay in the
// FIFO, and the result does not say how many bytes those were.
KVAPI_RESULT KvOutpChannelInt::WriteCancellable(const uint8_t* data, int length,
                                                const volatile uint8_t* cancel)
{
    if (m_Impl == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    // With nothing to watch, the ordinary write does the job.
    if (cancel == nullptr)
        return Write(data, length, 0);
    OutpChannel& c = *m_Impl;
    int control = 0;
    // The result is kept rather than returned at once: an idle channel is reported first, then bad
    // arguments, and a failed query after those.
    const KVAPI_RESULT controlResult = c.GetTxControl(&control);
    if (!KvapiFailed(controlResult) && control == kIdle)
        return KVAPI_E_IDLE;
    if (length < 0)
        return KVAPI_E_INVALID_SIZE;
    // Both the address and the length must be multiples of 4 here; a length of 10 gives
    // KVAPI_E_INVALID_BUF.
    if (c.AlignedWrites() && (reinterpret_cast<uintptr_t>(data) % 4 != 0 || length % 4 != 0))
        return KVAPI_E_INVALID_BUF;
    if (KvapiFailed(controlResult))
        return controlResult;
    int fifo = 0;
    if (const KVAPI_RESULT r = GetFifoSize(fifo); KvapiFailed(r))
        return r;
    if (fifo <= 0)
        return KVAPI_E_INVALID_SIZE;
    // No piece can be larger than the FIFO, or the wait for room would not end. With a FIFO of
    // 1000 bytes, 2500 bytes go as 1000, 1000 and 500 if room is found for each.
    int chunk = std::min(length, fifo);
    if (const KVAPI_RESULT r = c.Lock(); KvapiFailed(r))
        return r;
    KVAPI_RESULT r = KVAPI_OK;
    int done = 0;
    while (done < length) {
        int load = 0;
        // The result is examined inside the loop, after the cancel byte, so a cancel wins over a
        // failed load query.
        KVAPI_RESULT lr = c.GetFifoLoad(&load);
        for (;;) {
            // Another thread sets the byte: read it as an atomic.
            if (__atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0) {
                r = KVAPI_E_CANCELLED;
                break;
            }
            if (KvapiFailed(lr)) {
                r = lr;
                break;
            }
            const int room = fifo - load;
            if (room >= chunk)
                break;
            // Waiting for a full FIFO's worth of room would let the FIFO run dry. With a FIFO of
            // 4096 and a load of 200, a piece of 4096 shrinks to 3896 and goes out now.
            if (load <= kNearlyEmpty && room > 0) {
                chunk = room;
                break;
            }
            // The card drains the FIFO at the stream's rate; polling faster gains nothing.
            XpSleep(1);
            lr = c.GetFifoLoad(&load);
        }
        if (KvapiFailed(r))
            break;
        r = c.Write(data + done, uint32_t(chunk), 0);
        if (KvapiFailed(r))
            break;
        done += chunk;
        // The size is worked out afresh, so a piece that was shrunk does not make the following
        // ones smaller.
        chunk = std::min(length - done, fifo);
    }
    c.Unlock();
    return r;
}

// --- network output ---------------------------------------------------------------------

KVAPI_RESULT NwOutpChannelInt::Detach(int flags)
{
    // The option is switched off while the implementation is still there, as the base class's
    // Detach comes next. If switching off fails, m_PortOption stays set and the detach goes on
    // regardless.
    if (m_PortOption && m_Impl != nullptr && !KvapiFailed(m_Impl->SetPortOption(0)))
        m_PortOption = false;
    return KvOutpChannel::Detach(flags);
}

KVAPI_RESULT NwOutpChannelInt::SetPortOption(bool on)
{
    if (m_Impl == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    const KVAPI_RESULT r = m_Impl->SetPortOption(on ? 1 : 0);
    // The member follows the port's state, so it changes after a successful call and tells Detach
    // whether there is something to undo.
    if (!KvapiFailed(r))
        m_PortOption = on;
    return r;
}

KVAPI_RESULT NwOutpChannelInt::WriteRawFrame(const uint8_t* entry, int count)
{
    return m_Impl == nullptr ? KVAPI_E_NOT_ATTACHED : m_Impl->WriteRawFrame(entry, count);
}

KVAPI_RESULT NwOutpChannelInt::SendRawPacket(const uint8_t* frame, int count)
{
    return m_Impl == nullptr ? KVAPI_E_NOT_ATTACHED : m_Impl->SendRawPacket(frame, count);
}

KVAPI_RESULT NwOutpChannelInt::WriteRawData(const uint8_t* data, int length)
{
    // The last argument selects the path: true goes through WriteRawFrame and needs a channel that
    // is not idle, false goes through SendRawPacket without that check.
    return RawData(data, length, true);
}

KVAPI_RESULT NwOutpChannelInt::SendRawData(const uint8_t* data, int length)
{
    return RawData(data, length, false);
}

// Cuts the data into entries of a descriptor plus up to 1400 bytes and sends them one by one. A
// failure stops the loop; entries sent before it stay sent and have already moved the time stamp
// on.
KVAPI_RESULT NwOutpChannelInt::RawData(const uint8_t* data, int length, bool fifo)
{
    using namespace KvWire;
    if (m_Impl == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (fifo) {
        int control = 0;
        if (const KVAPI_RESULT r = GetTxControl(control); KvapiFailed(r))
            return r;
        if (control == kIdle)
            return KVAPI_E_IDLE;
    }
    int rate = 0;
    if (const KVAPI_RESULT r = m_Impl->GetTsRateBps(&rate); KvapiFailed(r))
        return r;
    // An empty request succeeds even without a rate or a data pointer, but not on a detached or,
    // for the FIFO path, idle channel.
    if (length <= 0)
        return KVAPI_OK;
    // Without a rate there is no spacing to give the entries.
    if (rate <= 0)
        return KVAPI_E_NO_TSRATE;
    if (data == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The time between entries follows from the stream rate. At 10,000,000 bps the step is
    // 568,512,000,000 / 10,000,000 = 56,851 ticks, a little over 1 ms; the fraction is dropped.
    const uint32_t step = uint32_t(kRawStepTicks / uint64_t(rate));
    // One buffer serves all entries, sized for the largest.
    std::vector<uint8_t> entry(kIpTxDescSize + kRawChunk);
    KVAPI_RESULT r = KVAPI_OK;
    while (length > 0) {
        const int n = std::min(length, kRawChunk);
        // Just the descriptor needs clearing: the payload is overwritten, and bytes past a short
        // last piece are not sent.
        std::fill(entry.begin(), entry.begin() + long(kIpTxDescSize), 0);
        std::memcpy(entry.data(), &kIpTxDescMagic, 4);
        entry[kIpTxDescVersion] = kIpTxDescVersionValue;
        entry[kIpTxDescChecksum] = kIpTxChecksumHost;
        std::memcpy(entry.data() + kIpTxDescTime, &m_TxTime, 4);
        // The descriptor's length covers the payload alone, while total below also counts the
        // descriptor.
        const uint16_t bytes = uint16_t(n & kIpTxDescLengthMask);
        std::memcpy(entry.data() + kIpTxDescLength, &bytes, 2);
        std::memcpy(entry.data() + kIpTxDescSize, data, size_t(n));
        const int total = int(kIpTxDescSize) + n;
        r = fifo ? m_Impl->WriteRawFrame(entry.data(), total)
                 : m_Impl->SendRawPacket(entry.data(), total);
        if (KvapiFailed(r))
            break;
        // The time lives in a member, so the next call carries on where this one ended. An entry
        // that failed does not advance it.
        m_TxTime += step;
        data += n;
        length -= n;
    }
    return r;
}

// --- frame sections ---------------------------------------------------------------------

KVAPI_RESULT KvFrameBufTrParsSect::Init(int64_t frame, uint8_t* buffer, int size, int format3,
                                        int format1, int format2, int a, int b, int c)
{
    // The buffer is kept as a pointer and must outlive the transfer. format3 comes first in the
    // parameter list but goes into the last slot of m_Format.
    m_Frame = frame;
    m_Buffer = buffer;
    m_BufSize = size;
    m_Format[0] = format1;
    m_Format[1] = format2;
    m_Format[2] = format3;
    m_Extra[0] = a;
    m_Extra[1] = b;
    m_Extra[2] = c;
    return KVAPI_OK;
}

} // namespace Kvapi
