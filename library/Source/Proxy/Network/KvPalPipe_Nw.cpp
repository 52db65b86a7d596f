/*
 * Drives one network pipe through requests that carry the pipe's id, and moves data through a ring
 * shared with the driver. The calls build on each other: OpenPipe obtains the id, AllocateBuffer
 * registers the ring and learns the pipe's direction, and the offset and transfer calls depend on
 * both. On a receive pipe the driver advances the write offset and the host the read offset; on a
 * transmit pipe the roles are swapped. Only the host's own offset is kept here, in m_offset, while
 * the driver's is queried each time it is needed.
 */
#include "Proxy/Network/KvPalPipe_Nw.h"

#include <cstring>

#include "Xp/Driver/IXpTrigEvtDriver.h"
#include "Xp/Net/IpAddress.h"
#include "Xp/Wire/FbCommands.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

using RingCmd = KvWire::FbCmd::NwRing::Command;

constexpr int32_t kFirstCode = KvWire::FbCmd::NwPipe::FirstKindCode;
constexpr int32_t kCodeCount = KvWire::FbCmd::NwPipe::KindCodeCount;
constexpr int32_t kSubKindNoneCode = KvWire::FbCmd::NwPipe::NoSubKindCode;

constexpr int32_t kPropertyFlagsKept = 0x13F;  // bits 0-5 and 8
constexpr int32_t kStatusFlagsKept = 0x3;
constexpr int32_t kErrorFlagsKept = 0x187;     // bits 0-2, 7 and 8
constexpr uint32_t kMaxState = 3;

using namespace KvNwPipeIpPars;

} // namespace

KvPalPipe_Nw::~KvPalPipe_Nw()
{
    // ReleaseBuffer must come before ClosePipe, since it refuses to work without an open pipe.
    // Results are ignored because a destructor has nobody to report them to.
    if (m_open) {
        SetOperationalMode(KvOpModeIdle);
        if (m_open && m_ring.Exists())
            ReleaseBuffer();
        if (m_open)
            ClosePipe();
    }
    // Covers a ring that outlived its pipe, for example after ClosePipe was called without
    // ReleaseBuffer. After a normal release it finds no ring and does nothing.
    FreeBuffer();
}

KvFbRequest KvPalPipe_Nw::RingRequest(int32_t command, uint32_t size) const
{
    // The pipe's id stands in the request's first argument and means something only while the pipe
    // is open, so callers check m_open before they get here.
    return KvFbRequest(uint32_t(m_pipeId), GetPortIndex(), command, size);
}

KVAPI_RESULT KvPalPipe_Nw::RingCommand(int32_t command)
{
    KvFbRequest request = RingRequest(command, KvFbRequest::HeaderSize);
    return Send(RingCode, request);
}

KVAPI_RESULT KvPalPipe_Nw::RingSetWord(int32_t command, int32_t value)
{
    KvFbRequest request = RingRequest(command, KvFbRequest::HeaderSize + 4);
    request.Put<int32_t>(16, value);
    return Send(RingCode, request);
}

KVAPI_RESULT KvPalPipe_Nw::RingQuery(int32_t command, uint8_t* reply, uint32_t size)
{
    KvFbRequest request = RingRequest(command, KvFbRequest::HeaderSize);
    return Send(RingCode, request, reply, size);
}

KVAPI_RESULT KvPalPipe_Nw::DriverOffset(int32_t command, int32_t* offset)
{
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    uint8_t reply[4];
    if (auto r = RingQuery(command, reply, sizeof reply); r != KVAPI_OK)
        return r;
    // The driver's value is checked against the ring before it is used, because callers turn it
    // into distances and positions in host memory.
    return m_ring.CheckDriverOffset(KvFbGet<uint32_t>(reply, 0), offset);
}

KVAPI_RESULT KvPalPipe_Nw::DriverWriteOffset(int32_t* offset)
{
    return DriverOffset(RingCmd::GetDriverWriteOffset, offset);
}

KVAPI_RESULT KvPalPipe_Nw::DriverReadOffset(int32_t* offset)
{
    return DriverOffset(RingCmd::GetDriverReadOffset, offset);
}

KVAPI_RESULT KvPalPipe_Nw::OpenPipe(int kind, unsigned subKind)
{
    if (m_open)
        return KVAPI_E_ATTACHED;
    // The unsigned sub-kind needs only an upper bound. SubKindNone itself is allowed and gets its
    // own driver code below, while 0 to 3 are added to the first code.
    if (kind < 0 || kind >= kCodeCount || subKind > SubKindNone)
        return KVAPI_E_INVALID_ARG;
    const int32_t subKindCode = subKind == SubKindNone ? kSubKindNoneCode : kFirstCode + int32_t(subKind);
    int pipeId = 0;
    if (auto r = CreatePipe(kFirstCode + kind, subKindCode, &pipeId); r != KVAPI_OK)
        return r;
    // The id and the open flag change only after the driver has made the pipe, so a failed call
    // leaves the object closed.
    m_pipeId = pipeId;
    m_open = true;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalPipe_Nw::ClosePipe()
{
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    const KVAPI_RESULT r = ReleasePipe(m_pipeId);
    // A refused release keeps the pipe marked open, so the call can be repeated. The ring is not
    // touched here: release it first, as ReleaseBuffer needs the open pipe.
    if (r == KVAPI_OK)
        m_open = false;
    return r;
}

KVAPI_RESULT KvPalPipe_Nw::AllocateBuffer(int size, int* ringSize)
{
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    if (size <= 0)
        return KVAPI_E_INVALID_ARG;
    // One ring at a time: an existing one must go through ReleaseBuffer before another can be
    // registered.
    if (m_ring.Exists())
        return KVAPI_E_INIT_ERROR;
    if (auto r = SetOperationalMode(KvOpModeIdle); r != KVAPI_OK)
        return r;
    KvPipeProperties properties;
    if (auto r = GetProperties(&properties); r != KVAPI_OK)
        return r;
    // IsRx and IsTx read this copy, so until a ring has been requested the pipe has no direction
    // and SetReadOffset and SetWriteOffset answer KVAPI_E_INVALID_MODE.
    m_pipeFlags = properties.m_flags;
    m_offset = 0;
    int32_t bufferSize = 0;
    int32_t fifoSize = 0;
    if (auto r = KvRingSizes(size, properties.m_pageMultiple, properties.m_reserve, &bufferSize, &fifoSize);
        r != KVAPI_OK)
        return r;
    auto* buffer = static_cast<uint8_t*>(AlignedAlloc(KvRingPageSize, size_t(bufferSize)));
    if (buffer == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    // 16 header bytes, the 8-byte buffer address at 16, the ring size at 24 and a zero word at 28
    // make 32 bytes.
    KvFbRequest request = RingRequest(RingCmd::RegisterBuffer, 32);
    request.Put<uint64_t>(16, uint64_t(reinterpret_cast<uintptr_t>(buffer)));
    request.Put<int32_t>(24, bufferSize);
    request.Put<int32_t>(28, 0);
    uint8_t reply[4];
    if (auto r = Send(RingCode, request, reply, sizeof reply); r != KVAPI_OK) {
        // m_ring does not own the memory yet, so it has to be freed here.
        AlignedFree(buffer);
        return r;
    }
    // The ring counts as existing only from here on, after the driver has accepted it; each
    // earlier failure leaves the object without one.
    m_ring.Assign(buffer, bufferSize, fifoSize);
    if (ringSize != nullptr)
        *ringSize = bufferSize;
    // A child process must never share the pages the driver writes into.
    XpSetForkInheritance(buffer, size_t(bufferSize), false);
    return KVAPI_OK;
}

void KvPalPipe_Nw::FreeBuffer()
{
    if (!m_ring.Exists())
        return;
    // The pages may go back to the heap: let a later child have them again.
    XpSetForkInheritance(m_ring.Data(), size_t(m_ring.Size()), true);
    AlignedFree(m_ring.Data());
    m_ring.Clear();
}

KVAPI_RESULT KvPalPipe_Nw::ReleaseBuffer()
{
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    if (!m_ring.Exists())
        return KVAPI_E_NOT_INITIALIZED;
    // The driver is told to let go of the ring before its memory is freed. Its answer is kept and
    // returned after the cleanup.
    const KVAPI_RESULT r = RingCommand(RingCmd::ReleaseBuffer);
    FreeBuffer();
    return r;
}

KVAPI_RESULT KvPalPipe_Nw::GetProperties(KvPipeProperties* properties)
{
    if (properties == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    uint8_t reply[16];
    if (auto r = RingQuery(RingCmd::GetProperties, reply, sizeof reply); r != KVAPI_OK)
        return r;
    properties->m_flags = KvFbGet<int32_t>(reply, 0) & kPropertyFlagsKept;
    properties->m_pageMultiple = KvFbGet<int32_t>(reply, 4);
    properties->m_reserve = KvFbGet<int32_t>(reply, 8);
    const int32_t code = KvFbGet<int32_t>(reply, 12);
    // Reverses the mapping of OpenPipe: the first code plus 2 becomes sub-kind 2, and a code
    // outside the range becomes SubKindNone.
    properties->m_subKind = code >= kFirstCode && code < kFirstCode + kCodeCount
                                ? code - kFirstCode
                                : int32_t(SubKindNone);
    return KVAPI_OK;
}

KVAPI_RESULT KvPalPipe_Nw::GetStatus(int* state, int* statusFlags, int* errorFlags)
{
    if (state == nullptr || statusFlags == nullptr || errorFlags == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    uint8_t reply[12];
    if (auto r = RingQuery(RingCmd::GetStatus, reply, sizeof reply); r != KVAPI_OK)
        return r;
    // Read as unsigned, so a negative word also exceeds the limit and is rejected. The outputs are
    // written only after this check.
    const uint32_t s = KvFbGet<uint32_t>(reply, 0);
    if (s > kMaxState)
        return KVAPI_E_DEV_DRIVER;
    *state = int(s);
    *statusFlags = KvFbGet<int32_t>(reply, 4) & kStatusFlagsKept;
    *errorFlags = KvFbGet<int32_t>(reply, 8) & kErrorFlagsKept;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalPipe_Nw::SetOperationalMode(int mode)
{
    if (!KvFbIsOpMode(KvOpModes::ThreeState, mode))
        return KVAPI_E_INVALID_ARG;
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    return RingSetWord(RingCmd::SetOperationalMode, mode);
}

KVAPI_RESULT KvPalPipe_Nw::ReportOffset(bool driverSide, int32_t command, int* offset)
{
    if (offset == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    // The host's own offset needs no driver call, and command is not used in this case.
    if (!driverSide) {
        *offset = m_offset;
        return KVAPI_OK;
    }
    int32_t driver = 0;
    if (auto r = DriverOffset(command, &driver); r != KVAPI_OK)
        return r;
    *offset = driver;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalPipe_Nw::GetWriteOffset(int* offset)
{
    // On a receive pipe the driver is the writer, so its offset is the one to ask for; otherwise
    // the host's copy is the answer.
    return ReportOffset(IsRx(), RingCmd::GetDriverWriteOffset, offset);
}

KVAPI_RESULT KvPalPipe_Nw::GetReadOffset(int* offset)
{
    return ReportOffset(IsTx(), RingCmd::GetDriverReadOffset, offset);
}

KVAPI_RESULT KvPalPipe_Nw::SetHostOffset(int32_t command, int offset)
{
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    // The command decides which direction is required: the host moves the read offset of a receive
    // pipe and the write offset of a transmit pipe.
    if (!(command == RingCmd::SetReadOffset ? IsRx() : IsTx()))
        return KVAPI_E_INVALID_MODE;
    // The offset addresses the ring from then on.
    if (offset < 0 || (m_ring.Exists() && offset >= m_ring.Size()))
        return KVAPI_E_INVALID_ARG;
    const KVAPI_RESULT r = RingSetWord(command, offset);
    // The copy follows only when the driver has accepted the offset, so both sides keep the same
    // view after a refusal.
    if (r == KVAPI_OK)
        m_offset = offset;
    return r;
}

KVAPI_RESULT KvPalPipe_Nw::SetReadOffset(int offset)
{
    return SetHostOffset(RingCmd::SetReadOffset, offset);
}

KVAPI_RESULT KvPalPipe_Nw::SetWriteOffset(int offset)
{
    return SetHostOffset(RingCmd::SetWriteOffset, offset);
}

KVAPI_RESULT KvPalPipe_Nw::ClearFlags()
{
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    // Without a ring there is nothing to clear or drop, and success is returned without a driver
    // call.
    if (!m_ring.Exists())
        return KVAPI_OK;
    const KVAPI_RESULT result = RingCommand(RingCmd::ClearFlags);
    // Start again where the driver is: what the ring holds is dropped.
    int32_t driver = 0;
    if (IsTx()) {
        // Setting the host's write offset to the driver's read offset empties the queue: with the
        // driver at 4096 and the host at 6144, 2048 queued bytes are dropped.
        if (DriverReadOffset(&driver) == KVAPI_OK)
            SetWriteOffset(driver);
    } else if (DriverWriteOffset(&driver) == KVAPI_OK) {
        // The same for receiving: the host's read offset jumps to the driver's write offset, so
        // nothing is left unread.
        SetReadOffset(driver);
    }
    // Reports the clear command alone; the outcome of moving the offset is not passed on.
    return result;
}

KVAPI_RESULT KvPalPipe_Nw::SetIpPars(const uint8_t* first, const uint8_t* second,
                                     const std::array<const uint16_t*, 3>& firstPorts,
                                     const std::array<const uint16_t*, 3>& secondPorts, int flags,
                                     bool firstIpv6, bool secondIpv6, int32_t a, int32_t b)
{
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    // Starts as zeros, so absent addresses and ports are sent as zero with their presence bits
    // unset.
    uint8_t block[IpParsSize] = {};
    // The caller's byte shares the flag word with the presence bits ORed in below. Of its eight
    // bits, only bit 0 is not also a presence bit.
    int32_t presence = int32_t(KvFbByte(flags));
    if (second != nullptr) {
        if (secondIpv6)
            IpCopyV6(block + kSecondAddress, second);
        else
            IpCopyV4(block + kSecondAddress, second);
        presence |= secondIpv6 ? kSecondV6 : kSecondV4;
    }
    if (first != nullptr) {
        if (firstIpv6)
            IpCopyV6(block + kFirstAddress, first);
        else
            IpCopyV4(block + kFirstAddress, first);
        presence |= firstIpv6 ? kFirstV6 : kFirstV4;
    }
    for (uint32_t i = 0; i < 3; ++i) {
        if (secondPorts[i] != nullptr) {
            // Each port takes 2 bytes and one bit. For i = 2 the second address's port goes to
            // offset 16 + 4 = 20 with bit 256 << 2 = 1024, and the first's to 38 + 4 = 42 with bit
            // 8 << 2 = 32.
            std::memcpy(block + kSecondPorts + 2 * i, secondPorts[i], 2);
            presence |= kSecondPort0 << i;
        }
        if (firstPorts[i] != nullptr) {
            std::memcpy(block + kFirstPorts + 2 * i, firstPorts[i], 2);
            presence |= kFirstPort0 << i;
        }
    }
    std::memcpy(block + kValueA, &a, 4);
    std::memcpy(block + kValueB, &b, 4);
    // Stored last, when all presence bits have been collected.
    std::memcpy(block + kIpFlags, &presence, 4);
    KvFbRequest request = RingRequest(RingCmd::SetIpPars, KvFbRequest::HeaderSize + IpParsSize);
    request.PutBytes(16, block, IpParsSize);
    return Send(RingCode, request);
}

KVAPI_RESULT KvPalPipe_Nw::RegisterEvent(IXpTrigEvtDriver* event, int32_t value)
{
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    if (event == nullptr)
        return KVAPI_E_INVALID_ARG;
    DriverEventInfo info{};
    if (auto r = event->GetDriverEventInfo(&info); r != KVAPI_OK)
        return r;
    // The 56 bytes are the 16-byte header, 32 bytes up to offset 48 for the event's description,
    // the value, and a zero word.
    KvFbRequest request = RingRequest(RingCmd::RegisterEvent, 56);
    request.PutBytes(16, &info, sizeof info);
    request.Put<int32_t>(48, value);
    request.Put<int32_t>(52, 0);
    return Send(RingCode, request);
}

KVAPI_RESULT KvPalPipe_Nw::RegisterEvent2(IKvPipeEventObject* object)
{
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    if (object == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The object fills in its own description; if it reports a failure, nothing is sent to the
    // driver.
    uint8_t descriptor[IKvPipeEventObject::DescriptorSize] = {};
    if (auto r = object->GetDescriptor(descriptor); r != KVAPI_OK)
        return r;
    KvFbRequest request = RingRequest(RingCmd::RegisterEvent2, KvFbRequest::HeaderSize + sizeof descriptor);
    request.PutBytes(16, descriptor, sizeof descriptor);
    return Send(RingCode, request);
}

KVAPI_RESULT KvPalPipe_Nw::GetLoad(int* load)
{
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!m_ring.Exists())
        return KVAPI_E_NOT_INITIALIZED;
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    int32_t driver = 0;
    // The load runs from the reader to the writer, so the arguments swap with the direction. With
    // the reader at 1000 and the writer at 1400, either kind of pipe has a load of 400.
    if (IsRx()) {
        if (auto r = DriverWriteOffset(&driver); r != KVAPI_OK)
            return r;
        *load = m_ring.Distance(m_offset, driver);
    } else if (IsTx()) {
        if (auto r = DriverReadOffset(&driver); r != KVAPI_OK)
            return r;
        *load = m_ring.Distance(driver, m_offset);
    } else {
        *load = 0;
    }
    return KVAPI_OK;
}

uint8_t* KvPalPipe_Nw::GetReadPtr(int* load, int* contiguous)
{
    // Zeroed before anything can fail, so a null result comes with zero counts.
    if (load != nullptr)
        *load = 0;
    if (contiguous != nullptr)
        *contiguous = 0;
    if (!m_ring.Exists())
        return nullptr;
    int unread = 0;
    if (GetLoad(&unread) != KVAPI_OK)
        return nullptr;
    return m_ring.Window(m_offset, unread, load, contiguous);
}

KVAPI_RESULT KvPalPipe_Nw::AdvanceOffset(int count)
{
    if (!m_ring.Exists())
        return KVAPI_E_NOT_INITIALIZED;
    // Only a negative count is refused here. Callers keep count within what GetReadPtr or
    // GetWritePtr reported, as the new offset tells the driver which bytes are done.
    if (count < 0)
        return KVAPI_E_INVALID_SIZE;
    const int32_t offset = m_ring.Advance(m_offset, count);
    // Going through the setters informs the driver and updates m_offset only if it agrees.
    if (IsRx())
        return SetReadOffset(offset);
    if (IsTx())
        return SetWriteOffset(offset);
    return KVAPI_E_INVALID_MODE;
}

uint8_t* KvPalPipe_Nw::GetWritePtr(int* free, int* contiguous)
{
    if (free != nullptr)
        *free = 0;
    if (contiguous != nullptr)
        *contiguous = 0;
    if (!m_ring.Exists() || !m_open)
        return nullptr;
    // Only a transmit pipe has a driver read offset to respect. For others the host's own offset
    // stands in, which gives the room of an empty ring.
    int32_t r = m_offset;
    if (IsTx() && DriverReadOffset(&r) != KVAPI_OK)
        return nullptr;
    // Contiguous only up to the free space: beyond it lies data the driver has not sent yet.
    return m_ring.Window(m_offset, m_ring.Room(m_offset, r), free, contiguous);
}

KVAPI_RESULT KvPalPipe_Nw::Write(const void* src, int count)
{
    if (!m_open)
        return KVAPI_E_NOT_ATTACHED;
    if (!IsTx())
        return KVAPI_E_INVALID_MODE;
    if (!m_ring.Exists())
        return KVAPI_E_NOT_INITIALIZED;
    int32_t r = 0;
    if (auto result = DriverReadOffset(&r); result != KVAPI_OK)
        return result;
    const int32_t room = m_ring.Room(m_offset, r);
    // A count of 0 that passes the check ends here with success, without a copy or a driver call.
    if (auto result = KvRingCheckTransfer(src, count, room); result != KVAPI_OK || count == 0)
        return result;
    // The bytes must be in the ring before the new offset is sent, since that offset is what hands
    // them to the driver.
    m_ring.CopyIn(m_offset, src, count);
    // A refused offset leaves the bytes in free space: the next write goes over them.
    const int32_t next = m_ring.Advance(m_offset, count);
    // Sent directly, as the checks that SetWriteOffset would make on the pipe and its direction
    // have already passed above.
    const KVAPI_RESULT result = RingSetWord(RingCmd::SetWriteOffset, next);
    if (result == KVAPI_OK)
        m_offset = next;
    return result;
}

} // namespace Kvapi
