/*
 * Receives IP streams through a memory block shared with the driver: a header with the ring
 * offsets, then the ring itself. Attaching opens the driver channel, setting the parameters builds
 * and shares the block and joins the groups, and reading copies from the ring and moves the read
 * offset on. Parameters and FIFO size can change only while receive control is idle, since both
 * replace the block. The SDI calls take the video standard from the stored or detected parameters.
 */
#include "Channel/Ip/IpInpChannel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "Channel/Base/KvSdiUtility.h"
#include "Device/Hal/IKvHal.h"
#include "IpRxStatistics.h"
#include "Xp/Wire/KvaIpRxRing.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr int kRingSlack = int(KvWire::KvaIpRxRingSlack);
constexpr int kTimeStampBit = 0x1000000;
constexpr int kTwoTimeStampsBit = 0x2000000;
constexpr int kFrameHeaderBit = 0x20000;

uint32_t LoadWord(const uint8_t* at)
{
    // The acquire load keeps later ring copies from being reordered before the offset is read.
    // atomic_ref needs a non-const object, hence the cast.
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(at)))
        .load(std::memory_order_acquire);
}

void StoreWord(uint8_t* at, uint32_t value)
{
    // The release store keeps the ring copy ahead of the new read offset, so space is not given
    // back while it is still being read.
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(at)).store(value, std::memory_order_release);
}

KVAPI_RESULT Folded(KVAPI_RESULT r) { return r == KVAPI_OK ? KVAPI_OK : KVAPI_E_DEV_DRIVER; }

int HeaderWords(int mode)
{
    if ((mode & kTimeStampBit) != 0)
        return 1;
    return (mode & kTwoTimeStampsBit) != 0 ? 2 : 0;
}

} // namespace

IpInpChannel::IpInpChannel(int port) : IpInpBase(port) {}

IpInpChannel::~IpInpChannel() { Teardown(); }

void IpInpChannel::Teardown()
{
    // The channel is detached before its shared block is freed, and FreeBuffer then skips the
    // withdrawal, which would name a channel already detached. Unsubscribing precedes closing the
    // streams that the event callback works on.
    if (m_ChannelOpen && Hal() != nullptr)
        Hal()->IpRxDetach(m_Channel);
    m_ChannelOpen = false;
    UnsubscribeNetworkEvents();
    FreeBuffer(false);
    CloseStreams();
}

KVAPI_RESULT IpInpChannel::Attach(Device* device, bool exclusive)
{
    if (!exclusive)
        return KVAPI_E_EXCL_MANDATORY;
    CloseStreams();
    m_ChannelOpen = false;
    m_RxMode = 17;
    m_RxControl = KVAPI_RXCTRL_IDLE;
    m_RequestedFifo = 0;
    m_VideoStandard = -1;
    if (const KVAPI_RESULT r = InpChannel::Attach(device, true); KvapiFailed(r))
        return r;
    IKvHal* hal = Hal();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    int64_t pair = 0;
    if (const KVAPI_RESULT r = hal->GetPropertyValue("CAP_IPPAIR", KvHalPropKey{Port(), -1, -1, 0, 0, -1}, 1, &pair);
        r != KVAPI_OK)
        return r;
    m_DualCapable = (pair & 1) != 0;
    KVAPI_RESULT r = hal->IpRxAttach(&m_Channel);
    if (r == KVAPI_OK) {
        // Set at once, so that a failure in the steps below makes Teardown detach the channel
        // again.
        m_ChannelOpen = true;
        r = SubscribeNetworkEvents(device);
    }
    if (r == KVAPI_OK)
        r = hal->GetMacAddress(Port(), m_Stream[0].m_Mac);
    if (r != KVAPI_OK) {
        Teardown();
        return KVAPI_E_DEV_DRIVER;
    }
    return KVAPI_OK;
}

// ---- parameters ---------------------------------------------------------------------

KVAPI_RESULT IpInpChannel::SetIpPars(const IpPars* given)
{
    if (given == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Held to the end, so the address refresh on the event thread cannot run in the middle of the
    // change.
    std::lock_guard lock(m_ParsLock);
    IKvHal* hal = Hal();
    if (hal == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (m_RxControl != KVAPI_RXCTRL_IDLE)
        return KVAPI_E_IN_USE;
    // -1 leaves the standard to be detected; FrameVideoStandard then asks the driver for it.
    const int standard = given->m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD];
    if (standard != 0 && standard != kVidStd525 && standard != kVidStd625 && standard != -1)
        return KVAPI_E_INVALID_VIDSTD;
    if (const KVAPI_RESULT r = IpRxCheckPars(*given, m_DualCapable, Port()); r != KVAPI_OK)
        return r;

    const bool ipv6 = IpRxIsIpv6(*given);
    const bool dual = given->m_Pars[KVAPI_IPPAR_MODE] == KVAPI_IP_MODE_DUAL;
    // The old groups are left while m_Pars still names them.
    LeaveGroups();

    uint8_t up = 0;
    if (const KVAPI_RESULT r = hal->GetNwLinkStatus(Port(), &up); r != KVAPI_OK)
        return r;
    if (up == 0)
        return KVAPI_E_NO_LINK;

    IpPars pars = *given;
    // Two copies are needed: programmed goes to the driver, with the FEC matrix filled in and its
    // address fields handed to Prepare, while pars becomes the stored set that later joins, leaves
    // and refreshes work from.
    IpPars programmed = *given;
    if (const KVAPI_RESULT r = m_Stream[0].Prepare(ipv6, pars.m_StreamPars[KVAPI_IPSTREAM_VLANID], pars.m_Ip, pars.m_Port,
                                                   pars.m_SrcFlt, GetTypeNumber(), programmed.m_Ip);
        r != KVAPI_OK)
        return r;
    if (dual) {
        if (const KVAPI_RESULT r = hal->GetNwLinkStatus(Port() + 1, &up); r != KVAPI_OK)
            return r;
        if (up == 0)
            return KVAPI_E_NO_LINK;
        if (hal->GetMacAddress(Port() + 1, m_Stream[1].m_Mac) != KVAPI_OK)
            return KVAPI_E_DEV_DRIVER;
        if (const KVAPI_RESULT r = m_Stream[1].Prepare(ipv6, pars.m_Pars[KVAPI_IPPAR_VLANID2], pars.m_Ip2,
                                                       pars.m_Port2, pars.m_SrcFlt2, GetTypeNumber(),
                                                       programmed.m_Ip2);
            r != KVAPI_OK)
            return r;
    }
    IpRxFecMatrix(pars, &m_FecRows, &m_FecColumns);
    programmed.m_Pars[KVAPI_IPPAR_FECNUMROWS] = m_FecRows;
    programmed.m_Pars[KVAPI_IPPAR_FECNUMCOLS] = m_FecColumns;

    m_Configured = true;
    FreeBuffer(true);
    if (const KVAPI_RESULT r = MakeBuffer(programmed); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = hal->IpRxSetIpPars(m_Channel, programmed); r != KVAPI_OK)
        return r;
    // Stored before joining, so the next LeaveGroups names the same groups even when a join below
    // fails.
    m_Pars = pars;

    if (const KVAPI_RESULT r = m_Stream[0].Join(ipv6, m_Pars.m_Ip, m_Pars.m_SrcFlt); r != KVAPI_OK)
        return r;
    if (dual)
        return m_Stream[1].Join(ipv6, m_Pars.m_Ip2, m_Pars.m_SrcFlt2);
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel::MakeBuffer(const IpPars& pars)
{
    m_Sizes = IpRxComputeSizes(pars, m_RequestedFifo, m_FecRows, m_FecColumns, m_Sizes);
    // The area leaves out the header and covers ring, jitter, extra part and slack. The slack lies
    // outside m_Ring, so the offsets wrap before it.
    const size_t area = size_t(m_Sizes.m_Ring) + size_t(m_Sizes.m_Jitter) + kIpRxExtraArea + kRingSlack;
    const size_t bytes = area + kHeaderBytes;
    auto* block = static_cast<uint8_t*>(AlignedAlloc(XpGetPageSize(), bytes));
    if (block == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    // Zeroing sets both ring offsets to 0, so the new ring starts empty.
    std::memset(block, 0, bytes);
    StoreWord(block + KvWire::KvaIpRxAreaAt, uint32_t(area));
    if (const KVAPI_RESULT r = Hal()->DmaBufferCreate(KvWire::KvaIpRxShareMode, m_Channel, KvWire::KvaIpRxShareKind, int(bytes), block);
        r != KVAPI_OK) {
        AlignedFree(block);
        return r;
    }
    // Taken over only once it is shared, so FreeBuffer never withdraws an unshared block. If the
    // last call fails, the block stays owned here and FreeBuffer releases it later.
    m_Buffer = block;
    m_BufferBytes = bytes;
    return Hal()->IpRxSetBuffer(m_Channel, m_Sizes.m_Ring + kRingSlack, m_Sizes.m_Jitter,
                                kIpRxExtraArea, m_Sizes.m_Packets, m_Sizes.m_Packets);
}

void IpInpChannel::FreeBuffer(bool withdraw)
{
    if (m_Buffer == nullptr)
        return;
    // Withdrawal has to come before the memory is freed, or the driver would still hold a block
    // that no longer exists.
    if (withdraw && Hal() != nullptr)
        Hal()->DmaBufferRelease(m_Channel, KvWire::KvaIpRxWithdrawKind);
    AlignedFree(m_Buffer);
    m_Buffer = nullptr;
    m_BufferBytes = 0;
}

KVAPI_RESULT IpInpChannel::SetFifoSize(int bytes)
{
    if (m_RxControl != KVAPI_RXCTRL_IDLE)
        return KVAPI_E_IN_USE;
    if (bytes == m_RequestedFifo)
        return KVAPI_OK;
    if (bytes < 0 || bytes > kMaxFifoSize)
        return KVAPI_E_INVALID_SIZE;
    m_RequestedFifo = bytes;
    // Without a block the size is only remembered, and MakeBuffer picks it up when parameters are
    // set. With one, the block is rebuilt at once from the stored parameters, and unread data is
    // lost.
    if (m_Buffer == nullptr)
        return KVAPI_OK;
    FreeBuffer(true);
    return MakeBuffer(m_Pars);
}

KVAPI_RESULT IpInpChannel::GetIpPars(IpPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    pars->Clear();
    return Hal() == nullptr ? KVAPI_E_NOT_ATTACHED : Hal()->IpRxGetIpPars(m_Channel, pars);
}

KVAPI_RESULT IpInpChannel::GetIpStat(IpRxStatistics* statistics)
{
    if (statistics == nullptr)
        return KVAPI_E_INVALID_ARG;
    *statistics = IpRxStatistics{};
    return Hal() == nullptr ? KVAPI_E_NOT_ATTACHED : Hal()->IpRxGetStatistics(m_Channel, statistics);
}

// ---- reception ----------------------------------------------------------------------

KVAPI_RESULT IpInpChannel::SetRxControl(int control)
{
    if (Hal() == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (Hal()->IpRxSetRxControl(m_Channel, control) != KVAPI_OK)
        return KVAPI_E_DEV_DRIVER;
    // Changed only after the driver accepts, because SetIpPars and SetFifoSize rely on it to know
    // that reception is idle.
    m_RxControl = control;
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel::SetRxMode(int mode)
{
    if (Hal() == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (Hal()->IpRxSetRxMode(m_Channel, mode) != KVAPI_OK)
        return KVAPI_E_DEV_DRIVER;
    m_RxMode = mode;
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel::GetRxControl(int* control)
{
    *control = m_RxControl;
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel::GetRxMode(int* mode)
{
    *mode = m_RxMode;
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel::Reset(int)
{
    if (Hal() == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    const KVAPI_RESULT r = Folded(Hal()->IpRxReset(m_Channel));
    m_VideoStandard = -1;
    return r;
}

KVAPI_RESULT IpInpChannel::ClearFlags(int flags)
{
    return Hal() == nullptr ? KVAPI_E_NOT_ATTACHED : Folded(Hal()->IpRxClearFlags(m_Channel, flags));
}

KVAPI_RESULT IpInpChannel::GetFlags(int* flags, int* latched)
{
    return Hal() == nullptr ? KVAPI_E_NOT_ATTACHED : Folded(Hal()->IpRxGetFlags(m_Channel, flags, latched));
}

KVAPI_RESULT IpInpChannel::GetStatus(int* packetSize, int* invalidBytes, int* clockDetect, int* lock,
                                     int* rateOk, int* inversion)
{
    if (Hal() == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (Hal()->IpRxGetStatus(m_Channel, packetSize, clockDetect) != KVAPI_OK)
        return KVAPI_E_DEV_DRIVER;
    // Values this input does not report are answered with -1; these four pointers may be null.
    for (int* out : {invalidBytes, lock, rateOk, inversion})
        if (out != nullptr)
            *out = -1;
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel::GetTsRateBps(int* rate)
{
    return Hal() == nullptr ? KVAPI_E_NOT_ATTACHED : Folded(Hal()->IpRxGetTsRate(m_Channel, rate));
}

bool IpInpChannel::Offsets(uint32_t* read, uint32_t* write) const
{
    *read = LoadWord(m_Buffer + KvWire::KvaIpRxReadAt);
    *write = LoadWord(m_Buffer + KvWire::KvaIpRxWriteAt);
    const uint32_t ring = uint32_t(m_Sizes.m_Ring);
    // Both offsets must lie inside the ring; GetFifoLoad turns anything else into a driver error.
    return *read < ring && *write < ring;
}

KVAPI_RESULT IpInpChannel::GetFifoLoad(int* load)
{
    *load = 0;
    if (m_Buffer == nullptr)
        return KVAPI_OK;
    uint32_t read, write;
    // With a ring of 1000, read 900 and write 100 give 100 + 1000 - 900 = 200 bytes. Equal offsets
    // count as empty.
    if (!Offsets(&read, &write))
        return KVAPI_E_DEV_DRIVER;
    *load = int(write >= read ? write - read : write + uint32_t(m_Sizes.m_Ring) - read);
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel::Read(uint8_t* buffer, int bytes)
{
    if (m_Buffer == nullptr)
        return KVAPI_E_NO_IPPARS;
    int load = 0;
    if (const KVAPI_RESULT r = GetFifoLoad(&load); r != KVAPI_OK)
        return r;
    if (bytes < 0 || bytes > load)
        return KVAPI_E_INSUF_LOAD;
    if (bytes == 0)
        return KVAPI_OK;
    const uint32_t ring = uint32_t(m_Sizes.m_Ring);
    uint32_t read = LoadWord(m_Buffer + KvWire::KvaIpRxReadAt);
    const uint8_t* data = m_Buffer + kHeaderBytes;
    // A read across the ring's end is copied in two parts. With a ring of 1000, the offset at 900
    // and 200 bytes wanted, 100 come from the end and 100 from the start, and the offset becomes
    // 1100 % 1000 = 100. Without a wrap the second copy has length 0.
    const uint32_t first = std::min<uint32_t>(uint32_t(bytes), ring - read);
    std::memcpy(buffer, data + read, first);
    std::memcpy(buffer + first, data, size_t(bytes) - first);
    read = (read + uint32_t(bytes)) % ring;
    StoreWord(m_Buffer + KvWire::KvaIpRxReadAt, read);
    return KVAPI_OK;
}

// ---- SDI frames ---------------------------------------------------------------------

int IpInpChannel::FrameVideoStandard()
{
    int standard = m_Pars.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD];
    // When the driver query fails the value stays -1, which CheckSdiFrame refuses as unsupported.
    if (standard == -1) {
        IpPars detected;
        if (GetIpPars(&detected) == KVAPI_OK)
            standard = detected.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD];
    }
    m_VideoStandard = standard;
    return standard;
}

KVAPI_RESULT IpInpChannel::GetSdiFrameSize(uint32_t*, int* size, bool* done)
{
    return IpRxSdiFrameSize(FrameVideoStandard(), m_RxMode, size, done);
}

KVAPI_RESULT IpInpChannel::CheckSdiFrame(uint32_t* buffer, int, int* size, bool* done)
{
    const int standard = FrameVideoStandard();
    if (standard != kVidStd525 && standard != kVidStd625)
        return KVAPI_E_NOT_SUPPORTED;
    // Sizes count 32-bit words. Two time stamps and the frame header make skip 10, so a size of
    // 1000 leaves 990 * 4 = 3960 bytes to validate; a size no larger than skip is invalid.
    const int skip = HeaderWords(m_RxMode) + ((m_RxMode & kFrameHeaderBit) != 0 ? 8 : 0);
    const int64_t bytes = (int64_t(*size) - skip) * 4;
    const KVAPI_RESULT r = bytes <= 0 ? KVAPI_E_INVALID_SIZE
                                      : KvSdiUtility().ValidateFrame(reinterpret_cast<const uint8_t*>(buffer + skip),
                                                                     bytes, standard == kVidStd525 ? 0x51 : 0x49);
    if (r != KVAPI_OK) {
        // A bad frame is not an error to the caller: the FIFO is cleared, receiving is set again,
        // and OK with size 0 and done false says that no frame was delivered.
        ClearFifo();
        SetRxControl(KVAPI_RXCTRL_RCV);
        *size = 0;
        *done = false;
        return KVAPI_OK;
    }
    *done = true;
    return KVAPI_OK;
}

} // namespace Kvapi
