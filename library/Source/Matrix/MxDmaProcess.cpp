/*
 * Base of a frame engine's input and output sides, moving frame data between host buffers and the
 * channels of one matrix port. AttachPorts opens a channel for each physical port, SetVidStd
 * settles the video standard, and the Make and Add helpers build the transfer records that a side
 * hangs on its frames. CreateDmaThreads then gives each channel a thread; StartTransfer hands one
 * frame's records to all of them, and a shared atomic counter tells which one finishes last.
 * Threads hold plain pointers to the channels, so they have to be gone before the channels are
 * detached.
 */
#include "Matrix/MxDmaProcess.h"

#include <algorithm>

#include "Channel/Sdi/HdChannel.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvFrameBufTrPars.h"
#include "Matrix/MxAction.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxEngineThreads.h"
#include "Matrix/MxUtility.h"
#include "VidStd/MxFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "VidStd/VidStdChecks.h"

namespace Kvapi::Hlm1_0 {

namespace {

constexpr int kMxDmaIoStd = 1;  // IO-configuration group IOSTD

// Rounds up to a multiple of 32: 1 gives 32, 32 stays 32, 33 gives 64. Negative sizes count as 0.
int MxDmaRound32(int size)
{
    return (std::max(size, 0) + 31) / 32 * 32;
}

// Holds the creator's reference on a new buffer; the action takes its own.
template <class T>
class MxDmaBufRef
{
public:
    explicit MxDmaBufRef(T* p) : m_p(p) {}
    // Runs on each return path, so a buffer whose configuration failed is given up too. The
    // pointer must not be null.
    ~MxDmaBufRef() { m_p->Release(); }
    MxDmaBufRef(const MxDmaBufRef&) = delete;
    MxDmaBufRef& operator=(const MxDmaBufRef&) = delete;
    T* Get() const { return m_p; }

private:
    T* m_p;
};

} // namespace

// Compares code ranges, so it depends on the numeric order of the KVAPI_VIDSTD_2160 constants.
bool IsVidStd4Link(int code)
{
    return (code >= KVAPI_VIDSTD_2160P50 && code <= KVAPI_VIDSTD_2160P60B) ||
           (code >= KVAPI_VIDSTD_2160P23_98 && code <= KVAPI_VIDSTD_2160P30);
}

bool MxIsAlignment(int value, int max)
{
    // Clearing the lowest set bit leaves 0 only for a power of two: 16 & 15 is 0, while 12 & 11 is
    // 8 and is refused.
    return value == -1 || (value >= 1 && value <= max && (value & (value - 1)) == 0);
}

bool MxAudioChannelsValid(const KvMxAudioConfig& audio, int numChannels)
{
    if (numChannels < 0)
        return false;
    // Channels without an entry of their own take the default, so a bad default fails the check as
    // soon as one channel relies on it.
    std::vector<KvMxAudioChannelConfig> set(size_t(numChannels), audio.m_Default);
    std::vector<bool> seen(size_t(numChannels), false);
    for (const KvMxAudioChannelConfig& c : audio.m_Channels) {
        if (c.m_Index < 0 || c.m_Index >= numChannels || seen[size_t(c.m_Index)])
            return false;
        seen[size_t(c.m_Index)] = true;
        set[size_t(c.m_Index)] = c;
    }
    for (const KvMxAudioChannelConfig& c : set) {
        const bool formatOk = c.m_Format >= 0 && c.m_Format <= 2;
        // Mode 0 needs a valid format even on a disabled channel; modes 1 and 2 need it only when
        // the channel is enabled.
        if (c.m_Mode == 0) {
            if (!formatOk)
                return false;
        } else if (c.m_Mode == 1 || c.m_Mode == 2) {
            if (c.m_Enable && !formatOk)
                return false;
        } else {
            return false;
        }
    }
    // The last group may be short: 6 channels form the groups 0-3 and 4-5, and the second one
    // needs either no channel or both in mode 1.
    for (size_t g = 0; g < set.size(); g += 4) {
        const size_t end = std::min(set.size(), g + 4);
        size_t ones = 0;
        for (size_t i = g; i < end; ++i)
            ones += set[i].m_Mode == 1 ? 1 : 0;
        if (ones != 0 && ones != end - g)
            return false;
    }
    return true;
}

MxDmaProcess::MxDmaProcess(bool input) : m_IsInput(input) {}

MxDmaProcess::~MxDmaProcess()
{
    // Derived sides stop their threads first; these are what remains.
    for (auto& t : m_DmaThreadList)
        t->Stop();
    // The threads go before the channels, because each was made with a raw pointer to its channel.
    m_DmaThreadList.clear();
    for (auto& c : m_Channels)
        c->Detach();
    m_Channels.clear();
}

void MxDmaProcess::SetProcess(IMxEngine* process, int index)
{
    m_pProcess = process;
    m_Index = index;
}

// Takes a 1-based port and counts the matrix ports before it. If ports 1 and 3 have the
// capability, port 3 gives 1 and port 2 gives -1; a port outside the device also gives -1.
int MxDmaProcess::GetMatrixPortIndex(const Device& device, int port)
{
    int before = 0;
    for (int i = 0; i < device.PortCount(); ++i) {
        const bool matrix = device.GetPortCaps(i).Has(CAP_MATRIX2);
        if (i == port - 1)
            return matrix ? before : -1;
        if (matrix)
            ++before;
    }
    return -1;
}

// Sets the port's direction, then makes and attaches the channel. It joins m_Channels only once
// attached, so on an earlier return the unique_ptr destroys it.
KVAPI_RESULT MxDmaProcess::AttachPort(Device& device, int port, int matrixPortIndex)
{
    IoConfigRecord dir;
    dir.m_Port = port;
    dir.m_Group = IOCONFIG_IODIR;
    dir.m_Value = dir.m_SubValue = m_IsInput ? IOCONFIG_INPUT : IOCONFIG_OUTPUT;
    if (KvapiFailed(device.SetIoConfig(&dir, 1)))
        return m_IsInput ? KVAPI_E_NO_SUCH_INPUT : KVAPI_E_NO_SUCH_OUTPUT;
    if (!device.GetPortCaps(port - 1).Has(CAP_MATRIX2))
        return KVAPI_E_NOT_SUPPORTED;
    std::unique_ptr<HdChannel> channel = MakeChannel(device);
    if (channel == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // With -1 each physical port looks up its own index; an explicit index is used for every entry
    // of the port as it is.
    if (matrixPortIndex == -1)
        matrixPortIndex = GetMatrixPortIndex(device, port);
    const KVAPI_RESULT r = channel->Attach(&device, port, matrixPortIndex, -1, 0);
    if (KvapiFailed(r))
        return r;
    m_Channels.push_back(std::move(channel));
    return r;
}

KVAPI_RESULT MxDmaProcess::AttachPorts(const MxPortData& port, int matrixPortIndex)
{
    // A side that already has channels must go through Reset before it can attach again.
    if (!m_Channels.empty())
        return KVAPI_E_ATTACHED;
    OnAttaching();
    KVAPI_RESULT r = KVAPI_OK;
    for (const MxPhysPort& entry : port.m_Ports) {
        r = entry.m_Device ? AttachPort(*entry.m_Device, entry.m_Port, matrixPortIndex) : KVAPI_E_INVALID_PORT;
        // Channels attached for earlier entries are undone as well, so the side ends up either
        // complete or empty.
        if (KvapiFailed(r)) {
            for (auto& c : m_Channels)
                c->Detach();
            m_Channels.clear();
            return r;
        }
    }
    // Copied only after every entry succeeded; a failed attach leaves the former port description
    // in place.
    m_PortData.Assign(port);
    return r;
}

// CheckVidStd works on the stored port data, so the standard is stored first. A code of -1 skips
// the check and lets PrepareVidStd read the standard from the port.
KVAPI_RESULT MxDmaProcess::SetVidStd(const KvVideoStandard& standard)
{
    m_PortData.m_VidStd = standard;
    if (standard.m_VidStd != -1)
        if (const KVAPI_RESULT r = m_PortData.CheckVidStd(m_IsInput); KvapiFailed(r))
            return r;
    return PrepareVidStd();
}

KVAPI_RESULT MxDmaProcess::PrepareVidStd()
{
    if (m_PortData.m_VidStd.m_VidStd == -1) {
        const int link = m_PortData.m_LinkStd;
        // With two or more channels, the standard can be read from the first port only under these
        // two link standards; otherwise the caller has to name it.
        if (m_Channels.size() >= 2 && link != KVAPI_VIDLNK_4K_SMPTE2081 && link != KVAPI_VIDLNK_4K_SMPTE2082)
            return KVAPI_E_NO_VIDSTD;
        if (m_PortData.m_Ports.empty() || !m_PortData.m_Ports[0].m_Device)
            return KVAPI_E_NO_VIDSTD;
        const MxPhysPort& first = m_PortData.m_Ports[0];
        int value = -1, subValue = -1;
        if (const KVAPI_RESULT r = first.m_Device->GetIoConfigSub(first.m_Port - 1, kMxDmaIoStd, &value, &subValue);
            KvapiFailed(r))
            return r;
        KvVideoStandard standard;
        int linkStd = -1;
        if (const KVAPI_RESULT r = KvapiIoStdToVidStd(value, subValue, &standard, &linkStd); KvapiFailed(r))
            return r;
        // The result is stored as if it had been set, so a later call takes the other branch and
        // writes it to the channels.
        m_PortData.m_VidStd = KvVideoStandard{standard.m_VidStd, 0};
        m_PortData.m_LinkStd = linkStd;
        if (const KVAPI_RESULT r = m_PortData.CheckVidStd(m_IsInput); KvapiFailed(r))
            return r;
    } else {
        // The whole picture's standard is first turned into what a single link carries, as that is
        // what each channel is set to.
        int linkCode = -1, linkOfLink = -1;
        if (const KVAPI_RESULT r =
                VideoStandardToLinkStandard(m_PortData.m_VidStd, m_PortData.m_LinkStd, &linkCode, &linkOfLink);
            KvapiFailed(r))
            return r;
        int value = -1, subValue = -1;
        const KvVideoStandard perLink{linkCode, m_PortData.m_VidStd.m_Variant};
        // The link standard matters here only if one link itself carries a 2160 standard; in other
        // cases -1 is passed.
        if (const KVAPI_RESULT r =
                KvapiVidStdToIoStd(perLink, IsVidStd4Link(linkCode) ? linkOfLink : -1, &value, &subValue);
            KvapiFailed(r))
            return r;
        // Stops at the first failure; channels before it keep the new setting.
        for (auto& c : m_Channels) {
            IoConfigRecord rec;
            rec.m_Port = -1;
            rec.m_Group = kMxDmaIoStd;
            rec.m_Value = value;
            rec.m_SubValue = subValue;
            if (const KVAPI_RESULT r = c->SetIoConfig(rec); KvapiFailed(r))
                return r;
        }
    }
    return OnPortsPrepared();
}

int MxDmaProcess::GetMaxPortValue() const
{
    int best = -1;
    for (const MxPhysPort& p : m_PortData.m_Ports)
        best = std::max(best, p.m_Value1);
    return best;
}

int MxDmaProcess::GetNumFrameBufs() const
{
    // The first channel stands for all of them.
    return m_Channels.empty() ? 0 : m_Channels[0]->GetNumFrames();
}

KVAPI_RESULT MxDmaProcess::ReadRefClock(uint64_t& count) const
{
    count = 0;
    if (m_Channels.empty() || m_Channels[0]->GetChannelHal() == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return m_Channels[0]->GetChannelHal()->GetRefClkCnt64(&count);
}

void MxDmaProcess::GetRefClkFreq(int64_t& frequency) const
{
    frequency = 0;
    if (!m_Channels.empty() && m_Channels[0]->GetDevice() != nullptr)
        frequency = int64_t(m_Channels[0]->GetDevice()->RefClkFreq());
}

// All threads get the same record set, and the counter is overwritten, so the previous transfer of
// this side must have completed before the next one starts.
KVAPI_RESULT MxDmaProcess::StartTransfer(int bufIndex, MxFrameImpl& frame)
{
    MxDmaData* data = SelectDmaData(frame);
    if (data == nullptr)
        return KVAPI_E_INVALID_ARG;
    data->SetFrameNumber(bufIndex);
    // Must be set before the first SetWork: a quick thread could otherwise report against the old
    // count.
    m_NumPendingTransfers.exchange(int32_t(m_DmaThreadList.size()));
    for (auto& t : m_DmaThreadList)
        t->SetWork(data);
    return KVAPI_OK;
}

bool MxDmaProcess::CompleteTransfer()
{
    // fetch_sub returns the value before the subtraction. With 4 threads the reports see 4, 3, 2
    // and 1, and only the last gets true.
    return m_NumPendingTransfers.fetch_sub(1) == 1;
}

// Tries every channel even after a failure and returns the first error met.
KVAPI_RESULT MxDmaProcess::SetNextFrame(int bufIndex)
{
    KVAPI_RESULT result = KVAPI_OK;
    for (auto& c : m_Channels)
        if (const KVAPI_RESULT r = c->SetNextFrame(int64_t(bufIndex)); KvapiFailed(r) && !KvapiFailed(result))
            result = r;
    return result;
}

void MxDmaProcess::CreateDmaThreads()
{
    // Sized in full before the threads take addresses of its elements; resizing it while they
    // exist could leave them with dangling pointers.
    m_DmaProfiles.resize(m_Channels.size());
    for (size_t i = 0; i < m_Channels.size(); ++i)
        m_DmaThreadList.push_back(
            std::make_unique<MxThreadDma>(m_pProcess, this, m_Channels[i].get(), int(i), &m_DmaProfiles[i]));
}

// Returns at the first failure with the earlier threads still running; StopThreads ends them.
KVAPI_RESULT MxDmaProcess::StartDmaThreads(const KvMxThreadSettings& settings)
{
    for (auto& t : m_DmaThreadList)
        if (const KVAPI_RESULT r = t->Start(settings); KvapiFailed(r))
            return r;
    return KVAPI_OK;
}

// Stops the side's own threads, then the DMA threads, then the channels they work on. The channels
// stay attached and the profiles stay readable.
KVAPI_RESULT MxDmaProcess::StopThreads()
{
    StopOwnThreads();
    for (auto& t : m_DmaThreadList)
        t->Stop();
    m_DmaThreadList.clear();
    for (auto& c : m_Channels)
        c->Stop();
    return KVAPI_OK;
}

// Call StopThreads first: the DMA threads still point at the channels destroyed here.
KVAPI_RESULT MxDmaProcess::Reset()
{
    for (auto& c : m_Channels)
        c->Detach();
    m_Channels.clear();
    m_PortData.Clear();
    return KVAPI_OK;
}

// The new action passes to the caller. Null means no channel, no lines, or a failed size query or
// buffer setup.
MxActionDma* MxDmaProcess::MakeVideoDma(const MxVidStdPropsSdi& props, int field, int link, int firstLine,
                                        int numLines, int dataFormat, int scaling, int stride, int mode) const
{
    if (m_Channels.empty() || numLines <= 0)
        return nullptr;
    auto pars = std::make_unique<KvFrameBufTrParsVideo>(field, scaling, stride, mode);
    pars->Init(0, nullptr, 0, dataFormat, firstLine, numLines);
    int size = 0;
    if (KvapiFailed(m_Channels[0]->GetVideoSize(*pars, &size)))
        return nullptr;
    pars->m_BufSize = MxDmaRound32(size);
    const bool multiLink = props.GetNumLinks() > 1;
    // Only a standard with several links marks the buffer with its link; otherwise it gets -1,
    // while the action below uses link 0 for any negative link.
    MxDmaBufRef<MxDataBufVideo> buf(new MxDataBufVideo(field, nullptr, multiLink ? link : -1));
    if (KvapiFailed(buf.Get()->ConfigureFromTransferPars(*pars, props)))
        return nullptr;
    auto* dma = new MxActionDma;
    // Ownership moves to the action only here, after the last step that can fail, so the early
    // returns leak nothing.
    dma->SetTransferPars(pars.release());
    dma->SetBuffer(buf.Get());
    dma->m_Link = std::max(link, 0);
    return dma;
}

// Same steps as MakeVideoDma, but sized by ANC area, and the link goes to the buffer's
// configuration rather than its constructor.
MxActionDma* MxDmaProcess::MakeAncDma(const MxFramePropsSdi& props, int area, int link, int firstLine,
                                      int numLines, int dataFormat, int ancMode, bool usb) const
{
    if (m_Channels.empty() || numLines <= 0)
        return nullptr;
    auto pars = std::make_unique<KvFrameBufTrParsAnc2>(area, ancMode, uint8_t(usb ? 1 : 0));
    pars->Init(0, nullptr, 0, dataFormat, firstLine, numLines);
    int size = 0;
    if (KvapiFailed(m_Channels[0]->GetAncAreaSize(*pars, &size)))
        return nullptr;
    pars->m_BufSize = MxDmaRound32(size);
    MxDmaBufRef<MxDataBufAnc> buf(new MxDataBufAnc);
    if (KvapiFailed(buf.Get()->ConfigureFromTransferPars(*pars, props, link)))
        return nullptr;
    auto* dma = new MxActionDma;
    dma->SetTransferPars(pars.release());
    dma->SetBuffer(buf.Get());
    dma->m_Link = std::max(link, 0);
    return dma;
}

// Same steps again, sized by whole lines; the buffer gets the link unchanged, whatever the number
// of links.
MxActionDma* MxDmaProcess::MakeRawDma(const MxVidStdPropsSdi& props, int link, int rawMode, int stride,
                                      int dataFormat, int firstLine, int numLines) const
{
    if (m_Channels.empty() || numLines <= 0)
        return nullptr;
    auto pars = std::make_unique<KvFrameBufTrParsRaw>(rawMode, stride);
    pars->Init(0, nullptr, 0, dataFormat, firstLine, numLines);
    int size = 0;
    if (KvapiFailed(m_Channels[0]->GetLinesSize(*pars, &size)))
        return nullptr;
    pars->m_BufSize = MxDmaRound32(size);
    MxDmaBufRef<MxDataBufRawSdi> buf(new MxDataBufRawSdi(nullptr, link));
    if (KvapiFailed(buf.Get()->ConfigureFromTransferPars(*pars, props.GetFrameProps(), 1)))
        return nullptr;
    auto* dma = new MxActionDma;
    dma->SetTransferPars(pars.release());
    dma->SetBuffer(buf.Get());
    dma->m_Link = std::max(link, 0);
    return dma;
}

KVAPI_RESULT MxDmaProcess::AddAncTransfers(const MxFramePropsSdi& props, int link, bool usb,
                                           std::vector<MxAction*>& actions) const
{
    const int fields = props.IsInterlaced() ? 2 : 1;
    for (int f = 1; f <= fields; ++f) {
        const int before = props.GetFirstVideoLine(f) - props.GetFirstLine(f);
        const int after = props.GetLastLine(f) - props.GetLastVideoLine(f);
        if (before > 0) {
            MxActionDma* a = MakeAncDma(props, 4, link, props.GetFirstLine(f), before, 128, 0, usb);
            // Actions pushed before a failure stay in the list for the caller to deal with.
            if (a == nullptr)
                return KVAPI_E_INTERNAL;
            actions.push_back(a);
        }
        if (after > 0) {
            MxActionDma* a = MakeAncDma(props, 4, link, props.GetLastVideoLine(f) + 1, after, 128, 0, usb);
            if (a == nullptr)
                return KVAPI_E_INTERNAL;
            actions.push_back(a);
        }
    }
    const bool g3 = props.Is3g();
    // Mode 0 is used only for 3G output; input and other outputs use mode 1. The data format below
    // depends on 3G alone, in both directions.
    const int hancMode = m_IsInput ? 1 : (g3 ? 0 : 1);
    MxActionDma* hanc = MakeAncDma(props, 2, link, 1, props.GetNumLines(), g3 ? 64 : 128, hancMode, usb);
    if (hanc == nullptr)
        return KVAPI_E_INTERNAL;
    actions.push_back(hanc);
    return KVAPI_OK;
}

} // namespace Kvapi::Hlm1_0
