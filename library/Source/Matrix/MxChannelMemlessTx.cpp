/*
 * Drives the transmit hardware of one SDI output and lays coded lines out in a DMA ring that
 * callers fill in place. Attach claims two application functions, looks up their blocks and runs
 * Init; SetVidStd, accepted only in idle, then computes the layout, header template and ring size
 * that the line methods depend on. For a frame, StartFrame queues the header, GetLines and its
 * relatives describe line positions, and CommitLines hands the filled bytes to the DMA. The Hw
 * transitions bring the chain up from the DMA towards the PHY and take it down in the opposite
 * direction. Detach is both the normal teardown and the cleanup for an Attach that fails midway.
 */
#include "Matrix/MxChannelMemlessTx.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "Caps/IoConfigTable.h"
#include "Channel/Base/AsiSdiTxSlavePorts_Bb2.h"
#include "Device/Core/Device.h"
#include "KvCaps.h"
#include "KvMxVideoProps.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Tx.h"
#include "Proxy/Dma/KvPalCDMAC_Tx.h"
#include "Proxy/Sdi/KvProxySDIDMX12G.h"
#include "Proxy/Sdi/KvProxySDITXF.h"
#include "Proxy/Sdi/KvProxySDITXP.h"
#include "Proxy/Sdi/KvProxySDITXPHY.h"
#include "Proxy/Dma/KvProxySWITCH.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "Xp/Wire/MxTxFrameHeader.h"
#include "Xp/Base/XpAlignedAlloc.h"

namespace Kvapi {

namespace {

// The header template holds the header padded to any unit up to 64 bytes; wider units get
// a template of hdrBytes.
constexpr int kMxTxHeaderBufBytes = 96;
// Widest bus SetVidStd accepts: 4096 bits make a 512-byte unit.
constexpr int kMxTxMaxBusBits = 4096;
constexpr int kMxTxPreFillReads = 5;
// Modes handed to the blocks. Only the PHY is given standby itself; the blocks before it and the
// slaves are told to run in that state.
constexpr int kMxTxBlockIdle = 0;
constexpr int kMxTxBlockStandby = 1;
constexpr int kMxTxBlockRun = 2;

// Stores the low byte first whatever the host's byte order, and drops bits above the sixteenth:
// 1125 (0x0465) becomes 65 04.
void MxTxPut16(uint8_t* at, int value)
{
    at[0] = uint8_t(value & 0xFF);
    at[1] = uint8_t((value >> 8) & 0xFF);
}

} // namespace

// Memory from AlignedAlloc has to go back through AlignedFree; the default delete of unique_ptr
// would not match the allocator.
void MxChannelMemlessTx::AlignedFreeDeleter::operator()(uint8_t* p) const noexcept
{
    AlignedFree(p);
}

MxChannelMemlessTx::MxChannelMemlessTx() = default;

// On a channel that was never attached, or is already detached, Detach returns an error that is
// ignored here, so destruction works in either state.
MxChannelMemlessTx::~MxChannelMemlessTx()
{
    Detach();
}

// Acquires in the order buffers, functions, exclusive access, blocks, Init. From the moment m_Af
// is set IsAttached holds, so each later failure falls through to the single Detach at the end.
KVAPI_RESULT MxChannelMemlessTx::Attach(const MxPortData& port)
{
    int master = -1;
    if (auto r = CheckAttach(IsAttached(), port, master); r != KVAPI_OK)
        return r;
    m_Scratch.reset(static_cast<uint8_t*>(AlignedAlloc(32, kScratchBytes)));
    m_FrameHeader.reset(static_cast<uint8_t*>(AlignedAlloc(32, kMxTxHeaderBufBytes)));
    // Both buffers are dropped by hand because m_Af is still null, and Detach would return before
    // freeing anything.
    if (!m_Scratch || !m_FrameHeader) {
        m_Scratch.reset();
        m_FrameHeader.reset();
        return KVAPI_E_OUT_OF_MEM;
    }
    std::memset(m_FrameHeader.get(), 0, kMxTxHeaderBufBytes);
    const MxPhysPort& entry = port.m_Ports[size_t(master)];
    auto af = std::make_unique<KvAf>();
    // Port numbers are passed on less one, so port 1 opens index 0.
    KVAPI_RESULT r = af->InitUnnamed(kAfAsiSdiTx, entry.m_Device->GetCoreProxy(), entry.m_Port - 1);
    // Stored even when InitUnnamed failed: a non-null m_Af is what lets the final Detach do its
    // work.
    m_Af = std::move(af);
    if (r == KVAPI_OK) {
        m_DmaAf = std::make_unique<KvAf>();
        r = m_DmaAf->InitUnnamed(kAfDma, entry.m_Device->GetCoreProxy(), entry.m_Port - 1);
    }
    if (r == KVAPI_OK)
        r = m_Af->ExclusiveAccess(1);
    if (r == KVAPI_OK) {
        // Access is held on both functions or on neither. If the second request fails, the first
        // is given back at once, since m_ExclusiveAccess stays false and Detach releases nothing
        // without it.
        r = m_DmaAf->ExclusiveAccess(1);
        if (r != KVAPI_OK)
            m_Af->ExclusiveAccess(2);
        else
            m_ExclusiveAccess = true;
    }
    if (r == KVAPI_OK) {
        m_PortData.Assign(port);
        const MxPhysPort& first = m_PortData.m_Ports[0];
        // Has to exist before OpenFunctionBlocks and Init, because both look at this pointer to
        // decide whether the port has a demultiplexer.
        if (first.m_Device->GetPortCaps(first.m_Port - 1).Has(CAP_QUADLINK))
            m_QuadLinkDemux = std::make_unique<QuadLinkDemux>();
        r = OpenFunctionBlocks();
    }
    if (r == KVAPI_OK)
        r = Init();
    if (r != KVAPI_OK)
        Detach();
    return r;
}

// Stops at the first block that cannot be found. Pointers set up to then stay set, and Attach
// clears them through Detach.
KVAPI_RESULT MxChannelMemlessTx::OpenFunctionBlocks()
{
    if (auto r = m_DmaAf->GetPal("", &m_TxDma); r != KVAPI_OK)
        return r;
    if (auto r = m_DmaAf->GetPal("", &m_BurstFifo); r != KVAPI_OK)
        return r;
    if (auto r = m_Af->GetPal("", &m_TxFmt); r != KVAPI_OK)
        return r;
    // This switch is optional: not found leaves the pointer null and setup goes on, which is why
    // every later use tests it. Other errors still end the attach.
    if (auto r = m_Af->GetPal("FROM_QUAD_LINK_MASTER", &m_QlMasterSwitch); r != KVAPI_OK) {
        m_QlMasterSwitch = nullptr;
        if (r != KVAPI_E_NOT_FOUND)
            return r;
    }
    if (auto r = m_Af->GetPal("", &m_TxProt); r != KVAPI_OK)
        return r;
    if (auto r = m_Af->GetPal("", &m_TxPhy); r != KVAPI_OK)
        return r;
    if (m_QuadLinkDemux) {
        if (auto r = m_Af->GetPal("SDI_DEMUX_IN", &m_QuadLinkDemux->m_In); r != KVAPI_OK)
            return r;
        if (auto r = m_Af->GetPal("", &m_QuadLinkDemux->m_Demux); r != KVAPI_OK)
            return r;
        if (auto r = m_Af->GetPal("SDI_DEMUX_OUT", &m_QuadLinkDemux->m_Out); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

// Slave ports are opened before the first mode change because SlaveMode, which the Hw transitions
// call, fails without them. The state is reset to unset only after OpenSlavePorts has checked the
// old one.
KVAPI_RESULT MxChannelMemlessTx::Init()
{
    if (auto r = OpenSlavePorts(); r != KVAPI_OK)
        return r;
    m_OpState = kOpUnset;
    if (auto r = SetOperationalMode(kOpIdle); r != KVAPI_OK)
        return r;
    const MxPhysPort& first = m_PortData.m_Ports[0];
    if (first.m_Device->GetPortCaps(first.m_Port - 1).Has(CAP_DMATESTMODE)) {
        IoConfigRecord rec{-1, IoConfigIndex("DMATESTMODE"), IOCONFIG_FALSE, -1, -1, -1};
        if (auto r = SetIoConfig(rec); r != KVAPI_OK)
            return r;
    }
    // A provisional ring of 8 MiB (8 << 20 = 8388608 bytes). SetVidStd replaces it once the frame
    // size is known.
    if (auto r = m_TxDma->AllocateBuffer(kInitRingBytes); r != KVAPI_OK)
        return r;
    if (m_QlMasterSwitch != nullptr) {
        if (auto r = m_QlMasterSwitch->SetPosition(0, 0); r != KVAPI_OK)
            return r;
    }
    return m_TxProt->SetControlFlags(1, 1, 1);
}

// Builds the slave set anew, in Init and again on each SetVidStd. It is refused outside idle and
// unset because the object being replaced is the one that switches the slave transmitters.
KVAPI_RESULT MxChannelMemlessTx::OpenSlavePorts()
{
    if (m_OpState != kOpIdle && m_OpState != kOpUnset)
        return KVAPI_E_NOT_IDLE;
    const MxPhysPort& master = Master();
    if (master.m_Device.Get() == nullptr)
        return KVAPI_E_INVALID_PORT;
    if (m_SlavePorts)
        m_SlavePorts->Clear();
    m_SlavePorts.reset();
    m_SlavePorts = std::make_unique<AsiSdiTxSlavePorts_Bb2>(master.m_Device.Get());
    std::vector<int> slaves;
    // Four ports attached together on a port with a demultiplexer get their slaves from
    // PrepareQuadLinkSlaves; in other cases they are looked up from the master's port number.
    if (m_PortData.m_Ports.size() == 4 && m_QuadLinkDemux) {
        if (auto r = PrepareQuadLinkSlaves(IOCONFIG_OUTPUT, &AsiSdiTxSlavePorts_Bb2::SetIoConfigOnSlaves, slaves);
            r != KVAPI_OK)
            return r;
    } else if (auto r = m_SlavePorts->FindSlavePorts(master.m_Port, slaves); r != KVAPI_OK) {
        return r;
    }
    if (auto r = m_SlavePorts->Init(slaves); r != KVAPI_OK)
        return r;
    // New slaves start in idle, to match the channel, which is idle or not yet set at this point.
    return m_SlavePorts->SetOperationalMode(kMxTxBlockIdle);
}

// Releases in dependency order: the ring while its DMA block is still reachable, then the borrowed
// pointers and slaves, then exclusive access, and last the functions that own the blocks. The null
// tests let it run after an Attach that stopped halfway. A second call returns
// KVAPI_E_NOT_ATTACHED.
KVAPI_RESULT MxChannelMemlessTx::Detach()
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_TxDma != nullptr)
        m_TxDma->ReleaseBuffer();
    // The blocks belong to the application functions' collections: forget them first.
    m_TxDma = nullptr;
    m_BurstFifo = nullptr;
    m_TxFmt = nullptr;
    m_QlMasterSwitch = nullptr;
    m_TxProt = nullptr;
    m_TxPhy = nullptr;
    m_QuadLinkDemux.reset();
    if (m_SlavePorts)
        m_SlavePorts->Clear();
    m_SlavePorts.reset();
    // Must come before the resets below, since the release goes through the functions themselves.
    if (m_ExclusiveAccess) {
        m_Af->ExclusiveAccess(2);
        if (m_DmaAf)
            m_DmaAf->ExclusiveAccess(2);
    }
    m_Af.reset();
    m_DmaAf.reset();
    m_ExclusiveAccess = false;
    m_PortData.Clear();
    m_Scratch.reset();
    m_FrameHeader.reset();
    m_Layout = MxTxLayout();
    m_OpState = kOpUnset;
    return KVAPI_OK;
}

// Slaves have no standby of their own: 1 is passed on as 2, while 0 and 2 go through unchanged.
// Between standby and run only the master's PHY therefore changes mode.
KVAPI_RESULT MxChannelMemlessTx::SlaveMode(int mode)
{
    if (!m_SlavePorts)
        return KVAPI_E_NOT_INITIALIZED;
    return m_SlavePorts->SetOperationalMode(mode == kMxTxBlockStandby ? kMxTxBlockRun : mode);
}

// Starts the demultiplexer chain from input to output, or from output to input when reversed, as
// HwRunToStandby needs when it walks back from the PHY. Both switches run in either case, but the
// demultiplexer itself runs only if SetVidStd set m_Active for a four-link standard. A port
// without the chain counts as success.
KVAPI_RESULT MxChannelMemlessTx::DemuxUp(bool reversed)
{
    if (!m_QuadLinkDemux)
        return KVAPI_OK;
    QuadLinkDemux& d = *m_QuadLinkDemux;
    KvProxySWITCH* first = reversed ? d.m_Out : d.m_In;
    KvProxySWITCH* last = reversed ? d.m_In : d.m_Out;
    if (auto r = first->SetOperationalMode(kMxTxBlockRun); r != KVAPI_OK)
        return r;
    if (auto r = d.m_Demux->SetOperationalMode(d.m_Active == 1 ? kMxTxBlockRun : kMxTxBlockIdle); r != KVAPI_OK)
        return r;
    return last->SetOperationalMode(kMxTxBlockRun);
}

// Goes from output to input, so each block stops before the one that feeds it. It idles all three
// whatever m_Active says.
KVAPI_RESULT MxChannelMemlessTx::DemuxDown()
{
    if (!m_QuadLinkDemux)
        return KVAPI_OK;
    QuadLinkDemux& d = *m_QuadLinkDemux;
    if (auto r = d.m_Out->SetOperationalMode(kMxTxBlockIdle); r != KVAPI_OK)
        return r;
    if (auto r = d.m_Demux->SetOperationalMode(kMxTxBlockIdle); r != KVAPI_OK)
        return r;
    return d.m_In->SetOperationalMode(kMxTxBlockIdle);
}

// Shared by the changes to standby and to run. The PHY is left to the caller because its mode is
// what tells the two states apart. On an error the blocks already started stay up.
KVAPI_RESULT MxChannelMemlessTx::BlocksUp()
{
    if (auto r = m_TxDma->SetTxControl(KvPalCDMAC_Tx::TxSend); r != KVAPI_OK)
        return r;
    if (auto r = m_BurstFifo->SetOperationalMode(kMxTxBlockRun); r != KVAPI_OK)
        return r;
    if (auto r = m_TxFmt->SetOperationalMode(kMxTxBlockRun); r != KVAPI_OK)
        return r;
    if (m_QlMasterSwitch != nullptr) {
        if (auto r = m_QlMasterSwitch->SetOperationalMode(kMxTxBlockRun); r != KVAPI_OK)
            return r;
    }
    if (auto r = DemuxUp(false); r != KVAPI_OK)
        return r;
    return m_TxProt->SetOperationalMode(kMxTxBlockRun);
}

// The FIFO is cleared before BlocksUp sets the DMA to send, so that data queued earlier does not
// go out. The null test on m_TxDma stands for all the blocks, which are opened together.
KVAPI_RESULT MxChannelMemlessTx::HwIdleToStandby()
{
    if (m_TxDma == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (auto r = m_TxDma->ClearFifo(); r != KVAPI_OK)
        return r;
    if (auto r = BlocksUp(); r != KVAPI_OK)
        return r;
    if (auto r = SlaveMode(kMxTxBlockStandby); r != KVAPI_OK)
        return r;
    return m_TxPhy->SetOperationalMode(kMxTxBlockStandby);
}

// Mirror image of the way up: PHY, slaves, protocol, switches, formatter, burst FIFO, and the DMA
// last. A block is thus never left running without its source.
KVAPI_RESULT MxChannelMemlessTx::HwStandbyToIdle()
{
    if (m_TxDma == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (auto r = m_TxPhy->SetOperationalMode(kMxTxBlockIdle); r != KVAPI_OK)
        return r;
    if (auto r = SlaveMode(kMxTxBlockIdle); r != KVAPI_OK)
        return r;
    if (auto r = m_TxProt->SetOperationalMode(kMxTxBlockIdle); r != KVAPI_OK)
        return r;
    if (m_QlMasterSwitch != nullptr) {
        if (auto r = m_QlMasterSwitch->SetOperationalMode(kMxTxBlockIdle); r != KVAPI_OK)
            return r;
    }
    if (auto r = DemuxDown(); r != KVAPI_OK)
        return r;
    if (auto r = m_TxFmt->SetOperationalMode(kMxTxBlockIdle); r != KVAPI_OK)
        return r;
    if (auto r = m_BurstFifo->SetOperationalMode(kMxTxBlockIdle); r != KVAPI_OK)
        return r;
    return m_TxDma->SetTxControl(KvPalCDMAC_Tx::TxIdle);
}

// Gives the FIFO a chance to fill to three quarters before output starts: a capacity of 4096 makes
// 3072 the goal. Without a usable capacity it measures the DMA's first status word against the DMA
// unit size instead. It is best effort: after five reads it returns KVAPI_OK whatever the level,
// and only a failed query stops the start.
KVAPI_RESULT MxChannelMemlessTx::PreFillWait()
{
    int target = 0;
    if (auto r = m_BurstFifo->GetCapacity(&target); r != KVAPI_OK)
        return r;
    const bool fromDma = target <= 0;
    if (fromDma) {
        if (auto r = m_TxDma->GetDmaUnitSize(&target); r != KVAPI_OK)
            return r;
    }
    // Computed in 64 bits so that tripling a large capacity cannot overflow.
    const int64_t wanted = int64_t(3) * target / 4;
    for (int i = 0; i < kMxTxPreFillReads; ++i) {
        int32_t level = 0;
        if (fromDma) {
            int32_t word1 = 0;
            if (auto r = m_TxDma->GetStatus(&level, &word1); r != KVAPI_OK)
                return r;
        } else if (auto r = m_BurstFifo->GetLevel(&level); r != KVAPI_OK) {
            return r;
        }
        if (level >= wanted)
            break;
    }
    return KVAPI_OK;
}

// Checks the fill level first, then repeats the BlocksUp settings. Flags are cleared after that
// but before the PHY runs, so what was raised during standby is not taken for an event of the run.
// The PHY comes last, when everything feeding it is ready.
KVAPI_RESULT MxChannelMemlessTx::HwStandbyToRun()
{
    if (m_TxDma == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (auto r = PreFillWait(); r != KVAPI_OK)
        return r;
    if (auto r = BlocksUp(); r != KVAPI_OK)
        return r;
    if (auto r = m_TxDma->ClearFlags(); r != KVAPI_OK)
        return r;
    if (auto r = m_BurstFifo->SetFifoConfig(1, 1); r != KVAPI_OK)
        return r;
    if (auto r = m_BurstFifo->ClearFlags(KvPalBURSTFIFO_Tx::FifoFlag); r != KVAPI_OK)
        return r;
    if (auto r = SlaveMode(kMxTxBlockRun); r != KVAPI_OK)
        return r;
    return m_TxPhy->SetOperationalMode(kMxTxBlockRun);
}

// Only the PHY really leaves run mode, and it does so first. The other blocks are set to run
// again, from the protocol back to the DMA, because standby keeps them running.
KVAPI_RESULT MxChannelMemlessTx::HwRunToStandby()
{
    if (m_TxDma == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (auto r = m_TxPhy->SetOperationalMode(kMxTxBlockStandby); r != KVAPI_OK)
        return r;
    if (auto r = SlaveMode(kMxTxBlockStandby); r != KVAPI_OK)
        return r;
    if (auto r = m_TxProt->SetOperationalMode(kMxTxBlockRun); r != KVAPI_OK)
        return r;
    if (m_QlMasterSwitch != nullptr) {
        if (auto r = m_QlMasterSwitch->SetOperationalMode(kMxTxBlockRun); r != KVAPI_OK)
            return r;
    }
    if (auto r = DemuxUp(true); r != KVAPI_OK)
        return r;
    if (auto r = m_TxFmt->SetOperationalMode(kMxTxBlockRun); r != KVAPI_OK)
        return r;
    if (auto r = m_BurstFifo->SetOperationalMode(kMxTxBlockRun); r != KVAPI_OK)
        return r;
    return m_TxDma->SetTxControl(KvPalCDMAC_Tx::TxSend);
}

// The base class goes first and its failure keeps the slaves untouched. Slaves follow only records
// of the I/O standard group; other settings stay with this port.
KVAPI_RESULT MxChannelMemlessTx::SetIoConfig(IoConfigRecord& record)
{
    if (auto r = MxChannelMemless::SetIoConfig(record); r != KVAPI_OK)
        return r;
    if (m_SlavePorts && record.m_Group == IOCONFIG_IOSTD)
        return m_SlavePorts->ApplyIoConfig(record);
    return KVAPI_OK;
}

// The rate is first worked out for the frame properties, then raised for four-link 4K, where those
// links together carry the picture: HD links (1) give 3, faster ones give 4.
int MxChannelMemlessTx::GetTxRateCode(const MxVidStdPropsSdi& props)
{
    const MxFramePropsSdi& link = props.GetFrameProps();
    int rate = 1;
    if (link.IsSd())
        rate = 0;
    else if (link.Is4k())
        rate = double(link.GetFrameRateNum()) / double(link.GetFrameRateDen()) > 30.0 ? 4 : 3;
    else if (link.Is3g())
        rate = 2;
    if (props.Is4k() && props.GetNumLinks() == 4)
        return rate == 1 ? 3 : 4;
    return rate == 0 || rate == 1 || rate == 3 || rate == 4 ? rate : 2;
}

// Derives the unit from the bus width and rounds both headers up to whole units. The caller's
// layout is written only on success, so a failure leaves it as it was. The lower limit of 8 bits
// keeps the unit from being zero in the divisions.
KVAPI_RESULT MxChannelMemlessTx::BuildTxLineLayout(const MxVidStdPropsSdi& props, int busWidth, MxTxLayout& layout)
{
    if (!props.IsValid() || busWidth < 8)
        return KVAPI_E_INVALID_VIDSTD;
    MxTxLayout l;
    l.m_Unit = busWidth / 8;
    l.m_HdrBytes = (int32_t(KvWire::MxTxFrameHeaderBytes) + l.m_Unit - 1) / l.m_Unit * l.m_Unit;
    l.m_Lines = MxCodedFramePropsSdi(props).CountLines();
    // Only 4K lines carry a line header, 4 bytes rounded up to the unit: a 256-bit bus has 32-byte
    // units, so (4 + 31) / 32 * 32 = 32.
    const int lineHdr = props.Is4k() ? (4 + l.m_Unit - 1) / l.m_Unit * l.m_Unit : 0;
    if (auto r = BuildLineLayout(props, l.m_Unit, lineHdr, l.m_Line); r != KVAPI_OK)
        return r;
    layout = l;
    return KVAPI_OK;
}

// Prepares the idle channel for a standard; frames sets how much the ring must hold. The order
// matters: slaves are reopened before the I/O standard is set, the bus width is read before the
// layout is built, and the ring is sized from that layout.
KVAPI_RESULT MxChannelMemlessTx::SetVidStd(const MxVidStdPropsSdi& props, int frames)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_OpState != kOpIdle)
        return KVAPI_E_NOT_IDLE;
    if (!props.IsValid())
        return KVAPI_E_NO_VIDSTD;
    m_PortData.m_VidStd = props.GetVidStd();
    m_PortData.m_LinkStd = props.GetLinkStd();
    if (auto r = m_PortData.CheckVidStd(false); r != KVAPI_OK)
        return r;
    const MxCodedFramePropsSdi coded(props);
    if (auto r = OpenSlavePorts(); r != KVAPI_OK)
        return r;
    // Emptied here and filled again only after the PHY settings succeed, so a failure in between
    // leaves no coded standard behind.
    m_Coded = MxCodedFramePropsSdi();
    int value = -1, subValue = -1;
    if (auto r = KvapiVidStdToIoStd(coded.GetVidStd(), props.GetLinkStd(), &value, &subValue); r != KVAPI_OK)
        return r;
    // SetIoConfig also passes this record to the slaves, so they must have been reopened already.
    IoConfigRecord std{-1, IOCONFIG_IOSTD, value, subValue, -1, -1};
    if (auto r = SetIoConfig(std); r != KVAPI_OK)
        return r;
    const int lines = coded.CountLines();
    // A quarter of the lines rounded up, plus one: 1125 lines give 1128 / 4 + 1 = 283.
    if (auto r = m_TxFmt->SetFrameConfig((lines + 3) / 4 + 1, 1); r != KVAPI_OK)
        return r;
    int32_t busWidth = 0;
    if (auto r = m_TxFmt->GetBusWidth(&busWidth); r != KVAPI_OK)
        return r;
    // The unit keeps transfers whole words and the header template is sized by it.
    if (busWidth < 32 || busWidth > kMxTxMaxBusBits || busWidth % 32 != 0)
        return KVAPI_E_DEV_DRIVER;
    MxTxLayout layout;
    if (auto r = BuildTxLineLayout(props, busWidth, layout); r != KVAPI_OK)
        return r;
    // A wrapping line is prepared in the scratch buffer: a wider one could not be.
    if (layout.m_Line.m_Stride <= 0 || layout.m_Line.m_Stride > kScratchBytes)
        return KVAPI_E_BUF_TOO_LARGE;
    // Replaced only by a buffer of more than 96 bytes, so the template never gets smaller than
    // that; the memset below relies on it.
    if (layout.m_HdrBytes > kMxTxHeaderBufBytes) {
        m_FrameHeader.reset(static_cast<uint8_t*>(AlignedAlloc(32, size_t(layout.m_HdrBytes))));
        if (!m_FrameHeader)
            return KVAPI_E_OUT_OF_MEM;
    }
    m_Layout = layout;

    uint8_t* h = m_FrameHeader.get();
    std::memset(h, 0, size_t(std::max(layout.m_HdrBytes, kMxTxHeaderBufBytes)));
    // Shifting the marker out byte by byte fixes its order in memory, low byte first, on any host.
    const uint32_t marker = KvWire::MxTxFrameMarker;
    for (int i = 0; i < 4; ++i)
        h[i] = uint8_t(marker >> (8 * i));
    h[4] = uint8_t((props.Is4k() ? 1 : 0) << 4);
    // Bit 0 is set and the rate code starts at bit 1: code 1 gives 3, code 4 gives 9.
    h[5] = uint8_t(1 + (GetTxRateCode(props) << 1));
    MxTxPut16(h + 10, layout.m_Lines);
    // Section lengths are stored in DMA units, each followed by its symbol count: 640 bytes with
    // 32-byte units are written as 20.
    MxTxPut16(h + 12, layout.m_Line.m_HancBytes0 / layout.m_Unit);
    MxTxPut16(h + 14, layout.m_Line.m_HancSyms0);
    MxTxPut16(h + 16, layout.m_Line.m_VideoBytes / layout.m_Unit);
    MxTxPut16(h + 18, layout.m_Line.m_VideoSyms);

    // Output delay per physical port, in the PHY's units.
    const int symsHalf = coded.GetNumSymsPerFrame() / 2;
    // Frame period divided by half the symbols of a frame; no symbols gives 0 instead of a
    // division by zero. A period of 4000 with 1000 symbols makes 8, and a port value of 3 then
    // becomes 24. The cast below drops fractions.
    const double x = symsHalf > 0 ? double(coded.GetFramePeriod()) / double(symsHalf) : 0.0;
    const MxPhysPort& master = Master();
    int32_t masterValue = 0;
    std::vector<std::pair<int, int>> perPort;
    for (const MxPhysPort& p : m_PortData.m_Ports) {
        const int32_t v = int32_t(x * p.m_Value2);
        // The master is recognised by address, so Master() has to return a reference into this
        // same list, not a copy.
        if (&p == &master)
            masterValue = v;
        else
            perPort.emplace_back(p.m_Port, v);
    }
    if (auto r = m_TxPhy->SetControl(masterValue); r != KVAPI_OK)
        return r;
    if (!perPort.empty()) {
        if (auto r = m_SlavePorts->SetPhyControlPerPort(perPort); r != KVAPI_OK)
            return r;
    }
    // Without a demultiplexer the slaves share the master's value.
    if (!m_QuadLinkDemux) {
        if (auto r = m_SlavePorts->SetPhyControl(masterValue); r != KVAPI_OK)
            return r;
    }
    m_Coded = coded;

    m_TxDma->ReleaseBuffer();
    // One frame in the ring is a padded header plus all lines, computed in 64 bits: 1125 lines of
    // 5504 bytes and a 32-byte header take 6192032 bytes. GetFrameLinesAt steps by the same sum,
    // so the two must stay alike.
    const int64_t frameBytes = int64_t(layout.m_Lines) * layout.m_Line.m_Stride + layout.m_HdrBytes;
    if (auto r = m_TxDma->AllocateBuffer(int(ComputeDmaBufferSize(frames, frameBytes))); r != KVAPI_OK)
        return r;
    if (m_QuadLinkDemux) {
        // The same flag sets the input switch's output side and the output switch's input side, so
        // both ends select the same path. DemuxUp later reads it from m_Active.
        const int flag = props.GetNumLinks() == 4 ? 1 : 0;
        m_QuadLinkDemux->m_Active = flag;
        if (auto r = m_QuadLinkDemux->m_In->SetPosition(0, flag); r != KVAPI_OK)
            return r;
        if (auto r = m_QuadLinkDemux->m_Out->SetPosition(flag, 0); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxChannelMemlessTx::GetRing(uint8_t** start, int* size) const
{
    if (m_TxDma == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (auto r = m_TxDma->GetBuffer(start); r != KVAPI_OK)
        return r;
    return m_TxDma->GetBufferSize(size);
}

// Splits one stored line into its sections: line header, two HANC parts, then the area shared by
// video and VANC. The run is the number of lines that follow one another in the ring from here,
// this one included; CommitLines uses it to skip ahead.
void MxChannelMemlessTx::Describe(MxSdiLineBuf& d, uint8_t* at, bool inRing, int run) const
{
    const MxSdiLineLayout& l = m_Layout.m_Line;
    d = MxSdiLineBuf();
    d.m_NumHancPlanes = l.m_NumHancPlanes;
    d.m_HancSyms0 = l.m_HancSyms0;
    d.m_HancSyms1 = l.m_HancSyms1;
    d.m_NumVancPlanes = l.m_NumVancPlanes;
    d.m_VancSyms0 = l.m_VancSyms0;
    d.m_VancSyms1 = l.m_VancSyms1;
    d.m_VideoSyms = l.m_VideoSyms;
    // Without a line header the first HANC part starts at the same address, which is why
    // CommitLines may take either as the start of the line.
    d.m_LineHdr = l.m_LineHdrBytes > 0 ? at : nullptr;
    d.m_Hanc0 = at + l.m_LineHdrBytes;
    d.m_Hanc1 = d.m_Hanc0 + l.m_HancBytes0;
    d.m_Vanc0 = d.m_Hanc1 + l.m_HancBytes1;
    d.m_Video = d.m_Vanc0;
    d.m_Vanc1 = d.m_Vanc0 + l.m_VancBytes0;
    d.m_InRing = inRing ? 1 : 0;
    d.m_RunLength = run;
}

// Describes lines up to the ring's end, then the one that wraps, then those from the ring's start.
// With a stride of 100, 250 bytes before the end and 5 lines wanted, it gives runs 2 and 1, a
// scratch line, then runs 2 and 1 again. No layout, ring or space yields KVAPI_OK with a count of
// 0.
KVAPI_RESULT MxChannelMemlessTx::GetLinesAtOffset(int offset, int maxLines, MxSdiLineBuf* lines, int& count,
                                                  bool wholeFifo)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    count = 0;
    const int stride = m_Layout.m_Line.m_Stride;
    if (stride <= 0 || maxLines <= 0 || lines == nullptr)
        return KVAPI_OK;
    int contig = 0;
    uint8_t* p = m_TxDma->PointerAt(offset, &contig);
    uint8_t* start = nullptr;
    if (p == nullptr || m_TxDma->GetBuffer(&start) != KVAPI_OK)
        return KVAPI_OK;
    int space = 0;
    if (auto r = wholeFifo ? m_TxDma->GetFifoSize(&space) : m_TxDma->GetFreeBytes(&space); r != KVAPI_OK)
        return r;
    const int inRun = contig / stride;
    const int total = std::min(maxLines, std::max(space, 0) / stride);
    const int first = std::min(inRun, total);
    for (int i = 0; i < first; ++i, p += stride)
        Describe(lines[count++], p, true, first - i);
    int remaining = total - count;
    if (remaining <= 0)
        return KVAPI_OK;
    const int part = contig - inRun * stride;
    if (part <= 0) {
        p = start;
    } else {
        Describe(lines[count++], m_Scratch.get(), false, 0);
        // The wrapping line leaves its tail at the ring's start, so the next line begins after it:
        // stride 100 with 40 bytes at the end continues at byte 60.
        p = start + stride - part;
        if (--remaining <= 0)
            return KVAPI_OK;
    }
    for (int i = 0; i < remaining; ++i, p += stride)
        Describe(lines[count++], p, true, remaining - i);
    return KVAPI_OK;
}

KVAPI_RESULT MxChannelMemlessTx::GetLines(int maxLines, MxSdiLineBuf* lines, int& count)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    int offset = 0;
    if (auto r = m_TxDma->GetWriteOffset(&offset); r != KVAPI_OK)
        return r;
    return GetLinesAtOffset(offset, maxLines, lines, count, false);
}

KVAPI_RESULT MxChannelMemlessTx::GetFrameLines(int maxLines, MxSdiLineBuf* lines)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    int offset = 0;
    if (auto r = m_TxDma->GetWriteOffset(&offset); r != KVAPI_OK)
        return r;
    int count = 0;
    return GetLinesAtOffset(offset, maxLines, lines, count, true);
}

KVAPI_RESULT MxChannelMemlessTx::GetFrameLinesAt(int offset, int d, int maxLines, MxSdiLineBuf* lines)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    int size = 0;
    if (auto r = m_TxDma->GetBufferSize(&size); r != KVAPI_OK)
        return r;
    if (size <= 0)
        return KVAPI_E_NOT_INITIALIZED;
    const int64_t frameBytes = int64_t(m_Layout.m_HdrBytes) + int64_t(m_Layout.m_Lines) * m_Layout.m_Line.m_Stride;
    // Skips the header and wraps into the ring. With size 1000, header 20, frames of 300 and
    // offset 900, d = 1 gives 1220 % 1000 = 220. The second modulo below brings a negative d back
    // into range: d = -4 gives -280, then 720.
    const int64_t at = (int64_t(offset) + m_Layout.m_HdrBytes + int64_t(d) * frameBytes) % size;
    int count = 0;
    return GetLinesAtOffset(int((at + size) % size), maxLines, lines, count, true);
}

// Adds up neighbouring ring lines so that they go to the DMA in one CommitData. For runs of 2, a
// scratch line and 2 with stride 100, it commits 200, copies the scratch line, then commits 300.
// Lines must come in the order GetLines gave them, since only byte counts are passed on.
KVAPI_RESULT MxChannelMemlessTx::CommitLines(int count, const MxSdiLineBuf* lines, bool checkSpace)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (count <= 0)
        return KVAPI_OK;
    if (lines == nullptr)
        return KVAPI_E_INVALID_ARG;
    const int stride = m_Layout.m_Line.m_Stride;
    if (checkSpace) {
        int free = 0;
        if (auto r = m_TxDma->GetFreeBytes(&free); r != KVAPI_OK)
            return r;
        if (int64_t(free) < int64_t(count) * stride)
            return KVAPI_E_BUF_TOO_LARGE;
    }
    int64_t pending = 0;
    int e = 0;
    while (e < count) {
        const MxSdiLineBuf& d = lines[e];
        if (d.m_InRing != 0) {
            // At least 1, so the loop always advances, and at most what is left, for callers that
            // commit fewer lines than they fetched.
            const int k = std::max(1, std::min(d.m_RunLength, count - e));
            pending += int64_t(k) * stride;
            e += k;
            continue;
        }
        // What came before is committed first, so that the write pointer fetched next stands where
        // the wrapping line begins.
        if (pending > 0)
            m_TxDma->CommitData(int(pending));
        pending = 0;
        int free = 0, contig = 0;
        uint8_t* w = m_TxDma->GetWritePtrAndSpace(&free, &contig);
        uint8_t* start = nullptr;
        const uint8_t* src = d.m_LineHdr != nullptr ? d.m_LineHdr : d.m_Hanc0;
        // Only the scratch line is copied from; anything else is not this channel's line.
        if (w != nullptr && m_TxDma->GetBuffer(&start) == KVAPI_OK && src == m_Scratch.get()) {
            // The first part fills the ring up to its end and the rest goes to its start; the
            // clamp keeps both lengths within one line.
            const int head = std::clamp(contig, 0, stride);
            std::memcpy(w, src, size_t(head));
            std::memcpy(start, src + head, size_t(stride - head));
        }
        pending = stride;
        e += 1;
    }
    if (pending > 0)
        m_TxDma->CommitData(int(pending));
    return KVAPI_OK;
}

// Only the frame number changes from frame to frame; SetVidStd prepared the rest of the template.
// Its low 16 bits are kept, so frame 65537 is sent as 1. The padding is written too, which puts
// the first line on a unit boundary.
KVAPI_RESULT MxChannelMemlessTx::WriteFrameHeader(int64_t frame)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    uint8_t* h = m_FrameHeader.get();
    MxTxPut16(h + KvWire::MxTxFrameNoOffset, int(frame & 0xFFFF));
    return m_TxDma->Write(h, m_Layout.m_HdrBytes);
}

KVAPI_RESULT MxChannelMemlessTx::StartFrame(int64_t frame, int& offset)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // Read before the header is written, so the offset marks the header itself, as GetFrameLinesAt
    // expects.
    if (auto r = m_TxDma->GetWriteOffset(&offset); r != KVAPI_OK)
        return r;
    return WriteFrameHeader(frame);
}

int MxChannelMemlessTx::GetNumLinesFree()
{
    int queued = 0;
    return GetFifoLines(queued);
}

// Whole lines only, and header bytes count as used space: size 1000, 350 free and stride 100
// report 6 queued and 3 free. Both are 0 when detached, without a layout or when a query fails.
int MxChannelMemlessTx::GetFifoLines(int& queued)
{
    queued = 0;
    const int stride = m_Layout.m_Line.m_Stride;
    if (!IsAttached() || stride <= 0)
        return 0;
    int free = 0, size = 0;
    if (m_TxDma->GetFreeBytes(&free) != KVAPI_OK || m_TxDma->GetFifoSize(&size) != KVAPI_OK)
        return 0;
    queued = std::max(size - free, 0) / stride;
    return std::max(free, 0) / stride;
}

// The status is filled only after the query succeeds. The counter has just 16 bits, so
// ExtendFrameCount supplies the long frame number.
KVAPI_RESULT MxChannelMemlessTx::GetFrameStatus(MxTxFrameStatus& status, int value)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    uint32_t w0 = 0, w1 = 0;
    bool flagA = false, flagB = false;
    SecNsTime time;
    if (auto r = m_TxFmt->GetStatus(value, &w0, &w1, &flagA, &time, &flagB); r != KVAPI_OK)
        return r;
    status.m_Counter = uint16_t(w0 & 0xFFFF);
    status.m_Word = w1;
    status.m_Flag = flagA;
    status.m_Time = time;
    status.m_Flag2 = flagB;
    status.m_FrameNo = ExtendFrameCount(status.m_Counter);
    return KVAPI_OK;
}

// Gives 1 only in run mode with the flag set; a failed query reads as 0, just like a clear flag.
int MxChannelMemlessTx::GetPhyStatusFlag()
{
    if (!IsAttached() || m_OpState != kOpRun || m_TxPhy == nullptr)
        return 0;
    bool flag = false;
    return m_TxPhy->GetStatusFlag(&flag) == KVAPI_OK && flag ? 1 : 0;
}

} // namespace Kvapi
