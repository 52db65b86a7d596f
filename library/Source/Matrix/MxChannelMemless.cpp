/*
 * Runs a channel on a function-block device: it checks the ports, sizes the DMA ring, lays out the
 * lines and steps the operating state. Start, StartStandby and Stop all end in SetOperationalMode,
 * which splits a change into steps between the neighbouring states idle, standby and run. Each
 * step goes through Transition, which calls the hardware routine and records the new state only on
 * success. Starting needs an attached channel and a valid coded frame.
 */
#include "Matrix/MxChannelMemless.h"

#include <vector>

#include "Caps/IoConfigTable.h"
#include "Device/Core/Device.h"
#include "KvCaps.h"
#include "KvMxVideoProps.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

namespace {

// A count above the high mark followed by one below the low mark is taken as a wrap, which leaves
// room for missed frames around it.
constexpr uint16_t kMxCounterWrapHigh = 0xFF00;
constexpr uint16_t kMxCounterWrapLow = 256;
constexpr int64_t kMxRingGranule = 4096;
// Lines travel through the DMA in the 10-bit 4:2:2 coding.
constexpr int kMxLineFormat = UYVY422_10B;

} // namespace

int64_t MxFrameCounter::Extend(uint16_t count)
{
    // The upper bits come from the last frame number, the lower 16 from the hardware. From
    // 0x1FFFE, a count of 3 first gives 0x10003, and the wrap below makes it 0x20003.
    int64_t number = (m_FrameNo & ~int64_t(0xFFFF)) | count;
    // The first count after a reset has no predecessor, so it must not be taken for a wrap.
    if (m_HwCountValid && m_LastHwCount > kMxCounterWrapHigh && count < kMxCounterWrapLow)
        number += 0x10000;
    m_FrameNo = number;
    m_LastHwCount = count;
    m_HwCountValid = true;
    return m_FrameNo;
}

int64_t MxChannelMemless::ComputeDmaBufferSize(int64_t frames, int64_t frameBytes)
{
    // A product that leaves the 64-bit range only ends up at the upper clamp.
    int64_t size = 0;
    // Dividing the limit instead of multiplying first avoids the overflow. Zero or negative input
    // leaves the size at 0, to be raised by the lower clamp.
    if (frames > 0 && frameBytes > 0)
        size = frames > kMaxRingBytes / frameBytes ? kMaxRingBytes : frames * frameBytes;
    // Rounds up to whole 4096-byte units, then to a power of two. Three frames of 5000000 bytes
    // give 15003648, then 16777216, before the clamps.
    size = (size + kMxRingGranule - 1) / kMxRingGranule * kMxRingGranule;
    int64_t power = 1;
    while (power < size)
        power <<= 1;
    size = power;
    if (size > kMaxRingBytes)
        size = kMaxRingBytes;
    if (size < kMinRingBytes)
        size = kMinRingBytes;
    return size;
}

KVAPI_RESULT MxChannelMemless::CheckAttach(bool attached, const MxPortData& port, int& master)
{
    // Stays -1 on every failure, so a caller cannot pick up a stale index.
    master = -1;
    if (attached)
        return KVAPI_E_ATTACHED;
    if (port.m_Ports.empty())
        return KVAPI_E_INVALID_PORT;
    const Device* first = port.m_Ports[0].m_Device.Get();
    for (const MxPhysPort& p : port.m_Ports) {
        const Device* d = p.m_Device.Get();
        if (d == nullptr || d->Category() != 0)
            return KVAPI_E_DEVICE;
        if (auto r = d->CheckFirmwareStatus(); r != KVAPI_OK)
            return r;
        // All entries must be ports of one physical device, compared by serial number.
        if (first == nullptr || d->Serial() != first->Serial())
            return KVAPI_E_DEVICE;
        if (p.m_Port < 1 || p.m_Port > d->PortCount())
            return KVAPI_E_NO_SUCH_PORT;
    }
    // FindEntry reports the port number it chose through found; -1 means there was none, and the
    // reference must not be used then.
    int found = -1;
    const MxPhysPort& entry = port.FindEntry(found);
    if (found == -1)
        return KVAPI_E_INVALID_PORT;
    // The index comes from the address, which works only because FindEntry returns a reference
    // into m_Ports and not a copy.
    master = int(&entry - port.m_Ports.data());
    return KVAPI_OK;
}

const MxPhysPort& MxChannelMemless::Master() const
{
    // The same lookup with -1 as in CheckAttach, so both arrive at the same entry. The port number
    // it reports is not needed here.
    int port = -1;
    return m_PortData.FindEntry(port);
}

KVAPI_RESULT MxChannelMemless::BuildLineLayout(const MxVidStdPropsSdi& props, int unit, int lineHdrBytes,
                                               MxSdiLineLayout& line)
{
    if (!props.IsValid() || unit < 1)
        return KVAPI_E_INVALID_VIDSTD;
    const MxCodedFramePropsSdi coded(props);
    const KvMxHancProps hanc = props.GetHancProps(kMxLineFormat);
    const std::vector<KvMxVancProps> vanc = props.GetVancProps(kMxLineFormat);
    const KvMxVideoProps video = props.GetVideoProps(kMxLineFormat);
    if (!coded.IsValid() || !hanc.IsValid() || !video.IsValid() || hanc.GetNumPlanes() < 1 ||
        hanc.GetNumPlanes() > 2 || video.GetNumPlanes() < 1 || video.GetNumPlanes() > 2)
        return KVAPI_E_INVALID_VIDSTD;
    // Filled locally and copied at the end, so the caller's layout is untouched on an error.
    MxSdiLineLayout l;
    l.m_LineHdrBytes = lineHdrBytes;
    l.m_NumHancPlanes = hanc.GetNumPlanes();
    l.m_HancSyms0 = hanc.m_Planes[0].m_NumSyms;
    l.m_HancBytes0 = hanc.m_Planes[0].GetLineSize(unit);
    if (l.m_NumHancPlanes > 1) {
        l.m_HancSyms1 = hanc.m_Planes[1].m_NumSyms;
        l.m_HancBytes1 = hanc.m_Planes[1].GetLineSize(unit);
    } else if (props.Is4k()) {
        // A coded 2160-line line carries the blanking of two sub-images, one area each
        // (a receiver is configured for twice the link's HANC symbols).
        l.m_NumHancPlanes = 2;
        l.m_HancSyms1 = l.m_HancSyms0;
        l.m_HancBytes1 = l.m_HancBytes0;
    }
    l.m_NumVancPlanes = video.GetNumPlanes();
    // A standard without VANC is accepted; the VANC fields then keep their defaults.
    if (!vanc.empty() && vanc[0].GetNumPlanes() >= 1) {
        l.m_VancSyms0 = vanc[0].m_Planes[0].m_NumSyms;
        l.m_VancBytes0 = vanc[0].m_Planes[0].GetLineSize(unit);
        if (l.m_NumVancPlanes > 1 && vanc[0].GetNumPlanes() > 1) {
            l.m_VancSyms1 = vanc[0].m_Planes[1].m_NumSyms;
            l.m_VancBytes1 = vanc[0].m_Planes[1].GetLineSize(unit);
        }
    }
    l.m_VideoSyms = video.m_Planes[0].m_NumSyms;
    l.m_VideoBytes = video.m_Planes[0].GetLineSize(unit);
    // The second area is added only if both copies fit into the active part: 2400 VANC bytes fit
    // 4800 video bytes exactly.
    if (props.Is4k() && l.m_NumVancPlanes == 1 && 2 * l.m_VancBytes0 <= l.m_VideoBytes) {
        // Likewise the active part of a blanking line: the link's VANC, once per sub-image.
        l.m_NumVancPlanes = 2;
        l.m_VancSyms1 = l.m_VancSyms0;
        l.m_VancBytes1 = l.m_VancBytes0;
    }
    // VANC is not added, since it occupies the active part in place of video. A 16-byte header,
    // two HANC areas of 400 and 4800 video bytes make 5616. The second HANC area must be settled
    // before this sum.
    l.m_Stride = l.m_LineHdrBytes + l.m_HancBytes0 + l.m_HancBytes1 + l.m_VideoBytes;
    line = l;
    return KVAPI_OK;
}

int MxChannelMemless::IoConfigIndex(const char* name)
{
    int index = -1;
    IoConfigNameToIndex(GetIoConfigNameMap(), name, &index);
    return index;
}

KVAPI_RESULT MxChannelMemless::PrepareQuadLinkSlaves(int ioDir, SlaveIoWriter write,
                                                     std::vector<int>& slaves) const
{
    slaves.clear();
    // Only a port of four entries has slaves; otherwise the list stays empty and nothing is
    // written.
    if (m_PortData.m_Ports.size() != 4)
        return KVAPI_OK;
    const MxPhysPort& master = Master();
    // Compared by address, so Master has to return the element itself.
    for (const MxPhysPort& p : m_PortData.m_Ports)
        if (&p != &master)
            slaves.push_back(p.m_Port);
    if (slaves.empty())
        return KVAPI_OK;
    Device* device = master.m_Device.Get();
    const IoConfigRecord dir{0, IOCONFIG_IODIR, ioDir, ioDir, -1, -1};
    // The direction goes first; if it fails, the standard is not written.
    if (auto r = write(device, slaves, dir); r != KVAPI_OK)
        return r;
    const IoConfigRecord std{0, IOCONFIG_IOSTD, IOCONFIG_3GSDI, IoConfigIndex("1080P50"), -1, -1};
    return write(device, slaves, std);
}

KVAPI_RESULT MxChannelMemless::GetFrameLines(int, MxSdiLineBuf*)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT MxChannelMemless::SetIoConfig(IoConfigRecord& record)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // The direction cannot be changed through this call on an attached channel.
    if (record.m_Group == IOCONFIG_IODIR)
        return KVAPI_E_NOT_SUPPORTED;
    const IoConfigNameMap& map = GetIoConfigNameMap();
    if (auto r = CheckIoConfig(map, record.m_Group, record.m_Value, record.m_SubValue); r != KVAPI_OK)
        return r;
    KvCaps needed;
    if (auto r = GetIoConfigValueCaps(map, record.m_Group, record.m_Value, record.m_SubValue, &needed);
        r != KVAPI_OK)
        return r;
    KvCaps have;
    if (!m_PortData.m_Ports.empty()) {
        const MxPhysPort& first = m_PortData.m_Ports[0];
        // Ports count from 1, the capability index from 0.
        have = first.m_Device->GetPortCaps(first.m_Port - 1);
    }
    // Every needed capability must be present: needing A and B while having A and C leaves only A,
    // which differs from the need, so the setting is refused.
    if (!KvCaps::Equals(KvCaps::And(have, needed), needed))
        return KVAPI_E_NOT_SUPPORTED;
    // Kept aside because the loop overwrites record.m_Port to tell the caller which port was set.
    // With -1 only the first port is configured.
    const int wanted = record.m_Port;
    for (const MxPhysPort& p : m_PortData.m_Ports) {
        if (wanted != -1 && wanted != p.m_Port)
            continue;
        record.m_Port = p.m_Port;
        if (auto r = p.m_Device->SetIoConfig(&record, 1); r != KVAPI_OK)
            return r;
        if (wanted == -1)
            break;  // slave links are configured through the slave-port objects
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxChannelMemless::StartAt(int64_t startFrame, int mode)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (!m_Coded.IsValid())
        return KVAPI_E_NO_VIDSTD;
    // The counter is set only on the first start after a Stop. StartStandby(100) followed by
    // Start(500) goes on counting from 100.
    if (m_FirstStart) {
        m_Counter.Start(startFrame);
        m_FirstStart = false;
    }
    return SetOperationalMode(mode);
}

KVAPI_RESULT MxChannelMemless::Start(int64_t startFrame)
{
    return StartAt(startFrame, kOpRun);
}

KVAPI_RESULT MxChannelMemless::StartStandby(int64_t startFrame)
{
    return StartAt(startFrame, kOpStandby);
}

KVAPI_RESULT MxChannelMemless::Stop()
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // Set before the mode change, so the next start takes its own frame number even if going idle
    // fails.
    m_FirstStart = true;
    return SetOperationalMode(kOpIdle);
}

KVAPI_RESULT MxChannelMemless::SetOperationalMode(int mode)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // The unsigned cast also rejects negative modes, which turn into very large numbers.
    if (uint32_t(mode) > uint32_t(kOpRun))
        return KVAPI_E_INVALID_MODE;
    if (mode == m_OpState)
        return KVAPI_OK;
    switch (m_OpState) {
    case kOpIdle:
        // Run is reached through standby. If the second step fails, the channel remains in standby
        // and a later call resumes from there.
        if (auto r = IdleToStandby(); r != KVAPI_OK || mode == kOpStandby)
            return r;
        return StandbyToRun();
    case kOpStandby:
        return mode == kOpIdle ? StandbyToIdle() : StandbyToRun();
    case kOpRun:
        // The way down mirrors the way up: run is left for standby before idle.
        if (auto r = RunToStandby(); r != KVAPI_OK || mode == kOpStandby)
            return r;
        return StandbyToIdle();
    case kOpUnset:
        // Whatever the blocks' real state, the way down brings every one of them to idle.
        m_OpState = kOpStandby;
        // With the state taken as standby, this call really runs the step to idle. The wanted mode
        // is then entered from idle, and if that is idle itself the second call returns at once.
        if (auto r = SetOperationalMode(kOpIdle); r != KVAPI_OK)
            return r;
        return SetOperationalMode(mode);
    default:
        return KVAPI_OK;
    }
}

KVAPI_RESULT MxChannelMemless::Transition(KVAPI_RESULT (MxChannelMemless::*step)(), int to)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // A failed step leaves m_OpState at the last state reached, so the same request can be
    // repeated.
    if (auto r = (this->*step)(); r != KVAPI_OK)
        return r;
    m_OpState = to;
    return KVAPI_OK;
}

KVAPI_RESULT MxChannelMemless::IdleToStandby()
{
    return Transition(&MxChannelMemless::HwIdleToStandby, kOpStandby);
}

KVAPI_RESULT MxChannelMemless::StandbyToIdle()
{
    return Transition(&MxChannelMemless::HwStandbyToIdle, kOpIdle);
}

KVAPI_RESULT MxChannelMemless::StandbyToRun()
{
    return Transition(&MxChannelMemless::HwStandbyToRun, kOpRun);
}

KVAPI_RESULT MxChannelMemless::RunToStandby()
{
    return Transition(&MxChannelMemless::HwRunToStandby, kOpStandby);
}

} // namespace Kvapi
