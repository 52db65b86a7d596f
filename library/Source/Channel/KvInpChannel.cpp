/*
 * Receives streams from an input port, through one interface for classic and new-generation
 * devices. Attach picks and attaches the implementation, wrapping a classic one in an adapter.
 * Calls then mostly go through Forward, which counts them on a guard, checks for exclusive access
 * where needed and may take the channel mutex. Read and ReadFrame share WaitAndRead, which
 * releases the mutex while it waits for data. Detach raises a flag that ends such waits, lets the
 * calls in use drain from the guard and then drops the implementation.
 */
#include "KvChannelCodes.h"
#include "KvInpChannel.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "Bb2/KvBb2Device.h"
#include "Channel/Base/ChannelClassChoice.h"
#include "Channel/Base/ClassicInpAdapter.h"
#include "Channel/Base/PublicChannelChecks.h"
#include "Channel/Sdr/SdrRxChannelCreate.h"
#include "Device/Core/Device.h"
#include "IoConfigRecord.h"
#include "KvDevice.h"
#include "KvStatistic.h"
#include "Xp/Threads/IXpMutex.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "Xp/Base/XpRefCount.h"

namespace Kvapi {

namespace {

// Largest chunk of a compressed SDI frame read at once, in words.
constexpr int kCompressedChunkWords = 675000;
// Pause between two looks at the FIFO load. A timeout can be overrun by about this much.
constexpr unsigned kPollMs = 10;

// SetRxMode and ReadFrameLocked test these bits of the receive mode; the second comes on top of
// the first.
constexpr int kSdiMode = 0x1000;
constexpr int kCompressedSdi = 0x2000;

bool Aligned(const void* p)
{
    // The two lowest address bits must be 0: 0x1004 passes, 0x1002 does not.
    return (reinterpret_cast<uintptr_t>(p) & 3) == 0;
}

// Milliseconds since start, wrap-safe.
uint32_t Elapsed(uint32_t start)
{
    // Unsigned subtraction handles the counter's wrap: a start of 0xFFFFFFF0 and a current count
    // of 0x10 give 0x20, which is 32 ms.
    return XpGetTickCount() - start;
}

} // namespace

KvInpChannel::KvInpChannel()
{
    // The constructor cannot return an error, so a mutex that could not be made stays null, and
    // the methods that need it return KVAPI_E_OUT_OF_MEM.
    m_Lock = Xp::Instance().CreateMutex();
    if (m_Lock != nullptr)
        m_Lock->Create();
}

KvInpChannel::~KvInpChannel()
{
    // A timed-out detach leaves calls in flight: wait for them, in bounded steps, before
    // the guard and the implementation go.
    while (Detach(1) == KVAPI_E_TIMEOUT) {
    }
    // The mutex goes after the loop above, because calls still in flight may hold it or wait for
    // it.
    if (m_Lock != nullptr) {
        m_Lock->Close();
        m_Lock.reset();
    }
}

void KvInpChannel::Attached(KvDevice* device, int port)
{
    // Shared last step of both attach paths. The detach flag is cleared before the guard is
    // opened, so the first call let in does not see the flag of an earlier detach and cancel
    // itself.
    m_Function = PortFunction(*device, port);
    m_Detaching = false;
    XpTakeRefCount(&m_Guard);
}

// Checks the device and port, then takes the new-generation or the classic path. With probeOnly
// the port is examined and the object stays unattached. Members are set once the implementation
// has attached, so a failure leaves the channel ready for another try.
KVAPI_RESULT KvInpChannel::Attach(KvDevice* device, int port, bool exclusive, bool probeOnly)
{
    if (m_Impl)
        return KVAPI_E_ATTACHED;
    if (device == nullptr || !device->IsAttached())
        return KVAPI_E_DEVICE;
    Device* classic = device->GetDevice();
    KvBb2Device* bb2 = device->GetBb2Device();
    if (bb2 == nullptr && classic == nullptr)
        return KVAPI_E_DEVICE;
    // The firmware check belongs to the classic device, and the pointer may be null when the
    // device is a new-generation one.
    if (bb2 == nullptr)
        if (const KVAPI_RESULT r = classic->CheckFirmwareStatus(); KvapiFailed(r))
            return r;
    const int ports = bb2 != nullptr ? bb2->NumPorts() : classic->PortCount();
    if (port < 1 || port > ports)
        return KVAPI_E_NO_SUCH_PORT;
    // The classic calls below count ports from 0; the new-generation call takes the public number,
    // which starts at 1.
    const int index = port - 1;

    if (bb2 != nullptr) {
        std::unique_ptr<IInpChannel2> impl;
        const KVAPI_RESULT r = CreateSdrRxChannel(bb2, port, exclusive, probeOnly, &impl);
        // Here a warning also ends the attach, as the test is for exactly KVAPI_OK; the classic
        // path goes on after a warning and returns it.
        if (r != KVAPI_OK || probeOnly)
            return r;
        m_Impl = std::move(impl);
        m_Impl->SetDetachFlag(&m_Detaching);
        m_NewGeneration = true;
        m_Port = port;
        Attached(device, port);
        return KVAPI_OK;
    }

    const KvCaps caps = classic->GetPortCaps(index);
    const bool ip = caps.Has(CAP_IP);
    // Stands before the probe, so probing an IP port without asking for exclusive access fails
    // too.
    if (!exclusive && ip)
        return KVAPI_E_EXCL_MANDATORY;
    // An IP port qualifies without CAP_INPUT.
    if (!caps.Has(CAP_INPUT) && !ip)
        return KVAPI_E_NO_KV_INPUT;
    if (probeOnly)
        return ProbeClassicPort(*classic, index, caps, IOCONFIG_INPUT, KVAPI_E_NO_KV_INPUT);

    // The class depends on the port's capabilities, the presence of a core proxy and the device
    // category.
    const InpChannelClass kind =
        ChooseInpChannelClass(caps, classic->HasCoreProxy(), classic->Category());
    if (kind == InpChannelClass::None)
        return KVAPI_E_NOT_SUPPORTED;
    std::unique_ptr<InpChannel> impl = CreateInpChannel(kind, classic, index);
    if (!impl)
        return KVAPI_E_NOT_SUPPORTED;  // a demodulator port the device cannot serve
    // The implementation keeps the address of the flag, so it has to be in place before the
    // attach, and this object must outlive the implementation.
    impl->SetDetachFlag(&m_Detaching);
    const KVAPI_RESULT r = impl->Attach(classic, exclusive);
    if (KvapiFailed(r))
        return r;
    // The port number is read before the implementation is moved into the adapter, after which
    // impl is empty.
    m_Port = impl->Port() + 1;
    m_Impl = std::make_unique<ClassicInpAdapter>(std::move(impl));
    m_NewGeneration = false;
    Attached(device, port);
    return r;
}

// Ends the attachment once calls in use have left. If the guard does not drain, its result is
// returned and the implementation stays, with m_Detaching still set, so waiting reads give up and
// Detach can be called again.
KVAPI_RESULT KvInpChannel::Detach(int mode)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    // Set before the guard is drained: a Read without a timeout would otherwise keep its use count
    // and block the detach.
    m_Detaching = true;
    if (const KVAPI_RESULT r = XpDetachRefCount(&m_Guard); r != KVAPI_OK)
        return r;
    // A channel without exclusive access must not disturb the port for its owner, so it skips
    // these steps. They call m_Impl directly, as the guard has already been detached.
    if (m_Impl->IsExclusive()) {
        // Bit 0 of mode asks for a reset, so the destructor's Detach(1) includes one.
        if (mode & 1)
            m_Impl->Reset(0);
        m_Impl->LedControl(5);
        m_Impl->SetRxControl(KVAPI_RXCTRL_IDLE);
    }
    m_Impl.reset();
    m_NewGeneration = false;
    return KVAPI_OK;
}

bool KvInpChannel::IsExclusive()
{
    // Without an implementation the answer is false, so exclusive calls on a detached channel are
    // refused.
    return m_Impl ? m_Impl->IsExclusive() : false;
}

KvCaps KvInpChannel::GetCaps()
{
    return m_Impl ? m_Impl->GetCaps() : KvCaps();
}

KVAPI_RESULT KvInpChannel::GetDescriptor(HwFunctionDescriptor& descriptor)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    // The descriptor was stored at attach time, so the device is not asked again.
    descriptor = m_Function;
    return KVAPI_OK;
}

// Takes a use count that keeps the implementation in place, then checks that the device is still
// there. A successful call must be paired with LeaveUse; after a failure there is nothing to give
// back.
KVAPI_RESULT KvInpChannel::EnterUse()
{
    if (const KVAPI_RESULT r = XpAddRef(&m_Guard); r != KVAPI_OK)
        return r;
    // m_Impl may be used without a null check here, because the guard admits calls between
    // Attached and Detach.
    const KVAPI_RESULT r = m_Impl->CheckNotRemoved();
    if (r != KVAPI_OK) {
        // The count is returned before the error, or a later Detach would wait for a call that has
        // ended.
        XpRelease(&m_Guard);
        return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvInpChannel::LeaveUse()
{
    return XpRelease(&m_Guard);
}

KVAPI_RESULT KvInpChannel::Lock()
{
    // The same mutex that Forward and the reads take, so a caller holding it from another thread
    // keeps them out.
    return m_Lock == nullptr ? KVAPI_E_OUT_OF_MEM : m_Lock->Lock();
}

KVAPI_RESULT KvInpChannel::Unlock()
{
    return m_Lock == nullptr ? KVAPI_E_OUT_OF_MEM : m_Lock->Unlock();
}

// Common frame for calls to the implementation: take a use count, check for exclusive access if
// asked, take the mutex if asked, run the call and undo it in reverse. A refusal on the way skips
// the call but still reaches LeaveUse.
template <class F>
KVAPI_RESULT KvInpChannel::Forward(bool exclusive, bool locked, F&& call)
{
    if (const KVAPI_RESULT r = EnterUse(); r != KVAPI_OK)
        return r;
    KVAPI_RESULT r;
    // Tested after EnterUse, so a detached channel reports the guard's error rather than a lack of
    // exclusive access.
    if (exclusive && !IsExclusive()) {
        r = KVAPI_E_EXCL_ACCESS_REQD;
    } else if (!locked) {
        r = call();
    } else if (m_Lock == nullptr) {
        r = KVAPI_E_OUT_OF_MEM;
    } else if (r = m_Lock->Lock(); r == KVAPI_OK) {
        r = call();
        m_Lock->Unlock();
    }
    LeaveUse();
    return r;
}

// For status queries that a non-exclusive channel may make too. Such a channel refreshes the I/O
// configuration first, and if that fails the query is not made.
template <class F>
KVAPI_RESULT KvInpChannel::ForwardStatus(F&& call)
{
    return Forward(false, false, [&] {
        if (!m_Impl->IsExclusive())
            if (const KVAPI_RESULT r = m_Impl->RefreshIoConfig(); KvapiFailed(r))
                return r;
        return call();
    });
}

// Takes the use count and then the mutex, for the reads, which need exclusive access. On failure
// both have been given back, so the caller just returns the error.
KVAPI_RESULT KvInpChannel::EnterLocked()
{
    if (const KVAPI_RESULT r = EnterUse(); r != KVAPI_OK)
        return r;
    KVAPI_RESULT r = KVAPI_OK;
    if (!IsExclusive())
        r = KVAPI_E_EXCL_ACCESS_REQD;
    else if (m_Lock == nullptr)
        r = KVAPI_E_OUT_OF_MEM;
    else
        r = m_Lock->Lock();
    if (r != KVAPI_OK)
        LeaveUse();
    return r;
}

void KvInpChannel::LeaveLocked()
{
    // Reverse order of EnterLocked. This needs the mutex to be held, which is why the reads, whose
    // wait may end without it, do the two steps themselves.
    m_Lock->Unlock();
    LeaveUse();
}

// Waits until count bytes can be had and reads them. The caller holds the mutex on entry, and
// locked tells it on return whether that is still so. A timeout of 0 skips the wait and reads at
// once, and -1 waits without limit.
KVAPI_RESULT KvInpChannel::WaitAndRead(uint8_t* buffer, int count, int timeout, bool& locked)
{
    const KVAPI_RESULT checked = m_Impl->CheckReadSize(buffer, count);
    if (KvapiFailed(checked))
        return checked;
    if (timeout != 0) {
        int fifo = 0;
        // This goes through Forward a second time, which is fine as the use count nests and no
        // mutex is taken there.
        if (const KVAPI_RESULT r = GetMaxFifoSize(fifo); KvapiFailed(r))
            return r;
        // More than the FIFO can be set to hold is refused up front instead of waiting for it.
        if (fifo < count)
            return KVAPI_E_INVALID_SIZE;
        const uint32_t start = XpGetTickCount();
        int load = 0;
        auto readLoad = [&] { return m_Impl->GetFifoLoad(&load); };
        if (const KVAPI_RESULT r = readLoad(); KvapiFailed(r))
            return r;
        int done = 0;
        // A read that ends unfinished puts what it took back in front of the FIFO.
        auto unfinished = [&](KVAPI_RESULT r) {
            if (done > 0)
                m_Impl->GiveBack(buffer, done);
            return r;
        };
        for (;;) {
            // Looked at in each round, so a detach ends the wait after at most about one pause.
            if (m_Detaching)
                return unfinished(KVAPI_E_CANCELLED);
            // Bytes taken earlier count towards the goal: with count 1000 and 600 already read, a
            // load of 400 is enough.
            if (load >= count - done)
                break;
            // A FIFO that holds less than the count is full before the load reaches it: what
            // it holds is taken now, which makes room for the rest.
            if (load > 0 && m_Impl->FifoFull()) {
                // The load is below what is still missing, as the test above did not end the loop,
                // so this read cannot run past the buffer.
                if (const KVAPI_RESULT r = m_Impl->Read(buffer + done, load); KvapiFailed(r))
                    return unfinished(r);
                done += load;
                if (const KVAPI_RESULT r = readLoad(); KvapiFailed(r))
                    return unfinished(r);
                continue;
            }
            // The mutex is free during the pause, so calls such as ClearFifo or SetRxControl can
            // get in. The load may be different afterwards and is read again below.
            m_Lock->Unlock();
            locked = false;
            XpSleep(kPollMs);
            // If the mutex cannot be taken back, locked stays false and the caller does not unlock
            // it.
            if (const KVAPI_RESULT r = m_Lock->Lock(); r != KVAPI_OK)
                return unfinished(r);
            locked = true;
            // With a timeout of 25 ms and pauses of 10 ms the checks fall near 10, 20 and 30 ms,
            // and the third one ends the wait.
            if (timeout != -1 && Elapsed(start) > unsigned(timeout))
                return unfinished(KVAPI_E_TIMEOUT);
            if (const KVAPI_RESULT r = readLoad(); KvapiFailed(r))
                return unfinished(r);
        }
        // Part of the data is in the buffer already, so the rest goes behind it. If this last read
        // fails, the earlier part is given back as well.
        if (done > 0) {
            const KVAPI_RESULT r = m_Impl->Read(buffer + done, count - done);
            return KvapiFailed(r) ? unfinished(r) : r;
        }
    }
    return m_Impl->Read(buffer, count);
}

KVAPI_RESULT KvInpChannel::Read(uint8_t* buffer, int count, int timeout)
{
    // An empty read succeeds without looking at the buffer, the timeout or the attachment.
    if (count == 0)
        return KVAPI_OK;
    if (timeout < -1)
        return KVAPI_E_INVALID_TIMEOUT;
    if (const KVAPI_RESULT r = EnterLocked(); r != KVAPI_OK)
        return r;
    // Starts as true because EnterLocked has just taken the mutex.
    bool locked = true;
    const KVAPI_RESULT r = WaitAndRead(buffer, count, timeout, locked);
    if (locked)
        m_Lock->Unlock();
    LeaveUse();
    return r;
}

// Checks the arguments and runs the frame read under the mutex. On entry size is the buffer's room
// in bytes, on return the bytes of the frame. Unlike Read it refuses a timeout of 0: the value
// must be -1 or at least 1.
KVAPI_RESULT KvInpChannel::ReadFrame(uint32_t* buffer, int* size, int timeout)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (*size == 0)
        return KVAPI_E_BUF_TOO_SMALL;
    if (timeout < 1 && timeout != -1)
        return KVAPI_E_INVALID_TIMEOUT;
    // Frames are handled in 32-bit words, so the size must be a multiple of 4 and the buffer
    // aligned to 4.
    if (*size < 0 || *size % 4 != 0)
        return KVAPI_E_INVALID_SIZE;
    if (buffer == nullptr || !Aligned(buffer))
        return KVAPI_E_INVALID_BUF;
    if (const KVAPI_RESULT r = EnterLocked(); r != KVAPI_OK)
        return r;
    bool locked = true;
    const KVAPI_RESULT r = ReadFrameLocked(buffer, size, timeout, locked);
    if (locked)
        m_Lock->Unlock();
    LeaveUse();
    return r;
}

// Reads one SDI frame. An uncompressed frame has a known size and is read whole, while a
// compressed one grows piece by piece until CheckSdiFrame finds its end. The timeout covers the
// whole call, not a single piece.
KVAPI_RESULT KvInpChannel::ReadFrameLocked(uint32_t* buffer, int* size, int timeout,
                                           bool& locked)
{
    const uint32_t start = XpGetTickCount();
    // Work goes on in words: 4096 bytes are 1024 words. The caller's size is set to 0 right after,
    // so an error reports an empty frame.
    const int capacity = *size / 4;
    *size = 0;
    int mode = 0;
    KVAPI_RESULT r = m_Impl->GetRxMode(&mode);
    if (KvapiFailed(r))
        return r;
    if ((mode & kSdiMode) == 0)
        return KVAPI_E_NOT_SDI_MODE;
    const bool compressed = (mode & kCompressedSdi) != 0;
    // Goes in as the room in the buffer. It comes back as the frame size, or for a compressed
    // stream as the words already placed in the buffer, and done may be set at once.
    int words = capacity;
    bool done = false;
    r = m_Impl->GetSdiFrameSize(buffer, &words, &done);
    if (KvapiFailed(r))
        return r;
    const int frameWords = words;
    int wordsRead = compressed ? words : 0;
    const bool limited = timeout != -1;
    while (!done) {
        int chunkStart = 0;
        // An uncompressed frame is read from the start of the buffer in each round, so an attempt
        // that the check did not accept is overwritten.
        int chunk = frameWords;
        if (compressed) {
            chunkStart = wordsRead;
            // Limited by the room left: with a capacity of 1,000,000 words and 400,000 read, the
            // chunk is 600,000 at most.
            chunk = std::min(capacity - wordsRead, kCompressedChunkWords);
            if (chunk <= 0)
                return limited && Elapsed(start) > unsigned(timeout) ? KVAPI_E_TIMEOUT
                                                                      : KVAPI_E_BUF_TOO_SMALL;
            // A compressed frame ends where the next one starts, so a paused stream may
            // never fill a whole chunk: take what the FIFO holds (at least a word).
            int load = 0;
            r = m_Impl->GetFifoLoad(&load);
            if (KvapiFailed(r))
                return r;
            // A load of 1000 bytes gives 250 words. With fewer than 4 bytes the chunk is one word,
            // so the read waits for data instead of asking for nothing.
            chunk = std::min(chunk, std::max(load / 4, 1));
        }
        int remaining = -1;
        if (limited) {
            // Each read gets what is left of the total: 30 ms into a timeout of 100 ms that is 70.
            // The signed 64-bit difference can go below 0 without wrapping.
            const int64_t left = int64_t(timeout) - int64_t(Elapsed(start));
            if (left < 0)
                return KVAPI_E_TIMEOUT;
            remaining = int(left);
        }
        r = WaitAndRead(reinterpret_cast<uint8_t*>(buffer + chunkStart), chunk * 4, remaining,
                        locked);
        if (KvapiFailed(r))
            return r;
        // Goes in as the words now in the buffer and comes back as the words to keep, where the
        // next compressed piece is added.
        int count = chunkStart + chunk;
        r = m_Impl->CheckSdiFrame(buffer, chunkStart, &count, &done);
        if (KvapiFailed(r))
            return r;
        wordsRead = count;
        // A frame completed by the last read is returned even if the time has run out meanwhile.
        if (!done && limited && Elapsed(start) > unsigned(timeout))
            return KVAPI_E_TIMEOUT;
    }
    *size = wordsRead * 4;
    return r;
}

KVAPI_RESULT KvInpChannel::ClearFifo()
{
    // The first flag asks for exclusive access, the second for the mutex. With the mutex the FIFO
    // cannot be cleared in the middle of a read, except while the read pauses.
    return Forward(true, true, [&] { return m_Impl->ClearFifo(); });
}

KVAPI_RESULT KvInpChannel::ClearFlags(int flags)
{
    return Forward(true, false, [&] { return m_Impl->ClearFlags(flags); });
}

KVAPI_RESULT KvInpChannel::DetectIoStd(int& standard, int& subValue)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    const KvCaps caps = GetCaps();
    // One of these capabilities is enough; the check spares ports of other kinds a call that does
    // not apply to them.
    const int accepted[] = {CAP_ASI, CAP_SDI, CAP_HDSDI, CAP_3GSDI, CAP_SPI, CAP_SPISDI};
    if (std::none_of(std::begin(accepted), std::end(accepted), [&](int c) { return caps.Has(c); }))
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(true, false, [&] { return m_Impl->DetectIoStd(&standard, &subValue); });
}

KVAPI_RESULT KvInpChannel::GetFifoLoad(int& bytes)
{
    return Forward(true, false, [&] { return m_Impl->GetFifoLoad(&bytes); });
}

KVAPI_RESULT KvInpChannel::GetFlags(int& flags, int& latched)
{
    return Forward(true, false, [&] { return m_Impl->GetFlags(&flags, &latched); });
}

KVAPI_RESULT KvInpChannel::GetMaxFifoSize(int& bytes)
{
    // Must stay without the mutex, because WaitAndRead calls it while holding it. Exclusive access
    // is not needed to ask for the size.
    return Forward(false, false, [&] { return m_Impl->GetMaxFifoSize(&bytes); });
}

KVAPI_RESULT KvInpChannel::GetReceiveByteCount(int64_t& count)
{
    return Forward(true, false, [&] { return m_Impl->GetReceiveByteCount(&count); });
}

KVAPI_RESULT KvInpChannel::GetRxControl(int& state)
{
    // Open to non-exclusive channels, which refresh the I/O configuration before they ask.
    return ForwardStatus([&] { return m_Impl->GetRxControl(&state); });
}

KVAPI_RESULT KvInpChannel::GetRxMode(int& mode)
{
    return Forward(true, false, [&] { return m_Impl->GetRxMode(&mode); });
}

KVAPI_RESULT KvInpChannel::GetStatus(int& packetSize, int& invalid, int& clockDetect,
                                     int& asiLock, int& rateOk, int& asiInversion)
{
    return ForwardStatus([&] {
        return m_Impl->GetStatus(&packetSize, &invalid, &clockDetect, &asiLock, &rateOk, &asiInversion);
    });
}

KVAPI_RESULT KvInpChannel::GetTsRateBps(int& bps)
{
    return ForwardStatus([&] { return m_Impl->GetTsRateBps(&bps); });
}

KVAPI_RESULT KvInpChannel::GetIoConfig(int group, int& value)
{
    int subValue;
    int64_t par0, par1;
    // The shorter forms end up in the five-argument one and drop the outputs the caller did not
    // ask for.
    return GetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT KvInpChannel::GetIoConfig(int group, int& value, int& subValue)
{
    int64_t par0, par1;
    return GetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT KvInpChannel::GetIoConfig(int group, int& value, int& subValue, int64_t& par0)
{
    int64_t par1;
    return GetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT KvInpChannel::GetIoConfig(int group, int& value, int& subValue, int64_t& par0,
                                       int64_t& par1)
{
    // The outputs are set to -1 before the checks, so they hold defined values whatever the call
    // returns.
    value = subValue = -1;
    par0 = par1 = -1;
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r = CheckIoGroupForPort(GetCaps(), group); r != KVAPI_OK)
        return r;
    return Forward(true, false, [&] {
        // The port tells which entry is wanted, and the -1 values are placeholders for the answer.
        IoConfigRecord record{m_Port, group, -1, -1, -1, -1};
        const KVAPI_RESULT r =
            m_Impl->GetIoConfig(&record, 1);
        if (KvapiFailed(r))
            return r;
        // An input channel does not report an output direction: the caller gets an error and the
        // outputs stay at -1.
        if (group == IOCONFIG_IODIR && record.m_Value == IOCONFIG_OUTPUT)
            return KVAPI_E_NOT_SUPPORTED;
        value = record.m_Value;
        subValue = record.m_SubValue;
        par0 = record.m_ParXtra0;
        par1 = record.m_ParXtra1;
        return r;
    });
}

KVAPI_RESULT KvInpChannel::SetIoConfig(int group, int value, int subValue, int64_t par0,
                                       int64_t par1)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    // The group and value are checked against the port's capabilities before exclusive access is,
    // so an unsuitable setting is reported first.
    if (const KVAPI_RESULT r = CheckIoValueForPort(GetCaps(), false, group, value, subValue);
        r != KVAPI_OK)
        return r;
    if (group == IOCONFIG_IODIR) {
        // An input channel cannot turn its own port into an output.
        if (value == IOCONFIG_OUTPUT)
            return KVAPI_E_INVALID_ARG;
        if (value == IOCONFIG_INPUT && subValue == IOCONFIG_SHAREDANT) {
            // A shared antenna input names its source port in par0, counted from 1: on a device
            // with 4 ports, 1 to 4 are accepted and 0 and 5 are not.
            const int ports = m_Impl->GetPortCount();
            if (par0 < 1 || par0 > ports)
                return KVAPI_E_INVALID_ARG;
        }
    }
    return Forward(true, true, [&] {
        // The implementation takes a list of records, so a single setting travels as a list of
        // one.
        const std::vector<IoConfigRecord> records{{m_Port, group, value, subValue, par0, par1}};
        return m_Impl->SetIoConfig(records);
    });
}

KVAPI_RESULT KvInpChannel::LedControl(int state)
{
    if (!ValidLedState(state))
        return KVAPI_E_INVALID_MODE;
    return Forward(true, false, [&] { return m_Impl->LedControl(state); });
}

KVAPI_RESULT KvInpChannel::PolarityControl(int polarity)
{
    // The value 1 is refused as well as those outside 0 to 3. The test needs no attached channel.
    if (polarity != 0 && polarity != 2 && polarity != 3)
        return KVAPI_E_INVALID_MODE;
    return Forward(true, false, [&] { return m_Impl->PolarityControl(polarity); });
}

KVAPI_RESULT KvInpChannel::QueryRxValue(int which, int& value)
{
    return Forward(true, false, [&] { return m_Impl->QueryRxValue(which, &value); });
}

KVAPI_RESULT KvInpChannel::QueryPortState(int& state, int& value)
{
    return Forward(true, false, [&] { return m_Impl->QueryPortState(&state, &value); });
}

KVAPI_RESULT KvInpChannel::Reset(int mode)
{
    // The mutex keeps a reset from running while another thread is inside a FIFO read.
    return Forward(true, true, [&] { return m_Impl->Reset(mode); });
}

KVAPI_RESULT KvInpChannel::SetAdcSampleRate(int rate)
{
    // Known from the attach, so a new-generation channel is refused before the use count is taken.
    if (IsNewGeneration())
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(true, false, [&] { return m_Impl->SetAdcSampleRate(rate); });
}

KVAPI_RESULT KvInpChannel::SetAntPower(int on)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    // The capability is tested before the argument, so a port without antenna power gives
    // KVAPI_E_NOT_SUPPORTED even for a bad value.
    if (!GetCaps().Has(CAP_ANTPWR))
        return KVAPI_E_NOT_SUPPORTED;
    if (on < 0 || on > 1)
        return KVAPI_E_INVALID_ARG;
    return Forward(true, false, [&] { return m_Impl->SetAntPower(on); });
}

KVAPI_RESULT KvInpChannel::SetFifoSize(int bytes)
{
    return Forward(true, false, [&] { return m_Impl->SetFifoSize(bytes); });
}

KVAPI_RESULT KvInpChannel::SetRxControl(int state)
{
    return Forward(true, true, [&] { return m_Impl->SetRxControl(state); });
}

// Brings the mode into its full form, refuses combinations that are invalid on their own, then
// those the port cannot do. It does the steps of Forward by hand, because the capability checks
// belong between taking the use count and testing for exclusive access.
KVAPI_RESULT KvInpChannel::SetRxMode(int mode)
{
    // SDI with no bits set below it in the mask gets a default: 0x1000 becomes 0x1100. The
    // compressed bit is outside the mask, so 0x3000 becomes 0x3100.
    if ((mode & 0x1F00) == 0x1000)
        mode |= 0x1100;
    // Three bits from bit 24 up. A mode of 0x02000000 gives 2; the value 7 is refused, and format
    // 20 accepts just 0.
    const int stamps = (mode >> 24) & 7;
    // The SDI bit and bit 4 exclude each other. The last test includes the compressed bit, so
    // 0x1200 is refused here while 0x3200 goes on to the capability checks.
    if ((mode & 0x1010) == 0x1010 || stamps == 7 || (stamps != 0 && (mode & 0x1F) == 20) ||
        (mode & 0x3F00) == 0x1200)
        return KVAPI_E_INVALID_MODE;
    if (const KVAPI_RESULT r = EnterUse(); r != KVAPI_OK)
        return r;
    const KvCaps caps = GetCaps();
    const bool core = m_Impl->HasCoreProxy();
    const int format = mode & 0x1F;
    KVAPI_RESULT r = KVAPI_OK;
    // Each line pairs a mode bit or format with the capability it needs. Bit 25 lies inside the
    // stamps field, so stamps of 2, 3 or 6 need CAP_TIMESTAMP64. Bit 15 is also accepted without
    // CAP_MATRIX if there is a core proxy.
    if (((mode & 0x10) && !caps.Has(CAP_TS)) || ((mode & (1 << 25)) && !caps.Has(CAP_TIMESTAMP64)) ||
        ((mode & kCompressedSdi) && !caps.Has(CAP_HUFFMAN)) ||
        ((format == 21 || format == 22) && !caps.Has(CAP_L3MODE)) ||
        (format == 25 && !caps.Has(CAP_TRPMODE)) ||
        ((mode & (1 << 15)) && !core && !caps.Has(CAP_MATRIX)) ||
        ((mode & (1 << 16)) && !caps.Has(CAP_SDI10BNBO)))
        r = KVAPI_E_INVALID_MODE;
    else if (!IsExclusive())
        r = KVAPI_E_EXCL_ACCESS_REQD;
    else if (m_Lock == nullptr)
        r = KVAPI_E_OUT_OF_MEM;
    else if (r = m_Lock->Lock(); r == KVAPI_OK) {
        r = m_Impl->SetRxMode(mode);
        m_Lock->Unlock();
    }
    LeaveUse();
    return r;
}

KVAPI_RESULT KvInpChannel::SetRxOption(int option)
{
    if (option < 0 || option > 1)
        return KVAPI_E_INVALID_MODE;
    if (IsNewGeneration())
        return KVAPI_E_NOT_SUPPORTED;
    // The type and firmware version come from the descriptor stored at attach time.
    const int type = m_Function.m_Device.m_TypeNumber;
    // The three listed types pass with any firmware version; other types pass up to version 1.
    if (type != 995 && type != 619 && type != 653 && m_Function.m_Device.m_FirmwareVersion > 1)
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(true, false, [&] { return m_Impl->SetRxOption(option); });
}

KVAPI_RESULT KvInpChannel::CancelScan()
{
    // Takes no mutex, and the scans take none either, so a cancel from another thread is not held
    // up by a scan that is still running.
    return Forward(true, false, [&] { return m_Impl->CancelScan(); });
}

KVAPI_RESULT KvInpChannel::QueryDemodState(int& state)
{
    // Set first, so a failed query leaves 0 behind.
    state = 0;
    return Forward(false, false, [&] { return m_Impl->QueryDemodState(&state); });
}

KVAPI_RESULT KvInpChannel::GetTunerFrequency(int64_t& hz, int& second)
{
    // The second output has no source in the implementation call and stays 0.
    second = 0;
    return Forward(false, false, [&] { return m_Impl->GetTunerFrequency(&hz); });
}

KVAPI_RESULT KvInpChannel::SetTunerFrequency(int64_t hz, int second)
{
    // Changing the tuning takes the mutex, so it does not fall into a FIFO read; exclusive access
    // is not asked for.
    return Forward(false, true, [&] { return m_Impl->SetTunerFrequencyOfTuner(hz, second); });
}

KVAPI_RESULT KvInpChannel::SetTunerMode(int mode)
{
    if (IsNewGeneration())
        return KVAPI_E_NOT_SUPPORTED;
    // The device type is tested inside the call, so the descriptor is read while the attachment is
    // held and a detached channel reports the guard's error first.
    return Forward(false, false, [&] {
        const int type = m_Function.m_Device.m_TypeNumber;
        // Type 653 qualifies with subtype 1 alone, type 671 with any subtype.
        const bool switchable = (type == 653 && m_Function.m_Device.m_SubType == 1) || type == 671;
        return switchable ? m_Impl->SetTunerMode(mode) : KVAPI_E_NOT_SUPPORTED;
    });
}

KVAPI_RESULT KvInpChannel::SetErrorStatMode(int mode, int second)
{
    return Forward(false, false, [&] { return m_Impl->SetErrorStatModeWithArg(mode, second); });
}

KVAPI_RESULT KvInpChannel::SetSpectralInversion(bool on)
{
    return Forward(false, false, [&] { return m_Impl->SetSpectralInversion(on); });
}

KVAPI_RESULT KvInpChannel::SetStreamOption(bool on)
{
    // The implementation's second argument is fixed at 0.
    return Forward(false, false, [&] { return m_Impl->SetStreamOption(on, 0); });
}

KVAPI_RESULT KvInpChannel::I2cLock(int timeout)
{
    // -1 is the lowest timeout accepted, as in Read, but the error code here is
    // KVAPI_E_INVALID_ARG.
    if (timeout < -1)
        return KVAPI_E_INVALID_ARG;
    if (IsNewGeneration())
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(false, false, [&] { return m_Impl->I2cLock(timeout); });
}

KVAPI_RESULT KvInpChannel::I2cUnlock()
{
    if (IsNewGeneration())
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(false, false, [&] { return m_Impl->I2cUnlock(); });
}

KVAPI_RESULT KvInpChannel::I2cRead(int address, uint8_t* buffer, int length)
{
    // The pointer is tested before the length, so a null buffer is an error even for 0 bytes,
    // while 0 bytes with a valid pointer succeed without an attachment.
    if (buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (length == 0)
        return KVAPI_OK;
    if (IsNewGeneration())
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(false, false, [&] { return m_Impl->I2cRead(address, buffer, length); });
}

KVAPI_RESULT KvInpChannel::I2cWrite(int address, const uint8_t* buffer, int length)
{
    if (buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (length == 0)
        return KVAPI_OK;
    if (IsNewGeneration())
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(false, false, [&] { return m_Impl->I2cWrite(address, buffer, length); });
}

KVAPI_RESULT KvInpChannel::I2cWriteRead(int writeAddress, const uint8_t* write, int writeLength,
                                        int readAddress, uint8_t* read, int readLength)
{
    // Either half may be empty, and its pointer may then be null, unlike in the single transfers.
    if ((writeLength > 0 && write == nullptr) || (readLength > 0 && read == nullptr))
        return KVAPI_E_INVALID_BUF;
    if (IsNewGeneration())
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(false, false, [&] {
        return m_Impl->I2cWriteRead(writeAddress, write, writeLength, readAddress, read,
                                    readLength);
    });
}

namespace {

// The scans' result array: a count of at least 0, somewhere to put the number found and
// room for the count.
KVAPI_RESULT CheckScanArgs(int capacity, const int* found, const KvTransmitter* transmitters)
{
    if (capacity < 0 || found == nullptr)
        return KVAPI_E_INVALID_ARG;
    // A capacity of 0 needs no array, but the place for the number found is required in that case
    // too.
    if (capacity > 0 && transmitters == nullptr)
        return KVAPI_E_INVALID_BUF;
    return KVAPI_OK;
}

} // namespace

KVAPI_RESULT KvInpChannel::FrequencyScan(int capacity, int* found, KvTransmitter* transmitters,
                                         int64_t step, int64_t start, int64_t end)
{
    if (const KVAPI_RESULT r = CheckScanArgs(capacity, found, transmitters); r != KVAPI_OK)
        return r;
    return Forward(false, false, [&] {
        // The arguments keep their order here, with the step in front of the range.
        return m_Impl->FrequencyScan(capacity, found, transmitters, step, start, end);
    });
}

KVAPI_RESULT KvInpChannel::BlindScan(int capacity, int* found, KvTransmitter* transmitters,
                                     int64_t step, int64_t start, int64_t end)
{
    if (const KVAPI_RESULT r = CheckScanArgs(capacity, found, transmitters); r != KVAPI_OK)
        return r;
    // Unlike FrequencyScan this one needs exclusive access.
    return Forward(true, false, [&] {
        // The implementation wants the range first and the step last, so the arguments change
        // places. They are plain 64-bit integers, and the compiler would not notice a mix-up.
        return m_Impl->BlindScan(capacity, found, transmitters, start, end, step);
    });
}

KVAPI_RESULT KvInpChannel::StartBlindScan(void (*done)(void*), void* opaque, void* result,
                                          int64_t start, int64_t end, int64_t step)
{
    // The public order already matches the implementation's here. The callback and its pointers
    // are passed on unchecked.
    return Forward(true, false, [&] {
        return m_Impl->StartBlindScan(done, opaque, result, start, end, step);
    });
}

KVAPI_RESULT KvInpChannel::GetConstellationPoints(int count, KvConstelPoint* points, int stream)
{
    if (points == nullptr)
        return KVAPI_E_INVALID_BUF;
    return Forward(false, false, [&] {
        // The stream comes last in the public call and first in the implementation's; both it and
        // the count are integers, so the order needs care.
        return m_Impl->GetConstellationPoints(stream, count, points);
    });
}

KVAPI_RESULT KvInpChannel::GetDemodControl(int& modType, int& parXtra0, int& parXtra1,
                                           int& parXtra2)
{
    return Forward(false, false, [&] {
        // This form works with a modulation type and three extra numbers; the form that takes a
        // KvDemodPars uses another implementation call.
        return m_Impl->GetModControl(&modType, &parXtra0, &parXtra1, &parXtra2);
    });
}

KVAPI_RESULT KvInpChannel::SetDemodControl(int modType, int parXtra0, int parXtra1, int parXtra2)
{
    // Setters of the demodulator take the mutex while the getters do not, so a query does not wait
    // for a setting to finish.
    return Forward(false, true, [&] {
        return m_Impl->SetModControl(modType, parXtra0, parXtra1, parXtra2);
    });
}

KVAPI_RESULT KvInpChannel::Tune(int64_t hz, int modType, int parXtra0, int parXtra1, int parXtra2)
{
    // Frequency and demodulator settings go down in one call under the mutex, so another locked
    // call cannot come between the two.
    return Forward(false, true, [&] {
        return m_Impl->TuneModControl(hz, modType, parXtra0, parXtra1, parXtra2);
    });
}

KVAPI_RESULT KvInpChannel::GetDemodControl(KvDemodPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    return Forward(false, false, [&] { return m_Impl->GetDemodControl(pars); });
}

KVAPI_RESULT KvInpChannel::SetDemodControl(const KvDemodPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    return Forward(false, true, [&] { return m_Impl->SetDemodControl(pars); });
}

KVAPI_RESULT KvInpChannel::Tune(int64_t hz, const KvDemodPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The record is passed on as a pointer and must stay valid until the call returns.
    return Forward(false, true, [&] { return m_Impl->Tune(hz, pars); });
}

KVAPI_RESULT KvInpChannel::GetPars(int count, KvPar* pars)
{
    return Forward(false, false, [&] { return m_Impl->GetPars(count, pars); });
}

KVAPI_RESULT KvInpChannel::SetPars(int count, const KvPar* pars)
{
    return Forward(false, false, [&] { return m_Impl->SetPars(count, pars); });
}

KVAPI_RESULT KvInpChannel::GetSupportedPars(int* count, KvPar* pars)
{
    // Both pointers are required, so the count cannot be asked for without an array.
    if (count == nullptr || pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    return Forward(false, false, [&] { return m_Impl->GetSupportedPars(count, pars); });
}

KVAPI_RESULT KvInpChannel::GetStatistics(int count, KvStatistic* statistics)
{
    if (statistics == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The result covers the request as a whole; each record also has its own m_Result, which
    // AskStatistic below looks at.
    return Forward(false, false, [&] { return m_Impl->GetStatistics(count, statistics); });
}

KVAPI_RESULT KvInpChannel::GetSupportedStatistics(int* count, KvStatistic* statistics)
{
    if (count == nullptr || statistics == nullptr)
        return KVAPI_E_INVALID_ARG;
    return Forward(false, false, [&] { return m_Impl->GetSupportedStatistics(count, statistics); });
}

KVAPI_RESULT KvInpChannel::RegisterCallback(void* function, void* opaque, int third)
{
    return Forward(false, false, [&] { return m_Impl->RegisterCallback(function, opaque, third); });
}

KVAPI_RESULT KvInpChannel::LnbEnable(bool on, int /*second*/)
{
    // The second argument is accepted but has no effect.
    return Forward(false, false, [&] { return m_Impl->LnbEnable(on); });
}

KVAPI_RESULT KvInpChannel::LnbEnableTone(bool on)
{
    return Forward(false, false, [&] { return m_Impl->LnbEnableTone(on); });
}

KVAPI_RESULT KvInpChannel::LnbGetStatus(LnbStatus* status)
{
    return Forward(false, false, [&] { return m_Impl->LnbGetStatus(status); });
}

KVAPI_RESULT KvInpChannel::LnbSendBurst(int burst)
{
    if (burst > 1)
        return KVAPI_E_INVALID_ARG;
    return Forward(false, false, [&] { return m_Impl->LnbSendBurst(burst); });
}

KVAPI_RESULT KvInpChannel::LnbSendDiseqcMsg(const uint8_t* message, int length)
{
    if (message == nullptr)
        return KVAPI_E_INVALID_BUF;
    return Forward(false, false, [&] { return m_Impl->LnbSendDiseqcMsg(message, length); });
}

KVAPI_RESULT KvInpChannel::LnbSendDiseqcMsg(const uint8_t* message, int length, uint8_t* reply,
                                            int* replyLength)
{
    if (message == nullptr || reply == nullptr || replyLength == nullptr)
        return KVAPI_E_INVALID_BUF;
    return Forward(false, false, [&] {
        // This form also returns a reply, and so needs a place for the bytes and one for their
        // number.
        return m_Impl->LnbSendDiseqcMsg(message, length, reply, replyLength);
    });
}

KVAPI_RESULT KvInpChannel::LnbSetVoltage(int voltage)
{
    if (voltage > 3)
        return KVAPI_E_INVALID_ARG;
    return Forward(false, false, [&] { return m_Impl->LnbSetVoltage(voltage); });
}

KVAPI_RESULT KvInpChannel::GetIpPars(IpPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    // IP settings need exclusive access to be read as well as to be written.
    return Forward(true, false, [&] { return m_Impl->GetIpPars(pars); });
}

KVAPI_RESULT KvInpChannel::GetIpPars(IpParsFixed* pars)
{
    // The fixed-size record is filled by way of the full one. The lambda's IpPars pointer selects
    // the overload above, so the call does not come back to this one.
    return ReadFixedIpPars(pars, [this](IpPars* full) { return GetIpPars(full); });
}

KVAPI_RESULT KvInpChannel::SetIpPars(const IpPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    return Forward(true, false, [&] { return m_Impl->SetIpPars(pars); });
}

namespace {

// One statistic through a one-element GetStatistics, asked with the given value type.
// The statistic's own result is the answer unless the request itself failed; the value
// is copied out only when that is KVAPI_OK and the answer has the type of the output.
template <class T>
KVAPI_RESULT AskStatistic(KvInpChannel& channel, int id, int32_t type, T& value)
{
    KvStatistic statistic;
    statistic.SetId(id);
    statistic.m_ValueType = type;
    // Goes through the public method, so the use count and the attachment check apply here too.
    KVAPI_RESULT r = channel.GetStatistics(1, &statistic);
    // Two results matter: that of the request and that of the statistic. The second replaces the
    // first in r, and a warning in it also ends the call.
    if (KvapiFailed(r) || (r = statistic.m_Result) != KVAPI_OK)
        return r;
    if constexpr (std::is_same_v<T, double>) {
        // An integer statistic asked for as a double may come back as an integer; an answer of 7
        // is then handed out as 7.0.
        int whole = 0;  // an integer statistic answers as such
        if (statistic.m_ValueType == KvStatistic::kInt) {
            if ((r = statistic.GetValue(whole)) == KVAPI_OK)
                value = whole;
            return r;
        }
    }
    // The answer goes into a local first, so the caller's value is unchanged if the type does not
    // match.
    T v{};
    if ((r = statistic.GetValue(v)) == KVAPI_OK)
        value = v;
    return r;
}

} // namespace

KVAPI_RESULT KvInpChannel::GetStatistic(int id, bool& value)
{
    // The id's type is checked before the channel is, so a wrong overload is reported even when
    // detached.
    if (KvStatistic::ValueTypeOf(id) != KvStatistic::kBool)
        return KVAPI_E_INVALID_ARG;
    return AskStatistic(*this, id, KvStatistic::kBool, value);
}

KVAPI_RESULT KvInpChannel::GetStatistic(int id, double& value)
{
    const int32_t type = KvStatistic::ValueTypeOf(id);
    // Integers are allowed as well, since AskStatistic converts them.
    if (type != KvStatistic::kDouble && type != KvStatistic::kInt)
        return KVAPI_E_INVALID_ARG;
    return AskStatistic(*this, id, KvStatistic::kDouble, value);
}

KVAPI_RESULT KvInpChannel::GetStatistic(int id, int& value)
{
    if (KvStatistic::ValueTypeOf(id) != KvStatistic::kInt)
        return KVAPI_E_INVALID_ARG;
    return AskStatistic(*this, id, KvStatistic::kInt, value);
}

// Stream selections: classic receivers take each kind as it is; new-generation ones the
// general record.
template <class T>
KVAPI_RESULT KvInpChannel::GetSelection(T& selection)
{
    // The type of the selection picks the matching GetKindSelection overload, so one template
    // serves the different stream records.
    return Forward(false, false, [&] { return m_Impl->GetKindSelection(&selection); });
}

template <class T>
KVAPI_RESULT KvInpChannel::SetSelection(const T& selection)
{
    // No exclusive access and no mutex are asked for, so a selection can change while another
    // thread waits in Read.
    return Forward(false, false, [&] { return m_Impl->SetKindSelection(&selection); });
}

// Writes the public getter and setter for one record type. They are ordinary overloads, and the
// two templates behind them are instantiated here.
#define KV_STREAM_SELECTION(Record)                                                   \
    KVAPI_RESULT KvInpChannel::GetStreamSelection(Record& selection)                     \
    {                                                                                    \
        return GetSelection(selection);                                                  \
    }                                                                                    \
    KVAPI_RESULT KvInpChannel::SetStreamSelection(const Record& selection)               \
    {                                                                                    \
        return SetSelection(selection);                                                  \
    }

// A new kind of stream needs a line here, a declaration of both methods in the class and a
// suitable overload pair in the implementation interface.
KV_STREAM_SELECTION(KvAtsc3StreamSel)
KV_STREAM_SELECTION(KvDabStreamSel)
KV_STREAM_SELECTION(KvDabEnsembleStreamSel)
KV_STREAM_SELECTION(KvDvbC2StreamSel)
KV_STREAM_SELECTION(KvDvbS2StreamSel)
KV_STREAM_SELECTION(KvDvbTStreamSel)
KV_STREAM_SELECTION(KvDvbT2StreamSel)
KV_STREAM_SELECTION(KvIsdbtStreamSel)
KV_STREAM_SELECTION(KvT2MiStreamSel)

#undef KV_STREAM_SELECTION

KVAPI_RESULT KvInpChannel::GetIpStat(IpRxStatistics* statistics)
{
    if (statistics == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Needs exclusive access like the IP settings, but no mutex, so it can be polled during a
    // read.
    return Forward(true, false, [&] { return m_Impl->GetIpStat(statistics); });
}

KVAPI_RESULT KvInpChannel::SetIpPars(const IpParsFixed* pars)
{
    // The reverse of the fixed-size getter: the record is turned into a full one and goes through
    // the other SetIpPars, with its checks.
    return WriteFixedIpPars(pars, [this](const IpPars* full) { return SetIpPars(full); });
}

} // namespace Kvapi
