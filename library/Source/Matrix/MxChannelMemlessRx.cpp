/*
 * Drives a row's channel SDI receiver from attachment to line delivery. Attach opens the function
 * blocks and brings them to idle, SetVidStd then derives the ring layout and allocates the ring,
 * and the base class's transitions call the Hw hooks to start and stop reception. In the ring each
 * frame is a padded header followed by its lines, so a reader locates a header with
 * FindFrameHeader, consumes it with ReadFrameHeader, views lines through PeekLines and releases
 * them with SkipLines. These calls share the receiver's single read position and m_Layout, so
 * their order matters.
 */
#include "Matrix/MxChannelMemlessRx.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "Caps/IoConfigTable.h"
#include "Channel/Base/AsiSdiRxSlavePorts_Bb2.h"
#include "Device/Core/Device.h"
#include "KvCaps.h"
#include "KvMxVideoProps.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Sdi/KvPalCHSDIRX.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "Xp/Wire/MxRxFrameHeader.h"
#include "Xp/Base/XpAlignedAlloc.h"

namespace Kvapi {

namespace {

constexpr int kMxRxCfgWord200 = 200;
constexpr int kMxRxCfgWord4 = 4;
constexpr int kMxRxSlaveValue = 2;
// Wider units than this are no bus the receiver can have: its answer is refused.
constexpr int kMxRxMaxBusBits = 4096;
// 512 bytes, one unit of the widest accepted bus. Both header readers compare m_HdrBytes with it
// before filling their stack buffers.
constexpr int kMxRxMaxHdrBytes = kMxRxMaxBusBits / 8;

} // namespace

// The scratch line comes from AlignedAlloc, so it needs the matching AlignedFree instead of
// unique_ptr's default delete.
void MxChannelMemlessRx::ScratchFree::operator()(uint8_t* p) const noexcept
{
    AlignedFree(p);
}

// Defined here because the header only forward-declares the types held by unique_ptr, and they
// must be complete at this point.
MxChannelMemlessRx::MxChannelMemlessRx() = default;

MxChannelMemlessRx::~MxChannelMemlessRx()
{
    // Runs while this class's Hw hooks can still be reached; in the base destructor they would
    // already be pure virtual. Detach leaves the slave ports in place, so they are released
    // afterwards.
    Detach();
    m_SlavePorts.reset();
}

KVAPI_RESULT MxChannelMemlessRx::Attach(const MxPortData& port)
{
    int master = -1;
    if (auto r = CheckAttach(IsAttached(), port, master); r != KVAPI_OK)
        return r;
    // Allocated before m_Af, whose presence is what IsAttached tests, so running out of memory
    // here leaves the row unattached.
    m_Scratch.reset(static_cast<uint8_t*>(AlignedAlloc(32, kScratchBytes)));
    if (!m_Scratch)
        return KVAPI_E_OUT_OF_MEM;
    const MxPhysPort& entry = port.m_Ports[size_t(master)];
    m_Af = std::make_unique<KvAf>();
    // Port numbers in the row are 1-based while the device calls take a 0-based index, hence the -
    // 1. From here on a failure has to go through Detach, because m_Af already makes the row count
    // as attached.
    if (auto r = m_Af->InitUnnamed(kAfAsiSdiRx, entry.m_Device->GetCoreProxy(), entry.m_Port - 1); r != KVAPI_OK) {
        Detach();
        return r;
    }
    // Access mode and port data must be set before the blocks open: Init passes the one to the
    // receiver and reads the ports from the other.
    m_ExclusiveAccess = !port.m_SharedAccess;
    m_PortData.Assign(port);
    m_Downscale12gTo3g = false;
    // A port without the capability, or a failed query, leaves the downscale flag false.
    if (entry.m_Device->GetPortCaps(entry.m_Port - 1).Has(CAP_SCALE_12GTO3G)) {
        int value = -1;
        if (entry.m_Device->GetIoConfigValue(entry.m_Port - 1, IOCONFIG_IODOWNSCALE, &value) == KVAPI_OK)
            m_Downscale12gTo3g = value == IOCONFIG_SCALE_12GTO3G;
    }
    KVAPI_RESULT r = OpenFunctionBlocks();
    if (r == KVAPI_OK)
        r = Init();
    if (r != KVAPI_OK)
        Detach();
    return r;
}

KVAPI_RESULT MxChannelMemlessRx::OpenFunctionBlocks()
{
    return m_Af->GetPal("", &m_RxPal);
}

KVAPI_RESULT MxChannelMemlessRx::Init()
{
    std::string owner;
    if (auto r = m_RxPal->Open(m_ExclusiveAccess, owner); r != KVAPI_OK)
        return r;
    if (auto r = OpenSlavePorts(); r != KVAPI_OK)
        return r;
    // The state left by an earlier attachment says nothing about the blocks just opened, so it is
    // marked unset before idle is requested.
    m_OpState = kOpUnset;
    if (auto r = SetOperationalMode(kOpIdle); r != KVAPI_OK)
        return r;
    const MxPhysPort& first = m_PortData.m_Ports[0];
    if (first.m_Device->GetPortCaps(first.m_Port - 1).Has(CAP_DMATESTMODE)) {
        IoConfigRecord rec{-1, IoConfigIndex("DMATESTMODE"), IOCONFIG_FALSE, -1, -1, -1};
        if (auto r = SetIoConfig(rec); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxChannelMemlessRx::OpenSlavePorts()
{
    // Runs at attach, when the state may still be unset, and again for each SetVidStd, which
    // requires idle.
    if (m_OpState != kOpIdle && m_OpState != kOpUnset)
        return KVAPI_E_NOT_IDLE;
    const MxPhysPort& master = Master();
    // Released first because the assignment below would otherwise construct the new object while
    // the old one still holds its ports.
    m_SlavePorts.reset();
    m_SlavePorts = std::make_unique<AsiSdiRxSlavePorts_Bb2>(master.m_Device.Get());
    std::vector<int> slaves;
    if (auto r = PrepareQuadLinkSlaves(IOCONFIG_INPUT, &AsiSdiRxSlavePorts_Bb2::SetIoConfigOnSlaves, slaves);
        r != KVAPI_OK)
        return r;
    if (auto r = m_SlavePorts->Init(slaves, kMxRxSlaveValue, m_ExclusiveAccess); r != KVAPI_OK)
        return r;
    return m_SlavePorts->SetOperationalMode(kOpIdle);
}

KVAPI_RESULT MxChannelMemlessRx::Detach()
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // Stops the receiver while its blocks and port data still exist. The result is ignored so that
    // teardown continues after a failed stop.
    Stop();
    // Null when Attach failed before the receiver was obtained.
    if (m_RxPal != nullptr)
        m_RxPal->ReleaseBuffer();
    // Destroys the receiver along with its owner and makes IsAttached false, so m_RxPal must not
    // be used past this line.
    m_Af.reset();
    m_RxPal = nullptr;
    m_ExclusiveAccess = false;
    m_PortData.Clear();
    m_Scratch.reset();
    return KVAPI_OK;
}

KVAPI_RESULT MxChannelMemlessRx::SlaveMode(int mode)
{
    return m_SlavePorts->SetOperationalMode(mode);
}

KVAPI_RESULT MxChannelMemlessRx::HwIdleToStandby()
{
    if (!m_SlavePorts || m_RxPal == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (auto r = SlaveMode(kOpRun); r != KVAPI_OK)
        return r;
    return m_RxPal->SetRxControl(KvPalCHSDIRX::RxIdle);
}

KVAPI_RESULT MxChannelMemlessRx::HwStandbyToIdle()
{
    if (m_SlavePorts) {
        if (auto r = SlaveMode(kOpRun); r != KVAPI_OK)
            return r;
    }
    // A missing receiver counts as success here, whereas the transitions towards run return
    // KVAPI_E_NOT_INITIALIZED.
    return m_RxPal != nullptr ? m_RxPal->SetRxControl(KvPalCHSDIRX::RxIdle) : KVAPI_OK;
}

KVAPI_RESULT MxChannelMemlessRx::HwStandbyToRun()
{
    if (!m_SlavePorts || m_RxPal == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (auto r = SlaveMode(kOpRun); r != KVAPI_OK)
        return r;
    return m_RxPal->SetRxControl(KvPalCHSDIRX::RxReceive);
}

KVAPI_RESULT MxChannelMemlessRx::HwRunToStandby()
{
    // Standby keeps the receiver at RxIdle whichever side it is entered from, so both directions
    // share one body.
    return HwIdleToStandby();
}

KVAPI_RESULT MxChannelMemlessRx::SetIoConfig(IoConfigRecord& record)
{
    if (auto r = MxChannelMemless::SetIoConfig(record); r != KVAPI_OK)
        return r;
    // Follows the device only after a successful write. GetVidStdInfo uses the new flag at once,
    // but the receive configuration picks it up at the next SetVidStd.
    if (record.m_Group == IOCONFIG_IODOWNSCALE)
        m_Downscale12gTo3g = record.m_Value == IOCONFIG_SCALE_12GTO3G;
    return KVAPI_OK;
}

int MxChannelMemlessRx::GetSdiRateClass(const MxVidStdPropsSdi& props)
{
    const MxFramePropsSdi& link = props.GetFrameProps();
    int rate = 1;
    if (link.IsSd())
        rate = 0;
    else if (link.Is4k())
        rate = double(link.GetFrameRateNum()) / double(link.GetFrameRateDen()) > 30.0 ? 4 : 3;
    else if (link.Is3g())
        rate = 2;
    // For a quad link the class describes the whole picture, not one cable: four HD links (1)
    // become 3 and four 3G links (2) become 4.
    if (props.Is4k() && props.GetNumLinks() == 4)
        rate = rate == 1 ? 3 : 4;
    return rate;
}

KVAPI_RESULT MxChannelMemlessRx::BuildRxLineLayout(const MxVidStdPropsSdi& props, int busWidth, MxRxLayout& layout)
{
    // A width below 8 bits would give a unit of 0 and a division by zero below.
    if (!props.IsValid() || busWidth < 8)
        return KVAPI_E_INVALID_VIDSTD;
    MxRxLayout l;
    l.m_Unit = busWidth / 8;
    // Rounds the header up to whole units; with a 128-bit bus the unit is 16, and any header of 17
    // to 32 bytes takes 32.
    l.m_HdrBytes = (int32_t(KvWire::MxRxFrameHeaderBytes) + l.m_Unit - 1) / l.m_Unit * l.m_Unit;
    l.m_Lines = MxCodedFramePropsSdi(props).CountLines();
    if (auto r = BuildLineLayout(props, l.m_Unit, 0, l.m_Line); r != KVAPI_OK)
        return r;
    l.m_Is4k = props.Is4k() ? 1 : 0;
    // Written only on success, so a failed call leaves the caller's layout untouched.
    layout = l;
    return KVAPI_OK;
}

KVAPI_RESULT MxChannelMemlessRx::SetVidStd(const MxVidStdPropsSdi& props, int frames)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_OpState != kOpIdle)
        return KVAPI_E_NOT_IDLE;
    if (!props.IsValid())
        return KVAPI_E_NO_VIDSTD;
    // CheckVidStd works on the row's own data, so the standards are stored first and stay stored
    // even when the check fails.
    m_PortData.m_VidStd = props.GetVidStd();
    m_PortData.m_LinkStd = props.GetLinkStd();
    if (auto r = m_PortData.CheckVidStd(true); r != KVAPI_OK)
        return r;
    const MxCodedFramePropsSdi coded(props);
    if (auto r = OpenSlavePorts(); r != KVAPI_OK)
        return r;
    // From here a failure leaves no coded standard behind; the new one is stored only once the
    // ring has been allocated.
    m_Coded = MxCodedFramePropsSdi();
    int value = -1, subValue = -1;
    if (auto r = KvapiVidStdToIoStd(coded.GetVidStd(), props.GetLinkStd(), &value, &subValue); r != KVAPI_OK)
        return r;
    IoConfigRecord std{-1, IOCONFIG_IOSTD, value, subValue, -1, -1};
    if (auto r = SetIoConfig(std); r != KVAPI_OK)
        return r;

    KvChSdiRxConfig config;
    for (const MxPhysPort& p : m_PortData.m_Ports)
        config.m_ports.push_back(p.m_Port);
    const bool is4k = props.Is4k();
    // 250000 divided by the frame rate, a quarter of the frame period in microseconds: 25/1 gives
    // 10000, 30000/1001 gives 8341 after truncation.
    const int64_t period = coded.GetFrameRateNum() > 0
                               ? int64_t(coded.GetFrameRateDen()) * 250000 / coded.GetFrameRateNum()
                               : 0;
    // For a 2160-line standard the symbol counts double and the line count halves, for example
    // 2250 lines to 1125, which keeps their product.
    const int factor = is4k ? 2 : 1;
    config.m_words[1] = int32_t(period);
    config.m_words[2] = kMxRxCfgWord200;
    config.m_words[3] = kMxRxCfgWord4;
    config.m_words[4] = coded.GetNumSymsHanc(true) * factor;
    config.m_words[5] = coded.GetNumSymsVideo2() * factor;
    config.m_words[6] = is4k ? coded.CountLines() / 2 : coded.CountLines();
    config.m_rateCode = GetSdiRateClass(props);
    config.m_interlaced = coded.IsInterlaced() ? 1 : 0;
    config.m_downscale12gTo3g = m_Downscale12gTo3g ? 1 : 0;

    int busWidth = 0;
    if (auto r = m_RxPal->GetBusWidth(&busWidth); r != KVAPI_OK)
        return r;
    // The unit must keep transfers whole words; the header buffer of the search is sized by it.
    if (busWidth < 32 || busWidth > kMxRxMaxBusBits || busWidth % 32 != 0)
        return KVAPI_E_DEV_DRIVER;
    MxRxLayout layout;
    if (auto r = BuildRxLineLayout(props, busWidth, layout); r != KVAPI_OK)
        return r;
    // A line that wraps around the ring's end is copied whole into the scratch buffer, so the
    // stride may not exceed it.
    if (layout.m_Line.m_Stride <= 0 || layout.m_Line.m_Stride > kScratchBytes)
        return KVAPI_E_BUF_TOO_LARGE;
    m_Layout = layout;
    // Every frame takes its lines plus one padded header, summed in 64 bits.
    const int64_t frameBytes = int64_t(layout.m_Lines) * layout.m_Line.m_Stride + layout.m_HdrBytes;
    // Four frames of 5,000,000 bytes give a 32 MiB ring. At the 256 MiB cap, which still fits 32
    // bits, the ring can hold fewer frames than requested.
    config.m_words[0] = int32_t(ComputeDmaBufferSize(frames, frameBytes));
    if (auto r = m_RxPal->AllocateBuffer(config); r != KVAPI_OK)
        return r;
    m_Coded = coded;
    return KVAPI_OK;
}

KVAPI_RESULT MxChannelMemlessRx::GetVidStdInfo(KvRxVidStdInfo& info)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    return m_RxPal->GetVidStdInfo(&info, m_Downscale12gTo3g);
}

KVAPI_RESULT MxChannelMemlessRx::GetFrameStatus(MxRxFrameStatus& status, int value)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    bool valid = false;
    if (auto r = m_RxPal->GetFrameStatus(value, &status.m_Counter, &status.m_Kind, &valid); r != KVAPI_OK)
        return r;
    status.m_Valid = valid ? 1 : 0;
    // The count is carried on even when the status is not valid, so the 64-bit number keeps
    // following the hardware.
    status.m_FrameNo = ExtendFrameCount(status.m_Counter);
    return KVAPI_OK;
}

void MxChannelMemlessRx::Describe(MxSdiLineBuf& line, uint8_t* at, bool inRing, int run) const
{
    const MxSdiLineLayout& l = m_Layout.m_Line;
    // Clears a reused descriptor, so a one-plane line has null second-plane pointers and zero
    // counts.
    line = MxSdiLineBuf{};
    // Receive layouts are built with 0 line header bytes, so this is null and HANC begins at the
    // line's first byte.
    line.m_LineHdr = l.m_LineHdrBytes > 0 ? at : nullptr;
    uint8_t* p = at + l.m_LineHdrBytes;
    line.m_NumHancPlanes = l.m_NumHancPlanes;
    line.m_HancSyms0 = l.m_HancSyms0;
    line.m_Hanc0 = p;
    p += l.m_HancBytes0;
    if (l.m_NumHancPlanes > 1) {
        line.m_HancSyms1 = l.m_HancSyms1;
        line.m_Hanc1 = p;
        p += l.m_HancBytes1;
    }
    line.m_NumVancPlanes = l.m_NumVancPlanes;
    line.m_VancSyms0 = l.m_VancSyms0;
    line.m_Vanc0 = p;
    if (l.m_NumVancPlanes > 1) {
        line.m_VancSyms1 = l.m_VancSyms1;
        // The second VANC plane lies inside the active part; p is not advanced, because m_Video
        // must equal m_Vanc0.
        line.m_Vanc1 = p + l.m_VancBytes0;
    }
    line.m_VideoSyms = l.m_VideoSyms;
    line.m_Video = p;
    line.m_InRing = inRing ? 1 : 0;
    line.m_RunLength = run;
}

KVAPI_RESULT MxChannelMemlessRx::GetLines(int maxLines, MxSdiLineBuf* lines, int& count)
{
    return PeekLines(maxLines, lines, 0, count);
}

// Cuts the ring into strides from the read position, so the frame header must already be consumed
// and skip plus maxLines should stay within the frame. The next header would shift the lines
// behind it. Nothing to deliver is KVAPI_OK with a count of 0.
KVAPI_RESULT MxChannelMemlessRx::PeekLines(int maxLines, MxSdiLineBuf* lines, int skip, int& count)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    count = 0;
    const int64_t stride = m_Layout.m_Line.m_Stride;
    if (stride <= 0 || maxLines <= 0 || lines == nullptr || skip < 0)
        return KVAPI_OK;
    // load is all received data in bytes, contig the part of it that lies before the ring's end.
    int load = 0, contig = 0;
    uint8_t* p = m_RxPal->GetReadPtr(&load, &contig);
    uint8_t* start = nullptr;
    if (p == nullptr || m_RxPal->GetBuffer(&start) != KVAPI_OK)
        return KVAPI_OK;
    int64_t avail = load, run = contig;
    const int64_t skipBytes = int64_t(skip) * stride;
    if (skipBytes >= avail)
        return KVAPI_OK;
    // Moves the start past the skipped lines. With stride 100, contig 250 and load 600, skipping 3
    // lines passes the ring's end: p becomes start + 50, and the remaining 300 bytes form one run.
    if (skipBytes > 0 && skipBytes < run) {
        p += skipBytes;
        avail -= skipBytes;
        run -= skipBytes;
    } else if (skipBytes >= run && skipBytes > 0) {
        p = start + (skipBytes - run);
        avail -= skipBytes;
        run = avail;
    }
    // With stride 100, contig 250, load 600 and no skip, two lines lie before the end, the third
    // is split 50/50 and three follow from start + 50. Their run lengths are 2, 1, 0, 3, 2, 1.
    const int64_t inRun = run / stride;
    const int64_t total = std::min<int64_t>(maxLines, avail / stride);
    const int64_t first = std::min(total, inRun);
    for (int64_t i = 0; i < first; ++i, p += stride)
        Describe(lines[count++], p, true, int(first - i));
    int64_t remaining = total - count;
    if (remaining <= 0)
        return KVAPI_OK;
    // Bytes of a split line before the ring's end; 0 means the run ended on a line boundary and
    // reading resumes at the start.
    const int64_t part = run - inRun * stride;
    if (part <= 0) {
        p = start;
    } else {
        // The one line that wraps around the ring's end.
        std::memcpy(m_Scratch.get(), p, size_t(part));
        std::memcpy(m_Scratch.get() + part, start, size_t(stride - part));
        // Run length 0 tells the caller that this line has no neighbour in memory.
        Describe(lines[count++], m_Scratch.get(), false, 0);
        p = start + (stride - part);
        if (--remaining <= 0)
            return KVAPI_OK;
    }
    for (int64_t i = 0; i < remaining; ++i, p += stride)
        Describe(lines[count++], p, true, int(remaining - i));
    return KVAPI_OK;
}

KVAPI_RESULT MxChannelMemlessRx::GetRing(uint8_t** start, int* size) const
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (auto r = m_RxPal->GetBuffer(start); r != KVAPI_OK)
        return r;
    return m_RxPal->GetBufferSize(size);
}

int MxChannelMemlessRx::GetNumLinesInFifo()
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    int load = 0;
    if (m_Layout.m_Line.m_Stride <= 0 || m_RxPal->GetFifoLoad(&load) != KVAPI_OK)
        return 0;
    // Rounds down, so a partly received line is not counted. The load is plain bytes, so headers
    // of further frames in it count towards the lines too.
    return load / m_Layout.m_Line.m_Stride;
}

KVAPI_RESULT MxChannelMemlessRx::SkipLines(int lines)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (lines != -1) {
        int size = 0;
        if (auto r = m_RxPal->GetBufferSize(&size); r != KVAPI_OK)
            return r;
        if (lines < 0 || size <= 0)
            return KVAPI_E_INVALID_ARG;
        // A full turn of the ring ends at the same offset, so only the remainder is skipped: 2000
        // lines of 5000 bytes in an 8 MiB ring move it by 1,611,392. The 64-bit product cannot
        // overflow, and size was checked above.
        const int64_t bytes = int64_t(lines) * m_Layout.m_Line.m_Stride % size;
        return m_RxPal->SkipData(int(bytes));
    }
    int write = 0;
    if (auto r = m_RxPal->GetDriverWriteOffset(&write); r != KVAPI_OK)
        return r;
    const int unit = std::max(1, int(m_Layout.m_Unit));
    // Rounds the write offset down to a unit, for example 1000 to 992 with a unit of 16, so later
    // reads stay aligned. The lower bound of 1 covers a row that has no layout yet.
    return m_RxPal->SetReadOffset(write / unit * unit);
}

// A sequence of -1 accepts whatever number arrives and returns it. On a mismatch sequence takes
// the received number, so the caller can resynchronise, and the format is not compared. time is
// written in every case.
KVAPI_RESULT MxChannelMemlessRx::CheckFrameHeader(const uint8_t* header, int& sequence, uint64_t& time) const
{
    const KvWire::MxRxFrameHeader h = KvWire::ReadMxRxFrameHeader(header);
    time = h.m_time;
    KVAPI_RESULT r = KVAPI_OK;
    if (sequence == -1)
        sequence = h.m_sequence;
    if (sequence != h.m_sequence) {
        sequence = h.m_sequence;
        r = KVAPI_E_INVALID;
    }
    if (r == KVAPI_OK && KvWire::MxRxFrameIs2160(h) != m_Layout.m_Is4k)
        r = KVAPI_E_INVALID_FORMAT;
    return r;
}

KVAPI_RESULT MxChannelMemlessRx::ReadFrameHeader(int& sequence, uint64_t& time, bool peek)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // The padding to the unit goes with the header, so the first line starts where the
    // read stops on every bus width.
    const int n = m_Layout.m_HdrBytes;
    // Without a standard the header size is still 0; the upper bound keeps the read within the
    // stack buffer.
    if (n < int(KvWire::MxRxFrameHeaderBytes) || n > kMxRxMaxHdrBytes)
        return KVAPI_E_NO_VIDSTD;
    alignas(8) std::array<uint8_t, kMxRxMaxHdrBytes> header{};
    // Without peek the header is consumed even when the marker or the checks below reject it.
    if (auto r = peek ? m_RxPal->PeekData(header.data(), n) : m_RxPal->Read(header.data(), n); r != KVAPI_OK)
        return r;
    if (KvWire::ReadMxRxFrameHeader(header.data()).m_marker != KvWire::MxRxFrameMarker)
        return KVAPI_E_OUT_OF_SYNC;
    return CheckFrameHeader(header.data(), sequence, time);
}

// Searches in unit steps and leaves the read position on the header found, so ReadFrameHeader can
// follow. Data passed over is discarded even when the search fails. time may come from a rejected
// candidate, but sequence changes only on success.
KVAPI_RESULT MxChannelMemlessRx::FindFrameHeader(int& sequence, uint64_t& time, int limit)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    const int hdr = m_Layout.m_HdrBytes;
    const int unit = m_Layout.m_Unit;
    if (hdr <= 0 || unit <= 0 || hdr > kMxRxMaxHdrBytes)
        return KVAPI_E_NOT_FOUND;
    constexpr int kHeader = int(KvWire::MxRxFrameHeaderBytes);
    // Every candidate is checked against the caller's expectation, not against the
    // number of a stale header met on the way.
    const int expected = sequence;
    for (;;) {
        int load = 0, contig = 0;
        const uint8_t* p = m_RxPal->GetReadPtr(&load, &contig);
        if (p == nullptr)
            return KVAPI_E_NOT_FOUND;
        if (limit != -1) {
            load = std::min(limit, load);
            contig = std::min(limit, contig);
        }
        // The contiguous part is scanned in place, in whole header lengths; beyond counts the
        // header lengths the load holds past it.
        const int units = contig / hdr;
        const int beyond = load / hdr - units;
        const int scanned = units * hdr;
        for (int c = 0; c < scanned && c + kHeader <= contig; c += unit) {
            if (KvWire::ReadMxRxFrameHeader(p + c).m_marker != KvWire::MxRxFrameMarker)
                continue;
            // CheckFrameHeader overwrites its argument on a mismatch, so each candidate gets a
            // fresh copy.
            int seq = expected;
            if (CheckFrameHeader(p + c, seq, time) == KVAPI_OK) {
                sequence = seq;
                return c == 0 ? KVAPI_OK : m_RxPal->SkipData(c);
            }
        }
        if (scanned > 0) {
            if (auto r = m_RxPal->SkipData(scanned); r != KVAPI_OK)
                return r;
        }
        if (beyond < 1)
            return KVAPI_E_NOT_FOUND;
        alignas(8) std::array<uint8_t, kMxRxMaxHdrBytes> header{};
        // Less than one header length is now left before the ring's end or the limit, so the
        // header at the read position is copied out instead of read in place.
        if (auto r = m_RxPal->PeekData(header.data(), hdr); r != KVAPI_OK)
            return r;
        if (KvWire::ReadMxRxFrameHeader(header.data()).m_marker == KvWire::MxRxFrameMarker) {
            int seq = expected;
            if (CheckFrameHeader(header.data(), seq, time) == KVAPI_OK) {
                sequence = seq;
                return KVAPI_OK;
            }
        }
        if (auto r = m_RxPal->SkipData(unit); r != KVAPI_OK)
            return r;
        // Restricts the next pass to what this one saw, so data arriving meanwhile cannot prolong
        // the search. With load 4096, contig 1024 and header and unit of 32, 3040 bytes remain.
        limit = load - scanned - unit;
        if (limit <= 0)
            return KVAPI_E_NOT_FOUND;
    }
}

} // namespace Kvapi
