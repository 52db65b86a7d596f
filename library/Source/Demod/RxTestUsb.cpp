/*
 * Runs a receive test in which a source block in the device produces an incrementing pattern at a
 * chosen rate and the host reads it through a receive stream. Init clones the device, claims the
 * function, opens the stream and four firmware blocks and sets them up in one register batch.
 * SetRate must come before SetRxControl, which starts or stops the source and the stream together;
 * Read then takes data while reception is on. Overflows are found by comparing a firmware counter
 * with the last count seen. Exit, or Release after a failed Init, parks the blocks and gives the
 * claim back.
 */
#include "Demod/RxTestUsb.h"

#include "Bb2/IDevice2.h"
#include "Bb2/KvBb2Description.h"
#include "Demod/SdrRxFwItf.h"
#include "KvFraction.h"

namespace Kvapi {

namespace {

constexpr int kRxTestExclusiveAcquire = 1;
// The same bit is reported by GetFlags in both of its results and accepted by ClearFlags.
constexpr int kRxTestOverflowFlag = 2;
// The source's rate is phase / 2^23 of its data width times its clock.
constexpr int64_t kRxTestPhaseOne = int64_t(1) << 23;

} // namespace

// After a failed Init there is nothing left to do here, since Release has already cleaned up.
RxTestUsb::~RxTestUsb()
{
    if (m_Initialised)
        Exit();
}

// Sends register operations whose results nobody needs. An empty batch succeeds without touching
// the device.
KVAPI_RESULT RxTestUsb::RunBatch(const std::vector<KvBb2BrpOp>& batch) const
{
    if (batch.empty())
        return KVAPI_OK;
    KvDal_Brp* brp = FwDalBrp(m_Device.get());
    return brp != nullptr ? brp->ExecuteDiscard(batch) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT RxTestUsb::Init(IDevice2* device, int port, const std::string& functionName, int bufferSize)
{
    if (m_Initialised)
        return KVAPI_E_INIT_ERROR;
    if (device == nullptr || bufferSize <= 0)
        return KVAPI_E_INVALID_ARG;
    // The object works on its own clone, which it holds until Release or Exit. A failure here
    // needs no Release, because nothing is claimed yet.
    if (auto r = device->Clone(m_Device, false); r != KVAPI_OK)
        return r;
    IDevice2* own = m_Device.get();

    // Blocks from an earlier session are dropped first, since each later failure after the claim
    // ends in ParkBlocks.
    m_Fx3DataBridgeIn = {};
    m_BurstFifo = {};
    m_TestModeSelect = {};
    m_ConstRateSource = {};
    if (!own->GetDescription().FindRegisterIndex(port, functionName, &m_FunctionIndex)) {
        m_FunctionIndex = -1;
        return Release(KVAPI_E_NOT_FOUND);
    }
    KvDal_Device* dal = FwDalDevice(own);
    if (dal == nullptr)
        return Release(KVAPI_E_DEV_DRIVER);
    if (auto r = dal->ExclusiveAccess(kRxTestExclusiveAcquire, m_FunctionIndex); r != KVAPI_OK)
        return Release(r);
    // Set only once access was granted: from here on Release must park the blocks and give the
    // claim back, and before it must do neither.
    m_Claimed = true;
    m_OvfLatched = false;
    m_RxControl = KVAPI_RXCTRL_IDLE;

    m_RxStream = std::make_unique<KvBb2RxStream>();
    if (auto r = m_RxStream->Init(*own, "RxData", port); r != KVAPI_OK)
        return Release(r);
    if (auto r = m_RxStream->AllocBuffer(bufferSize); r != KVAPI_OK)
        return Release(r);
    m_BufferSize = bufferSize;

    // Register operations are collected while the blocks are opened and sent together further
    // down, so a block that cannot be opened ends Init before any of them goes out.
    std::vector<KvBb2BrpOp> batch;
    if (auto r = m_Fx3DataBridgeIn.Open(own, "Fx3DataBridgeIn", port); r != KVAPI_OK)
        return Release(r);
    FwAddEnableIdle(m_Fx3DataBridgeIn, batch);

    // The FIFO is looked up under two names, and only the failure of the second one is returned.
    if (m_BurstFifo.Open(own, "BurstFifo", port) != KVAPI_OK)
        if (auto r = m_BurstFifo.Open(own, "IqBurstFifo", port); r != KVAPI_OK)
            return Release(r);
    FwAddEnableIdle(m_BurstFifo, batch);
    m_BurstFifo.AddWriteEnum(batch, FwBlockBurstFifo::RxOrTx, FwBlockBurstFifo::Rx);
    m_BurstFifo.AddWriteEnum(batch, FwBlockBurstFifo::RxInputFlowControl, FwBlockBurstFifo::VirtualPush);
    m_BurstFifo.AddWriteValue(batch, FwBlockBurstFifo::LoadMaxClear, 1);
    m_BurstFifo.AddWriteValue(batch, FwBlockBurstFifo::FreeSpaceMaxClear, 1);
    // AddRead returns the position of its value in the results, which is kept until the batch has
    // run.
    const int capabilityAt = m_BurstFifo.AddRead(batch, FwBlockBurstFifo::RxTxCapability);
    const int counterAt = m_BurstFifo.AddRead(batch, FwBlockBurstFifo::OverUnderflowCnt);

    if (auto r = m_TestModeSelect.Open(own, "TestModeSelect", port); r != KVAPI_OK)
        return Release(r);
    FwAddEnableIdle(m_TestModeSelect, batch);
    m_TestModeSelect.AddWriteValue(batch, FwBlockSwitch::SwitchPos, 1);

    if (auto r = m_ConstRateSource.Open(own, "ConstRateSource", port); r != KVAPI_OK)
        return Release(r);
    FwAddEnableIdle(m_ConstRateSource, batch);
    m_ConstRateSource.AddWriteEnum(batch, FwBlockConstSource::DataPattern, FwBlockConstSource::Incrementing);
    const int clockAt = m_ConstRateSource.AddRead(batch, FwBlockConstSource::SysClockFreq);
    const int widthAt = m_ConstRateSource.AddRead(batch, FwBlockConstSource::DataWidth);

    KvDal_Brp* brp = FwDalBrp(own);
    if (brp == nullptr)
        return Release(KVAPI_E_DEV_DRIVER);
    std::vector<KvBb2BrpResult> results;
    if (auto r = brp->Execute(batch, results); r != KVAPI_OK)
        return Release(r);
    // A read that was not in the batch, or a short reply, reads as 0.
    const auto readAt = [&results](int at, uint32_t* value) {
        *value = 0;
        if (at < 0 || size_t(at) >= results.size())
            return false;
        *value = results[size_t(at)].m_MaskedValue;
        return true;
    };
    uint32_t counter = 0;
    readAt(counterAt, &counter);
    // The present count is the baseline, so overflows from before this Init are not reported as
    // new.
    m_OvfCount = int(counter);
    // Init succeeds even when clock or width read as 0; Start then refuses with
    // KVAPI_E_INVALID_RATE.
    readAt(clockAt, &m_SourceClock);
    readAt(widthAt, &m_SourceWidth);
    if (!readAt(capabilityAt, &m_Capability))
        return Release(KVAPI_E_NOT_SUPPORTED);  // a capability nobody read proves nothing
    // Any of the three capabilities that include receiving will do. The register is compared with
    // the encoded value of each enum entry, not with the entry itself.
    bool receives = false;
    for (int value : {FwBlockBurstFifo::RxOnly, FwBlockBurstFifo::RxOrTxCap, FwBlockBurstFifo::RxAndTx})
        receives = receives || m_Capability == m_BurstFifo.Value(value).m_Value;
    if (!receives)
        return Release(KVAPI_E_NOT_SUPPORTED);

    m_Initialised = true;
    return KVAPI_OK;
}

// Undoes as much of Init as was reached and hands the given result back, so that Init can clean up
// and return in one statement. The blocks are parked while the claim is still held.
KVAPI_RESULT RxTestUsb::Release(KVAPI_RESULT result)
{
    if (m_Claimed) {
        ParkBlocks();
        if (m_RxStream != nullptr)
            m_RxStream->FreeBuffer();
        if (KvDal_Device* dal = FwDalDevice(m_Device.get()))
            dal->ReleaseExclusiveAccess(m_FunctionIndex);
    }
    m_Claimed = false;
    m_RxStream.reset();  // it points into the clone's access layer
    m_Device.reset();
    return result;
}

KVAPI_RESULT RxTestUsb::Exit()
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    if (m_Claimed) {
        // Reception is stopped before the blocks are parked and the buffer is freed. Errors on
        // this path are ignored, so Exit completes and returns KVAPI_OK even if the device no
        // longer answers.
        Stop();
        ParkBlocks();
        m_RxStream->FreeBuffer();
        if (KvDal_Device* dal = FwDalDevice(m_Device.get()))
            dal->ReleaseExclusiveAccess(m_FunctionIndex);
    }
    m_RxControl = KVAPI_RXCTRL_IDLE;
    m_Initialised = false;
    m_Claimed = false;
    m_RxStream.reset();
    m_Device.reset();
    return KVAPI_OK;
}

// The result of the batch is dropped, because the callers are tearing down and must carry on.
void RxTestUsb::ParkBlocks()
{
    std::vector<KvBb2BrpOp> batch;
    FwAddPark(m_Fx3DataBridgeIn, batch);
    FwAddPark(m_BurstFifo, batch);
    FwAddPark(m_TestModeSelect, batch);
    FwAddPark(m_ConstRateSource, batch);
    RunBatch(batch);
}

// Only stores the rate, and only while reception is off. Its value is checked in Start, so a rate
// of zero or below is accepted here and refused there.
KVAPI_RESULT RxTestUsb::SetRate(int64_t rate)
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    if (m_RxControl != KVAPI_RXCTRL_IDLE)
        return KVAPI_E_NOT_IDLE;
    m_TestRate = rate;
    return KVAPI_OK;
}

KVAPI_RESULT RxTestUsb::SetRxControl(int rxControl)
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    if (rxControl != KVAPI_RXCTRL_IDLE && rxControl != KVAPI_RXCTRL_RCV)
        return KVAPI_E_INVALID_ARG;
    if (rxControl == m_RxControl)
        return KVAPI_OK;
    const KVAPI_RESULT r = rxControl == KVAPI_RXCTRL_RCV ? Start() : Stop();
    // The state changes on success only. After a failed stop it still says receiving, so the
    // caller can ask for idle again.
    if (r == KVAPI_OK)
        m_RxControl = rxControl;
    return r;
}

KVAPI_RESULT RxTestUsb::Start()
{
    if (m_TestRate <= 0)
        return KVAPI_E_INVALID_PARS;
    // Width and clock come from the firmware; 0 leaves no rate to divide by.
    const int64_t bitsPerTick = int64_t(m_SourceWidth) * int64_t(m_SourceClock);
    if (bitsPerTick <= 0)
        return KVAPI_E_INVALID_RATE;
    // Beyond twice the source's bit rate the increment is past 2^23 anyway; below it the
    // exact product cannot overflow the fraction.
    if (m_TestRate / 2 > bitsPerTick)
        return KVAPI_E_INVALID_RATE;
    // For example, width 32 and clock 100000000 give 3200000000; a rate of 400000000 is one eighth
    // of that, so the increment is 2^23 / 8 = 1048576. A rate equal to the product gives 2^23, the
    // largest increment allowed.
    const KvFraction phase = KvFraction(m_TestRate) * KvFraction(kRxTestPhaseOne) / KvFraction(bitsPerTick);
    if (phase.m_den <= 0)
        return KVAPI_E_INVALID_RATE;
    const int64_t increment = phase.m_num / phase.m_den;
    if (increment > kRxTestPhaseOne)
        return KVAPI_E_INVALID_RATE;

    if (auto r = m_RxStream->SetRate(m_TestRate); r != KVAPI_OK)
        return r;
    // The stream is receiving before the batch below sets the source running, and the source comes
    // last in that batch, so its data meets a path that is already open.
    if (auto r = m_RxStream->SetRxControl(KVAPI_RXCTRL_RCV); r != KVAPI_OK)
        return r;
    std::vector<KvBb2BrpOp> batch;
    m_ConstRateSource.AddWriteValue(batch, FwBlockConstSource::DataRatePhaseIncr, int(increment));
    m_BurstFifo.AddWriteValue(batch, FwBlockBurstFifo::LoadMaxClear, 1);
    m_BurstFifo.AddWriteValue(batch, FwBlockBurstFifo::FreeSpaceMaxClear, 1);
    FwAddMode(m_Fx3DataBridgeIn, batch, FwRun);
    FwAddMode(m_BurstFifo, batch, FwRun);
    FwAddMode(m_TestModeSelect, batch, FwRun);
    FwAddMode(m_ConstRateSource, batch, FwRun);
    if (auto r = RunBatch(batch); r != KVAPI_OK) {
        // Nothing may keep receiving while reception counts as off.
        Stop();
        return r;
    }
    return KVAPI_OK;
}

// Takes the blocks down in the reverse order of Start, source first. The stream is set idle even
// when the batch failed, and the batch's error is the one returned if both fail. The caller
// updates m_RxControl.
KVAPI_RESULT RxTestUsb::Stop()
{
    std::vector<KvBb2BrpOp> batch;
    FwAddMode(m_ConstRateSource, batch, FwIdle);
    FwAddMode(m_TestModeSelect, batch, FwIdle);
    FwAddMode(m_BurstFifo, batch, FwIdle);
    FwAddMode(m_Fx3DataBridgeIn, batch, FwIdle);
    const KVAPI_RESULT batchResult = RunBatch(batch);
    const KVAPI_RESULT streamResult = m_RxStream->SetRxControl(KVAPI_RXCTRL_IDLE);
    return batchResult != KVAPI_OK ? batchResult : streamResult;
}

KVAPI_RESULT RxTestUsb::Read(char* buffer, int length)
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    if (length < 0)
        return KVAPI_E_INVALID_ARG;
    if (m_RxControl != KVAPI_RXCTRL_RCV)
        return KVAPI_E_IDLE;
    int load = 0;
    if (auto r = m_RxStream->GetFifoLoad(&load); r != KVAPI_OK)
        return r;
    // Read does not wait and does not deliver a part: with 100 bytes loaded, a request for 128
    // fails and leaves them in place.
    if (load < length)
        return KVAPI_E_INVALID_BUF;
    // A length of 0 succeeds with a null buffer too, which is why the pointer is tested after
    // this.
    if (length == 0)
        return KVAPI_OK;
    if (buffer == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_RxStream->ReadAndAdvance(buffer, length);
}

// Unlike Read, this also works while reception is off.
KVAPI_RESULT RxTestUsb::GetFifoLoad(int& load)
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    return m_RxStream->GetFifoLoad(&load);
}

KVAPI_RESULT RxTestUsb::GetBufferSize(int& size) const
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    size = m_BufferSize;
    return KVAPI_OK;
}

// Reads the firmware counter afresh and writes count only on success. It leaves the baseline
// alone; GetFlags and ClearFlags move it.
KVAPI_RESULT RxTestUsb::ReadOvfCount(int& count) const
{
    std::vector<KvBb2BrpOp> batch;
    if (m_BurstFifo.AddRead(batch, FwBlockBurstFifo::OverUnderflowCnt) < 0)
        return KVAPI_E_NOT_FOUND;
    KvDal_Brp* brp = FwDalBrp(m_Device.get());
    if (brp == nullptr)
        return KVAPI_E_DEV_DRIVER;
    std::vector<KvBb2BrpResult> results;
    if (auto r = brp->Execute(batch, results); r != KVAPI_OK)
        return r;
    if (results.empty())
        return KVAPI_E_DEV_DRIVER;
    count = int(results[0].m_MaskedValue);
    return KVAPI_OK;
}

// flags tells of overflows since the last call, latched of those since Init or the last
// ClearFlags. With a baseline of 5 and a counter of 7, both are 2; if the counter is still 7 at
// the next call, flags is 0 and latched stays 2. When the read fails, neither result is written.
KVAPI_RESULT RxTestUsb::GetFlags(int& flags, int& latched)
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    int count = 0;
    if (auto r = ReadOvfCount(count); r != KVAPI_OK)
        return r;
    flags = 0;
    // Testing for a difference, not for a larger value, also catches a counter that wrapped
    // around.
    if (count != m_OvfCount) {
        m_OvfLatched = true;
        flags = kRxTestOverflowFlag;
    }
    latched = m_OvfLatched ? kRxTestOverflowFlag : 0;
    m_OvfCount = count;
    return KVAPI_OK;
}

KVAPI_RESULT RxTestUsb::ClearFlags(int flags)
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    if ((flags & kRxTestOverflowFlag) == 0)
        return KVAPI_OK;
    int count = 0;
    const KVAPI_RESULT r = ReadOvfCount(count);
    // The current count becomes the baseline so that overflows up to now are not reported again.
    // If the read fails, the latch is still cleared but the old baseline stays, and the next
    // GetFlags may set it again.
    if (r == KVAPI_OK)
        m_OvfCount = count;
    m_OvfLatched = false;
    return r;
}

// A failed status read counts as not flagged.
bool RxTestUsb::IsStreamFlagged()
{
    if (!m_Initialised)
        return false;
    int word = 0;
    return m_RxStream->GetStatusWord(&word) == KVAPI_OK && word > 0;
}

// Works on the device passed in, not on the clone, and needs no Init.
KVAPI_RESULT RxTestUsb::ProbeIqDemodRx(IDevice2* device, int port)
{
    return SdrRxFwItf::ControlIqDemodRx(device, port);
}

} // namespace Kvapi
