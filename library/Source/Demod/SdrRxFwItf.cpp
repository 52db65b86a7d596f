/*
 * Runs the I/Q receive chain of a USB port, from claiming the device function and setting up the
 * firmware blocks to handing samples to the caller. Init comes first, then both rates while idle,
 * then SetRxControl to start. Register writes are gathered into batches and sent together. Samples
 * go from the stream's DMA buffer through the unpacker into the host ring, and it is the caller's
 * GetFifoLoad and Read calls that move them. Overflows are found by comparing a firmware counter
 * with its last known value.
 */
#include "Demod/SdrRxFwItf.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "Bb2/IDevice2.h"
#include "Bb2/IKvDal.h"
#include "Bb2/KvBb2Description.h"
#include "KvChannelCodes.h"
#include "KvFraction.h"
#include "Xp/Base/XpAlignedAlloc.h"

namespace Kvapi {

namespace {

constexpr int kSdrRingAlignment = 4096;
constexpr int kSdrExclusiveAcquire = 1;
constexpr int kSdrExclusiveQuery = 2;
constexpr int kSdrOverflowFlag = 2;
// The constant-rate source's phase increment while the chain is set up.
constexpr int kSdrIdlePhaseIncr = 2071261;

} // namespace

void SdrRxFwItf::AlignedFreer::operator()(uint8_t* block) const
{
    // The ring comes from AlignedAlloc and has to go back through its counterpart, not through
    // delete.
    AlignedFree(block);
}

SdrRxFwItf::SdrRxFwItf() = default;

SdrRxFwItf::~SdrRxFwItf()
{
    // A failed Init has already cleaned up through Release, so only a completed one needs Exit.
    if (m_Initialised)
        Exit();
}

int SdrRxFwItf::PackingWidth(int sampleRate)
{
    if (sampleRate < 50000000)
        return 16;
    return sampleRate < 66000000 ? 12 : 10;
}

KVAPI_RESULT SdrRxFwItf::RunBatch(const std::vector<KvBb2BrpOp>& batch) const
{
    // An empty batch succeeds without touching the device.
    if (batch.empty())
        return KVAPI_OK;
    KvDal_Brp* brp = FwDalBrp(m_Device);
    return brp != nullptr ? brp->ExecuteDiscard(batch) : KVAPI_E_DEV_DRIVER;
}

void SdrRxFwItf::ResetRing()
{
    // Without memory the ring gets size 0 and reports neither load nor room.
    m_HostRing.Reset(m_RingMemory.get(), m_RingMemory != nullptr ? m_BufferSize : 0);
}

KVAPI_RESULT SdrRxFwItf::Init(IDevice2* device, int port, bool usb, int bufferSize)
{
    // A second Init would overwrite the device and claim still in use, so Exit has to come first.
    if (m_Initialised)
        return KVAPI_E_INIT_ERROR;
    if (!usb)
        return KVAPI_E_EXCL_MANDATORY;
    if (device == nullptr || bufferSize <= 0)
        return KVAPI_E_INVALID_ARG;

    // The pointer is kept as it is, not cloned, so the device must stay valid until Exit or the
    // destructor has run.
    m_Device = device;
    // The block handles start out blank because a failure halfway through runs ParkBlocks over
    // them, and handles left from an earlier Init must not be used then.
    m_Fx3DataBridgeIn = {};
    m_IqBurstFifo = {};
    m_TestModeSelect = {};
    m_ConstRateSource = {};
    m_IqPacker = {};
    m_RawAdcSelect = {};
    m_RawAdcCoupler = {};
    m_IqDownsampler = {};
    m_IqInvert = {};
    m_IqCoupler = {};
    if (!device->GetDescription().FindRegisterIndex(port, "IqDemodRxUsb", &m_FunctionIndex)) {
        m_FunctionIndex = -1;
        return Release(KVAPI_E_NOT_FOUND);
    }
    KvDal_Device* dal = FwDalDevice(device);
    if (dal == nullptr)
        return Release(KVAPI_E_DEV_DRIVER);
    // Failures up to here have nothing to undo. Once m_Claimed is set, Release also parks blocks,
    // frees the stream buffer and gives the claim back.
    if (auto r = dal->ExclusiveAccess(kSdrExclusiveAcquire, m_FunctionIndex); r != KVAPI_OK)
        return Release(r);
    m_Claimed = true;
    m_OvfLatched = false;
    m_RxControl = KVAPI_RXCTRL_IDLE;

    if (auto r = m_RxStream.Init(*device, "RxData", port); r != KVAPI_OK)
        return Release(r);
    if (auto r = m_RxStream.AllocBuffer(bufferSize); r != KVAPI_OK)
        return Release(r);

    // The ring memory outlives Exit and is reused when the next Init asks for the same size. The
    // capacity is zeroed before allocating, so a failed allocation cannot pass for a usable ring
    // later.
    if (m_RingCapacity != bufferSize) {
        m_RingMemory.reset();
        m_RingCapacity = 0;
        m_RingMemory.reset(static_cast<uint8_t*>(AlignedAlloc(kSdrRingAlignment, size_t(bufferSize))));
        if (m_RingMemory == nullptr)
            return Release(KVAPI_E_OUT_OF_MEM);
        m_RingCapacity = bufferSize;
    }
    m_BufferSize = bufferSize;
    ResetRing();

    // Opening the blocks only collects requests here. They reach the device in the single Execute
    // below, after every required block has been opened.
    std::vector<KvBb2BrpOp> batch;
    if (auto r = m_Fx3DataBridgeIn.Open(device, "Fx3DataBridgeIn", port); r != KVAPI_OK)
        return Release(r);
    FwAddEnableIdle(m_Fx3DataBridgeIn, batch);

    if (auto r = m_IqBurstFifo.Open(device, "IqBurstFifo", port); r != KVAPI_OK)
        return Release(r);
    FwAddEnableIdle(m_IqBurstFifo, batch);
    m_IqBurstFifo.AddWriteEnum(batch, FwBlockBurstFifo::RxOrTx, FwBlockBurstFifo::Rx);
    m_IqBurstFifo.AddWriteEnum(batch, FwBlockBurstFifo::RxInputFlowControl,
                               FwBlockBurstFifo::VirtualPush);
    m_IqBurstFifo.AddWriteValue(batch, FwBlockBurstFifo::LoadMaxClear, 1);
    m_IqBurstFifo.AddWriteValue(batch, FwBlockBurstFifo::FreeSpaceMaxClear, 1);
    // AddRead returns the position of its request in the batch. Both positions are kept to find
    // the matching results after Execute.
    const int capabilityAt = m_IqBurstFifo.AddRead(batch, FwBlockBurstFifo::RxTxCapability);
    const int counterAt = m_IqBurstFifo.AddRead(batch, FwBlockBurstFifo::OverUnderflowCnt);

    // This is the one block the device may lack: KVAPI_E_NOT_FOUND is accepted here, while any
    // other error still ends Init.
    if (auto r = m_TestModeSelect.Open(device, "TestModeSelect", port); r == KVAPI_OK) {
        FwAddEnableIdle(m_TestModeSelect, batch);
        m_TestModeSelect.AddWriteValue(batch, FwBlockSwitch::SwitchPos, 0);
    } else if (r != KVAPI_E_NOT_FOUND) {
        return Release(r);
    }

    if (auto r = m_ConstRateSource.Open(device, "ConstRateSource", port); r != KVAPI_OK)
        return Release(r);
    FwAddEnableIdle(m_ConstRateSource, batch);
    m_ConstRateSource.AddWriteEnum(batch, FwBlockConstSource::DataPattern,
                                   FwBlockConstSource::Incrementing);
    m_ConstRateSource.AddWriteValue(batch, FwBlockConstSource::DataRatePhaseIncr, kSdrIdlePhaseIncr);

    if (auto r = m_IqPacker.Open(device, "IqPacker", port); r != KVAPI_OK)
        return Release(r);
    FwAddEnableIdle(m_IqPacker, batch);
    m_IqPacker.AddWriteValue(batch, FwBlockIqPacker::SampleSize, 16);
    m_IqPacker.AddWriteValue(batch, FwBlockIqPacker::NumIqSamples, SamplesPerBurst);
    m_IqPacker.AddWriteValue(batch, FwBlockIqPacker::Bypass, 0);

    if (auto r = m_RawAdcSelect.Open(device, "RawAdcSelect", port); r != KVAPI_OK)
        return Release(r);
    FwAddEnableIdle(m_RawAdcSelect, batch);
    m_RawAdcSelect.AddWriteValue(batch, FwBlockSwitch::SwitchPos, 0);
    FwAddMode(m_RawAdcSelect, batch, FwRun);

    if (auto r = m_RawAdcCoupler.Open(device, "RawAdcCoupler", port); r != KVAPI_OK)
        return Release(r);
    FwAddEnableIdle(m_RawAdcCoupler, batch);

    if (auto r = m_IqDownsampler.Open(device, "IqDownsampler", port); r != KVAPI_OK)
        return Release(r);
    FwAddEnableIdle(m_IqDownsampler, batch);
    m_IqDownsampler.AddWriteValue(batch, FwBlockDownsampler::Bypass, 1);
    m_IqDownsampler.AddWriteValue(batch, FwBlockDownsampler::Ratio, 0);
    // Zero rates make Start refuse until both have been set again after this Init.
    m_SampleRate = 0;
    m_OutputRate = 0;

    if (auto r = m_IqInvert.Open(device, "IqInvert", port); r != KVAPI_OK)
        return Release(r);
    FwAddEnableIdle(m_IqInvert, batch);
    // The inversion setting is not reset by Init or Exit, so the last value set is written again
    // here.
    m_IqInvert.AddWriteValue(batch, FwBlockIqInvert::Invert, m_SpectralInv);

    if (auto r = m_IqCoupler.Open(device, "IqCoupler", port); r != KVAPI_OK)
        return Release(r);
    FwAddEnableIdle(m_IqCoupler, batch);

    KvDal_Brp* brp = FwDalBrp(device);
    if (brp == nullptr)
        return Release(KVAPI_E_DEV_DRIVER);
    std::vector<KvBb2BrpResult> results;
    if (auto r = brp->Execute(batch, results); r != KVAPI_OK)
        return Release(r);
    // One result per request is the driver's promise; a short reply reads as nothing read.
    const auto readAt = [&results](int at, uint32_t* value) {
        if (at < 0 || size_t(at) >= results.size())
            return false;
        *value = results[size_t(at)].m_MaskedValue;
        return true;
    };
    uint32_t counter = 0;
    // The present count becomes the baseline, so overflows from before Init are not reported. A
    // missing counter counts as 0, whereas a missing capability ends Init.
    m_OvfCount = readAt(counterAt, &counter) ? int(counter) : 0;
    uint32_t capability = 0;
    if (!readAt(capabilityAt, &capability))
        return Release(KVAPI_E_NOT_SUPPORTED);  // a capability nobody read proves nothing
    bool receives = false;
    // The FIFO must be able to receive in some form. The codes are looked up through the opened
    // block instead of being compared with the enumerators directly.
    for (int value : {FwBlockBurstFifo::RxOnly, FwBlockBurstFifo::RxOrTxCap, FwBlockBurstFifo::RxAndTx})
        receives = receives || capability == m_IqBurstFifo.Value(value).m_Value;
    if (!receives)
        return Release(KVAPI_E_NOT_SUPPORTED);

    m_Initialised = true;
    return KVAPI_OK;
}

// Hands back the result it was given, so that Init can undo its work and return the error in one
// statement.
KVAPI_RESULT SdrRxFwItf::Release(KVAPI_RESULT result)
{
    if (m_Claimed) {
        // Parking writes registers, so it happens while the claim is still held and before
        // m_Device is cleared.
        ParkBlocks();
        m_RxStream.FreeBuffer();
        if (KvDal_Device* dal = FwDalDevice(m_Device))
            dal->ReleaseExclusiveAccess(m_FunctionIndex);
    }
    m_Claimed = false;
    m_Device = nullptr;
    return result;
}

KVAPI_RESULT SdrRxFwItf::Exit()
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    if (m_Claimed) {
        // Errors on the way down are ignored. The claim is given back and the object ends
        // uninitialised in any case.
        Stop();
        ParkBlocks();
        m_RxStream.FreeBuffer();
        if (KvDal_Device* dal = FwDalDevice(m_Device))
            dal->ReleaseExclusiveAccess(m_FunctionIndex);
    }
    m_RxControl = KVAPI_RXCTRL_IDLE;
    m_Initialised = false;
    m_Claimed = false;
    m_Device = nullptr;
    return KVAPI_OK;
}

void SdrRxFwItf::ParkBlocks()
{
    std::vector<KvBb2BrpOp> batch;
    FwAddPark(m_Fx3DataBridgeIn, batch);
    FwAddPark(m_IqBurstFifo, batch);
    FwAddPark(m_TestModeSelect, batch);
    FwAddPark(m_IqPacker, batch);
    FwAddPark(m_RawAdcSelect, batch);
    FwAddPark(m_RawAdcCoupler, batch);
    FwAddPark(m_IqDownsampler, batch);
    FwAddPark(m_IqInvert, batch);
    FwAddPark(m_IqCoupler, batch);
    RunBatch(batch);
}

KVAPI_RESULT SdrRxFwItf::SetRxControl(int rxControl)
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    if (rxControl != KVAPI_RXCTRL_IDLE && rxControl != KVAPI_RXCTRL_RCV)
        return KVAPI_E_INVALID_ARG;
    if (rxControl == m_RxControl)
        return KVAPI_OK;
    // The new state is recorded only on success. After a failed Stop the state still reads as
    // receiving, so the same call can be repeated instead of ending as a no-op.
    const KVAPI_RESULT r = rxControl == KVAPI_RXCTRL_RCV ? Start() : Stop();
    if (r == KVAPI_OK)
        m_RxControl = rxControl;
    return r;
}

KVAPI_RESULT SdrRxFwItf::Start()
{
    // The setters take any number, so zero and negative rates are caught here, before a division
    // or a stream rate depends on them.
    if (m_SampleRate < 1 || m_OutputRate < 1)
        return KVAPI_E_INVALID_PARS;
    // The downsampler's ratio is a 32-bit fraction of one.
    if (m_SampleRate > m_OutputRate)
        return KVAPI_E_INVALID_PARS;
    // The host side is made ready first: empty ring, unpacker set to the width, stream receiving.
    // Only then does the batch let the firmware blocks produce data.
    ResetRing();
    const int width = PackingWidth(m_SampleRate);
    if (auto r = m_Unpacker.Init(&m_RxStream, &m_HostRing, SamplesPerBurst, width); r != KVAPI_OK)
        return r;
    // Two components per sample, so 60 MHz at 12 bits gives 1440000000. The product is formed in
    // 64 bits because at 10 bits it passes the int range from about 107.4 MHz.
    if (auto r = m_RxStream.SetRate(int64_t(2) * width * m_SampleRate); r != KVAPI_OK)
        return r;
    if (auto r = m_RxStream.SetRxControl(KVAPI_RXCTRL_RCV); r != KVAPI_OK)
        return r;

    std::vector<KvBb2BrpOp> batch;
    const int g = std::gcd(m_SampleRate, m_OutputRate);
    const int64_t num = m_SampleRate / g;
    const int64_t den = m_OutputRate / g;
    // Equal rates need the bypass, since a ratio of exactly one would be 2^32 and not fit the
    // 32-bit field.
    if (num == den) {
        m_IqDownsampler.AddWriteValue(batch, FwBlockDownsampler::Bypass, 1);
        m_IqDownsampler.AddWriteValue(batch, FwBlockDownsampler::Ratio, 0);
    } else {
        // For 50 MHz out of 80 MHz the fraction is 5/8 and the ratio 2684354560. As den is below
        // 2^31, the result stays at least 2 under 2^32. Values above the int range are passed on
        // as their 32-bit pattern.
        const int64_t ratio = (KvFraction(num) * KvFraction(int64_t(1) << 32) / KvFraction(den)).Round();
        m_IqDownsampler.AddWriteValue(batch, FwBlockDownsampler::Bypass, 0);
        m_IqDownsampler.AddWriteValue(batch, FwBlockDownsampler::Ratio, int(uint32_t(ratio)));
    }
    // The packer must use the width and count given to the unpacker above, or HeaderAt would
    // reject every burst.
    m_IqPacker.AddWriteValue(batch, FwBlockIqPacker::SampleSize, width);
    m_IqPacker.AddWriteValue(batch, FwBlockIqPacker::NumIqSamples, SamplesPerBurst);
    m_IqPacker.AddWriteValue(batch, FwBlockIqPacker::Bypass, 0);
    m_IqBurstFifo.AddWriteValue(batch, FwBlockBurstFifo::LoadMaxClear, 1);
    m_IqBurstFifo.AddWriteValue(batch, FwBlockBurstFifo::FreeSpaceMaxClear, 1);
    // The blocks are set running from the host end back towards the source, so that each receiver
    // is requested before what feeds it.
    FwAddMode(m_Fx3DataBridgeIn, batch, FwRun);
    FwAddMode(m_IqBurstFifo, batch, FwRun);
    FwAddMode(m_TestModeSelect, batch, FwRun);
    FwAddMode(m_IqPacker, batch, FwRun);
    FwAddMode(m_RawAdcSelect, batch, FwRun);
    FwAddMode(m_RawAdcCoupler, batch, FwRun);
    FwAddMode(m_IqDownsampler, batch, FwRun);
    FwAddMode(m_IqInvert, batch, FwRun);
    FwAddMode(m_IqCoupler, batch, FwRun);
    FwAddMode(m_ConstRateSource, batch, FwRun);
    if (auto r = RunBatch(batch); r != KVAPI_OK) {
        // Nothing may keep receiving while reception counts as off.
        Stop();
        return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT SdrRxFwItf::Stop()
{
    std::vector<KvBb2BrpOp> batch;
    // The reverse of the order in Start: the source goes idle first and the bridge to the host
    // last.
    FwAddMode(m_ConstRateSource, batch, FwIdle);
    FwAddMode(m_IqCoupler, batch, FwIdle);
    FwAddMode(m_IqInvert, batch, FwIdle);
    FwAddMode(m_IqDownsampler, batch, FwIdle);
    FwAddMode(m_RawAdcCoupler, batch, FwIdle);
    FwAddMode(m_RawAdcSelect, batch, FwIdle);
    FwAddMode(m_IqPacker, batch, FwIdle);
    FwAddMode(m_TestModeSelect, batch, FwIdle);
    FwAddMode(m_IqBurstFifo, batch, FwIdle);
    FwAddMode(m_Fx3DataBridgeIn, batch, FwIdle);
    const KVAPI_RESULT batchResult = RunBatch(batch);
    // The stream is stopped even if the batch failed, and the batch's error is the one reported.
    // Samples not yet read are dropped with the ring reset.
    const KVAPI_RESULT streamResult = m_RxStream.SetRxControl(KVAPI_RXCTRL_IDLE);
    ResetRing();
    return batchResult != KVAPI_OK ? batchResult : streamResult;
}

KVAPI_RESULT SdrRxFwItf::SetSampleRate(int rate)
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    // Setting the current rate again is accepted even while receiving. A real change needs idle,
    // because Start alone derives the packing width, stream rate and ratio from it.
    if (rate == m_SampleRate)
        return KVAPI_OK;
    if (m_RxControl != KVAPI_RXCTRL_IDLE)
        return KVAPI_E_NOT_IDLE;
    m_SampleRate = rate;
    return KVAPI_OK;
}

KVAPI_RESULT SdrRxFwItf::SetOutputRate(int rate)
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    if (rate == m_OutputRate)
        return KVAPI_OK;
    // As with the sample rate, the ratio is computed in Start, so a change during reception would
    // have no effect on the running downsampler.
    if (m_RxControl != KVAPI_RXCTRL_IDLE)
        return KVAPI_E_NOT_IDLE;
    m_OutputRate = rate;
    return KVAPI_OK;
}

KVAPI_RESULT SdrRxFwItf::GetBufferSize(int& size) const
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    size = m_BufferSize;
    return KVAPI_OK;
}

KVAPI_RESULT SdrRxFwItf::GetFifoLoad(int& load)
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    m_Unpacker.Transfer();  // what did not move now waits for the next call
    // The load is in bytes, four per I/Q pair. It can reach at most the buffer size less the
    // ring's reserve of 4.
    load = m_HostRing.Used();
    return KVAPI_OK;
}

KVAPI_RESULT SdrRxFwItf::Read(char* buffer, int length)
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    if (length < 0)
        return KVAPI_E_INVALID_ARG;
    if (m_RxControl != KVAPI_RXCTRL_RCV)
        return KVAPI_E_IDLE;
    int load = 0;
    if (auto r = GetFifoLoad(load); r != KVAPI_OK)
        return r;
    // A read is all or nothing: with too few bytes it fails and leaves the ring as it was, so the
    // caller can wait and try again. A length beyond the ring's usable size can never succeed.
    if (load < length)
        return KVAPI_E_INVALID_BUF;
    // Tested before the pointer, so a zero-length read may pass a null buffer.
    if (length == 0)
        return KVAPI_OK;
    if (buffer == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t* read = m_HostRing.m_Read.load(std::memory_order_acquire);
    // In a ring of 65536 bytes with the read position at 65000, a read of 1000 takes 536 bytes up
    // to the end and 464 from the base. The new position is 464.
    const int first = int(std::min<ptrdiff_t>(length, m_HostRing.m_End - read));
    std::memcpy(buffer, read, size_t(first));
    if (first < length)
        std::memcpy(buffer + first, m_HostRing.m_Base, size_t(length - first));
    const ptrdiff_t next = (read - m_HostRing.m_Base + length) % m_HostRing.m_Size;
    // Stored after the copy, because moving the pointer gives the space back to the unpacker for
    // overwriting.
    m_HostRing.m_Read.store(m_HostRing.m_Base + next, std::memory_order_release);
    return KVAPI_OK;
}

KVAPI_RESULT SdrRxFwItf::ReadOvfCount(int& count) const
{
    std::vector<KvBb2BrpOp> batch;
    if (m_IqBurstFifo.AddRead(batch, FwBlockBurstFifo::OverUnderflowCnt) < 0)
        return KVAPI_E_NOT_FOUND;
    KvDal_Brp* brp = FwDalBrp(m_Device);
    if (brp == nullptr)
        return KVAPI_E_DEV_DRIVER;
    std::vector<KvBb2BrpResult> results;
    if (auto r = brp->Execute(batch, results); r != KVAPI_OK)
        return r;
    if (results.empty())
        return KVAPI_E_DEV_DRIVER;
    // The batch holds a single request, so its answer is the first result.
    count = int(results[0].m_MaskedValue);
    return KVAPI_OK;
}

KVAPI_RESULT SdrRxFwItf::GetFlags(int& flags, int& latched)
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    // The outputs are cleared before the counter is read, so after a failed read both are 0 even
    // if an overflow is latched.
    flags = 0;
    latched = 0;
    int count = 0;
    if (auto r = ReadOvfCount(count); r != KVAPI_OK)
        return r;
    // Any difference counts, not just a rise, so a counter that wrapped is noticed too. Moving the
    // baseline below makes flags report a change once, while latched keeps it until ClearFlags.
    if (count != m_OvfCount) {
        m_OvfLatched = true;
        flags = kSdrOverflowFlag;
    }
    latched = m_OvfLatched ? kSdrOverflowFlag : 0;
    m_OvfCount = count;
    return KVAPI_OK;
}

KVAPI_RESULT SdrRxFwItf::ClearFlags(int flags)
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    if ((flags & kSdrOverflowFlag) == 0)
        return KVAPI_OK;
    int count = 0;
    const KVAPI_RESULT r = ReadOvfCount(count);
    if (r == KVAPI_OK)
        m_OvfCount = count;
    // The latch is cleared even when the counter could not be read. The old baseline then stays,
    // and the next GetFlags may report overflows from before this call.
    m_OvfLatched = false;
    return r;
}

KVAPI_RESULT SdrRxFwItf::SetSpectralInversion(int invert)
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    // Only the low eight bits count: 1 and 255 both read back as inverted, and 256 acts as 0.
    const uint8_t value = uint8_t(invert & 0xFF);
    if (value == m_SpectralInv)
        return KVAPI_OK;
    std::vector<KvBb2BrpOp> batch;
    m_IqInvert.AddWriteValue(batch, FwBlockIqInvert::Invert, value);
    if (batch.empty())
        return KVAPI_E_NOT_FOUND;
    if (auto r = RunBatch(batch); r != KVAPI_OK)
        return r;
    // Remembered only after the write succeeded. Otherwise a retry with the same value would
    // return early without reaching the device.
    m_SpectralInv = value;
    return KVAPI_OK;
}

KVAPI_RESULT SdrRxFwItf::GetSpectralInversion(bool& invert) const
{
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    invert = m_SpectralInv != 0;
    return KVAPI_OK;
}

KVAPI_RESULT SdrRxFwItf::ControlIqDemodRx(IDevice2* device, int port)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    int function = -1;
    if (!device->GetDescription().FindRegisterIndex(port, "IqDemodRx", &function))
        return KVAPI_E_NOT_FOUND;
    KvDal_Device* dal = FwDalDevice(device);
    if (dal == nullptr)
        return KVAPI_E_DEV_DRIVER;
    // This only queries the access state of the function and claims nothing. It uses no member, so
    // it works without Init.
    return dal->ExclusiveAccess(kSdrExclusiveQuery, function);
}

} // namespace Kvapi
