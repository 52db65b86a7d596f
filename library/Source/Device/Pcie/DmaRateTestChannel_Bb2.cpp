/*
 * Runs a DMA test over one port, with a constant source feeding the receive DMA on an input or a
 * constant sink draining the transmit DMA on an output. Attach must come first: it reads the
 * port's direction into m_Input, collects the blocks of that direction and allocates the ring. The
 * later calls use m_Input to choose between the receive and transmit blocks, and go through Check
 * before they touch any of them. Start and Stop switch the blocks in opposite orders and keep
 * m_Started, which other calls use to answer busy or idle. Detach undoes whatever Attach has
 * reached, so it also serves as the cleanup of a failed Attach.
 */
#include "Device/Pcie/DmaRateTestChannel_Bb2.h"

#include <array>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Pcie/DmaTestDevice.h"
#include "IoConfigRecord.h"
#include "KvChannelCodes.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Rx.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Tx.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"
#include "Proxy/Dma/KvPalCDMAC_Tx.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Dma/KvProxyCONSTSINK.h"
#include "Proxy/Dma/KvProxyCONSTSOURCE.h"
#include "Proxy/Core/KvProxyCORE_IOCONFIG.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr int AfDma = 7;
constexpr int IoConfigDmaTestMode = 12;  // "DMATESTMODE" of the IO-configuration table
constexpr int TestOpIdle = 0;
// Used for the sink only, while StartOutput lets the FIFO fill before data is drained.
constexpr int OpStandby = 1;
constexpr int TestOpRun = 2;
constexpr int DmaModeNormal = 0;
constexpr int DmaModeTest = 2;
constexpr int TxIdle = 1;
constexpr int TxSend = 3;
// An output path is primed until its FIFO is this close to full, at most FillPolls x 1 ms.
constexpr int32_t FillMargin = 4096;
constexpr int FillPolls = 10;

// Passes a null device, core or IO configuration on as null, so callers need a single test.
KvProxyCORE_IOCONFIG* IoConfigOf(Device* device)
{
    KvPcieProxyCORE* core = device != nullptr ? device->GetCoreProxy() : nullptr;
    return core != nullptr ? core->GetIoConfig() : nullptr;
}

} // namespace

// Harmless after an explicit Detach, which leaves every pointer null and so nothing to undo.
DmaRateTestChannel_Bb2::~DmaRateTestChannel_Bb2()
{
    Detach();
}

bool DmaRateTestChannel_Bb2::Attached() const
{
    return m_Af != nullptr && Dma() != nullptr && Burst() != nullptr;
}

// The setters, queries, Start, Stop and TriggerEndpoint ask for test access; the plain reads,
// ClearFlags and ControlDma only need an attached path.
KVAPI_RESULT DmaRateTestChannel_Bb2::Check(bool needTestAccess) const
{
    if (!Attached())
        return KVAPI_E_NOT_ATTACHED;
    if (needTestAccess && !m_TestAccess)
        return KVAPI_E_EXCL_ACCESS_REQD;
    return KVAPI_OK;
}

// The casts give both branches the common base type. A null pointer stays null through them, which
// Attached relies on.
KvPalCDMAC* DmaRateTestChannel_Bb2::Dma() const
{
    return m_Input ? static_cast<KvPalCDMAC*>(m_RxDma) : static_cast<KvPalCDMAC*>(m_TxDma);
}

KvPalBURSTFIFO* DmaRateTestChannel_Bb2::Burst() const
{
    return m_Input ? static_cast<KvPalBURSTFIFO*>(m_RxBurst) : static_cast<KvPalBURSTFIFO*>(m_TxBurst);
}

// The cast gives null when the proxy found has another type, so callers must test the result even
// on an attached path.
KvProxyCDMAC* DmaRateTestChannel_Bb2::DmaProxy() const
{
    if (m_Af == nullptr)
        return nullptr;
    return dynamic_cast<KvProxyCDMAC*>(m_Af->Proxies().FindProxy({KvProxyType::CDMAC, ""}));
}

// Works on m_Device, so the device must already be held. Ports count from 1 in the configuration
// table: port index 0 is written as port 1.
KVAPI_RESULT DmaRateTestChannel_Bb2::WriteTestMode(bool on)
{
    KvProxyCORE_IOCONFIG* io = IoConfigOf(m_Device);
    if (io == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    IoConfigRecord record;
    record.m_Port = m_PortIndex + 1;
    record.m_Group = IoConfigDmaTestMode;
    record.m_Value = on ? IOCONFIG_TRUE : IOCONFIG_FALSE;
    return io->SetIoConfig({record});
}

KVAPI_RESULT DmaRateTestChannel_Bb2::Attach(Device* device, bool testAccess)
{
    if (m_Af != nullptr)
        return KVAPI_E_ATTACHED;
    if (device == nullptr)
        return KVAPI_E_DEVICE;
    // The device is referenced from here on, so every later failure has to leave through fail,
    // whose Detach drops that reference again.
    KvPcieProxyCORE* core = HoldDmaTestDevice(device, m_Device);

    auto fail = [this](KVAPI_RESULT r) {
        Detach();
        return r;
    };
    KvProxyCORE_IOCONFIG* io = IoConfigOf(device);
    if (core == nullptr || io == nullptr)
        return fail(KVAPI_E_NOT_SUPPORTED);

    std::vector<IoConfigRecord> records(1);
    records[0].m_Port = m_PortIndex + 1;
    records[0].m_Group = IOCONFIG_IODIR;
    if (KVAPI_RESULT r = io->GetIoConfig(&records); KvapiFailed(r))
        return fail(r);
    // A port set to neither input nor output has no test path. The direction must be known before
    // any block is fetched, because it decides which set is used.
    if (records[0].m_Value != IOCONFIG_INPUT && records[0].m_Value != IOCONFIG_OUTPUT)
        return fail(KVAPI_E_CONFIG);
    m_Input = records[0].m_Value == IOCONFIG_INPUT;

    if (testAccess) {
        if (KVAPI_RESULT r = WriteTestMode(true); KvapiFailed(r))
            return fail(r);
    }
    m_Af = new KvAf();
    if (KVAPI_RESULT r = m_Af->Init(AfDma, "", core, m_PortIndex); KvapiFailed(r))
        return fail(r);
    // Exclusive access is requested before the blocks are fetched and switched.
    if (testAccess) {
        if (KVAPI_RESULT r = m_Af->ExclusiveAccess(1); KvapiFailed(r))
            return fail(r);
    }
    // Set only once access was granted, so that Detach never gives back access that was not
    // obtained.
    m_TestAccess = testAccess;

    KVAPI_RESULT r = KVAPI_OK;
    KvPalBURSTFIFO* burst = nullptr;
    if (m_Input) {
        // The chain stops at the first failing step and leaves its code in r; the pointers fetched
        // up to then are cleaned up by Detach. The endpoint is put in idle so that no test data
        // flows before Start.
        if ((r = m_Af->GetPal("", &m_RxDma)) != KVAPI_OK || (r = m_RxDma->AllocateBuffer(RingBytes)) != KVAPI_OK ||
            (r = m_Af->GetPal("", &m_RxBurst)) != KVAPI_OK || (r = m_Af->GetPal("", &m_Source)) != KVAPI_OK ||
            (r = m_Source->SetOperationalMode(TestOpIdle)) != KVAPI_OK)
            return fail(r);
        burst = m_RxBurst;
    } else {
        if ((r = m_Af->GetPal("", &m_TxDma)) != KVAPI_OK || (r = m_TxDma->AllocateBuffer(RingBytes)) != KVAPI_OK ||
            (r = m_Af->GetPal("", &m_TxBurst)) != KVAPI_OK || (r = m_Af->GetPal("", &m_Sink)) != KVAPI_OK ||
            (r = m_Sink->SetOperationalMode(TestOpIdle)) != KVAPI_OK)
            return fail(r);
        burst = m_TxBurst;
    }
    KvProxyCDMAC* proxy = DmaProxy();
    if (proxy == nullptr)
        return fail(KVAPI_E_NOT_FOUND);
    int flags = 0;
    int32_t word1 = 0;
    // Only the last two values are kept: m_DmaWord2 scales a counter in GetDmaCounters, and
    // m_DmaFifoSize serves the FIFO queries when the burst FIFO has no size.
    if ((r = proxy->GetProperties(&flags, &word1, &m_DmaWord2, &m_DmaFifoSize)) != KVAPI_OK)
        return fail(r);
    int burstFlags = 0;
    int32_t burstWord1 = 0;
    // A size of 0 is accepted here; GetFifoStatus and GetFifoSize then fall back to the DMA FIFO.
    if ((r = burst->GetProperties(&burstFlags, &burstWord1, &m_BurstFifoSize)) != KVAPI_OK)
        return fail(r);
    return KVAPI_OK;
}

// Each pointer is tested and then cleared, so this works after a partial Attach and when called
// twice. The blocks are idled before the KvAf they came from is deleted.
KVAPI_RESULT DmaRateTestChannel_Bb2::Detach()
{
    if (m_RxDma != nullptr)
        m_RxDma->ReleaseBuffer();
    m_RxDma = nullptr;
    if (m_RxBurst != nullptr)
        m_RxBurst->SetOperationalMode(TestOpIdle);
    m_RxBurst = nullptr;
    if (m_Source != nullptr)
        m_Source->SetOperationalMode(TestOpIdle);
    m_Source = nullptr;
    if (m_TxDma != nullptr)
        m_TxDma->ReleaseBuffer();
    m_TxDma = nullptr;
    if (m_TxBurst != nullptr)
        m_TxBurst->SetOperationalMode(TestOpIdle);
    m_TxBurst = nullptr;
    if (m_Sink != nullptr)
        m_Sink->SetOperationalMode(TestOpIdle);
    m_Sink = nullptr;
    if (m_Af != nullptr) {
        if (m_TestAccess)
            m_Af->ExclusiveAccess(2);
        delete m_Af;
        m_Af = nullptr;
    }
    if (m_Device != nullptr) {
        // Must come before Release, since WriteTestMode reaches the IO configuration through
        // m_Device.
        WriteTestMode(false);
        m_Device->Release();
        m_Device = nullptr;
    }
    m_TestAccess = false;
    m_Started = false;
    return KVAPI_OK;
}

// The burst FIFO goes first; if that fails, the DMA flags are left untouched.
KVAPI_RESULT DmaRateTestChannel_Bb2::ClearFlags()
{
    if (KVAPI_RESULT r = Check(false); r != KVAPI_OK)
        return r;
    if (KVAPI_RESULT r = Burst()->SetFifoConfig(1, 1); r != KVAPI_OK)
        return r;
    return Dma()->ClearFlags();
}

KVAPI_RESULT DmaRateTestChannel_Bb2::ControlDma()
{
    if (KVAPI_RESULT r = Check(false); r != KVAPI_OK)
        return r;
    KvProxyCDMAC* proxy = DmaProxy();
    return proxy != nullptr ? proxy->Command14() : KVAPI_E_NOT_FOUND;
}

// With a burst FIFO its four words are passed on as they are. Without one they are built from the
// DMA status, where b is the fill level that StartOutput polls.
KVAPI_RESULT DmaRateTestChannel_Bb2::GetFifoStatus(int32_t& a, int32_t& b, int32_t& c, int32_t& d)
{
    if (KVAPI_RESULT r = Check(false); r != KVAPI_OK)
        return r;
    if (m_BurstFifoSize != 0) {
        std::array<int32_t, 4> words{};
        if (KVAPI_RESULT r = Burst()->GetFifoStatus(&words); r != KVAPI_OK)
            return r;
        a = words[0];
        b = words[1];
        c = words[2];
        d = words[3];
        return KVAPI_OK;
    }
    int32_t w0 = 0;
    int32_t w1 = 0;
    const KVAPI_RESULT r = m_Input ? m_RxDma->GetStatus(&w0, &w1) : m_TxDma->GetStatus(&w0, &w1);
    if (r != KVAPI_OK)
        return r;
    // With a FIFO size of 8192, w0 = 1000 and w1 = 6000, a is 7192 and b is 1000 in both
    // directions. An input then gets c = 8192 and d = 6000, an output c = 2192 and d = 8192.
    a = m_DmaFifoSize - w0;
    b = w0;
    c = m_Input ? m_DmaFifoSize : m_DmaFifoSize - w1;
    d = m_Input ? w1 : m_DmaFifoSize;
    return KVAPI_OK;
}

// Picks the same FIFO as GetFifoStatus, so that StartOutput compares a fill level with the size it
// belongs to.
KVAPI_RESULT DmaRateTestChannel_Bb2::GetFifoSize(int32_t& size)
{
    if (KVAPI_RESULT r = Check(false); r != KVAPI_OK)
        return r;
    size = m_BurstFifoSize > 0 ? m_BurstFifoSize : m_DmaFifoSize;
    return KVAPI_OK;
}

// Only the endpoint of the port's own direction is set, the other pointer is null. Going by
// m_Input is enough after Check, because a failed Attach leaves nothing attached.
KVAPI_RESULT DmaRateTestChannel_Bb2::GetEndpointValue64(uint64_t& value)
{
    if (KVAPI_RESULT r = Check(false); r != KVAPI_OK)
        return r;
    return m_Input ? m_Source->GetParam1(&value) : m_Sink->GetParam3(&value);
}

KVAPI_RESULT DmaRateTestChannel_Bb2::GetEndpointWordA(int32_t& value)
{
    if (KVAPI_RESULT r = Check(false); r != KVAPI_OK)
        return r;
    return m_Input ? m_Source->GetParam4(&value) : m_Sink->GetParam5(&value);
}

KVAPI_RESULT DmaRateTestChannel_Bb2::GetEndpointWordB(int32_t& value)
{
    if (KVAPI_RESULT r = Check(false); r != KVAPI_OK)
        return r;
    return m_Input ? m_Source->GetParam3(&value) : m_Sink->GetParam6(&value);
}

KVAPI_RESULT DmaRateTestChannel_Bb2::GetSinkWord(int32_t& value)
{
    if (KVAPI_RESULT r = Check(false); r != KVAPI_OK)
        return r;
    return m_Input ? KVAPI_E_NOT_SUPPORTED : m_Sink->GetParam1(&value);
}

// The outputs are not in the order of the counter array: a, b and c take elements 2, 0 and 1.
// Outside a running test the answer is KVAPI_E_IDLE.
KVAPI_RESULT DmaRateTestChannel_Bb2::GetDmaCounters(int64_t& a, int64_t& b, int64_t& c, int64_t& d)
{
    if (KVAPI_RESULT r = Check(false); r != KVAPI_OK)
        return r;
    if (!m_Started)
        return KVAPI_E_IDLE;
    KvDmaCounters counters;
    const KVAPI_RESULT r = m_Input ? m_RxDma->GetCounters(&counters) : m_TxDma->GetCounters(&counters);
    if (r != KVAPI_OK)
        return r;
    a = int64_t(counters.m_value[2]);
    b = int64_t(counters.m_value[0]);
    c = int64_t(counters.m_value[1]);
    // The cast to uint32_t keeps a count with its top bit set positive, and the product is formed
    // in 64 bits: a count of 3000000000 with m_DmaWord2 = 8 gives 480000000000, far beyond 32
    // bits.
    d = int64_t(uint32_t(counters.m_value[3])) * 20 * int64_t(m_DmaWord2);
    return KVAPI_OK;
}

KVAPI_RESULT DmaRateTestChannel_Bb2::QuerySource(uint64_t x, int32_t y, int32_t& out)
{
    if (KVAPI_RESULT r = Check(true); r != KVAPI_OK)
        return r;
    if (m_Started)
        return KVAPI_E_BUSY;
    if (!m_Input)
        return KVAPI_E_NOT_SUPPORTED;
    // Marks the path as started during the query, so that Start or SetTestMode would answer busy.
    // It is cleared whatever the result, as no test was started.
    m_Started = true;
    const KVAPI_RESULT r = m_Source->GetParams5(x, y, &out);
    m_Started = false;
    return r;
}

// The output counterpart of QuerySource, with the same use of m_Started. A running test is
// reported before a wrong direction.
KVAPI_RESULT DmaRateTestChannel_Bb2::QuerySink(int32_t x, int32_t y, int32_t z, int32_t& out1, int32_t& out2)
{
    if (KVAPI_RESULT r = Check(true); r != KVAPI_OK)
        return r;
    if (m_Started)
        return KVAPI_E_BUSY;
    if (m_Input)
        return KVAPI_E_NOT_SUPPORTED;
    m_Started = true;
    const KVAPI_RESULT r = m_Sink->GetParams7(x, y, z, &out1, &out2);
    m_Started = false;
    return r;
}

KVAPI_RESULT DmaRateTestChannel_Bb2::SetSinkByte(uint8_t value)
{
    if (KVAPI_RESULT r = Check(true); r != KVAPI_OK)
        return r;
    return m_Input ? KVAPI_E_NOT_SUPPORTED : m_Sink->SetParam8(value);
}

KVAPI_RESULT DmaRateTestChannel_Bb2::SetEndpointFlag(int32_t value)
{
    if (KVAPI_RESULT r = Check(true); r != KVAPI_OK)
        return r;
    if (value != 0 && value != 1)
        return KVAPI_E_INVALID_ARG;
    return m_Input ? m_Source->SetParam6(value) : m_Sink->SetParam9(value);
}

// Can be changed while a test runs, unlike the mode in SetTestMode.
KVAPI_RESULT DmaRateTestChannel_Bb2::SetTestRate(uint64_t rate)
{
    if (KVAPI_RESULT r = Check(true); r != KVAPI_OK)
        return r;
    return m_Input ? m_Source->SetParam7(rate) : m_Sink->SetParam10(rate);
}

KVAPI_RESULT DmaRateTestChannel_Bb2::SetTestMode(int32_t value)
{
    if (KVAPI_RESULT r = Check(true); r != KVAPI_OK)
        return r;
    if (m_Started)
        return KVAPI_E_BUSY;
    return m_Input ? m_Source->SetParam9(value) : m_Sink->SetParam12(value);
}

// Prepares the path from the receiving end backwards and starts the source last, so that its data
// finds the DMA and the burst FIFO already running.
KVAPI_RESULT DmaRateTestChannel_Bb2::StartInput()
{
    KVAPI_RESULT r = KVAPI_OK;
    if ((r = m_RxDma->SetDmaMode(DmaModeTest)) != KVAPI_OK || (r = m_RxDma->SetRxControl(KVAPI_RXCTRL_RCV)) != KVAPI_OK ||
        (r = m_RxDma->ClearFlags()) != KVAPI_OK || (r = m_RxBurst->SetOperationalMode(TestOpRun)) != KVAPI_OK)
        return r;
    return m_Source->SetOperationalMode(TestOpRun);
}

KVAPI_RESULT DmaRateTestChannel_Bb2::StartOutput()
{
    KVAPI_RESULT r = KVAPI_OK;
    if ((r = m_TxDma->SetDmaMode(DmaModeTest)) != KVAPI_OK || (r = m_TxDma->SetTxControl(TxSend)) != KVAPI_OK ||
        (r = m_TxBurst->SetOperationalMode(TestOpRun)) != KVAPI_OK || (r = m_Sink->SetOperationalMode(OpStandby)) != KVAPI_OK)
        return r;
    // The fill level is compared with the size less FillMargin: a FIFO of 65536 counts as primed
    // at 61440. With a size of 4096 or less the loop ends at once, as the limit is not above zero.
    int32_t size = 0;
    int32_t a = 0, load = 0, c = 0, d = 0;
    if ((r = GetFifoSize(size)) != KVAPI_OK || (r = GetFifoStatus(a, load, c, d)) != KVAPI_OK)
        return r;
    // The sink waits for a primed FIFO; one that does not fill in time starts anyway.
    for (int i = 0; i < FillPolls && load < size - FillMargin; ++i) {
        XpSleep(1);
        if ((r = GetFifoStatus(a, load, c, d)) != KVAPI_OK)
            return r;
    }
    // Cleared after priming and before the sink runs, so that flags raised while filling do not
    // count against the test.
    if ((r = ClearFlags()) != KVAPI_OK)
        return r;
    return m_Sink->SetOperationalMode(TestOpRun);
}

KVAPI_RESULT DmaRateTestChannel_Bb2::Start()
{
    if (KVAPI_RESULT r = Check(true); r != KVAPI_OK)
        return r;
    if (m_Started)
        return KVAPI_E_BUSY;
    if (KVAPI_RESULT r = m_Input ? StartInput() : StartOutput(); r != KVAPI_OK)
        return r;
    // Set only after the last step succeeded; after a failed start Stop answers KVAPI_E_IDLE.
    m_Started = true;
    return KVAPI_OK;
}

// Undoes the start in reverse: endpoint, burst FIFO, DMA control, DMA mode. If a step fails,
// m_Started stays true, so Stop can be called again.
KVAPI_RESULT DmaRateTestChannel_Bb2::Stop()
{
    if (KVAPI_RESULT r = Check(true); r != KVAPI_OK)
        return r;
    if (!m_Started)
        return KVAPI_E_IDLE;
    KVAPI_RESULT r = KVAPI_OK;
    if (m_Input) {
        if ((r = m_Source->SetOperationalMode(TestOpIdle)) != KVAPI_OK ||
            (r = m_RxBurst->SetOperationalMode(TestOpIdle)) != KVAPI_OK || (r = m_RxDma->SetRxControl(KVAPI_RXCTRL_IDLE)) != KVAPI_OK ||
            (r = m_RxDma->SetDmaMode(DmaModeNormal)) != KVAPI_OK)
            return r;
    } else {
        if ((r = m_Sink->SetOperationalMode(TestOpIdle)) != KVAPI_OK ||
            (r = m_TxBurst->SetOperationalMode(TestOpIdle)) != KVAPI_OK || (r = m_TxDma->SetTxControl(TxIdle)) != KVAPI_OK ||
            (r = m_TxDma->SetDmaMode(DmaModeNormal)) != KVAPI_OK)
            return r;
    }
    m_Started = false;
    return KVAPI_OK;
}

// Sends the endpoint two commands in a fixed order, the second only if the first succeeded.
KVAPI_RESULT DmaRateTestChannel_Bb2::TriggerEndpoint()
{
    if (KVAPI_RESULT r = Check(true); r != KVAPI_OK)
        return r;
    if (!m_Started)
        return KVAPI_E_IDLE;
    if (m_Input) {
        if (KVAPI_RESULT r = m_Source->Command10(); r != KVAPI_OK)
            return r;
        return m_Source->Command11();
    }
    if (KVAPI_RESULT r = m_Sink->Command13(); r != KVAPI_OK)
        return r;
    return m_Sink->Command14();
}

} // namespace Kvapi
